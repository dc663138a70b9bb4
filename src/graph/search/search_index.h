// The library search index: full-text tables over every catalogue entity's
// names, sort name, alternative names and aliases, kept next to `entities`
// and brought up to date in paced batches, and the four reads the library
// search is made of.
//
// Tables (made on first need by EnsureSchema, never by the schema script):
// orvane_entity_search_meta (one row per indexed entity; its rowid keys the
// entity's rows in both full-text tables), orvane_entity_search_version
// (the index's schema version, now 4), orvane_entity_search_fts (unicode61
// words with 1, 2, 3 and 4 character prefix indexes), orvane_entity_search_
// trigram (substrings), orvane_entity_search_keys (with an index per name
// and one on the order key), orvane_entity_search_dirty (the entities
// changed since they were last indexed), and two NOCASE name indexes on
// entities. The full-text tables and the keys hold every name under the
// search fold (kSearchLowerFunction), the form every query is folded to;
// results show the names as the entities store them.
// Triggers on entities put an entity into the dirty table when it is
// inserted or deleted or when its id, type, names, mode or attrs change;
// they are never suspended, so every write is seen, however quick.
//
// Thread safety: every operation is safe from any thread. Batches write
// under the store's writer lock as background writers (the first search's
// inline batch only tries for it briefly); schema creation is serialised by
// the facet. Reads use the read pool without a transaction.
//
// Errors: database errors are returned unchanged; a failed batch leaves
// nothing behind, so the next one repeats its work.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/household/library_scope.h"

