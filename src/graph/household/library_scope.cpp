// The library scope of entities: in which libraries an entity lives. An
// entity lives where the present files linked to it, or to the content it
// stands for, live: an album's tracks, an artist's tracks and the tracks of
// its albums, a genre's albums and tracks, a show's episodes, the films and
// episodes of a person, and so on. An entity that reaches no present file
// lives nowhere (the artist "Various Artists", a genre without content, an
// album whose files are all missing).
//
// The walk is one fixed union of paths of one to three steps, evaluated per
// batch of roots as joins driven by the root set over the relationship
// indexes that lead with (from_entity_id, rel_type) and (to_entity_id,
// rel_type) and the file_entities index on entity_id. It does not recurse;
// relationship types not named here lead nowhere.
#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "graph/household/household.h"
#include "graph/household/household_rows.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The batch size bounds the bound parameters of one statement.
constexpr size_t kScopeBatch = 500;

// Relationship types followed one step from the root to the content.
constexpr std::string_view kOutOneStep =
    "'music.has_track','music.composed',"
    "'movies.acted_in','movies.directed','movies.wrote','movies.composed',"
    "'movies.cinematography','movies.produced',"
    "'tv.directed','tv.wrote','tv.cinematography',"
    "'games.credit',"
    "'comics.wrote','comics.drew','comics.cover_art','comics.published_by',"
    "'audiobooks.wrote','audiobooks.narrated','audiobooks.published'";

// Relationship types followed one step from the content to the root.
constexpr std::string_view kInOneStep =
    "'music.on','music.genre','music.format','music.mood','music.occasion','music.released_by',"
    "'movies.in_genre','movies.in_decade','movies.in_collection',"
    "'tv.in_season',"
    "'games.on_platform','games.developed_by','games.published_by','games.in_genre',"
    "'games.in_region','games.in_franchise',"
    "'comics.in_series','comics.in_genre','comics.in_year','comics.character',"
    "'comics.story_arc',"
    "'audiobooks.in_series','audiobooks.in_genre','audiobooks.in_year',"
    "'podcasts.in_podcast','podcasts.in_year'";

// The music descriptors whose albums (and tracks) lead to tracks.
constexpr std::string_view kMusicDescriptors =
    "'music.genre','music.format','music.mood','music.occasion','music.released_by'";

// The white space that trimming removes everywhere else in the system, as
// SQLite's TRIM takes it (its default is the blank alone).
constexpr std::string_view kSpaceChars =
    "char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,"
    "8232,8233,8239,8287,12288)";

// The artist roots that may reach tracks through their credits: a
// various-artists entity (its name from attrs.name when present, else its
// canonical name, trimmed and lower-cased) stands for no one's tracks.
std::string artistRoots() {
  return std::string(
             "SELECT r.id FROM roots r CROSS JOIN entities e ON e.id=r.id "
             "WHERE e.type='music.artist' AND LOWER(TRIM(CASE "
             "WHEN json_valid(e.attrs) AND json_type(e.attrs,'$.name') IS NOT NULL "
             "THEN COALESCE(CAST(json_extract(e.attrs,'$.name') AS TEXT),'') "
             "ELSE e.canonical_name END,") +
         std::string(kSpaceChars) + ")) <> 'various artists'";
}

}  // namespace

