// A loopback MobyGames web site for tests and benchmarks: its search and
// game pages over httpclient::testing::FakeService with pages from
// testdata/mobygames/, and the provider option that points at it.
#pragma once

#include <string>

#include "enrich/pages.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/mobygames_provider.h"

namespace orvane::mediaproviders::testing {

// The service's options: route files under testdata/mobygames/, answered as
// HTML.
httpclient::testing::FakeServiceOptions fakeMobyGamesOptions();

// The page file (e.g. "game_lantern_drift.html") to a GET of path
// ("/game/4411/lantern-drift/") carrying at least the query values given.
httpclient::testing::FakeRoute mobyGamesPageRoute(std::string path, std::string file,
                                                  httpclient::testing::FakeValues query = {});

// Sends the provider's requests to fake's origin, through its own page
// fetcher (the provider's spacing, kPageHostDelay) over a guarded client
// that may dial the fake.
MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake);

// The same with the fetcher's time taken from clock.
MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake,
                                 enrich::PageClock clock);

}  // namespace orvane::mediaproviders::testing
