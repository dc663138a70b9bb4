// The favourites, continue and watched routes against a real catalogue:
// what each answers, for which profile, what a limited caller sees, and
// the refusals; and the watched decoration of entity lists.
#include "server/routes/routes_playstate.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using http::Request;
using http::WithSession;
using routes::listQueryNumber;
using routes::PlayStateRoutes;
using routes::watchedListPayload;

namespace {

using testing::ResponseRecorder;
using V = std::vector<std::string>;

// Runs the playstate handlers and the list decoration against a fixture store and compares
// answers, and often rows, with fixed expectations. The fixture builds the routes on the services
// of its base class, and small helpers turn an id, a query or a body into a request, call one
// handler and hand back the recorded response. Tests plant entities, relations and play events
// through the base's helpers, and use SQL where a time, a tie or a profile must be exact. Requests
// come either from the console caller, who sees every library, or from the member ana, whose
// grants limit her.
class PlayStateRoutesTest : public testing::ListRoutesTest {
 protected:
  // The base must set up first: the PlayStateRoutes constructor dereferences the access and active
  // pointers, so both have to exist by then.
  void SetUp() override {
    ListRoutesTest::SetUp();
    routes_ = std::make_unique<PlayStateRoutes>(PlayStateRoutes::Services{
        .store = store_.get(), .access = access_.get(), .active = active_.get()});
  }

  using Method = void (PlayStateRoutes::*)(ResponseWriter&, Request&);
  // Calls the handler directly, past any routing. No path is parsed and no route gate runs, so the
  // helpers below fill pathValues themselves.
  ResponseRecorder call(Method m, Request r) {
    ResponseRecorder w;
    (routes_.get()->*m)(w, r);
    return w;
  }
  // The handler reads the id from pathValues alone; the URL of r plays no part, which lets a test
  // pass a request for the bare "/api/favorites".
  ResponseRecorder favorite(bool add, const std::string& id, Request r) {
    r.pathValues["entityId"] = id;
    return call(add ? &PlayStateRoutes::addFavorite : &PlayStateRoutes::removeFavorite,
                std::move(r));
  }
  ResponseRecorder favorite(bool add, const std::string& id) {
    return favorite(add, id, console(add ? "POST" : "DELETE", "/api/favorites/" + id));
  }
  ResponseRecorder favorites(Request r) { return call(&PlayStateRoutes::listFavorites, r); }
  ResponseRecorder favorites() { return favorites(console("GET", "/api/favorites")); }
  ResponseRecorder continueList(Request r) { return call(&PlayStateRoutes::listContinue, r); }
  ResponseRecorder continueList(const std::string& query = "") {
    return continueList(console("GET", "/api/continue" + query));
  }
  ResponseRecorder watched(const std::string& id, std::string body) {
    auto r = console("POST", "/api/entities/" + id + "/watched", std::move(body));
    r.pathValues["id"] = id;
    return call(&PlayStateRoutes::setWatched, std::move(r));
  }
  static V continueIDs(const ResponseRecorder& w) {
    return column(json(w).at("items"), "entityId");
  }

  // Borrows the base fixture's services. As a member of the derived class it is destroyed before
  // the base's members, so it never outlives them.
  std::unique_ptr<PlayStateRoutes> routes_;
};

// The fallback is 7 throughout. Twenty nines go past 64 bits: after eighteen of them the value is
// above 922337203685477579, so the nineteenth pins it to the maximum and the twentieth leaves it
// there.
TEST(ListQueryNumberTest, DigitsOnlyElseTheFallback) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 7},     {"0", 0},   {"42", 42},
      {"007", 7},  {"-1", 7},  {"+5", 7},
      {" 5", 7},   {"5 ", 7},  {"abc", 7},
      {"1e3", 7},  {"4.0", 7}, {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"0x10", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(listQueryNumber(c.text, 7), c.want);
  }
}

