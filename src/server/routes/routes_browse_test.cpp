// The attribute browse on a real catalogue: kinds and names, the summary of
// several matched attribute entities, members reached twice, the order for
// the owner and for a member, access and the limit.
#include "server/routes/routes_browse.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/catalog/catalog.h"
#include "server/access/access_test_fixture.h"

namespace orvane::server {

using access::AccessControl;
using http::Request;
using routes::BrowseRoutes;

namespace {

using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Keeps the order of the answer, so a comparison with a list of ids checks the sorting as well as
// the membership.
V entityIDs(const base::JsonValue& items) {
  V out;
  for (const auto& item : items.as_array())
    out.emplace_back(item.at("entity").at("id").as_string());
  return out;
}

// Fixture that calls the handler directly on the inherited store. The helpers write entities,
// relationships and files, and browse() returns the recorded reply.
class BrowseRoutesTest : public testing::AccessTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the objects built below take store_ from it.
    AccessTest::SetUp();
    access_ = std::make_unique<AccessControl>(store_.get(), hook_);
    routes_ = std::make_unique<BrowseRoutes>(
        BrowseRoutes::Services{.store = store_.get(), .access = access_.get()});
  }
  void entity(const std::string& id, const std::string& type, const std::string& name,
              const std::string& attrs = "{}", const std::string& sortName = "") {
    addNamedEntity(id, type, name, attrs, sortName);
  }
  // A film with a live file in the library.
  void film(const std::string& id, const std::string& library, const std::string& attrs = "{}") {
    // The entity is written twice under one id: first with its library, then as a movie with the
    // given attributes. The second write has to leave the library content in place, which the
    // genre test checks through hasLibraryContent.
    addEntity(id, library);
    auto parsed = base::ParseJson(attrs);
    // A failed ASSERT leaves only this helper, not the test that called it, so a later failure in
    // the test may come from here.
    ASSERT_TRUE(parsed && parsed->is_object());
    core::Entity e{.id = id, .type = "movies.movie", .canonicalName = id, .modeId = "movies"};
    e.attrs = parsed->as_object();
    ASSERT_TRUE(store_->catalog().UpsertEntity(e));
  }
  void relate(const std::string& from, const std::string& to, const std::string& type) {
    auto made = store_->catalog().UpsertRelationship(
        core::Relationship{.fromEntityId = from, .toEntityId = to, .relType = type});
    ASSERT_TRUE(made) << made.error().message();
  }
  // n extra relationships of the entity, to entities of their own.
  void connections(const std::string& id, int n) {
    // Each relationship runs from a new actor to the entity and adds one to its connection count.
    // A film already joined to its genre that gets n = 11 here is answered with 12.
    for (int i = 0; i < n; ++i) {
      const std::string other = id + "-person-" + std::to_string(i);
      entity(other, "movies.actor", other);
      relate(other, id, "movies.acted_in");
    }
  }
  ResponseRecorder browse(Request r, const std::string& kind, const std::string& name) {
    // No router runs, so the path values are set by hand and the path of the request plays no
    // part. Tests can therefore pass "/x"; from the URL only the query matters, for the limit.
    r.pathValues["kind"] = kind;
    r.pathValues["name"] = name;
    ResponseRecorder w;
    routes_->browseEntity(w, r);
    return w;
  }

  std::function<void()> hook_ = [] {};
  // Declared before routes_ and so destroyed after it, since BrowseRoutes keeps a reference to
  // this object.
  std::unique_ptr<AccessControl> access_;
  std::unique_ptr<BrowseRoutes> routes_;
};

// The handler checks the kind, then the name, then the store, and looks for the attribute only
// after that. Each case passes the checks before the one it is meant to fail.
TEST_F(BrowseRoutesTest, RefusalsOfKindAndName) {
  entity("lab", "music.label", "Warp");
  struct Case {
    std::string kind;
    std::string name;
    int code;
    std::string error;
  } cases[] = {
      {"flavour", "Rock", 400, "unknown browse kind"},
      {"", "Rock", 400, "unknown browse kind"},
      {"genre", " \u200b\t", 400, "missing browse name"},
      {"label", "Nonesuch", 404, "browse entity not found"},
      {"genre", "Warp", 404, "browse entity not found"},  // a label is no genre
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.name);
    auto w = browse(console("GET", "/api/browse/x/y"), c.kind, c.name);
    EXPECT_EQ(w.code(), c.code) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Kind and name are both valid here, so the request gets past the two 400 answers and reaches
  // the check of the null store.
  BrowseRoutes noStore({.store = nullptr, .access = access_.get()});
  ResponseRecorder w;
  auto r = console("GET", "/api/browse/label/Warp");
  r.pathValues = {{"kind", "label"}, {"name", "Warp"}};
  noStore.browseEntity(w, r);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(errorOf(w), "graph store unavailable");
}

