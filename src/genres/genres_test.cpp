/*
 * Feeds raw tags to the genre cleaners and compares the names that come back. The cleaning tests
 * show two routes: in "movies" mode junk rules and title-casing shape a tag, while in "music" mode
 * the resolve callback of a taxonomy decides alone. Both routes merge repeats and stop at twelve
 * names. The remaining tests call the rules one at a time: decade tags, junk words, word casing,
 * mood and occasion names, the genre type of an entity type, and the limit on a lineage.
 * Taxonomies are built in place from lambdas, so no store or data file is needed.
 */
#include "genres/genres.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::genres {
namespace {

using Names = std::vector<std::string>;

// A few nodes of a music taxonomy, with the names that resolve to them.
GenreTaxonomy smallTaxonomy() {
  // Static storage lets the lambda below use the map without a capture, and keeps the map alive
  // after the returned taxonomy has left this function.
  static const std::map<std::string, std::string> names = {{"hip hop", "Rap"},
                                                           {"hip-hop", "Rap"},
                                                           {"rap", "Rap"},
                                                           {"french", "French"},
                                                           {"trap (edm)", "Trap (EDM)"}};
  GenreTaxonomy t;
  t.resolve = [](std::string_view name) -> std::optional<std::string> {
    std::string key;
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII names may be.
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = names.find(key);
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  return t;
}

// Repeats are judged on the finished name, so three spellings of "rock" leave one "Rock". A hyphen
// starts no new word ("Hip-hop"), whereas an underscore does ("Sci Fi"). The length limit lies
// between 48 bytes, kept, and 49, dropped.
TEST(CleanGenreNamesTest, NonMusicModes) {
  struct Case {
    Names in;
    Names want;
  };
  const Case cases[] = {
      {{"rock", "Rock", "ROCK"}, {"Rock"}},
      {{"sci_fi"}, {"Sci Fi"}},
      {{"edm", "VGM"}, {"EDM", "VGM"}},
      {{"hip-hop"}, {"Hip-hop"}},
      {{"R&B"}, {"R&B"}},
      {{"  film   noir "}, {"Film Noir"}},
      {{"80s", "'90s", "1980s", "seen live", "Seen_Live_2019", "birthplace: Oslo", "merge-me",
        "music of japan", "tokyo music scene", "american", "british music", "1994", "discogs",
        "http://x.org/a", "best.com", std::string(49, 'a'), "", "  "},
       {}},
      {{std::string(48, 'a')}, {"A" + std::string(47, 'a')}},
  };
  // The taxonomy is left empty on purpose: these names must come through without one.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(cleanGenreNames(c.in, "movies", {}), c.want);
  }
}

// Thirteen distinct names, "Genre A" to "Genre M", go in. The twelfth, "Genre L", must come out
// last, which shows that input order is kept and the surplus falls off the end.
TEST(CleanGenreNamesTest, AtMostTwelveForEveryMode) {
  Names in;
  GenreTaxonomy every;
  // Resolving every name to itself keeps all thirteen alive in music mode, so the limit is the
  // only thing that can shorten the list.
  every.resolve = [](std::string_view name) { return std::optional<std::string>(name); };
  for (int i = 0; i < 13; ++i) in.push_back("Genre " + std::string(1, static_cast<char>('A' + i)));
  for (std::string_view mode : {"movies", "tv", "music"}) {
    SCOPED_TRACE(mode);
    Names got = cleanGenreNames(in, mode, every);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.back(), "Genre L");
  }
}

// The first three inputs all resolve to "Rap" and merge into one entry; "japanese" has no node and
// is dropped.
TEST(CleanGenreNamesTest, MusicResolvesThroughTheTaxonomyOnly) {
  EXPECT_EQ(cleanGenreNames({"hip hop", "hip-hop", "Rap", "japanese"}, "music", smallTaxonomy()),
            Names{"Rap"});
  // A nationality word is a node for music: no junk rule applies.
  EXPECT_EQ(cleanGenreNames({"french"}, "music", smallTaxonomy()), Names{"French"});
  // Without a taxonomy no music name survives, however genre-like.
  EXPECT_EQ(cleanGenreNames({"Rock", "Jazz"}, "music", {}), Names{});
}

