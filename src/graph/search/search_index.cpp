// The library search index: its schema and migration, the batches that keep
// it current, and its reads.
//
// Match buckets (the integer part of a hit's score, lower is better): the
// folded query is the trimmed query under the search fold (NFC, Unicode
// lower case), the prefix pattern the LIKE-escaped folded query followed by
// "%", and stored texts are folded the same way by orvane_lower.
//   0 canonical name equals the folded query   4 canonical name has the prefix
//   1 sort name equals it                      5 sort name has the prefix
//   2 the whole names text equals it           6 names begin with the prefix
//   3 the whole aliases text equals it         7 aliases begin with the prefix
//   8 any other full-text or trigram match     9 any other LIKE or name match
// The entity-names read (no index needed) compares the entities' own names
// folded by orvane_lower too (SQLite's NOCASE and LIKE would ignore ASCII
// case only, so "ångstr" would miss "Ångström"), and knows buckets 0, 1, 4,
// 5 and 9. A hit scores bucket * 1000 plus the full-text rank (bm25, negative)
// or 100 for the LIKE reads, so within a bucket full-text hits come first.
#include "graph/search/search_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "graph/household/library_scope.h"
#include "graph/reads/reads.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

const Error kErrSearchWriterBusy = Error::New("search index: writer busy");

