/*
 * Checks path parsing and sort titles on literal strings, without touching the file system. A
 * table of paths is run through ParsePath and compared as whole results; further tests cover how
 * the library root is located and that malformed paths do not throw. Since ParsePath calls
 * ParseName on the file and its folders, the name rules are exercised through it as well.
 */
#include "mode/movies/parse.h"

#include <gtest/gtest.h>

namespace orvane::mode::movies {
namespace {

// Results are compared with MovieInfo's own equality over all its fields, so a field left out of
// want is asserted to be empty, 0 or false. A row therefore also fails when the parser finds
// something extra, such as an edition in "{collection-Saga}".
TEST(ParsePath, WorkedExamples) {
  const std::string root = R"(D:\Media\Movies)";
  struct Case {
    std::string path;  // below the root unless absolute
    MovieInfo want;
  };
  const std::vector<Case> cases = {
      {R"(Glass Rivers 2049 (2017)\Glass Rivers 2049 (2017).mkv)",
       {.title = "Glass Rivers 2049", .year = 2017}},
      {"The.Long.Road.1999.1080p.BluRay.x264.mkv",
       {.title = "The Long Road", .year = 1999, .resolution = "1080p", .source = "BluRay"}},
      {R"(Iron Gate (1979) {edition-Director's Cut} [imdbid-tt1234567]\Iron Gate (1979) - 4K Remux.mkv)",
       {.title = "Iron Gate",
        .year = 1979,
        .edition = "Director's Cut",
        .resolution = "2160p",
        .source = "Remux",
        .imdbId = "tt1234567"}},
      {R"(Star Saga\Star Saga IV (1977)\Star Saga IV (1977) - CD1.avi)",
       {.title = "Star Saga IV", .year = 1977, .collection = "Star Saga", .part = 1}},
      {R"(Night Harbor (1995)\Behind The Scenes\Making Of.mkv)",
       {.title = "Night Harbor", .year = 1995, .isExtra = true, .extraType = "behindthescenes"}},
      {R"(Night Harbor (1995)\Night Harbor - deleted scenes.mp4)",
       {.title = "Night Harbor", .year = 1995, .isExtra = true, .extraType = "deleted"}},
      {"2012.mkv", {.title = "2012"}},
      {"Old Tale (2010 Remastered).mkv", {.title = "Old Tale (2010 Remastered)"}},
      {"Old Tale (2010 - 1080p BluRay).mkv",
       {.title = "Old Tale", .year = 2010, .resolution = "1080p", .source = "BluRay"}},
      {"Some_Film [2019] 720p WEB-DL.mkv",
       {.title = "Some Film", .resolution = "720p", .source = "WEB-DL"}},
      {"Quiet Town {Extended} (2003).mkv",
       {.title = "Quiet Town {Extended}", .year = 2003, .edition = "Extended"}},
      {"Quiet Town (2003) {tmdb-4567} {Extended}.mkv",
       {.title = "Quiet Town", .year = 2003, .edition = "Extended", .tmdbId = "4567"}},
      {"Quiet Town (2003) Part 2.mkv", {.title = "Quiet Town", .year = 2003, .part = 2}},
      {"Quiet Town Part 2.mkv", {.title = "Quiet Town Part 2"}},
      {"Quiet Town - Part 2.mkv", {.title = "Quiet Town", .part = 2}},
      {"Quiet Town 1984 2003.mkv", {.title = "Quiet Town 1984", .year = 2003}},
      {R"(E:\Films\Sagas\Quiet Town (2003)\Quiet Town.mkv)",
       {.title = "Quiet Town", .year = 2003, .collection = "Sagas"}},
      // Edge cases beyond the worked table.
      {"Film x2010.mkv", {.title = "Film x2010"}},
      {"Film 20101.mkv", {.title = "Film 20101"}},
      // A lone brace group is an edition, even a number.
      {"Film {2010}.mkv", {.title = "Film", .edition = "2010"}},
      {"Night Harbor - Trailer.mkv",
       {.title = "Night Harbor", .isExtra = true, .extraType = "trailer"}},
      {"Night Harbor Trailer.mkv", {.title = "Night Harbor Trailer"}},
      {"Film CD0.mkv", {.title = "Film"}},
      {"Abcd1.mkv", {.title = "Ab", .part = 1}},
      {R"(Trailers\Night Harbor.mkv)",
       {.title = "Night Harbor", .isExtra = true, .extraType = "trailer"}},
      {R"(Quiet Town (2003)\Quiet Town (2003) [tvdb-99].mkv)",
       {.title = "Quiet Town", .year = 2003, .tvdbId = "99"}},
      {R"(Quiet Town (2003)\Other Name (1990).mkv)", {.title = "Quiet Town", .year = 2003}},
      {R"(Sagas (1990)\Quiet Town (2003)\Quiet Town.mkv)", {.title = "Quiet Town", .year = 2003}},
      {"Film (2010) {Extended} {Unrated}.mkv", {.title = "Film", .year = 2010}},
      {"Film (2010) {collection-Saga}.mkv", {.title = "Film", .year = 2010}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The "E:" row lies outside the root on purpose: its collection can be found only through the
    // folder name "Films". The other rows are placed below the root.
    const std::string path = c.path.starts_with("E:") ? c.path : root + "\\" + c.path;
    EXPECT_EQ(ParsePath(path, root), c.want);
  }
}

// In the first path "media" differs from "Media", so the prefix test fails and "movies" at index 2
// is used instead, which makes "Sagas" at 3 the collection. The second path has no folder with a
// library name, so the depth is -1 and no collection results.
TEST(ParsePath, RootIsComparedExactly) {
  // A root spelled in another case is no prefix: the deepest library-root
  // folder name gives the depth instead.
  MovieInfo got =
      ParsePath(R"(D:\media\movies\Sagas\Quiet Town (2003)\Quiet Town.mkv)", R"(D:\Media\Movies)");
  EXPECT_EQ(got.collection, "Sagas");
  MovieInfo none =
      ParsePath(R"(X:\Stuff\Sagas\Quiet Town (2003)\Quiet Town.mkv)", R"(D:\Media\Movies)");
  EXPECT_EQ(none.collection, "");
}

// "Anthem" begins with "An" but is a single word, so nothing may be dropped.
TEST(SortTitle, DropsOneLeadingArticle) {
  EXPECT_EQ(SortTitle("The Long Road"), "Long Road");
  EXPECT_EQ(SortTitle("an Owl"), "Owl");
  EXPECT_EQ(SortTitle("Anthem"), "Anthem");
}

}  // namespace
}  // namespace orvane::mode::movies

namespace orvane::mode::movies {
namespace {

// Only the absence of exceptions is checked here, not the parsed values. The inputs aim at the
// edges: paths of nothing but separators, names that are all year, tag or suffix, and a year
// followed by a bare dash.
TEST(ParsePath, OddPathsNeverFail) {
  for (const std::string path :
       {"", "/", "\\\\", ".mkv", "(1999)", "(1999).mkv", "1999", "{edition-}.mkv", "- trailer",
        "cd1", "a/b/c/(2000)/x.mkv", "Film (2000 -).mkv", "Film ()"}) {
    SCOPED_TRACE(path);
    EXPECT_NO_THROW(ParsePath(path, "D:\\Media\\Movies"));
    // An empty root splits into one empty segment, which must not be mistaken for a prefix of the
    // path.
    EXPECT_NO_THROW(ParsePath(path, ""));
  }
}

}  // namespace
}  // namespace orvane::mode::movies
