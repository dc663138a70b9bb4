// The genre page and genre card reads, and the genre descriptions write.
// Every statement starts from the genre (or the genres) it is about; a
// genre's albums and artists come from the kept genre members
// (genre_members.h), whose page index holds them in the page's order.
// Only MusicGenreCardData reads the whole catalogue's genres, as its
// answer covers them all.
#include "graph/genres/genre_pages.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "graph/entity_rows.h"
#include "graph/household/library_scope.h"
#include "graph/reads/entity_reads_sql.h"
#include "graph/scan/entity_chunk_writes.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The relationship columns readRelation reads, of relationships r.
constexpr std::string_view kRelationColumns =
    "r.id, r.from_entity_id, r.to_entity_id, r.rel_type, COALESCE(r.role,''), "
    "COALESCE(r.source,''), COALESCE(r.confidence,0), r.created_at";
constexpr int kRelationColumnCount = 8;
// The columns of entityRowColumns.
constexpr int kEntityColumnCount = 9;

core::Relationship readRelation(const sql::Row& row) {
  return core::Relationship{.id = row.Text(0),
                            .fromEntityId = row.Text(1),
                            .toEntityId = row.Text(2),
                            .relType = row.Text(3),
                            .role = row.Text(4),
                            .source = row.Text(5),
                            .confidence = row.Double(6),
                            .createdAt = parseEntityTime(row.TextView(7))};
}

// The entity (alias e) and the profile's favourite flag.
const std::string& entitySQL() {
  static const std::string q = fmt::format(
      "SELECT {}, EXISTS(SELECT 1 FROM favorites f WHERE f.entity_id=e.id AND f.profile_id=?2) "
      "FROM entities e WHERE e.id=?1",
      entityRowColumns("e"));
  return q;
}

const std::string& artworkSQL() {
  static const std::string q = fmt::format(
      "SELECT a.id, a.entity_id, a.kind, a.uri, COALESCE(a.source,''), COALESCE(a.width,0), "
      "COALESCE(a.height,0), COALESCE(a.caption,''), COALESCE(a.source_label,'') FROM artwork a "
      "LEFT JOIN artwork_selections sel ON sel.entity_id=a.entity_id AND sel.slot='primary' "
      "WHERE a.entity_id=?1 ORDER BY {}",
      artworkDisplayOrderSQL("sel.artwork_id"));
  return q;
}

// The "music.subgenre_of" edges from (parents) and to (children) the
// genre, each with the entity at its other end and whether it is outgoing.
const std::string& subgenreEdgesSQL() {
  static const std::string q = fmt::format(
      "SELECT {0}, {1}, 1 FROM relationships r JOIN entities o ON o.id=r.to_entity_id "
      "WHERE r.from_entity_id=?1 AND r.rel_type='music.subgenre_of' UNION ALL "
      "SELECT {0}, {1}, 0 FROM relationships r JOIN entities o ON o.id=r.from_entity_id "
      "WHERE r.to_entity_id=?1 AND r.rel_type='music.subgenre_of'",
      kRelationColumns, entityRowColumns("o"));
  return q;
}

// The number of "music.genre" edges to the genre ?1 from entities of type
// ?2, counted on the kept members' page index.
constexpr std::string_view kMemberCountSQL =
    "SELECT COUNT(*) FROM genre_members WHERE genre_id=?1 AND member_type=?2";
// The first ?3 of those edges' entities, those with artwork first, then by
// sort name, canonical name and id: the page index's own order.
const std::string& firstMembersSQL() {
  static const std::string q = fmt::format(
      "SELECT {} FROM (SELECT m.entity_id, m.has_art, m.sort_name, m.canonical_name FROM "
      "genre_members m WHERE m.genre_id=?1 AND m.member_type=?2 ORDER BY m.has_art DESC, "
      "m.sort_name, m.canonical_name, m.entity_id LIMIT ?3) k CROSS JOIN entities e ON "
      "e.id=k.entity_id ORDER BY k.has_art DESC, k.sort_name, k.canonical_name, k.entity_id",
      entityRowColumns("e"));
  return q;
}

