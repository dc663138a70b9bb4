/*
 * Feeds dump lines and ready-made records to the code of rows.h and compares the rows, texts and
 * statements that come back with values written out in full. Tests of whole lines mostly go
 * through rowsOf, which gives each line a new parser and also checks that the caller's list is
 * left alone on refusal. KeepsNothingFromLineToLine instead runs one parser over a sequence and
 * uses rowsOf as the reference. The two sample lines, kReleaseGroupLine and kReleaseLine, are
 * shared by several tests, so a change to either moves expectations in more than one place. Rows
 * are compared by column position, so reordering an insert's columns means reordering the values
 * here.
 */
#include "mbds/rows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace orvane::mbds {
namespace {

using dumpingest::Row;
using Rows = std::vector<Row>;

// The rows of one line, none when the parser refuses it. A refused line
// must leave what the caller's list already held alone.
std::optional<Rows> rowsOf(RowKind kind, std::string_view line) {
  // A new parser for each call keeps one test line from influencing another. Reuse across lines
  // has a test of its own, KeepsNothingFromLineToLine.
  RowParser parser(kind);
  // The list starts with one row that no line produces, so a parser that cleared or overwrote the
  // list, instead of appending to it, would be noticed in both outcomes.
  Rows out{Row{"held"}};
  if (!parser.Parse(line, out)) {
    // EXPECT and not ASSERT: the ASSERT macros return without a value and so cannot be used in a
    // function that returns an optional.
    EXPECT_EQ(out, Rows{Row{"held"}});
    return std::nullopt;
  }
  EXPECT_EQ(out.front(), Row{"held"});
  // The held row is dropped so that callers see only the line's own rows, with index 0 as the
  // first of them. An accepted line without rows therefore gives an empty list, which is different
  // from nullopt.
  out.erase(out.begin());
  return out;
}

TEST(YearOfTest, FourLeadingDigitsInRange) {
  struct Case {
    const char* date;
    int64_t want;
  };
  // Both ends of the range are included: 1000 and 3000 are years, 0999 and 3001 give 0. The four
  // digits must come first, so " 1969" gives 0 because of its space, while whatever follows them
  // is ignored, as in "2024abc".
  const Case cases[] = {
      {"1969", 1969},    {"1969-07-20", 1969}, {"2024abc", 2024}, {"1000", 1000},
      {"3000-01", 3000}, {"3001", 0},          {"0999-01-01", 0}, {"19", 0},
      {"", 0},           {" 1969", 0},         {"19x9", 0},       {"-196", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(yearOf(c.date), c.want);
  }
}

TEST(TopGenresTest, FiveMostVotedNamesInDumpOrderAmongEquals) {
  struct Case {
    const char* label;
    std::vector<mbTag> tags;
    std::string want;
  };
  // With the seven tags the counts 7, 6, 5, 4, 3 win, which gives b, d, f, g, c and leaves out e
  // (2) and a (1). In the trimming case the blank name has the most votes, 9, yet is removed
  // before the five are counted; six names with one vote each remain, and the last of them, d,
  // falls off. Cutting to five before removing blanks would give only four names there.
  const Case cases[] = {
      {"blank names are left out", {{"pop", 5}, {"rock", 3}, {"  ", 9}}, "pop;rock"},
      {"seven give the five with most votes",
       {{"a", 1}, {"b", 7}, {"c", 3}, {"d", 6}, {"e", 2}, {"f", 5}, {"g", 4}},
       "b;d;f;g;c"},
      {"equal counts keep the dump order", {{"x", 2}, {"y", 3}, {"z", 2}, {"w", 2}}, "y;x;z;w"},
      {"names are trimmed, a blank does not take a place",
       {{" soul ", 1}, {"", 9}, {"\tfunk", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
       "soul;funk;a;b;c"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(topGenres(c.tags), c.want);
  }
}

TEST(CreditsTest, TextAndStoredList) {
  struct Case {
    const char* label;
    std::vector<mbCredit> credits;
    std::string text;
    std::string json;
  };
  // The text and the list treat the same credits differently. A credit with neither name is left
  // out of the list, but its join phrase still enters the text: "" + " feat. " + "C" is trimmed to
  // "feat. C". An artist name without a credited name does the reverse: it is in the list and adds
  // nothing to the text. The sort names given here appear in neither result.
  const Case cases[] = {
      {"empty list", {}, "", "[]"},
      {"two artists",
       {{"A", " & ", " id-a ", " Artist A ", "A, Artist"}, {"B", "", "id-b", "B", "B"}},
       "A & B",
       R"([{"mbid":"id-a","name":"Artist A","creditedName":"A","joinPhrase":" \u0026 "},)"
       R"({"mbid":"id-b","name":"B","creditedName":"B"}])"},
      {"artist name without a credited name",
       {{"", "", "id-c", "Cher", ""}},
       "",
       R"([{"mbid":"id-c","name":"Cher"}])"},
      {"credited name without an artist",
       {{" Someone ", "", "", "", ""}},
       "Someone",
       R"([{"mbid":"","name":"Someone","creditedName":"Someone"}])"},
      {"neither name: out of the list, its join phrase still in the text",
       {{"", " feat. ", "id-x", "  ", ""}, {"C", "", "id-c", "C", ""}},
       "feat. C",
       R"([{"mbid":"id-c","name":"C","creditedName":"C"}])"},
      {"<, > and & escaped",
       {{"<Tom & Jerry>", " > ", "", "", ""}},
       "<Tom & Jerry> >",
       R"([{"mbid":"","name":"\u003cTom \u0026 Jerry\u003e",)"
       R"("creditedName":"\u003cTom \u0026 Jerry\u003e","joinPhrase":" \u003e "}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Trimming happens once, on the joined text: "<Tom & Jerry>" + " > " loses only its last
    // space. The stored list keeps the join phrase as " > " with both spaces, so that the names
    // can be joined again from it.
    EXPECT_EQ(creditString(c.credits), c.text);
    EXPECT_EQ(encodeArtistCredits(c.credits), c.json);
  }
}

TEST(ArtistCreditJSONTest, RoundTrip) {
  const std::vector<ArtistCredit> credits = {
      {"id-a", "Artist A", "A", " & "},
      {"", "Only a name", "", ""},
      {"id-q", "Quote \"<&>\" \xc3\xa9", "Cr\\edited", "\n"},
  };
  for (const auto& c : credits) {
    SCOPED_TRACE(c.Name);
    const std::string text = base::ToJSON(c);
    // The target is filled beforehand because empty creditedName and joinPhrase members are left
    // out of the JSON. For the second credit a reader that skipped absent members would keep
    // "stale" in both; it has to set them to empty.
    ArtistCredit back{"stale", "stale", "stale", "stale"};
    ASSERT_FALSE(base::FromJSON(text, back));
    EXPECT_EQ(back, c);
  }
  // The mbid is written even when it is empty, unlike the two optional members.
  EXPECT_EQ(base::ToJSON(credits[1]), R"({"mbid":"","name":"Only a name"})");
}

TEST(ArtistCreditJSONTest, RefusesOtherTypes) {
  const char* texts[] = {R"(["x"])", R"("x")", R"({"name":5})", R"({"mbid":{}})",
                         R"({"joinPhrase":true})"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The record holds known values so that a failed read can be seen to leave it whole: a wrong
    // type in one member must not clear or change the others.
    ArtistCredit c{"m", "n", "c", "j"};
    EXPECT_TRUE(base::FromJSON(text, c));
    EXPECT_EQ(c, (ArtistCredit{"m", "n", "c", "j"}));
  }
}

TEST(RowParserTest, ArtistRow) {
  // The nine values are the id, name, normalised name, sort name, type, area name, life-span begin
  // and end, and genres. The name keeps its outer spaces, and only the normalised form, "bjork",
  // loses them along with case and accent. "electronic" with 4 votes comes before "pop" with 2.
  // The aliases add nothing to this row, and a member the record does not know is skipped whatever
  // its shape.
  auto rows = rowsOf(RowKind::kArtist, R"({"id":"a1","name":" Björk ","sort-name":"Björk",)"
                                       R"("type":"Person","area":{"name":"Iceland","id":"x"},)"
                                       R"("life-span":{"begin":"1965-11-21","end":null},)"
                                       R"("genres":[{"name":"pop","count":2},)"
                                       R"({"name":"electronic","count":4}],)"
                                       R"("aliases":[{"name":"Bjork"}],"unused":[1,{"a":2}]})");
  // The optional must hold a value before it is dereferenced, and ASSERT ends the test here if the
  // line was refused.
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"a1", " Björk ", "bjork", "Björk", "Person", "Iceland", "1965-11-21", "",
                          "electronic;pop"}}));

  // A null is accepted in place of a text, an object or a list, and also as an element of a list.
  // The columns fed by them become empty texts, not SQL nulls.
  rows = rowsOf(RowKind::kArtist,
                R"({"id":"a2","name":"N","sort-name":null,"area":null,"life-span":null,)"
                R"("genres":null,"aliases":[null]})");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"a2", "N", "n", "", "", "", "", "", ""}}));
}

