/*
 * Checks how NFO text becomes a Result, feeding in-memory XML to parseNFO and references to
 * localArtworkPath and comparing the outcome with literal expectations. Three of the tests call
 * the parse helper, whose picture check accepts everything, so a picture absent from their results
 * was refused by the reference rules alone; the last test brings a check of its own. Small helpers
 * flatten people, pictures, identifiers and attributes into strings, which lets one comparison
 * cover content, spelling and order. The table tests label the running row with SCOPED_TRACE, and
 * the tests share no mutable state, so they can run in any order.
 */
#include "nfo/document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::nfo {
namespace {

// Must not be an empty function: parseNFO would then drop each picture, and the rows that expect
// artwork would fail.
const PictureCheck kAnyPicture = [](std::string_view) { return true; };

// The default folder is what relative references in the tables resolve against, hence expectations
// such as "/films/Heat/poster.jpg".
std::optional<enrich::Result> parse(std::string_view xml, std::string_view mode,
                                    std::string_view folder = "/films/Heat") {
  // The argument order differs from this helper's own: parseNFO takes the folder before the mode.
  // Both are string views, so swapping them would still compile.
  return parseNFO(xml, folder, mode, kAnyPicture);
}

// Gives "role:name", with "/character" added only when there is one, so "actor:Val Kilmer" shows
// that no character was set, while "actor:Al Pacino/Double" shows both parts. The order of people
// is kept and therefore tested.
std::vector<std::string> creditList(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& c : r.people) {
    out.push_back(c.role + ":" + c.name + (c.character.empty() ? "" : "/" + c.character));
  }
  return out;
}

// Joins kind and path, so a picture filed under the wrong kind fails just as a wrong path does.
std::vector<std::string> artList(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& a : r.artworkPaths) out.push_back(a.kind + ":" + a.path);
  return out;
}

// Keeps the provider as stored, so the expectations also pin its lower-case form.
std::vector<std::string> idList(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& id : r.externalIds) out.push_back(id.provider + ":" + id.externalId);
  return out;
}

std::string attrsJSON(const enrich::Result& r) { return base::ToJSON(r.attrs); }

