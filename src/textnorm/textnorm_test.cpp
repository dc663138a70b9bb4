#include "textnorm/textnorm.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::textnorm {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void ExpectAll(const Case* begin, const Case* end, std::string (*fn)(std::string_view)) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(::testing::PrintToString(c->in));
    EXPECT_EQ(fn(c->in), c->want);
  }
}

const std::string kNul(1, '\0');
const std::string kZwsp = "\u200B";
const std::string kZwnj = "\u200C";
const std::string kZwj = "\u200D";
const std::string kWj = "\u2060";
const std::string kBom = "\uFEFF";
const std::string kNbsp = "\u00A0";
const std::string kIdeoSpace = "\u3000";
const std::string kAcute = "\u0301";
const std::string kReplacement = "\uFFFD";

TEST(CleanTest, Cases) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      // Nothing but spaces, zero-width characters and NULs.
      {" " + kZwsp + kNul + kBom + " " + kWj + kZwnj + kZwj + "\t" + kNul, ""},
      {kNul + kNul, ""},
      // Case and accents stay; inner runs of tab, LF, CR, FF and space collapse.
      {"  Déjà Vu \n\t Live  ", "Déjà Vu Live"},
      {"a\r\n\f b", "a b"},
      {"ÉCLAIR", "ÉCLAIR"},
      // NFC.
      {"De" + kAcute + "ja\u0300", "Déjà"},
      // Zero-width characters and NULs go before NFC, so the accent joins its letter.
      {"e" + kZwsp + kAcute, "é"},
      {"e" + kNul + kAcute, "é"},
      {"Sigur" + kZwj + "Rós", "SigurRós"},
      {"A" + kNul + "B", "AB"},
      {" " + kNul + " x " + kNul + " ", "x"},
      {"a " + kNul + " b", "a b"},
      // Other white space is trimmed at the ends but kept inside.
      {kIdeoSpace + "Name" + kNbsp, "Name"},
      {kNbsp + " " + kBom + " Name \v", "Name"},
      {"a" + kNbsp + "b", "a" + kNbsp + "b"},
      {"a  " + kNbsp + "  b", "a " + kNbsp + " b"},
      {"a\vb", "a\vb"},
      {"a  \v  b", "a \v b"},
      {"a\u0085b", "a\u0085b"},  // U+0085
      // Invalid bytes read as U+FFFD, which is neither removed nor trimmed.
      {"Caf\xE9", "Caf" + kReplacement},
      {" \xFF ", kReplacement},
      {"\xE2\x82x", kReplacement + kReplacement + "x"},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      // A long plain-ASCII name.
      {"  The   Quick Brown\tFox  Jumps Over The Lazy Dog  ",
       "The Quick Brown Fox Jumps Over The Lazy Dog"},
  };
  ExpectAll(std::begin(cases), std::end(cases), &Clean);
}

// Control characters that tags carry (terminal colour escapes, DEL, C1) are
// dropped wherever they stand; the white space among them is not.
TEST(CleanTest, DropsControlCharacters) {
  const Case cases[] = {
      {"\x1b[31mRed Song\x1b[0m", "[31mRed Song[0m"},
      {"\x1b[31mDéjà\x1b[0m", "[31mDéjà[0m"},
      {"A\x01\x02\x7fZ", "AZ"},
      {"a \x1b b", "a b"},
      {"\x1b \x08 Name \x7f", "Name"},
      {"Caf\u0080e\u009f", "Cafe"},
      {"e\x1b" + kAcute, "é"},  // dropped before NFC, so the accent joins its letter
      {"\x1b\x1b", ""},
      // White-space controls keep their rules.
      {"a\tb\n\rc", "a b c"},
      {"a\vb\u0085c", "a\vb\u0085c"},
  };
  ExpectAll(std::begin(cases), std::end(cases), &Clean);
  EXPECT_EQ(LookupKey("\x1b[1mLOUD\x1b[0m"), "[1mloud[0m");
}

TEST(CleanTest, IsIdempotent) {
  const std::string samples[] = {"  Déjà Vu \n\t Live  ", "a  \v  b", "e" + kZwsp + kAcute + "  x",
                                 "Caf\xE9 \xFF"};
  for (const std::string& s : samples) {
    SCOPED_TRACE(::testing::PrintToString(s));
    std::string once = Clean(s);
    EXPECT_EQ(Clean(once), once);
  }
}

