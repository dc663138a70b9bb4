/*
 * Follows the way from dump text to table rows: first the text helpers, then the element parsers
 * on single elements, then whole gzip files streamed into a SQLite database. The first two are
 * tables of inputs and expected results without file or database. The last runs on a fixture that
 * gives each test its own directory, a database with its tables in place and a log capture, since
 * the number of skipped elements is reported only in the log.
 */
#include "discogsds/ingest.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/gzip.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "discogsds/schema.h"
#include "discogsds/testing/fake_discogs_dumps.h"
#include "discogsds/testing/test_support.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds {
namespace {

using dumpingest::testing::QueryRows;
using dumpingest::testing::ScratchDir;

// A row as its values joined by "|".
std::string joined(const dumpingest::Row& row) {
  // The values come in the insert's column order, so an expected string pins that order too. A
  // separator is left out only while the text is empty; rows begin with their id, so later empty
  // values keep their place.
  std::string out;
  for (const auto& v : row) {
    if (!out.empty()) out += '|';
    if (const auto* i = std::get_if<int64_t>(&v)) {
      out += std::to_string(*i);
    } else {
      out += std::get<std::string>(v);
    }
  }
  return out;
}

TEST(YearOf, Table) {
  // Both ends of the range count: 1000 and 3000 are years, 0999 and 3001 are not. Blanks are
  // trimmed before the first four bytes are taken, and all four must be digits, so "+999" gives 0.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1999-03-15", 1999}, {"1999", 1999}, {" 2001-00-00 ", 2001},
      {"1000", 1000},       {"3000", 3000}, {"0999", 0},
      {"19xx", 0},          {"199", 0},     {"3001", 0},
      {"+999", 0},          {"", 0},        {"unknown", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(yearOf(text), want) << text;
}

TEST(Truncate, Table) {
  // Bytes 0..n-1 of 'a' with spaces at the given offsets.
  auto text = [](size_t n, std::vector<size_t> spaces) {
    std::string s(n, 'a');
    for (size_t at : spaces) s[at] = ' ';
    return s;
  };
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::string ellipsis = "\u2026";
  // "é" is two bytes: the limit of 2,000 falls inside one.
  std::string accents = "a";
  for (int i = 0; i < 1250; ++i) accents += "\u00e9";
  // The limit does not include the ellipsis. With spaces at 200, 1500 and 2100 the cut falls at
  // 1500: 2100 lies past the limit, and 1500 is past half of it. A space at exactly 1000 does not
  // count, so that text is cut at 2000. In accents the leading letter puts each "é" at an odd
  // offset; byte 2000 is the second half of the one at 1999, so 1999 bytes stay.
  const std::vector<Case> cases = {
      {"short, trimmed", "  short profile \n", 2000, "short profile"},
      {"exactly the limit", std::string(2000, 'a'), 2000, std::string(2000, 'a')},
      {"the last space past half", text(2500, {200, 1500, 2100}), 2000,
       text(1500, {200}) + ellipsis},
      {"no space past half", text(2500, {200, 1000}), 2000, text(2000, {200, 1000}) + ellipsis},
      {"the text before the cut is trimmed", text(2500, {1498, 1499, 1500}), 2000,
       std::string(1498, 'a') + ellipsis},
      {"never inside a character", accents, 2000, accents.substr(0, 1999) + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate(c.in, c.limit), c.want);
  }
}

TEST(JoinNames, TrimsAndDropsEmpty) {
  // A credit that is blank once trimmed adds no separator either: four credits, two of them blank,
  // give a single ", ".
  EXPECT_EQ(joinNames({{"  Name  "}, {""}, {" "}, {"Second"}}), "Name, Second");
  EXPECT_EQ(joinNames({}), "");
  EXPECT_EQ(joinCSV({" Rock ", "", "Pop"}), "Rock;Pop");
  EXPECT_EQ(joinCSV({}), "");
}

struct ParseCase {
  std::string name;
  ElementParser parse;
  std::string element;
  std::string want;  // the joined row, "" for none
};

TEST(ElementParsers, Table) {
  // 1500 + 1 + 999 = 2500 bytes, over the profile limit of 2000. The only space, at offset 1500,
  // lies past half the limit, so 1500 letters and the ellipsis are stored.
  const std::string longProfile = std::string(1500, 'p') + " " + std::string(999, 'q');
  // Elements of a known name in another place must not be picked up: the id and name under
  // members, the artists of a track, the extra artists. The two tracks under sub_tracks are not
  // counted, so the first release has 3 tracks, not 5. Text in a number field costs a master its
  // row (year "19xx"), while a release with that date keeps its row with year 0, because released
  // is read as text.
  const std::vector<ParseCase> cases = {
      // Artists.
      {"an artist", parseArtist,
       "<artist><images><image uri=\"\"/></images><id>1</id><name>The Persuader</name>"
       "<realname>Jesper Dahlb\u00e4ck</realname><profile>Swedish producer.</profile>"
       "<aliases><name id=\"2\">Dick Track</name></aliases>"
       "<members><id>9</id><name>Member</name></members></artist>",
       "1|The Persuader|the persuader|Jesper Dahlb\u00e4ck|Swedish producer."},
      {"texts as read, escapes decoded", parseArtist,
       "<artist><id> 7 </id><name>  Simon &amp; Garfunkel </name></artist>",
       "7|  Simon & Garfunkel |simon garfunkel||"},
      {"a long profile", parseArtist,
       "<artist><id>3</id><name>Long</name><profile>" + longProfile + "</profile></artist>",
       "3|Long|long||" + std::string(1500, 'p') + "\u2026"},
      {"an artist with id 0", parseArtist, "<artist><id>0</id><name>Zero</name></artist>", ""},
      {"an artist without id", parseArtist, "<artist><id></id><name>Empty</name></artist>", ""},
      {"an artist whose id is text", parseArtist, "<artist><id>x1</id><name>X</name></artist>", ""},
      {"an artist whose id has two signs", parseArtist,
       "<artist><id>+-1</id><name>X</name></artist>", ""},
      {"an artist whose id has a plus", parseArtist,
       "<artist><id>+12</id><name>Plus</name></artist>", "12|Plus|plus||"},
      {"an artist with an empty name", parseArtist, "<artist><id>4</id><name> \n</name></artist>",
       ""},
      {"an undefined entity", parseArtist, "<artist><id>5</id><name>&lol9;</name></artist>", ""},
      {"an entity declaration inside", parseArtist,
       "<artist><!DOCTYPE a [<!ENTITY x \"y\">]><id>6</id><name>&x;</name></artist>", ""},
      {"not well-formed", parseArtist, "<artist><id>8</id><name>Open</artist>", ""},
      {"another element", parseArtist, "<label><id>8</id><name>Other</name></label>", ""},
      // Labels: the sub-labels are no rows of their own.
      {"a label with sub-labels", parseLabel,
       "<label><id>1</id><name>Planet E</name><profile>Detroit.</profile>"
       "<sublabels><label id=\"2\">Antimatter</label><label id=\"3\">Planet E Productions"
       "</label></sublabels><parentLabel id=\"9\">Parent</parentLabel></label>",
       "1|Planet E|planet e|Detroit."},
      {"a label without name", parseLabel, "<label><id>2</id></label>", ""},
      // Masters.
      {"a master", parseMaster,
       "<master id=\"18500\"><main_release>155102</main_release><images/>"
       "<artists><artist><id>212070</id><name>Samuel L Session</name><anv>SLS</anv>"
       "<join>&amp;</join></artist><artist><name>  Second  </name></artist>"
       "<artist><name></name></artist></artists>"
       "<genres><genre>Electronic</genre></genres>"
       "<styles><style>Techno</style><style> Minimal </style></styles>"
       "<year>2001</year><title>New Soil</title><data_quality>Correct</data_quality></master>",
       "18500|New Soil|new soil|Samuel L Session, Second|samuel l session second|2001|155102|"
       "Electronic|Techno;Minimal"},
      {"a master with an empty year", parseMaster,
       "<master id=\"2\"><year></year><title>Untitled</title></master>",
       "2|Untitled|untitled|||0|0||"},
      {"a master whose year is text", parseMaster,
       "<master id=\"3\"><year>19xx</year><title>Later</title></master>", ""},
      {"a master without id", parseMaster, "<master><title>Nothing</title></master>", ""},
      {"a master with an empty title", parseMaster, "<master id=\"4\"><title>  </title></master>",
       ""},
      // Releases.
      {"a release with three labels", parseRelease,
       "<release id=\"1\" status=\"Accepted\"><images/><artists><artist><id>1</id>"
       "<name>The Persuader</name></artist></artists><title>Stockholm</title>"
       "<labels><label name=\"Svek\" catno=\"SK032\" id=\"5\"/>"
       "<label name=\"Other\" catno=\"O1\" id=\"6\"/><label name=\"Third\" catno=\"T\"/></labels>"
       "<extraartists><artist><name>Producer</name></artist></extraartists>"
       "<formats><format name=\"Vinyl\" qty=\"2\"/></formats>"
       "<genres><genre>Electronic</genre></genres><styles><style>Deep House</style></styles>"
       "<country>Sweden</country><released>1999-03-15</released><notes>n</notes>"
       "<master_id is_main_release=\"true\">5427</master_id>"
       "<tracklist><track><position>A</position><title>\u00d6stermalm</title>"
       "<artists><artist><name>Guest</name></artist></artists></track>"
       "<track><title>Vasastaden</title><sub_tracks><track><title>First half</title></track>"
       "<track><title>Second half</title></track></sub_tracks></track>"
       "<track><title>Kungsholmen</title></track></tracklist>"
       "<identifiers><identifier type=\"Barcode\" value=\"1\"/></identifiers></release>",
       "1|5427|Stockholm|stockholm|1999|Sweden|The Persuader|the persuader|Svek|SK032|"
       "Electronic|Deep House|3"},
      {"a release without labels", parseRelease,
       "<release id=\"2\"><title>Bare</title><released>19xx</released></release>",
       "2|0|Bare|bare|0||||||||0"},
      {"a release whose master id is text", parseRelease,
       "<release id=\"3\"><title>T</title><master_id>none</master_id></release>", ""},
      {"a release whose id attribute is text", parseRelease,
       "<release id=\"r4\"><title>T</title></release>", ""},
  };
  // One parser serves all cases in turn, as it does for the elements of a worker, so a refused
  // element must leave nothing behind that spoils the next.
  base::XmlParser xml;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dumpingest::Row row;
    bool ok = c.parse(xml, c.element, row);
    EXPECT_EQ(ok, !c.want.empty());
    if (ok) EXPECT_EQ(joined(row), c.want);
  }
}

class IngestXMLTest : public ::testing::Test {
 protected:
  // The tables have to exist before an ingest inserts into them. A fatal assertion in SetUp makes
  // gtest skip the test body, so no test runs with a null db_.
  void SetUp() override {
    base::sqlite::ConnOptions opts;
    opts.filename = dbPath();
    auto db = base::sqlite::Conn::Open(opts);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // A base::Error tests true when it holds a failure, so ASSERT_FALSE around a call means that
    // it succeeded.
    ASSERT_FALSE(db_->ExecScript(ctx_, kCreateTablesSQL));
  }