namespace household_internal {

std::string libraryScopeSQL(int n) {
  std::string roots = "VALUES ";
  for (int i = 0; i < n; ++i) roots += i ? ",(?)" : "(?)";
  const std::string out1(kOutOneStep), in1(kInOneStep), desc(kMusicDescriptors);

  // An album credit counts only for an album that reconciliation has not
  // folded into another canonical album; the folded album's tracks count
  // through the canonical one instead.
  const std::string albumArtist =
      "FROM artists a CROSS JOIN relationships ab ON ab.to_entity_id=a.id "
      "AND ab.rel_type='music.by' AND ab.role='album_artist' AND ab.source='scan' "
      "AND NOT EXISTS (SELECT 1 FROM entity_canonical_map m "
      "WHERE m.entity_id=ab.from_entity_id AND m.kind='music.album' "
      "AND m.canonical_entity_id<>ab.from_entity_id)";
  // The episodes of the season that the edge s (season -tv.in_show-> show) starts from.
  const std::string showEpisodes =
      "CROSS JOIN relationships e ON e.to_entity_id=s.from_entity_id "
      "AND e.rel_type='tv.in_season'";

  // Every join is a CROSS JOIN, which SQLite never reorders: each path
  // starts at the roots and seeks its next step by entity, instead of
  // walking every edge of a type and testing it against the roots.
  const std::vector<std::string> paths = {
      // The entity itself.
      "SELECT id, id FROM roots",
      // One step from the root: tracks, works, credits, publications.
      "SELECT r.id, x.to_entity_id FROM roots r CROSS JOIN relationships x "
      "ON x.from_entity_id=r.id AND x.rel_type IN (" +
          out1 + ")",
      // One step to the root: an album's tracks, the members of a genre,
      // series, platform, podcast or season, and the like.
      "SELECT r.id, x.from_entity_id FROM roots r CROSS JOIN relationships x "
      "ON x.to_entity_id=r.id AND x.rel_type IN (" +
          in1 + ")",
      // The tracks of a composer's works.
      "SELECT r.id, t.to_entity_id FROM roots r "
      "CROSS JOIN relationships w ON w.from_entity_id=r.id AND w.rel_type='music.composed' "
      "CROSS JOIN relationships t ON t.from_entity_id=w.to_entity_id "
      "AND t.rel_type='music.has_track'",
      // The tracks of the albums that carry a music descriptor.
      "SELECT r.id, t.to_entity_id FROM roots r "
      "CROSS JOIN relationships d ON d.to_entity_id=r.id AND d.rel_type IN (" +
          desc +
          ") "
          "CROSS JOIN relationships t ON t.from_entity_id=d.from_entity_id "
          "AND t.rel_type='music.has_track'",
      // A show's episodes through its seasons.
      "SELECT r.id, e.from_entity_id FROM roots r "
      "CROSS JOIN relationships s ON s.to_entity_id=r.id AND s.rel_type='tv.in_show' " +
          showEpisodes,
      // The episodes of a show that a person or network is credited on.
      "SELECT r.id, e.from_entity_id FROM roots r "
      "CROSS JOIN relationships c ON c.from_entity_id=r.id "
      "AND c.rel_type IN ('tv.acted_in','tv.aired_on','tv.produced','tv.composed') "
      "CROSS JOIN relationships s ON s.to_entity_id=c.to_entity_id AND s.rel_type='tv.in_show' " +
          showEpisodes,
      // The episodes of the shows of a genre or year.
      "SELECT r.id, e.from_entity_id FROM roots r "
      "CROSS JOIN relationships h ON h.to_entity_id=r.id "
      "AND h.rel_type IN ('tv.in_genre','tv.in_year') "
      "CROSS JOIN relationships s ON s.to_entity_id=h.from_entity_id AND s.rel_type='tv.in_show' " +
          showEpisodes,
      // The issues of the series a comics publisher publishes.
      "SELECT r.id, i.from_entity_id FROM roots r "
      "CROSS JOIN relationships p ON p.from_entity_id=r.id AND p.rel_type='comics.published_by' "
      "CROSS JOIN relationships i ON i.to_entity_id=p.to_entity_id "
      "AND i.rel_type='comics.in_series'",
      // The episodes of the podcasts a host hosts.
      "SELECT r.id, i.from_entity_id FROM roots r "
      "CROSS JOIN relationships p ON p.from_entity_id=r.id AND p.rel_type='podcasts.hosts' "
      "CROSS JOIN relationships i ON i.to_entity_id=p.to_entity_id "
      "AND i.rel_type='podcasts.in_podcast'",
      // The episodes of the podcasts of a network or genre.
      "SELECT r.id, i.from_entity_id FROM roots r "
      "CROSS JOIN relationships p ON p.to_entity_id=r.id "
      "AND p.rel_type IN ('podcasts.in_network','podcasts.in_genre') "
      "CROSS JOIN relationships i ON i.to_entity_id=p.from_entity_id "
      "AND i.rel_type='podcasts.in_podcast'",
      // An artist's tracks by a scanned track-artist credit.
      "SELECT a.id, x.from_entity_id FROM artists a CROSS JOIN relationships x "
      "ON x.to_entity_id=a.id AND x.rel_type='music.by' AND x.role='track_artist' "
      "AND x.source='scan'",
      // The tracks of an artist's albums by a scanned album-artist credit...
      "SELECT a.id, t.to_entity_id " + albumArtist +
          " CROSS JOIN relationships t ON t.from_entity_id=ab.from_entity_id "
          "AND t.rel_type='music.has_track'",
      // ... and of the source albums reconciliation folded into them.
      "SELECT a.id, t.to_entity_id " + albumArtist +
          " CROSS JOIN entity_canonical_map sm ON sm.kind='music.album' "
          "AND sm.canonical_entity_id=ab.from_entity_id "
          "CROSS JOIN relationships t ON t.from_entity_id=sm.entity_id "
          "AND t.rel_type='music.has_track'",
  };

  std::string q = "WITH roots(id) AS (" + roots + "),\nartists(id) AS (" + artistRoots() +
                  "),\npairs(root, target) AS (\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) q += "\nUNION ALL ";
    q += paths[i];
  }
  // Missing and failed files do not count; every other status does,
  // including files not processed yet.
  q += "\n)\nSELECT DISTINCT pr.root, f.library_id FROM pairs pr "
       "CROSS JOIN file_entities fe ON fe.entity_id=pr.target "
       "CROSS JOIN files f ON f.id=fe.file_id "
       "WHERE f.scan_status NOT IN ('missing','error')";
  return q;
}

}  // namespace household_internal