// attrs.popularity of artist a as a number, 0 when missing.
constexpr std::string_view kPopularitySQL =
    "COALESCE(CAST(CASE WHEN json_valid(a.attrs) THEN json_extract(a.attrs,'$.popularity') END "
    "AS REAL),0)";

// The top artist of each genre g.genre_id that the FROM clause names
// (kept members g of the genres): the artists among them with artwork and
// without "[credit:" in their names, ranked by their album count in the
// genre, then popularity plus extraScore, then id. The album count walks
// the artist's album-artist edges and looks each source's genre edge up,
// never the genre's edges (CROSS JOIN keeps that order).
std::string rankedArtistsSQL(std::string_view genres, std::string_view extraScore) {
  return fmt::format(
      "SELECT genre, artist FROM (SELECT genre, artist, ROW_NUMBER() OVER (PARTITION BY genre "
      "ORDER BY albums DESC, score DESC, artist ASC) AS rn FROM ("
      "SELECT g.genre_id AS genre, a.id AS artist, "
      "(SELECT COUNT(*) FROM relationships b CROSS JOIN relationships ag ON "
      "ag.from_entity_id=b.from_entity_id AND ag.rel_type='music.genre' AND "
      "ag.to_entity_id=g.genre_id WHERE b.to_entity_id=a.id AND b.rel_type='music.by' AND "
      "b.role='album_artist') AS albums, {0}{1} AS score "
      "FROM {2} CROSS JOIN entities a ON a.id=g.entity_id "
      "WHERE g.member_type='music.artist' AND g.has_art=1 AND "
      "instr(a.canonical_name,'[credit:')=0)) WHERE rn=1",
      kPopularitySQL, extraScore, genres);
}

// The top artist of each genre in the JSON list ?1.
const std::string& childTopArtistsSQL() {
  static const std::string q = rankedArtistsSQL(
      "json_each(?1) j CROSS JOIN genre_members g ON g.genre_id=j.value AND "
      "g.member_type='music.artist'",
      "");
  return q;
}

// The album edges of each genre in the JSON list ?1.
const std::string& childAlbumCountsSQL() {
  static const std::string q =
      "SELECT j.value, (SELECT COUNT(*) FROM genre_members m WHERE m.genre_id=j.value AND "
      "m.member_type='music.album') FROM json_each(?1) j";
  return q;
}

// Which of the JSON list ?1 of entity ids have artwork.
constexpr std::string_view kWithArtworkSQL =
    "SELECT j.value FROM json_each(?1) j WHERE EXISTS(SELECT 1 FROM artwork a WHERE "
    "a.entity_id=j.value)";

// The card data's three statements.
constexpr std::string_view kCardGenresSQL =
    "SELECT g.id, g.canonical_name, COALESCE((SELECT p.to_entity_id FROM relationships p WHERE "
    "p.from_entity_id=g.id AND p.rel_type='music.subgenre_of' LIMIT 1),'') FROM entities g "
    "WHERE g.type='music.genre'";
constexpr std::string_view kCardAlbumCountsSQL =
    "SELECT genre_id, COUNT(*) FROM genre_members WHERE member_type='music.album' "
    "GROUP BY genre_id";
const std::string& cardTopArtistsSQL() {
  static const std::string q =
      rankedArtistsSQL("genre_members g",
                       " + 3*(SELECT COUNT(*) FROM play_events p WHERE p.entity_id=a.id AND "
                       "p.event_type IN ('start','play','complete','repeat'))");
  return q;
}

constexpr std::string_view kGenreAlbumsSQL =
    "SELECT m.genre_id, m.entity_id FROM json_each(?1) j CROSS JOIN genre_members m ON "
    "m.genre_id=j.value AND m.member_type='music.album'";

constexpr std::string_view kUndescribedGenresSQL =
    "SELECT id, canonical_name FROM entities WHERE type='music.genre' AND "
    "COALESCE(description,'')=''";
constexpr std::string_view kFillDescriptionSQL =
    "UPDATE entities SET description=?2, updated_at=?3 WHERE id=?1 AND "
    "COALESCE(description,'')=''";
