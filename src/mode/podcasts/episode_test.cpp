/*
 * Checks path parsing, tag filling and name building against literal expected values. The path
 * table runs parsePath from full path to finished fields, so folder lookup, pattern order and
 * title cleaning are tested together. The tag tests feed parsed episodes through applyPodcastTags,
 * since its result depends on what the path already supplied. The last test builds episodes by
 * hand and needs no path.
 */
#include "mode/podcasts/episode.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::mode::podcasts {
namespace {

// One row holds a path and its library root, followed by the fields parsePath should return. An
// empty string or a zero means that the field must stay unset, which matters for names that nearly
// match a pattern.
struct PathCase {
  std::string path;
  std::string root;
  std::string podcast;
  std::string folder;
  std::string code;
  std::string date;
  int64_t number;
  int64_t season;
  bool hasSeason;
  std::string title;
};

TEST(PodcastParsePath, NamesAndFolders) {
  const PathCase cases[] = {
      {R"(D:\Pods\My Show\2024-03-01 Interview.mp3)", R"(D:\Pods\My Show)", "My Show", "My Show",
       "2024-03-01", "2024-03-01", 0, 0, false, "Interview"},
      {R"(D:\Media\Podcasts\Tech Talk [2020]\S02E07 - Deep Dive.m4a)", R"(D:\Media)", "Tech Talk",
       "Tech Talk [2020]", "S02E07", "", 7, 2, true, "Deep Dive"},
      {R"(D:\P\Show\S02E07_Deep_Dive.m4a)", R"(D:\P)", "Show", "Show", "", "", 0, 0, false,
       "S02E07 Deep Dive"},
      {R"(D:\P\Show\Episode 12 - Finale.mp3)", R"(D:\P)", "Show", "Show", "E12", "", 12, 0, false,
       "Finale"},
      {R"(D:\P\Show\0 - Intro.mp3)", R"(D:\P)", "Show", "Show", "", "", 0, 0, false, "0 - Intro"},
      {R"(D:\P\Show\S01E00 Trailer.mp3)", R"(D:\P)", "Show", "Show", "", "", 0, 0, false,
       "S01E00 Trailer"},
      {R"(D:\P\Show\S00E03 Bonus.mp3)", R"(D:\P)", "Show", "Show", "S00E03", "", 3, 0, true,
       "Bonus"},
      {R"(D:\P\Show\007.Cold_Open.mp3)", R"(D:\P)", "Show", "Show", "E7", "", 7, 0, false,
       "Cold Open"},
      // Not a calendar date: the leading-number rule reads it.
      {R"(D:\P\Show\2024-02-30 Nope.mp3)", R"(D:\P)", "Show", "Show", "E2024", "", 2024, 0, false,
       "02-30 Nope"},
      {R"(D:\P\Show\ep.3: Colon.mp3)", R"(D:\P)", "Show", "Show", "E3", "", 3, 0, false, "Colon"},
      // A file directly in a library folder named like a root has no podcast.
      {R"(D:\Podcasts\loose.mp3)", R"(D:\Podcasts)", "", "", "", "", 0, 0, false, "loose"},
  };
  for (const PathCase& c : cases) {
    // Adds the path to any failure message, since the checks below are shared by all rows.
    SCOPED_TRACE(c.path);
    parsedEpisode got = parsePath(c.path, c.root);
    EXPECT_EQ(got.podcastTitle, c.podcast);
    EXPECT_EQ(got.podcastFolder, c.folder);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.date, c.date);
    EXPECT_EQ(got.number, c.number);
    EXPECT_EQ(got.season, c.season);
    EXPECT_EQ(got.hasSeason, c.hasSeason);
    EXPECT_EQ(got.title, c.title);
  }
}

TEST(PodcastTags, FillOnlyWhatIsEmpty) {
  // The name supplies season 1 and episode 3 but no title, so the track and season tags below must
  // lose while the title tag is used.
  parsedEpisode ep = parsePath(R"(D:\P\Show\S01E03.mp3)", R"(D:\P)");
  audiotag::Tags tags;
  tags.title = "Tagged Title";
  tags.track = 9;
  tags.raw = {{"TDRC", "2023-05-06"}, {"ITUNESSEASON", "4"}};
  applyPodcastTags(ep, tags);
  EXPECT_EQ(ep.code, "2023-05-06");  // a tag date replaces the name's code
  EXPECT_EQ(ep.date, "2023-05-06");
  EXPECT_EQ(ep.number, 3);
  EXPECT_EQ(ep.season, 1);
  EXPECT_EQ(ep.title, "Tagged Title");

  // The file lies directly in the root and its name has no number, so number, season and code have
  // to come from tags.
  parsedEpisode bare = parsePath(R"(D:\P\Intro.mp3)", R"(D:\P)");
  audiotag::Tags t2;
  t2.album = "From Album";
  // The keys differ in case and separators from the spellings applyPodcastTags asks for, and must
  // still be found.
  t2.raw = {{"year", "2019"}, {"Episode ID", "12"}, {"season_number", "2"}};
  applyPodcastTags(bare, t2);
  EXPECT_EQ(bare.podcastTitle, "P");  // the library folder's own name
  EXPECT_EQ(bare.date, "");           // a bare year is no date
  EXPECT_EQ(bare.number, 12);
  EXPECT_TRUE(bare.hasSeason);
  // Built from season 2 and number 12 after both were read; the rejected year leaves the code free
  // for this.
  EXPECT_EQ(bare.code, "S02E12");
}

TEST(PodcastNames, SortNamesAndArtwork) {
  // The season is padded to three digits and the episode to four, wider than in the code itself.
  parsedEpisode ep{.code = "S02E07", .number = 7, .season = 2, .hasSeason = true};
  EXPECT_EQ(episodeSortName("Tech Talk", ep), "Tech Talk S002E0007");
  // With no season the number gets six digits, and the leading "The" is dropped from the podcast
  // title.
  parsedEpisode e12{.code = "E12", .number = 12};
  EXPECT_EQ(episodeSortName("The Show", e12), "Show E000012");
  parsedEpisode dated{.code = "2024-03-01", .date = "2024-03-01"};
  EXPECT_EQ(episodeSortName("My Show", dated), "My Show 2024-03-01");
  // Two digits are a minimum, so 123 is not cut.
  EXPECT_EQ(fmtSxxExx(10, 123), "S10E123");
  EXPECT_EQ(sortPerson("Jane Host"), "Host Jane");

  // Both the outer spaces and the fragment are removed.
  EXPECT_EQ(remoteArtworkURI(" https://example.com/a.jpg#frag "), "https://example.com/a.jpg");
  EXPECT_EQ(remoteArtworkURI("HTTP://example.com/a.jpg"), "HTTP://example.com/a.jpg");
  EXPECT_EQ(remoteArtworkURI("ftp://example.com/a.jpg"), "");
  EXPECT_EQ(remoteArtworkURI("/local/a.jpg"), "");
  // The scheme is accepted but the host is empty, so the address is refused.
  EXPECT_EQ(remoteArtworkURI("https:///a.jpg"), "");
}

}  // namespace
}  // namespace orvane::mode::podcasts