  bool logged(std::string_view text) { return logs_.Has(text); }
  std::string dbPath() const { return dir_.file("build.db"); }

  ScratchDir dir_;
  std::unique_ptr<base::sqlite::Conn> db_;
  base::Context ctx_ = base::Context::Background();
  testing::LogCapture logs_;
};

// 44 elements go in: 40 good ones, three that give no row and one that repeats id 1. The log
// counts the 41 rows handed to the insert, the table holds 40; the difference is the duplicate.
TEST_F(IngestXMLTest, ArtistsWithSkippedElements) {
  std::string elements;
  for (int i = 1; i <= 40; ++i) {
    elements += fmt::format("<artist><id>{}</id><name>Artist {}</name></artist>\n", i, i);
  }
  // Three skipped: id 0, no name, an undefined entity; a repeated id is
  // ignored by the insert.
  elements +=
      "<artist><id>0</id><name>Zero</name></artist>\n"
      "<artist><id>41</id><name></name></artist>\n"
      "<artist><id>42</id><name>&lol;</name></artist>\n"
      "<artist><id>1</id><name>Again</name></artist>\n";
  const std::string path = dir_.file("discogs_20240301_artists.xml.gz");
  // A prolog that declares an entity: it is cut off before the first
  // element, whose reference to it is refused, never expanded.
  std::string doc = testing::DumpXML("artists", elements);
  // The root tag must be found in the text from DumpXML: with npos as the position, insert would
  // throw.
  doc.insert(doc.find("<artists>"), "<!DOCTYPE artists [<!ENTITY lol \"lollollol\">]>\n");
  ASSERT_FALSE(testing::WriteGzipText(path, doc));
  ASSERT_FALSE(ingestArtists(ctx_, *db_, path, IngestOptions{.workers = 4}));
  EXPECT_EQ(QueryRows(dbPath(), "SELECT COUNT(*), MIN(id), MAX(id) FROM artists"),
            std::vector<std::string>{"40|1|40"});
  EXPECT_EQ(QueryRows(dbPath(), "SELECT name, norm FROM artists WHERE id = 40"),
            std::vector<std::string>{"Artist 40|artist 40"});
  EXPECT_TRUE(QueryRows(dbPath(), "SELECT id FROM artists WHERE name LIKE '%lol%'").empty());
  EXPECT_TRUE(logged("discogsds: artists: skipped 3 unparseable elements"));
  EXPECT_TRUE(logged("discogsds: artists: ingested 41 rows"));
}

// The inner labels end with the same tag as the outer one, so a cut at the first </label> would
// break the first element after "Antimatter". The split has to follow the nesting, which keeps ids
// 2 and 3 inside the element of id 1.
TEST_F(IngestXMLTest, LabelsAreCutAfterTheOuterLabel) {
  const std::string path = dir_.file("discogs_20240301_labels.xml.gz");
  ASSERT_FALSE(testing::WriteGzipText(
      path, testing::DumpXML(
                "labels",
                "<label><id>1</id><name>Planet E</name><sublabels><label id=\"2\">Antimatter"
                "</label><label id=\"3\">Planet E Productions</label></sublabels></label>\n"
                "<label><id>4</id><name>Svek</name><parentLabel id=\"1\">Planet E</parentLabel>"
                "<sublabels/></label>\n")));
  ASSERT_FALSE(ingestLabels(ctx_, *db_, path, IngestOptions{.workers = 2}));
  EXPECT_EQ(QueryRows(dbPath(), "SELECT id, name FROM labels ORDER BY id"),
            (std::vector<std::string>{"1|Planet E", "4|Svek"}));
  // The document's tail is neither a row nor counted.
  EXPECT_FALSE(logged("skipped"));
}

TEST_F(IngestXMLTest, Failures) {
  // 641 bytes as a whole element, against a maximum of 512 in its case. The good element before it
  // has 45 bytes, so the failure comes after the stream has already delivered one.
  const std::string big =
      "<release id=\"1\"><title>" + std::string(600, 't') + "</title></release>";
  const std::string good = "<release id=\"2\"><title>Fine</title></release>\n";
  struct Case {
    std::string name;
    std::string file;  // written gzip, or as is when raw
    bool raw;
    size_t maxToken;
    std::string errHas;
  };
  const std::string doc = testing::DumpXML("releases", good + good);
  auto packed = base::Gzip(doc);
  ASSERT_TRUE(packed);
  // A gzip stream ends with an 8-byte trailer, a checksum and a length. Dropping the last 6 bytes
  // leaves the compressed data whole and damages only the trailer, so the last case fails only if
  // the stream's end is checked too.
  const std::vector<Case> cases = {
      {"an element over the maximum", testing::DumpXML("releases", good + big), false, 512, ""},
      {"not gzip", doc, true, kMaxToken, "gzip"},
      {"cut short", packed->substr(0, packed->size() - 6), true, kMaxToken, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("discogs_20240301_releases.xml.gz");
    if (c.raw) {
      testing::WriteFile(path, c.file);
    } else {
      ASSERT_FALSE(testing::WriteGzipText(path, c.file));
    }
    base::Error err =
        ingestReleases(ctx_, *db_, path, IngestOptions{.workers = 2, .maxToken = c.maxToken});
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("discogs_20240301_releases.xml.gz: ")) << err.message();
    EXPECT_NE(err.message().find(c.errHas), std::string::npos) << err.message();
    // Only the first case lowers the maximum, so the condition picks it out; its failure is
    // recognized by kind, not by wording.
    if (c.maxToken != kMaxToken) EXPECT_TRUE(base::Is(err, dumpingest::kErrTokenTooLong));
    // A failed run must not leave its transaction open: the cases share one connection, and the
    // next run would start inside the leftover one.
    EXPECT_FALSE(db_->InTransaction());
  }
  // A file that cannot be opened gives a message that begins with "open ", unlike the failures
  // above, which begin with the file's name.
  base::Error missing = ingestReleases(ctx_, *db_, dir_.file("missing.xml.gz"));
  EXPECT_TRUE(missing.message().starts_with("open ")) << missing.message();
}

}  // namespace
}  // namespace orvane::discogsds