constexpr std::string_view kDescribeGenreSQL =
    "UPDATE entities SET description=?2, updated_at=?3 WHERE type='music.genre' AND "
    "canonical_name=?1 AND canonical_name=?1 COLLATE NOCASE RETURNING id";

Error readArtwork(const base::Context& ctx, sql::Executor& db, std::string_view id,
                  std::vector<core::Artwork>& out) {
  return db.Query(ctx, artworkSQL(), {id}, [&](const sql::Row& row) {
    core::Artwork a;
    a.id = row.Text(0);
    a.entityId = row.Text(1);
    a.kind = row.Text(2);
    a.uri = row.Text(3);
    a.source = row.Text(4);
    a.width = row.Int(5);
    a.height = row.Int(6);
    a.caption = row.Text(7);
    a.sourceLabel = row.Text(8);
    out.push_back(std::move(a));
    return Error();
  });
}

// Parents to outgoing, children to incoming, each edge to relationships,
// by the other end's sort name, then canonical name.
Error readSubgenreEdges(const base::Context& ctx, sql::Executor& db, std::string_view id,
                        EntityDetail& d) {
  std::vector<core::EntityRelation> edges;
  Error err = db.Query(ctx, subgenreEdgesSQL(), {id}, [&](const sql::Row& row) {
    core::EntityRelation rel;
    rel.relationship = readRelation(row);
    rel.entity = scanEntityRow(row, kRelationColumnCount);
    rel.direction = row.Int(kRelationColumnCount + 9) != 0 ? "outgoing" : "incoming";
    edges.push_back(std::move(rel));
    return Error();
  });
  if (err) return err;
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    return std::tie(a.entity->sortName, a.entity->canonicalName) <
           std::tie(b.entity->sortName, b.entity->canonicalName);
  });
  for (auto& rel : edges) {
    (rel.direction == "outgoing" ? d.outgoing : d.incoming).push_back(*rel.entity);
    d.relationships.push_back(std::move(rel));
  }
  return Error();
}

// The totals and first entities of one type with an edge to the genre,
// appended to incoming and relationships.
Error readMembers(const base::Context& ctx, sql::Executor& db, std::string_view id,
                  std::string_view type, int64_t& total, std::vector<core::Entity>& listed,
                  EntityDetail& d) {
  total = 0;
  Error err = db.QueryRow(ctx, kMemberCountSQL, {id, type}, [&](const sql::Row& row) {
    total = row.Int(0);
    return Error();
  });
  if (err) return err;
  if (total == 0) return Error();
  // An entity with two edges to the genre is listed once.
  std::set<std::string> seen;
  err = db.Query(ctx, firstMembersSQL(), {id, type, static_cast<int64_t>(kGenrePageListLimit)},
                 [&](const sql::Row& row) {
                   core::Entity e = scanEntityRow(row);
                   if (seen.insert(e.id).second) listed.push_back(std::move(e));
                   return Error();
                 });
  if (err) return err;
  for (const core::Entity& e : listed) {
    d.incoming.push_back(e);
    core::EntityRelation rel;
    rel.relationship.fromEntityId = e.id;
    rel.relationship.toEntityId = std::string(id);
    rel.relationship.relType = "music.genre";
    rel.entity = e;
    rel.direction = "incoming";
    d.relationships.push_back(std::move(rel));
  }
  return Error();
}

// The first of the listed artists, in order, that has artwork and no
// "[credit:" in its name; empty when none or when the lookup fails.
std::string heroOf(const base::Context& ctx, sql::Executor& db,
                   const std::vector<core::Entity>& artists) {
  std::vector<std::string> ids;
  for (const auto& a : artists) {
    if (a.canonicalName.find("[credit:") == std::string::npos) ids.push_back(a.id);
  }
  if (ids.empty()) return {};
  std::set<std::string> withArt;
  Error err = db.Query(ctx, kWithArtworkSQL, {jsonTextList(ids)}, [&](const sql::Row& row) {
    withArt.insert(row.Text(0));
    return Error();
  });
  if (err) return {};
  for (const auto& id : ids) {
    if (withArt.contains(id)) return id;
  }
  return {};
}

