#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

// Composed and decomposed spellings used throughout.
const std::string kEAcuteNFC = "é";
const std::string kEAcuteNFD = "e\u0301";
const std::string kCapEAcuteNFC = "É";
const std::string kReplacement = "\uFFFD";

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"é", 0xE9, 2},
      {"€", 0x20AC, 3},
      {"😀", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\uFFFF", 0xFFFF, 3},
      // Invalid: each reads as U+FFFD and consumes one byte.
      {"\x80", kReplacementChar, 1},              // lone continuation
      {"\xBF", kReplacementChar, 1},              // lone continuation
      {"\xC3", kReplacementChar, 1},              // truncated two-byte
      {"\xE2\x82", kReplacementChar, 1},          // truncated three-byte
      {"\xF0\x9F\x98", kReplacementChar, 1},      // truncated four-byte
      {"\xC3(", kReplacementChar, 1},             // bad continuation
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong three-byte
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},  // overlong four-byte
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kReplacementChar, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1},
      {"\xFE", kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
      // The replacement character itself is valid and three bytes long.
      {kReplacement, kReplacementChar, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.len, c.len);
  }
}

TEST(DecodeRuneTest, DecodesAtOffsetWithoutReadingPastEnd) {
  std::string s = "ab€";
  EXPECT_EQ(DecodeRune(s, 2).cp, 0x20ACu);
  // The same lead byte with the string cut short must not read on.
  std::string_view cut(s.data(), 4);
  Rune r = DecodeRune(cut, 2);
  EXPECT_EQ(r.cp, kReplacementChar);
  EXPECT_EQ(r.len, 1u);
}

