// Artist credits: sanitising, canonical names, identity keys and splitting.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "musicmeta/musicmeta.h"

namespace orvane::musicmeta {
namespace {

using Names = std::vector<std::string>;

// Mixes digits with lower and upper case letters, so the rows that use it also show that a digest
// is recognised whatever its case. At 32 characters it is well past the 16 that isLongHex needs.
const std::string kDigest = "0123456789abcdef0123456789ABCDEF";

// Separators cut first and "&" or "and" afterwards, inside each part. In "A & B feat. A and B" the
// cut at "feat." gives "A & B" and "A and B". Their one-letter pieces are too short to split
// further, and both names have the key "a and b", so the second is dropped.
TEST(SplitArtistCreditTest, Table) {
  struct Case {
    std::string credit;
    Names want;
  };
  // Near misses sit beside the hits: "Maxx Power" has an x without white space around it, "WITH"
  // in capitals is not a separator, and "Artist A&Artist B" lacks the spaces that the "&" rule
  // needs.
  const std::vector<Case> cases = {
      // Nothing usable.
      {"", {"Unknown Artist"}},
      {" \t\n ", {"Unknown Artist"}},
      {"\"''\"", {"Unknown Artist"}},
      {kDigest, {"Unknown Artist"}},
      // Separators.
      {"Artist A feat. Artist B", {"Artist A", "Artist B"}},
      {"Artist A FT Artist B", {"Artist A", "Artist B"}},
      {"Artist A featuring Artist B; Artist C", {"Artist A", "Artist B", "Artist C"}},
      {"A x B", {"A", "B"}},
      {"Artist A × Artist B", {"Artist A", "Artist B"}},
      {"Artist A vs. Artist B", {"Artist A", "Artist B"}},
      {"Artist A + Artist B / Artist C", {"Artist A", "Artist B", "Artist C"}},
      {"Artist A;Artist B", {"Artist A", "Artist B"}},
      {"Artist A With Artist B", {"Artist A", "Artist B"}},
      {"Artist A with Artist B", {"Artist A", "Artist B"}},
      {"Artist A WITH Artist B", {"Artist A WITH Artist B"}},
      {"Maxx Power", {"Maxx Power"}},
      // "&" and "and" split only between plausible names.
      {"Artist A & Artist B", {"Artist A", "Artist B"}},
      {"Artist A and Artist B & Artist C", {"Artist A", "Artist B", "Artist C"}},
      {"Artist A & X", {"Artist A & X"}},
      {"Artist A&Artist B", {"Artist A&Artist B"}},
      // Well-known acts stay whole, whichever way "&" is written.
      {"Simon & Garfunkel", {"Simon & Garfunkel"}},
      {"simon and garfunkel", {"simon and garfunkel"}},
      {"Earth, Wind & Fire feat. Artist B", {"Earth, Wind & Fire", "Artist B"}},
      {"Florence + the Machine", {"Florence + the Machine"}},
      {"AC/DC", {"AC/DC"}},
      // Commas never separate here.
      {"Artist A, Artist B", {"Artist A, Artist B"}},
      // Duplicates by identity key are dropped, first spelling kept.
      {"Artist A feat. artist a", {"Artist A"}},
      {"Artist A (UK) vs. Artist A", {"Artist A"}},
      {"A & B feat. A and B", {"A & B"}},
      // Sanitising happens first.
      {"Artist A - Track Title", {"Artist A"}},
      {"03 - Artist A feat. Artist B", {"Artist A", "Artist B"}},
      {"Music/Artist A/03 Artist A", {"Artist A"}},
  };
  // The trace names the credit of a failing row, and EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit);
    EXPECT_EQ(SplitArtistCredit(c.credit), c.want);
  }
}

// Only the "&"/"and" step is switched off, so a joint name reaches CanonicalArtistName in one
// piece. That is why "Artist A & Artist B (UK)" loses its suffix and still comes back as a single
// name.
TEST(SplitArtistCreditKeepingAndTest, Table) {
  struct Case {
    std::string credit;
    Names want;
  };
  const std::vector<Case> cases = {
      // "&" and "and" never separate, even between plausible names.
      {"Gamma & Sons", {"Gamma & Sons"}},
      {"Artist A & Artist B", {"Artist A & Artist B"}},
      {"Artist A and Artist B", {"Artist A and Artist B"}},
      // The other separators still do, around a joint name too.
      {"Artist A feat. Artist B", {"Artist A", "Artist B"}},
      {"Artist A & Artist B feat. Artist C", {"Artist A & Artist B", "Artist C"}},
      {"Artist A vs. Artist B / Artist C", {"Artist A", "Artist B", "Artist C"}},
      {"Artist A with Artist B and Artist C", {"Artist A", "Artist B and Artist C"}},
      // Sanitising, canonical names and duplicates as in the plain split.
      {"03 - Artist A feat. artist a", {"Artist A"}},
      {"Artist A & Artist B (UK)", {"Artist A & Artist B"}},
      {"A & B feat. A and B", {"A & B"}},
      {kDigest, {"Unknown Artist"}},
      {"", {"Unknown Artist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit);
    EXPECT_EQ(SplitArtistCreditKeepingAnd(c.credit), c.want);
  }
}

// Order matters in several rows. "03 - Artist A - Track Title" must lose its number before the
// dash rule runs, because "03" has two characters and would itself pass as a plausible artist. A
// bare "03 Artist A" keeps its number, while the same text as the last segment of a path loses it,
// since a space is enough of a separator there.
TEST(SanitizeArtistCreditTest, Table) {
  struct Case {
    std::string credit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  \"Artist A\"  ", "Artist A"},
      {kDigest, ""},
      {"Artist A - Track Title", "Artist A"},
      {"Artist A \u2014 Track Title", "Artist A"},
      {"Artist A \u2013 Album - Track Title", "Artist A"},
      {"Artist A - Album - Track Title", "Artist A"},
      {"X - Track Title", "X - Track Title"},  // "X" is too short to be a credit
      {"03 Artist A", "03 Artist A"},
      {"03 - Artist A", "Artist A"},
      {"01. 02) Artist A", "Artist A"},
      {"Music/Artist A/03 Artist A", "Artist A"},
      {"C:\\Music\\Artist A\\03 - Artist A", "Artist A"},
      {"Artist/03 Artist A", "Artist A"},
      {"AC/DC", "AC/DC"},
      {"03 - Artist A - Track Title", "Artist A"},
      {"Artist A - 03 Track", "Artist A"},
      {"Music/" + kDigest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credit);
    EXPECT_EQ(SanitizeArtistCredit(c.credit, "", ""), c.want);
  }
  // The context texts do not change the result.
  EXPECT_EQ(SanitizeArtistCredit("Artist A - Title", "Album", "Title"), "Artist A");
}

// Groups come off one at a time from the end: "Name (UK) (2)" becomes "Name (UK)", then "Name".
// "(Live)" survives because no white space precedes the group, so a name is not reduced to
// nothing. In "Name (a (b))" the pattern cannot reach the end across the inner closing
// parenthesis, so nothing is removed.
TEST(StripTrailingDisambiguatorTest, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Name (UK) (2)", "Name"},        {"  Name   (UK) ", "Name"},           {"(Live)", "(Live)"},
      {"Name(UK)", "Name(UK)"},  // needs white space before the group
      {"Name (a (b))", "Name (a (b))"}, {"Name (UK) Live", "Name (UK) Live"}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripTrailingDisambiguator(c.name), c.want);
  }
}