TEST(LookupKeyTest, Cases) {
  const Case cases[] = {
      {"", ""},
      {" \t" + kZwsp + " ", ""},
      {"  The   BEATLES ", "the beatles"},
      // Every spelling of ÉCLAIR meets at one key, composed.
      {"ÉCLAIR", "éclair"},
      {"éclair", "éclair"},
      {"e" + kAcute + "clair", "éclair"},
      {"E" + kAcute + "CLAIR", "éclair"},
      // Simple mapping: no final-sigma rule, ß stays.
      {"ΣΑΣ", "σασ"},
      {"STRAßE", "straße"},
      // Characters whose lower case is shorter or longer in UTF-8.
      {"\u0130stanbul", "istanbul"},
      {"\u212Aelvin", "kelvin"},
      {"ȺȺB", "ⱥⱥb"},
      {"\u0130ȺȺȺX", "iⱥⱥⱥx"},
      {"Caf\xE9 BAR", "caf" + kReplacement + " bar"},
  };
  ExpectAll(std::begin(cases), std::end(cases), &LookupKey);
}

TEST(NormTest, Cases) {
  const Case cases[] = {
      {"", ""},
      {"Crème Brûlée", "creme brulee"},
      {"Crème & Co-Op", "creme co op"},
      {"rock/pop", "rock pop"},
      {"---", ""},
      {"  AC/DC!! ", "ac dc"},
      {"Track 01", "track 01"},
      {"Mötley Crüe", "motley crue"},
      // Decomposed accents vanish the same way.
      {"Cre\u0300me", "creme"},
      {kAcute + "abc", "abc"},
      {"a " + kAcute + "b", "a b"},
      // Letters outside a-z split the word.
      {"Straße", "stra e"},
      {"Øystein", "ystein"},
      {"Æon Flux", "on flux"},
      // Only non-Latin script, or compatibility forms NFD leaves alone.
      {"東京", ""},
      {"Σιγμα", ""},
      {"\uFF11\uFF12", ""},  // fullwidth digits
      {"oﬁce", "o ce"},      // fi ligature
      // Lower-casing comes first: KELVIN SIGN is k.
      {"\u212Aey", "key"},
      // No Clean first: NUL, zero-width characters and invalid bytes separate.
      {"a" + kNul + "b", "a b"},
      {"a" + kZwsp + "b", "a b"},
      {"abc\xFF"
       "def",
       "abc def"},
      {"\xFF"
       "abc\xFF",
       "abc"},
  };
  ExpectAll(std::begin(cases), std::end(cases), &Norm);
}

TEST(SearchFoldTest, Cases) {
  const std::string kRing = "\u030A", kDiaeresis = "\u0308";
  const Case cases[] = {
      {"", ""},
      {"Mot\u00F6rhead", "mot\u00F6rhead"},
      {"MOT\u00D6RHEAD", "mot\u00F6rhead"},
      // A capital letter beyond ASCII folds like any other.
      {"\u00C5ngstr\u00F6m", "\u00E5ngstr\u00F6m"},
      {"\u00C5NGSTR", "\u00E5ngstr"},
      // Decomposed text comes out composed, and so does the angstrom sign.
      {"A" + kRing + "ngstro" + kDiaeresis + "m", "\u00E5ngstr\u00F6m"},
      {"a" + kRing + "ngstr", "\u00E5ngstr"},
      {"\u212Bngstr\u00F6m", "\u00E5ngstr\u00F6m"},
      {"\u00C9LAN", "\u00E9lan"},
      // Nothing is trimmed, collapsed or removed.
      {" AC/DC  x ", " ac/dc  x "},
      {"a" + kNul + "B", "a" + kNul + "b"},
      {"\u0130\u023AX", "i\u2C65x"},  // grows when lower-cased
      // J and a caron compose only in lower case (U+01F0).
      {"J\u030Cohn", "\u01F0ohn"},
  };
  ExpectAll(std::begin(cases), std::end(cases), SearchFold);
  // Every form of one name folds to one text.
  EXPECT_EQ(SearchFold("\u00C5ngstr\u00F6m"),
            SearchFold("A" + kRing + "ngstro" + kDiaeresis + "m"));
  EXPECT_EQ(SearchFold("J\u030Cohn"), SearchFold("\u01F0ohn"));
  // Folded text folds to itself: the search folds a query it was handed
  // folded once more.
  for (const std::string s :
       {"J\u030C", "\u0130zmir-Ankara", "\uFB2C\u05DC", "\u1E9E", "\u2126"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(SearchFold(SearchFold(s)), SearchFold(s));
  }
}

}  // namespace
}  // namespace orvane::textnorm
