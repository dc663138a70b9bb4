// A loopback ListenBrainz statistics API for tests and benchmarks: its
// statistics routes over httpclient::testing::FakeService with answers from
// testdata/listenbrainz/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/listenbrainz_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/listenbrainz/.
httpclient::testing::FakeServiceOptions fakeListenBrainzOptions();

// The statistics of one entity ("release-group" or "recording" and its
// identifier) answered with file, e.g. "stats.json": 12,000 listens by 340
// listeners.
httpclient::testing::FakeRoute listenBrainzStatsRoute(std::string_view kind, std::string_view id,
                                                      std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
ListenBrainzOption useFakeListenBrainz(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
