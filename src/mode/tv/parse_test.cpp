/*
 * Feeds literal paths and names to the television path parser and compares what comes back with
 * hand-written expectations. Whole paths go through ParsePath together with a library root, and
 * expectInfo compares the fields; single names go through ParseEpisodeName, where show, season and
 * episodes are compared. Smaller tests cover season folder names, sort titles and malformed paths
 * that must not throw. The paths are plain text and no test creates the files they name.
 */
#include "mode/tv/parse.h"

#include <gtest/gtest.h>

namespace orvane::mode::tv {
namespace {

// The defaults repeat the "not found" values of PathInfo, so a case names just the fields it
// expects to be set, while those it leaves out are still checked to be unset. An empty Want
// therefore demands that not even a show was found. The tvdb and imdb identifiers have no field
// here; UnwrapsWholeStemAndPrefersFileIDs checks them directly.
struct Want {
  std::string show{};
  int64_t year = 0;
  int64_t season = -1;
  std::vector<int64_t> episodes{};
  std::string title{};
  std::string airDate{};
  bool extra = false;
  std::string resolution{};
  std::string source{};
  std::string tmdb{};
};

// EXPECT instead of ASSERT lets one run report each field that differs. Failures point into this
// function, so callers set a SCOPED_TRACE with the path first.
void expectInfo(const PathInfo& got, const Want& want) {
  EXPECT_EQ(got.show, want.show);
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.season, want.season);
  EXPECT_EQ(got.episodes, want.episodes);
  EXPECT_EQ(got.episodeTitle, want.title);
  EXPECT_EQ(got.airDate, want.airDate);
  EXPECT_EQ(got.extra, want.extra);
  EXPECT_EQ(got.resolution, want.resolution);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.tmdbId, want.tmdb);
}