TEST_F(PlayStateRoutesTest, FavouritesAddRemoveAndKeepTheirPlace) {
  owned("m1", "movies.movie", "libA");
  owned("m2", "movies.movie", "libA");

  // The console caller is not limited, so no favourites gives an empty ids list here; a limited
  // caller gets null in the same case.
  EXPECT_EQ(favorites().body(), "{\"ids\":[],\"items\":[]}\n");
  auto first = favorite(true, "m1");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.body(), "{\"entityId\":\"m1\",\"favorite\":true}\n");
  // Moves m1 far into the past, so that m2 is surely the newer one and the order does not hang on
  // how close together the two adds ran.
  exec("UPDATE favorites SET created_at='2024-01-01T00:00:00.000000000Z' WHERE entity_id='m1'");
  ASSERT_EQ(favorite(true, "m2").code(), 200);
  // A second add answers the same and keeps the first place and row.
  EXPECT_EQ(favorite(true, "m1").body(), "{\"entityId\":\"m1\",\"favorite\":true}\n");
  EXPECT_EQ(one("SELECT COUNT(*) FROM favorites"), "2");
  auto listed = json(favorites());
  EXPECT_EQ(column(listed.at("ids"), ""), (V{"m2", "m1"}));
  EXPECT_EQ(column(listed.at("items"), "id"), (V{"m2", "m1"}));

  EXPECT_EQ(favorite(false, "m2").body(), "{\"entityId\":\"m2\",\"favorite\":false}\n");
  // Removing the same favourite twice must answer alike, since the handler does not check whether
  // there was one.
  auto again = favorite(false, "m2");
  EXPECT_EQ(again.code(), 200);
  EXPECT_EQ(again.body(), "{\"entityId\":\"m2\",\"favorite\":false}\n");
  EXPECT_EQ(column(json(favorites()).at("ids"), ""), (V{"m1"}));

  // Another profile has its own favourites.
  auto kid = household().CreateProfileForUser(bg, "ana", "Kid", "");
  ASSERT_TRUE(kid) << kid.error().message();
  auto asKid = [&](std::string_view method) {
    auto r = console(method, "/api/favorites");
    // The header picks the profile the request acts for; without it the same caller falls back to
    // the default profile, as the last check of this test shows.
    r.headers.Set("X-Profile-Id", kid->id);
    return r;
  };
  ASSERT_EQ(favorite(true, "m2", asKid("POST")).code(), 200);
  EXPECT_EQ(column(json(favorites(asKid("GET"))).at("ids"), ""), (V{"m2"}));
  EXPECT_EQ(column(json(favorites()).at("ids"), ""), (V{"m1"}));
}

TEST_F(PlayStateRoutesTest, FavouritesAddedInOneInstantDifferInOrder) {
  // items break the tie by sort name, ids by identifier descending.
  owned("a", "movies.movie", "libA", "Alpha");
  owned("b", "movies.movie", "libA", "Zulu");
  // Written by SQL because two adds through the route could not be relied on to share one
  // created_at. By name Alpha precedes Zulu, so items give a, b; by descending identifier ids give
  // b, a.
  exec(
      "INSERT INTO favorites(entity_id,profile_id,created_at) VALUES"
      "('a','default','2024-01-01T00:00:00.000000000Z'),"
      "('b','default','2024-01-01T00:00:00.000000000Z')");
  auto listed = json(favorites());
  EXPECT_EQ(column(listed.at("items"), "id"), (V{"a", "b"}));
  EXPECT_EQ(column(listed.at("ids"), ""), (V{"b", "a"}));
}

TEST_F(PlayStateRoutesTest, FavouritesOfALimitedCaller) {
  owned("a1", "movies.movie", "libA");
  owned("b1", "movies.movie", "libB");
  auto anaProfile = household().ProfileForUser(bg, "ana");
  ASSERT_TRUE(anaProfile && anaProfile->has_value());
  const std::string profile = (*anaProfile)->id;
  auto asAna = [] { return member("GET", "/api/favorites"); };

  // No favourites: ids is null.
  EXPECT_EQ(favorites(asAna()).body(), "{\"ids\":null,\"items\":[]}\n");

  // Added through the store, so the hidden film gets onto ana's list whatever the route would
  // allow. An Error that tests false means success, hence ASSERT_FALSE.
  ASSERT_FALSE(store_->playState().AddFavorite(bg, profile, "b1"));
  // Favourites, none visible: an empty list.
  EXPECT_EQ(favorites(asAna()).body(), "{\"ids\":[],\"items\":[]}\n");

  ASSERT_FALSE(store_->playState().AddFavorite(bg, profile, "a1"));
  auto visible = json(favorites(asAna()));
  EXPECT_EQ(column(visible.at("ids"), ""), (V{"a1"}));
  EXPECT_EQ(column(visible.at("items"), "id"), (V{"a1"}));

  // No allowed library at all: empty items and null ids.
  setGrants("ana", {});
  EXPECT_EQ(favorites(asAna()).body(), "{\"ids\":null,\"items\":[]}\n");
}