// One card per child genre among the relationships, in their order.
std::vector<GenreSubgenreCard> childCards(const base::Context& ctx, sql::Executor& db,
                                          const EntityDetail& d) {
  std::vector<GenreSubgenreCard> cards;
  std::vector<std::string> ids;
  for (const auto& rel : d.relationships) {
    if (rel.direction != "incoming" || !rel.entity || rel.entity->type != "music.genre") continue;
    cards.push_back({.id = rel.entity->id, .name = rel.entity->canonicalName});
    ids.push_back(rel.entity->id);
  }
  if (cards.empty()) return cards;
  const std::string list = jsonTextList(ids);
  std::unordered_map<std::string, int64_t> albums;
  (void)db.Query(ctx, childAlbumCountsSQL(), {list}, [&](const sql::Row& row) {
    albums[row.Text(0)] = row.Int(1);
    return Error();
  });
  std::unordered_map<std::string, std::string> artists;
  (void)db.Query(ctx, childTopArtistsSQL(), {list}, [&](const sql::Row& row) {
    artists[row.Text(0)] = row.Text(1);
    return Error();
  });
  for (auto& card : cards) {
    if (auto it = albums.find(card.id); it != albums.end()) card.albumCount = it->second;
    if (auto it = artists.find(card.id); it != artists.end()) card.artistId = it->second;
  }
  return cards;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const GenreSubgenreCard& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("artistId", v.artistId);
  w.Member("albumCount", v.albumCount);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const GenreDetailExtras& v) {
  w.BeginObject();
  w.Member("albumTotal", v.albumTotal);
  w.Member("artistTotal", v.artistTotal);
  w.MemberOmitEmpty("heroArtistId", v.heroArtistId);
  w.MemberOmitEmpty("subgenres", v.subgenres);
  w.EndObject();
}

base::Result<std::optional<GenrePage>> GenrePages::GenreDetail(const base::Context& ctx,
                                                               std::string_view genreId,
                                                               std::string_view profileId) {
  using Out = std::optional<GenrePage>;
  // One snapshot for every statement of the page.
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  sql::Executor& db = *tx;

  GenrePage page;
  EntityDetail& d = page.detail;
  bool found = false;
  const std::string_view profile = profileId.empty() ? std::string_view("default") : profileId;
  Error err = db.QueryRow(ctx, entitySQL(), {genreId, profile}, [&](const sql::Row& row) {
    found = true;
    d.entity = scanEntityRow(row);
    d.favorite = row.Int(kEntityColumnCount) != 0;
    return Error();
  });
  if (err && base::Is(err, sql::kErrNoRows)) return Out();
  if (err) return err;
  if (!found) return Out();

  if (Error e = readArtwork(ctx, db, genreId, d.artwork)) return e;
  if (Error e = readExternalIDs(ctx, db, genreId, d.externalIds)) return e;
  if (Error e = readSubgenreEdges(ctx, db, genreId, d)) return e;
  std::vector<core::Entity> albums;
  std::vector<core::Entity> artists;
  if (Error e = readMembers(ctx, db, genreId, "music.album", page.extras.albumTotal, albums, d)) {
    return e;
  }
  if (Error e =
          readMembers(ctx, db, genreId, "music.artist", page.extras.artistTotal, artists, d)) {
    return e;
  }

  page.extras.heroArtistId = heroOf(ctx, db, artists);
  page.extras.subgenres = childCards(ctx, db, d);
  if (page.extras.heroArtistId.empty()) {
    for (const auto& card : page.extras.subgenres) {
      if (card.artistId.empty()) continue;
      page.extras.heroArtistId = card.artistId;
      break;
    }
  }
  return Out(std::move(page));
}

base::Result<std::string> GenrePages::EntityType(const base::Context& ctx, std::string_view id) {
  std::string type;
  Error err = store_.readDB().QueryRow(ctx, "SELECT type FROM entities WHERE id=?1", {id},
                                       [&](const sql::Row& row) {
                                         type = row.Text(0);
                                         return Error();
                                       });
  if (err) return err;
  return type;
}

