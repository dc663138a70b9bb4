// The library search on a real catalogue: which reads a query runs, the
// limits, the answer from names when too much waits, the write gate, and
// the start-up refresh with its shutdown.
#include "server/routes/library_search.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace library_search {

using routes::kSearchStartupDelay;
using routes::LibrarySearch;
using routes::LibrarySearchServices;

using namespace std::chrono_literals;

using V = std::vector<std::string>;

// Gives each test its own catalogue file in a temporary directory and a LibrarySearch over it.
// Tests write rows straight into the entities table, then call the search or schedule its refresh;
// scanning_ plays the library scan and wakes_ counts the calls that would wake the import workers.
// The search helper also records which index reads a query ran, so a test can check the path taken
// as well as the answer.
class LibrarySearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    // With the full 2 s delay a scheduled refresh stays in its wait for a while. Tests that need
    // it to run call makeSearch again with a shorter one.
    makeSearch(kSearchStartupDelay);
  }
  // The search under test, its start-up refresh beginning delay after it
  // is scheduled.
  void makeSearch(base::Duration delay) {
    // Ends the old search's refresh and batches before a second search starts on the same store.
    if (search_) search_->stop();
    search_ = std::make_unique<LibrarySearch>(
        LibrarySearchServices{.store = store_.get(),
                              .scanActive = [this] { return scanning_.load(); },
                              .wakeImportWorkers = [this] { ++wakes_; },
                              .startupDelay = delay});
  }
  void TearDown() override {
    // The refresh thread uses the store, so it has to be joined before the store closes. A test
    // that has stopped the search already loses nothing, as stop can be called twice.
    search_->stop();
    (void)store_->Close();
  }

  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(bg, q, args);
    // A fatal assertion in a helper returns from the helper alone: the test is marked failed but
    // runs on after the call.
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  std::string one(std::string_view q) {
    // The text stays "<no row>" when the statement yields no row or fails, for instance because
    // its table does not exist yet. Polling a count before the schema is made therefore compares
    // unequal instead of stopping the test.
    std::string out = "<no row>";
    (void)store_->DB().QueryRow(bg, q, {}, [&](const base::sqlite::Row& r) {
      out = r.Text(0);
      return base::Error();
    });
    return out;
  }
  // Inserts the entity without telling the search, so the next search finds it among the pending
  // changes. The "aka" and "aliases" lists in attrs are how the tests give an entity further names
  // to be found by.
  void put(const std::string& id, const std::string& type, const std::string& name,
           const std::string& attrs = "{}") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
        "VALUES(?,?,?,?,'t','t')",
        {id, type, name, attrs});
  }
  // n tracks "Track 0"...
  void tracks(int n, std::string_view prefix = "t") {
    // The recursion starts at 0 and stops at n - 1, which is why n - 1 is formatted in:
    // tracks(250) makes t0000 to t0249. The number is padded in the id but not in the name, so
    // t0007 is "Track 7".
    exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                    "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
                    "SELECT printf('{}%04d',i),'music.track',printf('Track %d',i),'t','t' FROM n",
                    n - 1, prefix));
  }
  bool searchTablesExist() {
    // Looks in SQLite's own list of tables, so asking does not itself create the search schema.
    return one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'orvane_entity_search_%'") !=
           "0";
  }

  // The groups as "type:total:ids", and the reads the search ran.
  struct Answer {
    // The total counts all matches while the ids stop at the limit: "music.track:6:tr0301,tr0311"
    // is six matches cut to two.
    V groups;
    V reads;
  };
  // Runs one search on a context whose hook is shown the SQL text of the statements, and turns the
  // texts it recognises into read names in the order they ran.
  Answer search(std::string_view q, int64_t limit = 20) {
    // The hook holds these shared pointers by value, so the list and its mutex live as long as any
    // copy of the context does.
    auto reads = std::make_shared<V>();
    auto mu = std::make_shared<std::mutex>();
    auto ctx = base::sqlite::WithStatementFault(bg, [reads, mu](std::string_view sql) {
      std::lock_guard<std::mutex> lock(*mu);
      // A read may run several statements (the LIKE read one per bucket):
      // each read counts once.
      auto read = [&](const char* name) {
        // Merges only neighbouring repeats. A read that came back after a different one would be
        // listed a second time.
        if (reads->empty() || reads->back() != name) reads->push_back(name);
      };
      auto has = [&](std::string_view part) { return sql.find(part) != std::string_view::npos; };
      // These fragments must match the SQL the store issues. If a read's text changes there and
      // not here, the read silently drops out of the list. Statements that match none, such as
      // those that update the index, are left out on purpose.
      if (has("FROM orvane_entity_search_fts f")) {
        read("fts");
      } else if (has("FROM orvane_entity_search_trigram f")) {
        read("trigram");
      } else if (has("100.0 FROM (SELECT k.entity_id AS entity_id FROM "
                     "orvane_entity_search_keys")) {
        read("like");
      } else if (has("FROM entities e WHERE")) {
        read("names");
      }
      // An empty error lets the statement go ahead; the hook only watches.
      return base::Error();
    });
    auto groups = search_->librarySearch(ctx, q, limit);
    EXPECT_TRUE(groups) << groups.error().message();
    Answer a;
    // Taken before the failure check, so a failed search still reports the reads it got to.
    a.reads = *reads;
    if (!groups) return a;
    for (const auto& g : *groups) {
      std::string ids;
      for (const auto& r : g.results) ids += (ids.empty() ? "" : ",") + r.id;
      a.groups.push_back(fmt::format("{}:{}:{}", g.type, g.total, ids));
    }
    return a;
  }

  const base::Context bg = base::Context::Background();
  // Members are destroyed in reverse order: search_ goes first, while the flag, the counter and
  // the store its callbacks and threads use still exist, and the directory outlives the database
  // file in it.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::atomic<bool> scanning_{false};
  std::atomic<int> wakes_{0};
  std::unique_ptr<LibrarySearch> search_;
};

