/*
 * Runs the IMDb index lookups against small index files built from rows given in code. The large
 * group shares one file and one store, whose rows are chosen so that each lookup decision has its
 * own titles; the tests for credits, episodes and stored genres build files of their own. Expected
 * results are title identifiers, with an empty string for "not found". Further tests check the
 * query plans of the SQL texts, lookups from many threads, and that a missing index or a cancelled
 * context gives empty results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "dumpingest/testing/index_testing.h"
#include "imdbds/lookups.h"
#include "imdbds/store.h"
#include "imdbds/testing/index_fixture.h"

namespace orvane::imdbds {
namespace {

using testing::IndexFile;
using testing::IndexRows;

// One index for every lookup case: each group of rows below shows one
// decision of the lookups.
IndexRows lookupRows() {
  // The expected matches follow from the score: 95 plus the vote class for the exact year, or 70
  // plus the class without a year, where classes below 3 do not count. Classes 2, 3, 4 and 5 start
  // at 100, 1,000, 10,000 and 100,000 votes. Changing a vote count or year here can therefore turn
  // a winner into a tie, so check the match tables below with it.
  IndexRows rows;
  auto film = [&](std::string id, std::string title, int64_t year, int64_t votes,
                  std::string type = "movie") {
    rows.titles.push_back({id, type, title, year});
    // With 0 votes the title gets no ratings row at all, which is how an unrated title looks in
    // the index.
    if (votes > 0) rows.ratings.push_back({id, 7.1, votes});
  };
  // Only the exact year counts.
  film("tt0100001", "Year Film", 1998, 5000);
  // Both films have the same votes, so the year alone decides between them; 1999 lies between the
  // two and must find neither.
  film("tt0100002", "Year Film", 2000, 5000);
  // Without a year: 1,000 votes count, 999 do not; equal vote classes tie.
  film("tt0100003", "Few Votes", 2003, 999);
  // 1,000 votes give class 3 and a score of 73 without a year. The 999 votes above give class 2
  // and do not count, but with the year 2003 that film scores 97.
  film("tt0100004", "Enough Votes", 2004, 1000);
  film("tt0100005", "Class Three", 2005, 1000);
  // 1,000 and 9,999 votes are both class 3, so the two films tie at 73 and neither is returned,
  // although one has nine times the votes.
  film("tt0100006", "Class Three", 2006, 9999);
  film("tt0100007", "Class Four", 2007, 10000);
  // One vote less than the film above puts this one in class 3: 73 against 74, so there is no tie.
  film("tt0100008", "Class Four", 2008, 9999);
  // A tie at 100 passes to the next key variant ...
  film("tt0100010", "Twin Peak", 2010, 100000);
  film("tt0100011", "Twin Peak", 2010, 200000);
  // Reached only because the two films above tie at 100. Its own votes give class 0, but the exact
  // year still makes 95, and it is alone under its key.
  film("tt0100012", "The Twin Peak", 2010, 50);
  // ... and then to the aliases.
  film("tt0100013", "Double Bill", 2011, 150000);
  film("tt0100014", "Double Bill", 2011, 100000);
  // Unrated, so it scores 95 for the year 2011. That is less than the 100 of the two tied films,
  // but the alias search starts afresh and does not compare with them.
  film("tt0100015", "Something Else", 2011, 0);
  rows.akas.push_back({"tt0100015", "Double Bill"});
  // The original title's key.
  rows.titles.push_back(
      {"tt0100020", "movie", "The Lives of Others", 2006, "", "Das Leben der Anderen"});
  // A regional title; an alias of two films counts only when one of them
  // counts for the year, whatever their votes; a series carrying it does
  // not take part.
  film("tt0100021", "Spirited Away", 2001, 800000);
  rows.akas.push_back({"tt0100021", "Le Voyage de Chihiro"});
  film("tt0100022", "Alpha Film", 2012, 50000);
  // For 2012 only the film above counts and for 2013 only this one, so the shared alias is clear.
  // Without a year they score 74 and 73; a search by score would take the first, but for films a
  // second counting title means no match.
  film("tt0100023", "Beta Film", 2013, 5000, "tvMovie");
  // Same alias and year as the first film and more votes. The film query leaves it out by its
  // kind, while MatchSeries finds it for 2012.
  film("tt0100024", "Gamma Series", 2012, 90000, "tvSeries");
  for (const char* id : {"tt0100022", "tt0100023", "tt0100024"}) {
    rows.akas.push_back({id, "Shared Alias"});
  }
  // A local title with an article finds the stored title without it.
  film("tt0100030", "Matrix", 1999, 2000000);
  // Kinds: a tvShort is a series; an episode is neither.
  film("tt0200001", "Tiny Toon", 1990, 3000, "tvShort");
  // tvEpisode is in neither list of kinds, so this title must stay unfound in both searches.
  film("tt0200002", "Lonely Episode", 2000, 3000, "tvEpisode");
  // Series aliases are decided by score.
  film("tt0200010", "Workplace US", 2005, 150000, "tvSeries");
  // Class 3 against class 5 for the title above. Without a year the alias gives 75 against 73 and
  // the first wins, where the same pair as films would give no match.
  film("tt0200011", "Workplace UK", 2001, 5000, "tvSeries");
  rows.akas.push_back({"tt0200010", "Workplace"});
  rows.akas.push_back({"tt0200011", "Workplace"});
  film("tt0200012", "Quarrel One", 2002, 2000, "tvSeries");
  // 2,000 and 3,000 votes are the same class, so without a year the two tie at 73. The year 2003
  // leaves only this one, with 98.
  film("tt0200013", "Quarrel Two", 2003, 3000, "tvMiniSeries");
  rows.akas.push_back({"tt0200012", "Quarrel"});
  rows.akas.push_back({"tt0200013", "Quarrel"});
  return rows;
}

// The index is built once for the suite and shared by its tests. They only read from it, so their
// order does not matter; a test that changed the file would affect the others.
class LookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    file_ = new IndexFile(lookupRows());
    ASSERT_FALSE(file_->error()) << file_->error().message();
    // release hands the store over to the static pointer, and TearDownTestSuite deletes it.
    store_ = Store::Open(file_->path()).release();
    // Without this check a store with no usable index would make the "not found" cases pass for
    // the wrong reason.
    ASSERT_TRUE(store_->Ready());
  }
  static void TearDownTestSuite() {
    // The store goes first, since it was opened on the file that the next line gives up.
    delete store_;
    delete file_;
  }

  static inline IndexFile* file_ = nullptr;
  static inline Store* store_ = nullptr;
  base::Context ctx_ = base::Context::Background();
};

struct MatchCase {
  std::string title;
  int64_t year;
  std::string want;  // "" for not found
};

// The message reads got->Tconst only when the expectation fails, which is when there is a title.
// ASSERT_TRUE leaves this helper before an empty result is read, and the calling test goes on with
// its next case.
void checkMatch(const std::optional<Title>& got, const std::string& want) {
  if (want.empty()) {
    EXPECT_FALSE(got) << "found " << got->Tconst;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Tconst, want);
  }
}

// A year of 0 or below means that no year is known, so -1 gives the same film as 0. The key
// ignores case, repeated spaces and punctuation, as "das leben  der anderen!" shows.
TEST_F(LookupTest, MatchMovie) {
  const MatchCase cases[] = {
      {"Year Film", 1999, ""},
      {"Year Film", 1998, "tt0100001"},
      {"Year Film", 2000, "tt0100002"},
      {"Few Votes", 0, ""},
      {"Few Votes", 2003, "tt0100003"},
      {"Enough Votes", 0, "tt0100004"},
      {"Enough Votes", -1, "tt0100004"},
      {"Class Three", 0, ""},
      {"Class Four", 0, "tt0100007"},
      {"Twin Peak", 2010, "tt0100012"},
      {"Double Bill", 2011, "tt0100015"},
      {"Das Leben der Anderen", 2006, "tt0100020"},
      {"das leben  der anderen!", 2006, "tt0100020"},
      {"Le Voyage de Chihiro", 2001, "tt0100021"},
      {"Le Voyage de Chihiro", 0, "tt0100021"},
      {"Shared Alias", 2012, "tt0100022"},
      {"Shared Alias", 2013, "tt0100023"},
      {"Shared Alias", 0, ""},
      {"The Matrix", 1999, "tt0100030"},
      {"Tiny Toon", 1990, ""},
      {"Lonely Episode", 2000, ""},
      {"Workplace US", 2005, ""},
      {"!!!", 0, ""},
      {"", 0, ""},
      {"東京物語", 0, ""},
  };
  for (const MatchCase& c : cases) {
    // Several titles appear with more than one year, so the trace names both.
    SCOPED_TRACE(c.title + " " + std::to_string(c.year));
    checkMatch(store_->MatchMovie(ctx_, c.title, c.year), c.want);
  }
}

// The same search with the series kinds. It differs from the film search at the aliases: here a
// shared alias goes to the best score, and only a tie gives nothing.
TEST_F(LookupTest, MatchSeries) {
  const MatchCase cases[] = {
      {"Tiny Toon", 1990, "tt0200001"},
      {"Tiny Toon", 0, "tt0200001"},
      {"Workplace", 0, "tt0200010"},
      {"Workplace", 2001, "tt0200011"},
      {"Workplace", 2005, "tt0200010"},
      {"Workplace", 2003, ""},
      {"Quarrel", 0, ""},
      {"Quarrel", 2003, "tt0200013"},
      {"Shared Alias", 2012, "tt0100024"},
      {"Spirited Away", 2001, ""},
      {"Lonely Episode", 2000, ""},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.title + " " + std::to_string(c.year));
    checkMatch(store_->MatchSeries(ctx_, c.title, c.year), c.want);
  }
}

// Spaces and tabs around the identifier are trimmed. The upper-case, short, lettered and empty
// ones are refused before any query, while "tt0999999" has the right form and simply has no row.
TEST_F(LookupTest, TitleByTconst) {
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"tt0100004", "tt0100004"},
      {" tt0100004\t", "tt0100004"},
      {"TT0100004", ""},
      {"tt123", ""},
      {"tt01000a4", ""},
      {"tt0999999", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    checkMatch(store_->TitleByTconst(ctx_, c.id), c.want);
  }
}

TEST_F(LookupTest, TitleFields) {
  auto rated = store_->TitleByTconst(ctx_, "tt0100004");
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->Type, "movie");
  EXPECT_EQ(rated->TitleText, "Enough Votes");
  EXPECT_EQ(rated->Year, 2004);
  EXPECT_DOUBLE_EQ(rated->Rating, 7.1);
  EXPECT_EQ(rated->Votes, 1000);
  // Role is no column of the title query, so a lookup by identifier leaves it empty.
  EXPECT_EQ(rated->Role, "");

  auto unrated = store_->TitleByTconst(ctx_, "tt0100015");
  ASSERT_TRUE(unrated);
  // There is no ratings row for this title. The outer join keeps the title, and the missing
  // numbers read as 0.
  EXPECT_EQ(unrated->Rating, 0);
  EXPECT_EQ(unrated->Votes, 0);
}

// Lookups from many threads at once share the index and each sees the
// whole answer (more threads than the store keeps connections).
TEST_F(LookupTest, ConcurrentLookups) {
  // The threads only count their wrong answers; the one expectation runs after they have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const base::Context ctx = base::Context::Background();
      for (int j = 0; j < 50; ++j) {
        // This title takes the longest way through the search: a tie among the titles and then the
        // alias query, several queries under one read lock.
        auto film = store_->MatchMovie(ctx, "Double Bill", 2011);
        auto series = store_->MatchSeries(ctx, "Workplace", 0);
        auto title = store_->TitleByTconst(ctx, "tt0100004");
        // The checks for an empty result come first in the chain, so no missing title is read.
        if (!film || film->Tconst != "tt0100015" || !series || series->Tconst != "tt0200010" ||
            !title || title->Votes != 1000) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LookupGenresTest, StoredGenresReadBack) {
  // Stores a genre text with an empty part, a repeat, a space and the "\\N" mark, to show that the
  // cleaning is done on reading.
  IndexFile file(
      {.titles = {{"tt0000001", "movie", "Genre Film", 2000, "Drama,,Drama, Comedy,\\N"}}});
  ASSERT_FALSE(file.error()) << file.error().message();
  auto store = Store::Open(file.path());
  auto t = store->TitleByTconst(base::Context::Background(), "tt0000001");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Genres, (std::vector<std::string>{"Drama", "Comedy"}));
}

// A part is trimmed, then dropped when it is empty, "\\N" or already seen; the rest keep the order
// in which they first appear.
TEST(SplitGenresTest, Cases) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\\N", {}},
      {"Drama", {"Drama"}},
      {"Drama,,Drama, Comedy", {"Drama", "Comedy"}},
      {" Sci-Fi , Action ,", {"Sci-Fi", "Action"}},
      {",,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitGenres(c.in), c.want);
  }
}

// After trimming, an identifier is "tt" and 6 to 9 digits. The cases sit on both sides of these
// limits: 6 and 9 digits pass, 5 and 10 fail.
TEST(ValidTconstTest, Cases) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"tt123456", true},      {"tt123456789", true}, {" tt0111161 ", true}, {"tt12345", false},
      {"tt1234567890", false}, {"TT0111161", false},  {"nm0111161", false},  {"tt01111a1", false},
      {"tt", false},           {"", false},           {"tt-111161", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validTconst(c.in), c.want);
  }
}

// A title with 26 billed people, the first of whom has no person row.
IndexRows creditRows() {
  IndexRows rows;
  rows.titles.push_back({"tt0300001", "movie", "Crowded", 2015});
  for (int i = 1; i <= 26; ++i) {
    // Pads the number to seven digits, so 9 gives "nm0000009" and 10 gives "nm0000010".
    const std::string id = "nm" + std::string(i < 10 ? "000000" : "00000") + std::to_string(i);
    // Billed in reverse of insertion, so the order comes from ordering.
    rows.principals.push_back({"tt0300001", id, i == 2 ? "actress" : "actor", 27 - i,
                               i == 25 ? R"(["Hero","Narrator"])" : ""});
    // Person 26 has ordering 27 - 26 = 1, so the missing person is the one billed first, where a
    // limit always reaches it.
    if (i != 26) rows.people.push_back({id, "Person " + std::to_string(i), 1900 + i, 0});
  }
  return rows;
}

// A limit below 1 means 24. The query then gives orderings 1 to 24, and the first is dropped for
// its missing person, which leaves 2 to 24: 23 credits. A limit of 1 gives nothing at all for the
// same reason.
TEST(CreditsTest, BillingOrderLimitAndMissingPeople) {
  IndexFile file(creditRows());
  ASSERT_FALSE(file.error()) << file.error().message();
  auto store = Store::Open(file.path());
  const base::Context ctx = base::Context::Background();

  const struct {
    int64_t limit;
    std::vector<int64_t> orderings;
  } cases[] = {
      // The limit applies before people without a row are dropped.
      {0, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {-5, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {3, {2, 3}},
      {1, {}},
      {100, {2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
             15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<int64_t> got;
    for (const Credit& cr : store->Credits(ctx, "tt0300001", c.limit)) got.push_back(cr.Ordering);
    EXPECT_EQ(got, c.orderings);
  }

  auto credits = store->Credits(ctx, "tt0300001", 2);
  // Limit 2 takes orderings 1 and 2, and only the second has a person: number 25, as 27 - 25 = 2.
  ASSERT_EQ(credits.size(), 1u);
  EXPECT_EQ(credits[0].Nconst, "nm0000025");
  EXPECT_EQ(credits[0].Name, "Person 25");
  EXPECT_EQ(credits[0].Category, "actor");
  EXPECT_EQ(credits[0].Characters, R"(["Hero","Narrator"])");
  EXPECT_EQ(credits[0].BirthYear, 1925);
  EXPECT_EQ(credits[0].DeathYear, 0);

  // The empty identifier returns before any query; the unknown one on the next line runs the query
  // and finds no rows.
  EXPECT_TRUE(store->Credits(ctx, "", 0).empty());
  EXPECT_TRUE(store->Credits(ctx, "tt0999999", 0).empty());
}

// One series whose seasons hold the cases: a season 0, two episodes of season 1 with the same
// title key ("Pilot" and "Pilot!"), and an episode that can be found by its primary, original and
// alternative title.
IndexRows episodeRows() {
  IndexRows rows;
  rows.titles = {
      {"tt0400001", "tvSeries", "Long Show", 2008},
      {"tt0400101", "tvEpisode", "Special Night", 2008},
      {"tt0400102", "tvEpisode", "Pilot", 2009},
      {"tt0400103", "tvEpisode", "Pilot!", 2009},
      {"tt0400104", "tvEpisode", "Departures", 2009, "", "Abfahrt"},
      {"tt0400106", "tvEpisode", "Homecoming", 2010},
  };
  rows.episodes = {
      {"tt0400101", "tt0400001", 0, 1},
      {"tt0400102", "tt0400001", 1, 1},
      {"tt0400103", "tt0400001", 1, 2},
      {"tt0400104", "tt0400001", 1, 3},
      // An episode row whose title is not in the index.
      {"tt0400105", "tt0400001", 1, 4},
      {"tt0400106", "tt0400001", 2, 1},
  };
  rows.akas = {{"tt0400104", "Leaving Home"}};
  return rows;
}

// Season 0 is valid, but episode 0 and season -1 are refused before the query. Episode 4 of season
// 1 has its numbers in the index but no title row, so the join finds nothing, the same answer as
// for episode 9, which is not there at all.
TEST(EpisodeTest, ByNumbers) {
  IndexFile file(episodeRows());
  ASSERT_FALSE(file.error()) << file.error().message();
  auto store = Store::Open(file.path());
  const struct {
    std::string parent;
    int64_t season, episode;
    std::string want;
  } cases[] = {
      {"tt0400001", 0, 1, "tt0400101"},
      {"tt0400001", 1, 3, "tt0400104"},
      {"tt0400001", 2, 1, "tt0400106"},
      {"tt0400001", 1, 0, ""},
      {"tt0400001", -1, 1, ""},
      {"tt0400001", 1, 4, ""},
      {"tt0400001", 1, 9, ""},
      {"tt0400002", 1, 1, ""},
      {"", 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent + " " + std::to_string(c.season) + "x" + std::to_string(c.episode));
    checkMatch(store->Episode(base::Context::Background(), c.parent, c.season, c.episode), c.want);
  }
}

// A title counts only when exactly one episode of the season carries its key; there are no votes
// or years to decide between two. The parent identifier is trimmed and checked here, so "tt04" and
// "TT0400001" find nothing.
TEST(EpisodeTest, ByTitle) {
  IndexFile file(episodeRows());
  ASSERT_FALSE(file.error()) << file.error().message();
  auto store = Store::Open(file.path());
  const struct {
    std::string parent;
    int64_t season;
    std::string title;
    std::string want;
  } cases[] = {
      // Two episodes of the season share the key.
      {"tt0400001", 1, "Pilot", ""},
      {"tt0400001", 1, "Departures", "tt0400104"},
      {"tt0400001", 1, "leaving home", "tt0400104"},
      {"tt0400001", 1, "Abfahrt", "tt0400104"},
      {" tt0400001 ", 1, "Departures", "tt0400104"},
      {"tt0400001", 0, "Special Night", "tt0400101"},
      {"tt0400001", 2, "Departures", ""},
      {"tt0400001", 2, "Homecoming", "tt0400106"},
      // No article variants.
      {"tt0400001", 2, "The Homecoming", ""},
      {"tt0400001", -1, "Departures", ""},
      {"tt0400001", 1, "???", ""},
      {"tt04", 1, "Departures", ""},
      {"TT0400001", 1, "Departures", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent + " " + std::to_string(c.season) + " " + c.title);
    checkMatch(store->EpisodeByTitle(base::Context::Background(), c.parent, c.season, c.title),
               c.want);
  }
}

// Each lookup reads through its index, never a whole table. The index has
// no statistics (a build runs no ANALYZE), so the plan here is the plan on
// a full-size index.
TEST(LookupPlanTest, EachQueryUsesItsIndex) {
  IndexFile file(episodeRows());
  ASSERT_FALSE(file.error()) << file.error().message();

  // The names that must appear in each plan. A match by title needs two, one for each side of its
  // union: the primary and the original key.
  const std::map<std::string, std::vector<std::string>> want = {
      {"titleByTconst", {"sqlite_autoindex_titles_1"}},
      {"matchMovie", {"idx_titles_norm_type", "idx_titles_norm_orig_type"}},
      {"matchSeries", {"idx_titles_norm_type", "idx_titles_norm_orig_type"}},
      {"akasMovie", {"idx_akas_norm_kind"}},
      {"akasSeries", {"idx_akas_norm_kind"}},
      {"episode", {"idx_episodes_parent"}},
      {"episodeByTitle", {"idx_episodes_parent"}},
      {"credits", {"PRIMARY KEY"}},
  };
  const std::vector<LookupQueryText> queries = LookupQueryTexts();
  // Together with the lookup by name in the loop, this makes a new query fail here until its index
  // is added to want.
  ASSERT_EQ(queries.size(), want.size());
  for (const LookupQueryText& q : queries) {
    SCOPED_TRACE(q.name);
    // Counts the question marks in the text against the stated number. For films that is 2 + 2 * 5
    // = 12 in the title query and 1 + 5 = 6 in the alias query, so both follow the list of kinds.
    EXPECT_EQ(static_cast<size_t>(std::count(q.sql.begin(), q.sql.end(), '?')), q.args);
    const std::string plan = dumpingest::testing::QueryPlan(file.path(), q.sql, q.args);
    SCOPED_TRACE(plan);
    // Must hold before want.at below, which throws for a name it does not have.
    ASSERT_TRUE(want.count(q.name));
    for (const std::string& index : want.at(q.name)) {
      EXPECT_NE(plan.find(index), std::string::npos) << index;
    }
    // Only the materialised union is scanned.
    for (size_t at = plan.find("SCAN "); at != std::string::npos; at = plan.find("SCAN ", at + 1)) {
      // m is the name the queries give to their union. The line break is part of the comparison,
      // so a longer name that starts with m does not pass.
      EXPECT_EQ(plan.compare(at, 7, "SCAN m\n"), 0);
    }
  }
}

// Opening a path that does not exist still gives a store that can be asked. The arguments are ones
// the other tests find, so the empty answers come from the missing index and not from the input
// checks.
TEST(LookupWithoutIndexTest, NothingFound) {
  auto store = Store::Open("/nonexistent/imdb-lookups/imdb.db");
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(store->TitleByTconst(ctx, "tt0100004"));
  EXPECT_FALSE(store->MatchMovie(ctx, "Enough Votes", 0));
  EXPECT_FALSE(store->MatchSeries(ctx, "Tiny Toon", 0));
  EXPECT_TRUE(store->Credits(ctx, "tt0300001", 0).empty());
  EXPECT_FALSE(store->Episode(ctx, "tt0400001", 1, 1));
  EXPECT_FALSE(store->EpisodeByTitle(ctx, "tt0400001", 1, "Departures"));
}

TEST(LookupCancelledTest, NothingFound) {
  IndexFile file(episodeRows());
  ASSERT_FALSE(file.error()) << file.error().message();
  auto store = Store::Open(file.path());
  auto cancelable = base::WithCancel(base::Context::Background());
  // Cancelled before the first lookup, so the queries fail. The lookups have no error result: a
  // failed query looks like "not found", although each of these titles is in the index.
  cancelable.cancel();
  EXPECT_FALSE(store->TitleByTconst(cancelable.ctx, "tt0400104"));
  EXPECT_FALSE(store->Episode(cancelable.ctx, "tt0400001", 1, 3));
  EXPECT_FALSE(store->EpisodeByTitle(cancelable.ctx, "tt0400001", 1, "Departures"));
  EXPECT_FALSE(store->MatchSeries(cancelable.ctx, "Long Show", 2008));
}

}  // namespace
}  // namespace orvane::imdbds
