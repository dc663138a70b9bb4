// The library scope of entities: in which libraries an entity lives. An
// entity lives where the present files linked to it, or to the content it
// stands for, live: an album's tracks, an artist's tracks and the tracks of
// its albums, a genre's albums and tracks, a show's episodes, the films and
// episodes of a person, and so on. An entity that reaches no present file
// lives nowhere (the artist "Various Artists", a genre without content, an
// album whose files are all missing).
//
// The walk is one fixed set of paths of one to three steps over the
// relationship indexes that lead with (from_entity_id, rel_type) and
// (to_entity_id, rel_type) and the file_entities index on entity_id. It
// does not recurse; relationship types not named here lead nowhere. The
// same paths serve two forms: a union evaluated per batch of roots (which
// libraries each root lives in), and a per-row test that list and search
// statements put in their WHERE (whether the row lives in given libraries).
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/household/household.h"
#include "graph/household/household_rows.h"
#include "graph/household/library_scope.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// A hash of text that finds a std::string by a view of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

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

// The artist test of the entity row at alias: an artist other than a
// various-artists entity (its name from attrs.name when present, else its
// canonical name, trimmed and lower-cased), which stands for no one's
// tracks.
std::string scopeArtistTest(std::string_view alias) {
  return fmt::format(
      "{0}.type='music.artist' AND LOWER(TRIM(CASE "
      "WHEN json_valid({0}.attrs) AND json_type({0}.attrs,'$.name') IS NOT NULL "
      "THEN COALESCE(CAST(json_extract({0}.attrs,'$.name') AS TEXT),'') "
      "ELSE {0}.canonical_name END,{1})) <> 'various artists'",
      alias, kSpaceChars);
}

// One path of the scope from a root to the entities whose file links count.
// joins follows the root table and names the root's alias "{root}"; every
// alias of its own begins with "sc_".
struct ScopePath {
  bool artistRoot = false;  // the root must pass scopeArtistTest
  std::string joins;
  std::string target;  // the reached entity's id column
  // A further step from what joins reached, whose target's file links
  // count as well (a path of its own, one step longer): the table with its
  // alias and the join condition. The per-row test walks the shared steps
  // once and asks each reached entity both questions, so a root whose
  // nearest members have no files of their own (a label's albums) stops at
  // its first member with a file further on.
  std::string furtherTable{};
  std::string furtherOn{};
  std::string furtherTarget{};
};

