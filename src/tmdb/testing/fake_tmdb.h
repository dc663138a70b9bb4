// A loopback TMDB web API for tests and benchmarks: its routes over
// httpclient::testing::FakeService with answers from testdata/tmdb/, and
// the provider option that points at it.
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "tmdb/provider.h"

namespace orvane::tmdb::testing {

// The service's options: route files under testdata/tmdb/.
httpclient::testing::FakeServiceOptions fakeTMDbOptions();

// The answer file (e.g. "movie_603.json") to a GET of the API path (under
// "/3", e.g. "/movie/603") carrying at least the query values given.
httpclient::testing::FakeRoute tmdbRoute(std::string path, std::string file,
                                         httpclient::testing::FakeValues query = {});

// Sends the provider's requests to fake's "/3" base, through a guarded
// client that may dial it.
TMDbOption useFakeTMDb(const httpclient::testing::FakeService& fake);

}  // namespace orvane::tmdb::testing
