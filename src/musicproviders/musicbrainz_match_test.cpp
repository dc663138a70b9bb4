/*
 * Pins the query texts and hit tests of the MusicBrainz search with fixed inputs, so it needs no
 * network and no provider. Small builders make credits, recording hits, release groups and artists
 * with plausible defaults. The table-driven tests change one property per row and trace the row's
 * name or text, so that a failure points at its row. Expected scores are exact numbers, and a
 * change to the scoring weights has to be made here too. Names in other scripts recur because they
 * normalise to empty and must not match.
 */
#include "musicproviders/musicbrainz_match.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orvane::musicproviders {
namespace {

// Builds credits from pairs of credited name and artist name, in that order. The two are separate
// because mbArtistScore looks at both; the artist identifier is a fixed filler.
std::vector<mbArtistCredit> credits(std::vector<std::pair<std::string, std::string>> names) {
  std::vector<mbArtistCredit> out;
  for (auto& [credited, artist] : names) {
    out.push_back({.name = credited, .artist = {.id = "a", .name = artist}});
  }
  return out;
}

TEST(MusicBrainzQueryTest, Texts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {recordingQuery("Blue Hour", "Band Two"), R"(recording:"Blue Hour" AND artist:"Band Two")"},
      {recordingQuery(" Say \"Hi\" ", R"(A\B)"), R"(recording:"Say \"Hi\"" AND artist:"A\\B")"},
      {recordingQuery("Zero\u200bWidth", "X"), R"(recording:"ZeroWidth" AND artist:"X")"},
      {releaseGroupPhraseQuery("Night: Songs", "Band"),
       R"(releasegroup:"Night: Songs" AND artist:"Band")"},
      {releaseGroupWordsQuery("Night: Songs!", "The  Band"),
       "releasegroup:(night songs) AND artist:(the band)"},
      {artistQuery(" Band \"Two\" "), R"(artist:"Band \"Two\"")"},
      {mbLucenePhrase("\\\""), R"(\\\")"},
      {mbLuceneWords("Caf\u00e9 \u200bDel Mar"), "caf del mar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(MusicBrainzQueryTest, WordsQuerySkippedForNamesInOtherScripts) {
  // Only ASCII letters and digits survive the words form.
  EXPECT_EQ(releaseGroupWordsQuery("\u6771\u4eac", "Band"), "");
  // One empty side is enough to drop the whole query, whichever side it is.
  EXPECT_EQ(releaseGroupWordsQuery("Tokyo", "\u30d0\u30f3\u30c9"), "");
  EXPECT_EQ(mbLuceneWords("\u30d0\u30f3\u30c9"), "");
  // The phrase form keeps them.
  EXPECT_EQ(releaseGroupPhraseQuery("\u6771\u4eac", "Band"),
            "releasegroup:\"\u6771\u4eac\" AND artist:\"Band\"");
}

// Containment needs care with empty text, since every string contains the empty one: without a
// special case an empty credit would score 15 and an empty wanted artist 20. The rows with empty
// or other-script names hold that at 0.
TEST(MusicBrainzMatchTest, ArtistScore) {
  struct Case {
    std::string wanted;
    // This member has the same name as the helper function, but hides it only inside Case; the
    // initialisers below stand outside that scope and still call the function.
    std::vector<mbArtistCredit> credits;
    int want;
  } cases[] = {
      {"band two", credits({{"Band Two", "Band Two"}}), 60},
      {"band two", credits({{"BT", "Band Two!"}}), 60},      // artist name counts too
      {"band two", credits({{"Band Two", "X"}}), 60},        // credited name counts too
      {"band", credits({{"The Band Two", ""}}), 20},         // name contains wanted
      {"band two feat c", credits({{"Band Two", ""}}), 15},  // wanted contains name
      {"band two", credits({{"Other", "Another"}}), 0},
      {"band two", credits({{"Other", "Other"}, {"Band Two", ""}}), 60},  // best credit
      {"band two", {}, 0},
      {"", credits({{"Band Two", "Band Two"}}), 0},
      // A name in other scripts normalises to empty and never matches.
      {"band two", credits({{"\u30d0\u30f3\u30c9", "\u30d0\u30f3\u30c9"}}), 0},
      {"band two", credits({{"", ""}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(mbArtistScore(c.wanted, c.credits), c.want);
  }
}

TEST(MusicBrainzMatchTest, RecordingHit) {
  // With its defaults the hit matches the wanted title and artist, so a row that overrides one
  // argument tests that argument alone. The length is in milliseconds while the duration in the
  // table is in seconds.
  auto hit = [](int64_t score, int64_t length, std::string title = "Blue Hour",
                std::string artist = "Band Two", std::string id = "rec-1") {
    return mbRecordingSearchResult{.id = std::move(id),
                                   .score = score,
                                   .title = std::move(title),
                                   .length = length,
                                   .artistCredit = credits({{artist, artist}})};
  };
  // The length limit is inclusive on both sides: 205000 ms against 200 s differs by exactly 5 and
  // passes, 205001 ms differs by 5.001 and fails. A length or duration of 0 means unknown and
  // switches the comparison off.
  struct Case {
    std::string name;
    mbRecordingSearchResult hit;
    double duration;
    bool want;
  } cases[] = {
      {"score 90", hit(90, 0), 0, true},
      {"score 89", hit(89, 0), 0, false},
      {"length at +5 s", hit(100, 205000), 200, true},
      {"length beyond 5 s", hit(100, 205001), 200, false},
      {"length at -5 s", hit(100, 195000), 200, true},
      {"length below -5 s", hit(100, 194999), 200, false},
      {"no length", hit(100, 0), 200, true},
      {"no duration", hit(100, 900000), 0, true},
      {"title contains wanted", hit(100, 0, "Blue Hour (Live)"), 0, true},
      {"other title", hit(100, 0, "Red Hour"), 0, false},
      {"other artist", hit(100, 0, "Blue Hour", "Someone"), 0, false},
      {"blank id", hit(100, 0, "Blue Hour", "Band Two", "  "), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordingHitAccepted(c.hit, "blue hour", "band two", c.duration), c.want);
  }
  // An empty wanted title is refused even though every title contains the empty text.
  EXPECT_FALSE(recordingHitAccepted(hit(100, 0), "", "band two", 0));
}

// The artist text serves as both credited name and artist name, so it scores the same through
// either.
mbReleaseGroup group(std::string id, int64_t score, std::string title, std::string artist,
                     std::string type = "") {
  return mbReleaseGroup{.id = std::move(id),
                        .title = std::move(title),
                        .score = score,
                        .primaryType = std::move(type),
                        .artistCredit = credits({{artist, artist}})};
}

// In the bonus row both groups match equally at service score 90, and " ALBUM " adds 5 once
// trimmed and case-folded, so the later g2 wins. In the outweighing row g2 starts at 50, and the
// 60 of its exact artist alone lifts it to 110, past the 100 of g1. The extreme row would overflow
// a plain signed 64-bit sum.
TEST(MusicBrainzMatchTest, BestReleaseGroup) {
  struct Case {
    std::string name;
    std::vector<mbReleaseGroup> hits;
    std::string want;  // "" for none
  } cases[] = {
      {"ties go to the earlier hit",
       {group("g1", 90, "Night Songs", "Band"), group("g2", 90, "Night Songs", "Band")},
       "g1"},
      {"upper-case album type gets the bonus",
       {group("g1", 90, "Night Songs", "Band"), group("g2", 90, "Night Songs", "Band", " ALBUM ")},
       "g2"},
      {"title and artist outweigh the service score",
       {group("g1", 100, "Other", "Other"), group("g2", 50, "Night Songs", "Band")},
       "g2"},
      {"blank identifiers are skipped",
       {group(" ", 100, "Night Songs", "Band"), group("g2", 10, "Else", "Else")},
       "g2"},
      {"nothing scorable", {group("", 100, "Night Songs", "Band")}, ""},
      {"extreme service scores do not overflow",
       {group("g1", INT64_MAX, "Night Songs", "Band", "album"),
        group("g2", INT64_MIN, "Night Songs", "Band", "album")},
       "g1"},
      {"no hits", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pick = bestMBReleaseGroup(c.hits, "Night Songs", "Band");
    EXPECT_EQ(pick ? pick->id : "", c.want);
  }
}

// Title and artist are each required: the last three checks break one and keep the other intact.
// Case and punctuation do not matter here, as both sides go through normalizeTitle.
TEST(MusicBrainzMatchTest, ReleaseGroupConfidence) {
  EXPECT_TRUE(releaseGroupConfident("Night Songs", "Band", group("g", 0, "Night Songs", "Band")));
  // No minimum on the service's own score.
  EXPECT_TRUE(releaseGroupConfident("Night Songs", "Band", group("g", -5, "night songs!", "BAND")));
  EXPECT_FALSE(releaseGroupConfident("Night Songs", "Band", group("g", 100, "Day", "Band")));
  EXPECT_FALSE(releaseGroupConfident("Night Songs", "Band", group("g", 100, "Night Songs", "X")));
  EXPECT_FALSE(releaseGroupConfident("Night Songs", "Band",
                                     group("g", 100, "Night Songs", "\u30d0\u30f3\u30c9")));
}

TEST(MusicBrainzMatchTest, BestArtist) {
  auto artist = [](std::string id, std::string name, int64_t score) {
    mbArtistFull a;
    a.id = std::move(id);
    a.name = std::move(name);
    a.score = score;
    return a;
  };
  // Names must be equal after case and spacing are evened out; containing the wanted name is not
  // enough. "Band-Two" differs from "Band Two" here, whereas normalizeTitle would turn the hyphen
  // into a space and make them equal.
  struct Case {
    std::string name;
    std::vector<mbArtistFull> hits;
    std::string want;
  } cases[] = {
      {"highest score of equal names",
       {artist("a1", "Band Two", 80), artist("a2", " band   TWO ", 95)},
       "a2"},
      {"ties to the earlier", {artist("a1", "Band Two", 90), artist("a2", "Band Two", 90)}, "a1"},
      {"other names never win", {artist("a1", "Band Two Tribute", 100)}, ""},
      {"no minimum score", {artist("a1", "Band Two", 0)}, "a1"},
      {"punctuation counts", {artist("a1", "Band-Two", 100)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pick = bestMBArtist(c.hits, "Band Two");
    EXPECT_EQ(pick ? pick->id : "", c.want);
  }
}

}  // namespace
}  // namespace orvane::musicproviders
