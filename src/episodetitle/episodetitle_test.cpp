#include "episodetitle/episodetitle.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::episodetitle {
namespace {

TEST(CleanTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"The Storm Breaks", "The Storm Breaks"},
      {"  The Storm Breaks  ", "The Storm Breaks"},
      // Release markers present: the group is cut; no space, so dots split words.
      {"The.Long.Night.1080p.WEB-DL.x264-GROUP", "The Long Night"},
      {"Episode.Title.2160p.AMZN.WEB-DL.DDP5.1.H.265-NTb", "Episode Title"},
      {"Title 720p-GRP", "Title"},
      {"Pilot [1080p]", "Pilot"},
      {"[Group] Pilot {extra}", "Pilot"},
      {"1080p", ""},
      {"[only brackets]", ""},
      // Dots stay in a title written with spaces.
      {"Mr. Smith Goes Home", "Mr. Smith Goes Home"},
      {"Mr. Smith Goes Home 1080p", "Mr. Smith Goes Home"},
      // Without release markers a trailing hyphenated word is part of the title.
      {"Spider-Man", "Spider-Man"},
      {"Some-Title 720p", "Some-Title"},
      // The language word goes only with a streaming or extras marker.
      {"Pilot English", "Pilot English"},
      {"Pilot English 1080p", "Pilot English"},
      {"Pilot English NF", "Pilot"},
      {"Pilot English HDR", "Pilot"},
      {"Pilot.MULTI.DV.2160p", "Pilot"},
      {"Pilot NF", "Pilot"},
      // Tags are whole ASCII words only.
      {"HDRama", "HDRama"},
      {"The Webbed Feet", "The Webbed Feet"},
      {"Night.of.the.Eng", "Night of the Eng"},
      // Underscores always split; edges lose " -._"; runs of space collapse.
      {"Under_Score_Title", "Under Score Title"},
      {"- Pilot -", "Pilot"},
      {"._Pilot_.", "Pilot"},
      {"Pilot\t \tPart  Two", "Pilot Part Two"},
      {"Café Night.720p", "Café Night"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(NormalizeTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  The Storm, Breaks!  ", "the storm breaks"},
      {"--a--b--", "a b"},
      {"S01E05", "s01e05"},
      {"CafÉ", "café"},
      // A decomposed accent is a mark, not a letter: it separates.
      {"Cafe\u0301 Noir", "cafe noir"},
      // Other scripts are letters too, the prolonged sound mark (Lm) included.
      {"東京 タワー", "東京 タワー"},
      {"Rocky \u2163", "rocky \u2173"},  // Ⅳ is a number and lower-cases to ⅳ
      {"!!!", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

TEST(MeaningfulTest, Cases) {
  struct Case {
    std::string title;
    int season;
    int episode;
    bool want;
  };
  const Case cases[] = {
      {"The Storm Breaks", 1, 5, true},
      {"Episode 5 Returns", 1, 5, true},
      {"Episode Five", 1, 5, true},
      {"Pilot.1080p.WEB-DL", 1, 1, true},
      // Mere numberings.
      {"Episode 5", 1, 5, false},
      {"Ep.05", 1, 5, false},
      {"E05", 1, 5, false},
      {"Part 2", 1, 2, false},
      {"pt 3", 1, 3, false},
      {"Episode 1 & 2", 1, 1, false},
      {"Episode 1 and 2", 1, 1, false},
      {"EPISODE 12-13", 2, 12, false},
      {"Episode 7", 3, 1, false},  // a numbering whatever the numbers
      // Empty after cleaning, or no letter or digit.
      {"", 1, 1, false},
      {"   ", 1, 1, false},
      {"[1080p]", 1, 1, false},
      {"---", 1, 1, false},
      {"!!!", 1, 1, false},
      // The episode's own numbers spelled out.
      {"S01E05", 1, 5, false},
      {"s01e05", 1, 5, false},
      {"S01E05.1080p.WEB-DL.x264-GRP", 1, 5, false},
      {"S12E105", 12, 105, false},
      {"S00E00", 0, 0, false},
      {"Season 1 Episode 5", 1, 5, false},
      {"season 12, episode 105", 12, 105, false},
      // Numbers that are not this episode's are a title of sorts.
      {"S01E05", 1, 6, true},
      {"Season 2 Episode 5", 1, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + " S" + std::to_string(c.season) + "E" + std::to_string(c.episode));
    EXPECT_EQ(Meaningful(c.title, c.season, c.episode), c.want);
  }
}

}  // namespace
}  // namespace orvane::episodetitle