const std::vector<ScopePath>& scopePaths() {
  static const std::vector<ScopePath> paths = [] {
    const std::string out1(kOutOneStep), in1(kInOneStep), desc(kMusicDescriptors);
    // An album credit counts only for an album that reconciliation has not
    // folded into another canonical album; the folded album's tracks count
    // through the canonical one instead.
    const std::string albumArtist =
        " CROSS JOIN relationships sc_1 ON sc_1.to_entity_id={root}.id "
        "AND sc_1.rel_type='music.by' AND sc_1.role='album_artist' AND sc_1.source='scan' "
        "AND NOT EXISTS (SELECT 1 FROM entity_canonical_map sc_mm "
        "WHERE sc_mm.entity_id=sc_1.from_entity_id AND sc_mm.kind='music.album' "
        "AND sc_mm.canonical_entity_id<>sc_1.from_entity_id)";
    // The episodes of the season that the edge sc_2 (season -tv.in_show->
    // show) starts from.
    const std::string showEpisodes =
        " CROSS JOIN relationships sc_3 ON sc_3.to_entity_id=sc_2.from_entity_id "
        "AND sc_3.rel_type='tv.in_season'";

    // Every join is a CROSS JOIN, which SQLite never reorders: each path
    // starts at the root and seeks its next step by entity, instead of
    // walking every edge of a type and testing it against the roots.
    //
    // The test of a row stops at its first path that reaches an allowed
    // file, so the artist paths, which fail at the root for everything but
    // an artist, come right after the entity itself.
    return std::vector<ScopePath>{
        // The entity itself.
        {false, "", "{root}.id"},
        // An artist's tracks by a scanned track-artist credit.
        {true,
         " CROSS JOIN relationships sc_1 ON sc_1.to_entity_id={root}.id "
         "AND sc_1.rel_type='music.by' AND sc_1.role='track_artist' AND sc_1.source='scan'",
         "sc_1.from_entity_id"},
        // The tracks of an artist's albums by a scanned album-artist credit...
        {true,
         albumArtist + " CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.from_entity_id "
                       "AND sc_2.rel_type='music.has_track'",
         "sc_2.to_entity_id"},
        // ... and of the source albums reconciliation folded into them.
        {true,
         albumArtist + " CROSS JOIN entity_canonical_map sc_m ON sc_m.kind='music.album' "
                       "AND sc_m.canonical_entity_id=sc_1.from_entity_id "
                       "CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_m.entity_id "
                       "AND sc_2.rel_type='music.has_track'",
         "sc_2.to_entity_id"},
        // One step from the root: tracks, works, credits, publications.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.from_entity_id={root}.id AND sc_1.rel_type IN (" +
             out1 + ")",
         "sc_1.to_entity_id"},
        // One step to the root: an album's tracks, the members of a genre,
        // series, platform, podcast or season, and the like.
        // ... and the tracks of those members that are albums carrying a
        // music descriptor.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.to_entity_id={root}.id AND sc_1.rel_type IN (" +
             in1 + ")",
         "sc_1.from_entity_id", "relationships sc_2",
         "sc_2.from_entity_id=sc_1.from_entity_id AND sc_2.rel_type='music.has_track' "
         "AND sc_1.rel_type IN (" +
             desc + ")",
         "sc_2.to_entity_id"},
        // The tracks of a composer's works.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.from_entity_id={root}.id "
         "AND sc_1.rel_type='music.composed' "
         "CROSS JOIN relationships sc_2 ON sc_2.from_entity_id=sc_1.to_entity_id "
         "AND sc_2.rel_type='music.has_track'",
         "sc_2.to_entity_id"},
        // A show's episodes through its seasons.
        {false,
         " CROSS JOIN relationships sc_2 ON sc_2.to_entity_id={root}.id "
         "AND sc_2.rel_type='tv.in_show'" +
             showEpisodes,
         "sc_3.from_entity_id"},
        // The episodes of a show that a person or network is credited on.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.from_entity_id={root}.id "
         "AND sc_1.rel_type IN ('tv.acted_in','tv.aired_on','tv.produced','tv.composed') "
         "CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id "
         "AND sc_2.rel_type='tv.in_show'" +
             showEpisodes,
         "sc_3.from_entity_id"},
        // The episodes of the shows of a genre or year.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.to_entity_id={root}.id "
         "AND sc_1.rel_type IN ('tv.in_genre','tv.in_year') "
         "CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id "
         "AND sc_2.rel_type='tv.in_show'" +
             showEpisodes,
         "sc_3.from_entity_id"},
        // The issues of the series a comics publisher publishes.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.from_entity_id={root}.id "
         "AND sc_1.rel_type='comics.published_by' "
         "CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id "
         "AND sc_2.rel_type='comics.in_series'",
         "sc_2.from_entity_id"},
        // The episodes of the podcasts a host hosts.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.from_entity_id={root}.id "
         "AND sc_1.rel_type='podcasts.hosts' "
         "CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.to_entity_id "
         "AND sc_2.rel_type='podcasts.in_podcast'",
         "sc_2.from_entity_id"},
        // The episodes of the podcasts of a network or genre.
        {false,
         " CROSS JOIN relationships sc_1 ON sc_1.to_entity_id={root}.id "
         "AND sc_1.rel_type IN ('podcasts.in_network','podcasts.in_genre') "
         "CROSS JOIN relationships sc_2 ON sc_2.to_entity_id=sc_1.from_entity_id "
         "AND sc_2.rel_type='podcasts.in_podcast'",
         "sc_2.from_entity_id"},
    };
  }();
  return paths;
}

// text with every "{root}" replaced by alias.
std::string withRoot(std::string_view text, std::string_view alias) {
  std::string out;
  constexpr std::string_view kRoot = "{root}";
  for (std::size_t pos = 0;;) {
    const std::size_t at = text.find(kRoot, pos);
    out += text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    if (at == std::string_view::npos) return out;
    out += alias;
    pos = at + kRoot.size();
  }
}

// "?first,?first+1,..." for n values.
std::string numberedPlaceholders(int first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += fmt::format("{}?{}", i > 0 ? "," : "", first + static_cast<int>(i));
  }
  return out;
}

// The statement that keeps the ids of the JSON array ?1 that live in one of
// n libraries (?2 onwards). Its text depends on n alone; it is built once
// for the usual numbers of libraries.
std::string visibleIDsSQL(std::size_t n) {
  auto build = [](std::size_t count) {
    const std::vector<std::string> libraries(count);
    return "SELECT r.value FROM json_each(?1) r WHERE " +
           libraryScopeFilter("r.value", libraries, 2).sql;
  };
  constexpr std::size_t kBuilt = 16;
  if (n > kBuilt) return build(n);
  static const std::vector<std::string> built = [&] {
    std::vector<std::string> all;
    for (std::size_t i = 0; i <= kBuilt; ++i) all.push_back(i == 0 ? std::string() : build(i));
    return all;
  }();
  return built[n];
}

