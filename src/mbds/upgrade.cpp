/*
 * Carries an installed index from one schema to the next by filling a single new table from an
 * archive. Each upgrade runs the same steps inside RefIndex::Rework: create the table, ingest the
 * archive member, count what arrived, refuse an implausible result, and write the new schema and
 * row count to meta last. An error returned at any step ends the rework as failed, so the schema
 * number is written only once the counts have passed. The counts live outside the callback because
 * the log line after a successful rework needs them.
 */
#include "mbds/upgrade.h"

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "base/log.h"
#include "mbds/schema.h"

namespace orvane::mbds {

namespace sq = base::sqlite;

namespace {

// Reads the columns of the one row of sql into outs, in order.
base::Error readUpgradeCounts(const base::Context& ctx, sq::Conn& db, std::string_view sql,
                              std::initializer_list<int64_t*> outs) {
  // The pointers are filled by column position, so their order must follow the select list of sql.
  // The callers select scalar subqueries without a FROM, which yields exactly one row even when
  // the tables are empty.
  return db.QueryRow(ctx, sql, {}, [&](const sq::Row& row) {
    int i = 0;
    for (int64_t* out : outs) *out = row.Int(i++);
    return base::Error();
  });
}

// The meta rows of a successful upgrade: the new schema and the row count
// of the table it added.
base::Error writeUpgradeMeta(const base::Context& ctx, sq::Conn& db, std::string_view schema,
                             std::string_view table, int64_t count) {
  // The reworked index already has a schema row from its earlier build, which a plain INSERT would
  // collide with. The conflict clause needs k to be unique in meta.
  constexpr std::string_view kUpsert =
      "INSERT INTO meta(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
  if (auto res = db.Exec(ctx, kUpsert, {"schema", schema}); !res) return res.error();
  // The count is stored as text under a key made from the table name, such as
  // "row_count:artist_aliases".
  if (auto res = db.Exec(ctx, kUpsert, {"row_count:" + std::string(table), std::to_string(count)});
      !res) {
    return res.error();
  }
  return base::Error();
}

}  // namespace

base::Error ingestReleaseGroupCredits(const base::Context& ctx, sq::Conn& db,
                                      const std::string& archivePath, const BuildOptions& opts) {
  // Reads the same archive member as ingestReleaseGroupDates; the row kind is what sets the two
  // passes apart.
  return ingestMember(ctx, db, archivePath, "release-group", RowKind::kReleaseGroupCredits,
                      "mbds: release-group artist credits", opts);
}

base::Error ingestReleaseGroupDates(const base::Context& ctx, sq::Conn& db,
                                    const std::string& archivePath, const BuildOptions& opts) {
  return ingestMember(ctx, db, archivePath, "release-group", RowKind::kReleaseGroupDates,
                      "mbds: release-group first-release dates", opts);
}

base::Error upgradeArtistCreditsFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                          const std::string& archivePath,
                                          const BuildOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  int64_t groups = 0;   // R
  int64_t credits = 0;  // C
  base::Error err = index.Rework(ctx, [&](const base::Context& uctx, sq::Conn& db) {
    // The table must exist before the ingest writes to it.
    if (base::Error e = db.ExecScript(uctx, kArtistCreditsTableSQL)) return e;
    if (base::Error e = ingestReleaseGroupCredits(uctx, db, archivePath, opts)) {
      // The prefix names the archive that failed, while the wrapped error keeps its own message
      // after it.
      return base::wrapf(e, "release-group: {}", e.message());
    }
    if (base::Error e = readUpgradeCounts(uctx, db,
                                          "SELECT (SELECT COUNT(*) FROM release_groups), "
                                          "(SELECT COUNT(*) FROM release_group_artist_credits)",
                                          {&groups, &credits})) {
      return e;
    }
    // Every release group needs a credit row, so the counts must be equal: 1 credit row for 2
    // groups fails as 1/2. The check for groups keeps an empty index from passing as 0 of 0.
    if (groups <= 0 || credits != groups) {
      return base::errorf("musicbrainz artist-credit upgrade incomplete: {}/{} release groups",
                          credits, groups);
    }
    // Kept as the last step, so schema "4" is never written over a table that failed the check
    // above.
    return writeUpgradeMeta(uctx, db, "4", "release_group_artist_credits", credits);
  });
  // The success line is logged only after Rework has returned, not when the callback is done,
  // since the rework can still fail in between.
  if (err) return err;
  base::Logf("mbds: artist-credit index upgraded ({} release groups) in {}", credits,
             elapsedSince(start));
  return base::Error();
}

