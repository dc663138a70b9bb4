/*
 * Exercises the provider helpers through their public functions, mostly with tables of inputs and
 * expected results walked by a loop. SCOPED_TRACE names the row in a failure message, and EXPECT
 * checks let the remaining rows run. Lookup tables often put a blank, malformed or foreign
 * identifier ahead of the wanted one, because the helpers differ in whether such an entry is
 * skipped or ends the search. The tests share no state, only a small builder for identifiers, so
 * they can run in any order.
 */
#include "enrich/provider_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::enrich {
namespace {

TEST(ProviderHelpersTest, StringAttrAndFloatFromAny) {
  base::JsonObject attrs{{"title", "  Harbour "}, {"year", 1999}, {"list", base::JsonArray{"x"}}};
  EXPECT_EQ(stringAttr(attrs, "title"), "Harbour");
  // A number is not turned into text: 1999 reads as empty, just like a list or a missing key.
  EXPECT_EQ(stringAttr(attrs, "year"), "");
  EXPECT_EQ(stringAttr(attrs, "list"), "");
  EXPECT_EQ(stringAttr(attrs, "missing"), "");

  struct Case {
    base::JsonValue value;
    double want;
  };
  // "1e3x" shows that an exponent is read before the tail stops the number. The largest unsigned
  // value gives 0 here, while attrIntValue holds the same value at INT64_MAX.
  const Case cases[] = {
      {" 12.5 dB", 12.5}, {"abc", 0},  {"", 0},       {true, 0},      {nullptr, 0},
      {int64_t{-7}, -7},  {0.5, 0.5},  {"1e3x", 1000}, {"-2.5", -2.5}, {base::JsonArray{1}, 0},
      {uint64_t{18446744073709551615ULL}, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(floatFromAny(cases[i].value), cases[i].want);
  }
}

TEST(ProviderHelpersTest, AppendExternalURL) {
  std::vector<ExternalLink> links;
  appendExternalURL(links, "Official site", "  thelanterns.example.com ", "official");
  appendExternalURL(links, "", "   ", "official");
  appendExternalURL(links, "", "not a host", "official");
  appendExternalURL(links, "", "@the_lanterns", "twitter");
  appendExternalURL(links, "", "@x", "twitter");
  // Five calls leave two links: the blank value is dropped at once, "not a host" is refused even
  // with a scheme in front, and "@x" is too short for a handle. The assertion ends the test on a
  // wrong count, before links is indexed.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].url, "https://thelanterns.example.com");
  EXPECT_EQ(links[0].provider, "official");
  EXPECT_EQ(links[1].url, "https://twitter.com/the_lanterns");

  // Two characters after the "@" are the shortest handle accepted.
  EXPECT_EQ(twitterURL("@ab"), "https://twitter.com/ab");
  EXPECT_EQ(twitterURL("a b"), "");
  EXPECT_EQ(twitterURL("abcdefghijklmnop"), "");  // 16 characters
  // The scheme test comes before the handle rules, so an address on another host comes back as it
  // is.
  EXPECT_EQ(twitterURL("https://x.com/a"), "https://x.com/a");
}

TEST(ProviderHelpersTest, ExternalIDValueTitleAndUniqueStrings) {
  std::vector<core::ExternalID> ids(3);
  ids[0].provider = "Wikidata";
  ids[0].externalId = "  ";
  ids[1].provider = " tmdb.WIKIDATA ";
  ids[1].externalId = " Q42 ";
  ids[2].provider = "imdb";
  ids[2].externalId = "tt1";
  // The first entry matches by name but is blank, so the search moves on to the second, which
  // matches only once it is trimmed, lower-cased and rid of "tmdb.".
  EXPECT_EQ(externalIDValue(ids, " wikidata"), "Q42");
  EXPECT_EQ(externalIDValue(ids, "musicbrainz"), "");

  EXPECT_EQ(normalizeTitle("  The  Matrix: Reloaded! "), "the matrix reloaded");
  // The two bytes of "é" are one run of dropped bytes and leave a single space inside the word.
  EXPECT_EQ(normalizeTitle("Amélie (2001)"), "am lie 2001");
  EXPECT_EQ(normalizeTitle("---"), "");

  std::vector<std::string> list;
  // "été" is dropped as a repeat of "ÉTÉ", so the folding has to reach beyond ASCII. In both
  // repeats the spelling that came first is kept.
  for (const char* s : {" Rock", "rock", "", "Pop", "ÉTÉ", "été"}) appendUniqueString(list, s);
  EXPECT_EQ(list, (std::vector<std::string>{"Rock", "Pop", "ÉTÉ"}));
}

// Both texts are taken by value and moved in; other fields keep their defaults.
core::ExternalID id(std::string provider, std::string value) {
  core::ExternalID out;
  out.provider = std::move(provider);
  out.externalId = std::move(value);
  return out;
}

TEST(ProviderHelpersTest, TextCleaningAndArtistNames) {
  // Five different characters are removed, while the leading space and the no-break space at the
  // end stay, as nothing is trimmed.
  EXPECT_EQ(stripZeroWidth(" a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF \u00A0"), " abcde \u00A0");
  // An invalid byte is not removed for being invalid; only the U+200B after it goes.
  EXPECT_EQ(stripZeroWidth("bad\xFF\u200B"), "bad\xFF");
  // Stray bytes around a removed character that join into another one.
  EXPECT_EQ(stripZeroWidth("a\xE2\u200D\x80\x8D" "b"), "ab");
  // Two joins in a row: dropping U+200B brings EF BB BF together, which is U+FEFF, and dropping
  // U+2060 brings E2 81 A0 together, which is U+2060 again. Both have to vanish as well.
  EXPECT_EQ(stripZeroWidth("\xEF\u200B\xBB\xBF\xE2\u2060\x81\xA0"), "");
  // The "x" keeps the stray bytes apart, so they never form a removable character and the text is
  // unchanged.
  EXPECT_EQ(stripZeroWidth("\xE2\x80x\x8B"), "\xE2\x80x\x8B");

  // Repeats are dropped within the first list as well as across the two lists.
  EXPECT_EQ(unionStrings({"Rock", "rock", "  "}, {"Pop", "ROCK"}),
            (std::vector<std::string>{"Rock", "Pop"}));
  std::vector<std::string> first{" Jazz "};
  EXPECT_EQ(unionStrings(first, {}), (std::vector<std::string>{"Jazz"}));
  // The source list still holds its untrimmed entry, so trimming happened only in the copy.
  EXPECT_EQ(first, (std::vector<std::string>{" Jazz "}));

  struct Case {
    std::string in;
    std::string want;
  };
  // U+0130 tells full case mapping from simple mapping, as it yields two code points. U+00A0 and
  // U+3000 count as white space: the first is trimmed away, the second becomes a plain space.
  const Case names[] = {
      {" The\tBEATLES  ", "the beatles"},
      {"Sigur R\u00D3S", "sigur r\u00F3s"},
      {"\u0130LHAN", "i\u0307lhan"},
      {"\u00A0", ""},
      {"A\u3000B", "a b"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeArtistName(c.in), c.want);
  }

  // The first two rows hold the same separators in opposite order, and the comma wins in both. In
  // ", A & B" the comma at the start is passed over, so " & " makes the cut and the comma stays in
  // the result.
  const Case credits[] = {
      {"A, B & C", "A"},
      {"A & B, C", "A & B"},
      {"A feat. B", "A"},
      {"A Feat. B", "A Feat. B"},
      {"A ft. B", "A"},
      {"A x B", "A"},
      {"A;B", "A"},
      {",A, B", ",A, B"},  // a separator at the very start is passed over
      {", A & B", ", A"},
      {"  Solo  ", "Solo"},
      {"", ""},
  };
  for (const auto& c : credits) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(primaryArtistName(c.in), c.want);
  }
}

TEST(ProviderHelpersTest, AlbumLookupTitleYear) {
  struct Case {
    std::string title;
    int64_t year;
    std::string wantTitle;
    int64_t wantYear;
  };
  // The last four rows do not match. "1999-Blue" has no space after the dash, 2150 is outside the
  // accepted centuries, and "1999 - " loses its final space to trimming, so nothing follows the
  // separator. The title comes back cleaned and the given year is kept.
  const Case cases[] = {
      {"1999 - Blue", 0, "Blue", 1999},
      {"1999 - Blue", 2001, "Blue", 2001},
      {"  1999 \u2013 Blue Moon  ", 0, "Blue Moon", 1999},
      {"2004\u2014 Dark", 0, "Dark", 2004},
      {"1875. Old", 0, "Old", 1875},
      {"2010_ Tape", 0, "Tape", 2010},
      {"\u200B1999 - Blue\uFEFF", 0, "Blue", 1999},
      {"1999-Blue", 0, "1999-Blue", 0},
      {"2150 - X", 0, "2150 - X", 0},
      {"1999 - ", 7, "1999 -", 7},
      {" Plain\u200B Title ", 3, "Plain Title", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto got = albumLookupTitleYear(c.title, c.year);
    EXPECT_EQ(got.title, c.wantTitle);
    EXPECT_EQ(got.year, c.wantYear);
  }
}

TEST(ProviderHelpersTest, NumbersAndTitleScore) {
  struct IntCase {
    std::string in;
    int64_t year;
    int64_t positive;
  };
  // The columns differ where text follows the year: "1999-05-01" has a year but is no plain
  // number. The twenty nines overflow 64 bits and give 0, while the year reads just four of them.
  // "0000" gives 0 in both columns, the same as a failure.
  const IntCase ints[] = {
      {"1999-05-01", 1999, 0}, {" 1999 ", 1999, 1999}, {"199", 0, 199},
      {"c. 1999", 0, 0},       {"0000", 0, 0},         {"", 0, 0},
      {"-12", 0, 0},           {"+12", 0, 0},          {"12a", 0, 0},
      {"99999999999999999999", 9999, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseMBYear(c.in), c.year);
    EXPECT_EQ(parsePositiveInt(c.in), c.positive);
  }

  struct ScoreCase {
    std::string key;
    std::string candidate;
    std::string alternative;
    int want;
  };
  // Keys are written in normalized form because titleScore normalizes only the two titles. In the
  // fourth row the candidate merely contains the key, worth 30, but the alternative equals it, so
  // 70 wins.
  const ScoreCase scores[] = {
      {"", "Anything", "", 0},
      {"blue moon", "Blue Moon!", "Blue Moon", 80},
      {"blue moon", "Other", " BLUE  moon ", 70},
      {"blue moon", "Blue Moon (Remastered)", "Blue Moon", 70},
      {"blue moon", "Blue Moon (Remastered)", "", 30},
      {"blue moon", "Other", "The Blue Moon Live", 25},
      {"blue moon", "Red Sun", "Green", 0},
  };
  for (const auto& c : scores) {
    SCOPED_TRACE(c.candidate + "|" + c.alternative);
    EXPECT_EQ(titleScore(c.key, c.candidate, c.alternative), c.want);
  }
}

TEST(ProviderHelpersTest, IdentifierLookups) {
  std::vector<core::ExternalID> ids{id("Discogs", "  "), id("DISCOGS", " 42 "), id("discogs", "7")};
  // The blank first entry is skipped, the second matches in capitals and is trimmed, and the third
  // is never reached.
  EXPECT_EQ(externalValue(ids, "discogs"), "42");
  // The kind is compared as a whole, so "discogs" does not answer for "discogs.release".
  EXPECT_EQ(externalValue(ids, "discogs.release"), "");
  EXPECT_EQ(externalValue({id(" discogs", "9")}, "discogs"), "");  // provider is not trimmed

  struct Case {
    std::vector<core::ExternalID> ids;
    std::string want;
  };
  // In the first row the blank "MusicBrainz" value ends the search, so "abc" is not returned. The
  // second row shows that a release identifier is passed over without ending it.
  const Case cases[] = {
      {{id("MusicBrainz", ""), id("musicbrainz.recording", "abc")}, ""},
      {{id("musicbrainz.release", "r"), id(" MusicBrainz.Recording ", " abc ")}, "abc"},
      {{id("musicbrainz.artist", "a")}, ""},
      {{}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(musicBrainzRecordingID(cases[i].ids), cases[i].want);
  }

  // The fifth text has the right length of 36 and the right number of dashes, so only the check of
  // their positions rejects it. The sixth differs from a valid one in a single "g", just past the
  // hexadecimal letters.
  const std::pair<std::string_view, bool> uuids[] = {
      {"0383dadf-2a4e-4d10-a46a-e9e041da8eb3", true},
      {"0383DADF-2A4E-4D10-A46A-E9E041DA8EB3", true},
      {" 0383dadf-2a4e-4d10-a46a-e9e041da8eb3", false},
      {"0383dadf-2a4e-4d10-a46a-e9e041da8eb", false},
      {"0383dadf2a4e-4d10-a46a-e9e041da8eb3-", false},
      {"0383dadg-2a4e-4d10-a46a-e9e041da8eb3", false},
      {"../x", false},
      {"", false},
  };
  for (const auto& [text, want] : uuids) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isUUID(text), want);
  }
}

TEST(ProviderHelpersTest, AttributeNumbersAndShowTitle) {
  const base::JsonObject attrs{{"neg", " -3 "},
                               {"plus", "+3"},
                               {"spaced", "- 4"},
                               {"frac", 2.9},
                               {"negfrac", -2.9},
                               {"int", int64_t{7}},
                               {"huge", uint64_t{18446744073709551615ULL}},
                               {"big", 1e30},
                               {"small", -1e30},
                               {"flag", true},
                               {"list", base::JsonArray{1}},
                               {"word", "12a"},
                               {"null", nullptr}};
  // "- 4" gives -4 because the part after the sign is trimmed again. Fractions are cut toward zero
  // on both sides, 2.9 to 2 and -2.9 to -2, and 1e30 is held at the limit of its sign.
  const std::pair<std::string_view, int64_t> ints[] = {
      {"neg", -3}, {"plus", 0},         {"spaced", -4},     {"frac", 2},          {"negfrac", -2},
      {"int", 7},  {"huge", INT64_MAX}, {"big", INT64_MAX}, {"small", INT64_MIN}, {"flag", 0},
      {"list", 0}, {"word", 0},         {"null", 0},        {"missing", 0},
  };
  for (const auto& [key, want] : ints) {
    SCOPED_TRACE(key);
    EXPECT_EQ(attrIntValue(attrs, key), want);
  }
  EXPECT_EQ(parseSignedInt(""), 0);
  // A lone "-" leaves an empty rest, which counts as 0.
  EXPECT_EQ(parseSignedInt("-"), 0);
  EXPECT_EQ(parseSignedInt(" 007 "), 7);

  Input in;
  in.title = "  Night Songs S2 ";
  EXPECT_EQ(tvShowTitle(in), "Night Songs S2");
  // The same input is reused from here on: a blank "show" falls back to the title, a real text
  // wins over it, and a number falls back again.
  in.attrs["show"] = "   ";
  EXPECT_EQ(tvShowTitle(in), "Night Songs S2");
  in.attrs["show"] = " Night Songs ";
  EXPECT_EQ(tvShowTitle(in), "Night Songs");
  in.attrs["show"] = 12;
  EXPECT_EQ(tvShowTitle(in), "Night Songs S2");

  // "0999" passes because four digits are all that is asked for; the leading zero just disappears
  // from the value.
  const std::pair<std::string_view, int64_t> years[] = {
      {"2019-05-03", 2019}, {"  2019-05-03", 2019}, {"0999", 999},
      {"199", 0},           {"199x-01-01", 0},      {"", 0},
  };
  for (const auto& [text, want] : years) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTMDbYear(text), want);
  }
}

