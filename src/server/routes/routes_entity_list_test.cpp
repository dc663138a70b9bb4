// The entity list route against a real catalogue: reading of the query
// values, orders, content and artwork filters, what a limited caller sees,
// the row shapes by type, hidden versions and the total cache.
#include "server/routes/routes_entity_list.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "graph/playstate/playstate.h"
#include "graph/query_counter.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {

using http::Request;
using http::WithSession;
using routes::EntityAudioDecoration;
using routes::EntityListRoutes;
using routes::ListTotalCache;

namespace {

using testing::ResponseRecorder;
using V = std::vector<std::string>;

class EntityListRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    makeRoutes();
  }
  void makeRoutes(EntityAudioDecoration audio = {}) {
    routes_ = std::make_unique<EntityListRoutes>(
        EntityListRoutes::Services{.store = store_.get(),
                                   .access = access_.get(),
                                   .active = active_.get(),
                                   .now = [this] { return now_; },
                                   .decorateAudio = std::move(audio)});
  }

  ResponseRecorder list(Request r) {
    ResponseRecorder w;
    routes_->listEntities(w, r);
    return w;
  }
  ResponseRecorder list(const std::string& query) {
    return list(console("GET", "/api/entities?" + query));
  }
  static V ids(const ResponseRecorder& w) { return column(json(w), "id"); }
  static std::string total(const ResponseRecorder& w) { return w.sent().Get("X-Total-Count"); }

  // n albums al000.. with one track each that has a live file in libA.
  void albums(int n) {
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i+1<?) "
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) SELECT p||printf('%03d',i), t, p||printf('%03d',i), p||printf('%03d',i), "
        "'music', '{}', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM k, "
        "(SELECT 'al' AS p, 'music.album' AS t UNION ALL SELECT 'tr', 'music.track')",
        {n});
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "SELECT 'f-'||id, 'libA', 'file:///m/'||id, '/m/'||id, 1, 'flac', 'scanned' "
        "FROM entities WHERE type='music.track'");
    exec(
        "INSERT INTO file_entities(file_id,entity_id,role) SELECT 'f-'||id, id, '' FROM entities "
        "WHERE type='music.track'");
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,created_at) "
        "SELECT 'ht-'||id, 'al'||substr(id,3), id, 'music.has_track', 'scan', 't' FROM entities "
        "WHERE type='music.track'");
  }

  base::Time now_ = base::Time::FromUnix(1'700'000'000);
  std::unique_ptr<EntityListRoutes> routes_;
};