TEST(ParsePath, WorkedExamples) {
  struct Case {
    std::string path;
    Want want;
    // Kept last so that most cases can leave it out. A root that is itself the show folder, as in
    // the Great Show case, still yields that folder's name as the show.
    std::string root = R"(D:\TV)";
  };
  // Ranges depend on the marker: S01E04-E06 fills in 4, 5, 6, and 2x05-06 gives 5 and 6, but
  // S01E07-08 keeps 7 alone because the second number has no E. S01E01-E02-E03 takes one range and
  // leaves "E03 - Title" as the title. A date turns into season 2021 and episode 3 * 100 + 14 =
  // 314. In ep0304 below Season 3, 03 repeats the season and 04 is the episode. A folder 2019
  // inside a show is skipped, yet 2001 directly below the root is the show.
  const std::vector<Case> cases = {
      {R"(D:\TV\Breaking Point (2008)\Season 01\Breaking Point - S01E01 - Pilot.mkv)",
       {.show = "Breaking Point", .year = 2008, .season = 1, .episodes = {1}, .title = "Pilot"}},
      {R"(D:\TV\Breaking Point (2008)\Season 01\Breaking.Point.S01E02E03.720p.WEB-DL.x264-GRP.mkv)",
       {.show = "Breaking Point",
        .year = 2008,
        .season = 1,
        .episodes = {2, 3},
        .resolution = "720p",
        .source = "WEB-DL"}},
      {R"(D:\TV\Breaking Point (2008)\Season 01\Breaking Point - S01E04-E06 - Finale.mkv)",
       {.show = "Breaking Point",
        .year = 2008,
        .season = 1,
        .episodes = {4, 5, 6},
        .title = "Finale"}},
      {R"(D:\TV\Breaking Point (2008)\Season 01\Breaking Point - S01E07-08 - Title.mkv)",
       {.show = "Breaking Point", .year = 2008, .season = 1, .episodes = {7}, .title = "Title"}},
      {R"(D:\TV\Breaking Point\Season 2\Breaking Point 2x05-06 The Trip.mkv)",
       {.show = "Breaking Point", .season = 2, .episodes = {5, 6}, .title = "The Trip"}},
      {R"(D:\TV\Night Desk\Night Desk 2021-03-14 Guests.mkv)",
       {.show = "Night Desk",
        .season = 2021,
        .episodes = {314},
        .title = "Guests",
        .airDate = "2021-03-14"}},
      {R"(D:\TV\Some Anime\Some Anime - 012 - Title [1080p].mkv)",
       {.show = "Some Anime",
        .season = 1,
        .episodes = {12},
        .title = "Title",
        .resolution = "1080p"}},
      {R"(D:\TV\Some Anime\Some Anime - 12-13 - Title.mkv)",
       {.show = "Some Anime", .season = 1, .episodes = {12, 13}, .title = "Title"}},
      {R"(D:\TV\Some Anime\Some Anime - 2001.mkv)", {.show = "Some Anime"}},
      {R"(D:\TV\Some Anime\[Some Anime - 012].mkv)",
       {.show = "Some Anime", .season = 1, .episodes = {12}}},
      {R"(D:\TV\Some Anime\[Grp] Some Anime - 012 [1080p].mkv)", {}},
      {R"(D:\TV\Harbor Lights (2005) [tmdb-12345]\Season 1\harbor.lights.s01e01.mkv)",
       {.show = "Harbor Lights", .year = 2005, .season = 1, .episodes = {1}, .tmdb = "12345"}},
      {R"(D:\TV\Harbor Lights\Specials\Harbor Lights - Making Of.mkv)",
       {.show = "Harbor Lights", .season = 0}},
      {R"(D:\TV\Harbor Lights\Season 00\Harbor Lights S00E02 Pilot.mkv)",
       {.show = "Harbor Lights", .season = 0, .episodes = {2}, .title = "Pilot"}},
      {R"(D:\TV\Harbor Lights\Extras\Behind the scenes.mkv)",
       {.show = "Harbor Lights", .extra = true}},
      {R"(D:\TV\Harbor Lights\Season 1 Extras\Gag reel.mkv)",
       {.show = "Harbor Lights", .extra = true}},
      // An extras folder inside a season folder belongs to the show above the
      // season folder, not to a show named "Season 1".
      {R"(D:\TV\Harbor Lights\Season 1\Extras\Gag reel.mkv)",
       {.show = "Harbor Lights", .extra = true}},
      {R"(D:\TV\Harbor Lights\Season 1\Episode 07\VTS_01_1.mkv)",
       {.show = "Harbor Lights", .season = 1, .episodes = {7}}},
      {R"(D:\TV\Harbor Lights\Season 2\Harbor Lights E05 Title.mkv)",
       {.show = "Harbor Lights", .season = 2, .episodes = {5}, .title = "Title"}},
      {R"(D:\TV\Harbor Lights\Season 3\ep0304.mkv)",
       {.show = "Harbor Lights", .season = 3, .episodes = {4}}},
      {R"(D:\TV\Harbor Lights\Season 1\Harbor Lights Part 2.mkv)",
       {.show = "Harbor Lights", .season = 1, .episodes = {2}}},
      {R"(D:\TV\Harbor Lights\Harbor Lights 105.mkv)",
       {.show = "Harbor Lights", .season = 1, .episodes = {105}}},
      {R"(D:\TV\Harbor Lights\2019\Harbor Lights - S01E01.mkv)",
       {.show = "Harbor Lights", .season = 1, .episodes = {1}}},
      {R"(D:\TV\2001\Other Show S01E01.mkv)", {.show = "2001", .season = 1, .episodes = {1}}},
      {R"(D:\TV\Season 1\S01E01.mkv)", {.season = 1, .episodes = {1}}},
      {R"(D:\TV\Formula 1\Season 2024\Formula 1 - S2024E05 - Monaco - Qualifying.mkv)",
       {.show = "Formula 1", .season = 2024, .episodes = {5}, .title = "Monaco"}},
      {R"(E:\Shows\Great Show\Season 1\S01E01.mkv)",
       {.show = "Great Show", .season = 1, .episodes = {1}},
       R"(E:\Shows\Great Show)"},
      // Edge cases beyond the worked table.
      {R"(D:\TV\Extras\Gag reel.mkv)", {.show = "Gag reel", .extra = true}},
      {R"(D:\TV\Harbor Lights\Trailers\Featurettes\Teaser.mkv)",
       {.show = "Harbor Lights", .extra = true}},
      {R"(D:\TV\Harbor Lights\Season 1\Harbor Lights - S01E01-E02-E03 - Title.mkv)",
       {.show = "Harbor Lights", .season = 1, .episodes = {1, 2}, .title = "E03 - Title"}},
      {"/srv/tv/Show/Season 1/Show.mkv", {.show = "Show", .season = 1}, "/srv/tv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectInfo(ParsePath(c.path, c.root), c.want);
  }
}

// Without folders to supply a show or season, the name alone decides, so season stays -1 for forms
// such as "e12" that carry just an episode.
TEST(ParseEpisodeName, MarkersRangesAndFallbacks) {
  struct Case {
    std::string name;
    std::string show;
    int64_t season;
    std::vector<int64_t> episodes;
  };
  // Two full markers joined by a dash give their two ends, 1 and 4, not the numbers between; a
  // descending E05-E03 is kept as written. A later S02E05 does not add to the first marker. Month
  // 13 is no date, so the whole name stays the show. The word "ep" lets 2001 count as an episode,
  // which a bare "- 2001" does not, and 0 is no episode. Dots become spaces when the name has no
  // space of its own.
  const std::vector<Case> cases = {
      {"Show S01E01-S01E04", "Show", 1, {1, 4}},
      {"Show S01E05-E03", "Show", 1, {5, 3}},
      {"Show S01E01 S02E05", "Show", 1, {1}},
      {"[S01E01] Show", "Show", -1, {}},
      // The cross form is found even inside brackets; the show is what
      // precedes it.
      {"[1x05] Show", "[", 1, {5}},
      {"Show 2021-13-01 Title", "Show 2021-13-01 Title", -1, {}},
      {"Show - ep 2001", "Show", -1, {2001}},
      {"Show - 0", "Show - 0", -1, {}},
      {"e12", "", -1, {12}},
      {"Some.Show.Title", "Some Show Title", -1, {}},
      {"Some Show.Title", "Some Show.Title", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathInfo got = ParseEpisodeName(c.name);
    EXPECT_EQ(got.show, c.show);
    EXPECT_EQ(got.season, c.season);
    EXPECT_EQ(got.episodes, c.episodes);
  }
}

// The four-digit form is tried only once the folders gave a season. One
// stem is too long for the string's inline buffer and one fits in it, so
// both kinds of storage are exercised.
TEST(ParsePath, FourDigitEpisodeAfterSeasonFolder) {
  struct Case {
    std::string path;
    Want want;
  };
  // In the first stem 03 equals the folder's season 3, so 12 is the episode. No folder lies above
  // the season folder in either path, which is why the stem itself becomes the show.
  const std::vector<Case> cases = {
      {"Season 3/abcdefghijklmnopqrstuvwxyz0312.mkv",
       {.show = "abcdefghijklmnopqrstuvwxyz0312", .season = 3, .episodes = {12}}},
      // The first two digits say season 0, not the folder's season 3: no
      // episode.
      {"S3/S0023", {.show = "S0023", .season = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectInfo(ParsePath(c.path, ""), c.want);
  }
}

TEST(ParsePath, UnwrapsWholeStemAndPrefersFileIDs) {
  // Both pairs of brackets must come off before "- 01" is seen as an episode. The show is then the
  // folder's "Anime", not the "Show" inside the file name.
  PathInfo wrapped = ParsePath(R"(D:\TV\Anime\((Show - 01)).mkv)", R"(D:\TV)");
  EXPECT_EQ(wrapped.show, "Anime");
  EXPECT_EQ(wrapped.episodes, std::vector<int64_t>{1});

  // The file and its show folder disagree on the tvdb identifier, and the file's 2 wins. The imdb
  // one stands on the folder alone and is still kept. Neither tag may remain in the show title.
  PathInfo ids = ParsePath(
      R"(D:\TV\Show [tvdb-1] [imdb-tt0012345]\Season 1\Show S01E01 [tvdb-2].mkv)", R"(D:\TV)");
  EXPECT_EQ(ids.tvdbId, "2");
  EXPECT_EQ(ids.imdbId, "tt0012345");
  EXPECT_EQ(ids.show, "Show");
}

TEST(SeasonFolder, Names) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // Specials must give 0 and not nothing, because callers tell a season of 0 from a folder that is
  // no season folder. Numbers spelled as words and the plural "Seasons" are refused.
  for (const Case& c : std::vector<Case>{{"Season 00", 0},
                                         {"S2", 2},
                                         {"Series 3", 3},
                                         {" specials ", 0},
                                         {"SPECIAL", 0},
                                         {"Season One", std::nullopt},
                                         {"Seasons 2", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SeasonFolder(c.name), c.want);
  }
}

TEST(SortTitle, DropsOneLeadingArticle) {
  EXPECT_EQ(SortTitle("  The Office "), "Office");
  // One article goes, so "An" survives after "A" is dropped. "Theater" below starts with the
  // letters of "the" but not with the word.
  EXPECT_EQ(SortTitle("A An Thing"), "An Thing");
  EXPECT_EQ(SortTitle("Theater"), "Theater");
}

}  // namespace
}  // namespace orvane::mode::tv

namespace orvane::mode::tv {
namespace {

// Asserts just that nothing is thrown; the parsed values are ignored. The inputs include empty and
// unbalanced brackets, a marker without its number, and a twenty-digit season that does not fit in
// int64_t. The range E01-E99999999 would be close to a hundred million episodes if it were filled
// in.
TEST(ParsePath, OddPathsNeverFail) {
  for (const std::string path :
       {"", "/", "\\\\", ".mkv", "[", "(((x)))", "[]", "S01E", "S999999999E999999999.mkv",
        "x/S01E01-E99999999.mkv", "a//b///Season 99999999999999999999/c.mkv", "Show - 1 - .mkv",
        "D:\\TV\\Extras", "2021-00-00.mkv", "{tvdb-}{tmdb-1}.mkv"}) {
    SCOPED_TRACE(path);
    EXPECT_NO_THROW(ParsePath(path, "D:\\TV"));
    // The empty root takes the same inputs through once more without a library folder to strip.
    EXPECT_NO_THROW(ParsePath(path, ""));
  }
}

}  // namespace
}  // namespace orvane::mode::tv