TEST_F(PlayStateRoutesTest, FavouriteRefusals) {
  auto missing = favorite(true, "");
  EXPECT_EQ(missing.code(), 400);
  EXPECT_EQ(errorOf(missing), "entityId required");
  auto missingRemove = favorite(false, "");
  EXPECT_EQ(missingRemove.code(), 400);
  EXPECT_EQ(errorOf(missingRemove), "entityId required");
  auto unknown = favorite(true, "nope");
  EXPECT_EQ(unknown.code(), 404);
  EXPECT_EQ(errorOf(unknown), "entity not found");
  // The refused adds must not leave a row behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM favorites"), "0");

  // The session has an id but names no user, so no policy can be found and the refusal comes
  // before any favourites are read.
  auto denied = favorites([] {
    auto r = testing::MakeRequest("GET", "/api/favorites");
    auth::Session s;
    s.id = "s-x";
    r.ctx = WithSession(r.ctx, s);
    return r;
  }());
  EXPECT_EQ(denied.code(), 403);
  EXPECT_EQ(errorOf(denied), "access denied");
}

TEST_F(PlayStateRoutesTest, ContinueKeepsWhatIsUnderWay) {
  // A film is listed at 50 of 100, but not near its start (2), near its end (96) or without a
  // duration. A game is listed at 0 of 0 and at 99 of 100 alike, and a music track is not listed
  // even half-way.
  struct Case {
    std::string id;
    std::string type;
    double pos;
    double dur;
    bool listed;
  } cases[] = {
      {"half", "movies.movie", 50, 100, true},     {"start", "movies.movie", 2, 100, false},
      {"nearEnd", "movies.movie", 96, 100, false}, {"noDuration", "movies.movie", 50, 0, false},
      {"game", "games.game", 0, 0, true},          {"gameLate", "games.game", 99, 100, true},
      {"track", "music.track", 50, 100, false},
  };
  int minute = 0;
  V want;
  for (const auto& c : cases) {
    owned(c.id, c.type, "libA");
    event(c.id, "progress", c.pos, c.dur, fmt::format("2024-03-01T00:{:02d}:00Z", minute++));
    // Each event is a minute later than the one before and the list runs newest first, so a listed
    // id goes to the front. The result is gameLate, game, half.
    if (c.listed) want.insert(want.begin(), c.id);
  }
  auto w = continueList();
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(continueIDs(w), want);
  // half has the earliest event of the listed ones, so it is the last item.
  auto half = json(w).at("items").at(want.size() - 1);
  EXPECT_EQ(half.at("positionSec").to_number<double>(), 50.0);
  EXPECT_EQ(half.at("durationSec").to_number<double>(), 100.0);
  EXPECT_EQ(half.at("type").as_string(), "movies.movie");
  // A film leaves the member out altogether; it is not written as an empty string.
  EXPECT_FALSE(half.as_object().contains("showId"));

  // Either watched mark takes a film off the list.
  ASSERT_TRUE(store_->playState().SetWatched(bg, "", "half", false));
  EXPECT_EQ(continueIDs(continueList()), (V{"gameLate", "game"}));
}

