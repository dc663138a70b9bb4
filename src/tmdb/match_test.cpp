/*
 * Runs the chosen candidates and credit rules of the TMDB code against small hand-made tables,
 * without any request. The title cases are written once as films, then copied into series records,
 * so bestMovieMatch and bestTVMatch must both give the expected id. Persons, companies and credit
 * roles have tables or lists of their own. An expected id of 0 means that no candidate was
 * accepted, because the match functions then return an empty record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmdb/provider.h"

namespace orvane::tmdb {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace match_cases {

tmdbMovieSearchResult film(int64_t id, std::string title, std::string date, double popularity,
                           std::string original = "") {
  tmdbMovieSearchResult c;
  c.id = id;
  c.title = std::move(title);
  c.originalTitle = std::move(original);
  c.releaseDate = std::move(date);
  c.popularity = popularity;
  return c;
}

// Maps title to name, original title to original name and release date to first air date, the
// three pairs that the two match functions read through their accessors.
tmdbTVSearchResult series(const tmdbMovieSearchResult& f) {
  tmdbTVSearchResult c;
  c.id = f.id;
  c.name = f.title;
  c.originalName = f.originalTitle;
  c.firstAirDate = f.releaseDate;
  c.popularity = f.popularity;
  return c;
}

// Films and series follow one rule: each case is asked of both.
TEST(TMDbMatchTest, TitleCandidates) {
  struct Case {
    std::string name;
    std::vector<tmdbMovieSearchResult> candidates;
    std::string title;
    int64_t year;
    int64_t want;
  };
  // With a year the base score is 95, so popularities 30 and 40 both give 99 and the first listed
  // stays, while 2 and 120 give 97 and 100. The candidate without id scores 100, yet the later one
  // with 95 replaces it, because a best with id 0 gives way whatever its score.
  const Case cases[] = {
      {"two of one title, popularities 50 and 8: neither (74, 73)",
       {film(1, "Blue Harbour", "", 50), film(2, "Blue Harbour", "", 8)},
       "Blue Harbour",
       0,
       0},
      {"popularities 150 and 8: the first (75)",
       {film(1, "Blue Harbour", "", 150), film(2, "Blue Harbour", "", 8)},
       "Blue Harbour",
       0,
       1},
      {"a lone original-title match at popularity 0 (70)",
       {film(3, "Havn", "", 0, "Blue Harbour!"), film(4, "Blue Harbour Nights", "", 500)},
       "blue harbour",
       0,
       3},
      {"the wanted year refuses another",
       {film(5, "Blue Harbour", "1998-01-01", 500), film(6, "Blue Harbour", "1999-02-02", 0)},
       "Blue Harbour",
       1999,
       6},
      {"the wanted year alone in another year: none",
       {film(5, "Blue Harbour", "1998-01-01", 500)},
       "Blue Harbour",
       1999,
       0},
      {"no date is another year", {film(5, "Blue Harbour", "", 500)}, "Blue Harbour", 1999, 0},
      {"equal scores: the first listed",
       {film(7, "Blue Harbour", "1999", 30), film(8, "Blue Harbour", "1999", 40)},
       "Blue Harbour",
       1999,
       7},
      {"a higher popularity band wins",
       {film(7, "Blue Harbour", "1999", 2), film(8, "Blue Harbour", "1999", 120)},
       "Blue Harbour",
       1999,
       8},
      {"a contained title never qualifies",
       {film(9, "Blue Harbour Nights", "", 900)},
       "Blue Harbour",
       0,
       0},
      {"an empty title matches nothing", {film(9, "", "", 900)}, " !! ", 0, 0},
      {"a candidate without id gives way",
       {film(0, "Blue Harbour", "1999", 900), film(10, "Blue Harbour", "1999", 0)},
       "Blue Harbour",
       1999,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestMovieMatch(c.candidates, c.title, c.year).id, c.want);
    // The copies keep the order of the films, on which the equal-score case depends.
    std::vector<tmdbTVSearchResult> shows;
    for (const auto& f : c.candidates) shows.push_back(series(f));
    EXPECT_EQ(bestTVMatch(shows, c.title, c.year).id, c.want);
  }
}

TEST(TMDbMatchTest, PersonCandidates) {
  struct Case {
    std::string name;
    std::vector<tmdbPersonSearchResult> candidates;
    std::string wanted;
    int64_t want;
  };
  // Equal names score 100, one name within the other 30, and a sound or music department adds 20;
  // 20 is enough. The two Pia Grays therefore score 100 and 120, and the later one wins.
  const Case cases[] = {
      {"a name that only contains the wanted one (30)",
       {{1, "Pia Gray Jr", "Acting", ""}},
       "Pia Gray",
       1},
      {"no containment, acting (0)", {{2, "Tom Reed", "Acting", ""}}, "Pia Gray", 0},
      {"no containment, sound (20)", {{3, "Tom Reed", "Sound", ""}}, "Pia Gray", 3},
      {"the music department wins over an equally named actor",
       {{4, "Pia Gray", "Acting", ""}, {5, " pia  GRAY ", "Music", ""}},
       "Pia Gray",
       5},
      {"equal scores: the first",
       {{6, "Pia Gray", "Acting", ""}, {7, "Pia Gray", "Acting", ""}},
       "Pia Gray",
       6},
      {"none", {}, "Pia Gray", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestPersonMatch(c.candidates, c.wanted).id, c.want);
  }
}

TEST(TMDbMatchTest, CompanyCandidates) {
  const std::vector<tmdbCompanySearchResult> found = {
      {40, "North", ""}, {41, "Northlight Pictures Ltd", ""}, {42, "Northlight Pictures", ""}};
  EXPECT_EQ(bestCompanyMatch(found, "Northlight Pictures").id, 42);
  // Both Northlight companies contain this name, so the expected id also fixes which of the two is
  // preferred.
  EXPECT_EQ(bestCompanyMatch(found, "Northlight").id, 41);
  EXPECT_EQ(bestCompanyMatch(found, "Southlight").id, 0);
  EXPECT_EQ(bestCompanyMatch(found, "").id, 0);
}

TEST(TMDbMatchTest, PersonCreditTypes) {
  struct Case {
    std::string role;
    std::string movie;
    std::string tv;
  };
  // Several roles contain words of more than one rule, so these cases pin the order of the rules:
  // "Music Director" must count as music before "director" is tried.
  const Case cases[] = {
      {"Himself", "movies.acted_in", "tv.acted_in"},
      {"The Director", "movies.directed", "tv.directed"},
      {"Music Director", "movies.composed", "tv.composed"},
      {"Director of Photography", "movies.cinematography", "tv.cinematography"},
      {"Story Editor", "movies.wrote", "tv.wrote"},
      {"Sound Designer", "movies.acted_in", "tv.acted_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(movieCreditRelType(c.role), c.movie);
    EXPECT_EQ(tvCreditRelType(c.role), c.tv);
  }
  EXPECT_TRUE(tmdbMusicCredit("Music Composer", "Writing"));
  // Here the job holds none of the words and the department alone decides.
  EXPECT_TRUE(tmdbMusicCredit("Assistant", " Sound "));
  EXPECT_TRUE(tmdbMusicCredit("Songs", "Crew"));
  EXPECT_TRUE(tmdbMusicCredit("Original Score", ""));
  EXPECT_FALSE(tmdbMusicCredit("Director", "Directing"));
}

}  // namespace match_cases
}  // namespace
}  // namespace orvane::tmdb