TEST(RowParserTest, LabelRow) {
  auto rows = rowsOf(RowKind::kLabel, R"({"id":"l1","name":"Warp Records","type":"Original )"
                                      R"(Production","area":{"name":"United Kingdom"}})");
  ASSERT_TRUE(rows);
  // The area comes before the type in a label's row, the other way round than in an artist's row.
  EXPECT_EQ(
      *rows,
      (Rows{{"l1", "Warp Records", "warp records", "United Kingdom", "Original Production"}}));
}

// The second credit has an empty name but an artist with one, so the credit text and the
// structured list differ. The angle brackets in the artist's name exercise the escaping of the
// stored JSON.
constexpr std::string_view kReleaseGroupLine =
    R"({"id":"rg1","title":"Abbey Road","primary-type":"Album",)"
    R"("first-release-date":"1969-09-26",)"
    R"("artist-credit":[{"name":"The Beatles","joinphrase":" & ",)"
    R"("artist":{"id":"b1","name":"The Beatles","sort-name":"Beatles, The"}},)"
    R"({"name":"","joinphrase":"","artist":{"id":"g1","name":"George <Martin>"}}],)"
    R"("genres":[{"name":"rock","count":3},{"name":"pop","count":5}]})";

TEST(RowParserTest, ReleaseGroupRows) {
  // The first credit carries all four members; the second has only mbid and name, since its
  // credited name and join phrase are empty. The same text is expected in the last column of the
  // full row and in the separate credits row.
  const std::string json =
      R"([{"mbid":"b1","name":"The Beatles","creditedName":"The Beatles","joinPhrase":" \u0026 "},)"
      R"({"mbid":"g1","name":"George \u003cMartin\u003e"}])";
  auto rows = rowsOf(RowKind::kReleaseGroup, kReleaseGroupLine);
  ASSERT_TRUE(rows);
  // The credit text is "The Beatles" + " & " + "" trimmed to "The Beatles &", without George,
  // whose credited name is empty. Normalising then removes the sign as well, leaving "the
  // beatles". The year 1969 is taken from the date text, which is stored beside it.
  EXPECT_EQ(*rows, (Rows{{"rg1", "Abbey Road", "abbey road", "The Beatles &", "the beatles", 1969,
                          "1969-09-26", "Album", "pop;rock", json}}));

  rows = rowsOf(RowKind::kReleaseGroupCredits, kReleaseGroupLine);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"rg1", json}}));

  rows = rowsOf(RowKind::kReleaseGroupDates, kReleaseGroupLine);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"rg1", "1969-09-26"}}));

  // An empty credit list and absent members still give a complete row: the year is 0 and the
  // credits column holds "[]", not an empty text.
  rows = rowsOf(RowKind::kReleaseGroup, R"({"id":"rg2","title":"T","artist-credit":[]})");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (Rows{{"rg2", "T", "t", "", "", 0, "", "", "", "[]"}}));
}