base::Error upgradeArtistAliasesFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                          const std::string& archivePath,
                                          const BuildOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  int64_t artists = 0;  // A
  int64_t aliases = 0;  // L
  base::Error err = index.Rework(ctx, [&](const base::Context& uctx, sq::Conn& db) {
    if (base::Error e = db.ExecScript(uctx, kArtistAliasesTableSQL)) return e;
    if (base::Error e = ingestArtistAliases(uctx, db, archivePath, opts)) {
      return base::wrapf(e, "artist aliases: {}", e.message());
    }
    // Made after the ingest, so the index is built once over all rows instead of being updated
    // with each insert.
    if (auto res = db.Exec(uctx, kCreateAliasIndexSQL); !res) return res.error();
    if (base::Error e = readUpgradeCounts(uctx, db,
                                          "SELECT (SELECT COUNT(*) FROM artists), "
                                          "(SELECT COUNT(*) FROM artist_aliases)",
                                          {&artists, &aliases})) {
      return e;
    }
    // Weaker than the credits check, because an artist may well have no alias: the two counts need
    // not be related, but neither may be 0.
    if (artists <= 0 || aliases <= 0) {
      return base::errorf("musicbrainz artist-alias upgrade incomplete: {} aliases for {} artists",
                          aliases, artists);
    }
    return writeUpgradeMeta(uctx, db, "5", "artist_aliases", aliases);
  });
  if (err) return err;
  base::Logf("mbds: artist-alias index upgraded ({} aliases) in {}", aliases, elapsedSince(start));
  return base::Error();
}

base::Error upgradeReleaseGroupDatesFromLocal(const base::Context& ctx, dumpingest::RefIndex& index,
                                              const std::string& archivePath,
                                              const BuildOptions& opts) {
  const auto start = std::chrono::steady_clock::now();
  // The four counts differ. With g1 and g2 in the index and an archive of g1 with a date and g7
  // without one, groups is 2, matched 1 (g1), rows 2 (g1 and g7) and dated 1 (g1).
  int64_t groups = 0;   // R
  int64_t matched = 0;  // M
  int64_t rows = 0;     // D
  int64_t dated = 0;    // N
  base::Error err = index.Rework(ctx, [&](const base::Context& uctx, sq::Conn& db) {
    if (base::Error e = db.ExecScript(uctx, kFirstReleaseDatesTableSQL)) return e;
    if (base::Error e = ingestReleaseGroupDates(uctx, db, archivePath, opts)) {
      return base::wrapf(e, "release-group: {}", e.message());
    }
    if (base::Error e =
            readUpgradeCounts(uctx, db,
                              "SELECT (SELECT COUNT(*) FROM release_groups), "
                              "(SELECT COUNT(*) FROM release_groups rg WHERE EXISTS (SELECT 1 FROM "
                              "release_group_first_release_dates d WHERE d.mbid = rg.mbid)), "
                              "(SELECT COUNT(*) FROM release_group_first_release_dates), "
                              "(SELECT COUNT(*) FROM release_group_first_release_dates "
                              "WHERE first_release_date != '')",
                              {&groups, &matched, &rows, &dated})) {
      return e;
    }
    // A partial match is accepted and logged below; only no match at all is an error, the sign of
    // an archive that does not belong to this index.
    if (groups <= 0 || matched <= 0) {
      return base::errorf(
          "musicbrainz release-date upgrade did not match the existing index: {}/{} release "
          "groups",
          matched, groups);
    }
    // Every upgraded index passes through here: it gets the lookup indexes
    // of a current build (the title keys with the identifier).
    if (base::Error e = ensureLookupIndexes(uctx, db)) return e;
    // The meta count is that of all rows in the table, undated ones and those of unknown groups
    // included, while the log line gives only the dated ones.
    return writeUpgradeMeta(uctx, db, "6", "release_group_first_release_dates", rows);
  });
  if (err) return err;
  // matched counts rows of release_groups itself, so it cannot exceed groups and the difference
  // logged here is above 0.
  if (matched != groups) {
    base::Logf(
        "mbds: release-date upgrade matched {}/{} existing release groups; {} removed upstream "
        "remain year-only",
        matched, groups, groups - matched);
  }
  base::Logf("mbds: release-date index upgraded ({} dated release groups) in {}", dated,
             elapsedSince(start));
  return base::Error();
}

}  // namespace orvane::mbds
