// A loopback IGDB games API and Twitch token endpoint for tests and
// benchmarks: their routes over httpclient::testing::FakeService with
// answers from testdata/igdb/, and the provider option that points at them.
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "mediaproviders/igdb_provider.h"

namespace orvane::mediaproviders::testing {

// The service's options: route files under testdata/igdb/.
httpclient::testing::FakeServiceOptions fakeIGDBOptions();

// The token endpoint (a POST of "/oauth2/token") answered with file, e.g.
// "token.json".
httpclient::testing::FakeRoute igdbTokenRoute(std::string file);

// The games search (a POST of "/v4/games") answered with file, e.g.
// "games.json".
httpclient::testing::FakeRoute igdbGamesRoute(std::string file);

// Sends the provider's games requests to fake's "/v4" base and its token
// requests to fake's "/oauth2/token", through a guarded client that may
// dial it.
IGDBOption useFakeIGDB(const httpclient::testing::FakeService& fake);

}  // namespace orvane::mediaproviders::testing
