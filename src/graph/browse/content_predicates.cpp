// The content predicates of every entity type and the content-target
// closure. Each test is a correlated EXISTS or a fixed-depth join that the
// relationship indexes (from_entity_id with rel_type, to_entity_id with
// rel_type) serve from either end, so one predicate costs a bounded number
// of index probes per tested row.
#include "graph/browse/content_predicates.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvane::graph {
namespace {

// A file link of the entity at entityExpr to a live file; noExtras ignores
// links whose role names a film extra.
std::string ownFile(std::string_view entityExpr, bool noExtras) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM file_entities fe JOIN files f ON f.id=fe.file_id "
      "WHERE fe.entity_id={} AND {}{})",
      entityExpr, kLiveFileSQL, noExtras ? " AND COALESCE(fe.role,'') NOT GLOB 'extra*'" : "");
}

// Members (sources of relType pointing at the tested row) with a live file.
std::string memberFile(std::string_view alias, std::string_view relType) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships {0} JOIN file_entities fe ON "
      "fe.entity_id={0}.from_entity_id "
      "JOIN files f ON f.id=fe.file_id WHERE {0}.to_entity_id=entities.id AND {0}.rel_type='{1}' "
      "AND {2})",
      alias, relType, kLiveFileSQL);
}

// A show at showExpr with a season that has an episode with a live file.
std::string showEpisodeFile(std::string_view showExpr) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships season CROSS JOIN relationships episode "
      "ON episode.to_entity_id=season.from_entity_id AND episode.rel_type='tv.in_season' "
      "JOIN file_entities fe ON fe.entity_id=episode.from_entity_id "
      "JOIN files f ON f.id=fe.file_id "
      "WHERE season.to_entity_id={} AND season.rel_type='tv.in_show' AND {})",
      showExpr, kLiveFileSQL);
}

// A season at seasonExpr with an episode that has a live file.
std::string seasonEpisodeFile(std::string_view seasonExpr) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships ep JOIN file_entities fe ON "
      "fe.entity_id=ep.from_entity_id JOIN files f ON f.id=fe.file_id "
      "WHERE ep.to_entity_id={} AND ep.rel_type='tv.in_season' AND {})",
      seasonExpr, kLiveFileSQL);
}

// A television credit or dimension: the edge relType between the tested row
// and a target T (outgoing: tested row to T), where T is an episode with a
// live file, a show with such an episode or a season with one. showsOnly
// keeps the show test alone.
std::string tvTarget(std::string_view relType, bool outgoing, bool showsOnly = false) {
  const std::string_view near = outgoing ? "from_entity_id" : "to_entity_id";
  const std::string_view far = outgoing ? "to_entity_id" : "from_entity_id";
  const std::string target = fmt::format("credit.{}", far);
  std::string test = showEpisodeFile(target);
  if (!showsOnly) {
    test = fmt::format("{} OR {} OR {}", ownFile(target, false), test, seasonEpisodeFile(target));
  }
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships credit WHERE credit.{}=entities.id "
      "AND credit.rel_type='{}' AND ({}))",
      near, relType, test);
}

// A film credit or dimension: the edge relType between the tested row and a
// film T with a live file (outgoing: tested row to T); noExtras ignores the
// film's extras.
std::string movieTarget(std::string_view relType, bool outgoing, bool noExtras) {
  const std::string_view near = outgoing ? "from_entity_id" : "to_entity_id";
  const std::string_view far = outgoing ? "to_entity_id" : "from_entity_id";
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships credit JOIN file_entities fe ON "
      "fe.entity_id=credit.{0} JOIN files f ON f.id=fe.file_id "
      "WHERE credit.{1}=entities.id AND credit.rel_type='{2}' AND {3}{4})",
      far, near, relType, kLiveFileSQL,
      noExtras ? " AND COALESCE(fe.role,'') NOT GLOB 'extra*'" : "");
}

// Genre content of the genre at genreExpr: something tagged with it has a
// live file, or has a track with one (the tagged entity is an album).
std::string genreContent(std::string_view genreExpr) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships g JOIN file_entities fe ON "
      "fe.entity_id=g.from_entity_id JOIN files f ON f.id=fe.file_id "
      "WHERE g.to_entity_id={0} AND g.rel_type='music.genre' AND {1}) "
      "OR EXISTS (SELECT 1 FROM relationships g CROSS JOIN relationships ht ON "
      "ht.from_entity_id=g.from_entity_id AND ht.rel_type='music.has_track' "
      "JOIN file_entities fe ON fe.entity_id=ht.to_entity_id JOIN files f ON f.id=fe.file_id "
      "WHERE g.to_entity_id={0} AND g.rel_type='music.genre' AND {1})",
      genreExpr, kLiveFileSQL);
}

