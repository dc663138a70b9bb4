/*
 * Checks the track hint functions with tables of named cases, most of them set right at a
 * threshold: 3 and 5 usable hints, 70 % of positions, 80 % of words, 3000 ms. Small builders make
 * hints and reference tracks with matching positions, and each test then spoils single entries to
 * show which ones are ignored and which count against the release. The cases share no state beyond
 * constant fixtures, and SCOPED_TRACE names the failing one.
 */
#include "mbds/trackhints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::mbds {
namespace {

// Hints at positions 1..titles.size() on disc 1, titled as given.
std::vector<TrackHint> titledHints(const std::vector<std::string>& titles) {
  std::vector<TrackHint> hints;
  for (size_t i = 0; i < titles.size(); ++i) {
    // Positions start at 1 because 0 means no position. The length stays 0, so these hints serve
    // the position checks and would be skipped by songsAgree.
    hints.push_back(TrackHint{1, static_cast<int64_t>(i + 1), titles[i], 0});
  }
  return hints;
}

// Titles "Song 1" to "Song n". Two of them share one word of two, 10 < 16, so a title at the wrong
// position does not agree by accident.
std::vector<std::string> songs(int n) {
  std::vector<std::string> titles;
  for (int i = 1; i <= n; ++i) titles.push_back("Song " + std::to_string(i));
  return titles;
}

TEST(TrackHintReliability, CountsTitledPositionedHints) {
  const TrackHint good{1, 1, "A", 0};
  // This hint and the next two have a length, which does not help: only position and title make a
  // hint count here.
  const TrackHint noPos{1, 0, "B", 1000};
  const TrackHint negativePos{1, -2, "B", 1000};
  const TrackHint blank{1, 2, " \t ", 1000};
  // A missing disc does not stop a hint from counting; the reliability checks never look at Disc.
  const TrackHint discless{0, 3, "C", 0};
  struct Case {
    std::string name;
    std::vector<TrackHint> hints;
    bool reliable;
    bool strong;
  };
  // The same hint repeated counts each time, as the count does not look for duplicates. The blank
  // and unpositioned hints are mixed in so that the list's size passes a threshold while the
  // usable count does not: five entries with two usable ones are not reliable.
  const std::vector<Case> cases = {
      {"none", {}, false, false},
      {"two", {good, good}, false, false},
      {"three", {good, good, discless}, true, false},
      {"three with ignored ones", {good, noPos, blank, negativePos, good}, false, false},
      {"four", {good, good, good, good}, true, false},
      {"five", {good, good, good, good, discless}, true, true},
      {"five with one blank", {good, good, good, good, blank}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reliableTrackHints(c.hints), c.reliable);
    EXPECT_EQ(strongTrackHints(c.hints), c.strong);
  }
}

TEST(ReferenceCanContainLocalTracks, Table) {
  const std::vector<TrackHint> nine = titledHints(songs(9));
  // Eleven hints of which nine count, one being untitled and one unpositioned. A release of 9
  // tracks can therefore still hold them, while counting all eleven would refuse it.
  std::vector<TrackHint> nineAndUntitled = nine;
  nineAndUntitled.push_back(TrackHint{1, 10, "", 0});
  nineAndUntitled.push_back(TrackHint{1, 0, "Bonus", 0});
  struct Case {
    std::string name;
    int64_t count;
    std::vector<TrackHint> hints;
    bool want;
  };
  // The bounds lie at 9 for nine usable hints: 8 tracks are too few and 9 are enough. Two hints
  // fail however large the release is, since they are not reliable.
  const std::vector<Case> cases = {
      {"no reference tracks", 0, nine, false},
      {"negative count", -1, nine, false},
      {"exactly as many", 9, nine, true},
      {"more", 14, nine, true},
      {"one fewer", 8, nine, false},
      {"uncounted hints do not need room", 9, nineAndUntitled, true},
      {"not reliable", 14, titledHints(songs(2)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(referenceCanContainLocalTracks(c.count, c.hints), c.want);
  }
}

TEST(TrackTitlesAgree, Table) {
  struct Case {
    std::string local;
    std::string reference;
    bool want;
  };
  // The pairs with 4 of 5 and 3 of 4 words enclose the 80 % limit: 40 >= 40 agrees, 30 < 32 does
  // not. Case, punctuation and extra spaces disappear in the text key, so the first two rows agree
  // through equal keys without any word count.
  const std::vector<Case> cases = {
      {"Poor Leno", "poor leno!", true},
      {"Don't Stop", "DON'T  STOP!", true},
      {"Remind Me", "Remind Me (Someone Else's Radio Edit)", false},
      {"Eple", "Eple (Remix)", false},
      {"one two three four five", "one two three four", true},  // 4 of 5
      {"one two three four", "one two three", false},           // 3 of 4
      {"one two three", "one two three four five", false},      // 3 of 5
      {"a b c d e", "e d c b a", true},                         // order plays no part
      {"", "Eple", false},
      {"Eple", "   ", false},
      {"!!!", "???", false},  // both keys empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " | " + c.reference);
    EXPECT_EQ(trackTitlesAgree(c.local, c.reference), c.want);
  }
}

// Reference tracks at positions 1 and up on one disc, all without a length, which trackTitleFit
// does not read.
std::vector<Track> referenceOf(const std::vector<std::string>& titles, int64_t disc = 1) {
  std::vector<Track> tracks;
  for (size_t i = 0; i < titles.size(); ++i) {
    tracks.push_back(Track{"r", disc, static_cast<int64_t>(i + 1), titles[i], 0, ""});
  }
  return tracks;
}

TEST(TrackTitleFit, Table) {
  const std::vector<Track> five = referenceOf(songs(5));
  // Three of five is 30 < 35 and is refused; the four of five below is 40 >= 35 and passes.
  std::vector<TrackHint> threeRight = titledHints({"Song 1", "Song 2", "Song 3", "x", "y"});
  std::vector<TrackHint> fourRight = titledHints({"Song 1", "Song 2", "Song 3", "Song 4", "y"});
  std::vector<TrackHint> discZero = titledHints({"Song 1", "Song 2", "Song 3"});
  for (TrackHint& h : discZero) h.Disc = 0;
  std::vector<TrackHint> secondDisc = titledHints({"Song 1", "Song 2", "Song 3"});
  // No reference track is on disc 2, so all three lookups miss although titles and positions are
  // right.
  for (TrackHint& h : secondDisc) h.Disc = 2;
  std::vector<TrackHint> beyond = titledHints({"Song 1", "Song 2", "Song 3"});
  // Position 9 is not in the reference but is still compared: 3 of 4 gives 30 >= 28, which is just
  // enough.
  beyond.push_back(TrackHint{1, 9, "Song 9", 0});
  std::vector<TrackHint> withIgnored = titledHints({" Song 1 ", "Song 2", "Song 3"});
  // Neither this hint nor the blank one after it may raise compared, which must stay at 3.
  withIgnored.push_back(TrackHint{1, 0, "Song 4", 0});
  withIgnored.push_back(TrackHint{1, 4, "  ", 0});
  // A later reference track of the same pair replaces an earlier one.
  std::vector<Track> duplicated = five;
  // Takes position 2 over from "Song 2", leaving 2 of 3 agreeing: 20 < 21, not acceptable.
  duplicated.push_back(Track{"r", 1, 2, "Other", 0, ""});
  // Reference tracks without a position are not indexed.
  std::vector<Track> unpositioned = referenceOf({"Song 1", "Song 2"});
  // The title is right but has no position to be found under, so the hint at position 3 misses.
  unpositioned.push_back(Track{"r", 1, 0, "Song 3", 0, ""});

  struct Case {
    std::string name;
    std::vector<TrackHint> hints;
    std::vector<Track> reference;
    TrackFit want;
  };
  const std::vector<Case> cases = {
      {"not reliable", titledHints({"x", "y"}), five, {0, 0, true}},
      {"three of five", threeRight, five, {3, 5, false}},
      {"four of five", fourRight, five, {4, 5, true}},
      {"hint disc 0 is disc 1", discZero, five, {3, 3, true}},
      {"reference disc 0 is disc 1",
       titledHints({"Song 1", "Song 2", "Song 3"}),
       referenceOf(songs(3), 0),
       {3, 3, true}},
      {"another disc", secondDisc, five, {0, 3, false}},
      {"missing position still compared", beyond, five, {3, 4, true}},
      {"blank and unpositioned hints ignored", withIgnored, five, {3, 3, true}},
      {"later duplicate wins",
       titledHints({"Song 1", "Song 2", "Song 3"}),
       duplicated,
       {2, 3, false}},
      {"unpositioned reference",
       titledHints({"Song 1", "Song 2", "Song 3"}),
       unpositioned,
       {2, 3, false}},
      {"empty reference", titledHints({"Song 1", "Song 2", "Song 3"}), {}, {0, 3, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackFit got = trackTitleFit(c.hints, c.reference);
    // Compared field by field, so a failure tells which of the three values is off.
    EXPECT_EQ(got.agreeing, c.want.agreeing);
    EXPECT_EQ(got.compared, c.want.compared);
    EXPECT_EQ(got.acceptable, c.want.acceptable);
  }
}

TEST(SongsAgree, Table) {
  // The two timed lengths lie 100 seconds apart, so no hint can fall within 3000 ms of both. The
  // third track has no length and can never be a partner.
  const std::vector<Track> reference = {
      Track{"r", 1, 1, "Eple", 200000, ""},
      Track{"r", 1, 2, "Poor Leno", 300000, ""},
      Track{"r", 1, 3, "Untimed", 0, ""},
  };
  struct Case {
    std::string name;
    std::vector<TrackHint> hints;
    std::vector<Track> reference;
    bool want;
  };
  // The positions in the first row do not fit the reference on purpose: only length and title
  // decide. The limit is tried from both sides, 203000 being accepted and 203001 and 196999
  // refused against 200000.
  const std::vector<Case> cases = {
      {"both found", {{1, 5, "eple", 201000}, {0, 0, "Poor Leno!", 299000}}, reference, true},
      {"exactly 3000 ms away", {{0, 0, "Eple", 203000}}, reference, true},
      {"3001 ms away", {{0, 0, "Eple", 203001}}, reference, false},
      {"3001 ms below", {{0, 0, "Eple", 196999}}, reference, false},
      {"one without partner", {{0, 0, "Eple", 200000}, {0, 0, "Sparks", 300000}}, reference, false},
      {"title agrees, length of another track", {{0, 0, "Eple", 300000}}, reference, false},
      {"reference without length never matches", {{0, 0, "Untimed", 1000}}, reference, false},
      {"no lengths", {{1, 1, "Eple", 0}, {1, 2, "Poor Leno", 0}}, reference, false},
      {"untitled timed hints are ignored",
       {{1, 1, " ", 200000}, {1, 2, "Eple", 200500}},
       reference,
       true},
      {"one reference track serves several hints",
       {{1, 1, "Eple", 200000}, {2, 1, "Eple", 199000}},
       reference,
       true},
      {"empty reference", {{0, 0, "Eple", 200000}}, {}, false},
      {"no hints", {}, reference, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(songsAgree(c.hints, c.reference), c.want);
  }
}

}  // namespace
}  // namespace orvane::mbds