// librarySearch returns on a blank query before it makes the schema, so the missing tables prove
// the early return. They also show that opening the store does not create them.
TEST_F(LibrarySearchTest, BlankQueriesTouchNothing) {
  for (std::string_view q : {"", "   ", "\t\n"}) {
    SCOPED_TRACE(q);
    auto a = search(q);
    EXPECT_TRUE(a.groups.empty());
    EXPECT_TRUE(a.reads.empty());
  }
  EXPECT_FALSE(searchTablesExist());
}

// Checks the choice between three reads: words go to the full-text table, three characters or more
// to the trigram table, and LIKE steps in where the trigram read did not run or found nothing.
TEST_F(LibrarySearchTest, TheQueryDecidesTheReads) {
  put("acdc", "music.artist", "AC/DC");
  put("obrien", "music.artist", "Conan O'Brien");
  put("sigur", "music.artist", "Sigur Rós");
  put("pct", "music.album", "100% Hits");
  put("pct2", "music.album", "1000 Hits");
  put("dot", "music.album", "a.b");
  struct Case {
    std::string q;
    V reads;
    V groups;
  };
  // Queries with "/", "'", "." or "%" skip the full-text read. "s", "ro", "a.", "/" and "0%" are
  // too short for a trigram, so LIKE looks anywhere in the name. "0%" finds "100% Hits" but not
  // "1000 Hits", which shows that the percent sign is matched literally and not as a LIKE
  // wildcard.
  const std::vector<Case> cases = {
      {"sig", {"fts", "trigram"}, {"music.artist:1:sigur"}},
      {"SIGUR RÓS", {"fts", "trigram"}, {"music.artist:1:sigur"}},
      {"zzz", {"fts", "trigram", "like"}, {}},  // LIKE once the trigram read found nothing
      {"s", {"fts", "like"}, {"music.artist:1:sigur", "music.album:2:pct,pct2"}},
      {"ro", {"fts", "like"}, {"music.artist:1:sigur"}},
      {"AC/DC", {"trigram"}, {"music.artist:1:acdc"}},
      {"o'brien", {"trigram"}, {"music.artist:1:obrien"}},
      {"a.", {"like"}, {"music.album:1:dot"}},
      {"/", {"like"}, {"music.artist:1:acdc"}},
      {"100%", {"trigram"}, {"music.album:1:pct"}},
      {"0%", {"like"}, {"music.album:1:pct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    // The first case finds the six new rows pending and indexes them inline; the later cases start
    // with nothing pending.
    auto a = search(c.q);
    EXPECT_EQ(a.reads, c.reads);
    EXPECT_EQ(a.groups, c.groups);
  }
}

// When the trigram read finds nothing, the LIKE read looks up the names
// equal to the query or beginning with it: here the trigram table has lost
// the entity's row. Holding the query elsewhere is the trigram read's to
// answer.
TEST_F(LibrarySearchTest, ATrigramReadThatFindsNothingFallsBackToLike) {
  put("acdc", "music.artist", "AC/DC");
  put("other", "music.artist", "Other");
  ASSERT_TRUE(search_->librarySearch(bg, "warm", 20));  // makes and fills the index
  // Removes the trigram row alone. The entity itself is unchanged, so it does not count as pending
  // and the next search does not put the row back.
  exec(
      "DELETE FROM orvane_entity_search_trigram WHERE rowid = "
      "(SELECT rowid FROM orvane_entity_search_meta WHERE entity_id = 'acdc')");
  struct Case {
    std::string q;
    V groups;
  };
  // All three contain "/" and have at least three characters, so the trigram read runs without the
  // full-text one. "AC/DC" equals the folded name and "ac/" begins it, but "c/d" sits in the
  // middle, which the narrowed LIKE read does not look for.
  for (const Case& c : {Case{"AC/DC", {"music.artist:1:acdc"}},
                        Case{"ac/", {"music.artist:1:acdc"}}, Case{"c/d", {}}}) {
    SCOPED_TRACE(c.q);
    auto a = search(c.q);
    EXPECT_EQ(a.reads, (V{"trigram", "like"}));
    EXPECT_EQ(a.groups, c.groups);
  }
  // A trigram read that finds something is the answer.
  auto a = search("other");
  EXPECT_EQ(a.reads, (V{"fts", "trigram"}));
  EXPECT_EQ(a.groups, V{"music.artist:1:other"});
}

TEST_F(LibrarySearchTest, LimitsPerGroup) {
  // 120 stays under the 200 changes a search indexes inline, so the first search brings them all
  // in.
  tracks(120);
  // A limit out of range becomes the default and is not clamped: 101 gives 20 results, not 100.
  // The total stays 120 whatever the limit.
  for (auto [limit, want] :
       std::vector<std::pair<int64_t, size_t>>{{0, 20}, {101, 20}, {-3, 20}, {7, 7}, {100, 100}}) {
    SCOPED_TRACE(limit);
    auto groups = search_->librarySearch(bg, "track", limit);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ((*groups)[0].total, 120);
    EXPECT_EQ((*groups)[0].results.size(), want);
  }
}

TEST_F(LibrarySearchTest, TooMuchPendingAnswersFromNamesAndWakesTheWorkers) {
  // "track" occurs in this artist's alias but not in its name, so the artist turns up only when
  // the index answers.
  put("alias-only", "music.artist", "Someone", R"({"aka":["Trackmaster"]})");
  ASSERT_TRUE(search_->librarySearch(bg, "warm", 20));  // makes and fills the index
  // A single waiting change is indexed by the search itself, without calling for the workers.
  EXPECT_EQ(wakes_.load(), 0);
  // One more than the 200 changes a search takes on itself.
  tracks(201);
  auto a = search("track");
  EXPECT_EQ(a.reads, V{"names"});
  // The artist's group is missing because the names read does not look at aliases.
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_TRUE(a.groups[0].starts_with("music.track:201:")) << a.groups[0];
  EXPECT_EQ(wakes_.load(), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "1");  // nothing indexed

  // Once the workers caught up, the index answers and finds the alias.
  ASSERT_TRUE(search_->refreshLibrarySearchIndexBatch(bg, 300));
  a = search("track");
  EXPECT_EQ(a.reads, (V{"fts", "trigram"}));
  ASSERT_EQ(a.groups.size(), 2u);
  EXPECT_EQ(a.groups[1], "music.artist:1:alias-only");
}

TEST_F(LibrarySearchTest, ABusyWriterGivesTheNamesAnswer) {
  put("sigur", "music.artist", "Sigur Rós");
  // The schema is made before the writer is held, so that the search gets past that step and meets
  // the busy writer in its inline batch. A set error converts to true, hence ASSERT_FALSE.
  ASSERT_FALSE(search_->ensureLibrarySearchSchema(bg));
  // Held until the test ends. The inline batch waits briefly for the writer, gives up with the
  // busy error, and the search answers from names and wakes the workers.
  graph::WriterHold hold = store_->HoldWriter();
  auto a = search("sigur");
  EXPECT_EQ(a.reads, V{"names"});
  EXPECT_EQ(a.groups, V{"music.artist:1:sigur"});
  EXPECT_EQ(wakes_.load(), 1);
}

// Letters beyond ASCII fold alike whatever their case or composition, on
// the index and on the names alone.
TEST_F(LibrarySearchTest, AccentedLettersFoldAlikeOnEveryPath) {
  put("ang", "music.artist", "\u00C5ngstr\u00F6m Quartet");
  put("mot", "music.artist", "Mot\u00F6rhead");
  put("elan", "music.artist", "\u00C9lan Vital");
  // The combining ring. Put after a plain "a" it composes to the single letter U+00E5, which the
  // folding has to do before names can compare equal.
  const std::string ring = "\u030A";
  struct Case {
    std::string q;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\u00E5ngstr", "ang"},
      {"\u00C5NGSTR", "ang"},
      {"a" + ring + "ngstr", "ang"},  // decomposed, as some keyboards send it
      {"\u00E5ngstr\u00F6m quartet", "ang"},
      {"\u00E5n", "ang"},
      {"mot\u00F6r", "mot"},
      {"MOT\u00D6R", "mot"},
      {"\u00E9lan", "elan"},
      {"\u00C9L", "elan"},
  };
  // An empty list switches the check of the reads off: on the index they differ with the query's
  // length, while on the names path there is just the one.
  auto check = [&](const V& wantReads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.q);
      auto a = search(c.q);
      if (!wantReads.empty()) EXPECT_EQ(a.reads, wantReads);
      EXPECT_EQ(a.groups, V{"music.artist:1:" + c.want});
    }
  };
  {
    SCOPED_TRACE("names");
    ASSERT_FALSE(search_->ensureLibrarySearchSchema(bg));
    // With the writer held the three artists stay unindexed, so each case is answered from names.
    // The hold ends with this block, which lets the second pass index them.
    graph::WriterHold hold = store_->HoldWriter();
    check(V{"names"});
  }
  SCOPED_TRACE("index");
  check({});
  // Proves that the second pass did fill the index, so its answers did not come from names again.
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "3");
}