// A top-level genre (no parent of its own) with genre content of its own or
// of a subgenre up to three levels below it.
std::string musicGenre() {
  constexpr std::string_view kSub = "'music.subgenre_of'";
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM relationships up WHERE up.from_entity_id=entities.id "
      "AND up.rel_type={0}) "
      "AND ({1} "
      "OR EXISTS (SELECT 1 FROM relationships c1 WHERE c1.to_entity_id=entities.id "
      "AND c1.rel_type={0} AND ({2})) "
      "OR EXISTS (SELECT 1 FROM relationships c1 CROSS JOIN relationships c2 ON "
      "c2.to_entity_id=c1.from_entity_id AND c2.rel_type={0} "
      "WHERE c1.to_entity_id=entities.id AND c1.rel_type={0} AND ({3})) "
      "OR EXISTS (SELECT 1 FROM relationships c1 CROSS JOIN relationships c2 ON "
      "c2.to_entity_id=c1.from_entity_id AND c2.rel_type={0} "
      "CROSS JOIN relationships c3 ON c3.to_entity_id=c2.from_entity_id AND c3.rel_type={0} "
      "WHERE c1.to_entity_id=entities.id AND c1.rel_type={0} AND ({4})))",
      kSub, genreContent("entities.id"), genreContent("c1.from_entity_id"),
      genreContent("c2.from_entity_id"), genreContent("c3.from_entity_id"));
}

std::string musicAlbum() {
  return fmt::format(
      "EXISTS (SELECT 1 FROM relationships ht JOIN file_entities fe ON "
      "fe.entity_id=ht.to_entity_id "
      "JOIN files f ON f.id=fe.file_id WHERE ht.from_entity_id=entities.id "
      "AND ht.rel_type='music.has_track' AND {}) AND NOT {}",
      kLiveFileSQL, mergedAwayAlbumSQL("entities.id"));
}

// An album-artist credit by the scan on an album that is not merged away,
// whose own tracks or whose editions' tracks have a live file.
std::string musicArtist() {
  return fmt::format(
      "{0} "
      "AND EXISTS (SELECT 1 FROM relationships credit "
      "JOIN entities owner ON owner.id=credit.from_entity_id AND owner.type='music.album' "
      "WHERE credit.to_entity_id=entities.id AND credit.rel_type='music.by' "
      "AND credit.role='album_artist' AND credit.source='scan' AND NOT {1} "
      "AND (EXISTS (SELECT 1 FROM relationships ht JOIN file_entities fe ON "
      "fe.entity_id=ht.to_entity_id JOIN files f ON f.id=fe.file_id "
      "WHERE ht.from_entity_id=owner.id AND ht.rel_type='music.has_track' AND {2}) "
      "OR EXISTS (SELECT 1 FROM entity_canonical_map source CROSS JOIN relationships ht ON "
      "ht.from_entity_id=source.entity_id AND ht.rel_type='music.has_track' "
      "JOIN file_entities fe ON fe.entity_id=ht.to_entity_id JOIN files f ON f.id=fe.file_id "
      "WHERE source.canonical_entity_id=owner.id AND source.kind='music.album' AND {2})))",
      notVariousArtistsSQL("entities"), mergedAwayAlbumSQL("owner.id"), kLiveFileSQL);
}