TEST(RowParserTest, ReleaseGroupDates) {
  struct Case {
    const char* member;  // the "first-release-date" member, or nothing
    int64_t year;
    const char* text;
  };
  // The padded date shows that the year is read from the text as it stands in the line, while the
  // stored date is trimmed: " 1969-07-20 " gives year 0 beside the text "1969-07-20". A date too
  // short or out of range loses its year, but its text is kept and the line is accepted.
  const Case cases[] = {
      {R"(,"first-release-date":"1969")", 1969, "1969"},
      {R"(,"first-release-date":"1969-07")", 1969, "1969-07"},
      {R"(,"first-release-date":" 1969-07-20 ")", 0, "1969-07-20"},
      {R"(,"first-release-date":"19")", 0, "19"},
      {R"(,"first-release-date":"0999-01-01")", 0, "0999-01-01"},
      {R"(,"first-release-date":"")", 0, ""},
      {R"(,"first-release-date":null)", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Doubled braces are literal ones for fmt. The member text brings its own leading comma, so
    // the empty case still makes valid JSON.
    const std::string line = fmt::format(R"({{"id":"rg","title":"T"{}}})", c.member);
    auto rows = rowsOf(RowKind::kReleaseGroup, line);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // Columns 5 and 6 of a release group row are the year and the date text. The expected values
    // are wrapped in the row's value type so that the stored type is compared as well as the
    // value.
    EXPECT_EQ((*rows)[0][5], Row::value_type(c.year));
    EXPECT_EQ((*rows)[0][6], Row::value_type(c.text));
    rows = rowsOf(RowKind::kReleaseGroupDates, line);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (Rows{{"rg", c.text}}));
  }
}

// Media without a position take their place among the media, tracks
// without one their place in the medium; a blank track title or a
// length of 0 or null falls back to the recording's; tracks without a
// recording give no row but count where the medium has no track count.
constexpr std::string_view kReleaseLine =
    R"({"id":"r1","title":"Let It Be... Naked","date":"2003-11-17","country":"GB",)"
    R"("release-group":{"id":"rg1","title":"ignored"},)"
    R"("artist-credit":[{"name":"The Beatles","joinphrase":" feat. ","artist":{"id":"b1"}},)"
    R"({"name":"Billy Preston","artist":{"id":"p1","name":"Billy Preston"}}],)"
    R"("label-info":[{"catalog-number":" 595 7132 ","label":{"name":" Apple "}},)"
    R"({"catalog-number":"X","label":{"name":"Parlophone"}}],)"
    R"("media":[)"
    R"({"tracks":[)"
    R"({"position":0,"title":"","length":0,)"
    R"("recording":{"id":" rec1 ","title":" Get Back ","length":154000}},)"
    R"({"position":5,"title":" Dig a Pony ","length":null,"recording":{"id":"rec2","length":218000}},)"
    R"({"title":"no recording","position":3},)"
    R"({"title":"blank recording","recording":{"id":"  "}},)"
    R"(null]},)"
    R"({"position":0,"track-count":3,"tracks":[)"
    R"({"title":"Fly on the Wall","length":300,"recording":{"id":"rec3","title":"x","length":999}}]},)"
    R"({"position":7,"track-count":0,"tracks":[{"position":2,"recording":{"id":"rec4"}}]}]})";