// The arguments of visibleIDsSQL: the ids as one JSON array, then the
// libraries.
sql::Args visibleIDsArgs(const std::vector<std::string_view>& ids,
                         const std::vector<std::string>& libraries) {
  base::JsonWriter roots;
  roots.BeginArray();
  for (std::string_view id : ids) roots.String(id);
  roots.EndArray();
  sql::Args args = {roots.str()};
  args.insert(args.end(), libraries.begin(), libraries.end());
  return args;
}

}  // namespace

namespace household_internal {

std::string libraryScopeSQL(int n) {
  std::string roots = "VALUES ";
  for (int i = 0; i < n; ++i) roots += i ? ",(?)" : "(?)";

  std::string q = "WITH roots(id) AS (" + roots +
                  "),\nartists(id) AS (SELECT r.id FROM roots r CROSS JOIN entities e ON "
                  "e.id=r.id WHERE " +
                  scopeArtistTest("e") + "),\npairs(root, target) AS (\n";
  bool first = true;
  auto branch = [&](const ScopePath& p, const std::string& joins, const std::string& target) {
    if (!first) q += "\nUNION ALL ";
    first = false;
    q += withRoot("SELECT {root}.id, " + target + " FROM " + (p.artistRoot ? "artists" : "roots") +
                      " {root}" + joins,
                  "r");
  };
  for (const ScopePath& p : scopePaths()) {
    branch(p, p.joins, p.target);
    if (!p.furtherTable.empty()) {
      branch(p, p.joins + " CROSS JOIN " + p.furtherTable + " ON " + p.furtherOn,
             p.furtherTarget);
    }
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

LibraryScopeFilter libraryScopeFilter(std::string_view entityExpr,
                                      const std::vector<std::string>& libraryIds, int firstParam) {
  LibraryScopeFilter out;
  const std::string libs = numberedPlaceholders(firstParam, libraryIds.size());
  out.args.assign(libraryIds.begin(), libraryIds.end());
  out.sql = "(";
  bool first = true;
  // The joins from the entity at target to a present file of an allowed
  // library, and the conditions on that file.
  auto fileJoins = [](std::string_view target) {
    return fmt::format(
        " CROSS JOIN file_entities sc_fe ON sc_fe.entity_id={} "
        "CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id",
        target);
  };
  const std::string present = fmt::format(
      "sc_f.scan_status NOT IN ('missing','error') AND sc_f.library_id IN ({})", libs);
  for (const ScopePath& p : scopePaths()) {
    if (!first) out.sql += " OR ";
    first = false;
    const std::string root =
        fmt::format("{{root}}.id={}{}", entityExpr,
                    p.artistRoot ? " AND " + scopeArtistTest("{root}") : "");
    if (p.furtherTable.empty()) {
      out.sql += withRoot(fmt::format("EXISTS (SELECT 1 FROM entities {{root}}{}{} WHERE {} AND {})",
                                      p.joins, fileJoins(p.target), root, present),
                          "sc_r");
    } else {
      out.sql += withRoot(
          fmt::format("EXISTS (SELECT 1 FROM entities {{root}}{} WHERE {} AND ("
                      "EXISTS (SELECT 1 FROM file_entities sc_fe "
                      "CROSS JOIN files sc_f ON sc_f.id=sc_fe.file_id "
                      "WHERE sc_fe.entity_id={} AND {}) OR "
                      "EXISTS (SELECT 1 FROM {}{} WHERE {} AND {})))",
                      p.joins, root, p.target, present, p.furtherTable,
                      fileJoins(p.furtherTarget), p.furtherOn, present),
          "sc_r");
    }
  }
  out.sql += ")";
  return out;
}

base::Error keepWholeCatalogueInScope(sql::Executor& db, const base::Context& ctx,
                                      const std::vector<std::string>& libraryIds,
                                      const std::vector<std::string>& candidates,
                                      std::vector<bool>& keep) {
  keep.assign(candidates.size(), false);
  if (libraryIds.empty() || candidates.empty()) return Error();
  // The entities that present files of the libraries link: the first path
  // of the walk for every row. The present files come from the files'
  // index by library, the links from one pass over the file links' index,
  // each read in its own order, instead of a seek per file.
  std::unordered_set<std::string, TextHash, std::equal_to<>> files;
  Error err = db.Query(ctx,
                       "SELECT id FROM files WHERE library_id IN (" +
                           numberedPlaceholders(1, libraryIds.size()) +
                           ") AND scan_status NOT IN ('missing','error')",
                       sql::Args(libraryIds.begin(), libraryIds.end()), [&](const sql::Row& row) {
                         files.insert(row.Text(0));
                         return Error();
                       });
  if (err) return err;
  std::unordered_set<std::string> present;
  if (!files.empty()) {
    err = db.Query(ctx, "SELECT file_id, entity_id FROM file_entities", {},
                   [&](const sql::Row& row) {
                     if (files.find(row.TextView(0)) != files.end()) present.insert(row.Text(1));
                     return Error();
                   });
    if (err) return err;
  }
  files.clear();
  // Every file link names an existing entity (the foreign keys), so a
  // candidate in the set lives in the libraries.
  std::unordered_map<std::string_view, std::size_t> pending;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (present.contains(candidates[i])) {
      keep[i] = true;
    } else {
      pending.emplace(candidates[i], i);
    }
  }
  // One step from the set: an album with a track in it (a path of the walk
  // from the root, whose relationships name existing entities too), read
  // from the relationship index by type in one pass.
  if (!pending.empty()) {
    err = db.Query(ctx,
                   "SELECT from_entity_id, to_entity_id FROM relationships "
                   "WHERE rel_type='music.has_track'",
                   {}, [&](const sql::Row& row) {
                     auto it = pending.find(row.TextView(0));
                     if (it != pending.end() && present.contains(std::string(row.TextView(1)))) {
                       keep[it->second] = true;
                       pending.erase(it);
                     }
                     return Error();
                   });
    if (err) return err;
  }
  if (pending.empty()) return Error();
  // The others take the walk, in one statement.
  std::vector<std::string_view> rest;
  rest.reserve(pending.size());
  for (const auto& [id, at] : pending) rest.push_back(id);
  return db.Query(ctx, visibleIDsSQL(libraryIds.size()), visibleIDsArgs(rest, libraryIds),
                  [&](const sql::Row& row) {
                    if (auto it = pending.find(row.TextView(0)); it != pending.end()) {
                      keep[it->second] = true;
                    }
                    return Error();
                  });
}

void appendLibraryScopeTest(const LibraryScope& scope, std::string_view entityExpr, std::string& q,
                            sql::Args& args) {
  if (scope.all) return;
  LibraryScopeFilter in =
      libraryScopeFilter(entityExpr, scope.libraryIds, static_cast<int>(args.size()) + 1);
  q += " AND " + in.sql;
  args.insert(args.end(), std::make_move_iterator(in.args.begin()),
              std::make_move_iterator(in.args.end()));
}

void appendListRowScopeTest(const LibraryScope& scope, std::string_view entityType,
                            std::string_view entityExpr, std::string& q, sql::Args& args) {
  if (scope.all) return;
  const int first = static_cast<int>(args.size()) + 1;
  LibraryScopeFilter in = libraryScopeFilter(entityExpr, scope.libraryIds, first);
  // The first step of the walk that decides most rows, without the others
  // in front of it: a track's own present file, an album's track's. Each is
  // part of a path of the walk (the list row names an existing entity), so
  // the test with it in front answers as the walk alone.
  const std::string reach =
      entityType == "music.album"
          ? std::string("relationships sc_lr CROSS JOIN file_entities sc_lfe "
                        "ON sc_lfe.entity_id=sc_lr.to_entity_id")
          : std::string("file_entities sc_lfe");
  const std::string root =
      entityType == "music.album"
          ? fmt::format("sc_lr.from_entity_id={} AND sc_lr.rel_type='music.has_track'", entityExpr)
          : fmt::format("sc_lfe.entity_id={}", entityExpr);
  q += fmt::format(
      " AND (EXISTS (SELECT 1 FROM {} CROSS JOIN files sc_lf ON sc_lf.id=sc_lfe.file_id "
      "WHERE {} AND sc_lf.scan_status NOT IN ('missing','error') AND sc_lf.library_id IN ({})) "
      "OR {})",
      reach, root, numberedPlaceholders(first, scope.libraryIds.size()), in.sql);
  args.insert(args.end(), std::make_move_iterator(in.args.begin()),
              std::make_move_iterator(in.args.end()));
}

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
  std::vector<std::string> libraries;
  for (const auto& [library, ok] : allowed) {
    if (ok) libraries.push_back(library);
  }
  const std::vector<std::string> ids = uniqueNonEmpty(entityIds);
  if (libraries.empty() || ids.empty()) return out;
  // One statement for every id: the ids travel as one JSON array, so the
  // statement's text (and its prepared form) depends only on the number of
  // libraries. Each root stops at its first file in an allowed library,
  // instead of listing every library of everything it reaches (an artist's
  // or a label's whole discography).
  scopeStatements_.fetch_add(1);
  Error err = store_.readDB().Query(
      ctx, visibleIDsSQL(libraries.size()),
      visibleIDsArgs(std::vector<std::string_view>(ids.begin(), ids.end()), libraries),
      [&](const sql::Row& row) {
        out.insert(row.Text(0));
        return Error();
      });
  if (err) return err;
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