TEST_F(BrowseRoutesTest, GenreSharedByFilmsAndSeriesIsSummarised) {
  addLibrary("lib");
  entity("mg", "movies.genre", "Rock");
  // Another entity type and another case, yet one browse for "Rock" has to match both, as the
  // genre kind covers both types and names are compared without regard to case.
  entity("tg", "tv.genre", "rock");
  film("film", "lib", R"({"year":1984})");
  entity("show", "tv.show", "Show", R"({"year":1990})");
  relate("film", "mg", "movies.in_genre");
  relate("show", "tg", "tv.in_genre");

  // The blanks and the capital are deliberate: the handler trims and lower-cases the kind before
  // looking it up, and answers it as "genre".
  auto w = browse(console("GET", "/api/browse/Genre/Rock"), " Genre ", "Rock");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = json(w);
  EXPECT_EQ(v.at("kind"), "genre");
  EXPECT_EQ(v.at("label"), "Genre");
  EXPECT_EQ(v.at("name"), "Rock");
  const auto& e = v.at("entity");
  // The summary is built for the answer and is no stored entity, so its id stays empty.
  EXPECT_EQ(e.at("id"), "");
  EXPECT_EQ(e.at("type"), "browse.genre");
  EXPECT_EQ(e.at("canonicalName"), "Rock");
  EXPECT_EQ(e.at("sortName"), "Rock");
  EXPECT_EQ(e.at("attrs").at("kind"), "genre");
  EXPECT_EQ(e.at("attrs").at("matches"), 2);
  EXPECT_EQ(e.at("attrs").at("modeCounts"), (base::JsonObject{{"movies", 1}, {"tv", 1}}));
  V matched;
  for (const auto& m : v.at("entities").as_array()) matched.emplace_back(m.at("id").as_string());
  EXPECT_EQ(matched, (V{"mg", "tg"}));
  // Both members have one connection, so the year decides: 1984 before 1990.
  EXPECT_EQ(entityIDs(v.at("items")), (V{"film", "show"}));
  const auto& first = v.at("items").at(0);
  EXPECT_EQ(first.at("relationship"), "movies.in_genre");
  EXPECT_EQ(first.at("connectionCount"), 1);
  // Only the answered members are decorated.
  EXPECT_EQ(first.at("entity").at("attrs").at("hasLibraryContent"), true);
  EXPECT_EQ(v.at("items").at(1).at("entity").at("attrs").at("hasLibraryContent"), false);

  // One match is answered as itself, under its own name.
  auto one = browse(console("GET", "/x"), "genre", "ROCK");
  ASSERT_EQ(one.code(), 200);
  // Upper case still matches both genres, so this is the summary again, not a single entity.
  EXPECT_EQ(json(one).at("entity").at("attrs").at("matches"), 2);
  entity("lab", "music.label", "Warp Records");
  auto label = browse(console("GET", "/x"), "label", "warp records");
  ASSERT_EQ(label.code(), 200) << label.body();
  EXPECT_EQ(json(label).at("entity").at("id"), "lab");
  // With a single match the stored spelling is answered, not the "warp records" that was asked
  // for.
  EXPECT_EQ(json(label).at("name"), "Warp Records");
  // An attribute without members is still found: 200 with an empty array, not 404.
  EXPECT_EQ(json(label).at("items"), base::JsonArray());
}

TEST_F(BrowseRoutesTest, MemberReachedTwiceIsListedOnceWithItsFirstRelation) {
  entity("place", "core.place", "Iceland");
  entity("band", "music.artist", "Band");
  // Written in the opposite order to the kind's table, which lists core.from_place first. The
  // answer must follow the table, not the order of writing.
  relate("band", "place", "core.from_country");
  relate("band", "place", "core.from_place");
  auto w = browse(console("GET", "/x"), "place", "Iceland");
  ASSERT_EQ(w.code(), 200) << w.body();
  const auto v = json(w);
  const auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("relationship"), "core.from_place");
  // The count covers both relationships, although the member is listed once and under one of them.
  EXPECT_EQ(items[0].at("connectionCount"), 2);
}

