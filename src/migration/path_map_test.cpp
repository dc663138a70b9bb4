#include "migration/path_map.h"

#include <gtest/gtest.h>

namespace orvane::migration {
namespace {

TEST(PathMapTest, NormalizeAndBasename) {
  struct Case {
    std::string in, normalized, basename;
  };
  const Case cases[] = {
      {"  /media//films/./a.mkv ", "/media/films/a.mkv", "a.mkv "},
      {"C:\\Media\\Films\\", "C:/Media/Films", "Films"},
      {"/a/b/../c", "/a/c", "c"},
      {"", ".", "."},
      {"///", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.normalized);
    EXPECT_EQ(PathBasename(c.in), c.basename);
  }
}

TEST(PathMapTest, CandidatePaths) {
  const std::vector<PathMap> maps = {
      {.sourceRoot = "D:\\Plex\\Movies\\", .orvaneRoot = "/media/films", .caseSensitive = false},
      {.sourceRoot = "/data/tv", .orvaneRoot = "/media/tv/", .caseSensitive = true},
      {.sourceRoot = "relative/root", .orvaneRoot = "/media/x"},
      {.sourceRoot = "/data/../etc", .orvaneRoot = "/media/x"},
  };
  struct Case {
    std::string path;
    std::vector<CandidatePath> want;
  };
  const Case cases[] = {
      // A drive path stands for itself without letter case, and maps.
      {"D:\\Plex\\Movies\\Heat (1995)\\Heat.MKV",
       {{"d:/plex/movies/heat (1995)/heat.mkv", true},
        {"/media/films/heat (1995)/heat.mkv", true}}},
      {"d:/plex/movies", {{"d:/plex/movies", true}, {"/media/films", true}}},
      // A case-sensitive map keeps the letters and refuses another case.
      {"/data/tv/Show/S01E01.mkv",
       {{"/data/tv/Show/S01E01.mkv", false}, {"/media/tv/Show/S01E01.mkv", false}}},
      {"/DATA/tv/Show/x.mkv", {{"/DATA/tv/Show/x.mkv", false}}},
      // A sibling folder that merely begins with the root's letters.
      {"/data/tvshows/x.mkv", {{"/data/tvshows/x.mkv", false}}},
      {"D:/Plex/MoviesOld/x.mkv", {{"d:/plex/moviesold/x.mkv", true}}},
      // Unusable paths.
      {"", {}},
      {"   ", {}},
      {"relative/x.mkv", {}},
      {"/data/tv/../secret", {}},
      {"/data/tv/a%2Fb.mkv", {}},
      {"/data/tv/a%5cb.mkv", {}},
      {"C:relative", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CandidatePaths(c.path, maps), c.want);
  }
}

TEST(PathMapTest, MappedPathMustStayUnderTheCatalogueRoot) {
  // "." segments clean away; the rest never climbs out (a ".." is refused
  // before mapping).
  const std::vector<PathMap> maps = {{.sourceRoot = "/src", .orvaneRoot = "/dst"}};
  EXPECT_EQ(CandidatePaths("/src/./a/./b", maps),
            (std::vector<CandidatePath>{{"/src/a/b", false}, {"/dst/a/b", true}}));
  EXPECT_EQ(CandidatePaths("/src", maps),
            (std::vector<CandidatePath>{{"/src", false}, {"/dst", true}}));
}

}  // namespace
}  // namespace orvane::migration
