// Test support for the suites that compare catalogue reads on a generated
// catalogue (catalog_gen.h): a small catalogue made in a temporary folder of
// its own and opened, and the first column of a query's rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// A catalogue generated at a small scale into its own temporary folder and
// opened; destruction closes it and removes the folder.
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
    auto path = EnsureBenchCatalog(c->options_);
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