std::string buildPredicate(std::string_view type) {
  // Own files.
  if (type == "music.track" || type == "tv.episode" || type == "games.game" ||
      type == "comics.issue" || type == "audiobooks.book" || type == "podcasts.episode") {
    return ownFile("entities.id", false);
  }
  // Containers through their members.
  if (type == "tv.season") return memberFile("episode", "tv.in_season");
  if (type == "comics.series") return memberFile("issue", "comics.in_series");
  if (type == "podcasts.podcast") return memberFile("episode", "podcasts.in_podcast");
  if (type == "tv.show") return showEpisodeFile("entities.id");
  // Television people, companies and dimensions.
  if (type == "tv.actor") return tvTarget("tv.acted_in", true);
  if (type == "tv.director") return tvTarget("tv.directed", true);
  if (type == "tv.writer") return tvTarget("tv.wrote", true);
  if (type == "tv.composer") return tvTarget("tv.composed", true);
  if (type == "tv.cinematographer") return tvTarget("tv.cinematography", true);
  if (type == "tv.studio") return tvTarget("tv.produced", true);
  if (type == "tv.network") return tvTarget("tv.aired_on", true);
  if (type == "tv.year") return tvTarget("tv.in_year", false);
  if (type == "tv.genre") return tvTarget("tv.in_genre", false, /*showsOnly=*/true);
  // Films.
  if (type == "movies.movie") return ownFile("entities.id", true);
  if (type == "movies.actor") return movieTarget("movies.acted_in", true, true);
  if (type == "movies.director") return movieTarget("movies.directed", true, true);
  if (type == "movies.writer") return movieTarget("movies.wrote", true, true);
  if (type == "movies.composer") return movieTarget("movies.composed", true, true);
  if (type == "movies.cinematographer") return movieTarget("movies.cinematography", true, true);
  if (type == "movies.studio") return movieTarget("movies.produced", true, true);
  if (type == "movies.decade") return movieTarget("movies.in_decade", false, true);
  if (type == "movies.collection") return movieTarget("movies.in_collection", false, true);
  if (type == "movies.genre") return movieTarget("movies.in_genre", false, false);
  // Music.
  if (type == "music.album") return musicAlbum();
  if (type == "music.artist") return musicArtist();
  if (type == "music.genre") return musicGenre();
  return "";
}

std::string relTypeIn(std::string_view alias, std::initializer_list<std::string_view> types) {
  if (types.size() == 1) return fmt::format("{}.rel_type='{}'", alias, *types.begin());
  std::string out = fmt::format("{}.rel_type IN (", alias);
  bool first = true;
  for (std::string_view t : types) {
    if (!first) out += ",";
    first = false;
    out += "'";
    out += t;
    out += "'";
  }
  out += ")";
  return out;
}

// How a branch's first hop finds its roots: every row of the common table
// expression "root" (an empty expr), or the one root at expr.
struct RootRef {
  std::string_view expr;

  // column is a root.
  std::string in(std::string_view column) const {
    if (expr.empty()) return fmt::format("{} IN (SELECT id FROM root)", column);
    return fmt::format("{}={}", column, expr);
  }
  // column is a root that is an artist other than "Various Artists".
  std::string artistIn(std::string_view column) const {
    if (expr.empty()) {
      return fmt::format(
          "{} IN (SELECT rt.id FROM root rt WHERE EXISTS (SELECT 1 FROM "
          "entities artist WHERE artist.id=rt.id AND artist.type='music.artist' AND {}))",
          column, notVariousArtistsSQL("artist"));
    }
    return fmt::format(
        "{0}={1} AND EXISTS (SELECT 1 FROM entities artist WHERE artist.id={1} AND "
        "artist.type='music.artist' AND {2})",
        column, expr, notVariousArtistsSQL("artist"));
  }
};

// The first hop of a branch: the edges r1 at a root, found through the
// root ids as an IN list. The edge table is the outer loop of the branch,
// so SQLite never sees the roots as a large outer loop in front of an edge
// lookup (which, with statistics, makes it build a Bloom filter by scanning
// every edge).
struct FirstHop {
  std::string root;   // the root id column
  std::string from;   // the first table
  std::string where;  // the conditions of the first hop
};

// One branch of the closure: the pairs (root, target).
struct Branch {
  FirstHop first;
  std::string_view target;  // the target column
  std::string joins{};      // further hops after the first table
};

// A further hop: alias's end (column) joined to the previous hop's end.
std::string hop(std::string_view alias, std::string_view column, std::string_view previous,
                std::initializer_list<std::string_view> types) {
  return fmt::format(" CROSS JOIN relationships {0} ON {0}.{1}={2} AND {3}", alias, column,
                     previous, relTypeIn(alias, types));
}