TEST(RunesTest, EveryInvalidByteIsOneReplacement) {
  // A truncated three-byte sequence gives two replacements, not one.
  std::string s = "a\xE2\x82z\xFF" + kEAcuteNFC;
  EXPECT_EQ(ToRunes(s),
            (std::u32string{'a', kReplacementChar, kReplacementChar, 'z', kReplacementChar, 0xE9}));
  EXPECT_EQ(RuneCount(s), 6u);
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("plain ascii text longer than eight bytes"), 40u);

  std::vector<std::size_t> offsets;
  ForEachRune(s, [&](char32_t, std::size_t off, std::size_t) { offsets.push_back(off); });
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(RunesTest, AppendRuneEncodesAndReplacesInvalidCodePoints) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const Case cases[] = {
      {'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\u0080"},
      {0x7FF, "߿"},
      {0x800, "ࠀ"},
      {0xFFFF, "\uFFFF"},
      {0x10000, "𐀀"},
      {0x10FFFF, "\U0010FFFF"},
      {0xD800, kReplacement},
      {0xDFFF, kReplacement},
      {0x110000, kReplacement},
      {0xFFFFFFFF, kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    std::string out = "x";
    AppendRune(out, c.cp);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(RunesTest, FromRunesRoundTrip) {
  std::string s = "København 🎵 €";
  EXPECT_EQ(FromRunes(ToRunes(s)), s);
  EXPECT_EQ(FromRunes(std::u32string{'a', 0xD800, 'b'}), "a" + kReplacement + "b");
}

TEST(Utf8ValidityTest, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"hello world, long enough for a word", true, "hello world, long enough for a word"},
      {kEAcuteNFC + kEAcuteNFD, true, kEAcuteNFC + kEAcuteNFD},
      {"abc\xFF", false, "abc" + kReplacement},
      {"\xED\xA0\x80x", false, kReplacement + kReplacement + kReplacement + "x"},
      {"\xC0\xAF", false, kReplacement + kReplacement},
      {"12345678\xE2\x82", false, "12345678" + kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
  }
}

TEST(NormalizeTest, Forms) {
  struct Case {
    std::string in;
    std::string nfc;
    std::string nfd;
    std::string nfkd;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"plain ASCII", "plain ASCII", "plain ASCII", "plain ASCII"},
      {kEAcuteNFC, kEAcuteNFC, kEAcuteNFD, kEAcuteNFD},
      {kEAcuteNFD, kEAcuteNFC, kEAcuteNFD, kEAcuteNFD},
      // Composition across an ASCII base letter in the middle of the text.
      {"Cafe\u0301 au lait", "Caf" + kEAcuteNFC + " au lait", "Cafe\u0301 au lait",
       "Cafe\u0301 au lait"},
      // Ligature: only the compatibility form splits it.
      {"ﬁ", "ﬁ", "ﬁ", "fi"},
      // Canonical reordering of marks: dot below (ccc 220) before acute (230).
      {"a\u0301\u0323", "ạ\u0301", "a\u0323\u0301", "a\u0323\u0301"},
      // Hangul syllable.
      {"가", "가", "\u1100\u1161", "\u1100\u1161"},
      // Invalid bytes become U+FFFD first; the replacement blocks composition.
      {"e\xFF\u0301", "e" + kReplacement + "\u0301", "e" + kReplacement + "\u0301",
       "e" + kReplacement + "\u0301"},
      {"\xFF" + kEAcuteNFD, kReplacement + kEAcuteNFC, kReplacement + kEAcuteNFD,
       kReplacement + kEAcuteNFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(NormalizeNFC(c.in), c.nfc);
    EXPECT_EQ(NormalizeNFD(c.in), c.nfd);
    EXPECT_EQ(NormalizeNFKD(c.in), c.nfkd);
  }
}

TEST(NormalizeTest, RoundTrips) {
  // ệ carries two marks; Hangul composes algorithmically.
  const std::string samples[] = {"Déjà Vu", "Björk Guðmundsdóttir", "ệ", "한국어", "Άθηνα"};
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    std::string nfd = NormalizeNFD(s);
    EXPECT_EQ(NormalizeNFC(nfd), s);
    EXPECT_EQ(NormalizeNFD(NormalizeNFC(nfd)), nfd);
    EXPECT_EQ(NormalizeNFC(s), s);
  }
}

TEST(CaseTest, SimpleMappings) {
  struct Case {
    char32_t in;
    char32_t lower;
    char32_t upper;
  };
  const Case cases[] = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'1', '1', '1'},
      {0xC9, 0xE9, 0xC9},        // É
      {0xE9, 0xE9, 0xC9},        // é
      {0x3A3, 0x3C3, 0x3A3},     // Σ
      {0x3C3, 0x3C3, 0x3A3},     // σ
      {0x3C2, 0x3C2, 0x3A3},     // final ς
      {0xDF, 0xDF, 0xDF},        // ß has no one-character upper case
      {0x130, 'i', 0x130},       // İ
      {0x131, 0x131, 'I'},       // ı
      {0x212A, 'k', 0x212A},     // KELVIN SIGN
      {0x23A, 0x2C65, 0x23A},    // Ⱥ grows from two to three bytes
      {0x410, 0x430, 0x410},     // Cyrillic А
      {0x4E2D, 0x4E2D, 0x4E2D},  // 中
      {kReplacementChar, kReplacementChar, kReplacementChar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(SimpleLower(c.in), c.lower);
    EXPECT_EQ(SimpleUpper(c.in), c.upper);
  }
}

TEST(CaseTest, StringMappings) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {kCapEAcuteNFC + "CLAIR", kEAcuteNFC + "clair", kCapEAcuteNFC + "CLAIR"},
      // Simple mapping: no final-sigma rule, no ß expansion.
      {"ΣΑΣ", "σασ", "ΣΑΣ"},
      {"Straße", "straße", "STRAßE"},
      // A decomposed accent stays decomposed.
      {"E\u0301té", "e\u0301té", "E\u0301TÉ"},
      {"Ⱥ", "ⱥ", "Ⱥ"},
      // Invalid bytes come out as U+FFFD.
      {"AB\xFFxy", "ab" + kReplacement + "xy", "AB" + kReplacement + "XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ToLowerSimple(c.in), c.lower);
    EXPECT_EQ(ToUpperSimple(c.in), c.upper);
  }
}