namespace orvane::graph {

class Store;

// The SQL function the search compares and orders with: the search fold
// (textnorm::SearchFold: composed, Unicode simple lower case), registered
// on every store connection. SQLite's own lower() and NOCASE fold ASCII
// letters only.
inline constexpr std::string_view kSearchLowerFunction = "orvane_lower";

// The FTS5 auxiliary function (base::sqlite::ConnOptions::
// ftsPrefixCountsFunction) registered on every store connection: the
// full-text read of several words reads through it the rows of its rarest
// word and checks the others there.
inline constexpr std::string_view kSearchPrefixCountsFunction = "orvane_fts_prefix_counts";

// The current version of the search tables. Version 4 indexes folded
// names in the full-text tables too (3 held them as stored).
inline constexpr int64_t kSearchSchemaVersion = 4;
// PendingChanges counts at most this many.
inline constexpr int64_t kSearchPendingCap = 201;
// The leaf pages a step of merging the index's segments writes per table.
inline constexpr int64_t kSearchMergePages = 250;
// Each search read returns at most this many rows.
inline constexpr int64_t kSearchRowLimit = 5000;
// The full-text read remembers the row counts of at most this many words.
inline constexpr std::size_t kSearchWordCountsCap = 4096;

// One result as the search answers it.
struct LibrarySearchResult {
  std::string id;
  std::string type;
  std::string canonicalName;
  std::string sortName;      // left out when empty
  std::string modeId;        // left out when empty
  base::JsonObject attrs{};  // left out when empty
};

// A result with its score (lower is better) and its tie-break key.
struct LibrarySearchHit {
  LibrarySearchResult result;
  double score = 0;
  std::string sort;
  // The attributes as stored; decoded into result.attrs only for the hits
  // a group answers.
  std::string attrsJSON;
};

// The matches of one entity type.
struct LibrarySearchGroup {
  std::string type;
  std::string modeId;  // left out when empty
  int64_t total = 0;
  std::vector<LibrarySearchResult> results;
};

void WriteJSON(base::JsonWriter& w, const LibrarySearchResult& v);
void WriteJSON(base::JsonWriter& w, const LibrarySearchGroup& v);

// --- what is indexed of an entity ---

// The attrs text as a JSON object (trimmed; blank reads "{}"); nullopt when
// it is not an object.
std::optional<base::JsonObject> decodeSearchAttrs(std::string_view attrs);
// Appends what one attribute value yields: a string itself (trimmed, when
// not blank), a list what each element yields, an object what its members
// "name", "title" and "value" yield; numbers, booleans and null nothing.
void appendSearchAttrStrings(std::vector<std::string>& out, const base::JsonValue& v);
// The values under "title", "scanTitle", "name", "originalTitle",
// "original_name" and "imdbTitle", in that order, without repeats
// regardless of case (the first form wins).
std::vector<std::string> searchNamesFromAttrs(const base::JsonObject& attrs);
// The same under "aliases", "alias", "aka", "akas", "alternateTitles" and
// "alternativeTitles".
std::vector<std::string> searchAliasesFromAttrs(const base::JsonObject& attrs);

// --- query texts ---

// True when every character of q is a letter, a number or white space.
bool librarySearchCanUseFTS(std::string_view q);
// The pieces of q between characters that are neither letters nor numbers,
// each as a prefix phrase ("piece"*), joined by blanks; "" when none.
std::string librarySearchFTSQuery(std::string_view q);
// q as one phrase when it has 3 or more code points, else "".
std::string librarySearchTrigramQuery(std::string_view q);

// --- merging and grouping ---

// One hit per id (a later one replaces the kept one only with a strictly
// lower score), hits without id dropped, sorted by score, sort key, id.
std::vector<LibrarySearchHit> mergeLibrarySearchHits(
    const std::vector<std::vector<LibrarySearchHit>>& lists);
// Groups by type in the order types first appear; total counts every hit,
// results keep the first limit.
std::vector<LibrarySearchGroup> groupLibrarySearchHits(const std::vector<LibrarySearchHit>& hits,
                                                       int64_t limit);

// --- schema ---

// Whether all search tables and triggers exist (by exact name) and the
// version is above 1, on db.
base::Result<bool> librarySearchSchemaReady(const base::Context& ctx, base::sqlite::Executor& db);

// How a batch waits for the writer lock.
enum class SearchWriterWait {
  kBackground,  // yields to interactive writers, then waits as long as it takes
  kBrief,       // tries for a short while; kErrSearchWriterBusy when it cannot
};

// Which names the LIKE read looks through.
enum class SearchLikeReach {
  // Buckets 0 to 7 and 9: names equal to the query, beginning with it, or
  // holding it anywhere. The last walks the whole keys table when fewer
  // than kSearchRowLimit names hold the query.
  kAnywhere,
  // Buckets 0 to 7 only: names equal to the query or beginning with it,
  // each bucket one index seek.
  kEqualOrPrefix,
};

// The writer lock stayed taken for the whole of a brief wait.
extern const base::Error kErrSearchWriterBusy;

class SearchIndex {
 public:
  explicit SearchIndex(Store& store) : store_(store) {}
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Makes the tables, triggers and indexes when they are not ready, and
  // brings an older version to the current one: the full-text tables are
  // dropped and made again empty, the meta rows go, and every entity is
  // marked changed. A failed readiness test leads to creation; only the
  // creation's errors are returned.
  base::Error EnsureSchema(const base::Context& ctx);
  // The number of changed entities waiting, at most kSearchPendingCap.
  base::Result<int64_t> PendingChanges(const base::Context& ctx);
  // Indexes up to limit changed entities, oldest change first, in one
  // transaction under the writer lock: a changed entity's rows are written
  // again, a deleted one's removed. Returns how many it handled; 0 for a
  // limit of 0 or less or when nothing waits. An entity changed again
  // while the batch ran stays marked.
  base::Result<int64_t> RefreshBatch(const base::Context& ctx, int64_t limit,
                                     SearchWriterWait wait = SearchWriterWait::kBackground);

  // One step of merging each full-text table's segments into one (a table
  // written in many batches holds many, and every query term is looked up
  // in each): at most pages leaf pages written per table, in one
  // transaction under the writer lock as a background writer, taken only
  // when a table holds more than one segment. True while segments remain
  // to merge.
  base::Result<bool> MergeStep(const base::Context& ctx, int64_t pages);