// The branches of the closure from the roots (the first one, the root
// itself, reads the table "root" whatever roots says).
std::vector<Branch> closureBranches(const RootRef& roots) {
  // Edges from the root (outgoing) or into it, of the given types, as r1.
  auto rootHop = [&roots](bool outgoing, std::initializer_list<std::string_view> types) {
    const std::string_view near = outgoing ? "from_entity_id" : "to_entity_id";
    return FirstHop{
        fmt::format("r1.{}", near), "relationships r1",
        fmt::format("{} AND {}", roots.in(fmt::format("r1.{}", near)), relTypeIn("r1", types))};
  };
  // Scan credits (music.by with the role) of a root that is an artist other
  // than "Various Artists", as r1.
  auto artistCreditHop = [&roots](std::string_view role) {
    return FirstHop{"r1.to_entity_id", "relationships r1",
                    fmt::format("{} AND r1.rel_type='music.by' AND r1.role='{}' AND "
                                "r1.source='scan'",
                                roots.artistIn("r1.to_entity_id"), role)};
  };
  // The albums crediting the root as album artist by the scan, not merged
  // away, as owner.
  const std::string albumOwner = fmt::format(
      " CROSS JOIN entities owner ON owner.id=r1.from_entity_id AND owner.type='music.album' "
      "AND NOT {}",
      mergedAwayAlbumSQL("owner.id"));
  const std::initializer_list<std::string_view> musicTags = {
      "music.genre", "music.format", "music.mood", "music.occasion", "music.released_by"};
  const std::initializer_list<std::string_view> tvShowCredits = {"tv.acted_in", "tv.aired_on",
                                                                 "tv.produced", "tv.composed"};

  return {
      // 1. The root itself.
      {{"rt.id", "root rt", ""}, "rt.id"},
      // 2. Its tracks.
      {rootHop(true, {"music.has_track"}), "r1.to_entity_id"},
      // 3. What is on it.
      {rootHop(false, {"music.on"}), "r1.from_entity_id"},
      // 4. What credits the artist as track artist by the scan.
      {artistCreditHop("track_artist"), "r1.from_entity_id"},
      // 5. What it composed, 6. and the tracks of that.
      {rootHop(true, {"music.composed"}), "r1.to_entity_id"},
      {rootHop(true, {"music.composed"}), "r2.to_entity_id",
       hop("r2", "from_entity_id", "r1.to_entity_id", {"music.has_track"})},
      // 7. Tracks of its scan-credited albums, 8. and of their editions.
      {artistCreditHop("album_artist"), "r2.to_entity_id",
       albumOwner + hop("r2", "from_entity_id", "owner.id", {"music.has_track"})},
      {artistCreditHop("album_artist"), "r2.to_entity_id",
       albumOwner +
           " CROSS JOIN entity_canonical_map edition ON edition.canonical_entity_id=owner.id "
           "AND edition.kind='music.album'" +
           hop("r2", "from_entity_id", "edition.entity_id", {"music.has_track"})},
      // 9. What carries the tag, 10. and its tracks.
      {rootHop(false, musicTags), "r1.from_entity_id"},
      {rootHop(false, musicTags), "r2.to_entity_id",
       hop("r2", "from_entity_id", "r1.from_entity_id", {"music.has_track"})},
      // 11. Films the person or studio is credited on.
      {rootHop(true, {"movies.acted_in", "movies.directed", "movies.wrote", "movies.composed",
                      "movies.cinematography", "movies.produced"}),
       "r1.to_entity_id"},
      // 12. Films in the genre, decade or collection.
      {rootHop(false, {"movies.in_genre", "movies.in_decade", "movies.in_collection"}),
       "r1.from_entity_id"},
      // 13. Episodes of the season, 14. of the show's seasons.
      {rootHop(false, {"tv.in_season"}), "r1.from_entity_id"},
      {rootHop(false, {"tv.in_show"}), "r2.from_entity_id",
       hop("r2", "to_entity_id", "r1.from_entity_id", {"tv.in_season"})},
      // 15. Episodes of the shows the root is credited on.
      {rootHop(true, tvShowCredits), "r3.from_entity_id",
       hop("r2", "to_entity_id", "r1.to_entity_id", {"tv.in_show"}) +
           hop("r3", "to_entity_id", "r2.from_entity_id", {"tv.in_season"})},
      // 16. Whatever the root directed, wrote or filmed.
      {rootHop(true, {"tv.directed", "tv.wrote", "tv.cinematography"}), "r1.to_entity_id"},
      // 17. Episodes of the shows in the genre or year.
      {rootHop(false, {"tv.in_genre", "tv.in_year"}), "r3.from_entity_id",
       hop("r2", "to_entity_id", "r1.from_entity_id", {"tv.in_show"}) +
           hop("r3", "to_entity_id", "r2.from_entity_id", {"tv.in_season"})},
      // 18. Games on the platform, by the company, in the genre, region or
      // franchise; 19. games the root is credited on.
      {rootHop(false, {"games.on_platform", "games.developed_by", "games.published_by",
                       "games.in_genre", "games.in_region", "games.in_franchise"}),
       "r1.from_entity_id"},
      {rootHop(true, {"games.credit"}), "r1.to_entity_id"},
      // 20. Issues in the series, genre, year, with the character or arc.
      {rootHop(false, {"comics.in_series", "comics.in_genre", "comics.in_year", "comics.character",
                       "comics.story_arc"}),
       "r1.from_entity_id"},
      // 21. What the root wrote, drew or painted covers for.
      {rootHop(true, {"comics.wrote", "comics.drew", "comics.cover_art"}), "r1.to_entity_id"},
      // 22. What the root published, 23. and the issues of those series.
      {rootHop(true, {"comics.published_by"}), "r1.to_entity_id"},
      {rootHop(true, {"comics.published_by"}), "r2.from_entity_id",
       hop("r2", "to_entity_id", "r1.to_entity_id", {"comics.in_series"})},
      // 24. Books the root wrote, narrated or published; 25. books in the
      // series, genre or year.
      {rootHop(true, {"audiobooks.wrote", "audiobooks.narrated", "audiobooks.published"}),
       "r1.to_entity_id"},
      {rootHop(false, {"audiobooks.in_series", "audiobooks.in_genre", "audiobooks.in_year"}),
       "r1.from_entity_id"},
      // 26. Episodes of the podcast or year; 27. of the podcasts the root
      // hosts; 28. of the podcasts in the network or genre.
      {rootHop(false, {"podcasts.in_podcast", "podcasts.in_year"}), "r1.from_entity_id"},
      {rootHop(true, {"podcasts.hosts"}), "r2.from_entity_id",
       hop("r2", "to_entity_id", "r1.to_entity_id", {"podcasts.in_podcast"})},
      {rootHop(false, {"podcasts.in_network", "podcasts.in_genre"}), "r2.from_entity_id",
       hop("r2", "to_entity_id", "r1.from_entity_id", {"podcasts.in_podcast"})},
  };
}