base::Error Household::EntityLibraryIDs(const base::Context& ctx,
                                        const std::vector<std::string>& entityIds,
                                        std::map<std::string, std::set<std::string>>& out) {
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  for (const std::string& id : ids) out[id];
  for (size_t start = 0; start < ids.size(); start += kScopeBatch) {
    const size_t end = std::min(ids.size(), start + kScopeBatch);
    sql::Args args(ids.begin() + static_cast<std::ptrdiff_t>(start),
                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    scopeStatements_.fetch_add(1);
    Error err = store_.readDB().Query(
        ctx, household_internal::libraryScopeSQL(static_cast<int>(end - start)), args,
        [&](const sql::Row& row) {
          out[row.Text(0)].insert(row.Text(1));
          return Error();
        });
    if (err) return err;
  }
  return Error();
}

base::Result<std::map<std::string, std::set<std::string>>> Household::EntityLibraryIDs(
    const base::Context& ctx, const std::vector<std::string>& entityIds) {
  std::map<std::string, std::set<std::string>> out;
  if (Error err = EntityLibraryIDs(ctx, entityIds, out)) return err;
  return out;
}

base::Result<std::set<std::string>> Household::VisibleEntityIDs(
    const base::Context& ctx, const std::vector<std::string>& entityIds,
    const AllowedLibraries& allowed) {
  std::set<std::string> out;
  if (entityIds.empty() || allowed.empty()) return out;
  auto libs = EntityLibraryIDs(ctx, entityIds);
  if (!libs) return libs.error();
  for (const auto& [id, set] : *libs) {
    for (const std::string& lib : set) {
      if (auto it = allowed.find(lib); it != allowed.end() && it->second) {
        out.insert(id);
        break;
      }
    }
  }
  return out;
}

base::Result<bool> Household::EntityInLibraries(const base::Context& ctx, std::string_view entityId,
                                                const AllowedLibraries& allowed) {
  const std::string id(base::TrimSpace(entityId));
  if (id.empty() || allowed.empty()) return false;
  auto visible = VisibleEntityIDs(ctx, {id}, allowed);
  if (!visible) return visible.error();
  return visible->contains(id);
}

}  // namespace orvane::graph
