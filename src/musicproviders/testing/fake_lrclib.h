// A loopback LRCLIB service for tests and benchmarks: its lyrics route over
// httpclient::testing::FakeService with answers from testdata/lrclib/, and
// the provider option that points at it.
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/lrclib_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/lrclib/.
httpclient::testing::FakeServiceOptions fakeLRCLIBOptions();

// The lyrics of the track asked by query (every value given must match)
// answered with file, e.g. "harbour_lights.json": plain and synced lyrics.
httpclient::testing::FakeRoute lrclibGetRoute(httpclient::testing::FakeValues query,
                                              std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
LRCLIBOption useFakeLRCLIB(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
