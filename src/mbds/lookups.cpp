// The query texts of the MusicBrainz lookups, derived per index layout,
// the store's cache of them per installed index, and the small pure
// pieces the matchers share.
#include "mbds/lookups.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "mbds/lookup_sql.h"
#include "mbds/store.h"
#include "textnorm/textnorm.h"

namespace orvane::mbds {

namespace {

namespace sqlite = base::sqlite;

bool yes(const base::Context& ctx, sqlite::Executor& db, std::string_view sql,
         const sqlite::Args& args) {
  bool answer = false;
  base::Error err = db.QueryRow(ctx, sql, args, [&](const sqlite::Row& row) {
    answer = row.Bool(0);
    return base::Error();
  });
  return !err && answer;
}

// Each byte's lower-case hexadecimal digit, 0 for a byte that is none.
constexpr auto kLowerHex = [] {
  std::array<char, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = c;
  for (char c = 'a'; c <= 'f'; ++c) {
    t[static_cast<unsigned char>(c)] = c;
    t[static_cast<unsigned char>(c - 'a' + 'A')] = c;
  }
  return t;
}();

// The artist a name key names directly: the name index holds the key in
// the order of the preference (genres non-empty first, then an area, then
// the lowest mbid), so the first entry is the answer. The same as the
// lowest mbid of the first non-empty preference class.
constexpr std::string_view kBestNamedArtist =
    "(SELECT a.mbid FROM artists a WHERE a.norm = ?1 AND a.mbid IS NOT NULL"
    " ORDER BY a.genres = '', a.area = '', a.mbid LIMIT 1)";

// The artist of an alias of a name key under a condition on the artist
// row: the lowest mbid of those the condition keeps, as the first in the
// alias index's order (by artist within a key), so no sort.
std::string firstAliasedArtist(std::string_view condition) {
  std::string sql =
      "(SELECT x.artist_mbid FROM artist_aliases x JOIN artists a ON a.mbid = x.artist_mbid"
      " WHERE x.norm = ?1";
  if (!condition.empty()) {
    sql += " AND ";
    sql += condition;
  }
  sql += " ORDER BY x.artist_mbid LIMIT 1)";
  return sql;
}

constexpr std::string_view kArtistColumns =
    "mbid, name, sort_name, type, area, begin_date, end_date, genres";

}  // namespace

ReleaseGroupQueries releaseGroupQueries(const ReleaseGroupLayout& layout) {
  std::string date = "''";
  std::string credits = "'[]'";
  std::string joins;
  if (layout.dateColumn) {
    date = "g.first_release_date";
  } else if (layout.dateTable) {
    date = "COALESCE(d.first_release_date, '')";
    joins += " LEFT JOIN release_group_first_release_dates d ON d.mbid = g.mbid";
  }
  if (layout.creditsColumn) {
    credits = "g.artist_credits";
  } else if (layout.creditsTable) {
    credits = "COALESCE(c.artist_credits, '[]')";
    joins += " LEFT JOIN release_group_artist_credits c ON c.mbid = g.mbid";
  }
  const std::string head = "g.mbid, g.title, g.artist, ";
  const std::string tail = "g.first_year, " + date + ", g.primary_type, g.genres, " + credits;
  const std::string from = " FROM release_groups g" + joins;
  ReleaseGroupQueries q;
  q.releaseGroupByMBID = "SELECT " + head + tail + from + " WHERE g.mbid = ?1";
  // The representative release: with a country first, then the earliest
  // year (0, not given, first), the most tracks, the lowest mbid. The
  // releases' group index holds a group's releases in that order, so the
  // subquery reads one index entry and the release row is then read by
  // its rowid; the artist index gives the groups in the listing's order.
  // On an index built before those two definitions the same text sorts
  // instead and answers alike.
  q.artistReleaseGroups =
      "SELECT " + head + tail +
      ", COALESCE(r.mbid, ''), COALESCE(r.rg_mbid, ''), COALESCE(r.title, ''),"
      " COALESCE(r.artist, ''), COALESCE(r.year, 0), COALESCE(r.country, ''),"
      " COALESCE(r.track_count, 0), COALESCE(r.label, ''), COALESCE(r.catno, '')" +
      from +
      " LEFT JOIN releases r ON r.rowid = (SELECT x.rowid FROM releases x WHERE x.rg_mbid = g.mbid"
      " ORDER BY x.country = '', x.year, x.track_count DESC, x.mbid LIMIT 1)"
      " WHERE g.artist_norm = ?1 ORDER BY g.first_year DESC, g.title, g.mbid LIMIT 1000";
  return q;
}

ArtistQueries artistQueries(bool hasAliases) {
  const std::string columns(kArtistColumns);
  ArtistQueries q;
  q.byMBID = "SELECT " + columns + " FROM artists WHERE mbid = ?1 LIMIT 1";
  // The best of a name key without a sort: the lowest mbid among those
  // with genres and an area, else with genres, else with an area, else
  // any; with the aliases, the artists named so directly before those of
  // an alias.
  std::string best(kBestNamedArtist);
  if (hasAliases) {
    static constexpr std::string_view kPreferences[] = {"a.genres <> '' AND a.area <> ''",
                                                        "a.genres <> ''", "a.area <> ''", ""};
    best = "COALESCE(" + best;
    for (std::string_view condition : kPreferences) best += ", " + firstAliasedArtist(condition);
    best += ")";
  }
  q.byName = "SELECT " + columns + " FROM artists WHERE mbid = " + best + " LIMIT 1";
  if (hasAliases) {
    // Distinct identifiers without a sort: the alias index is ordered by
    // artist within a key, and an artist named so directly is counted once.
    q.candidateCount =
        "SELECT COUNT(*) FROM (SELECT mbid FROM artists WHERE norm = ?1"
        " UNION ALL SELECT * FROM (SELECT DISTINCT x.artist_mbid FROM artist_aliases x"
        " WHERE x.norm = ?1 AND NOT EXISTS (SELECT 1 FROM artists a"
        " WHERE a.mbid = x.artist_mbid AND a.norm = ?1)) LIMIT ?2)";
  } else {
    q.candidateCount = "SELECT COUNT(*) FROM (SELECT 1 FROM artists WHERE norm = ?1 LIMIT ?2)";
  }
  return q;
}

ReleaseGroupLayout releaseGroupLayoutOf(const base::Context& ctx, sqlite::Executor& db) {
  ReleaseGroupLayout l;
  l.dateColumn = yes(ctx, db, lookup_sql::kHasColumn, {"release_groups", "first_release_date"});
  l.creditsColumn = yes(ctx, db, lookup_sql::kHasColumn, {"release_groups", "artist_credits"});
  l.dateTable = yes(ctx, db, lookup_sql::kHasTable, {"release_group_first_release_dates"});
  l.creditsTable = yes(ctx, db, lookup_sql::kHasTable, {"release_group_artist_credits"});
  return l;
}

bool hasArtistAliases(const base::Context& ctx, sqlite::Executor& db) {
  return yes(ctx, db, lookup_sql::kHasTable, {"artist_aliases"});
}

std::vector<LookupQueryText> mbLookupStatements(const ReleaseGroupLayout& layout, bool hasAliases) {
  const ReleaseGroupQueries rg = releaseGroupQueries(layout);
  const ArtistQueries artists = artistQueries(hasAliases);
  std::vector<LookupQueryText> out = {
      {"matchReleases", std::string(lookup_sql::kMatchReleases), 1},
      {"releaseByMBID", std::string(lookup_sql::kReleaseByMBID), 1},
      {"releaseTracks", std::string(lookup_sql::kReleaseTracks), 1},
      {"fullTracklist", std::string(lookup_sql::kFullTracklist), 1},
      {"matchReleaseGroups", std::string(lookup_sql::kMatchReleaseGroups), 1},
      {"releaseGroupByMBID", rg.releaseGroupByMBID, 1},
      {"artistReleaseGroups", rg.artistReleaseGroups, 1},
      {"artistByMBID", artists.byMBID, 1},
      {"artistByName", artists.byName, 1},
      {"candidateCount", artists.candidateCount, 2},
      {"nameOfArtist", std::string(lookup_sql::kNameOfArtist), 2},
  };
  if (hasAliases) out.push_back({"aliasOfArtist", std::string(lookup_sql::kAliasOfArtist), 2});
  return out;
}

std::string artistCreditIdentity(const std::vector<ArtistCredit>& credits) {
  std::vector<std::string> parts;
  for (const ArtistCredit& c : credits) {
    const std::string_view id = base::TrimSpace(c.MBID);
    if (!id.empty()) {
      parts.push_back("mbid:" + std::string(id));
      continue;
    }
    const std::string key = textnorm::Norm(c.Name);
    if (!key.empty()) parts.push_back("name:" + key);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += parts[i];
  }
  return out;
}

std::string canonicalMBID(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return "";
  // Without a branch per character: the matchers check every candidate's
  // identifiers, and a branch on digit or letter mispredicts on random
  // hexadecimal digits.
  std::string out(s);
  bool hex = true;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const char lower = kLowerHex[static_cast<unsigned char>(out[i])];
    hex &= lower != 0;
    out[i] = lower;
  }
  if (!hex) return "";
  return out;
}

std::shared_ptr<const LookupQueries> Store::queriesFor(sqlite::Pool& db, uint64_t generation) {
  std::lock_guard lock(queriesMu_);
  if (queries_ && queriesGeneration_ == generation) return queries_;
  // Derived on a context of its own: a caller's cancelled context would
  // otherwise make every question a no and leave wrong texts for the
  // whole life of the index.
  const base::Context ctx = base::Context::Background();
  auto q = std::make_shared<LookupQueries>();
  q->releaseGroups = releaseGroupQueries(releaseGroupLayoutOf(ctx, db));
  q->artists = artistQueries(hasArtistAliases(ctx, db));
  queries_ = q;
  queriesGeneration_ = generation;
  return q;
}

bool Store::readIndex(const std::function<void(sqlite::Pool& db, const LookupQueries& q)>& fn) {
  return index_.Read([&](sqlite::Pool& db, uint64_t generation) {
    const std::shared_ptr<const LookupQueries> q = queriesFor(db, generation);
    fn(db, *q);
  });
}

}  // namespace orvane::mbds