// The branches joined by UNION (each pair once) or UNION ALL (one row per
// path).
std::string buildTargetBranches(bool everyPath) {
  std::string out;
  for (const Branch& b : closureBranches(RootRef{})) {
    if (!out.empty()) out += everyPath ? "\n  UNION ALL " : "\n  UNION ";
    out += fmt::format("SELECT {}, {} FROM {}{}", b.first.root, b.target, b.first.from, b.joins);
    if (!b.first.where.empty()) out += " WHERE " + b.first.where;
  }
  return out;
}

const std::string& targetBranches(bool everyPath) {
  static const std::string pairs = buildTargetBranches(false);
  static const std::string paths = buildTargetBranches(true);
  return everyPath ? paths : pairs;
}

}  // namespace

std::string notVariousArtistsSQL(std::string_view alias) {
  return fmt::format(
      "LOWER(TRIM(COALESCE(CAST(json_extract({0}.attrs,'$.name') AS TEXT),"
      "{0}.canonical_name)))<>'various artists'",
      alias);
}

std::string mergedAwayAlbumSQL(std::string_view albumExpr) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM entity_canonical_map mapped WHERE mapped.entity_id={0} "
      "AND mapped.kind='music.album' AND mapped.canonical_entity_id<>{0})",
      albumExpr);
}

ContentPredicate directContentPredicate(std::string_view entityType) {
  std::string sql = buildPredicate(entityType);
  const bool found = !sql.empty();
  return {std::move(sql), found};
}

std::string libraryContentTargetsCTE(std::string_view rootQuery) {
  return fmt::format("WITH root(id) AS ({}),\ntarget_tracks(root_id,id) AS (\n  {})", rootQuery,
                     targetBranches(false));
}

std::string libraryContentTargetPathsCTE(std::string_view rootQuery) {
  return fmt::format("WITH root(id) AS ({}),\ntarget_tracks(root_id,id) AS (\n  {})", rootQuery,
                     targetBranches(true));
}

std::string libraryContentRootsCTE(std::string_view rootQuery) {
  return libraryContentTargetsCTE(rootQuery) + ",\n" + std::string(kContentEntitiesCTE);
}

std::string libraryContentRootTest(std::string_view rootExpr) {
  const RootRef root{rootExpr};
  std::string out;
  for (const Branch& b : closureBranches(root)) {
    if (!out.empty()) out += " OR ";
    if (b.first.from == "root rt") {
      out += ownFile(rootExpr, false);
      continue;
    }
    out += fmt::format(
        "EXISTS (SELECT 1 FROM {}{} CROSS JOIN file_entities fe ON fe.entity_id={} "
        "CROSS JOIN files f ON f.id=fe.file_id WHERE {} AND {})",
        b.first.from, b.joins, b.target, b.first.where, kLiveFileSQL);
  }
  return out;
}

}  // namespace orvane::graph