  // The four reads, each at most kSearchRowLimit rows in bucket order (see
  // search_index.cpp). q is the trimmed query; match the MATCH text. A
  // limited scope keeps only the entities of its libraries before the rows
  // are cut (none without a query when it has no library).
  base::Result<std::vector<LibrarySearchHit>> QueryFTS(const base::Context& ctx, std::string_view q,
                                                       std::string_view match,
                                                       const LibraryScope& scope = {});
  base::Result<std::vector<LibrarySearchHit>> QueryTrigram(const base::Context& ctx,
                                                           std::string_view q,
                                                           std::string_view match,
                                                           const LibraryScope& scope = {});
  base::Result<std::vector<LibrarySearchHit>> QueryLike(
      const base::Context& ctx, std::string_view q, const LibraryScope& scope = {},
      SearchLikeReach reach = SearchLikeReach::kAnywhere);
  base::Result<std::vector<LibrarySearchHit>> QueryEntityNames(const base::Context& ctx,
                                                               std::string_view q,
                                                               const LibraryScope& scope = {});

 private:
  base::Result<std::vector<LibrarySearchHit>> queryMatch(const base::Context& ctx,
                                                         std::string_view table, std::string_view q,
                                                         std::string_view match,
                                                         const LibraryScope& scope);
  // A keys row of buckets 0 to 7: its bucket, order key and id, and its
  // rank once a read has ranked it.
  struct KeyBucketRow {
    int64_t rowid = 0;
    int64_t bucket = 0;
    std::string ord;
    std::string entityId;
    double rank = 0;
  };
  struct KeyBucketRows {
    std::vector<KeyBucketRow> rows;
    std::string json;  // the rowids as a JSON array
  };
  // The keys rows in buckets 0 to 7 within scope, bucket by bucket: every
  // row of the first buckets that together hold at least kSearchRowLimit;
  // none when buckets 0 to 7 hold fewer.
  base::Result<KeyBucketRows> keyBucketRows(const base::Context& ctx, const std::string& folded,
                                            const LibraryScope& scope);
  // The first kSearchRowLimit of the candidates that match, ranked, in the
  // order of the full read; nullopt when fewer match.
  base::Result<std::optional<std::vector<LibrarySearchHit>>> rankedCandidates(
      const base::Context& ctx, std::string_view table, std::string_view match,
      KeyBucketRows& candidates);
  // The hits of the kept rows, in their order, read from the entities (an
  // entity gone since it was indexed is left out).
  base::Result<std::vector<LibrarySearchHit>> keptHits(const base::Context& ctx,
                                                       const std::vector<KeyBucketRow*>& kept);
  // How many rows of the full-text table hold a word that begins with
  // piece: counted once for the index as it is, then remembered until a
  // batch or a schema change commits.
  base::Result<int64_t> pieceRows(const base::Context& ctx, const std::string& piece);
  // The full-text read of a query of several words (pieces, q folded):
  // only the rows of the rarest word are read, the others are checked in
  // each of them and the rank is computed as the full-text table's; the
  // same rows in the same order as the statement that matches every word.
  // nullopt when a word is not one token, which that statement decides.
  base::Result<std::optional<std::vector<LibrarySearchHit>>> rarestWordMatch(
      const base::Context& ctx, const std::string& folded, const std::vector<std::string>& pieces,
      const LibraryScope& scope);
  static bool rankedBefore(const KeyBucketRow* a, const KeyBucketRow* b);
  base::Error createSchema(const base::Context& ctx);

  Store& store_;
  std::mutex schemaMu_;  // serialises schema creation
  // The store's write generation + 1 at which the schema was last found
  // ready (0: never): no table or trigger goes without a write, so a
  // search need not read the schema again until the store writes.
  std::atomic<uint64_t> schemaReadyAt_{0};
  // Raised by every commit that changes the index: remembered word counts
  // of an earlier value are stale.
  std::atomic<uint64_t> generation_{0};
  std::mutex countsMu_;
  // Word -> (generation, rows), at most kSearchWordCountsCap.
  std::unordered_map<std::string, std::pair<uint64_t, int64_t>> counts_;
};

}  // namespace orvane::graph