TEST(CaseTest, ToLowerFull) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"ÉTÉ Straße", "été straße"},
      // Context: only the last sigma of a word is the final form.
      {"ΣΑΣ", "σας"},
      // One character can lower to two.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"AB\xFFxy", "ab" + kReplacement + "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ToLowerFull(c.in), c.want);
  }
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Go", "Goo", false},
      {"abc", "abd", false},
      {"@", "`", false},  // differ by the ASCII case bit but are not letters
      {kCapEAcuteNFC + "CLAIR", kEAcuteNFC + "clair", true},
      {"Σ", "σ", true},
      {"Σ", "\u03C2", true},  // final ς
      {"σ", "\u03C2", true},
      {"k", "\u212A", true},            // KELVIN SIGN
      {"s", "\u017F", true},            // LONG S
      {"ß", "ss", false},               // ß is not SS under simple folding
      {kEAcuteNFC, kEAcuteNFD, false},  // folding does not normalise
      {"i", "\u0130", false},           // İ has no simple folding
      {"a\xFF", "A\xFE", true},         // both invalid bytes read as U+FFFD
      {"a\xFF", "A" + kReplacement, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(CategoryTest, Classes) {
  struct Case {
    char32_t cp;
    bool letter;
    bool number;
    bool digit;  // Nd only
    bool mn;
    bool print;
  };
  const Case cases[] = {
      {'a', true, false, false, false, true},
      {'Z', true, false, false, false, true},
      {'5', false, true, true, false, true},
      {' ', false, false, false, false, true},
      {'-', false, false, false, false, true},
      {'~', false, false, false, false, true},
      {'\t', false, false, false, false, false},
      {0x00, false, false, false, false, false},
      {0x7F, false, false, false, false, false},
      {0xE9, true, false, false, false, true},      // é
      {0x4E2D, true, false, false, false, true},    // 中
      {0x2163, false, true, false, false, true},    // Ⅳ (Nl)
      {0xBD, false, true, false, false, true},      // ½ (No)
      {0x661, false, true, true, false, true},      // Arabic-Indic one (Nd)
      {0x301, false, false, false, true, true},     // combining acute
      {0x903, false, false, false, false, true},    // Devanagari visarga (Mc)
      {0x20DD, false, false, false, false, true},   // enclosing circle (Me)
      {0xA0, false, false, false, false, false},    // no-break space
      {0x3000, false, false, false, false, false},  // ideographic space
      {0x200B, false, false, false, false, false},  // zero width space (Cf)
      {0xAD, false, false, false, false, false},    // soft hyphen (Cf)
      {0x20AC, false, false, false, false, true},   // € (Sc)
      {0x1F600, false, false, false, false, true},  // emoji (So)
      {0xE000, false, false, false, false, false},  // private use
      {0x378, false, false, false, false, false},   // unassigned
      {kReplacementChar, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(IsLetter(c.cp), c.letter);
    EXPECT_EQ(IsNumber(c.cp), c.number);
    EXPECT_EQ(IsDecimalDigit(c.cp), c.digit);
    EXPECT_EQ(IsNonSpacingMark(c.cp), c.mn);
    EXPECT_EQ(IsPrint(c.cp), c.print);
  }
}

TEST(CategoryTest, PunctuationAndSymbols) {
  struct Case {
    char32_t cp;
    bool punct, symbol;
  };
  const Case cases[] = {
      {'!', true, false},     {'&', true, false},  {'-', true, false},  {'/', true, false},
      {'_', true, false},     {'$', false, true},  {'+', false, true},  {'|', false, true},
      {'~', false, true},     {'a', false, false}, {'7', false, false}, {' ', false, false},
      {0xBF, true, false},     // ¿
      {0x2014, true, false},   // em dash
      {0x20AC, false, true},   // € (Sc)
      {0x1F600, false, true},  // emoji (So)
      {0xE9, false, false},    // é
      {0xA0, false, false},    // no-break space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    EXPECT_EQ(IsPunct(c.cp), c.punct);
    EXPECT_EQ(IsSymbol(c.cp), c.symbol);
  }
}

TEST(SpaceTest, WhiteSpaceSet) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_TRUE(IsSpace(cp));
  }
  const char32_t others[] = {
      0, 'a', 0x1C, 0x1F, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, kReplacementChar};
  for (char32_t cp : others) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    EXPECT_FALSE(IsSpace(cp));
  }
}

