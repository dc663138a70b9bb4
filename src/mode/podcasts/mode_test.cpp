/*
 * Runs the podcasts mode over small folder trees of generated clips and feed files, then compares
 * the stored entities, relations, attributes and row counts with exact expectations. Each scan
 * test writes its files first, scans once and only then queries, so the expectations within a test
 * depend on one another's input files. A last test checks the mode's fixed vocabulary without
 * scanning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mode/podcasts/fixture_testing.h"
#include "mode/podcasts/podcasts.h"
#include "mode/scanframe/folder_scan_testing.h"

namespace orvane::mode::podcasts {
namespace {

using ::testing::ElementsAre;

// Adds nothing to the shared fixture; it gives these scan tests a suite name of their own.
class PodcastsScanTest : public testing::FolderScanFixture {};

// Seven clips cover the ways to an episode code: season and number, date, a date tag, a bare
// number and none at all. Adding a clip shifts the names as well as the counts at the end.
TEST_F(PodcastsScanTest, PodcastsEpisodesHostsGenresAndYears) {
  ASSERT_TRUE(makeClips({
      {"Tech Talk [2020]/S02E07 - Deep Dive.mp3"},
      {"Tech Talk [2020]/2024-10-02 Launch.mp3"},
      {"Tech Talk [2020]/2024-10-02 Bonus.mp3"},  // same day, other title: its own episode
      {"My Show/2024-03-01 Interview.flac"},
      {"My Show/S01E00 Trailer.wav"},  // no key anywhere: registered only
      {"My Show/S01E03.flac", R"({"DATE": "2023-05-06"})"},
      {"Quiet/Episode 4 - Four.mp3"},
  }));
  // The feed sorts after the episodes in the walk and still serves them.
  writeFile("Tech Talk [2020]/feed.xml", fixture("itunes.xml"));
  // The upper-case name checks that feeds are found in any case. As the feed is dropped, the
  // podcast keeps its folder name "Quiet".
  writeFile("Quiet/FEED.XML",
            "<rss><channel><item><title>Four</title></item></channel></rss>");  // empty: dropped
  auto mode = NewMode();
  // scan returns an error value, so false means that it succeeded.
  ASSERT_FALSE(scan(*mode));

  EXPECT_THAT(names("podcasts.podcast"), ElementsAre("My Show", "Quiet", "Tech Talk & Friends"));
  // S01E03.flac is listed under its DATE tag and not its season code, and without a title there is
  // nothing to append. Both files of 2024-10-02 stay apart by title.
  EXPECT_THAT(
      names("podcasts.episode"),
      ElementsAre("My Show - 2023-05-06", "My Show - 2024-03-01 - Interview", "Quiet - E4",
                  "Tech Talk & Friends - 2024-10-02 - Bonus",
                  "Tech Talk & Friends - 2024-10-02 - Launch", "Tech Talk & Friends - S02E07"));
  // The matched item's date comes first in the sort name.
  EXPECT_EQ(sortName("podcasts.episode", "Tech Talk & Friends - S02E07"),
            "Tech Talk & Friends 2024-10-03");
  // The number is padded to six digits, so that E10 sorts behind E4 as text.
  EXPECT_EQ(sortName("podcasts.episode", "Quiet - E4"), "Quiet E000004");
  EXPECT_THAT(names("podcasts.host"), ElementsAre("Jane Host"));
  EXPECT_EQ(sortName("podcasts.host", "Jane Host"), "Host Jane");
  EXPECT_THAT(names("podcasts.genre"), ElementsAre("News & Politics", "Technology"));
  EXPECT_THAT(names("podcasts.year"), ElementsAre("2023", "2024"));
  EXPECT_THAT(edges("podcasts.hosts"), ElementsAre("Jane Host -> Tech Talk & Friends"));
  EXPECT_THAT(edges("podcasts.in_genre"), ElementsAre("Tech Talk & Friends -> News & Politics",
                                                      "Tech Talk & Friends -> Technology"));
  EXPECT_EQ(edges("podcasts.in_podcast").size(), 6u);
  // One fewer than the episodes: "Quiet - E4" has no date. S02E07 has a year only through its
  // matched feed item.
  EXPECT_EQ(edges("podcasts.in_year").size(), 5u);

  base::JsonObject show = attrs("podcasts.podcast", "Tech Talk & Friends");
  EXPECT_EQ(show["folder"].as_string(), "Tech Talk [2020]");
  EXPECT_EQ(show["author"].as_string(), "Jane Host");
  EXPECT_EQ(show["artworkUrl"].as_string(), "https://example.com/art.jpg#frag");
  EXPECT_EQ(show["genres"].as_array().size(), 2u);
  // The stored artwork has lost the "#frag" that the attribute above still shows.
  EXPECT_THAT(strings("SELECT a.uri || ' ' || a.source FROM artwork a JOIN entities e "
                      "ON e.id=a.entity_id WHERE e.canonical_name='Tech Talk & Friends'"),
              ElementsAre("https://example.com/art.jpg feed"));

  base::JsonObject deep = attrs("podcasts.episode", "Tech Talk & Friends - S02E07");
  EXPECT_EQ(deep["title"].as_string(), "Deep Dive");
  EXPECT_EQ(deep["number"].as_int64(), 7);
  EXPECT_EQ(deep["season"].as_int64(), 2);
  EXPECT_EQ(deep["date"].as_string(), "2024-10-03");  // from the matched item
  EXPECT_EQ(deep["description"].as_string(), "Dive deep — café");
  ASSERT_EQ(deep["transcripts"].as_array().size(), 2u);
  EXPECT_EQ(deep["transcripts"].as_array()[1].as_object().size(), 1u);  // url only

  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 7);  // feed files are never files
  // One fewer than the files, since the trailer without a key is linked to no episode.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_queue WHERE mode_id='podcasts'"), 6);
}

// The feed declares an external entity that points to a file beside the scanned clips and uses it
// in title and description. The scan must succeed without that file's text turning up in an
// entity.
TEST_F(PodcastsScanTest, HostileFeedReadsNothingOutside) {
  std::filesystem::path secret = dir_ / "secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  ASSERT_TRUE(makeClips({{"Show/Episode 1 - One.mp3"}}));
  writeFile("Show/feed.xml", "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" +
                                 secret.string() +
                                 "\">]><rss><channel><title>Show &x;</title>"
                                 "<description>&x;</description></channel></rss>");
  auto mode = NewMode();
  ASSERT_FALSE(scan(*mode));
  // The reference stays in the name as plain text, which also proves that the feed was read and
  // not merely rejected.
  EXPECT_THAT(names("podcasts.podcast"), ElementsAre("Show &x;"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE attrs LIKE '%TOPSECRET%' "
                  "OR description LIKE '%TOPSECRET%'"),
            0);
}

TEST(PodcastsMode, Vocabulary) {
  auto mode = NewMode();
  EXPECT_EQ(mode->ID(), "podcasts");
  EXPECT_EQ(mode->Name(), "Podcasts");
  EXPECT_EQ(mode->EntityTypes().size(), 6u);
  EXPECT_EQ(mode->Nav().size(), 8u);
  // The limit of 1 has no effect; all three cards come back.
  auto cards = mode->HomeCards(base::Context::Background(), {.limit = 1});
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 3u);
  // Upper case and no leading dot, the form that needs the lower-casing in recognition.
  EXPECT_TRUE(mode->Recognize(core::File{.extension = "M4B"}));
  EXPECT_FALSE(mode->Recognize(core::File{.extension = "xml"}));
}

}  // namespace
}  // namespace orvane::mode::podcasts