TEST(RowParserTest, ReleaseRowsAndTracks) {
  // The count of 9 is 5 + 3 + 1. The first medium has no track-count, so its five list elements
  // count, the null one included; the second states 3 although it lists one track; the third
  // states 0, which falls back to its one listed track. Label and catalogue number come from the
  // first label-info element alone and keep their spaces.
  const Row release = {"r1",
                       "rg1",
                       "Let It Be... Naked",
                       "let it be naked",
                       "The Beatles feat. Billy Preston",
                       "the beatles feat billy preston",
                       2003,
                       "GB",
                       9,
                       " Apple ",
                       " 595 7132 "};
  Row withKind = release;
  // The kind goes in front and shifts the other values by one column. The cast to int64_t gives
  // the row's integer type instead of the enum.
  withKind.insert(withKind.begin(), int64_t{kReleaseRow});
  auto rows = rowsOf(RowKind::kReleaseRows, kReleaseLine);
  ASSERT_TRUE(rows);
  // Five list elements in the first medium yield two rows, as the others have no usable recording
  // id. Position 0 on the first track becomes 1, while the given 5 is kept, and the second
  // medium's position 0 becomes disc 2. A track's own length wins when it is not 0: 300 is stored,
  // not the recording's 999. The last track has neither title nor length anywhere and is still
  // stored, with "" and 0.
  EXPECT_EQ(*rows, (Rows{withKind,
                         {int64_t{kTrackRow}, "r1", 1, 1, "Get Back", 154000, "rec1"},
                         {int64_t{kTrackRow}, "r1", 1, 5, "Dig a Pony", 218000, "rec2"},
                         {int64_t{kTrackRow}, "r1", 2, 1, "Fly on the Wall", 300, "rec3"},
                         {int64_t{kTrackRow}, "r1", 7, 2, "", 0, "rec4"}}));

  // The same line under kRelease gives the release without its kind value and without tracks, yet
  // the track count is still worked out from the media.
  rows = rowsOf(RowKind::kRelease, kReleaseLine);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, Rows{release});
}

TEST(RowParserTest, ReleaseTrackCountCountsTracksWithoutRecordings) {
  std::string tracks;
  // Tracks 11 and 12 have a position but no recording, so the line has twelve tracks and only ten
  // that can be stored.
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) tracks += ",";
    tracks += i <= 10 ? fmt::format(R"({{"position":{},"recording":{{"id":"rec{}"}}}})", i, i)
                      : fmt::format(R"({{"position":{}}})", i);
  }
  const std::string line = fmt::format(
      R"({{"id":"r12","title":"Twelve","media":[{{"position":1,"track-count":12,"tracks":[{}]}}]}})",
      tracks);
  auto rows = rowsOf(RowKind::kReleaseRows, line);
  ASSERT_TRUE(rows);
  // One release row and ten track rows, while the release's count column stays at 12.
  ASSERT_EQ(rows->size(), 11u);
  EXPECT_EQ((*rows)[0],
            (Row{int64_t{kReleaseRow}, "r12", "", "Twelve", "twelve", "", "", 0, "", 12, "", ""}));
  // Index i fits both sides, because the release row takes index 0 and the track positions start
  // at 1.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ((*rows)[i], (Row{int64_t{kTrackRow}, "r12", 1, i, "", 0, fmt::format("rec{}", i)}));
  }

  // A release without media is still a row, with a count of 0, and an empty label-info list reads
  // like an absent one.
  rows = rowsOf(RowKind::kReleaseRows, R"({"id":"r0","title":"No media","label-info":[]})");
  ASSERT_TRUE(rows);
  EXPECT_EQ(
      *rows,
      (Rows{{int64_t{kReleaseRow}, "r0", "", "No media", "no media", "", "", 0, "", 0, "", ""}}));
}

TEST(RowParserTest, AliasRows) {
  auto rows = rowsOf(RowKind::kArtistAliases,
                     R"({"id":"b1","name":"The Beatles","aliases":[)"
                     R"({"name":"the  BEATLES","sort-name":"Beatles"},)"
                     R"({"name":"Fab Four","sort-name":"Fab Four","locale":"en","primary":true,)"
                     R"("type":"Artist name"},)"
                     R"({"name":" Fab Four ","locale":"de","primary":false},)"
                     R"({"name":"FAB FOUR"},)"
                     R"({"name":" Los Beatles ","sort-name":"Beatles, Los","locale":"es",)"
                     R"("primary":null,"type":"Legal name"},)"
                     R"({"name":"   ","sort-name":"!!!"},null]})");
  ASSERT_TRUE(rows);
  // An alias can give two rows, one for its name and one for its sort name, as " Los Beatles "
  // does. "the  BEATLES" gives none for its name, whose normalised form is the artist's own, but
  // its sort name gives "beatles". The second "Fab Four" repeats a norm and trimmed name already
  // given and is dropped despite its other locale; "FAB FOUR" shares the norm but is spelled
  // differently, so it stays. The blank name and "!!!" leave nothing to search by, and give no
  // row.
  EXPECT_EQ(*rows, (Rows{
                       {"beatles", "b1", "Beatles", "", 0, ""},
                       {"fab four", "b1", "Fab Four", "en", 1, "Artist name"},
                       {"fab four", "b1", "FAB FOUR", "", 0, ""},
                       {"los beatles", "b1", "Los Beatles", "es", 0, "Legal name"},
                       {"beatles los", "b1", "Beatles, Los", "es", 0, "Legal name"},
                   }));

  // No aliases is an accepted line with an empty list, not a refusal. A blank artist name does
  // refuse the line, even when its aliases are usable.
  rows = rowsOf(RowKind::kArtistAliases, R"({"id":"b2","name":"No Aliases"})");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(
      rowsOf(RowKind::kArtistAliases, R"({"id":"b3","name":" ","aliases":[{"name":"x"}]})"));
}