TEST(ProviderHelpersTest, VideoServiceIdentifiers) {
  struct Case {
    std::string name;
    std::vector<core::ExternalID> ids;
    int64_t movie;  // tmdbIDFromExternalIDs(ids, "movie")
    bool trusted;
  };
  // In the second row "x" and "0" both read as 0 and are skipped, so 9 is the first positive
  // value. The series row separates the two functions: "tmdb.tv" gives no film number but still
  // counts as an identified entity.
  const Case cases[] = {
      {"plain tmdb serves every kind", {id("tv", "1"), id(" TMDB ", " 603 ")}, 603, true},
      {"the first positive wins",
       {id("tmdb.movie", "x"), id("tmdb", "0"), id("tmdb.movie", "9")},
       9,
       true},
      {"a series identifier is not a film's", {id("tmdb.tv", "55")}, 0, true},
      {"a season identifier is untrusted", {id("tmdb.season", "77")}, 0, false},
      {"blank tvdb", {id("tvdb", "  ")}, 0, false},
      {"capitals", {id("TMDB.MOVIE", "5")}, 5, true},
      {"imdb", {id(" IMDb ", "tt1")}, 0, true},
      {"none", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is passed with spaces and a capital so that its own trimming and lower-casing are
    // covered too.
    EXPECT_EQ(tmdbIDFromExternalIDs(c.ids, " Movie "), c.movie);
    EXPECT_EQ(trustedVideoIDPresent(c.ids), c.trusted);
  }
  // The kind is not limited to a fixed list; any word behind "tmdb." can be asked for.
  EXPECT_EQ(tmdbIDFromExternalIDs({id("tmdb.company", "4")}, "company"), 4);

  // A plain "tmdb" identifier names the series only on the series itself.
  Input episode;
  episode.entityType = "tv.episode";
  episode.externalIds = {id("tmdb", "12")};
  EXPECT_EQ(tmdbTVShowIDFromExternalIDs(episode), 0);
  // The plain "tmdb" entry still comes first in the list, so 1399 can be found only if 12 is
  // passed over.
  episode.externalIds.push_back(id(" tmdb.TV ", "1399"));
  EXPECT_EQ(tmdbTVShowIDFromExternalIDs(episode), 1399);
  Input show;
  show.entityType = " tv.show ";
  // On the series itself the plain provider is accepted, but its 0 is not, so the second entry
  // answers.
  show.externalIds = {id("tmdb", "0"), id("tmdb", "1399")};
  EXPECT_EQ(tmdbTVShowIDFromExternalIDs(show), 1399);
}

TEST(ProviderHelpersTest, ResultHasAnything) {
  // Covers the overload for an optional, which must give false without reading a value.
  EXPECT_FALSE(resultHasAnything(std::optional<Result>{}));
  EXPECT_FALSE(resultHasAnything(Result{}));

  // Every field filled here is one that resultHasAnything leaves out, so even all of them together
  // must not count.
  Result ignored;
  ignored.observations.emplace_back();
  ignored.lyrics.emplace_back();
  ignored.rawPayloads.emplace_back();
  ignored.tvEpisodes.emplace_back();
  ignored.needsReview = "check";
  ignored.identityLockSource = "musicbrainz";
  EXPECT_FALSE(resultHasAnything(ignored));

  using Set = void (*)(Result&);
  // One row for each field that counts, set to a bare minimum: default-constructed entries, a
  // negative year, NaN as rating and a null attribute are all enough. The lambdas capture nothing,
  // which lets them convert to the function pointer type.
  const std::pair<const char*, Set> fields[] = {
      {"overview", [](Result& r) { r.overview = "x"; }},
      {"genres", [](Result& r) { r.genres = {"x"}; }},
      {"studios", [](Result& r) { r.studios = {"x"}; }},
      {"people", [](Result& r) { r.people.emplace_back(); }},
      {"labels", [](Result& r) { r.labels = {"x"}; }},
      {"aliases", [](Result& r) { r.aliases = {"x"}; }},
      {"texts", [](Result& r) { r.texts.emplace_back(); }},
      {"links", [](Result& r) { r.externalLinks.emplace_back(); }},
      {"related", [](Result& r) { r.related.emplace_back(); }},
      {"artwork", [](Result& r) { r.artworkPaths.emplace_back(); }},
      {"ids", [](Result& r) { r.externalIds.emplace_back(); }},
      {"year", [](Result& r) { r.year = -1; }},
      {"rating", [](Result& r) { r.rating = std::numeric_limits<double>::quiet_NaN(); }},
      {"attrs", [](Result& r) { r.attrs["k"] = nullptr; }},
  };
  for (const auto& [name, set] : fields) {
    SCOPED_TRACE(name);
    // A new result for each row keeps a field set earlier from making a later row pass.
    Result r;
    set(r);
    EXPECT_TRUE(resultHasAnything(r));
    EXPECT_TRUE(resultHasAnything(std::optional<Result>(r)));
  }
}

TEST(ProviderHelpersTest, FormQueryAndPathSegments) {
  // A space is "%20" in a path segment, whereas formQuery writes "+".
  EXPECT_EQ(escapePathSegment("Harbour (1995 film)"), "Harbour%20%281995%20film%29");
  EXPECT_EQ(escapePathSegment("AC/DC?;,"), "AC%2FDC%3F%3B%2C");
  EXPECT_EQ(escapePathSegment("a-b_c.d~$&+:=@"), "a-b_c.d~$&+:=@");
  EXPECT_EQ(escapePathSegment("é"), "%C3%A9");
  EXPECT_EQ(formQuery({}), "");
  // The pairs are given out of order and come back sorted by key. In the value of "term" the
  // spaces become "+" and the literal "+" becomes "%2B", so the two stay distinct.
  EXPECT_EQ(formQuery({{"term", "A&B = C+D/é"}, {"entity", "album"}, {"a-_.~", "x y~"}}),
            "a-_.~=x+y~&entity=album&term=A%26B+%3D+C%2BD%2F%C3%A9");
  // An empty value keeps its "=", and keys are encoded like values.
  EXPECT_EQ(formQuery({{"k y", ""}}), "k+y=");
}

}  // namespace
}  // namespace orvane::enrich