// The second case depends on sanitising before stripping: "(UK)" ends the text only once " - Track
// Title" has been cut away.
TEST(CanonicalArtistNameTest, SanitisesAndStrips) {
  EXPECT_EQ(CanonicalArtistName("01 - Artist A (UK)"), "Artist A");
  EXPECT_EQ(CanonicalArtistName("Artist A (UK) - Track Title"), "Artist A");
  EXPECT_EQ(CanonicalArtistName(kDigest), "");
  EXPECT_EQ(CanonicalArtistName(""), "");
}

TEST(IdentityKeyTest, SpellingsOfOneArtistMeet) {
  // "A&B" and "A & B" meet because "&" turns into " and " with its own spaces, and the doubled
  // spaces this leaves in the second spelling are collapsed. The "Björk" pair needs case folding
  // beyond ASCII.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"Artist A (UK)", "artist a"}, {"A & B", "A and B"},          {"A&B", "a and b"},
      {"  Björk ", "BJÖRK"},         {"01 - Artist A", "ARTIST A"},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a + " | " + b);
    EXPECT_EQ(IdentityKey(a), IdentityKey(b));
  }
  // Literal keys are checked as well, since the comparisons above would also hold if both sides
  // were empty. The unequal pair rules out a key that is the same for different artists.
  EXPECT_EQ(IdentityKey("Artist A (UK)"), "artist a");
  EXPECT_EQ(IdentityKey("A & B"), "a and b");
  EXPECT_NE(IdentityKey("Artist A"), IdentityKey("Artist B"));
}