// The common acceptance, for every kind: an object, a non-empty "id"
// (kept as it is) and a name or title that is not blank.
TEST(RowParserTest, Acceptance) {
  struct Case {
    const char* label;
    RowKind kind;
    std::string line;
    bool accepted;
  };
  // An id is checked for being empty but is not trimmed first, so one of two spaces passes. Names
  // and titles are trimmed first, and a no-break space counts as blank. The credits and dates
  // kinds also require a title, though their rows do not hold it. A second object after the first
  // refuses the line as well.
  const std::vector<Case> cases = {
      {"artist", RowKind::kArtist, R"({"id":"a","name":"N"})", true},
      {"artist blank name", RowKind::kArtist, R"({"id":"a","name":" \t\u00a0"})", false},
      {"artist missing name", RowKind::kArtist, R"({"id":"a"})", false},
      {"artist empty id", RowKind::kArtist, R"({"id":"","name":"N"})", false},
      {"artist null id", RowKind::kArtist, R"({"id":null,"name":"N"})", false},
      {"artist id of spaces", RowKind::kArtist, R"({"id":"  ","name":"N"})", true},
      {"aliases blank name", RowKind::kArtistAliases, R"({"id":"a","name":""})", false},
      {"label", RowKind::kLabel, R"({"id":"l","name":"N"})", true},
      {"label blank name", RowKind::kLabel, R"({"id":"l","name":"  "})", false},
      {"label title instead of name", RowKind::kLabel, R"({"id":"l","title":"N"})", false},
      {"release group blank title", RowKind::kReleaseGroup, R"({"id":"g","title":" "})", false},
      {"release group name instead of title", RowKind::kReleaseGroup, R"({"id":"g","name":"N"})",
       false},
      {"release group credits empty id", RowKind::kReleaseGroupCredits, R"({"id":"","title":"T"})",
       false},
      {"release group dates blank title", RowKind::kReleaseGroupDates,
       R"({"id":"g","title":"","first-release-date":"1969"})", false},
      {"release blank title", RowKind::kReleaseRows, R"({"id":"r","title":"  "})", false},
      {"release empty id", RowKind::kRelease, R"({"id":"","title":"T"})", false},
      {"member names are case-sensitive", RowKind::kArtist, R"({"ID":"a","Name":"N"})", false},
      {"a list", RowKind::kArtist, R"([{"id":"a","name":"N"}])", false},
      {"a text", RowKind::kLabel, R"("x")", false},
      {"a number", RowKind::kReleaseRows, "42", false},
      {"null", RowKind::kReleaseGroup, "null", false},
      {"empty line", RowKind::kArtist, "", false},
      {"truncated line", RowKind::kReleaseRows, std::string(kReleaseLine.substr(0, 200)), false},
      {"two objects", RowKind::kLabel, R"({"id":"l","name":"N"} {})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto rows = rowsOf(c.kind, c.line);
    EXPECT_EQ(rows.has_value(), c.accepted);
  }
  auto rows = rowsOf(RowKind::kArtist, R"({"id":" a 1 ","name":"N"})");
  ASSERT_TRUE(rows);
  // The inner and outer spaces of an id survive into the row.
  EXPECT_EQ((*rows)[0][0], Row::value_type(" a 1 "));
}

// A member of another JSON type than the record's fails the whole line,
// wherever it sits; the release case deep in its last track also shows
// that rows already produced for the line are taken back.
TEST(RowParserTest, WrongTypesFailTheLine) {
  struct Case {
    RowKind kind;
    std::string line;
  };
  // The %s is a plain marker that inTrack replaces, not a format directive. Two good tracks stand
  // before it, so their rows may already exist when the third one fails.
  const std::string release = R"({"id":"r","title":"T","media":[{"tracks":[)"
                              R"({"recording":{"id":"rec1"}},{"recording":{"id":"rec2"}},%s]}]})";
  auto inTrack = [&](std::string_view track) {
    // Works on a copy, so the template keeps its marker for the next case.
    std::string line = release;
    line.replace(line.find("%s"), 2, track);
    return line;
  };
  // A wrong type counts even in a member that the kind's rows do not use: an artist line fails on
  // an alias's "primary", an alias line on a genre's count, and a kRelease line on a recording's
  // id. Integers must be written as such, so 12.0 and 1e3 fail although their values are whole.
  // 9223372036854775808 is one more than an int64_t can hold.
  const std::vector<Case> cases = {
      {RowKind::kArtist, R"({"id":"a","name":5})"},
      {RowKind::kArtist, R"({"id":{},"name":"N"})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","sort-name":["S"]})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","area":"Iceland"})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","area":{"name":1}})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","life-span":{"begin":1965}})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","genres":{}})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","genres":["rock"]})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","genres":[{"name":"rock","count":1.5}]})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","genres":[{"name":"rock","count":"3"}]})"},
      {RowKind::kArtist, R"({"id":"a","name":"N","aliases":[{"name":"x","primary":"yes"}]})"},
      {RowKind::kArtistAliases, R"({"id":"a","name":"N","aliases":[{"name":"x","primary":1}]})"},
      {RowKind::kArtistAliases, R"({"id":"a","name":"N","aliases":[{"name":"x","locale":7}]})"},
      {RowKind::kArtistAliases, R"({"id":"a","name":"N","genres":[{"count":1e3}]})"},
      {RowKind::kLabel, R"({"id":"l","name":"N","type":1})"},
      {RowKind::kLabel, R"({"id":"l","name":"N","area":[]})"},
      {RowKind::kReleaseGroup, R"({"id":"g","title":12})"},
      {RowKind::kReleaseGroup, R"({"id":"g","title":"T","first-release-date":1969})"},
      {RowKind::kReleaseGroup, R"({"id":"g","title":"T","artist-credit":[5]})"},
      {RowKind::kReleaseGroup, R"({"id":"g","title":"T","artist-credit":[{"name":1}]})"},
      {RowKind::kReleaseGroupCredits, R"({"id":"g","title":"T","artist-credit":[{"artist":"x"}]})"},
      {RowKind::kReleaseGroupCredits,
       R"({"id":"g","title":"T","artist-credit":[{"artist":{"sort-name":false}}]})"},
      {RowKind::kReleaseGroupDates, R"({"id":"g","title":"T","genres":[{"name":{}}]})"},
      {RowKind::kRelease, R"({"id":"r","title":"T","media":{}})"},
      {RowKind::kRelease, R"({"id":"r","title":"T","release-group":"rg"})"},
      {RowKind::kRelease, R"({"id":"r","title":"T","label-info":[{"label":"x"}]})"},
      {RowKind::kRelease, R"({"id":"r","title":"T","label-info":[{},{"catalog-number":7}]})"},
      {RowKind::kReleaseRows, R"({"id":"r","title":"T","media":[{"track-count":1.5}]})"},
      {RowKind::kReleaseRows, R"({"id":"r","title":"T","media":[{"track-count":1e3}]})"},
      {RowKind::kReleaseRows, R"({"id":"r","title":"T","media":[{"position":12.0}]})"},
      {RowKind::kReleaseRows,
       R"({"id":"r","title":"T","media":[{"position":9223372036854775808}]})"},
      {RowKind::kReleaseRows, R"({"id":"r","title":"T","media":[{"tracks":[5]}]})"},
      {RowKind::kReleaseRows, inTrack(R"({"position":1.5,"recording":{"id":"rec3"}})")},
      {RowKind::kReleaseRows, inTrack(R"({"title":3,"recording":{"id":"rec3"}})")},
      {RowKind::kReleaseRows, inTrack(R"({"length":"300","recording":{"id":"rec3"}})")},
      {RowKind::kReleaseRows, inTrack(R"({"recording":{"id":"rec3","length":1e5}})")},
      {RowKind::kReleaseRows, inTrack(R"({"recording":{"id":"rec3","title":true}})")},
      {RowKind::kReleaseRows, inTrack(R"({"recording":"rec3"})")},
      {RowKind::kRelease, inTrack(R"({"recording":{"id":3}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_FALSE(rowsOf(c.kind, c.line));
  }
  // The same shapes with the right types are accepted.
  auto rows = rowsOf(RowKind::kReleaseRows,
                     inTrack(R"({"position":9223372036854775807,"recording":{"id":"rec3"}})"));
  ASSERT_TRUE(rows);
  // The release and its three tracks. Column 3 of a track row, after kind, release id and disc, is
  // the position, here the largest int64_t, which is stored unchanged.
  EXPECT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->back()[3], Row::value_type(int64_t{9223372036854775807}));
}

