// A loopback Last.fm web service for tests and benchmarks: its method
// calls over httpclient::testing::FakeService with answers from
// testdata/lastfm/, and the provider option that points at it.
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/lastfm_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/lastfm/.
httpclient::testing::FakeServiceOptions fakeLastFMOptions();

// The answer to the method ("artist.getInfo", "album.getInfo",
// "track.getTopTags") called with at least the query values given, with
// file, e.g. "artist.json", for any key.
httpclient::testing::FakeRoute lastFMMethodRoute(std::string method,
                                                 httpclient::testing::FakeValues values,
                                                 std::string file);

// Sends the provider's requests to fake's "/2.0" base, through a guarded
// client that may dial it.
LastFMOption useFakeLastFM(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
