// Writes a small MusicBrainz index straight from rows, as a full build
// leaves it (tables, lookup indexes, meta), for the lookup tests. The key
// columns (norm, artist_norm) are made from the texts with textnorm::Norm.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "dumpingest/testing/index_testing.h"
#include "mbds/schema.h"
#include "mbds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds::testing {

// A UUID-shaped identifier made from a kind digit and a number.
inline std::string TestMBID(int kind, int n) {
  // TestMBID(1, 10) gives "00000001-0000-4000-8000-00000000000a". Different kinds keep equal
  // numbers from colliding.
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", kind, n);
}

// Writes 64 KiB of random bytes to path (drawn from a fixed seed), behind
// SQLite's 16-byte file header when sqliteHeader: files in the place of
// an index that are none.
inline void WriteRandomFile(const std::string& path, bool sqliteHeader) {
  // Each variant has its own seed, so the two files differ beyond the header too, yet every run
  // writes the same bytes.
  std::mt19937_64 rng(sqliteHeader ? 2 : 1);
  std::string bytes(65536, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  // The length is spelled out because the header ends in a NUL. Without it the string would stop
  // at 15 characters, and replacing 16 bytes by 15 would shorten the file to 65535.
  if (sqliteHeader) bytes.replace(0, 16, std::string("SQLite format 3\0", 16));
  dumpingest::testing::WriteFile(path, bytes);
}

// Fields are stored as given, empty strings included. Nearly all are strings, so reordering them
// would silently change what a positional initializer means.
struct ArtistRow {
  std::string mbid, name, sortName, type, area, begin, end, genres;
};
// artistMBID is the mbid of the ArtistRow the alias belongs to.
struct AliasRow {
  std::string artistMBID, name;
};
// firstYear and firstReleaseDate are independent here: setting one doesn't fill the other. credits
// starts as an empty JSON array, so a row without credits still holds valid JSON.
struct ReleaseGroupRow {
  std::string mbid, title, artist;
  int64_t firstYear = 0;
  std::string firstReleaseDate, primaryType, genres;
  std::string credits = "[]";
};
// trackCount is written as given and not counted from IndexRows::tracks, so a test wanting both to
// agree must set both.
struct ReleaseRow {
  std::string mbid, rgMBID, title, artist;
  int64_t year = 0;
  std::string country;
  int64_t trackCount = 0;
  std::string label, catno;
};
struct IndexRows {
  std::vector<ArtistRow> artists;
  std::vector<AliasRow> aliases;
  std::vector<ReleaseGroupRow> releaseGroups;
  std::vector<ReleaseRow> releases;
  std::vector<Track> tracks;
};

// Hands the schema and a callback that inserts the rows to WriteFixtureIndex. The callback stops
// at the first failing insert and returns its error.
inline base::Error WriteIndex(const std::string& path, const IndexRows& rows) {
  // The ";" keeps the last statement of the first script from running into the second.
  const std::string indexes =
      std::string(kCreateIndexesSQL) + ";" + std::string(kCreateAliasIndexSQL);
  const dumpingest::testing::FixtureSchema fixture{kCreateTablesSQL, indexes, kSchemaVersion,
                                                   kCountedTables};
  using textnorm::Norm;
  return dumpingest::testing::WriteFixtureIndex(
      path, fixture, [&](const base::Context& ctx, base::sqlite::Conn& db) -> base::Error {
        // Reduces the result to an Error, empty on success, so that each loop below can test and
        // return it in one step.
        auto exec = [&](std::string_view sql, const base::sqlite::Args& args) {
          auto r = db.Exec(ctx, sql, args);
          return r ? base::Error() : r.error();
        };
        // Values are bound by position here and in the loops below, so the column list, the
        // placeholders and the arguments must change together.
        for (const ArtistRow& a : rows.artists) {
          if (base::Error err =
                  exec("INSERT INTO artists(mbid,name,norm,sort_name,type,area,begin_date,end_date,"
                       "genres) VALUES(?,?,?,?,?,?,?,?,?)",
                       {a.mbid, a.name, Norm(a.name), a.sortName, a.type, a.area, a.begin, a.end,
                        a.genres})) {
            return err;
          }
        }
        // norm comes from the alias, not from the artist's own name; artist_mbid then leads from a
        // matching alias to its artist.
        for (const AliasRow& a : rows.aliases) {
          if (base::Error err =
                  exec("INSERT INTO artist_aliases(norm,artist_mbid,name) VALUES(?,?,?)",
                       {Norm(a.name), a.artistMBID, a.name})) {
            return err;
          }
        }
        // Title and artist are normalized separately, each into its own key column, while the
        // original texts stay beside them.
        for (const ReleaseGroupRow& g : rows.releaseGroups) {
          if (base::Error err =
                  exec("INSERT INTO release_groups(mbid,title,norm,artist,artist_norm,first_year,"
                       "first_release_date,primary_type,genres,artist_credits) "
                       "VALUES(?,?,?,?,?,?,?,?,?,?)",
                       {g.mbid, g.title, Norm(g.title), g.artist, Norm(g.artist), g.firstYear,
                        g.firstReleaseDate, g.primaryType, g.genres, g.credits})) {
            return err;
          }
        }
        for (const ReleaseRow& r : rows.releases) {
          if (base::Error err = exec(
                  "INSERT INTO releases(mbid,rg_mbid,title,norm,artist,artist_norm,year,country,"
                  "track_count,label,catno) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                  {r.mbid, r.rgMBID, r.title, Norm(r.title), r.artist, Norm(r.artist), r.year,
                   r.country, r.trackCount, r.label, r.catno})) {
            return err;
          }
        }
        // Tracks get no norm column; release_mbid ties them to their release, and disc and pos
        // give the place within it.
        for (const Track& t : rows.tracks) {
          if (base::Error err =
                  exec("INSERT INTO tracks(release_mbid,disc,pos,title,length_ms,recording_mbid) "
                       "VALUES(?,?,?,?,?,?)",
                       {t.ReleaseMBID, t.Disc, t.Pos, t.Title, t.LengthMs, t.RecordingMBID})) {
            return err;
          }
        }
        return base::Error();
      });
}

}  // namespace orvane::mbds::testing