// A release's track count is the sum of its media's: a medium's listed
// count or its tracks. Counts no real dump holds (over 10000 tracks on a
// medium, over 1000 media) refuse the line, so that the sum stays real.
TEST(RowParserTest, ReleaseCountsBeyondARealDumpAreRefused) {
  auto release = [](std::string_view media) {
    return fmt::format(R"({{"id":"r","title":"T","media":[{}]}})", media);
  };
  // Joins n copies of an item with commas. The braces of "{}" are safe from fmt here, since they
  // arrive as an argument and arguments are not read as format text.
  auto repeated = [](std::string_view item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += item;
    }
    return out;
  };
  struct Case {
    std::string line;
    std::optional<int64_t> trackCount;  // none: refused
  };
  // The limits themselves are accepted: 10000 tracks on a medium and 1000 media pass, and one more
  // of either refuses the line. The limit on tracks is per medium, so two media of 10000 give
  // 20000. Two counts of 4611686018427387904 would add up to 2^63, one more than an int64_t holds;
  // each is refused by itself. Empty track objects count towards the limit although they give no
  // rows.
  const std::vector<Case> cases = {
      {release(R"({"track-count":10000},{"track-count":10000})"), 20000},
      {release(R"({"track-count":10001})"), std::nullopt},
      {release(R"({"track-count":4611686018427387904},{"track-count":4611686018427387904})"),
       std::nullopt},
      {release(R"({"track-count":9223372036854775807})"), std::nullopt},
      {release(fmt::format(R"({{"tracks":[{}]}})", repeated("{}", 10000))), 10000},
      {release(fmt::format(R"({{"tracks":[{}]}})", repeated("{}", 10001))), std::nullopt},
      {release(repeated(R"({"track-count":2})", 1000)), 2000},
      {release(repeated(R"({"track-count":2})", 1001)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    // Both release kinds must agree on refusal and on the count, because kRelease also reports the
    // sum without storing any tracks.
    for (RowKind kind : {RowKind::kRelease, RowKind::kReleaseRows}) {
      auto rows = rowsOf(kind, c.line);
      ASSERT_EQ(rows.has_value(), c.trackCount.has_value());
      if (!rows) continue;
      ASSERT_FALSE(rows->empty());
      // The count is at index 8 of the plain release row and at 9 when the kind value stands
      // before it.
      EXPECT_EQ(rows->front()[kind == RowKind::kRelease ? 8 : 9], Row::value_type(*c.trackCount));
    }
  }
}

// Every stored text is valid UTF-8: invalid bytes become U+FFFD, in the
// row texts as in the stored credit list; the lines are not refused.
TEST(RowParserTest, InvalidUtf8IsStoredAsReplacement) {
  // The byte F6 cannot occur in UTF-8. The hex escape ends at the "r", which is no hex digit; the
  // same holds for \xbd in the repaired text, where EF BF BD encodes U+FFFD.
  const std::string bad = "Bj\xf6rk";
  const std::string repaired = "Bj\xef\xbf\xbdrk";
  // row and column say where the repaired text is expected. The track title, for example, is at
  // row 1, behind the release row, and column 4, after kind, release id, disc and position.
  struct Case {
    RowKind kind;
    std::string line;
    std::size_t row;
    std::size_t column;
    std::string want;
  };
  const std::vector<Case> cases = {
      {RowKind::kArtist,
       fmt::format(R"({{"id":"a","name":"{}","area":{{"name":"{}"}}}})", bad, bad), 0, 1, repaired},
      {RowKind::kArtist, fmt::format(R"({{"id":"a","name":"N","genres":[{{"name":"{}"}}]}})", bad),
       0, 8, repaired},
      {RowKind::kArtistAliases,
       fmt::format(R"({{"id":"a","name":"N","aliases":[{{"name":"{}"}}]}})", bad), 0, 2, repaired},
      {RowKind::kLabel, fmt::format(R"({{"id":"l","name":"{}"}})", bad), 0, 1, repaired},
      {RowKind::kReleaseGroupCredits,
       fmt::format(R"({{"id":"g","title":"T","artist-credit":[{{"name":"{}"}}]}})", bad), 0, 1,
       R"([{"mbid":"","name":")" + repaired + R"(","creditedName":")" + repaired + R"("}])"},
      {RowKind::kReleaseGroup,
       fmt::format(R"({{"id":"g","title":"T","artist-credit":[{{"name":"{}"}}]}})", bad), 0, 3,
       repaired},
      {RowKind::kReleaseRows,
       fmt::format(R"({{"id":"r","title":"{}","media":[{{"tracks":[{{"title":"{}",)"
                   R"("recording":{{"id":"x"}}}}]}}]}})",
                   bad, bad),
       1, 4, repaired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rows = rowsOf(c.kind, c.line);
    ASSERT_TRUE(rows);
    ASSERT_GT(rows->size(), c.row);
    EXPECT_EQ((*rows)[c.row][c.column], Row::value_type(c.want));
    // The check covers the whole row, not only the column named in the case, so normalised texts
    // and the stored JSON are held to it too. Integer values are passed over.
    for (const Row& row : *rows) {
      for (const auto& v : row) {
        if (const auto* s = std::get_if<std::string>(&v)) {
          EXPECT_TRUE(base::IsValidUtf8(*s)) << *s;
        }
      }
    }
  }
}

// One parser reads line after line (as a build worker does): nothing of a
// line, its credits, genres or aliases included, reaches the next, and a
// refused line in between changes nothing.
TEST(RowParserTest, KeepsNothingFromLineToLine) {
  // 400 tracks with texts and lengths of their own make the parser's memory grow well beyond what
  // the following lines need, so leftovers from them would show.
  std::string bigTracks;
  for (int i = 0; i < 400; ++i) {
    if (i > 0) bigTracks += ",";
    bigTracks += fmt::format(R"({{"title":"Track {}","length":{},"recording":{{"id":"rec{}"}}}})",
                             i, 1000 + i, i);
  }
  const std::string bigRelease = fmt::format(
      R"({{"id":"big","title":"Box","artist-credit":[{{"name":"A","artist":{{"name":"A"}}}}],)"
      R"("media":[{{"tracks":[{}]}}]}})",
      bigTracks);
  struct Sequence {
    RowKind kind;
    std::vector<std::string> lines;
  };
  // A full line comes before a sparse one, so that genres, aliases, credits or tracks left behind
  // would appear in the second result. The refused lines "{", "[]" and the track list holding 5
  // stop the parser at different depths. The big release returns at the end to show that a parser
  // still gives complete results after small and refused lines.
  const std::vector<Sequence> sequences = {
      {RowKind::kArtist,
       {R"({"id":"a","name":"A","genres":[{"name":"rock","count":1}],"aliases":[{"name":"X"}]})",
        R"({"id":"b","name":"B"})", "{", R"({"id":"c","name":"C","genres":[]})"}},
      {RowKind::kArtistAliases,
       {R"({"id":"a","name":"A","aliases":[{"name":"X"},{"name":"Y"}]})",
        R"({"id":"b","name":"B"})", R"({"id":"c","name":"C","aliases":[{"name":"X"}]})"}},
      {RowKind::kReleaseGroup,
       {std::string(kReleaseGroupLine), R"({"id":"g","title":"T"})", "[]",
        R"({"id":"h","title":"U","artist-credit":[{"name":"Solo"}]})"}},
      {RowKind::kReleaseRows,
       {bigRelease, std::string(kReleaseLine), R"({"id":"r","title":"T","media":[{"tracks":[5]}]})",
        R"({"id":"s","title":"Small"})", bigRelease}},
  };
  for (const auto& seq : sequences) {
    RowParser shared(seq.kind);
    for (const auto& line : seq.lines) {
      SCOPED_TRACE(line.substr(0, 80));
      Rows fromShared;
      const bool ok = shared.Parse(line, fromShared);
      // The reference is a parser that has seen no other line. Both must agree on acceptance
      // first, and rows are compared only for accepted lines.
      auto fresh = rowsOf(seq.kind, line);
      ASSERT_EQ(ok, fresh.has_value());
      if (ok) {
        EXPECT_EQ(fromShared, *fresh);
      }
    }
  }
}

TEST(RowKindTest, EntitiesAndStatements) {
  struct Case {
    const char* entity;
    std::optional<RowKind> kind;
  };
  // The entity "release" maps to kRelease, the row without tracks; kReleaseRows has to be chosen
  // explicitly. Matching is exact, so "Artist" has no kind.
  const Case cases[] = {
      {"artist", RowKind::kArtist},
      {"label", RowKind::kLabel},
      {"release-group", RowKind::kReleaseGroup},
      {"release", RowKind::kRelease},
      {"recording", std::nullopt},
      {"Artist", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entity);
    EXPECT_EQ(entityRowKind(c.entity), c.kind);
  }
  EXPECT_EQ(insertSQL(RowKind::kArtistAliases),
            "INSERT OR IGNORE INTO artist_aliases(norm,artist_mbid,name,locale,primary_alias,type) "
            "VALUES(?,?,?,?,?,?)");
  // Both release kinds share one statement, so the leading kind value of kReleaseRows must be
  // taken off before its values are bound.
  EXPECT_EQ(insertSQL(RowKind::kRelease), insertSQL(RowKind::kReleaseRows));
  EXPECT_TRUE(insertSQL(RowKind::kRelease).starts_with("INSERT OR IGNORE INTO releases("));
}

// Each kind's rows have as many values as its insert has placeholders (the
// release rows one more, their kind).
TEST(RowKindTest, RowsFitTheirInserts) {
  // Counts question marks, which works because these statements have none outside their
  // placeholders. The cast avoids comparing a signed count with a row's unsigned size.
  auto placeholders = [](std::string_view sql) {
    return static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
  };
  struct Case {
    RowKind kind;
    std::string line;
  };
  // Lines that give at least one row are needed here, hence the alias in the second case: without
  // it there would be nothing to measure. kReleaseRows is checked separately below, as its rows
  // are one value longer than their insert.
  const std::vector<Case> cases = {
      {RowKind::kArtist, R"({"id":"a","name":"A"})"},
      {RowKind::kArtistAliases, R"({"id":"a","name":"A","aliases":[{"name":"X"}]})"},
      {RowKind::kLabel, R"({"id":"l","name":"L"})"},
      {RowKind::kReleaseGroup, std::string(kReleaseGroupLine)},
      {RowKind::kReleaseGroupCredits, std::string(kReleaseGroupLine)},
      {RowKind::kReleaseGroupDates, std::string(kReleaseGroupLine)},
      {RowKind::kRelease, std::string(kReleaseLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(insertSQL(c.kind));
    auto rows = rowsOf(c.kind, c.line);
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->empty());
    for (const Row& row : *rows) EXPECT_EQ(row.size(), placeholders(insertSQL(c.kind)));
  }
  auto rows = rowsOf(RowKind::kReleaseRows, kReleaseLine);
  ASSERT_TRUE(rows);
  for (const Row& row : *rows) {
    // The first value decides which insert the rest belongs to. std::get throws if that value is
    // not an integer, so a row without its kind cannot pass unnoticed.
    const bool track = std::get<int64_t>(row[0]) == kTrackRow;
    EXPECT_EQ(row.size() - 1,
              placeholders(track ? kInsertTrackSQL : insertSQL(RowKind::kReleaseRows)));
  }
}

}  // namespace
}  // namespace orvane::mbds