namespace {

constexpr std::string_view kMetaTable = "orvane_entity_search_meta";
constexpr std::string_view kVersionTable = "orvane_entity_search_version";
constexpr std::string_view kFTSTable = "orvane_entity_search_fts";
constexpr std::string_view kTrigramTable = "orvane_entity_search_trigram";
constexpr std::string_view kDirtyTable = "orvane_entity_search_dirty";
constexpr std::string_view kKeysTable = "orvane_entity_search_keys";
constexpr std::string_view kInsertTrigger = "orvane_entity_search_dirty_insert";
constexpr std::string_view kUpdateTrigger = "orvane_entity_search_dirty_update";
constexpr std::string_view kDeleteTrigger = "orvane_entity_search_dirty_delete";
constexpr int64_t kSchemaObjects = 9;  // six tables, three triggers

// A brief wait for the writer lock: this many tries, this far apart.
constexpr int kBriefWriterTries = 25;
constexpr auto kBriefWriterPause = std::chrono::milliseconds(2);

constexpr std::string_view kCreateBaseTables[] = {
    "CREATE TABLE IF NOT EXISTS orvane_entity_search_meta (entity_id TEXT PRIMARY KEY, "
    "updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS orvane_entity_search_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS orvane_entity_search_dirty (entity_id TEXT PRIMARY KEY, "
    "seq INTEGER NOT NULL DEFAULT 0)",
};

// Marking an entity: a new row, or a raised seq on an existing one, so a
// batch that read the row before clears it only when nothing changed since.
#define ORVANE_SEARCH_MARK(ID)                                   \
  "INSERT INTO orvane_entity_search_dirty(entity_id) SELECT " ID \
  " WHERE true ON CONFLICT(entity_id) DO UPDATE SET seq = seq + 1"

constexpr std::string_view kCreateIndexObjects[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS orvane_entity_search_fts USING fts5("
    "entity_id UNINDEXED, type UNINDEXED, mode_id UNINDEXED, canonical_name, sort_name, names, "
    "aliases, tokenize = 'unicode61 remove_diacritics 2', prefix = '1 2 3 4')",
    "CREATE VIRTUAL TABLE IF NOT EXISTS orvane_entity_search_trigram USING fts5("
    "entity_id UNINDEXED, type UNINDEXED, mode_id UNINDEXED, canonical_name, sort_name, names, "
    "aliases, tokenize = 'trigram')",
    // The indexed names folded (rowid: the meta rowid), so that each match
    // bucket is a seek: equal names by value, prefixes by the range
    // [prefix, prefix with its last byte raised); ord is the order key.
    "CREATE TABLE IF NOT EXISTS orvane_entity_search_keys (rowid INTEGER PRIMARY KEY, "
    "entity_id TEXT NOT NULL, canonical TEXT NOT NULL, sort TEXT NOT NULL, names TEXT NOT NULL, "
    "aliases TEXT NOT NULL, ord TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entity_search_keys_canonical "
    "ON orvane_entity_search_keys(canonical, ord, entity_id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entity_search_keys_sort "
    "ON orvane_entity_search_keys(sort, ord, entity_id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entity_search_keys_names "
    "ON orvane_entity_search_keys(names, ord, entity_id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entity_search_keys_aliases "
    "ON orvane_entity_search_keys(aliases, ord, entity_id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entity_search_keys_ord "
    "ON orvane_entity_search_keys(ord, entity_id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entities_search_canonical_nocase "
    "ON entities(canonical_name COLLATE NOCASE, id)",
    "CREATE INDEX IF NOT EXISTS orvane_idx_entities_search_sort_nocase "
    "ON entities(sort_name COLLATE NOCASE, id)",
    "CREATE TRIGGER IF NOT EXISTS orvane_entity_search_dirty_insert AFTER INSERT ON entities "
    "BEGIN " ORVANE_SEARCH_MARK("NEW.id") "; END",
    "CREATE TRIGGER IF NOT EXISTS orvane_entity_search_dirty_delete AFTER DELETE ON entities "
    "BEGIN " ORVANE_SEARCH_MARK("OLD.id") "; END",
    "CREATE TRIGGER IF NOT EXISTS orvane_entity_search_dirty_update "
    "AFTER UPDATE OF id, type, canonical_name, sort_name, mode_id, attrs ON entities "
    "WHEN OLD.id IS NOT NEW.id OR OLD.type IS NOT NEW.type "
    "OR OLD.canonical_name IS NOT NEW.canonical_name OR OLD.sort_name IS NOT NEW.sort_name "
    "OR OLD.mode_id IS NOT NEW.mode_id OR OLD.attrs IS NOT NEW.attrs "
    "BEGIN " ORVANE_SEARCH_MARK("NEW.id") "; "
    "INSERT INTO orvane_entity_search_dirty(entity_id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id "
    "ON CONFLICT(entity_id) DO UPDATE SET seq = seq + 1; END",
};

constexpr std::string_view kMarkAllDirty =
    "INSERT INTO orvane_entity_search_dirty(entity_id) SELECT id FROM entities WHERE true "
    "ON CONFLICT(entity_id) DO UPDATE SET seq = seq + 1";

#undef ORVANE_SEARCH_MARK

// The columns every read selects, then the bucket and the rank.
constexpr std::string_view kHitColumns =
    "SELECT e.id, e.type, e.canonical_name, COALESCE(e.sort_name, ''), COALESCE(e.mode_id, ''), "
    "COALESCE(e.attrs, '{}'), ";

// Buckets 0 to 7 over the keys row k of an index row (its folded names);
// ?1 the folded query, ?2 the prefix pattern.
constexpr std::string_view kIndexBuckets =
    "CASE WHEN k.canonical = ?1 THEN 0 "
    "WHEN k.sort = ?1 THEN 1 "
    "WHEN k.names = ?1 THEN 2 "
    "WHEN k.aliases = ?1 THEN 3 "
    "WHEN k.canonical LIKE ?2 ESCAPE '\\' THEN 4 "
    "WHEN k.sort LIKE ?2 ESCAPE '\\' THEN 5 "
    "WHEN k.names LIKE ?2 ESCAPE '\\' THEN 6 "
    "WHEN k.aliases LIKE ?2 ESCAPE '\\' THEN 7 ";

// The index reads choose their rows on the index alone (its names are the
// entity's as last indexed) and join the entities only for the rows kept,
// so the sort never carries attributes; the join drops rows of entities
// that are gone. Their rows come in no particular order: the merge sorts.
constexpr std::string_view kIndexOrder = "k.ord ASC, k.entity_id ASC";
constexpr std::string_view kJoinEntities = "JOIN entities e ON e.id = h.entity_id";

constexpr std::string_view kNameOrder =
    "orvane_lower(COALESCE(NULLIF(e.sort_name, ''), e.canonical_name)) ASC, e.id ASC";

constexpr std::string_view kNameKeys[] = {"title",         "scanTitle",     "name",
                                          "originalTitle", "original_name", "imdbTitle"};
constexpr std::string_view kAliasKeys[] = {"aliases", "alias",           "aka",
                                           "akas",    "alternateTitles", "alternativeTitles"};

// The values under keys, in order, without blank ones and without repeats
// regardless of case.
std::vector<std::string> collectAttrStrings(const base::JsonObject& attrs,
                                            std::span<const std::string_view> keys) {
  std::vector<std::string> raw;
  for (std::string_view key : keys) {
    if (const base::JsonValue* v = attrs.if_contains(key)) appendSearchAttrStrings(raw, *v);
  }
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string& s : raw) {
    std::string_view trimmed = base::TrimSpace(s);
    if (trimmed.empty()) continue;
    if (!seen.insert(base::ToLowerSimple(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out.push_back('\n');
    out += v;
  }
  return out;
}

// A phrase: the text in double quotes, its own double quotes doubled.
std::string quotePhrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The rows of a read (kHitColumns, bucket, rank) as hits.
// A hit of the entity columns of kHitColumns in r with its bucket and rank.
LibrarySearchHit hitOf(const sql::Row& r, int64_t bucket, double rank) {
  LibrarySearchHit h;
  h.result.id = r.Text(0);
  h.result.type = r.Text(1);
  h.result.canonicalName = r.Text(2);
  h.result.sortName = r.Text(3);
  h.result.modeId = r.Text(4);
  if (h.result.modeId.empty()) h.result.modeId = core::modeFromType(h.result.type);
  h.attrsJSON = r.Text(5);
  h.score = static_cast<double>(bucket) * 1000.0 + rank;
  h.sort = base::ToLowerSimple(
      core::firstNonEmptyString({h.result.sortName, h.result.canonicalName, h.result.id}));
  return h;
}

Error scanHits(const sql::Row& r, std::vector<LibrarySearchHit>& out) {
  out.push_back(hitOf(r, r.Int(6), r.Double(7)));
  return Error();
}

struct DirtyRow {
  int64_t rowid = 0;
  std::string entityId;
  int64_t seq = 0;
  bool exists = false;
  std::string type, canonicalName, sortName, modeId, attrs, updatedAt;
  std::optional<int64_t> metaRowid;
};

Error deleteIndexRows(const base::Context& ctx, sql::Tx& tx, int64_t rowid) {
  for (std::string_view table : {kFTSTable, kTrigramTable, kKeysTable}) {
    auto res = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE rowid = ?", table), {rowid});
    if (!res) return res.error();
  }
  return Error();
}

Error indexEntity(const base::Context& ctx, sql::Tx& tx, const DirtyRow& d) {
  std::vector<std::string> names, aliases;
  if (auto attrs = decodeSearchAttrs(d.attrs)) {
    names = searchNamesFromAttrs(*attrs);
    aliases = searchAliasesFromAttrs(*attrs);
  }
  int64_t rowid = 0;
  if (d.metaRowid) {
    rowid = *d.metaRowid;
    auto res = tx.Exec(ctx, "UPDATE orvane_entity_search_meta SET updated_at = ? WHERE rowid = ?",
                       {d.updatedAt, rowid});
    if (!res) return res.error();
    if (Error err = deleteIndexRows(ctx, tx, rowid)) return err;
  } else {
    auto res = tx.Exec(ctx,
                       "INSERT INTO orvane_entity_search_meta(entity_id, updated_at) VALUES (?, ?) "
                       "ON CONFLICT(entity_id) DO UPDATE SET updated_at = excluded.updated_at",
                       {d.entityId, d.updatedAt});
    if (!res) return res.error();
    rowid = res->lastInsertId;
  }
  // Every table holds the names folded as queries are: SQLite's tokenizers
  // neither compose nor decompose, and the trigram one lower-cases fewer
  // letters than the fold (U+0130 stays), so a raw name would miss a query
  // of its own text. The names shown come from the entities.
  std::string canonical = textnorm::SearchFold(d.canonicalName);
  std::string sort = textnorm::SearchFold(d.sortName);
  std::string namesText = textnorm::SearchFold(joinLines(names));
  std::string aliasesText = textnorm::SearchFold(joinLines(aliases));
  const sql::Args values = {rowid,     d.entityId, d.type,    d.modeId,
                            canonical, sort,       namesText, aliasesText};
  for (std::string_view table : {kFTSTable, kTrigramTable}) {
    auto res =
        tx.Exec(ctx,
                fmt::format("INSERT INTO {}(rowid, entity_id, type, mode_id, canonical_name, "
                            "sort_name, names, aliases) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                            table),
                values);
    if (!res) return res.error();
  }
  std::string ord = d.sortName.empty() ? canonical : sort;
  auto res = tx.Exec(ctx,
                     "INSERT INTO orvane_entity_search_keys(rowid, entity_id, canonical, sort, "
                     "names, aliases, ord) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     {rowid, d.entityId, std::move(canonical), std::move(sort),
                      std::move(namesText), std::move(aliasesText), std::move(ord)});
  if (!res) return res.error();
  return Error();
}

// The end of the range of texts that begin with prefix: prefix with its
// last byte raised by one ("" for a prefix without one; no UTF-8 text has
// a byte 0xff, so the raise never carries).
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// The four folded names of a keys row k, in bucket order.
constexpr std::string_view kKeyColumns[] = {"k.canonical", "k.sort", "k.names", "k.aliases"};

// The test that a keys row k falls into bucket (0 to 7, or 9 for any other
// row that holds the query), as kIndexBuckets and the LIKE read decide it:
// ?1 the folded query, ?2 the prefix pattern, ?3 the pattern that holds it
// anywhere, ?4 prefixEnd of the folded query. A bucket's own test comes
// first so that the seek uses it (the range only with range set: an empty
// query has none); the earlier buckets' tests follow, negated.
std::string keyBucketTest(int bucket, bool range) {
  auto equal = [](int i) { return fmt::format("{} = ?1", kKeyColumns[i]); };
  auto prefix = [](int i) { return fmt::format("{} LIKE ?2 ESCAPE '\\'", kKeyColumns[i]); };
  std::string out;
  auto add = [&](const std::string& test) {
    if (!out.empty()) out += " AND ";
    out += test;
  };
  if (bucket < 4) {
    add(equal(bucket));
  } else if (bucket < 8) {
    const int i = bucket - 4;
    if (range) add(fmt::format("{0} >= ?1 AND {0} < ?4", kKeyColumns[i]));
    add(prefix(i));
  } else {
    std::string any;
    for (std::string_view c : kKeyColumns) {
      if (!any.empty()) any += " OR ";
      any += fmt::format("{} LIKE ?3 ESCAPE '\\'", c);
    }
    add("(" + any + ")");
  }
  for (int earlier = 0; earlier < std::min(bucket, 8); ++earlier) {
    add("NOT (" + (earlier < 4 ? equal(earlier) : prefix(earlier - 4)) + ")");
  }
  return out;
}

// The index a bucket's read walks.
std::string_view keyBucketIndex(int bucket) {
  static constexpr std::string_view kIndexes[] = {
      "orvane_idx_entity_search_keys_canonical", "orvane_idx_entity_search_keys_sort",
      "orvane_idx_entity_search_keys_names", "orvane_idx_entity_search_keys_aliases"};
  return bucket < 8 ? kIndexes[bucket % 4] : "orvane_idx_entity_search_keys_ord";
}

// The full-text rank (SQLite's bm25 with its constants, every column of
// weight 1, lower is better) of a row from what the prefix counts function
// answers for it ("<rows> <tokens> <row tokens> <n1> ... <nk>") and the
// number of rows each word is in, with the same operations in the same
// order, so that the value is the one the rank column gives.
base::Result<double> fullTextRank(std::string_view counts, const std::vector<int64_t>& wordRows) {
  std::vector<int64_t> v;
  for (std::string_view field : base::Fields(counts)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (ec != std::errc() || end != field.data() + field.size()) {
      return Error::New("search index: bad prefix counts");
    }
    v.push_back(n);
  }
  if (v.size() != wordRows.size() + 3 || v[0] <= 0) {
    return Error::New("search index: bad prefix counts");
  }
  const double k1 = 1.2;
  const double b = 0.75;
  const int64_t nRow = v[0];
  const double avgdl = static_cast<double>(v[1]) / static_cast<double>(nRow);
  const double D = static_cast<double>(v[2]);
  double score = 0.0;
  for (std::size_t i = 0; i < wordRows.size(); ++i) {
    const int64_t nHit = wordRows[i];
    double idf = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    const double freq = static_cast<double>(v[i + 3]);
    score += idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
  }
  return -1.0 * score;
}

}  // namespace

// The order of the statement the full read runs: bucket, rank, order key,
// id (texts compare as bytes).
bool SearchIndex::rankedBefore(const KeyBucketRow* a, const KeyBucketRow* b) {
  if (a->bucket != b->bucket) return a->bucket < b->bucket;
  if (a->rank != b->rank) return a->rank < b->rank;
  if (a->ord != b->ord) return a->ord < b->ord;
  return a->entityId < b->entityId;
}

// --- JSON ---

void WriteJSON(base::JsonWriter& w, const LibrarySearchResult& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("type", v.type);
  w.Member("canonicalName", v.canonicalName);
  w.MemberOmitEmpty("sortName", v.sortName);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.MemberOmitEmpty("attrs", v.attrs);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const LibrarySearchGroup& v) {
  w.BeginObject();
  w.Member("type", v.type);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.Member("total", v.total);
  w.MemberArray("results", v.results);
  w.EndObject();
}

// --- what is indexed ---

std::optional<base::JsonObject> decodeSearchAttrs(std::string_view attrs) {
  std::string_view text = base::TrimSpace(attrs);
  if (text.empty()) return base::JsonObject();
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

void appendSearchAttrStrings(std::vector<std::string>& out, const base::JsonValue& v) {
  if (v.is_string()) {
    std::string_view s = base::TrimSpace(std::string_view(v.get_string()));
    if (!s.empty()) out.emplace_back(s);
  } else if (v.is_array()) {
    for (const base::JsonValue& item : v.get_array()) appendSearchAttrStrings(out, item);
  } else if (v.is_object()) {
    const base::JsonObject& o = v.get_object();
    for (std::string_view key : {"name", "title", "value"}) {
      if (const base::JsonValue* m = o.if_contains(key)) appendSearchAttrStrings(out, *m);
    }
  }
}

std::vector<std::string> searchNamesFromAttrs(const base::JsonObject& attrs) {
  return collectAttrStrings(attrs, kNameKeys);
}

std::vector<std::string> searchAliasesFromAttrs(const base::JsonObject& attrs) {
  return collectAttrStrings(attrs, kAliasKeys);
}

// --- query texts ---

bool librarySearchCanUseFTS(std::string_view q) {
  bool ok = true;
  base::ForEachRune(q, [&](char32_t cp, std::size_t, std::size_t) {
    if (!base::IsLetter(cp) && !base::IsNumber(cp) && !base::IsSpace(cp)) ok = false;
  });
  return ok;
}

namespace {

// The pieces of q between characters that are neither letters nor numbers.
std::vector<std::string> ftsPieces(std::string_view q) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.push_back(std::move(piece));
    piece.clear();
  };
  base::ForEachRune(q, [&](char32_t cp, std::size_t pos, std::size_t len) {
    if (base::IsLetter(cp) || base::IsNumber(cp)) {
      piece.append(q.substr(pos, len));
    } else {
      flush();
    }
  });
  flush();
  return out;
}

// One piece as the prefix phrase the full-text query holds.
std::string prefixPhrase(std::string_view piece) { return quotePhrase(piece) + "*"; }

}  // namespace

std::string librarySearchFTSQuery(std::string_view q) {
  std::string out;
  for (const std::string& piece : ftsPieces(q)) {
    if (!out.empty()) out.push_back(' ');
    out += prefixPhrase(piece);
  }
  return out;
}

std::string librarySearchTrigramQuery(std::string_view q) {
  if (base::RuneCount(q) < 3) return {};
  return quotePhrase(q);
}

// --- merging and grouping ---

std::vector<LibrarySearchHit> mergeLibrarySearchHits(
    const std::vector<std::vector<LibrarySearchHit>>& lists) {
  std::vector<LibrarySearchHit> out;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& list : lists) {
    for (const LibrarySearchHit& h : list) {
      if (h.result.id.empty()) continue;
      auto [it, added] = at.try_emplace(h.result.id, out.size());
      if (added) {
        out.push_back(h);
      } else if (h.score < out[it->second].score) {
        out[it->second] = h;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LibrarySearchHit& a, const LibrarySearchHit& b) {
                     if (a.score != b.score) return a.score < b.score;
                     if (a.sort != b.sort) return a.sort < b.sort;
                     return a.result.id < b.result.id;
                   });
  return out;
}

std::vector<LibrarySearchGroup> groupLibrarySearchHits(const std::vector<LibrarySearchHit>& hits,
                                                       int64_t limit) {
  std::vector<LibrarySearchGroup> groups;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const LibrarySearchHit& h : hits) {
    auto [it, added] = at.try_emplace(h.result.type, groups.size());
    if (added) groups.push_back({.type = h.result.type, .modeId = h.result.modeId});
    LibrarySearchGroup& g = groups[it->second];
    ++g.total;
    if (static_cast<int64_t>(g.results.size()) >= limit) continue;
    LibrarySearchResult r = h.result;
    // Only the results answered pay for decoding their attributes.
    if (r.attrs.empty() && !h.attrsJSON.empty()) {
      if (auto attrs = decodeSearchAttrs(h.attrsJSON)) r.attrs = std::move(*attrs);
    }
    g.results.push_back(std::move(r));
  }
  return groups;
}

// --- schema ---

base::Result<bool> librarySearchSchemaReady(const base::Context& ctx, sql::Executor& db) {
  int64_t objects = 0;
  Error err = db.QueryRow(
      ctx,
      "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN (?, ?, ?, ?, ?, ?)) "
      "OR (type = 'trigger' AND name IN (?, ?, ?))",
      {kMetaTable, kVersionTable, kFTSTable, kTrigramTable, kDirtyTable, kKeysTable,
       kInsertTrigger, kUpdateTrigger, kDeleteTrigger},
      [&](const sql::Row& r) {
        objects = r.Int(0);
        return Error();
      });
  if (err) return err;
  if (objects != kSchemaObjects) return false;
  int64_t version = 0;
  err = db.QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM orvane_entity_search_version", {},
                    [&](const sql::Row& r) {
                      version = r.Int(0);
                      return Error();
                    });
  if (err) return err;
  return version >= kSearchSchemaVersion;
}

