// The living home's genre lane reads: a profile's recent listening per
// music genre, an album artist with artwork per genre, and the genres of
// the film and series modes with their titles.
#include <string>

#include "graph/genres/genre_pages.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The profile's events from the time on (read through the profile's time
// index), each once per genre its entity has an edge to.
constexpr std::string_view kGenreListeningSQL =
    "SELECT r.to_entity_id, COUNT(*), COALESCE(SUM(COALESCE(pe.position_sec,0)),0) "
    "FROM play_events pe INDEXED BY idx_play_events_profile "
    "CROSS JOIN relationships r ON r.from_entity_id=pe.entity_id AND r.rel_type='music.genre' "
    "WHERE pe.profile_id=?1 AND pe.created_at>=?2 "
    "GROUP BY r.to_entity_id";

// Driven from the genres' edges; the artist's artwork row is looked up by
// its index.
constexpr std::string_view kGenreAlbumArtistsSQL =
    "SELECT g.to_entity_id, MIN(b.to_entity_id) "
    "FROM json_each(?1) j "
    "CROSS JOIN relationships g ON g.to_entity_id=j.value AND g.rel_type='music.genre' "
    "CROSS JOIN relationships b ON b.from_entity_id=g.from_entity_id AND b.rel_type='music.by' "
    "AND b.role='album_artist' "
    "WHERE EXISTS (SELECT 1 FROM artwork a WHERE a.entity_id=b.to_entity_id) "
    "GROUP BY g.to_entity_id";

// Driven from the mode's genres by their type (the primary key's order,
// which the grouping would pick, reads every entity).
constexpr std::string_view kVideoGenresSQL =
    "SELECT g.id, g.canonical_name, COUNT(DISTINCT t.id), MIN(t.id) "
    "FROM entities g INDEXED BY idx_entities_type "
    "CROSS JOIN relationships r ON r.to_entity_id=g.id AND r.rel_type=?2 "
    "CROSS JOIN entities t ON t.id=r.from_entity_id AND t.type=?3 "
    "WHERE g.type=?1 "
    "GROUP BY g.id, g.canonical_name ORDER BY g.id";

}  // namespace

base::Result<std::map<std::string, std::pair<int64_t, double>>> GenrePages::MusicGenreListening(
    const base::Context& ctx, std::string_view profileId, std::string_view since) {
  const std::string_view profile = profileId.empty() ? std::string_view("default") : profileId;
  std::map<std::string, std::pair<int64_t, double>> out;
  Error err =
      store_.readDB().Query(ctx, kGenreListeningSQL, {profile, since}, [&](const sql::Row& row) {
        out[row.Text(0)] = {row.Int(1), row.Double(2)};
        return Error();
      });
  if (err) return err;
  return out;
}

base::Result<std::map<std::string, std::string>> GenrePages::GenreAlbumArtistsWithArtwork(
    const base::Context& ctx, const std::vector<std::string>& genreIds) {
  std::map<std::string, std::string> out;
  if (genreIds.empty()) return out;
  Error err = store_.readDB().Query(ctx, kGenreAlbumArtistsSQL, {jsonTextList(genreIds)},
                                    [&](const sql::Row& row) {
                                      out[row.Text(0)] = row.Text(1);
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Result<std::vector<VideoGenreRow>> GenrePages::VideoGenres(const base::Context& ctx,
                                                                 std::string_view mode) {
  const std::string m(mode);
  const std::string titleType = m == "tv" ? std::string("tv.show") : m + ".movie";
  std::vector<VideoGenreRow> out;
  Error err = store_.readDB().Query(
      ctx, kVideoGenresSQL, {m + ".genre", m + ".in_genre", titleType}, [&](const sql::Row& row) {
        out.push_back({.id = row.Text(0),
                       .name = row.Text(1),
                       .firstTitleId = row.Text(3),
                       .titles = row.Int(2)});
        return Error();
      });
  if (err) return err;
  return out;
}

}  // namespace orvane::graph