// One full document of each kind, and what it maps to.
TEST(ParseNFOTest, DocumentKinds) {
  struct Case {
    const char* name;
    std::string mode;
    std::string xml;
    // Blank sources are passed over: the movie's plot is only spaces, so its outline is used, and
    // the album's empty review gives way to its biography, while its plot is ignored. The
    // episode's CDATA text arrives literally, with "&" and "<" intact.
    std::string overview;
    // Values are trimmed and repeats dropped without regard to case, the first spelling staying:
    // "Drama", " drama ", "Crime" and an empty element give Drama and Crime. The episode row
    // expects both lists empty although its XML has a genre and a studio.
    std::vector<std::string> genres, studios;
    // Zero means no year, as in the artist row. Text that is no year falls back to a date: the
    // album's "x" with releasedate 1959-08-17 gives 1959. The movie takes 1995 from its premiere
    // although its aired element says 1990.
    int64_t year;
    // A value child beats the element's own text, so the movie gets 8.3 and not the 8 that follows
    // it. Text that is no number, such as the series' "NR", leaves 0.
    double rating;
    // Repeated people are dropped within a role, not across roles: "Jane Roe" and "jane roe"
    // become one writer, but Michael Mann stays both director and writer. An actor with two
    // characters is kept twice. For art, a thumb nested in fanart comes before the fanart's own
    // text. For ids, the type is trimmed and lower-cased, and an entry lacking a type or a value
    // is dropped.
    std::vector<std::string> people, art, ids;
    // The first country is stored alone, and productionLocations appears only when several differ:
    // "USA", "United Kingdom" and "usa" give the country USA and a list of two. The runtime " 170
    // " becomes a number, while the episode's "60 min" yields no attribute at all.
    std::string attrs;
  } cases[] = {
      {"movie",
       "movies",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<movie>
  <title>Heat</title><originaltitle>Heat</originaltitle><sorttitle>Heat 1995</sorttitle>
  <tagline>A Los Angeles crime saga</tagline><runtime> 170 </runtime>
  <country>USA</country><status>Released</status><mpaa>Rated R</mpaa>
  <tag>heist</tag><tag>Heist</tag><tag>los angeles</tag>
  <plot>  </plot><outline>Hunters and their prey.</outline>
  <premiered>1995-12-15</premiered>
  <rating name="imdb"><value>8.3</value>8</rating>
  <genre>Drama</genre><genre> drama </genre><genre>Crime</genre><genre></genre>
  <studio>Warner Bros.</studio>
  <director>Michael Mann</director>
  <credits>Jane Roe</credits><writer>jane roe</writer><writer>Michael Mann</writer>
  <composer>Elliot Goldenthal</composer>
  <actor><name>Al Pacino</name><role>Vincent Hanna</role></actor>
  <actor><name>Al Pacino</name><role>Double</role></actor>
  <actor><name> </name><role>Nobody</role></actor>
  <actor><name>Val Kilmer</name></actor>
  <thumb>poster.jpg</thumb><thumb>  </thumb><thumb>https://img.example/p.jpg</thumb>
  <fanart>fanart-own.jpg<thumb>..\shared\heat.jpg</thumb></fanart>
  <uniqueid type="IMDB">tt0113277</uniqueid><uniqueid type="imdb">tt0113277</uniqueid>
  <uniqueid type=" tmdb ">949</uniqueid><uniqueid>123</uniqueid><uniqueid type="tvdb"> </uniqueid>
  <aired>1990-01-01</aired>
  <Title>Not read</Title>
</movie>)",
       "Hunters and their prey.",
       {"Drama", "Crime"},
       {"Warner Bros."},
       1995,
       8.3,
       {"director:Michael Mann", "writer:Jane Roe", "writer:Michael Mann",
        "composer:Elliot Goldenthal", "actor:Al Pacino/Vincent Hanna", "actor:Al Pacino/Double",
        "actor:Val Kilmer"},
       {"poster:/films/Heat/poster.jpg", "backdrop:/films/shared/heat.jpg",
        "backdrop:/films/Heat/fanart-own.jpg"},
       {"imdb:tt0113277", "tmdb:949"},
       R"({"certification":"Rated R","country":"USA","originalTitle":"Heat",)"
       R"("runtimeMinutes":170,"sortTitle":"Heat 1995","status":"Released",)"
       R"("tagline":"A Los Angeles crime saga","tags":["heist","los angeles"],"title":"Heat"})"},
      {"tvshow",
       "tv",
       R"(<tvshow><title>The Wire</title><year>TBA</year><aired>2002-06-02</aired>
  <premiered>2002-06-01</premiered><plot>Baltimore.</plot><genre>Crime</genre>
  <studio>HBO</studio><studio>hbo</studio><director>David Simon</director>
  <narrator>Someone</narrator><rating>NR</rating>
  <country>USA</country><country>United Kingdom</country><country>usa</country>
  <thumb>/srv/tv/The Wire/../The Wire/folder.jpg</thumb>
  <uniqueid type="tvdb">79126</uniqueid></tvshow>)",
       "Baltimore.",
       {"Crime"},
       {"HBO"},
       2002,
       0,
       {"director:David Simon", "narrator:Someone"},
       {"poster:/srv/tv/The Wire/folder.jpg"},
       {"tvdb:79126"},
       R"({"aired":"2002-06-02","country":"USA","premiered":"2002-06-01",)"
       R"("productionLocations":["USA","United Kingdom"],"title":"The Wire"})"},
      {"episodedetails",
       "tv",
       R"(<episodedetails><title>The Target</title><aired>2002-06-02</aired>
  <plot><![CDATA[McNulty & <Bunk>]]></plot><genre>Ignored</genre><studio>Ignored</studio>
  <writer>David Simon</writer><actor><name>Dominic West</name><role>McNulty</role></actor>
  <thumb>still.jpg</thumb><runtime>60 min</runtime></episodedetails>)",
       "McNulty & <Bunk>",
       {},
       {},
       2002,
       0,
       {"writer:David Simon", "actor:Dominic West/McNulty"},
       {"poster:/films/Heat/still.jpg"},
       {},
       R"({"aired":"2002-06-02","title":"The Target"})"},
      {"album",
       "music",
       R"(<album><title>Kind of Blue</title><review></review><biography>Modal.</biography>
  <plot>Ignored</plot><releasedate>1959-08-17</releasedate><year>x</year>
  <genre>Jazz</genre><studio>Columbia</studio><composer>Miles Davis</composer>
  <director>Not a music field</director><actor><name>Not either</name></actor>
  <rating><value>9.5</value></rating></album>)",
       "Modal.",
       {"Jazz"},
       {"Columbia"},
       1959,
       9.5,
       {"composer:Miles Davis"},
       {},
       {},
       R"({"releasedate":"1959-08-17","title":"Kind of Blue"})"},
      {"artist",
       "music",
       R"(<artist><title>Miles Davis</title><review>Trumpeter.</review>
  <fanart><thumb>a.jpg</thumb><thumb>b.jpg</thumb></fanart>
  <uniqueid type="MusicBrainz">561d854a</uniqueid></artist>)",
       "Trumpeter.",
       {},
       {},
       0,
       0,
       {},
       {"backdrop:/films/Heat/a.jpg", "backdrop:/films/Heat/b.jpg"},
       {"musicbrainz:561d854a"},
       R"({"title":"Miles Davis"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.xml, c.mode);
    // A fatal assertion, because the lines below dereference r. It ends the whole test, so rows
    // after a failing one do not run.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->overview, c.overview);
    EXPECT_EQ(r->genres, c.genres);
    EXPECT_EQ(r->studios, c.studios);
    EXPECT_EQ(r->year, c.year);
    // Compared without a tolerance: the parsed text has to give the same double as the literal.
    EXPECT_EQ(r->rating, c.rating);
    EXPECT_EQ(creditList(*r), c.people);
    EXPECT_EQ(artList(*r), c.art);
    EXPECT_EQ(idList(*r), c.ids);
    EXPECT_EQ(attrsJSON(*r), c.attrs);
    EXPECT_EQ(r->identityLockSource, "");  // the provider sets it
    for (const auto& p : r->people) EXPECT_EQ(p.source, "");
  }
}