Error SearchIndex::EnsureSchema(const base::Context& ctx) {
  // Read before the check: a write that commits during it raises the
  // generation, and the next call checks again.
  const uint64_t generation = store_.WriteGeneration();
  if (schemaReadyAt_.load(std::memory_order_acquire) == generation + 1) return Error();
  if (auto ready = librarySearchSchemaReady(ctx, store_.readDB()); ready && *ready) {
    schemaReadyAt_.store(generation + 1, std::memory_order_release);
    return Error();
  }
  std::lock_guard<std::mutex> lock(schemaMu_);
  if (auto ready = librarySearchSchemaReady(ctx, store_.readDB()); ready && *ready) return Error();
  return createSchema(ctx);
}

Error SearchIndex::createSchema(const base::Context& ctx) {
  store_.YieldToInteractiveWriters(ctx);
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  // Whether the change triggers were all there: without them changes went
  // unseen, so every entity counts as changed.
  int64_t triggers = 0;
  Error err =
      tx->QueryRow(ctx,
                   "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                   "(?, ?, ?)",
                   {kInsertTrigger, kUpdateTrigger, kDeleteTrigger}, [&](const sql::Row& r) {
                     triggers = r.Int(0);
                     return Error();
                   });
  if (err) return err;
  for (std::string_view stmt : kCreateBaseTables) {
    if (auto res = tx->Exec(ctx, stmt); !res) return res.error();
  }
  int64_t version = 0;
  err = tx->QueryRow(ctx, "SELECT COALESCE(MAX(version), 0) FROM orvane_entity_search_version", {},
                     [&](const sql::Row& r) {
                       version = r.Int(0);
                       return Error();
                     });
  if (err) return err;
  if (version < kSearchSchemaVersion) {
    for (std::string_view stmt :
         {"DROP TABLE IF EXISTS orvane_entity_search_fts",
          "DROP TABLE IF EXISTS orvane_entity_search_trigram",
          "DROP TABLE IF EXISTS orvane_entity_search_keys",
          "DELETE FROM orvane_entity_search_meta", "DELETE FROM orvane_entity_search_version"}) {
      if (auto res = tx->Exec(ctx, stmt); !res) return res.error();
    }
    if (auto res = tx->Exec(ctx, "INSERT INTO orvane_entity_search_version(version) VALUES (?)",
                            {kSearchSchemaVersion});
        !res) {
      return res.error();
    }
  }
  for (std::string_view stmt : kCreateIndexObjects) {
    if (auto res = tx->Exec(ctx, stmt); !res) return res.error();
  }
  if (version < kSearchSchemaVersion || triggers != 3) {
    if (auto res = tx->Exec(ctx, kMarkAllDirty); !res) return res.error();
  }
  Error err2 = tx->Commit();
  generation_.fetch_add(1);
  return err2;
}

