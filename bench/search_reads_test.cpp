// The library search's index reads answer as the statements they replaced:
// on a generated catalogue of a few thousand entities, for every kind of
// query (whole names, words, prefixes, one and two letters, punctuation,
// LIKE wildcards) and for every scope, the full-text, trigram and LIKE reads
// give the same rows in the same order, with the same scores, as the old
// statements kept here verbatim.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "catalog_gen.h"
#include "catalog_test_support.h"
#include "graph/household/library_scope.h"
#include "graph/libraries/libraries.h"
#include "graph/reads/reads.h"
#include "graph/search/search_index.h"
#include "graph/store.h"
#include "textnorm/textnorm.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;
using base::Error;
using graph::LibraryScope;
using graph::LibrarySearchHit;

// The old statements, as they were before the reads cut per bucket.
constexpr std::string_view kOldHitColumns =
    "SELECT e.id, e.type, e.canonical_name, COALESCE(e.sort_name, ''), COALESCE(e.mode_id, ''), "
    "COALESCE(e.attrs, '{}'), ";
// Open CASE without its ELSE and END: oldMatch closes it with ELSE 8 and oldLike with ELSE 9. The
// first true WHEN wins, so a row takes its best bucket: exact matches (0 to 3) come before prefix
// matches (4 to 7), and within each group the canonical name leads. For the query "love", a
// canonical name "Love" gives 0; "Lovely" fails the equality and, if no other field equals "love",
// gives 4.
constexpr std::string_view kOldIndexBuckets =
    "CASE WHEN orvane_lower(f.canonical_name) = ?1 THEN 0 "
    "WHEN orvane_lower(f.sort_name) = ?1 THEN 1 "
    "WHEN orvane_lower(f.names) = ?1 THEN 2 "
    "WHEN orvane_lower(f.aliases) = ?1 THEN 3 "
    "WHEN orvane_lower(f.canonical_name) LIKE ?2 ESCAPE '\\' THEN 4 "
    "WHEN orvane_lower(f.sort_name) LIKE ?2 ESCAPE '\\' THEN 5 "
    "WHEN orvane_lower(f.names) LIKE ?2 ESCAPE '\\' THEN 6 "
    "WHEN orvane_lower(f.aliases) LIKE ?2 ESCAPE '\\' THEN 7 ";
// Tie-break within a bucket: an empty sort name falls back to the canonical name, and entity_id
// settles equal names, since the order also decides which rows survive the LIMIT.
constexpr std::string_view kOldIndexOrder =
    "orvane_lower(COALESCE(NULLIF(f.sort_name, ''), f.canonical_name)) ASC, f.entity_id ASC";
// Joined outside the limited subquery h, so entity columns are fetched only for the rows that were
// kept.
constexpr std::string_view kOldJoinEntities = "JOIN entities e ON e.id = h.entity_id";

// One hit as a line: the row's columns and its score, exactly.
std::string line(const std::string& id, const std::string& type, const std::string& name,
                 const std::string& sortName, const std::string& attrs, double score) {
  // {:a} prints the double in hexadecimal without rounding, so two scores give the same text only
  // when they are the same value; a decimal format could hide a small difference.
  return fmt::format("{}|{}|{}|{}|{}|{:a}", id, type, name, sortName, attrs, score);
}

// A failed read is recorded as a test failure and becomes an empty list, so the caller can go on
// to the remaining queries.
std::vector<std::string> lines(const base::Result<std::vector<LibrarySearchHit>>& hits) {
  EXPECT_TRUE(hits) << hits.error().message();
  std::vector<std::string> out;
  if (!hits) return out;
  for (const LibrarySearchHit& h : *hits) {
    out.push_back(line(h.result.id, h.result.type, h.result.canonicalName, h.result.sortName,
                       h.attrsJSON, h.score));
  }
  return out;
}