base::Result<std::vector<MusicGenreCardRow>> GenrePages::MusicGenreCardData(
    const base::Context& ctx) {
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  sql::Executor& db = *tx;
  std::vector<MusicGenreCardRow> rows;
  std::unordered_map<std::string, std::size_t> index;
  Error err = db.Query(ctx, kCardGenresSQL, {}, [&](const sql::Row& row) {
    index.emplace(row.Text(0), rows.size());
    rows.push_back({.id = row.Text(0), .name = row.Text(1), .parentId = row.Text(2)});
    return Error();
  });
  if (err) return err;
  if (rows.empty()) return rows;
  err = db.Query(ctx, kCardAlbumCountsSQL, {}, [&](const sql::Row& row) {
    if (auto it = index.find(row.Text(0)); it != index.end()) {
      rows[it->second].directAlbums = row.Int(1);
    }
    return Error();
  });
  if (err) return err;
  err = db.Query(ctx, cardTopArtistsSQL(), {}, [&](const sql::Row& row) {
    if (auto it = index.find(row.Text(0)); it != index.end()) {
      rows[it->second].artistId = row.Text(1);
    }
    return Error();
  });
  if (err) return err;
  return rows;
}

base::Result<std::vector<std::pair<std::string, std::string>>> GenrePages::GenreAlbums(
    const base::Context& ctx, const std::vector<std::string>& genreIds,
    const LibraryScope& scope) {
  std::vector<std::pair<std::string, std::string>> out;
  if (genreIds.empty() || scope.keepsNothing()) return out;
  std::string q(kGenreAlbumsSQL);
  sql::Args args = {jsonTextList(genreIds)};
  appendListRowScopeTest(scope, "music.album", "m.entity_id", q, args);
  Error err = store_.readDB().Query(ctx, q, args,
                                    [&](const sql::Row& row) {
                                      out.emplace_back(row.Text(0), row.Text(1));
                                      return Error();
                                    });
  if (err) return err;
  return out;
}

base::Result<int64_t> GenrePages::ApplyGenreDescriptions(
    const base::Context& ctx, const std::map<std::string, std::string>& texts,
    MetadataWriteBatcher* writes) {
  int64_t matched = 0;
  if (texts.empty()) return matched;
  const std::string now = graph::now().FormatRFC3339();
  Error err = runWriteTask(ctx, store_, writes, {}, [&](const base::Context& c, sql::Tx& tx) {
    // The task may run again after its batch rolled back: count afresh.
    matched = 0;
    for (const auto& [name, text] : texts) {
      bool updated = false;
      Error e = tx.Query(c, kDescribeGenreSQL, {name, text, now}, [&](const sql::Row&) {
        updated = true;
        return Error();
      });
      if (e) return e;
      if (updated) ++matched;
    }
    return Error();
  });
  if (err) return err;
  return matched;
}

base::Result<int64_t> GenrePages::FillGenreDescriptions(
    const base::Context& ctx, const std::map<std::string, std::string>& texts,
    MetadataWriteBatcher* writes) {
  std::vector<std::pair<std::string, std::string>> due;  // id, text
  Error err = store_.readDB().Query(ctx, kUndescribedGenresSQL, {}, [&](const sql::Row& row) {
    if (auto it = texts.find(row.Text(1)); it != texts.end()) {
      due.emplace_back(row.Text(0), it->second);
    }
    return Error();
  });
  if (err) return err;
  int64_t filled = 0;
  if (due.empty()) return filled;
  const std::string now = graph::now().FormatRFC3339();
  err = runWriteTask(ctx, store_, writes, {}, [&](const base::Context& c, sql::Tx& tx) {
    filled = 0;
    for (const auto& [id, text] : due) {
      auto done = tx.Exec(c, kFillDescriptionSQL, {id, text, now});
      if (!done) return done.error();
      filled += done->rowsAffected;
    }
    return Error();
  });
  if (err) return err;
  return filled;
}

}  // namespace orvane::graph