TEST_F(PlayStateRoutesTest, ContinueGroupsEpisodesByShow) {
  entity("show", "tv.show", "", R"({"title":"The Show"})");
  entity("s1", "tv.season");
  rel("s1", "show", "tv.in_show");
  for (const char* e : {"e1", "e2", "loose"}) owned(e, "tv.episode", "libA");
  rel("e1", "s1", "tv.in_season");
  rel("e2", "s1", "tv.in_season");
  // e1 and e2 reach the same show through their season, so only the later one, e2, stands for it.
  // The episode loose has no show and keeps its own place, after e2 because its event is twelve
  // hours older.
  event("e1", "play", 30, 100, "2024-03-01T00:00:00Z");
  event("e2", "progress", 40, 100, "2024-03-02T00:00:00Z");
  event("loose", "progress", 10, 100, "2024-03-01T12:00:00Z");
  auto w = continueList();
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(continueIDs(w), (V{"e2", "loose"}));
  auto e2 = json(w).at("items").at(0);
  EXPECT_EQ(e2.at("showId").as_string(), "show");
  EXPECT_EQ(e2.at("showTitle").as_string(), "The Show");
}

// Each item says whether its card's picture exists: an episode's is its
// show's, so the episode's own artwork does not count.
TEST_F(PlayStateRoutesTest, ContinueSaysWhichPicturesExist) {
  entity("show", "tv.show", "", R"({"title":"The Show"})");
  entity("s1", "tv.season");
  rel("s1", "show", "tv.in_show");
  owned("e1", "tv.episode", "libA");
  rel("e1", "s1", "tv.in_season");
  owned("bare", "movies.movie", "libA");
  owned("poster", "movies.movie", "libA");
  // Artwork on the episode itself is the trap: e1 must still report false until the show has a
  // picture.
  artwork("e1");
  artwork("poster");
  event("e1", "progress", 30, 100, "2024-03-01T00:00:00Z");
  event("bare", "progress", 30, 100, "2024-03-02T00:00:00Z");
  event("poster", "progress", 30, 100, "2024-03-03T00:00:00Z");
  auto w = continueList();
  ASSERT_EQ(w.code(), 200) << w.body();
  std::map<std::string, bool> got;
  // Kept in a named value because the loop walks a reference into it; before C++23, ranging over a
  // member of the temporary would leave that reference dangling.
  const base::JsonValue answer = json(w);
  for (const auto& item : answer.at("items").as_array()) {
    got[std::string(item.at("entityId").as_string())] = item.at("hasArt").as_bool();
  }
  EXPECT_EQ(got, (std::map<std::string, bool>{{"bare", false}, {"e1", false}, {"poster", true}}));
  // Only the show gains artwork, so a change in e1's flag can come from nowhere else.
  artwork("show");
  const base::JsonValue again = json(continueList());
  for (const auto& item : again.at("items").as_array()) {
    if (item.at("entityId").as_string() == "e1") EXPECT_TRUE(item.at("hasArt").as_bool());
  }
}