// The catalogue, its store and the library ids are built once for the suite and shared through
// static members. Tests should only read from the store, because a change would carry over to the
// next test.
class SearchReadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("orvane-search-reads-test-" + base::NewID()));
    auto path = CopyOfTestCatalog(CatalogGenOptions{.scale = 0.01}, *dir_);
    ASSERT_TRUE(path) << path.error().message();
    auto store = graph::Store::Open(*path);
    ASSERT_TRUE(store) << store.error().message();
    // Ownership leaves the smart pointer here; TearDownTestSuite deletes the store.
    store_ = store->release();
    const auto ctx = base::Context::Background();
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE. The schema has to
    // exist before the batches below can fill it.
    ASSERT_FALSE(store_->search().EnsureSchema(ctx));
    // Runs until a batch indexes nothing, so no entity is still waiting when the old and new reads
    // are compared.
    for (;;) {
      auto n = store_->search().RefreshBatch(ctx, 5000);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
    }
    auto libs = store_->libraries().ListLibraries(ctx);
    ASSERT_TRUE(libs) << libs.error().message();
    for (const auto& lib : *libs) libraryIds_->push_back(lib.id);
  }
  static void TearDownTestSuite() {
    // The store is still null when set-up stopped early. Otherwise it is closed and deleted before
    // its directory is removed.
    if (store_ != nullptr) (void)store_->Close();
    delete store_;
    store_ = nullptr;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  static graph::Store& store() { return *store_; }

  // The old statement's rows as lines.
  static std::vector<std::string> oldRows(const std::string& q, sql::Args args) {
    std::vector<std::string> out;
    Error err = store_->readDB().Query(base::Context::Background(), q, args, [&](const sql::Row& r) {
      // Column 4, mode_id, is selected but not compared. The score joins bucket and rank as bucket
      // * 1000 + rank: bucket 4 with rank -2.5 gives 3997.5, and a LIKE row in bucket 9 with its
      // fixed 100.0 gives 9100.
      out.push_back(line(r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(5),
                         static_cast<double>(r.Int(6)) * 1000.0 + r.Double(7)));
      return Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }

  static std::vector<std::string> oldMatch(std::string_view table, std::string_view q,
                                           std::string_view match, const LibraryScope& scope) {
    const std::string folded = textnorm::SearchFold(q);
    // The position in this list is the parameter number: ?1 the exact text, ?2 the prefix pattern,
    // ?3 the match expression, ?4 the row limit. The scope test is appended only after these four
    // are in place, so their numbers hold.
    sql::Args args = {folded, graph::escapeLike(folded) + "%", match, graph::kSearchRowLimit};
    // FTS5 gives each table a hidden column of the table's own name; matching on it searches the
    // whole row.
    std::string where = fmt::format("f.{} MATCH ?3", table);
    graph::appendLibraryScopeTest(scope, "f.entity_id", where, args);
    return oldRows(
        fmt::format(
            "{}h.bucket, h.rank FROM (SELECT f.entity_id AS entity_id, {}ELSE 8 END AS bucket, "
            "f.rank AS rank FROM {} f WHERE {} "
            "ORDER BY bucket ASC, f.rank ASC, {} LIMIT ?4) h {}",
            kOldHitColumns, kOldIndexBuckets, table, where, kOldIndexOrder, kOldJoinEntities),
        args);
  }

  // LIKE has no relevance rank, so rows are ordered by bucket and then name, with a constant 100.0
  // as rank. Bucket 9 holds rows where the text stands only inside a field, not at its start.
  static std::vector<std::string> oldLike(std::string_view q, const LibraryScope& scope) {
    const std::string folded = textnorm::SearchFold(q);
    const std::string escaped = graph::escapeLike(folded);
    // Only the added outer % signs are wildcards; those typed in the query are escaped, so "%" or
    // "_a" is looked for literally.
    sql::Args args = {folded, escaped + "%", "%" + escaped + "%", graph::kSearchRowLimit};
    std::string where =
        "(orvane_lower(f.canonical_name) LIKE ?3 ESCAPE '\\' "
        "OR orvane_lower(f.sort_name) LIKE ?3 ESCAPE '\\' "
        "OR orvane_lower(f.names) LIKE ?3 ESCAPE '\\' "
        "OR orvane_lower(f.aliases) LIKE ?3 ESCAPE '\\')";
    graph::appendLibraryScopeTest(scope, "f.entity_id", where, args);
    return oldRows(
        fmt::format("{}h.bucket, 100.0 FROM (SELECT f.entity_id AS entity_id, {}ELSE 9 END AS "
                    "bucket FROM orvane_entity_search_fts f WHERE {} "
                    "ORDER BY bucket ASC, {} LIMIT ?4) h {}",
                    kOldHitColumns, kOldIndexBuckets, where, kOldIndexOrder, kOldJoinEntities),
        args);
  }

  // The queries: fixed short and punctuated ones, then whole names, their
  // first words, their last and first words, and the first letters of
  // names drawn from the catalogue.
  static std::vector<std::string> queries() {
    std::vector<std::string> out = {"a",  "e",     "ro",   "Ro",  "é",   "sig", "ac/dc",
                                    "1",  "love",  "the",  "%",   "_a",  "a b", "\\",
                                    "zz", "night", "dj ", "rosé", "file", "file:", "1 0",
                                    "the love", "love the a", "night zzq", "a 1"};
    Error err = store_->readDB().Query(
        base::Context::Background(),
        "SELECT canonical_name, COALESCE(sort_name, '') FROM entities ORDER BY id LIMIT 40", {},
        [&](const sql::Row& r) {
          const std::string name = r.Text(0);
          out.push_back(name);
          // For a name without a space, find returns npos and substr yields the whole name, which
          // is then simply queried twice.
          out.push_back(name.substr(0, name.find(' ')));
          if (!r.Text(1).empty()) out.push_back(r.Text(1));
          // Several words out of their order: a rare one beside common ones.
          if (auto words = base::Fields(name); words.size() > 1) {
            // "Bench Artist 013" becomes "013 Bench".
            out.push_back(fmt::format("{} {}", words.back(), words.front()));
          }
          return Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // The unrestricted scope, one library alone, and every library listed by id, so the scope
  // condition is tried both absent and present.
  static std::vector<LibraryScope> scopes() {
    std::vector<LibraryScope> out = {LibraryScope{}};
    if (!libraryIds_->empty()) out.push_back(LibraryScope::Libraries({libraryIds_->front()}));
    out.push_back(LibraryScope::Libraries(*libraryIds_));
    return out;
  }

  static inline fs::path* dir_ = nullptr;
  static inline graph::Store* store_ = nullptr;
  static inline std::vector<std::string>* libraryIds_ = new std::vector<std::string>();
};

TEST_F(SearchReadsTest, ReadsAnswerAsTheOldStatements) {
  auto& index = store().search();
  const auto ctx = base::Context::Background();
  // One count per read, not per query: a query adds up to three in each scope.
  int64_t compared = 0, nonEmpty = 0;
  for (const LibraryScope& scope : scopes()) {
    for (const std::string& raw : queries()) {
      const std::string q = textnorm::SearchFold(base::TrimSpace(raw));
      // The label shows only the first library id, so the one-library scope and the scope listing
      // all libraries read the same in a failure message.
      SCOPED_TRACE(fmt::format("q={} scope={}", q, scope.all ? "all" : scope.libraryIds.front()));
      // An empty match expression means this index cannot serve the query, so the read is skipped;
      // the LIKE read below runs for every query.
      if (std::string match = graph::librarySearchFTSQuery(q); !match.empty()) {
        auto got = lines(index.QueryFTS(ctx, q, match, scope));
        EXPECT_EQ(got, oldMatch("orvane_entity_search_fts", q, match, scope));
        nonEmpty += !got.empty();
        ++compared;
      }
      if (std::string match = graph::librarySearchTrigramQuery(q); !match.empty()) {
        auto got = lines(index.QueryTrigram(ctx, q, match, scope));
        EXPECT_EQ(got, oldMatch("orvane_entity_search_trigram", q, match, scope));
        nonEmpty += !got.empty();
        ++compared;
      }
      auto got = lines(index.QueryLike(ctx, q, scope));
      EXPECT_EQ(got, oldLike(q, scope));
      nonEmpty += !got.empty();
      ++compared;
    }
  }
  // The comparison means something only when most reads find rows, and
  // some reach the row limit.
  EXPECT_GT(nonEmpty, compared / 2);
}

}  // namespace
}  // namespace orvane::bench
