// Test support for the suites that compare catalogue reads on a generated
// catalogue (catalog_gen.h): a small catalogue made in a temporary folder of
// its own and opened, and the first column of a query's rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "catalog_gen.h"
#include "graph/store.h"

namespace orvane::bench {

// A copy, in dir, of the catalogue that options generate. Each catalogue is
// generated once per process, into a folder of the process's own (removed
// when it exits), so the cases of a suite share the generation and a case
// that writes changes only its copy. options.cacheDir is not used.
inline base::Result<std::string> CopyOfTestCatalog(CatalogGenOptions options,
                                                   const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  static std::mutex mu;
  static fs::path* generated = nullptr;
  std::error_code ec;
  std::string source;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (generated == nullptr) {
      generated = new fs::path(fs::temp_directory_path() /
                               ("orvane-test-catalogs-" + base::NewID()));
      std::atexit([] {
        std::error_code ignored;
        fs::remove_all(*generated, ignored);
      });
    }
    options.cacheDir = generated->string();
    auto path = EnsureBenchCatalog(options);
    if (!path) return path.error();
    source = *path;
  }
  fs::create_directories(dir, ec);
  const fs::path target = dir / fs::path(source).filename();
  if (!fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec)) {
    return base::errorf("copy {} to {}: {}", source, target.string(), ec.message());
  }
  return target.string();
}

// A copy of a catalogue generated at a small scale (CopyOfTestCatalog) in
// its own temporary folder, opened; destruction closes it and removes the
// folder.
class TestCatalog {
 public:
  // Null, with the failure reported to the running test, when the catalogue
  // cannot be made or opened.
  static std::unique_ptr<TestCatalog> Make(std::string_view folderPrefix, double scale = 0.005) {
    std::unique_ptr<TestCatalog> c(new TestCatalog());
    c->dir_ = std::filesystem::temp_directory_path() /
              (std::string(folderPrefix) + "-" + base::NewID());
    std::filesystem::create_directories(c->dir_);
    c->options_ = CatalogGenOptions{.scale = scale, .cacheDir = c->dir_.string()};
    auto path = CopyOfTestCatalog(c->options_, c->dir_);
    if (!path) {
      ADD_FAILURE() << path.error().message();
      return nullptr;
    }
    auto opened = graph::Store::Open(*path);
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return nullptr;
    }
    c->store_ = std::move(*opened);
    return c;
  }
  ~TestCatalog() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCatalog(const TestCatalog&) = delete;
  TestCatalog& operator=(const TestCatalog&) = delete;

  graph::Store& store() { return *store_; }
  const CatalogGenOptions& options() const { return options_; }

 private:
  TestCatalog() = default;

  std::filesystem::path dir_;
  CatalogGenOptions options_;
  std::unique_ptr<graph::Store> store_;
};

// The first column of every row of q as text; a failed query fails the test.
inline std::vector<std::string> FirstColumn(base::sqlite::Pool& db, std::string_view q,
                                            const base::sqlite::Args& args = {}) {
  std::vector<std::string> out;
  base::Error err =
      db.Query(base::Context::Background(), q, args, [&](const base::sqlite::Row& row) {
        out.push_back(row.Text(0));
        return base::Error();
      });
  EXPECT_FALSE(err) << q << ": " << err.message();
  return out;
}

}  // namespace orvane::bench