TEST_F(PlayStateRoutesTest, ContinueLimits) {
  // 45 films are more than the store's own default of 40 and fewer than its upper bound of 200, so
  // each limit below shows in the count. Even numbers go to libA and odd ones to libB, which the
  // limited caller relies on further down.
  for (int i = 0; i < 45; ++i) {
    const std::string id = fmt::format("m{:02d}", i);
    owned(id, "movies.movie", i % 2 == 0 ? "libA" : "libB");
    event(id, "progress", 50, 100, fmt::format("2024-03-01T00:{:02d}:00Z", i));
  }
  // Two defaults meet here. An empty, lettered or signed limit fails the digit check and becomes
  // the handler's 12; 0 and 201 are plain digits, pass through, and are replaced by the store with
  // 40.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {
      {"", 12},        {"?limit=", 12},  {"?limit=abc", 12}, {"?limit=-3", 12},
      {"?limit=5", 5}, {"?limit=0", 40}, {"?limit=201", 40}, {"?limit=200", 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = continueList(c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(continueIDs(w).size(), c.want);
  }
  // A limited caller gets the visible ones of the limited list.
  auto mine = continueList(member("GET", "/api/continue?limit=5"));
  ASSERT_EQ(mine.code(), 200) << mine.body();
  EXPECT_EQ(continueIDs(mine), (V{}));  // ana's own profile has played nothing
  auto anaProfile = household().ProfileForUser(bg, "ana");
  ASSERT_TRUE(anaProfile && anaProfile->has_value());
  // Hands the whole play history to ana's profile, so that from here on only her library grants
  // decide what she sees.
  exec("UPDATE play_events SET profile_id=?", {(*anaProfile)->id});
  mine = continueList(member("GET", "/api/continue?limit=5"));
  // The newest five are m44 to m40. m43 and m41 lie in libB and are dropped after the limit was
  // applied, so three remain and no older film fills the gap.
  EXPECT_EQ(continueIDs(mine), (V{"m44", "m42", "m40"}));
  setGrants("ana", {});
  EXPECT_EQ(continueList(member("GET", "/api/continue")).body(), "{\"items\":[]}\n");
}

TEST_F(PlayStateRoutesTest, WatchedMarksFilmsAndEpisodes) {
  owned("m1", "movies.movie", "libA");
  event("m1", "progress", 50, 100, "2024-03-01T00:00:00Z");
  // m1 gets a progress row besides its play event, because the mark has to deal with both: the
  // event feeds the continue list, and the row holds the position.
  ASSERT_TRUE(store_->playState().UpsertProgress(bg, [] {
    core::PlaybackProgress p;
    p.entityId = "m1";
    p.positionSec = 50;
    p.durationSec = 100;
    return p;
  }()));
  ASSERT_EQ(continueIDs(continueList()), (V{"m1"}));

  // The extra member checks that unknown members of the body are ignored.
  auto on = watched("m1", R"({"watched":true,"other":1})");
  ASSERT_EQ(on.code(), 200) << on.body();
  EXPECT_EQ(on.body(),
            "{\"entityId\":\"m1\",\"watched\":true,\"watchTotal\":1,\"watchedCount\":1}\n");
  // Marking resets the position to 0 and sets completed, but keeps the known duration of 100.
  EXPECT_EQ(one("SELECT position_sec||'|'||duration_sec||'|'||completed FROM playback_progress "
                "WHERE entity_id='m1'"),
            "0.0|100.0|1");
  EXPECT_EQ(continueIDs(continueList()), (V{}));
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.playCount') FROM entities WHERE id='m1'"), "1");

  auto off = watched("m1", R"({"watched":false})");
  ASSERT_EQ(off.code(), 200) << off.body();
  EXPECT_EQ(off.body(),
            "{\"entityId\":\"m1\",\"watched\":false,\"watchTotal\":1,\"watchedCount\":0}\n");
  // Unmarking deletes the progress row instead of clearing its fields.
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress WHERE entity_id='m1'"), "0");
  // The unmark is also recorded as an event. The second sort key picks the later row should two
  // events share one time.
  EXPECT_EQ(one("SELECT event_type||'|'||queue_source||'|'||attrs FROM play_events "
                "WHERE entity_id='m1' ORDER BY created_at DESC, id DESC LIMIT 1"),
            R"(unwatched|manual|{"manual":true,"watched":false})");

  // An episode's mark reaches its season's roll-up.
  entity("s1", "tv.season");
  for (const char* e : {"e1", "e2"}) {
    owned(e, "tv.episode", "libA");
    rel(e, "s1", "tv.in_season");
  }
  // One of the season's two episodes is marked, so its roll-up must read 1/2 although the season
  // itself was never written to.
  ASSERT_EQ(watched("e1", R"({"watched":true})").code(), 200);
  EXPECT_EQ(one("SELECT watched_count||'/'||watch_total FROM watched_rollups "
                "WHERE entity_id='s1' AND profile_id='default'"),
            "1/2");
}

TEST_F(PlayStateRoutesTest, WatchedRefusals) {
  owned("m1", "movies.movie", "libA");
  entity("s1", "tv.season");
  entity("al", "music.album");
  // The 5000 padding characters put the watched member beyond the 4096 bytes that are read, so the
  // value breaks off inside the pad string and cannot decode.
  const std::string padded = R"({"pad":")" + std::string(5000, 'x') + R"(","watched":true})";
  // The rows separate the kinds of 400: a body that cannot be read gives the reader's message,
  // while null, {} and a null member all count as no value given. The season and the album have
  // valid bodies, so only their type can refuse them.
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    int status;
    std::string error;  // "*": any reader's message
  } cases[] = {
      {"no id", "", R"({"watched":true})", 400, "entity id required"},
      {"empty body", "m1", "", 400, "*"},
      {"cut body", "m1", R"({"watched":)", 400, "*"},
      {"past 4096 bytes", "m1", padded, 400, "*"},
      {"not JSON", "m1", "watched", 400, "*"},
      {"a list", "m1", "[true]", 400, "*"},
      {"not a boolean", "m1", R"({"watched":"yes"})", 400, "*"},
      {"null body", "m1", "null", 400, "watched required"},
      {"no member", "m1", "{}", 400, "watched required"},
      {"null member", "m1", R"({"watched":null})", 400, "watched required"},
      {"unknown entity", "nope", R"({"watched":true})", 404, "entity not found"},
      {"a season", "s1", R"({"watched":true})", 400,
       "watched state is only supported for movies and TV episodes"},
      {"an album", "al", R"({"watched":false})", 400,
       "watched state is only supported for movies and TV episodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = watched(c.id, c.body);
    EXPECT_EQ(w.code(), c.status) << w.body();
    if (c.error == "*") {
      EXPECT_FALSE(errorOf(w).empty()) << w.body();
    } else {
      EXPECT_EQ(errorOf(w), c.error);
    }
  }
  // Nothing was written.
  EXPECT_EQ(one("SELECT COUNT(*) FROM play_events"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM playback_progress"), "0");
}

TEST_F(PlayStateRoutesTest, WatchedListPayload) {
  entity("m1", "movies.movie");
  entity("al", "music.album", "", R"({"year":2001})");
  ASSERT_TRUE(store_->playState().SetWatched(bg, "", "m1", true));
  auto entityOf = [&](const std::string& id) {
    auto e = store_->reads().Entity(bg, id);
    EXPECT_TRUE(e && e->has_value());
    // ASSERT macros return without a value and cannot be used in a lambda that returns an entity,
    // so a failed read is reported by the EXPECT above and an empty entity stands in for it.
    return e && *e ? **e : core::Entity{};
  };
  const core::Entity m1 = entityOf("m1");
  const core::Entity album = entityOf("al");
  // Has a type but no id, so it is never sent to the state lookup and must still get its entry
  // with false, 0, 0.
  core::Entity blank;
  blank.type = "movies.movie";

  // The list's type rules, not the entity's: m1 is watched but stays a plain record in the
  // "music.album" list, and the album gets the state members in the "movies.movie" list. The
  // expected text cuts each record's closing brace off and splices the members in, in the order
  // the payload writes them.
  struct Case {
    std::string name;
    std::string type;
    std::vector<core::Entity> entities;
    std::string want;
  } cases[] = {
      {"empty", "movies.movie", {}, "[]"},
      {"plain type",
       "music.album",
       {album, m1},
       "[" + base::ToJSON(album) + "," + base::ToJSON(m1) + "]"},
      {"watched type",
       "movies.movie",
       {m1, blank, album},
       "[" + base::ToJSON(m1).substr(0, base::ToJSON(m1).size() - 1) +
           R"(,"watched":true,"watchedCount":1,"watchTotal":1},)" +
           base::ToJSON(blank).substr(0, base::ToJSON(blank).size() - 1) +
           R"(,"watched":false,"watchedCount":0,"watchTotal":0},)" +
           base::ToJSON(album).substr(0, base::ToJSON(album).size() - 1) +
           R"(,"watched":false,"watchedCount":0,"watchTotal":0}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = watchedListPayload(*store_, bg, "", c.type, c.entities);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Breaks the watched read to show that its error is returned instead of a list without states.
  // This has to come last, as the store cannot read watched states afterwards.
  exec("DROP TABLE playback_progress");
  EXPECT_FALSE(watchedListPayload(*store_, bg, "", "movies.movie", {m1}));
}

}  // namespace
}  // namespace orvane::server