// --- batches ---

base::Result<int64_t> SearchIndex::PendingChanges(const base::Context& ctx) {
  int64_t n = 0;
  Error err = store_.readDB().QueryRow(
      ctx, "SELECT COUNT(*) FROM (SELECT 1 FROM orvane_entity_search_dirty LIMIT ?)",
      {kSearchPendingCap}, [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) return err;
  return n;
}

base::Result<int64_t> SearchIndex::RefreshBatch(const base::Context& ctx, int64_t limit,
                                                SearchWriterWait wait) {
  if (limit <= 0) return int64_t{0};
  if (ctx.Done()) return ctx.Err();
  WriterHold hold;
  if (wait == SearchWriterWait::kBackground) {
    store_.YieldToInteractiveWriters(ctx);
    if (ctx.Done()) return ctx.Err();
    hold = store_.HoldWriter();
  } else {
    auto taken = store_.TryHoldWriter();
    for (int i = 1; !taken && i < kBriefWriterTries; ++i) {
      if (base::Error err = base::SleepContext(ctx, kBriefWriterPause)) return err;
      taken = store_.TryHoldWriter();
    }
    if (!taken) return kErrSearchWriterBusy;
    hold = std::move(*taken);
  }

  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  std::vector<DirtyRow> rows;
  Error err = tx->Query(
      ctx,
      "SELECT d.rowid, d.entity_id, d.seq, e.id IS NOT NULL, COALESCE(e.type, ''), "
      "COALESCE(e.canonical_name, ''), COALESCE(e.sort_name, ''), COALESCE(e.mode_id, ''), "
      "COALESCE(e.attrs, '{}'), COALESCE(e.updated_at, ''), m.rowid "
      "FROM orvane_entity_search_dirty d "
      "LEFT JOIN entities e ON e.id = d.entity_id "
      "LEFT JOIN orvane_entity_search_meta m ON m.entity_id = d.entity_id "
      "ORDER BY d.rowid LIMIT ?",
      {limit}, [&](const sql::Row& r) {
        DirtyRow d;
        d.rowid = r.Int(0);
        d.entityId = r.Text(1);
        d.seq = r.Int(2);
        d.exists = r.Bool(3);
        d.type = r.Text(4);
        d.canonicalName = r.Text(5);
        d.sortName = r.Text(6);
        d.modeId = r.Text(7);
        d.attrs = r.Text(8);
        d.updatedAt = r.Text(9);
        d.metaRowid = r.OptInt(10);
        rows.push_back(std::move(d));
        return Error();
      });
  if (err) return err;
  if (rows.empty()) return int64_t{0};

  for (const DirtyRow& d : rows) {
    if (d.exists) {
      err = indexEntity(ctx, *tx, d);
    } else if (d.metaRowid) {
      err = deleteIndexRows(ctx, *tx, *d.metaRowid);
      if (!err) {
        auto res =
            tx->Exec(ctx, "DELETE FROM orvane_entity_search_meta WHERE rowid = ?", {*d.metaRowid});
        if (!res) err = res.error();
      }
    }
    if (err) return err;
    auto res = tx->Exec(ctx, "DELETE FROM orvane_entity_search_dirty WHERE rowid = ? AND seq = ?",
                        {d.rowid, d.seq});
    if (!res) return res.error();
  }
  if (Error commit = tx->Commit()) return commit;
  generation_.fetch_add(1);
  return static_cast<int64_t>(rows.size());
}

// --- merging ---

namespace {

// Whether a full-text table holds more than one segment.
base::Result<bool> fragmented(const base::Context& ctx, sql::Executor& db,
                              std::string_view table) {
  bool more = false;
  Error err = db.QueryRow(
      ctx, fmt::format("SELECT COUNT(*) > 1 FROM (SELECT DISTINCT segid FROM {}_idx LIMIT 2)", table),
      {}, [&](const sql::Row& r) {
        more = r.Bool(0);
        return Error();
      });
  if (err) return err;
  return more;
}

}  // namespace

base::Result<bool> SearchIndex::MergeStep(const base::Context& ctx, int64_t pages) {
  std::vector<std::string_view> tables;
  for (std::string_view table : {kFTSTable, kTrigramTable}) {
    auto more = fragmented(ctx, store_.readDB(), table);
    if (!more) return more.error();
    if (*more) tables.push_back(table);
  }
  if (tables.empty() || pages <= 0) return !tables.empty();
  store_.YieldToInteractiveWriters(ctx);
  if (ctx.Done()) return ctx.Err();
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  bool remains = false;
  for (std::string_view table : tables) {
    // A negative page count merges across levels, towards one segment.
    auto res = tx->Exec(ctx, fmt::format("INSERT INTO {0}({0}, rank) VALUES ('merge', ?)", table),
                        {-pages});
    if (!res) return res.error();
    auto more = fragmented(ctx, *tx, table);
    if (!more) return more.error();
    remains = remains || *more;
  }
  if (Error err = tx->Commit()) return err;
  return remains;
}

// --- reads ---

base::Result<std::vector<LibrarySearchHit>> SearchIndex::queryMatch(const base::Context& ctx,
                                                                    std::string_view table,
                                                                    std::string_view q,
                                                                    std::string_view match,
                                                                    const LibraryScope& scope) {
  if (scope.keepsNothing()) return std::vector<LibrarySearchHit>{};
  const std::string folded = textnorm::SearchFold(q);
  // The rows of the first buckets (by their keys) until they reach the row
  // limit: when the matches among them reach it too, every other match
  // falls in a later bucket, beyond the cut, and only these are ranked.
  auto candidates = keyBucketRows(ctx, folded, scope);
  if (!candidates) return candidates.error();
  if (!candidates->rows.empty()) {
    auto ranked = rankedCandidates(ctx, table, match, *candidates);
    if (!ranked) return ranked.error();
    if (*ranked) return std::move(**ranked);
  }
  if (table == kFTSTable) {
    if (std::vector<std::string> pieces = ftsPieces(q);
        pieces.size() > 1 && librarySearchFTSQuery(q) == match) {
      auto hits = rarestWordMatch(ctx, folded, pieces, scope);
      if (!hits) return hits.error();
      if (*hits) return std::move(**hits);
    }
  }
  sql::Args args = {folded, escapeLike(folded) + "%", match, kSearchRowLimit};
  std::string where = fmt::format("f.{} MATCH ?3", table);
  appendLibraryScopeTest(scope, "k.entity_id", where, args);
  std::vector<LibrarySearchHit> hits;
  Error err = store_.readDB().Query(
      ctx,
      fmt::format(
          "{}h.bucket, h.rank FROM (SELECT k.entity_id AS entity_id, {}ELSE 8 END AS bucket, "
          "f.rank AS rank FROM {} f JOIN orvane_entity_search_keys k ON k.rowid = f.rowid "
          "WHERE {} "
          "ORDER BY bucket ASC, f.rank ASC, {} LIMIT ?4) h {}",
          kHitColumns, kIndexBuckets, table, where, kIndexOrder, kJoinEntities),
      args, [&](const sql::Row& r) { return scanHits(r, hits); });
  if (err) return err;
  return hits;
}

base::Result<std::optional<std::vector<LibrarySearchHit>>> SearchIndex::rankedCandidates(
    const base::Context& ctx, std::string_view table, std::string_view match,
    KeyBucketRows& candidates) {
  std::unordered_map<int64_t, std::size_t> at;
  at.reserve(candidates.rows.size());
  for (std::size_t i = 0; i < candidates.rows.size(); ++i) at.emplace(candidates.rows[i].rowid, i);
  // The plus keeps the full-text table from taking the list as rowid
  // lookups, each of which would run the whole query again.
  std::vector<KeyBucketRow*> matched;
  Error err = store_.readDB().Query(
      ctx,
      fmt::format("SELECT f.rowid, f.rank FROM {0} f WHERE f.{0} MATCH ?1 "
                  "AND +f.rowid IN (SELECT value FROM json_each(?2))",
                  table),
      {match, candidates.json}, [&](const sql::Row& r) {
        auto it = at.find(r.Int(0));
        if (it == at.end()) return Error();
        KeyBucketRow& row = candidates.rows[it->second];
        row.rank = r.Double(1);
        matched.push_back(&row);
        return Error();
      });
  if (err) return err;
  if (static_cast<int64_t>(matched.size()) < kSearchRowLimit) {
    return std::optional<std::vector<LibrarySearchHit>>();
  }
  std::partial_sort(matched.begin(), matched.begin() + kSearchRowLimit, matched.end(),
                    rankedBefore);
  matched.resize(kSearchRowLimit);
  auto hits = keptHits(ctx, matched);
  if (!hits) return hits.error();
  return std::optional<std::vector<LibrarySearchHit>>(std::move(*hits));
}

base::Result<std::vector<LibrarySearchHit>> SearchIndex::keptHits(
    const base::Context& ctx, const std::vector<KeyBucketRow*>& kept) {
  std::unordered_map<int64_t, const KeyBucketRow*> at;
  at.reserve(kept.size());
  std::string rowids = "[";
  for (const KeyBucketRow* row : kept) {
    at.emplace(row->rowid, row);
    if (rowids.size() > 1) rowids += ',';
    rowids += std::to_string(row->rowid);
  }
  rowids += ']';
  std::unordered_map<int64_t, LibrarySearchHit> byRowid;
  byRowid.reserve(kept.size());
  Error err = store_.readDB().Query(
      ctx,
      fmt::format("{}k.rowid FROM orvane_entity_search_keys k JOIN entities e ON e.id = k.entity_id "
                  "WHERE k.rowid IN (SELECT value FROM json_each(?1))",
                  kHitColumns),
      {rowids}, [&](const sql::Row& r) {
        auto it = at.find(r.Int(6));
        if (it == at.end()) return Error();
        byRowid.emplace(it->first, hitOf(r, it->second->bucket, it->second->rank));
        return Error();
      });
  if (err) return err;
  // An entity gone since it was indexed is left out, as the join does.
  std::vector<LibrarySearchHit> hits;
  hits.reserve(kept.size());
  for (const KeyBucketRow* row : kept) {
    if (auto it = byRowid.find(row->rowid); it != byRowid.end()) {
      hits.push_back(std::move(it->second));
    }
  }
  return hits;
}

base::Result<int64_t> SearchIndex::pieceRows(const base::Context& ctx, const std::string& piece) {
  const uint64_t generation = generation_.load();
  {
    std::lock_guard<std::mutex> lock(countsMu_);
    if (auto it = counts_.find(piece); it != counts_.end() && it->second.first == generation) {
      return it->second.second;
    }
  }
  int64_t n = 0;
  Error err = store_.readDB().QueryRow(
      ctx,
      "SELECT COUNT(*) FROM orvane_entity_search_fts WHERE orvane_entity_search_fts MATCH ?",
      {prefixPhrase(piece)}, [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) return err;
  std::lock_guard<std::mutex> lock(countsMu_);
  if (counts_.size() >= kSearchWordCountsCap) counts_.clear();
  counts_.insert_or_assign(piece, std::pair{generation, n});
  return n;
}

base::Result<std::optional<std::vector<LibrarySearchHit>>> SearchIndex::rarestWordMatch(
    const base::Context& ctx, const std::string& folded, const std::vector<std::string>& pieces,
    const LibraryScope& scope) {
  using Hits = std::optional<std::vector<LibrarySearchHit>>;
  // Each word's rows: the rarest is read, and every count weighs its word
  // in the rank as the full-text rank weighs it.
  std::vector<int64_t> wordRows;
  std::size_t rarest = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto n = pieceRows(ctx, pieces[i]);
    if (!n) return n.error();
    wordRows.push_back(*n);
    if (*n < wordRows[rarest]) rarest = i;
  }
  if (wordRows[rarest] == 0) {
    // A word of ASCII letters and digits is one token: none of the rows
    // holds it, so none holds them all. Another word may be no token at
    // all, which the full read decides.
    const std::string& word = pieces[rarest];
    if (std::all_of(word.begin(), word.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      return Hits(std::vector<LibrarySearchHit>{});
    }
    return Hits();
  }
  std::string words;
  for (const std::string& piece : pieces) {
    if (!words.empty()) words.push_back('\n');
    words += piece;
  }
  sql::Args args = {folded, escapeLike(folded) + "%", words, prefixPhrase(pieces[rarest])};
  std::string where = fmt::format("f.{} MATCH ?4", kFTSTable);
  appendLibraryScopeTest(scope, "k.entity_id", where, args);
  std::vector<KeyBucketRow> rows;
  bool unsplit = false;
  const Error stop = Error::New("search index: a word is not one token");
  Error err = store_.readDB().Query(
      ctx,
      fmt::format("SELECT f.rowid, k.ord, k.entity_id, {}ELSE 8 END, {}(f.{}, ?3) FROM {} f "
                  "JOIN orvane_entity_search_keys k ON k.rowid = f.rowid WHERE {}",
                  kIndexBuckets, kSearchPrefixCountsFunction, kFTSTable, kFTSTable, where),
      args, [&](const sql::Row& r) {
        if (r.IsNull(4)) return Error();  // another word is missing
        const std::string_view counts = r.TextView(4);
        if (counts == "?") {
          unsplit = true;
          return stop;
        }
        auto rank = fullTextRank(counts, wordRows);
        if (!rank) return rank.error();
        rows.push_back({.rowid = r.Int(0),
                        .bucket = r.Int(3),
                        .ord = r.Text(1),
                        .entityId = r.Text(2),
                        .rank = *rank});
        return Error();
      });
  if (unsplit) return Hits();
  if (err) return err;
  std::vector<KeyBucketRow*> matched;
  matched.reserve(rows.size());
  for (KeyBucketRow& row : rows) matched.push_back(&row);
  const std::size_t keep = std::min<std::size_t>(matched.size(), kSearchRowLimit);
  std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(keep),
                    matched.end(), rankedBefore);
  matched.resize(keep);
  auto hits = keptHits(ctx, matched);
  if (!hits) return hits.error();
  return Hits(std::move(*hits));
}

base::Result<SearchIndex::KeyBucketRows> SearchIndex::keyBucketRows(const base::Context& ctx,
                                                                    const std::string& folded,
                                                                    const LibraryScope& scope) {
  const std::string escaped = escapeLike(folded);
  KeyBucketRows out;
  for (int bucket = 0; bucket < 8 && static_cast<int64_t>(out.rows.size()) < kSearchRowLimit;
       ++bucket) {
    // Only the values up to the last placeholder the test uses.
    sql::Args args = {folded, escaped + "%", "%" + escaped + "%", prefixEnd(folded)};
    args.resize(bucket < 4 ? 1 : folded.empty() ? 2 : 4);
    std::string where = keyBucketTest(bucket, !folded.empty());
    appendLibraryScopeTest(scope, "k.entity_id", where, args);
    Error err = store_.readDB().Query(
        ctx,
        fmt::format("SELECT k.rowid, k.ord, k.entity_id FROM orvane_entity_search_keys k "
                    "INDEXED BY {} WHERE {}",
                    keyBucketIndex(bucket), where),
        args, [&](const sql::Row& r) {
          out.rows.push_back(
              {.rowid = r.Int(0), .bucket = bucket, .ord = r.Text(1), .entityId = r.Text(2)});
          return Error();
        });
    if (err) return err;
  }
  if (static_cast<int64_t>(out.rows.size()) < kSearchRowLimit) return KeyBucketRows{};
  out.json = "[";
  for (const KeyBucketRow& row : out.rows) {
    if (out.json.size() > 1) out.json += ',';
    out.json += std::to_string(row.rowid);
  }
  out.json += ']';
  return out;
}

base::Result<std::vector<LibrarySearchHit>> SearchIndex::QueryFTS(const base::Context& ctx,
                                                                  std::string_view q,
                                                                  std::string_view match,
                                                                  const LibraryScope& scope) {
  return queryMatch(ctx, kFTSTable, q, match, scope);
}

base::Result<std::vector<LibrarySearchHit>> SearchIndex::QueryTrigram(const base::Context& ctx,
                                                                      std::string_view q,
                                                                      std::string_view match,
                                                                      const LibraryScope& scope) {
  return queryMatch(ctx, kTrigramTable, q, match, scope);
}

base::Result<std::vector<LibrarySearchHit>> SearchIndex::QueryLike(const base::Context& ctx,
                                                                   std::string_view q,
                                                                   const LibraryScope& scope,
                                                                   SearchLikeReach reach) {
  if (scope.keepsNothing()) return std::vector<LibrarySearchHit>{};
  const std::string folded = textnorm::SearchFold(q);
  const std::string escaped = escapeLike(folded);
  // Bucket by bucket, each cut to what the earlier ones left of the limit:
  // buckets 0 to 7 seek their name's index, 9 walks the order key.
  std::vector<LibrarySearchHit> hits;
  for (int bucket : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    if (bucket == 9 && reach == SearchLikeReach::kEqualOrPrefix) break;
    const auto left = kSearchRowLimit - static_cast<int64_t>(hits.size());
    if (left <= 0) break;
    sql::Args args = {folded, escaped + "%", "%" + escaped + "%", prefixEnd(folded), left};
    std::string where = keyBucketTest(bucket, !folded.empty());
    appendLibraryScopeTest(scope, "k.entity_id", where, args);
    Error err = store_.readDB().Query(
        ctx,
        fmt::format("{}{}, 100.0 FROM (SELECT k.entity_id AS entity_id FROM "
                    "orvane_entity_search_keys k INDEXED BY {} WHERE {} "
                    "ORDER BY k.ord ASC, k.entity_id ASC LIMIT ?5) h {}",
                    kHitColumns, bucket, keyBucketIndex(bucket), where, kJoinEntities),
        args, [&](const sql::Row& r) { return scanHits(r, hits); });
    if (err) return err;
  }
  return hits;
}

base::Result<std::vector<LibrarySearchHit>> SearchIndex::QueryEntityNames(
    const base::Context& ctx, std::string_view q, const LibraryScope& scope) {
  if (scope.keepsNothing()) return std::vector<LibrarySearchHit>{};
  const std::string folded = textnorm::SearchFold(q);
  const std::string escaped = escapeLike(folded);
  sql::Args args = {folded, escaped + "%", "%" + escaped + "%", kSearchRowLimit};
  std::string where =
      "(orvane_lower(e.canonical_name) LIKE ?3 ESCAPE '\\' "
      "OR orvane_lower(e.sort_name) LIKE ?3 ESCAPE '\\')";
  appendLibraryScopeTest(scope, "e.id", where, args);
  std::vector<LibrarySearchHit> hits;
  Error err = store_.readDB().Query(
      ctx,
      fmt::format("{}CASE WHEN orvane_lower(e.canonical_name) = ?1 THEN 0 "
                  "WHEN orvane_lower(COALESCE(e.sort_name, '')) = ?1 THEN 1 "
                  "WHEN orvane_lower(e.canonical_name) LIKE ?2 ESCAPE '\\' THEN 4 "
                  "WHEN orvane_lower(e.sort_name) LIKE ?2 ESCAPE '\\' THEN 5 ELSE 9 END AS "
                  "bucket, 100.0 FROM entities e WHERE {} ORDER BY bucket ASC, {} LIMIT ?4",
                  kHitColumns, where, kNameOrder),
      args, [&](const sql::Row& r) { return scanHits(r, hits); });
  if (err) return err;
  return hits;
}

}  // namespace orvane::graph
