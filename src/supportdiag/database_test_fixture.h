// A real catalogue on a temporary file for the database checks' tests,
// filled with plain SQL, and a collection of its database report.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "supportdiag/database_checks.h"
#include "supportdiag/database_report.h"
#include "supportdiag/finding.h"
#include "supportdiag/options.h"

namespace orvane::supportdiag {

// What one collect() call produced. Both helpers below keep the order of findings, so a test can
// compare whole sequences.
struct CollectedDatabase {
  DatabaseReport report;
  std::vector<Finding> findings;

  // The findings whose code is code.
  std::vector<Finding> withCode(std::string_view code) const {
    std::vector<Finding> out;
    for (const Finding& f : findings) {
      if (f.code == code) out.push_back(f);
    }
    return out;
  }
  // A code appears once per finding, so three findings that share a code give it three times; an
  // empty list means nothing was found.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const Finding& f : findings) out.push_back(f.code);
    return out;
  }
};

class SupportDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh ID gives each test its own directory, so tests running at the same time don't
    // share a database. Files SQLite puts beside library.db land there too and go with it.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-supportdb-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  void TearDown() override {
    // gtest calls TearDown even after a fatal failure in SetUp, when store_ is still null. The
    // store is closed and released before the directory under it is removed.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A failed ASSERT leaves only this helper, not the calling test, which runs on with the failure
  // recorded.
  void exec(std::string_view query, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, query, args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << query;
  }

  // Runs query on a writer connection with foreign keys off, for rows
  // whose referenced row is missing.
  void execWithoutForeignKeys(std::string_view query) {
    auto conn = store_->DB().Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Exec(ctx_, "PRAGMA foreign_keys=OFF"));
    auto res = conn->Exec(ctx_, query);
    // Enforcement is restored before res is checked, because a failing ASSERT returns at once and
    // would leave it off. Turning it on does not recheck existing rows, so the orphan row stays.
    ASSERT_TRUE(conn->Exec(ctx_, "PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(res) << res.error().message() << "\n" << query;
  }

  void addLibrary(std::string_view id, std::string_view name, std::string_view mode) {
    exec(
        "INSERT INTO libraries(id, name, mode_id, library_type, created_at, updated_at) "
        "VALUES (?, ?, ?, 'local', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {id, name, mode});
  }

  void addFile(std::string_view id, std::string_view library, std::string_view path,
               std::string_view status, const base::sqlite::Arg& extension = {}) {
    exec(
        "INSERT INTO files(id, library_id, uri, path, extension, scan_status) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, library, "file://" + std::string(id), path, extension, status});
  }

  void addEntity(std::string_view id, std::string_view type, std::string_view name,
                 const base::sqlite::Arg& mode = {}) {
    exec(
        "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {id, type, name, mode});
  }

  void link(std::string_view file, std::string_view entity, const base::sqlite::Arg& role = {}) {
    exec("INSERT INTO file_entities(file_id, entity_id, role) VALUES (?, ?, ?)",
         {file, entity, role});
  }

  // Each call makes a new row id, so relating the same pair twice does not clash on id.
  void relate(std::string_view from, std::string_view to, std::string_view type,
              const base::sqlite::Arg& role = {}, const base::sqlite::Arg& source = {}) {
    exec(
        "INSERT INTO relationships(id, from_entity_id, to_entity_id, rel_type, role, source, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, '2026-01-01T00:00:00Z')",
        {base::NewID(), from, to, type, role, source});
  }

  // Without ctx the fixture's background context is used; a test passes its own to control
  // cancellation. Store is the only dependency set here.
  CollectedDatabase collect(const Options& opts, const base::Context* ctx = nullptr) {
    CollectedDatabase c;
    Dependencies deps;
    deps.Store = store_.get();
    collectDatabase(ctx != nullptr ? *ctx : ctx_, deps, opts, c.report, c.findings);
    return c;
  }

  static Options supportOptions() {
    Options o;
    o.DatabaseDetail = "support";
    return o;
  }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<graph::Store> store_;
};

}  // namespace orvane::supportdiag
