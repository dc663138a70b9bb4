// Many catalogue entities at once for the metadata maintenance tests: each
// owns one present file, and nothing else (no identifier, picture or
// description), so each is a candidate for maintenance. Rows are made by
// one statement per table, not one call per entity, so thousands take a
// moment.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/store.h"

namespace orvane::server::testing {

// n entities of type (mode: the type's first part) with ids prefix followed
// by eight digits from 1 ("film-00000001"), each linked to a scanned file of
// one test library. A failure fails the test.
inline void AddOwnedEntities(graph::Store& store, const std::string& prefix,
                             const std::string& type, int64_t n) {
  const std::string now = base::FormatSecondsTime(base::Time::Now());
  const std::string mode = type.substr(0, type.find('.'));
  const std::string seq =
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?1) ";
  const std::string id = "printf('%s%08d', ?2, i)";
  struct Statement {
    std::string sql;
    base::sqlite::Args args;
  };
  const Statement statements[] = {
      {"INSERT OR IGNORE INTO libraries(id, name, mode_id, library_type, created_at, "
       "updated_at) VALUES ('owned-test-library', 'Test library', ?1, 'local', ?2, ?2)",
       {mode, now}},
      {seq + "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) " +
           "SELECT " + id + ", ?3, " + id + ", ?4, ?5, ?5 FROM seq",
       {n, prefix, type, mode, now}},
      {seq + "INSERT INTO files(id, library_id, uri, path, extension, scan_status) " +
           "SELECT 'file-' || " + id + ", 'owned-test-library', 'file:///owned/' || " + id +
           ", '/owned/' || " + id + ", 'mkv', 'scanned' FROM seq",
       {n, prefix}},
      {seq + "INSERT INTO file_entities(file_id, entity_id, role) SELECT 'file-' || " + id + ", " +
           id + ", '' FROM seq",
       {n, prefix}},
  };
  const base::Context ctx = base::Context::Background();
  for (const Statement& st : statements) {
    auto res = store.DB().Exec(ctx, st.sql, st.args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << st.sql;
  }
}

// Gives every entity whose id starts with prefix an identifier of provider
// (so that it no longer misses its identity).
inline void AddIdentities(graph::Store& store, const std::string& prefix,
                          const std::string& provider = "imdb") {
  auto res = store.DB().Exec(
      base::Context::Background(),
      "INSERT INTO external_ids(id, entity_id, provider, external_id) "
      "SELECT 'x-' || id, id, ?2, 'id-' || id FROM entities WHERE substr(id, 1, length(?1)) = ?1",
      {prefix, provider});
  ASSERT_TRUE(res) << res.error().message();
}

}  // namespace orvane::server::testing