// Narrow rules, mostly one to a row. Among the less obvious: a film's premiere sets the year but
// no attribute, whereas a series keeps it as both; of two titles the later one wins; and text
// inside a nested element is skipped, so A, a nested B, then C reads as "AC".
TEST(ParseNFOTest, SmallDocuments) {
  struct Case {
    const char* name;
    std::string mode, xml;
    // False is for a document that parses well but maps to nothing, such as one whose elements are
    // all blank.
    bool found;
    // The defaults describe an empty mapping, so a row spells out only what it expects to differ.
    // Initialisation is positional, which is why the rarely used rating stands last.
    int64_t year = 0;
    std::string attrs = "{}";
    double rating = 0;
  } cases[] = {
      {"root in any case, children exact", "movies",
       "<Movie><Title>x</Title><title>Heat</title></Movie>", true, 0, R"({"title":"Heat"})"},
      {"only a title is found", "movies", "<movie><title> Heat </title></movie>", true, 0,
       R"({"title":"Heat"})"},
      {"only blank elements", "movies", "<movie><title> </title><plot/><genre></genre></movie>",
       false},
      {"film premiere feeds only the year", "movies",
       "<movie><premiered>2001-09-14</premiered></movie>", true, 2001},
      {"series premiere is also an attribute", "tv",
       "<tvshow><premiered>2001-09-14</premiered></tvshow>", true, 2001,
       R"({"premiered":"2001-09-14"})"},
      {"series year TBA, aired", "tv", "<tvshow><year>TBA</year><aired>2008-01-20</aired></tvshow>",
       true, 2008, R"({"aired":"2008-01-20"})"},
      {"runtime 0", "movies", "<movie><title>t</title><runtime>0</runtime></movie>", true, 0,
       R"({"title":"t"})"},
      {"runtime -5", "movies", "<movie><title>t</title><runtime>-5</runtime></movie>", true, 0,
       R"({"title":"t"})"},
      {"runtime 2:00", "movies", "<movie><title>t</title><runtime>2:00</runtime></movie>", true, 0,
       R"({"title":"t"})"},
      {"rating value before own text", "movies",
       "<movie><rating><value>7.9</value>8</rating></movie>", true, 0, "{}", 7.9},
      {"rating decimal comma", "movies", "<movie><title>t</title><rating>7,5</rating></movie>",
       true, 0, R"({"title":"t"})", 0},
      {"rating infinity never reaches the result", "movies",
       "<movie><title>t</title><rating>inf</rating></movie>", true, 0, R"({"title":"t"})", 0},
      {"last single element wins", "movies", "<movie><title>A</title><title>B</title></movie>",
       true, 0, R"({"title":"B"})"},
      {"nested text is not own text", "movies", "<movie><title>A<b>B</b>C</title></movie>", true, 0,
       R"({"title":"AC"})"},
      {"predefined entities and character references", "movies",
       "<movie><title>Tom &amp; Jerry &#233;&#x263A;</title></movie>", true, 0,
       R"({"title":"Tom \u0026 Jerry é☺"})"},
      {"namespaced children match by local name", "movies",
       R"(<movie xmlns:k="urn:k"><k:title>Heat</k:title></movie>)", true, 0, R"({"title":"Heat"})"},
      {"a byte-order mark is fine", "movies", "\xEF\xBB\xBF<movie><title>Heat</title></movie>",
       true, 0, R"({"title":"Heat"})"},
      {"utf-8 declared in lower case", "movies",
       R"(<?xml version="1.0" encoding="utf-8"?><movie><title>Heat</title></movie>)", true, 0,
       R"({"title":"Heat"})"},
      {"a DOCTYPE without entities", "movies", "<!DOCTYPE movie><movie><title>Heat</title></movie>",
       true, 0, R"({"title":"Heat"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.xml, c.mode);
    ASSERT_EQ(r.has_value(), c.found);
    // A row that rightly found nothing has no Result to compare.
    if (!r) continue;
    EXPECT_EQ(r->year, c.year);
    EXPECT_EQ(attrsJSON(*r), c.attrs);
    EXPECT_EQ(r->rating, c.rating);
  }
}

// Each row must give no Result at all, not a partial one: most of them hold a readable title,
// which would make the document count as found if the rule under test were not applied.
TEST(ParseNFOTest, NotRecognised) {
  // Each level refers ten times to the one below, so expanding lol9 would give 10^9 copies of
  // "lol", about 3 GB of text. The declarations already rule the document out, so the test should
  // end without that expansion.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE movie [<!ENTITY lol "lol">)"
      R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)"
      R"(<!ENTITY lol4 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
      R"(<!ENTITY lol5 "&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;">)"
      R"(<!ENTITY lol6 "&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;">)"
      R"(<!ENTITY lol7 "&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;">)"
      R"(<!ENTITY lol8 "&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;">)"
      R"(<!ENTITY lol9 "&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;">)"
      R"(]><movie><title>&lol9;</title></movie>)";
  struct Case {
    const char* name;
    // Held as std::string and not as a C string, because the UTF-16 row contains zero bytes and
    // passes an explicit length to carry them.
    std::string mode, xml;
  } cases[] = {
      {"movie in mode tv", "tv", "<movie><title>Heat</title></movie>"},
      {"episodedetails in mode movies", "movies",
       "<episodedetails><title>x</title></episodedetails>"},
      {"tvshow in mode music", "music", "<tvshow><title>x</title></tvshow>"},
      {"album in mode tv", "tv", "<album><title>x</title></album>"},
      {"mode compared exactly", "Movies", "<movie><title>Heat</title></movie>"},
      {"other root", "movies", "<film><title>Heat</title></film>"},
      {"not well-formed", "movies", "<movie><title>Heat</movie>"},
      {"undefined entity", "movies", "<movie><title>&nbsp;</title></movie>"},
      {"non-UTF-8 declared", "movies",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><movie><title>Caf\xE9</title></movie>"},
      {"US-ASCII declared", "movies",
       R"(<?xml version="1.0" encoding="US-ASCII"?><movie><title>Heat</title></movie>)"},
      {"UTF-16 declared", "movies",
       R"(<?xml version="1.0" encoding="UTF-16"?><movie><title>Heat</title></movie>)"},
      {"UTF-16 bytes", "movies", std::string("\xFF\xFE<\0m\0o\0v\0i\0e\0/\0>\0", 16)},
      {"invalid UTF-8 bytes", "movies", "<movie><title>Caf\xE9</title></movie>"},
      {"DOCTYPE entity", "movies",
       R"(<!DOCTYPE movie [<!ENTITY t "Heat">]><movie><title>&t;</title></movie>)"},
      {"entity declared but unused", "movies",
       R"(<!DOCTYPE movie [<!ENTITY t "Heat">]><movie><title>Heat</title></movie>)"},
      {"external entity", "movies",
       R"(<!DOCTYPE movie [<!ENTITY t SYSTEM "file:///etc/passwd">]><movie><title>&t;</title></movie>)"},
      {"parameter entity", "movies",
       R"(<!DOCTYPE movie [<!ENTITY % p "x">]><movie><title>Heat</title></movie>)"},
      {"entity of an unread external subset", "movies",
       R"(<!DOCTYPE movie SYSTEM "movie.dtd"><movie><title>&t;</title></movie>)"},
      {"billion laughs", "movies", laughs},
      {"empty", "movies", ""},
      {"junk after the root", "movies", "<movie><title>Heat</title></movie><movie/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.xml, c.mode).has_value());
  }
}

// Calls localArtworkPath directly, so no picture check takes part and only the reading of the
// reference is tested. Backslashes become separators in relative references only; in an absolute
// path they remain part of the name.
TEST(ParseNFOTest, PictureReferences) {
  struct Case {
    const char* name;
    std::string folder, ref;
    // Empty means the reference is refused, which differs from an empty path.
    std::optional<std::string> want;
  } cases[] = {
      {"relative", "/films/Heat", "poster.jpg", "/films/Heat/poster.jpg"},
      {"relative with backslashes", "/films/Heat", "..\\shared\\heat.jpg",
       "/films/shared/heat.jpg"},
      {"relative with slashes", "/films/Heat", "art/./p.jpg", "/films/Heat/art/p.jpg"},
      {"absolute is cleaned", "/films/Heat", " /films//Heat/../x.jpg ", "/films/x.jpg"},
      {"absolute keeps its backslashes", "/films/Heat", "/films/a\\b.jpg", "/films/a\\b.jpg"},
      {"file URI kept as written", "/films/Heat", "FILE:///films/Heat/p.jpg",
       "FILE:///films/Heat/p.jpg"},
      {"file URI without a path", "/films/Heat", "file://", std::nullopt},
      {"web address", "/films/Heat", "https://img.example/p.jpg", std::nullopt},
      {"other URI", "/films/Heat", "smb://nas/share/p.jpg", std::nullopt},
      {"relative without a folder", "", "poster.jpg", std::nullopt},
      {"blank", "/films/Heat", "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localArtworkPath(c.folder, c.ref), c.want);
  }
}

TEST(ParseNFOTest, PicturesTheCheckRefusesAreDropped) {
  // The third thumb climbs further than the folder is deep: from /films/Heat, two of its four ".."
  // reach the root and the others have no effect, which leaves /etc/shadow.
  const std::string xml =
      "<movie><thumb>poster.jpg</thumb><thumb>/etc/secret.jpg</thumb>"
      "<thumb>../../../../etc/shadow</thumb><fanart><thumb>fanart.jpg</thumb></fanart></movie>";
  std::vector<std::string> asked;
  // Records each question before answering it, so the test sees refused locations too. The view is
  // copied into a string because it need not outlive the call.
  PictureCheck inLibrary = [&](std::string_view p) {
    asked.emplace_back(p);
    // A plain prefix test is enough here because the locations arrive already cleaned, without any
    // ".." left in them.
    return p.starts_with("/films/");
  };
  auto r = parseNFO(xml, "/films/Heat", "movies", inLibrary);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(artList(*r), (std::vector<std::string>{"poster:/films/Heat/poster.jpg",
                                                   "backdrop:/films/Heat/fanart.jpg"}));
  // Proves that the check sees resolved paths and not the raw references, once for each picture,
  // with the thumbs asked about before the fanart.
  EXPECT_EQ(asked, (std::vector<std::string>{"/films/Heat/poster.jpg", "/etc/secret.jpg",
                                             "/etc/shadow", "/films/Heat/fanart.jpg"}));
  // Without a check no picture is kept, and a document of pictures alone is
  // then empty.
  EXPECT_FALSE(parseNFO("<movie><thumb>p.jpg</thumb></movie>", "/films/Heat", "movies", {}));
}

}  // namespace
}  // namespace orvane::nfo
