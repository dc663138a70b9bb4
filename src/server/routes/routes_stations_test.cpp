// The station routes through their handlers, on a real catalogue, with the
// station pool built and without it (the catalogue's reads answer): the
// console, the member "ana" of libA and a member without libraries.
#include "server/routes/routes_stations.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/home/station_pool.h"
#include "server/routes/routes_playstate_test_fixture.h"

namespace orvane::server {
namespace {
namespace stations_test {

using routes::StationRoutes;
using testing::ResponseRecorder;

class StationRoutesTest : public testing::ListRoutesTest {
 protected:
  void SetUp() override {
    ListRoutesTest::SetUp();
    addUser("bo");  // no library
    pool_ = std::make_unique<home::StationPool>(*store_);
  }

  // An album of the year with n playable tracks in the library, with
  // artwork.
  void album(const std::string& id, int year, const std::string& library, int n) {
    entity(id, "music.album", id, fmt::format(R"({{"year":{}}})", year));
    artwork(id);
    for (int i = 0; i < n; ++i) {
      const std::string track = fmt::format("{}-t{}", id, i);
      owned(track, "music.track", library, "", fmt::format(R"({{"trackNo":{}}})", i + 1));
      rel(id, track, "music.has_track");
    }
  }

  StationRoutes routes(bool pooled) {
    return StationRoutes(StationRoutes::Services{
        .store = store_.get(), .access = access_.get(), .pool = pooled ? pool_.get() : nullptr});
  }
  ResponseRecorder queue(StationRoutes& routes, http::Request r, const std::string& id) {
    r.pathValues["id"] = id;
    ResponseRecorder w;
    routes.stationQueue(w, r);
    return w;
  }
  static std::vector<std::string> trackIds(const ResponseRecorder& w) {
    std::vector<std::string> out;
    auto v = base::ParseJson(w.body());
    if (!v || !v->is_object()) return {w.body()};
    for (const auto& t : v->at("tracks").as_array()) out.emplace_back(t.at("id").as_string());
    return out;
  }
  static http::Request bo(std::string_view target) { return memberOf("bo", "GET", target); }

  std::unique_ptr<home::StationPool> pool_;
};

TEST_F(StationRoutesTest, QueuesByStationWithThePoolAndWithoutIt) {
  album("n1", 1991, "libA", 2);
  album("n2", 1994, "libA", 2);
  album("n3", 1998, "libB", 2);
  event("n1-t0", "play", 10, 100, "2026-12-01T10:00:00Z");
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pool" : "reads");
    if (pooled) ASSERT_FALSE(pool_->Build(bg));
    StationRoutes r = routes(pooled);
    // An unknown id, trimmed, is named in double quotes.
    auto unknown = queue(r, console("GET", "/api/stations/x/queue"), " x ");
    EXPECT_EQ(unknown.code(), 404);
    EXPECT_EQ(unknown.body(), "{\"error\":\"unknown station \\\"x\\\"\"}\n");
    EXPECT_EQ(queue(r, console("GET", "/"), " library ").code(), 200);

    auto travel = queue(r, console("GET", "/"), "time-travel");
    ASSERT_EQ(travel.code(), 200) << travel.body();
    auto v = base::ParseJson(travel.body());
    ASSERT_TRUE(v) << travel.body();
    EXPECT_EQ(v->at("name").as_string(), "Time Travel — 1990s");
    EXPECT_EQ(v->at("kind").as_string(), "radio");
    EXPECT_EQ(v->at("station").at("id").as_string(), "time-travel");
    EXPECT_EQ(trackIds(travel).size(), 6u);

    // Deep cuts hold no played track.
    const auto cuts = trackIds(queue(r, console("GET", "/"), "deep-cuts"));
    EXPECT_EQ(cuts.size(), 5u);
    EXPECT_EQ(std::set<std::string>(cuts.begin(), cuts.end()).count("n1-t0"), 0u);

    // A member keeps the tracks of its libraries; one without any, none.
    for (const auto& id : trackIds(queue(r, member("GET", "/"), "library"))) {
      EXPECT_EQ(id.substr(0, 2) == "n3", false) << id;
    }
    EXPECT_EQ(trackIds(queue(r, bo("/"), "random-album")), std::vector<std::string>{});
  }
}

TEST_F(StationRoutesTest, StationsInTableOrderWithHeroesTheCallerMaySee) {
  album("mine", 2001, "libA", 1);
  ASSERT_FALSE(pool_->Build(bg));
  StationRoutes r = routes(true);
  auto list = [&](http::Request req) {
    ResponseRecorder w;
    r.listStations(w, req);
    EXPECT_EQ(w.code(), 200) << w.body();
    std::vector<std::string> out;
    auto v = base::ParseJson(w.body());
    if (!v) return out;
    for (const auto& s : v->at("stations").as_array()) {
      const auto& o = s.as_object();
      out.push_back(std::string(o.at("id").as_string()) +
                    (o.contains("heroEntityId") ? "=" + std::string(o.at("heroEntityId").as_string())
                                                : ""));
    }
    return out;
  };
  // The album run's hero is an album with artwork; the artist stations
  // have no artist here.
  const std::vector<std::string> withHero = {"library", "deep-cuts", "time-travel",
                                             "random-album=mine", "style"};
  EXPECT_EQ(list(console("GET", "/api/stations")), withHero);
  EXPECT_EQ(list(member("GET", "/api/stations")), withHero);
  EXPECT_EQ(list(bo("/api/stations")), (std::vector<std::string>{
                                           "library", "deep-cuts", "time-travel", "random-album",
                                           "style"}));
}

}  // namespace stations_test
}  // namespace
}  // namespace orvane::server