// A generated catalogue where two words are in every name and the third
// picks a few: every kind of query answers the same groups, totals, ids and
// order as the reads that match every word over the whole index.
TEST_F(LibrarySearchTest, QueriesAnswerTheSameIdsInTheSameOrder) {
  // Makes 12 artists with 3 albums each and 4 tracks per album: 12 + 36 + 144 rows. With the four
  // added below that is 196, and the totals expected for "bench" follow: 14 artists, 38 albums and
  // 144 tracks.
  for (int a = 0; a < 12; ++a) {
    const std::string artist = fmt::format("Bench Artist {:03d}", a);
    // Artists 0, 4 and 8 get aliases. "ba008" can find ar08 only through its alias "BA008".
    put(fmt::format("ar{:02d}", a), "music.artist", artist,
        a % 4 == 0 ? fmt::format(R"({{"aka":["BA{:03d}","The Bench {}"]}})", a, a) : "{}");
    for (int k = 0; k < 3; ++k) {
      // The number in the name is shifted by a % 3 and the title's is not, so the two can differ:
      // al011 is named "Album 2" but titled "Album 1".
      put(fmt::format("al{:02d}{}", a, k), "music.album",
          fmt::format("{} \u2014 Album {}", artist, k + a % 3),
          fmt::format(R"({{"title":"Album {}","artist":"{}"}})", k, artist));
      for (int t = 0; t < 4; ++t) {
        // The artist's name is in "name" for odd t only. "bench artist 003" therefore finds 6
        // tracks, t = 1 and 3 on three albums, although "artist" names that artist on all 12.
        put(fmt::format("tr{:02d}{}{}", a, k, t), "music.track",
            fmt::format("{:02d} Track {:02d}{}", t + 1, a * 3 + k, t == 2 ? " (Bench Mix)" : ""),
            fmt::format(R"({{"name":"{} Track","artist":"{}"}})", t % 2 ? artist : "Bench", artist));
      }
    }
  }
  // Four rows that break the pattern: an accented word, a name with a slash, a hyphenated word and
  // the common words in another order. "artists" occurs only in the last one's alias.
  put("echo", "music.artist", "\u00C9chos de Bench Artist");
  put("acdc", "music.artist", "AC/DC", R"({"aka":["Bench Artist AC-DC"]})");
  put("press", "music.album", "Bench-Press Artist 013");
  put("rare", "music.album", "Artist 013 Bench", R"({"aliases":["Artists of 013"]})");
  ASSERT_FALSE(search_->ensureLibrarySearchSchema(bg));
  for (;;) {
    // Fills the index straight through the store until a batch reports nothing left; 196 rows need
    // more than one batch of 100. The cases below then all run against a finished index.
    auto n = store_->search().RefreshBatch(bg, 100);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
  }
  struct Case {
    std::string q;
    int64_t limit;
    V groups;
  };
  // The id order is the ranking, so a change to the scoring shows up here. "02 track 0" gives 39
  // tracks: the 36 whose names begin with "02", plus the other three on the album numbered "Track
  // 02". "artist 01" gives 14: 12 tracks of artists 010 and 011, plus tr0011 and tr0013, which are
  // named "Track 01". A lower limit shortens the ids and leaves the totals alone.
  const std::vector<Case> cases = {
      {"Bench Artist 013", 20, {"music.album:2:rare,press"}},
      {"bench artist 003", 20, {"music.artist:1:ar03", "music.album:3:al030,al031,al032", "music.track:6:tr0301,tr0311,tr0321,tr0303,tr0313,tr0323"}},
      {"bench artist 003", 2, {"music.artist:1:ar03", "music.album:3:al030,al031", "music.track:6:tr0301,tr0311"}},
      {"artist bench 00", 20, {"music.artist:10:ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar00,ar04,ar08", "music.track:60:tr0001,tr0003,tr0011,tr0021,tr0101,tr0111,tr0121,tr0201,tr0211,tr0221,tr0301,tr0311,tr0321,tr0401,tr0411,tr0421,tr0501,tr0511,tr0521,tr0601", "music.album:30:al000,al001,al002,al010,al011,al012,al020,al021,al022,al030,al031,al032,al040,al041,al042,al050,al051,al052,al060,al061"}},
      {"artist bench 00", 5, {"music.artist:10:ar01,ar02,ar03,ar05,ar06", "music.track:60:tr0001,tr0003,tr0011,tr0021,tr0101", "music.album:30:al000,al001,al002,al010,al011"}},
      {"003 artist", 20, {"music.artist:1:ar03", "music.track:6:tr0301,tr0311,tr0321,tr0303,tr0313,tr0323", "music.album:3:al030,al031,al032"}},
      {"bench", 20, {"music.artist:14:ar00,ar04,ar08,ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar10,ar11,acdc,echo", "music.album:38:press,al000,al001,al002,al010,al011,al012,al020,al021,al022,al030,al031,al032,al040,al041,al042,al050,al051,al052,al060", "music.track:144:tr0002,tr0012,tr0022,tr0102,tr0112,tr0122,tr0202,tr0212,tr0222,tr0302,tr0312,tr0322,tr0402,tr0412,tr0422,tr0502,tr0512,tr0522,tr0602,tr0612"}},
      {"bench", 3, {"music.artist:14:ar00,ar04,ar08", "music.album:38:press,al000,al001", "music.track:144:tr0002,tr0012,tr0022"}},
      {"art", 20, {"music.album:38:rare,press,al000,al001,al002,al010,al011,al012,al020,al021,al022,al030,al031,al032,al040,al041,al042,al050,al051,al052", "music.artist:14:ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar10,ar11,echo,acdc,ar00,ar04,ar08", "music.track:72:tr0001,tr0011,tr0021,tr0101,tr0111,tr0121,tr0201,tr0211,tr0221,tr0301,tr0311,tr0321,tr0401,tr0411,tr0421,tr0501,tr0511,tr0521,tr0601,tr0611"}},
      {"artist 01", 20, {"music.album:8:rare,press,al100,al101,al102,al110,al111,al112", "music.artist:2:ar10,ar11", "music.track:14:tr1001,tr1011,tr1021,tr1101,tr1111,tr1121,tr1003,tr1013,tr1023,tr1103,tr1113,tr1123,tr0011,tr0013"}},
      {"ben art 0", 20, {"music.artist:12:ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar10,ar11,ar00,ar04,ar08", "music.album:38:rare,press,al000,al030,al060,al090,al010,al020,al040,al050,al070,al080,al100,al110,al001,al002,al011,al012,al021,al022", "music.track:72:tr0001,tr0011,tr0021,tr0101,tr0111,tr0121,tr0201,tr0211,tr0221,tr0301,tr0003,tr0013,tr0023,tr0103,tr0113,tr0123,tr0203,tr0213,tr0223,tr0303"}},
      {"track 02 album", 20, {}},
      {"02 track 0", 20, {"music.track:39:tr0001,tr0011,tr0021,tr0101,tr0111,tr0121,tr0201,tr0211,tr0221,tr0301,tr0020,tr0023,tr0311,tr0321,tr0401,tr0411,tr0421,tr0501,tr0511,tr0521"}},
      {"mix bench", 20, {"music.track:36:tr0002,tr0012,tr0022,tr0102,tr0112,tr0122,tr0202,tr0212,tr0222,tr0302,tr0312,tr0322,tr0402,tr0412,tr0422,tr0502,tr0512,tr0522,tr0602,tr0612"}},
      {"artists", 20, {"music.album:1:rare"}},
      {"ba008", 20, {"music.artist:1:ar08"}},
      {"ac/dc", 20, {"music.artist:1:acdc"}},
      {"bench-press", 20, {"music.album:1:press"}},
      {"échos bench", 20, {"music.artist:1:echo"}},
      {"echos", 20, {"music.artist:1:echo"}},
      {"bench zzz", 20, {}},
      {"zq/xj", 20, {}},
      {"zzzz", 20, {}},
      {"a", 20, {"music.artist:14:acdc,ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar10,ar11,echo,ar00,ar04,ar08", "music.album:38:rare,al000,al001,al002,al010,al011,al012,al020,al021,al022,al030,al031,al032,al040,al041,al042,al050,al051,al052,al060", "music.track:144:tr0001,tr0011,tr0021,tr0101,tr0111,tr0121,tr0201,tr0211,tr0221,tr0301,tr0311,tr0321,tr0401,tr0411,tr0421,tr0501,tr0511,tr0521,tr0601,tr0611"}},
      {"b 0", 20, {"music.artist:12:ar00,ar01,ar02,ar03,ar05,ar06,ar07,ar09,ar10,ar11,ar04,ar08", "music.track:144:tr0002,tr0012,tr0022,tr0102,tr0112,tr0122,tr0202,tr0212,tr0222,tr0302,tr0000,tr0010,tr0020,tr0100,tr0110,tr0120,tr0200,tr0210,tr0220,tr0300", "music.album:38:al000,al030,al060,al090,rare,press,al010,al020,al040,al050,al070,al080,al100,al110,al001,al002,al011,al012,al021,al022"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    // Compares the groups alone, since the reads vary from query to query.
    EXPECT_EQ(search(c.q, c.limit).groups, c.groups);
  }
}

// The gate is open only while no scan is active and both queues are idle, so the test closes it by
// one cause at a time.
TEST_F(LibrarySearchTest, WriteGate) {
  auto ready = search_->librarySearchIndexWriteReady(bg);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  scanning_ = true;
  // value_or(true) turns a failed check into an open gate, so an error cannot pass for a closed
  // one.
  EXPECT_FALSE(search_->librarySearchIndexWriteReady(bg).value_or(true));
  scanning_ = false;
  // Checks the queue tables and their key columns first, so that a renamed one is reported here by
  // name.
  for (std::string_view table : {"metadata_queue", "enrich_queue"}) {
    SCOPED_TRACE(table);
    std::string fileOrEntity = table == "metadata_queue" ? "file_id" : "entity_id";
    auto cols = one(fmt::format("SELECT group_concat(name) FROM pragma_table_info('{}')", table));
    ASSERT_NE(cols.find(fileOrEntity), std::string::npos) << cols;
  }
  // A pending enrichment job closes the gate; the analysis queue does not
  // matter.
  exec(
      "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
      "VALUES('e','music.artist','E','t','t')");
  // The timestamp columns are filled in only if the table has them. The column list and the value
  // list below use the same test, which keeps their counts equal.
  auto cols = one("SELECT group_concat(name) FROM pragma_table_info('enrich_queue')");
  exec(
      fmt::format("INSERT INTO enrich_queue(id, entity_id, status{}) VALUES('j', 'e', 'pending'{})",
                  cols.find("created_at") != std::string::npos ? ", created_at, updated_at" : "",
                  cols.find("created_at") != std::string::npos ? ", 't', 't'" : ""));
  EXPECT_FALSE(search_->librarySearchIndexWriteReady(bg).value_or(true));
  // Without a store the gate reads as closed and is not an error, whereas a search with text in it
  // fails.
  LibrarySearch noStore(LibrarySearchServices{});
  EXPECT_FALSE(noStore.librarySearchIndexWriteReady(bg).value_or(true));
  EXPECT_FALSE(noStore.librarySearch(bg, "x", 20));
  EXPECT_EQ(noStore.librarySearch(bg, "x", 20).error().message(), "search: store unavailable");
}

TEST_F(LibrarySearchTest, StartupRefreshIndexesOnceTheDelayHasPassed) {
  // A shorter delay than the program's, so that the test does not wait
  // out 2 s.
  constexpr auto kDelay = std::chrono::milliseconds(200);
  makeSearch(kDelay);
  // 250 rows take the refresh at least three batches of 100, so its loop has to go round. It is
  // also more than a search would index inline.
  tracks(250);
  auto c = base::WithCancel(bg);
  // Read before scheduling, so the time measured includes the whole delay and cannot come out
  // shorter than it.
  const auto start = std::chrono::steady_clock::now();
  search_->scheduleLibrarySearchIndexRefresh(c.ctx);
  // The count reads "<no row>" until the refresh has made the tables. The 300 s are an upper
  // bound; the wait ends as soon as the count is right.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return one("SELECT COUNT(*) FROM orvane_entity_search_meta") == "250"; }, 300s))
      << "the start-up refresh never indexed the 250 tracks";
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "250");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
  c.cancel();
}

TEST_F(LibrarySearchTest, StartupRefreshStopsAtAClosedGate) {
  makeSearch(std::chrono::milliseconds(1));
  tracks(5);
  // Set before scheduling, so the refresh finds the gate closed at its first check. It makes the
  // schema before that check, which is why the tables appear but stay empty.
  scanning_ = true;
  search_->scheduleLibrarySearchIndexRefresh(bg);
  EXPECT_TRUE(testing::WaitUntil([&] { return searchTablesExist(); }))
      << "the start-up refresh never made the schema";
  // The refresh has ended by itself at the closed gate.
  EXPECT_TRUE(search_->waitIdleForTest(testing::kPatience)) << "the start-up refresh never ended";
  // Zero means the refresh waited its delay out and ended at the gate, not through a cancellation.
  EXPECT_EQ(search_->startupDelaysCutShortForTest(), 0);
  EXPECT_TRUE(searchTablesExist());
  EXPECT_EQ(one("SELECT COUNT(*) FROM orvane_entity_search_meta"), "0");
}

TEST_F(LibrarySearchTest, ShutdownDuringTheDelayTouchesNothing) {
  tracks(5);
  search_->scheduleLibrarySearchIndexRefresh(bg);
  // Waits until the refresh thread is inside its delay, so that the stop below interrupts the wait
  // itself and not the time before it.
  ASSERT_TRUE(testing::WaitUntil([&] { return search_->inStartupDelayForTest() == 1; }))
      << "the start-up refresh never began its delay";
  search_->stop();
  // The stop cut the delay short instead of waiting it out.
  EXPECT_EQ(search_->startupDelaysCutShortForTest(), 1);
  // stop returns after the refresh has ended, so the count is already back to 0 without polling.
  EXPECT_EQ(search_->inStartupDelayForTest(), 0);
  EXPECT_FALSE(searchTablesExist());
  // Nothing starts after the stop: no refresh is even scheduled.
  search_->scheduleLibrarySearchIndexRefresh(bg);
  // Fails with the cancellation, as a stopped search refuses new batches before they reach the
  // store.
  EXPECT_FALSE(search_->refreshLibrarySearchIndexBatch(bg, 100));
  // A wait of zero succeeds only if nothing is running: the second schedule returned before it
  // counted itself in.
  EXPECT_TRUE(search_->waitIdleForTest(std::chrono::seconds(0)));
  EXPECT_EQ(search_->inStartupDelayForTest(), 0);
  EXPECT_FALSE(searchTablesExist());
}

}  // namespace library_search
}  // namespace
}  // namespace orvane::server
