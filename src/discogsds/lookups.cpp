// The lookups of the Discogs index: the release (or master) that best fits
// an album, and an artist by name or id. Every lookup runs under the
// store's read lock (RefIndex::Read) from its first query to its last row;
// the SQL texts are fixed, so each connection prepares them once and keeps
// them.
#include "discogsds/lookups.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "discogsds/store.h"
#include "dumpingest/refstore.h"
#include "textnorm/textnorm.h"

namespace orvane::discogsds {

namespace {

namespace sqlite = base::sqlite;

// The releases of a title key, with only what the score reads: the norm
// index holds those columns after the id (a covering index), so a key
// shared by hundreds of releases reads a few index pages in id order and
// no table row; the best release's row is read by its id afterwards.
constexpr std::string_view kMatchReleasesSQL =
    "SELECT id, master_id, year, track_count, artist_norm FROM releases"
    " WHERE norm = ? ORDER BY id LIMIT 400";
constexpr std::string_view kReleaseByIDSQL =
    "SELECT id, master_id, title, year, country, artist, label, catno, genres, styles,"
    " track_count FROM releases WHERE id = ?";
constexpr std::string_view kMatchMastersSQL =
    "SELECT id, year, artist_norm FROM masters WHERE norm = ? ORDER BY id LIMIT 200";
constexpr std::string_view kMasterByIDSQL =
    "SELECT id, title, year, artist, genres, styles FROM masters WHERE id = ?";
// The artist of a name key: the lowest id among those with a profile, else
// the lowest id; each half reads the norm index in id order, so no sort.
constexpr std::string_view kArtistByNormSQL =
    "SELECT id, name, realname, profile FROM artists WHERE id = COALESCE("
    "(SELECT id FROM artists WHERE norm = ?1 AND profile <> '' ORDER BY id LIMIT 1),"
    " (SELECT id FROM artists WHERE norm = ?1 ORDER BY id LIMIT 1))";
constexpr std::string_view kArtistByIDSQL =
    "SELECT id, name, realname, profile FROM artists WHERE id = ? LIMIT 1";

// The points a given and a stored number add (0 when either is not given),
// or none when they are too far apart.
std::optional<int> closeness(int64_t want, int64_t have, int exact, int offByOne) {
  if (want <= 0 || have <= 0) return 0;
  const int64_t diff = want > have ? want - have : have - want;
  if (diff == 0) return exact;
  if (diff == 1) return offByOne;
  return std::nullopt;
}

// The row of the best-scoring candidate of a title key: score gives a
// candidate's points (0: rejected); a later candidate replaces the best only
// with strictly more, so the lowest id wins a tie (the candidates come by
// ascending id). read makes the answer from the winner's row, read by id.
template <typename ScoreFn, typename ReadFn>
std::optional<Release> bestCandidate(const base::Context& ctx, sqlite::Pool& db,
                                     std::string_view candidatesSQL, std::string_view byIDSQL,
                                     std::string_view titleKey, const ScoreFn& score,
                                     const ReadFn& read) {
  std::optional<int64_t> bestID;
  int bestScore = 0;
  base::Error err = db.Query(ctx, candidatesSQL, {titleKey}, [&](const sqlite::Row& row) {
    const int points = score(row);
    if (points > bestScore) {
      bestScore = points;
      bestID = row.Int(0);
    }
    return base::Error();
  });
  if (err || !bestID) return std::nullopt;
  std::optional<Release> best;
  err = db.QueryRow(ctx, byIDSQL, {*bestID}, [&](const sqlite::Row& row) {
    best = read(row);
    return base::Error();
  });
  if (err) return std::nullopt;
  return best;
}

// The best release under one title key; the earliest of equal scores.
std::optional<Release> matchReleaseLocked(const base::Context& ctx, sqlite::Pool& db,
                                          std::string_view titleKey, std::string_view artistKey,
                                          int64_t year, int64_t tracks) {
  auto score = [&](const sqlite::Row& row) {
    const int byArtist = artistScore(artistKey, row.TextView(4));
    if (byArtist == 0) return 0;
    auto byYear = closeness(year, row.Int(2), 30, 15);
    auto byTracks = closeness(tracks, row.Int(3), 30, 10);
    if (!byYear || !byTracks) return 0;
    return byArtist + *byYear + *byTracks + (row.Int(1) > 0 ? 2 : 0);
  };
  auto read = [](const sqlite::Row& row) {
    Release r;
    r.ID = row.Int(0);
    r.MasterID = row.Int(1);
    r.Title = row.Text(2);
    r.Year = row.Int(3);
    r.Country = row.Text(4);
    r.Artist = row.Text(5);
    r.Label = row.Text(6);
    r.CatNo = row.Text(7);
    r.Genres = splitCSV(row.TextView(8));
    r.Styles = splitCSV(row.TextView(9));
    r.TrackCount = row.Int(10);
    return r;
  };
  return bestCandidate(ctx, db, kMatchReleasesSQL, kReleaseByIDSQL, titleKey, score, read);
}

// The best master under one title key, as a Release with ID 0.
std::optional<Release> matchMasterLocked(const base::Context& ctx, sqlite::Pool& db,
                                         std::string_view titleKey, std::string_view artistKey,
                                         int64_t year) {
  auto score = [&](const sqlite::Row& row) {
    const int byArtist = artistScore(artistKey, row.TextView(2));
    if (byArtist == 0) return 0;
    auto byYear = closeness(year, row.Int(1), 30, 15);
    return byYear ? byArtist + *byYear : 0;
  };
  auto read = [](const sqlite::Row& row) {
    Release r;
    r.MasterID = row.Int(0);
    r.Title = row.Text(1);
    r.Year = row.Int(2);
    r.Artist = row.Text(3);
    r.Genres = splitCSV(row.TextView(4));
    r.Styles = splitCSV(row.TextView(5));
    return r;
  };
  return bestCandidate(ctx, db, kMatchMastersSQL, kMasterByIDSQL, titleKey, score, read);
}

// The one artist row of a query, or none.
std::optional<discogsds::Artist> queryArtist(const base::Context& ctx, sqlite::Pool& db,
                                             std::string_view sql, const sqlite::Args& args) {
  std::optional<discogsds::Artist> found;
  base::Error err = db.QueryRow(ctx, sql, args, [&](const sqlite::Row& row) {
    discogsds::Artist a;
    a.ID = row.Int(0);
    a.Name = row.Text(1);
    a.RealName = row.Text(2);
    a.Profile = row.Text(3);
    found = std::move(a);
    return base::Error();
  });
  if (err) return std::nullopt;
  return found;
}

}  // namespace

std::vector<LookupQueryText> discogsLookupStatements() {
  return {
      {"matchReleases", std::string(kMatchReleasesSQL), 1},
      {"releaseByID", std::string(kReleaseByIDSQL), 1},
      {"matchMasters", std::string(kMatchMastersSQL), 1},
      {"masterByID", std::string(kMasterByIDSQL), 1},
      {"artistByNorm", std::string(kArtistByNormSQL), 1},
      {"artistByID", std::string(kArtistByIDSQL), 1},
  };
}

std::optional<Release> Store::MatchRelease(const base::Context& ctx, std::string_view artist,
                                           std::string_view title, int64_t year, int64_t tracks) {
  std::optional<Release> found;
  index_.Read([&](sqlite::Pool& db) {
    const std::string titleKey = textnorm::Norm(title);
    const std::string artistKey = textnorm::Norm(artist);
    if (titleKey.empty() || artistKey.empty()) return;
    const std::vector<std::string> variants = dumpingest::titleNormVariants(titleKey);
    for (const std::string& v : variants) {
      found = matchReleaseLocked(ctx, db, v, artistKey, year, tracks);
      if (found) return;
    }
    for (const std::string& v : variants) {
      found = matchMasterLocked(ctx, db, v, artistKey, year);
      if (found) return;
    }
  });
  return found;
}

std::optional<discogsds::Artist> Store::Artist(const base::Context& ctx, std::string_view name) {
  std::optional<discogsds::Artist> found;
  index_.Read([&](sqlite::Pool& db) {
    const std::string key = textnorm::Norm(name);
    if (key.empty()) return;
    found = queryArtist(ctx, db, kArtistByNormSQL, {key});
  });
  return found;
}

std::optional<discogsds::Artist> Store::ArtistByID(const base::Context& ctx, int64_t id) {
  if (id <= 0) return std::nullopt;
  std::optional<discogsds::Artist> found;
  index_.Read([&](sqlite::Pool& db) { found = queryArtist(ctx, db, kArtistByIDSQL, {id}); });
  return found;
}

}  // namespace orvane::discogsds