TEST(SpaceTest, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\u3000a\u00A0", "a"},
      {"\u00A0 \u2003x y\u2028\n", "x y"},  // mixed ASCII and Unicode space
      {"é ", "é"},
      {" \u200B ", "\u200B"},  // zero width space is not white space
      {"a\xFF", "a\xFF"},      // invalid bytes are kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(SpaceTest, TrimSlashes) {
  const struct {
    std::string_view in, trailing, both;
  } cases[] = {
      {"", "", ""},
      {"///", "", ""},
      {"https://host/", "https://host", "https://host"},
      {"/album/79/", "/album/79", "album/79"},
      {"a//b", "a//b", "a//b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimTrailingSlashes(c.in), c.trailing) << c.in;
    EXPECT_EQ(TrimSlashes(c.in), c.both) << c.in;
  }
}

TEST(SpaceTest, TrimFuncWithInvalidBytes) {
  auto is_replacement = [](char32_t cp) { return cp == kReplacementChar; };
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc\xFF", "abc"},
      {"abc\xE2\x82", "abc"},                // truncated sequence: two invalid bytes
      {"é\xA9", "é"},                        // é then a stray continuation byte
      {"\xA9é", "é"},                        // stray continuation before é
      {"x\x80\x80\x80\x80\x80", "x"},        // more continuation bytes than a character holds
      {"😀", "😀"},                            // a valid four-byte character stays
      {"ab" + kReplacement + "\xFF", "ab"},  // a real U+FFFD and an invalid byte
      {"\xFF\xFE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(TrimFunc(c.in, is_replacement), c.want);
  }
  // Trimming a letter at the end must not split a multi-byte character.
  auto is_e_acute = [](char32_t cp) { return cp == 0xE9; };
  EXPECT_EQ(TrimFunc("éxéé", is_e_acute), "x");
}

TEST(SpaceTest, LastRuneStart) {
  std::string s = "aé€\xFF\xA9";
  EXPECT_EQ(LastRuneStart(s, 1), 0u);
  EXPECT_EQ(LastRuneStart(s, 3), 1u);
  EXPECT_EQ(LastRuneStart(s, 6), 3u);
  EXPECT_EQ(LastRuneStart(s, 7), 6u);
  EXPECT_EQ(LastRuneStart(s, 8), 7u);
  // The end of a sequence cut short is one invalid byte.
  EXPECT_EQ(LastRuneStart(s, 5), 4u);
}

TEST(TruncateUtf8Test, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string name, in;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";      // three bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  const std::vector<Case> cases = {
      {"short text stays", "abc", 5, "abc"},
      {"exact fit stays", "abc", 3, "abc"},
      {"ascii cut at the limit", "abcdef", 4, "abcd"},
      {"zero keeps nothing", "abc", 0, ""},
      {"two-byte character kept whole", "a\xC3\xA9", 3, "a\xC3\xA9"},
      {"two-byte character dropped whole", "a\xC3\xA9", 2, "a"},
      {"cut after a whole character", "\xC3\xA9x", 2, "\xC3\xA9"},
      {"three-byte character, cut after its first byte", "ab" + euro, 3, "ab"},
      {"three-byte character, cut after its second byte", "ab" + euro, 4, "ab"},
      {"four-byte character, cut after its third byte", "a" + clef + "b", 4, "a"},
      {"four-byte character kept whole", "a" + clef + "b", 5, "a" + clef},
      // Invalid bytes count as characters of their own.
      {"stray continuation byte at the cut", "ab\xA9\xA9", 3, "ab\xA9"},
      {"lead byte without continuation", "ab\xC3x", 3, "ab\xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateUtf8(c.in, c.max), c.want);
  }
}

TEST(SpaceTest, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  one  two\tthree\n", {"one", "two", "three"}},
      {"a\u00A0b\u3000c", {"a", "b", "c"}},
      {"été \xFF", {"été", "\xFF"}},
      {"a\u200Bb", {"a\u200Bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

TEST(AsciiTest, LowerAndPrefix) {
  EXPECT_EQ(AsciiLower("SMB://Host/É"), "smb://host/É");
  EXPECT_EQ(AsciiLower(""), "");

  struct Case {
    std::string s;
    std::string prefix;
    bool want;
  };
  const Case cases[] = {
      {"SMB://host", "smb://", true},
      {"smb://host", "SMB://", true},
      {"smb:", "smb://", false},
      {"file:///x", "smb://", false},
      {"anything", "", true},
      // Non-ASCII bytes are compared exactly.
      {"Été", "é", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.prefix);
    EXPECT_EQ(HasPrefixFold(c.s, c.prefix), c.want);
  }
  const Case contains[] = {
      {"Director of Photography", "OF PHOTO", true},
      {"Director", "director", true},
      {"Direc", "director", false},
      {"", "", true},
      {"Été", "ÉT", true},  // the ASCII letter folds, the other bytes match exactly
      {"Été", "éT", false},
  };
  for (const Case& c : contains) {
    SCOPED_TRACE(c.s + " / " + c.prefix);
    EXPECT_EQ(ContainsFoldASCII(c.s, c.prefix), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
