// A real catalogue on a temporary file with one music library, for the
// music import tests: registers files, runs imports through a metadata
// batch's scan writer and reads the catalogue back with plain SQL.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"

namespace orvane::mode::music::testing {

class CatalogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-musicimport-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    auto lib = store_->libraries().CreateLibrary(
        ctx_, core::Library{.name = "Music",
                            .modeId = "music",
                            .type = "music",
                            .folders = {core::LibraryFolder{.uri = "file://" + dir_.string()}}});
    ASSERT_TRUE(lib) << lib.error().message();
    library_ = *lib;
  }

  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A file record of the library at a local path (no I/O).
  core::File fileAt(const std::string& path) const {
    const std::string ext = path.substr(path.rfind('.') + 1);
    return core::File{.libraryId = library_.id,
                      .uri = "file://" + path,
                      .path = path,
                      .size = 1000,
                      .extension = ext,
                      .detectedType = "audio",
                      .scanStatus = "scanned"};
  }

  // Runs fn with a metadata batch writer and commits it.
  void withWriter(const std::function<void(graph::ScanWriter&)>& fn) {
    auto w = store_->scanWriters().BeginMetadataWrite(ctx_);
    ASSERT_TRUE(w) << w.error().message();
    fn(**w);
    auto err = (*w)->Commit(ctx_);
    ASSERT_FALSE(err) << err.message();
  }

  // Every row of a query, columns joined by "|" (NULL as "").
  std::vector<std::string> rows(const std::string& sql, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    auto err = store_->DB().Query(ctx_, sql, args, [&](const base::sqlite::Row& row) {
      std::string line;
      for (int i = 0; i < row.ColumnCount(); ++i) {
        if (i > 0) line += "|";
        line += row.Text(i);
      }
      out.push_back(std::move(line));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  std::string one(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto r = rows(sql, args);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? "" : r.front();
  }
  int64_t count(const std::string& sql, const base::sqlite::Args& args = {}) {
    return std::stoll(one(sql, args));
  }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
  core::Library library_;
};

}  // namespace orvane::mode::music::testing