// The accepted form is an optional apostrophe, two to four digits and a lower-case "s", with outer
// blanks ignored. "8s" has too few digits and "10000s" too many.
TEST(GenreNameTest, DecadeTags) {
  const std::pair<std::string_view, bool> cases[] = {
      {"80s", true},   {"'80s", true},      {"1980s", true}, {"990s", true},
      {" 70s ", true}, {"s", false},        {"8s", false},   {"10000s", false},
      {"80S", false},  {"eighties", false}, {"'s", false},   {"8a0s", false}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isDecadeTag(name), want);
  }
}

// Case and underscores are ignored here, so "80S" is junk although isDecadeTag refuses it. Digits
// of other scripts count as a bare number. A nationality is junk only as the whole name: "swiss
// jazz" stays.
TEST(GenreNameTest, JunkRulesOnTheirOwn) {
  const std::pair<std::string_view, bool> cases[] = {{"Not In MusicBrainz", true},
                                                     {"not_in_musicbrainz_2", true},
                                                     {"Official Site", true},
                                                     {"Music Of Spain", true},
                                                     {"Seattle Music Scene", true},
                                                     {"80S", true},
                                                     {"٣٤", true},
                                                     {"Swiss", true},
                                                     {"swiss jazz", false},
                                                     {"Rock", false},
                                                     {"labels", false},
                                                     {"2step", false}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isJunkGenre(name), want);
  }
}

// The first letter may lie outside ASCII, and the rest of each word is lowered. canonicalGenreName
// differs from titleWords in leaving a name alone once it holds a capital.
TEST(GenreNameTest, TitleWordsUsesUnicodeCase) {
  EXPECT_EQ(titleWords("élan vital"), "Élan Vital");
  EXPECT_EQ(titleWords("  mIXed   CASE "), "Mixed Case");
  EXPECT_EQ(canonicalGenreName("éLAN"), "éLAN");  // has upper case: kept
}

// Characters that do not fit are removed, not replaced, so "Feel-Good!" closes up to "feelgood".
// Names are compared after conversion, and "!!", which converts to nothing, is dropped.
TEST(ControlledNameTest, MoodAndOccasionForms) {
  EXPECT_EQ(controlledNodeName("  Late Night Drive "), "late_night_drive");
  EXPECT_EQ(controlledNodeName("Feel-Good!"), "feelgood");
  EXPECT_EQ(controlledNodeName("Café"), "caf");
  EXPECT_EQ(controlledNodeName("a\tb"), "ab");  // only the plain blank becomes "_"
  EXPECT_EQ(cleanControlledNames({"Rainy Day", "rainy day", "!!", "Chill"}),
            (Names{"rainy_day", "chill"}));
}

// Music uses one string for both the type and the relation; the other modes have a separate
// "in_genre" relation. A genre type itself, a domain without genres and a type without a dot give
// the empty pair.
TEST(GenreTypesTest, PerMode) {
  struct Case {
    std::string_view type;
    GenreTypes want;
  };
  const Case cases[] = {
      {"music.album", {"music.genre", "music.genre"}},
      {"tv.episode", {"tv.genre", "tv.in_genre"}},
      {"movies.movie", {"movies.genre", "movies.in_genre"}},
      {"audiobooks.book", {"audiobooks.genre", "audiobooks.in_genre"}},
      {"music.genre", {}},
      {"tv.genre", {}},
      {"core.place", {}},
      {"album", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(genreTypeAndRel(c.type), c.want);
  }
}

// Of the twelve names offered, nine remain: the node itself, n0, and its eight parents n1 to n8.
TEST(GenreTaxonomyTest, LineageIsCutAfterEightParents) {
  GenreTaxonomy t;
  t.lineage = [](std::string_view) {
    Names chain;
    for (int i = 0; i < 12; ++i) chain.push_back("n" + std::to_string(i));
    return chain;
  };
  EXPECT_EQ(t.Lineage("n0").size(), 9u);
  // A taxonomy with no callbacks set must answer with nothing instead of calling them.
  EXPECT_TRUE(GenreTaxonomy{}.Lineage("x").empty());
  EXPECT_FALSE(GenreTaxonomy{}.Resolve("x").has_value());
}

}  // namespace
}  // namespace orvane::genres
