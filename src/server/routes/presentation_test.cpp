/*
 * Checks the presentation block and its attribute readers against tables of small JSON inputs,
 * without a server or a store. Text goes through attrs or value into parsed JSON, entity and
 * relation wrap it into catalogue records, and build passes those to the function under test with
 * a fixed year. The reader tests come first because the block tests depend on the same trimming,
 * splitting and number rules. The tests share no mutable state, so they can run in any order.
 */
#include "server/routes/presentation.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/catalog.h"

namespace orvane::server {

using routes::buildEntityPresentation;
using routes::EntityPresentation;
using routes::firstPresentationFloat;
using routes::firstPresentationInt;
using routes::isPresentationPersonType;
using routes::isVideoPersonType;
using routes::normalizedPresentationName;
using routes::PresentationFact;
using routes::presentationLayout;
using routes::PresentationPerson;
using routes::presentationRole;
using routes::presentationRoleOrder;
using routes::presentationScalar;
using routes::presentationStrings;
using routes::presentationYear;

namespace {

// Stands in for the current year, so the results don't depend on the clock. With 2025 the accepted
// years are 1000 to 2027, which is why the tables probe 999, 1000, 2027 and 2028.
constexpr int64_t kYear = 2025;

// A text that doesn't parse, or isn't an object, records a failure that shows the text and then
// gives an empty map, so the remaining cases of the table still run.
base::JsonObject attrs(const std::string& json) {
  auto v = base::ParseJson(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  return v && v->is_object() ? v->get_object() : base::JsonObject();
}

// Takes any JSON value, not just an object, since the scalar and list readers must also be tried
// on bare numbers, null and lists. A parse failure is recorded and a default value returned, so
// nothing dereferences an empty result.
base::JsonValue value(const std::string& json) {
  auto v = base::ParseJson(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : base::JsonValue();
}

// The default id "self" matters: the relations below use it as the end that belongs to the entity
// being shown. An entity meant as a neighbour needs an id of its own.
core::Entity entity(const std::string& type, const std::string& json = "{}",
                    const std::string& name = "Name", const std::string& id = "self") {
  core::Entity e;
  e.id = id;
  e.type = type;
  e.canonicalName = name;
  e.attrs = attrs(json);
  return e;
}

// The direction is not derived from the ids, so a caller must keep them consistent: "outgoing"
// when from is "self", "incoming" when to is "self". An empty role makes the block fall back to
// the relation type for its label.
core::EntityRelation relation(const std::string& from, const std::string& to,
                              const std::string& type, const std::string& role,
                              const std::string& direction) {
  core::EntityRelation r;
  r.relationship.id = from + ">" + to;
  r.relationship.fromEntityId = from;
  r.relationship.toEntityId = to;
  r.relationship.relType = type;
  r.relationship.role = role;
  r.direction = direction;
  return r;
}

// Puts the entity first so that the other inputs can default to empty. The real function takes
// outgoing before incoming, and both have the same type, so swapping them here would still
// compile.
EntityPresentation build(const core::Entity& e, const std::vector<core::Entity>& out = {},
                         const std::vector<core::Entity>& in = {},
                         const std::vector<core::EntityRelation>& rels = {},
                         double runtimeSec = 0) {
  return buildEntityPresentation(out, in, rels, runtimeSec, e, kYear);
}

// Flattens a person to name/role, then /character and @entityId when present. The first slash is
// written even for an empty role, so "A/" means a name alone and "A//Marge" a character without a
// role.
std::vector<std::string> names(const std::vector<PresentationPerson>& people) {
  std::vector<std::string> out;
  for (const auto& p : people) {
    std::string s = p.name + "/" + p.role;
    if (!p.character.empty()) s += "/" + p.character;
    if (!p.entityId.empty()) s += "@" + p.entityId;
    out.push_back(std::move(s));
  }
  return out;
}

// The edges are 18446744073709551615, which is above the signed 64-bit range and must keep all its
// digits, and 1e21, which must be written out without an exponent. Booleans, null, lists and
// objects give empty text.
TEST(PresentationReaders, ScalarText) {
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"3", "3"},       {"18446744073709551615", "18446744073709551615"},
      {"3.0", "3"},     {"7.25", "7.25"},
      {"0.1", "0.1"},   {"1e21", "1000000000000000000000"},
      {"-2.5", "-2.5"}, {R"("  Ended ")", "Ended"},
      {"true", ""},     {"null", ""},
      {"[1]", ""},      {R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since all cases share the same assertion line.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(presentationScalar(value(c.json)), c.want);
  }
}

// Splitting applies to a single text, not to the items of a list: "Rock; Pop/rock,Jazz" gives
// Rock, Pop, Jazz with the second rock dropped as a repeat, while ["A/B"] stays one item. The
// accented pair requires case folding beyond ASCII. A bare 7 gives nothing, though numbers inside
// a list are kept.
TEST(PresentationReaders, TextLists) {
  const struct {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {R"("Rock; Pop/rock,Jazz")", {"Rock", "Pop", "Jazz"}},
      {R"([" Drama ", "drama", "", 3, 2.5, true])", {"Drama", "3", "2.5"}},
      {R"(["A/B"])", {"A/B"}},
      {R"("  ")", {}},
      {R"("Émigré;ÉMIGRÉ")", {"Émigré"}},
      {"7", {}},
      {R"({"x":"y"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(presentationStrings(value(c.json)), c.want);
  }
}

// Runs both number readers over the same map to show where they part. For "12.5" then 3, the
// whole-number reader rejects the text and moves on to 3, while the real reader takes 12.5. 1e30
// doesn't fit in 64 bits, so the whole-number reader skips it and finds 2. The texts "inf" and
// "nan" are refused by both.
TEST(PresentationReaders, Numbers) {
  const struct {
    std::string json;
    int64_t whole;
    double real;
  } cases[] = {
      {R"({"a":0,"b":5})", 5, 5},
      {R"({"a":0.5,"b":5})", 0, 0.5},  // a real below 1 ends the whole-number search
      {R"({"a":" 12 "})", 12, 12},
      {R"({"a":"12.5","b":3})", 3, 12.5},
      {R"({"a":-3,"b":"x","c":4.9})", 4, 4.9},
      {R"({"a":1e30,"b":2})", 2, 1e30},
      {R"({"a":" 7.5 "})", 0, 7.5},
      {R"({"a":"inf","b":"nan","c":true})", 0, 0},
      {R"({"a":"+8"})", 8, 8},
      {"{}", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto a = attrs(c.json);
    // Many cases lack some of these keys; a missing key is passed over like an unusable value.
    EXPECT_EQ(firstPresentationInt(a, {"a", "b", "c"}), c.whole);
    EXPECT_DOUBLE_EQ(firstPresentationFloat(a, {"a", "b", "c"}), c.real);
  }
}

// Covers both ends of the range, and a year of 0, which doesn't count as found, so the search goes
// on to airYear and gives 1987.
TEST(PresentationReaders, Years) {
  const struct {
    std::string json;
    int64_t want;
  } cases[] = {
      {R"({"year":1999})", 1999},      {R"({"year":"1999"})", 1999},
      {R"({"year":999})", 0},          {R"({"year":1000})", 1000},
      {R"({"year":2027})", 2027},      {R"({"year":2028})", 0},
      {R"({"airYear":2001.0})", 2001}, {R"({"year":0,"airYear":1987})", 1987},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(presentationYear(attrs(c.json), {"year", "airYear"}, kYear), c.want);
  }
}

// The fallback is used when the trimmed role is empty, not when the finished label is. So " _ "
// beats "tv.wrote", and turning its underscore into a space then leaves an empty label.
TEST(PresentationReaders, RolesAndNames) {
  const struct {
    std::string role, fallback, label;
    int rank;
  } cases[] = {
      {"", "movies.directed", "Directed", 4},
      {" director ", "movies.directed", "Director", 0},
      {"", "credit", "Credit", 4},
      {"screenplay", "", "Screenplay", 1},
      {"", "music.cover_artist", "Cover artist", 4},
      {"cast", "", "Cast", 2},
      {"actor", "", "Actor", 2},
      {"composer", "", "Composer", 3},
      {"élan_vital", "", "Élan vital", 4},
      {" _ ", "tv.wrote", "", 4},
      {"", "", "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + "|" + c.fallback);
    EXPECT_EQ(presentationRole(c.role, c.fallback), c.label);
    // The rank is taken from the finished label. "Directed", made from a relation type, therefore
    // ranks 4 with the unknown roles, while "Director" ranks 0.
    EXPECT_EQ(presentationRoleOrder(c.label), c.rank);
  }
  // Tabs and line ends count as white space too, and the next check needs lower-casing of letters
  // outside ASCII. People are matched by such names, so a change here affects which credits get
  // linked.
  EXPECT_EQ(normalizedPresentationName("  Jean-Luc \t  GODARD\n"), "jean-luc godard");
  EXPECT_EQ(normalizedPresentationName("ÅSA  Öst"), "åsa öst");
}

// The prefix alone doesn't decide the layout: music.artist gives "music" but music.genre gives
// "generic". The last segment is compared without regard to case, as tv.Guest shows, and a music
// or audiobook person is a person but not a video person.
TEST(PresentationReaders, Layouts) {
  const struct {
    std::string type, layout;
    bool person, videoPerson;
  } cases[] = {
      {"tv.show", "video", false, false},       {"tv.season", "video", false, false},
      {"tv.episode", "video", false, false},    {"movies.movie", "video", false, false},
      {"movies.person", "video", true, true},   {"tv.Guest", "video", true, true},
      {"movies.director", "video", true, true}, {"music.album", "music", false, false},
      {"music.track", "music", false, false},   {"music.artist", "music", true, false},
      {"music.composer", "music", true, false}, {"audiobooks.narrator", "generic", true, false},
      {"music.genre", "generic", false, false}, {"games.game", "generic", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(presentationLayout(c.type), c.layout);
    EXPECT_EQ(isPresentationPersonType(c.type), c.person);
    EXPECT_EQ(isVideoPersonType(c.type), c.videoPerson);
  }
}

// Compares the whole struct, so a member filled in by mistake fails the test even though it isn't
// named here. The title comes from the trimmed canonical name.
TEST(PresentationBlock, EntityWithoutAttributes) {
  core::Entity e = entity("music.album", "{}", "  Blue Train  ");
  e.description = "  Hard bop.  ";
  EntityPresentation want;
  want.layout = "music";
  want.title = "Blue Train";
  want.overview = "Hard bop.";
  EXPECT_EQ(build(e), want);
  EXPECT_EQ(base::ToJSON(want),
            R"({"layout":"music","title":"Blue Train","overview":"Hard bop."})");
}

// The original title is dropped when it equals the title exactly; a difference in case alone keeps
// it. A blank title gives way to the name attribute, and after that to the canonical name.
TEST(PresentationBlock, Titles) {
  const struct {
    std::string json;
    std::string title, originalTitle;
  } cases[] = {
      {R"({"title":" Amélie ","originalTitle":"Le Fabuleux Destin"})", "Amélie",
       "Le Fabuleux Destin"},
      {R"({"title":"Amélie","original_title":"Amélie"})", "Amélie", ""},
      {R"({"title":"Amélie","originalTitle":"amélie"})", "Amélie", "amélie"},
      {R"({"title":"  ","name":"From name"})", "From name", ""},
      {R"({"title":1984})", "1984", ""},
      {"{}", "Name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto p = build(entity("movies.movie", c.json));
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.originalTitle, c.originalTitle);
  }
}

// The year's range is checked after a value is chosen, so 2028 gives 0 and airYear 2003 is not
// tried. Minutes become seconds, 95 * 60 = 5700, unless the streams gave a time, which wins. A
// runtimeMinutes of 0.5 is cut to 0 and ends the search, so the runtime of 90 is not used.
TEST(PresentationBlock, DatesRatingsAndRunningTimes) {
  const struct {
    std::string json;
    double streams;
    int64_t year;
    double rating, runtime;
    std::string date;
  } cases[] = {
      {R"({"year":999,"rating":" 7.5 "})", 0, 0, 7.5, 0, ""},
      {R"({"year":"1999","rating":0,"communityRating":6.1})", 0, 1999, 6.1, 0, ""},
      {R"({"year":2028,"airYear":2003,"imdbRating":"8"})", 0, 0, 8, 0, ""},
      {R"({"runtimeMinutes":95})", 0, 0, 0, 5700, ""},
      {R"({"runtimeMinutes":95})", 6012.5, 0, 0, 6012.5, ""},
      {R"({"runtimeMinutes":0.5,"runtime":90})", 0, 0, 0, 0, ""},
      {R"({"runtime":"42"})", 0, 0, 0, 2520, ""},
      {R"({"premiered":" 2001-09-14 ","date":"2002"})", 0, 0, 0, 0, "2001-09-14"},
      {R"({"releaseDate":"","air_date":"1999-01-01"})", 0, 0, 0, 0, "1999-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto p = build(entity("movies.movie", c.json), {}, {}, {}, c.streams);
    EXPECT_EQ(p.year, c.year);
    EXPECT_DOUBLE_EQ(p.rating, c.rating);
    EXPECT_DOUBLE_EQ(p.runtimeSec, c.runtime);
    EXPECT_EQ(p.date, c.date);
  }
}

// Neighbours are consulted when the attribute yields no genre, outgoing ones before incoming, and
// the list stops at eight names.
TEST(PresentationBlock, GenresFromTheAttributeElseFromGenreNeighbours) {
  EXPECT_EQ(build(entity("music.album", R"({"genres":"Rock;Pop/rock,Jazz"})")).genres,
            (std::vector<std::string>{"Rock", "Pop", "Jazz"}));

  std::vector<core::Entity> out, in;
  for (int i = 0; i < 6; ++i) {
    out.push_back(
        entity("music.genre", "{}", "Genre " + std::to_string(i), "g" + std::to_string(i)));
  }
  out.push_back(entity("music.artist", "{}", "Not a genre", "a"));
  // Has a different id from the first genre but the same name apart from case, so it shows that
  // repeats are found by name and not by id.
  in.push_back(entity("music.genre", "{}", "genre 0", "dup"));
  in.push_back(entity("music.genre", "{}", "  ", "blank"));
  // Brings the distinct names to ten, so Genre 8 and Genre 9 must fall past the limit. If the
  // repeat or the blank name took a place, Genre 7 would be missing as well.
  for (int i = 6; i < 10; ++i) {
    in.push_back(
        entity("music.genre", "{}", "Genre " + std::to_string(i), "g" + std::to_string(i)));
  }
  EXPECT_EQ(build(entity("music.album", R"({"genres":[]})"), out, in).genres,
            (std::vector<std::string>{"Genre 0", "Genre 1", "Genre 2", "Genre 3", "Genre 4",
                                      "Genre 5", "Genre 6", "Genre 7"}));
}

// A linked series wins over the episode's own series attribute; a season without a link uses its
// show attribute. For people, the roles or department come first, and then the type's last
// segment, except that a plain "person" gives no subtitle.
TEST(PresentationBlock, Subtitles) {
  const core::Entity show = entity("tv.show", "{}", " The Wire ", "show");
  const struct {
    std::string label;
    core::Entity e;
    std::vector<core::Entity> out, in;
    std::string want;
  } cases[] = {
      {"episode linked to its series",
       entity("tv.episode", R"({"series":"Other"})"),
       {},
       {show},
       "The Wire"},
      {"season without a series",
       entity("tv.season", R"({"show":"From attrs"})"),
       {},
       {},
       "From attrs"},
      {"album",
       entity("music.album", R"({"albumArtist":" ","artist":"Coltrane"})"),
       {},
       {},
       "Coltrane"},
      {"artist", entity("music.artist", R"({"country":"US"})"), {}, {}, "US"},
      {"person with roles",
       entity("movies.person", R"({"roles":["Actor","Director"]})"),
       {},
       {},
       "Actor, Director"},
      {"person with a department",
       entity("tv.person", R"({"department":"Writing"})"),
       {},
       {},
       "Writing"},
      {"plain person", entity("movies.person"), {}, {}, ""},
      {"director type", entity("movies.director"), {}, {}, "Director"},
      {"cover artist type", entity("tv.cover_artist"), {}, {}, "Cover artist"},
      {"other type", entity("games.game", R"({"subtitle":" Remastered "})"), {}, {}, "Remastered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build(c.e, c.out, c.in).subtitle, c.want);
  }
}

// The cut to forty happens in credit order, before the sort. That leaves eight people for each of
// the five roles, P99 down to P60. Sorting first would instead keep twelve directors, twelve
// writers, twelve actors and four composers.
TEST(PresentationBlock, FortyDistinctCreditsSortedByRoleThenName) {
  const char* roles[] = {"Director", "Writer", "Actor", "Composer", "Producer"};
  base::JsonArray credits;
  std::vector<std::pair<int, std::string>> kept;
  for (int i = 0; i < 60; ++i) {
    // Names run backwards, so the sort by name reverses credit order.
    const std::string name = "P" + std::to_string(99 - i);
    credits.push_back(base::JsonObject{{"name", name}, {"role", roles[i % 5]}});
    // The roles array is listed in rank order, so i % 5 is both the index of the role and its
    // expected rank.
    if (i < 40) kept.emplace_back(i % 5, name + "/" + roles[i % 5]);
  }
  // Pairs compare by rank and then by text. The names all have two digits, so text order equals
  // number order: the directors start at P64 and end at P99.
  std::stable_sort(kept.begin(), kept.end());
  std::vector<std::string> want;
  for (auto& [rank, s] : kept) want.push_back(s);

  core::Entity film = entity("movies.movie");
  film.attrs["credits"] = credits;
  EXPECT_EQ(names(build(film).people), want);
}

// A credits value that isn't a list gives way to cast. Repeats are judged by name, role and
// character without regard to case, so the second "MARGE" item goes, while one actor with two
// different characters stays twice. Items with a blank name and items that aren't objects are
// dropped.
TEST(PresentationBlock, PeopleFromCreditsAndRelationships) {
  // The odd spacing and capitals of the first name check that a credit finds its catalogue entity
  // through the normalized name. That entity has no relation below; it supplies just the id, while
  // the credit's own spelling is shown.
  const std::vector<core::Entity> out = {
      entity("movies.person", "{}", "Frances   MCDORMAND", "p-fm"),
      entity("movies.person", "{}", "Joel Coen", "p-jc"),
      entity("movies.genre", "{}", "Crime", "g-crime"),
  };
  const std::vector<core::Entity> in = {entity("movies.person", "{}", "  Roger Deakins ", "p-rd")};
  // A relation adds a person when its far end is among the neighbours and is of a person type. The
  // genre and the id "missing" therefore add nobody, even though the latter carries a role.
  const std::vector<core::EntityRelation> rels = {
      relation("self", "p-jc", "movies.directed", "", "outgoing"),
      relation("p-rd", "self", "movies.cinematography", "", "incoming"),
      relation("self", "g-crime", "movies.in_genre", "", "outgoing"),
      relation("self", "missing", "movies.wrote", "writer", "outgoing"),
  };
  core::Entity film = entity("movies.movie", R"({
    "credits": "not a list",
    "cast": [
      {"Name": "frances mcdormand", "Character": "Marge"},
      {"name": "Frances McDormand", "character": "MARGE"},
      {"name": "William H. Macy", "role": "actor", "character": "Jerry"},
      {"name": "William H. Macy", "role": "actor", "character": "Jerry's twin"},
      {"name": "  ", "role": "cast"},
      "stray text"
    ]})");
  // The actor credits rank 2 and come first. The others rank 4 and are ordered by name ignoring
  // case; a plain byte comparison would put the lower-case "frances" last.
  EXPECT_EQ(
      names(build(film, out, in, rels).people),
      (std::vector<std::string>{"William H. Macy/Actor/Jerry", "William H. Macy/Actor/Jerry's twin",
                                "frances mcdormand//Marge@p-fm", "Joel Coen/Directed@p-jc",
                                "Roger Deakins/Cinematography@p-rd"}));

  // Credits that name nobody give way to cast.
  core::Entity fallback =
      entity("movies.movie", R"({"credits":[{"role":"x"}],"cast":[{"name":"A"}]})");
  EXPECT_EQ(names(build(fallback).people), std::vector<std::string>{"A/"});
}

// An empty value writes no fact and lets the next key be tried, as with born and then birthday.
// For the label, labels is read before label, and its repeats are merged before joining with ", ".
// The death date 2099 passes through as text, without the range check that years get.
TEST(PresentationBlock, Facts) {
  const struct {
    std::string type, json;
    std::vector<PresentationFact> want;
  } cases[] = {
      {"tv.show",
       R"({"seasonCount":3.0,"status":"Ended","episodeCount":""})",
       {{"Seasons", "3"}, {"Status", "Ended"}}},
      {"tv.season", R"({"season":2,"episodeCount":10})", {{"Season", "2"}, {"Episodes", "10"}}},
      {"tv.episode", R"({"season":"1","episode":4})", {{"Season", "1"}, {"Episode", "4"}}},
      {"music.album",
       R"({"labels":"Blue Note; blue note","label":"x","trackCount":5})",
       {{"Label", "Blue Note"}, {"Tracks", "5"}}},
      {"music.album", R"({"labels":["A","B"]})", {{"Label", "A, B"}}},
      {"music.album", R"({"publisher":"Impulse!"})", {{"Label", "Impulse!"}}},
      {"music.track",
       R"({"album":"Kind of Blue","track":2})",
       {{"Album", "Kind of Blue"}, {"Track", "2"}}},
      {"movies.person",
       R"({"born":"","birthday":"1957-06-23","deathday":"2099","birthPlace":"US"})",
       {{"Born", "1957-06-23"}, {"Died", "2099"}, {"From", "US"}}},
      {"games.game",
       R"({"status":"Released","country":"JP"})",
       {{"Status", "Released"}, {"Country", "JP"}}},
      {"movies.movie", "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.json);
    EXPECT_EQ(build(entity(c.type, c.json)).facts, c.want);
  }
}

// Compares the exact text, so it fixes the order of the members as well as their presence; a new
// member of the block needs its place here. The missing subtitle, character and entityId show that
// empty members are left out in the nested person too.
TEST(PresentationBlock, WritesMembersInOrderLeavingOutEmptyOnes) {
  core::Entity film = entity("movies.movie", R"({
    "title":"Fargo","originalTitle":"FARGO","tagline":"A lot can happen",
    "year":1996,"releaseDate":"1996-03-08","rating":8.1,"certification":"R",
    "genres":["Crime"],"studios":"Working Title","credits":[{"name":"Joel Coen","role":"director"}],
    "status":"Released"})");
  // The overview comes from the entity's description, which is a field of its own and not one of
  // the attributes parsed above.
  film.description = "Snow.";
  EXPECT_EQ(base::ToJSON(build(film, {}, {}, {}, 5880)),
            R"({"layout":"video","title":"Fargo","originalTitle":"FARGO",)"
            R"("tagline":"A lot can happen","overview":"Snow.","year":1996,)"
            R"("date":"1996-03-08","runtimeSec":5880,"rating":8.1,"contentRating":"R",)"
            R"("genres":["Crime"],"studios":["Working Title"],)"
            R"("people":[{"name":"Joel Coen","role":"Director"}],)"
            R"("facts":[{"label":"Status","value":"Released"}]})");
}

}  // namespace
}  // namespace orvane::server