TEST_F(BrowseRoutesTest, OwnerOrderCountsConnectionsMemberOrderDoesNot) {
  addLibrary("lib");
  addLibrary("other");
  entity("g", "movies.genre", "Drama");
  film("busy", "lib", R"({"year":2010,"title":"Busy"})");
  film("quiet", "lib", R"({"year":1950,"title":"Quiet"})");
  film("undated-b", "lib", R"({"title":"b"})");
  film("undated-a", "lib", R"({"title":"A"})");
  film("same-2", "lib", R"({"year":1950,"title":"quiet"})");
  // The earliest year of all: it leads the films with a single connection for the owner, and would
  // come first for the member if it were not filtered out.
  film("hidden", "other", R"({"year":1900})");
  for (const char* id : {"busy", "quiet", "undated-b", "undated-a", "same-2", "hidden"}) {
    relate(id, "g", "movies.in_genre");
  }
  connections("busy", 11);  // 12 in all
  connections("quiet", 2);  // 3 in all

  auto owner = browse(console("GET", "/x"), "genre", "Drama");
  ASSERT_EQ(owner.code(), 200) << owner.body();
  auto items = json(owner).at("items");
  // Counts 12 and 3 come first. The other four have one connection each and go by year, 1900 then
  // 1950, with the undated last by title.
  EXPECT_EQ(entityIDs(items), (V{"busy", "quiet", "hidden", "same-2", "undated-a", "undated-b"}));
  EXPECT_EQ(items.at(0).at("connectionCount"), 12);
  EXPECT_EQ(items.at(1).at("connectionCount"), 3);

  addUser("kid");
  setGrants("kid", {grant("lib", true)});
  auto member = browse(account("GET", "/x", "kid"), "genre", "Drama");
  ASSERT_EQ(member.code(), 200) << member.body();
  items = json(member).at("items");
  // By year (equal titles by id), undated last by title; no counts.
  EXPECT_EQ(entityIDs(items), (V{"quiet", "same-2", "busy", "undated-a", "undated-b"}));
  for (const auto& item : items.as_array())
    EXPECT_FALSE(item.as_object().contains("connectionCount"));

  // A member who may see none of the matched attribute entities.
  addUser("guest");
  setGrants("guest", {grant("other", false)});
  auto refused = browse(account("GET", "/x", "guest"), "genre", "Drama");
  // The name did match an entity, but the access filter leaves none, hence 403 and not 404.
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(errorOf(refused), "access denied");
}

TEST_F(BrowseRoutesTest, LimitCutsTheOrderedList) {
  entity("lab", "music.label", "Big");
  // 1100 albums of the label, written in one statement each.
  auto exec = [&](std::string_view q) {
    auto res = store_->DB().Exec(bg, q);
    ASSERT_TRUE(res) << res.error().message();
  };
  // Numbers run from 0 to 1099. The four-digit padding makes title order equal number order, and
  // without years and with one relationship each, the title alone decides.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i+1<1100) "
      "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,updated_at) "
      "SELECT printf('al%04d',i), 'music.album', printf('Album %04d',i), printf('Album %04d',i), "
      "'music', '{}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM k");
  exec(
      "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,created_at) "
      "SELECT 'r'||id, id, 'lab', 'music.released_by', '2024-01-01T00:00:00Z' "
      "FROM entities WHERE type='music.album'");
  // 1100 albums are more than the cap, so 2000 visibly comes down to 1000. Zero, negative and
  // malformed limits fall back to the default of 500.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 500},       {"?limit=2000", 1000}, {"?limit=0", 500},
               {"?limit=7", 7}, {"?limit=-7", 500},    {"?limit=7x", 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = browse(console("GET", "/api/browse/label/Big" + c.query), "label", "Big");
    ASSERT_EQ(w.code(), 200);
    auto items = json(w).at("items").as_array();
    ASSERT_EQ(items.size(), c.want);
    EXPECT_EQ(items[0].at("entity").at("id"), "al0000");
  }

  // A member who sees every other album, tested over several chunks.
  addLibrary("lib");
  // Only even numbers get a file, al0000 to al1098, which makes 550 visible albums.
  exec(
      "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
      "SELECT 'f'||id, 'lib', 'file:///m/'||id, '/m/'||id, 1, 'flac', 'scanned' "
      "FROM entities WHERE type='music.album' AND CAST(substr(id,3) AS INTEGER) % 2 = 0");
  // A file's id is its album's id with "f" in front, so dropping the first character gives the
  // entity: "fal0002" belongs to "al0002".
  exec(
      "INSERT INTO file_entities(file_id,entity_id,role) SELECT id, substr(id,2), '' FROM files "
      "WHERE library_id='lib'");
  addUser("kid");
  setGrants("kid", {grant("lib", true)});
  // With limit 600 the chunks of 500, 500 and 100 members yield 250, 250 and 50 visible ones, and
  // the list ends at 550 before the page is full. With limit 3 the first chunk is enough.
  for (const auto& [query, want] : {std::pair{"?limit=600", 550}, std::pair{"?limit=3", 3}}) {
    SCOPED_TRACE(query);
    auto w = browse(account("GET", std::string("/x") + query, "kid"), "label", "Big");
    ASSERT_EQ(w.code(), 200) << w.body();
    const auto v = json(w);
    const auto& items = v.at("items").as_array();
    ASSERT_EQ(items.size(), static_cast<size_t>(want));
    EXPECT_EQ(items[0].at("entity").at("id"), "al0000");
    EXPECT_EQ(items[1].at("entity").at("id"), "al0002");
    EXPECT_EQ(items.back().at("entity").at("id"), want == 3 ? "al0004" : "al1098");
  }
}

}  // namespace
}  // namespace orvane::server
