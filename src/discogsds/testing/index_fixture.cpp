/*
 * Turns rows held in memory into an index file. WriteIndex bundles the schema's statements,
 * version and counted tables with the source version, and passes them to WriteFixtureIndex along
 * with a callback that runs insertRows on the open database.
 */
#include "discogsds/testing/index_fixture.h"

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "discogsds/schema.h"
#include "discogsds/store.h"
#include "dumpingest/testing/index_testing.h"
#include "textnorm/textnorm.h"

namespace orvane::discogsds::testing {

namespace {

namespace sqlite = base::sqlite;

base::Error insertRows(const base::Context& ctx, sqlite::Conn& db, const IndexRows& rows) {
  for (const ReleaseRow& r : rows.releases) {
    // Values are bound by position, so this list must follow the column order of
    // kInsertReleaseSQL, not that of ReleaseRow's fields. The first failing statement ends the
    // whole insert.
    auto res =
        db.Exec(ctx, kInsertReleaseSQL,
                {r.id, r.masterID, r.title, textnorm::Norm(r.title), r.year, r.country, r.artist,
                 textnorm::Norm(r.artist), r.label, r.catno, r.genres, r.styles, r.tracks});
    if (!res) return res.error();
  }
  for (const MasterRow& m : rows.masters) {
    // The seventh value is fixed at 0: MasterRow has no field for it, so a fixture cannot choose
    // it.
    auto res = db.Exec(ctx, kInsertMasterSQL,
                       {m.id, m.title, textnorm::Norm(m.title), m.artist, textnorm::Norm(m.artist),
                        m.year, int64_t{0}, m.genres, m.styles});
    if (!res) return res.error();
  }
  for (const ArtistRow& a : rows.artists) {
    auto res = db.Exec(ctx, kInsertArtistSQL,
                       {a.id, a.name, textnorm::Norm(a.name), a.realname, a.profile});
    if (!res) return res.error();
  }
  return {};
}

}  // namespace

base::Error WriteIndex(const std::string& path, const IndexRows& rows,
                       const std::string& sourceVersion) {
  const dumpingest::testing::FixtureSchema fixture{kCreateTablesSQL,
                                                   kCreateIndexesSQL,
                                                   kSchemaVersion,
                                                   kCountedTables,
                                                   {{"source_version", sourceVersion}}};
  return dumpingest::testing::WriteFixtureIndex(
      path, fixture,
      [&](const base::Context& ctx, sqlite::Conn& db) { return insertRows(ctx, db, rows); });
}

}  // namespace orvane::discogsds::testing
