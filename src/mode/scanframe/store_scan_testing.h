// Test support for the folder modes: a real catalogue on a temporary file,
// a generated media tree beside it, one call that scans a library folder with
// a mode through the catalogue's scan writer, and small readers of the
// committed rows. Header-only; link orvane_graph and orvane_storage.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "core/mode.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"

namespace orvane::mode::scanframe::testing {

class StoreScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-foldermode-" + base::NewID());
    std::filesystem::create_directories(media());
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    provider_ = storage::NewLocal(nullptr);
  }

  void TearDown() override {
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path media() const { return dir_ / "media"; }

  // Writes a file below the media folder (parents made), by default 1 byte.
  void put(const std::string& rel, const std::string& content = "x") {
    auto p = media() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Registers a library of the mode with one folder, the media folder (or
  // the given one).
  core::Library library(const std::string& modeId, const std::string& folder = "") {
    core::Library lib{.id = "lib-" + modeId, .name = modeId, .modeId = modeId};
    const std::string path = folder.empty() ? media().string() : folder;
    lib.folders.push_back({.id = "folder1", .libraryId = lib.id, .uri = storage::FileURI(path)});
    EXPECT_FALSE(store_->DB()
                     .Exec(base::Context::Background(),
                           "INSERT OR IGNORE INTO libraries(id,name,mode_id,library_type,"
                           "created_at,updated_at) VALUES(?,?,?,?,'2024-01-01T00:00:00Z',"
                           "'2024-01-01T00:00:00Z')",
                           {lib.id, lib.name, modeId, modeId})
                     .error());
    return lib;
  }

  // Scans the library with the mode through a scan writer and commits.
  base::Error scan(core::ServerMode& mode, const core::Library& lib,
                   std::vector<core::ScanProgress>* progress = nullptr) {
    const base::Context ctx = base::Context::Background();
    auto writer = store_->scanWriters().BeginScanWrite(ctx);
    if (!writer) return writer.error();
    graph::ScanWriter* w = writer->get();
    core::ScanContext scan{
        .library = lib,
        .storage = [this](std::string_view) -> base::Result<core::StorageProvider*> {
          return static_cast<core::StorageProvider*>(provider_.get());
        },
        .sink = w,
        .analyze = [w](const base::Context& c,
                       const core::ScanAnalysisRequest& r) { return w->QueueAnalysis(c, r); },
    };
    if (progress != nullptr) {
      scan.progress = [progress](const core::ScanProgress& p) { progress->push_back(p); };
    }
    base::Error err = mode.Scan(ctx, scan);
    if (err) {
      (void)w->Rollback();
      return err;
    }
    return w->Commit(ctx);
  }

  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->ReadDB().Query(base::Context::Background(), sql, args,
                                             [&](const base::sqlite::Row& row) {
                                               out.push_back(row.Text(0));
                                               return base::Error();
                                             });
    EXPECT_FALSE(err) << err.message() << " in " << sql;
    return out;
  }

  int64_t count(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto rows = column(sql, args);
    return rows.empty() ? 0 : std::stoll(rows[0]);
  }

  // Canonical names of the entities of a type, sorted.
  std::vector<std::string> names(const std::string& type) {
    return column("SELECT canonical_name FROM entities WHERE type=? ORDER BY canonical_name",
                  {type});
  }

  // "from -> to" for every relationship of the type, sorted.
  std::vector<std::string> edges(const std::string& relType) {
    return column(
        "SELECT f.canonical_name || ' -> ' || t.canonical_name FROM relationships r "
        "JOIN entities f ON f.id=r.from_entity_id JOIN entities t ON t.id=r.to_entity_id "
        "WHERE r.rel_type=? ORDER BY 1",
        {relType});
  }

  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<storage::LocalProvider> provider_;
};

}  // namespace orvane::mode::scanframe::testing