// The whole credit is looked up first, so "whole known too" stays joined although both pieces are
// known. After that a comma splits only if each piece is both known and plausible: "B" is known
// but has one character, so "Artist A, B" stays whole. In "mixed with separators" the unknown
// "Artist C" needs no evidence, because "feat." has already separated it.
TEST(SplitArtistCreditVerifiedTest, CommasSplitOnlyOnEvidence) {
  struct Case {
    std::string name;
    std::string credit;
    std::set<std::string> known;
    Names want;
  };
  const std::vector<Case> cases = {
      {"both known", "Artist A, Artist B", {"Artist A", "Artist B"}, {"Artist A", "Artist B"}},
      {"one known", "Artist A, Artist B", {"Artist A"}, {"Artist A, Artist B"}},
      {"whole known too",
       "Artist A, Artist B",
       {"Artist A", "Artist B", "Artist A, Artist B"},
       {"Artist A, Artist B"}},
      {"piece too short", "Artist A, B", {"Artist A", "B"}, {"Artist A, B"}},
      {"known act never split",
       "Artist A & Artist B",
       {"Artist A & Artist B"},
       {"Artist A & Artist B"}},
      {"known canonical act",
       "Artist A & Artist B (UK)",
       {"Artist A & Artist B"},
       {"Artist A & Artist B"}},
      {"mixed with separators",
       "Artist A, Artist B feat. Artist C",
       {"Artist A", "Artist B"},
       {"Artist A", "Artist B", "Artist C"}},
      {"duplicates after the split",
       "Artist A, Artist B feat. artist b",
       {"Artist A", "Artist B"},
       {"Artist A", "Artist B"}},
      {"nothing usable", kDigest, {"Artist A"}, {"Unknown Artist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matches exact spelling, case included, so a row's set must hold names as the splitter passes
    // them. The copy to std::string is needed because this set looks up by its own key type.
    const ArtistCheck known = [&](std::string_view n) { return c.known.count(std::string(n)) > 0; };
    EXPECT_EQ(SplitArtistCreditVerified(c.credit, known), c.want);
  }
}

// The credit contains a comma on purpose: without a check there is no evidence, so "Artist A,
// Artist B" must stay one name beside "Artist C".
TEST(SplitArtistCreditVerifiedTest, WithoutCheckIsThePlainSplit) {
  const std::string credit = "Artist A, Artist B feat. Artist C";
  EXPECT_EQ(SplitArtistCreditVerified(credit, ArtistCheck()), SplitArtistCredit(credit));
}

}  // namespace
}  // namespace orvane::musicmeta
