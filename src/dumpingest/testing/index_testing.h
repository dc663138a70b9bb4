// Helpers of the reference index tests: a scratch folder, the check that
// a failed build left a store's status as it was, the capture of the log,
// the writer of a fixture index, and the rows and the plan of a query on
// an index file.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "dumpingest/refstore.h"

namespace orvane::dumpingest::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "refindex_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A store whose build failed reports what it reported before the build,
// and the build left no temporary index behind.
inline void ExpectUnchangedAfterFailure(const std::string& indexPath, const Status& got,
                                        const Status& before) {
  EXPECT_FALSE(std::filesystem::exists(indexPath + ".tmp"));
  EXPECT_EQ(got.state, before.state);
  EXPECT_EQ(got.ready, before.ready);
  EXPECT_EQ(got.schema, before.schema);
  EXPECT_EQ(got.sourceVersion, before.sourceVersion);
  EXPECT_EQ(got.rowCounts, before.rowCounts);
  ASSERT_EQ(got.lastBuilt.has_value(), before.lastBuilt.has_value());
  if (got.lastBuilt) {
    EXPECT_EQ(got.lastBuilt->Unix(), before.lastBuilt->Unix());
  }
}

// Collects the process log while it lives (one at a time).
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that hold text.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  bool Has(std::string_view text) { return Count(text) > 0; }
  // Every line so far, in order.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a fixture index of one dataset is made of.
struct FixtureSchema {
  std::string_view createTablesSQL;
  std::string_view createIndexesSQL;
  std::string_view schema;  // the schema meta value
  std::span<const std::string_view> countedTables;
  std::vector<std::pair<std::string, std::string>> extraMeta{};
};

// Writes a new index file at path as a finished build leaves it, in one
// transaction: the tables, the rows insert writes, the lookup indexes, and
// the meta rows (refreshed_at now, schema, the extra rows, the row count
// of each counted table). Fails when the file exists or a statement fails.
inline base::Error WriteFixtureIndex(
    const std::string& path, const FixtureSchema& fixture,
    const std::function<base::Error(const base::Context& ctx, base::sqlite::Conn& db)>& insert) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    return base::Error::New("index fixture: " + path + " exists");
  }
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  auto opened = base::sqlite::Conn::Open(opts);
  if (!opened) return opened.error();
  base::sqlite::Conn& db = *opened.value();
  const base::Context ctx = base::Context::Background();
  if (base::Error err = db.ExecScript(ctx, fixture.createTablesSQL)) return err;
  if (auto r = db.Exec(ctx, "BEGIN"); !r) return r.error();
  if (base::Error err = insert(ctx, db)) return err;
  if (base::Error err = db.ExecScript(ctx, fixture.createIndexesSQL)) return err;
  std::vector<std::pair<std::string, std::string>> meta = {
      {"refreshed_at", base::FormatSecondsTime(base::Time::Now())},
      {"schema", std::string(fixture.schema)}};
  meta.insert(meta.end(), fixture.extraMeta.begin(), fixture.extraMeta.end());
  for (std::string_view table : fixture.countedTables) {
    int64_t n = 0;
    base::Error err = db.QueryRow(ctx, "SELECT COUNT(*) FROM " + std::string(table), {},
                                  [&](const base::sqlite::Row& row) {
                                    n = row.Int(0);
                                    return base::Error();
                                  });
    if (err) return err;
    meta.emplace_back("row_count:" + std::string(table), std::to_string(n));
  }
  for (const auto& [k, v] : meta) {
    auto r = db.Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)", {k, v});
    if (!r) return r.error();
  }
  if (auto r = db.Exec(ctx, "COMMIT"); !r) return r.error();
  return base::Error();
}

// The rows of a query on the database file at path, opened read-only,
// each row's columns as text joined by "|".
inline std::vector<std::string> QueryRows(const std::string& path, std::string_view sql) {
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  opts.readOnly = true;
  auto db = base::sqlite::Conn::Open(opts);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  std::vector<std::string> out;
  base::Error err =
      (*db)->Query(base::Context::Background(), sql, {}, [&](const base::sqlite::Row& r) {
        std::string row;
        for (int i = 0; i < r.ColumnCount(); ++i) {
          if (i > 0) row += '|';
          row += r.Text(i);
        }
        out.push_back(row);
        return base::Error();
      });
  EXPECT_FALSE(err) << err.message();
  return out;
}

// The plan of a query on the index file at path (EXPLAIN QUERY PLAN with
// args NULL arguments): each step's detail on a line of its own.
inline std::string QueryPlan(const std::string& path, std::string_view sql, size_t args) {
  base::sqlite::ConnOptions opts;
  opts.filename = path;
  opts.readOnly = true;
  auto db = base::sqlite::Conn::Open(opts);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return "";
  std::string plan;
  base::Error err =
      (*db)->Query(base::Context::Background(), "EXPLAIN QUERY PLAN " + std::string(sql),
                   base::sqlite::Args(args), [&](const base::sqlite::Row& row) {
                     plan += row.Text(3) + "\n";
                     return base::Error();
                   });
  EXPECT_FALSE(err) << err.message();
  return plan;
}

}  // namespace orvane::dumpingest::testing