TEST_F(EntityListRoutesTest, LimitAndOffsetAreReadAsPlainDigits) {
  albums(600);
  struct Case {
    std::string query;
    size_t rows;
    std::string first;  // "" for an empty page
  } cases[] = {
      {"", 100, "al000"},
      {"&limit=abc", 100, "al000"},
      {"&limit=-5", 100, "al000"},
      {"&limit=0", 100, "al000"},
      {"&limit=7", 7, "al000"},
      {"&limit=500", 500, "al000"},
      {"&limit=501", 100, "al000"},
      {"&limit=99999999999999999999", 100, "al000"},
      {"&offset=5", 100, "al005"},
      {"&offset=%2B5", 100, "al000"},
      {"&offset=+5", 100, "al000"},
      {"&offset=-5", 100, "al000"},
      {"&offset=590", 10, "al590"},
      {"&offset=600", 0, ""},
      {"&offset=99999999999999999999", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = list("type=music.album" + c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    const V got = ids(w);
    EXPECT_EQ(got.size(), c.rows);
    EXPECT_EQ(got.empty() ? "" : got.front(), c.first);
    EXPECT_EQ(total(w), "600");
    if (got.empty()) {
      EXPECT_EQ(w.body(), "[]\n");
    }
  }
}

TEST_F(EntityListRoutesTest, InLibraryAndWithArtworkFilters) {
  owned("m1", "movies.movie", "libA");
  entity("m2", "movies.movie");  // no file at all
  entity("m3", "movies.movie");
  file("f-m3", "libA", "missing");
  link("f-m3", "m3");
  artwork("m1");
  artwork("m2");
  struct Case {
    std::string query;
    V want;
    std::string total;
  } cases[] = {
      {"", {"m1"}, "1"},
      {"&inLibrary=", {"m1"}, "1"},
      {"&inLibrary=%20FALSE%20", {"m1", "m2", "m3"}, "3"},
      {"&inLibrary=No", {"m1", "m2", "m3"}, "3"},
      {"&inLibrary=0", {"m1", "m2", "m3"}, "3"},
      {"&inLibrary=off", {"m1"}, "1"},
      {"&inLibrary=true", {"m1"}, "1"},
      {"&inLibrary=0&withArtwork=1", {"m1", "m2"}, "3"},
      {"&inLibrary=0&withArtwork=true", {"m1", "m2", "m3"}, "3"},
      {"&inLibrary=0&withArtwork=%201", {"m1", "m2", "m3"}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = list("type=movies.movie" + c.query);
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(ids(w), c.want);
    EXPECT_EQ(total(w), c.total);
    // Every entity says whether it has artwork, so that no picture is asked
    // for where there is none.
    const base::JsonValue rows = json(w);
    for (const auto& row : rows.as_array()) {
      const std::string id(row.at("id").as_string());
      EXPECT_EQ(row.at("hasArt").as_bool(), id == "m1" || id == "m2") << row;
    }
  }
}

TEST_F(EntityListRoutesTest, Orders) {
  // name (sort name), year, popularity, creation time
  owned("a", "movies.movie", "libA", "Bravo", R"({"year":2001,"popularity":1})",
        "2024-01-02T00:00:00Z");
  owned("b", "movies.movie", "libA", "alpha", R"({"year":1999})", "2024-01-03T00:00:00Z");
  owned("c", "movies.movie", "libA", "Charlie", R"({"year":2010,"popularity":2.5})",
        "2024-01-01T00:00:00Z");
  // Two plays of b weigh 6 against c's popularity 2.5.
  event("b", "play", 0, 0, "2024-02-01T00:00:00Z");
  event("b", "complete", 0, 0, "2024-02-02T00:00:00Z");
  event("c", "progress", 0, 0, "2024-02-03T00:00:00Z");  // not a play
  struct Case {
    std::string orderBy;
    V want;
  } cases[] = {
      {"", {"b", "a", "c"}},
      {"recent", {"b", "a", "c"}},
      {"-recent", {"b", "a", "c"}},
      {"updated", {"b", "a", "c"}},
      {"sort_name", {"a", "c", "b"}},  // a column compares case-sensitively
      {"-sort_name", {"b", "c", "a"}},
      {"attrs.year", {"b", "a", "c"}},
      {"-attrs.year", {"c", "a", "b"}},
      {"attrs.bad-key", {"a", "c", "b"}},
      {"nonsense", {"a", "c", "b"}},
      {"known_for", {"b", "c", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orderBy);
    for (const char* inLibrary : {"", "&inLibrary=0"}) {
      SCOPED_TRACE(inLibrary);
      auto w = list("type=movies.movie&orderBy=" + c.orderBy + inLibrary);
      ASSERT_EQ(w.code(), 200) << w.body();
      EXPECT_EQ(ids(w), c.want);
    }
  }
  // A shuffle is the same for the same seed.
  EXPECT_EQ(ids(list("type=movies.movie&orderBy=shuffle:abc")),
            ids(list("type=movies.movie&orderBy=shuffle:abc")));
  EXPECT_EQ(ids(list("type=movies.movie&orderBy=shuffle:abc")).size(), 3u);
}

TEST_F(EntityListRoutesTest, ALimitedCallerSeesItsLibrariesAndCountsWhatItSees) {
  owned("a1", "movies.movie", "libA");
  owned("a2", "movies.movie", "libA");
  owned("b1", "movies.movie", "libB");
  owned("b2", "movies.movie", "libB");
  owned("b3", "movies.movie", "libB");
  artwork("a2");
  artwork("b1");

  auto all = list("type=movies.movie");
  EXPECT_EQ(ids(all), (V{"a1", "a2", "b1", "b2", "b3"}));
  EXPECT_EQ(total(all), "5");

  auto mine = list(member("GET", "/api/entities?type=movies.movie"));
  ASSERT_EQ(mine.code(), 200) << mine.body();
  EXPECT_EQ(ids(mine), (V{"a1", "a2"}));
  EXPECT_EQ(total(mine), "2");
  // The page is cut from what the caller sees, and the total counts all of
  // it, not the page.
  auto firstThree = list(member("GET", "/api/entities?type=movies.movie&limit=3&offset=1"));
  EXPECT_EQ(ids(firstThree), (V{"a2"}));
  EXPECT_EQ(total(firstThree), "2");
  // The artwork filter leaves the total as the visible page.
  auto withArt = list(member("GET", "/api/entities?type=movies.movie&withArtwork=1"));
  EXPECT_EQ(ids(withArt), (V{"a2"}));
  EXPECT_EQ(total(withArt), "2");

  setGrants("ana", {});
  auto none = list(member("GET", "/api/entities?type=movies.movie&inLibrary=0"));
  ASSERT_EQ(none.code(), 200) << none.body();
  EXPECT_EQ(none.body(), "[]\n");
  EXPECT_EQ(total(none), "0");
}

// A limited caller's pages are cut from what it may see: with entities of
// its library and of another interleaved in the list order, a page of three
// holds three of its own, and the next page follows on without a gap or a
// repeat. Each type reaches its files its own way.
TEST_F(EntityListRoutesTest, ALimitedCallersPagesAreFullAndFollowOn) {
  // Whether the entity numbered i of each type lives in ana's library.
  const std::vector<bool> visible = {false, true, false, true,  true, false,
                                     false, true, true,  false, true};
  // The entity id of type with its content's one live file in lib.
  auto add = [&](const std::string& type, const std::string& id, const std::string& lib) {
    if (type == "movies.movie") return owned(id, type, lib);
    if (type == "tv.show") {
      entity(id, type);
      entity(id + "-s", "tv.season");
      rel(id + "-s", id, "tv.in_show");
      owned(id + "-e", "tv.episode", lib);
      return rel(id + "-e", id + "-s", "tv.in_season");
    }
    // An album and its track; an artist who composed a track.
    entity(id, type == "music.album" ? type : "music.artist");
    owned(id + "-t", "music.track", lib);
    rel(id, id + "-t", type == "music.album" ? "music.has_track" : "music.composed");
  };
  const std::vector<std::string> types = {"movies.movie", "music.album", "tv.show",
                                          "music.composer"};
  for (const std::string& type : types) {
    for (size_t i = 0; i < visible.size(); ++i) {
      add(type, type.substr(type.find('.') + 1, 2) + fmt::format("{:02}", i),
          visible[i] ? "libA" : "libB");
    }
  }
  const size_t mine = std::count(visible.begin(), visible.end(), true);

  for (const std::string& type : types) {
    for (const char* order : {"sort_name", "-sort_name"}) {
      for (const char* inLibrary : {"", "&inLibrary=0"}) {
        const std::string query = "type=" + type + "&orderBy=" + order + inLibrary;
        SCOPED_TRACE(query);
        const V all = ids(list(query + "&limit=100"));
        ASSERT_EQ(all.size(), visible.size());
        V want;
        for (const std::string& id : all) {
          if (visible[std::stoul(id.substr(id.size() - 2))]) want.push_back(id);
        }
        ASSERT_EQ(want.size(), mine);
        V got;
        for (size_t offset = 0; offset <= mine; offset += 3) {
          auto page = list(member(
              "GET", "/api/entities?" + query + "&limit=3&offset=" + std::to_string(offset)));
          ASSERT_EQ(page.code(), 200) << page.body();
          const V rows = ids(page);
          EXPECT_EQ(rows.size(), std::min<size_t>(3, mine - offset)) << offset;
          EXPECT_EQ(total(page), std::to_string(mine));
          got.insert(got.end(), rows.begin(), rows.end());
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST_F(EntityListRoutesTest, RefusalsAndFailures) {
  struct Case {
    std::string name;
    Request request;
    int status;
    std::string error;
  } cases[] = {
      {"no type", console("GET", "/api/entities"), 400, "type required"},
      {"empty type", console("GET", "/api/entities?type=&limit=5"), 400, "type required"},
      {"session without user",
       [] {
         auto r = testing::MakeRequest("GET", "/api/entities?type=movies.movie");
         auth::Session s;
         s.id = "s-x";
         s.userId = " ";
         r.ctx = WithSession(r.ctx, s);
         return r;
       }(),
       403, "access denied"},
      {"unknown user", account("GET", "/api/entities?type=movies.movie", "ghost"), 403,
       "access denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = list(std::move(c.request));
    EXPECT_EQ(w.code(), c.status) << w.body();
    EXPECT_EQ(errorOf(w), c.error);
  }

  // A failing watched read fails the answer.
  owned("m1", "movies.movie", "libA");
  exec("DROP TABLE playback_progress");
  auto w = list("type=movies.movie");
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(errorOf(w).find("playback_progress"), std::string::npos) << w.body();
  // So does a failing page read.
  ASSERT_FALSE(store_->Close());
  w = list("type=movies.movie");
  EXPECT_EQ(w.code(), 500);
  EXPECT_FALSE(errorOf(w).empty());

  EntityListRoutes noStore(
      {.store = nullptr, .access = access_.get(), .active = active_.get(), .now = [this] {
         return now_;
       }});
  ResponseRecorder w2;
  auto r = console("GET", "/api/entities?type=movies.movie");
  noStore.listEntities(w2, r);
  EXPECT_EQ(w2.code(), 500);
}

TEST_F(EntityListRoutesTest, RowShapesByType) {
  owned("m1", "movies.movie", "libA");
  owned("m2", "movies.movie", "libA");
  entity("show", "tv.show");
  entity("s1", "tv.season");
  rel("s1", "show", "tv.in_show");
  for (const char* e : {"e1", "e2"}) {
    owned(e, "tv.episode", "libA");
    rel(e, "s1", "tv.in_season");
  }
  entity("al", "music.album");
  owned("t1", "music.track", "libA");
  owned("t2", "music.track", "libA");
  rel("al", "t1", "music.has_track");
  event("t1", "play", 0, 0, "2024-02-01T00:00:00Z");
  event("t1", "repeat", 0, 0, "2024-02-02T00:00:00Z");
  auto& ps = store_->playState();
  ASSERT_TRUE(ps.SetWatched(bg, "", "m1", true));
  ASSERT_TRUE(ps.SetWatched(bg, "", "e1", true));

  // Every member of the record, in its order, then the state.
  auto movies = list("type=movies.movie");
  ASSERT_EQ(movies.code(), 200) << movies.body();
  const std::string m1 = one("SELECT attrs FROM entities WHERE id='m1'");
  EXPECT_EQ(movies.body().substr(0, movies.body().find("},{") + 1),
            R"([{"id":"m1","type":"movies.movie","canonicalName":"m1","sortName":"m1",)"
            R"("modeId":"movies","attrs":)" +
                m1 +
                R"(,"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z",)"
                R"("watched":true,"watchedCount":1,"watchTotal":1,"hasArt":false})");
  auto second = json(movies).at(1);
  EXPECT_EQ(second.at("watched").as_bool(), false);
  EXPECT_EQ(second.at("watchedCount").as_int64(), 0);
  EXPECT_EQ(second.at("watchTotal").as_int64(), 1);

  struct Case {
    std::string type;
    bool watched;
  } cases[] = {{"tv.show", true},
               {"tv.season", true},
               {"tv.episode", true},
               {"music.album", false},
               {"music.track", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto w = list("type=" + c.type + "&inLibrary=0");
    ASSERT_EQ(w.code(), 200) << w.body();
    auto rows = json(w);
    ASSERT_FALSE(rows.get_array().empty());
    for (const auto& row : rows.get_array()) {
      EXPECT_EQ(row.as_object().contains("watched"), c.watched) << row;
      EXPECT_EQ(row.as_object().contains("watchTotal"), c.watched) << row;
    }
  }
  auto show = json(list("type=tv.show&inLibrary=0")).at(0);
  EXPECT_EQ(show.at("watched").as_bool(), false);
  EXPECT_EQ(show.at("watchedCount").as_int64(), 1);
  EXPECT_EQ(show.at("watchTotal").as_int64(), 2);

  // Track rows carry their play count (kept by the play-event triggers)
  // and whatever the audio decoration adds; no other type is decorated.
  std::vector<std::string> decorated;
  makeRoutes([&](const base::Context&, std::vector<core::Entity>& page) {
    for (auto& e : page) {
      decorated.push_back(e.id);
      if (e.id == "t1") e.attrs["audioFeatures"] = base::JsonObject{{"bpm", 120}};
    }
  });
  auto tracks = json(list("type=music.track"));
  ASSERT_EQ(tracks.get_array().size(), 2u);
  EXPECT_EQ(tracks.at(0).at("attrs").at("playCount").as_int64(), 2);
  EXPECT_EQ(tracks.at(0).at("attrs").at("audioFeatures").at("bpm").as_int64(), 120);
  EXPECT_FALSE(tracks.at(1).as_object().contains("attrs")) << tracks.at(1);
  (void)list("type=music.album");
  (void)list("type=movies.movie");
  EXPECT_EQ(decorated, (V{"t1", "t2"}));
}

TEST_F(EntityListRoutesTest, WatchedStateIsTheActiveProfiles) {
  owned("m1", "movies.movie", "libA");
  auto kid = household().CreateProfileForUser(bg, "ana", "Kid", "");
  ASSERT_TRUE(kid) << kid.error().message();
  ASSERT_TRUE(store_->playState().SetWatched(bg, kid->id, "m1", true));

  auto asDefault = json(list("type=movies.movie")).at(0);
  EXPECT_EQ(asDefault.at("watched").as_bool(), false);
  auto r = console("GET", "/api/entities?type=movies.movie");
  r.headers.Set("X-Profile-Id", kid->id);
  auto asKid = json(list(std::move(r))).at(0);
  EXPECT_EQ(asKid.at("watched").as_bool(), true);
}

TEST_F(EntityListRoutesTest, HiddenVersionsFollowTheSetting) {
  albums(2);
  exec(
      "INSERT INTO version_sets(id,media_type,primary_member_id,provenance,created_at,updated_at) "
      "VALUES('vs','album','vsm0','owner','t','t')");
  exec(
      "INSERT INTO version_set_members(id,set_id,entity_id,provenance,added_at) "
      "VALUES('vsm0','vs','al000','owner','t'),('vsm1','vs','al001','owner','t')");
  for (const char* inLibrary : {"", "&inLibrary=0"}) {
    SCOPED_TRACE(inLibrary);
    auto hidden = list(std::string("type=music.album") + inLibrary);
    EXPECT_EQ(ids(hidden), (V{"al000"}));
    EXPECT_EQ(total(hidden), "1");
  }
  // The setting is a write of the store: the kept totals give way at once.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "show_hidden_tracks_albums", "true"));
  for (const char* inLibrary : {"", "&inLibrary=0"}) {
    SCOPED_TRACE(inLibrary);
    auto shown = list(std::string("type=music.album") + inLibrary);
    EXPECT_EQ(ids(shown), (V{"al000", "al001"}));
    EXPECT_EQ(total(shown), "2");
  }
}

TEST_F(EntityListRoutesTest, TotalIsKeptWhileTheWriteGenerationStands) {
  // A limited caller's total follows the write generation (its libraries'
  // files may move between libraries, which the content revision does not
  // follow).
  owned("m1", "movies.movie", "libA");
  owned("m2", "movies.movie", "libA");
  const auto ana = [&] { return list(member("GET", "/api/entities?type=movies.movie")); };
  EXPECT_EQ(total(ana()), "2");

  // A write the store does not see (another connection) leaves the kept
  // total for two seconds; the page itself is read afresh.
  base::sqlite::ConnOptions opts;
  opts.filename = (dir_.path() / "library.db").string();
  opts.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA foreign_keys=ON"};
  auto outside = base::sqlite::Conn::Open(opts);
  ASSERT_TRUE(outside) << outside.error().message();
  for (const char* q :
       {"INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES('m3','movies.movie','m3','m3','movies','{}','t','t')",
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES('f-m3','libA','file:///x/m3','/x/m3',1,'mkv','scanned')",
        "INSERT INTO file_entities(file_id,entity_id,role) VALUES('f-m3','m3','')"}) {
    ASSERT_TRUE((*outside)->Exec(bg, q)) << q;
  }
  auto kept = ana();
  EXPECT_EQ(ids(kept), (V{"m1", "m2", "m3"}));
  EXPECT_EQ(total(kept), "2");
  now_ = now_.Add(std::chrono::milliseconds(1999));
  EXPECT_EQ(total(ana()), "2");
  now_ = now_.Add(std::chrono::milliseconds(1));
  EXPECT_EQ(total(ana()), "3");

  // A write through the store counts afresh at once.
  ASSERT_TRUE((*outside)->Exec(bg, "UPDATE files SET scan_status='missing' WHERE id='f-m3'"));
  EXPECT_EQ(total(ana()), "3");
  ASSERT_FALSE(store_->settings().SetSetting(bg, "unrelated", "x"));
  EXPECT_EQ(total(ana()), "2");
}

TEST_F(EntityListRoutesTest, TheWholeCataloguesTotalIsKeptWhileTheContentRevisionStands) {
  owned("m1", "movies.movie", "libA");
  owned("m2", "movies.movie", "libA");
  // The statements one request runs, and its total.
  const auto counted = [&](const std::string& query) {
    Request r = console("GET", "/api/entities?" + query);
    auto c = graph::WithQueryCounter(r.ctx);
    r.ctx = c.ctx;
    auto w = list(std::move(r));
    EXPECT_EQ(w.code(), 200) << w.body();
    return std::pair(graph::Count(c.counter), total(w));
  };
  const auto first = counted("type=movies.movie");
  EXPECT_EQ(first.second, "2");
  // Writes that leave what the count reads (settings, play events, the
  // clock long after) are answered from the kept total: one statement
  // less, the count's.
  ASSERT_FALSE(store_->settings().SetSetting(bg, "unrelated", "x"));
  exec(
      "INSERT INTO play_events(id,entity_id,profile_id,event_type,created_at) "
      "VALUES('pe','m1','default','play','2024-03-01T00:00:00Z')");
  now_ = now_.Add(std::chrono::hours(1));
  const auto again = counted("type=movies.movie");
  EXPECT_EQ(again, std::pair(first.first - 1, std::string("2")));

  // Any write that moves the content revision is seen at once, even from
  // another connection.
  base::sqlite::ConnOptions opts;
  opts.filename = (dir_.path() / "library.db").string();
  opts.pragmas = {"PRAGMA busy_timeout=30000", "PRAGMA foreign_keys=ON"};
  auto outside = base::sqlite::Conn::Open(opts);
  ASSERT_TRUE(outside) << outside.error().message();
  ASSERT_TRUE((*outside)->Exec(bg,
                               "UPDATE files SET scan_status='missing' WHERE id IN "
                               "(SELECT file_id FROM file_entities WHERE entity_id='m2')"));
  EXPECT_EQ(counted("type=movies.movie"), std::pair(first.first, std::string("1")));
}

TEST(ListTotalCacheTest, CountsOncePerGenerationAndAge) {
  ListTotalCache cache;
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  int calls = 0;
  int64_t next = 10;
  auto count = [&]() -> base::Result<int64_t> {
    ++calls;
    return next++;
  };
  struct Step {
    std::string name;
    std::string key;
    uint64_t generation;
    int ms;  // after t0
    int64_t want;
    int calls;  // counts so far
  } steps[] = {
      {"first", "a", 1, 0, 10, 1},
      {"same generation", "a", 1, 1500, 10, 1},
      {"other key", "b", 1, 1500, 11, 2},
      {"new generation", "a", 2, 1600, 12, 3},
      {"kept again", "a", 2, 3599, 12, 3},
      {"two seconds old", "a", 2, 3600, 13, 4},
      {"clock went back", "a", 2, 100, 14, 5},
      {"b still kept", "b", 1, 3499, 11, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const base::Time at = t0.Add(std::chrono::milliseconds(s.ms));
    auto got = cache.total(
        s.key, s.generation, [&] { return at; }, count);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.want);
    EXPECT_EQ(calls, s.calls);
  }

  // A failed count is answered and not kept.
  auto failing = [&]() -> base::Result<int64_t> {
    ++calls;
    return base::Error::New("count failed");
  };
  auto fixed = [&] { return t0; };
  auto failed = cache.total("c", 1, fixed, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "count failed");
  auto after = cache.total("c", 1, fixed, count);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 15);

  // Past the key bound the totals are forgotten and counted again.
  for (size_t i = 0; i < ListTotalCache::kMaxKeys; ++i) {
    ASSERT_TRUE(cache.total("k" + std::to_string(i), 1, fixed, count));
  }
  calls = 0;
  const base::Time later = t0.Add(std::chrono::milliseconds(200));
  ASSERT_TRUE(cache.total(
      "a", 2, [&] { return later; }, count));
  EXPECT_EQ(calls, 1);
}

// A count that takes longer than the age a total is kept still serves the
// requests that come within that age after it ended.
TEST(ListTotalCacheTest, ASlowCountIsKeptFromWhenItEnded) {
  ListTotalCache cache;
  base::Time clock = base::Time::FromUnix(1'700'000'000);
  auto now = [&] { return clock; };
  int calls = 0;
  auto slowCount = [&]() -> base::Result<int64_t> {
    ++calls;
    clock = clock.Add(std::chrono::seconds(3));
    return 42;
  };
  ASSERT_TRUE(cache.total("tracks", 1, now, slowCount));
  clock = clock.Add(std::chrono::milliseconds(1500));
  auto kept = cache.total("tracks", 1, now, slowCount);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 42);
  EXPECT_EQ(calls, 1);
  clock = clock.Add(std::chrono::milliseconds(600));
  ASSERT_TRUE(cache.total("tracks", 1, now, slowCount));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace orvane::server
