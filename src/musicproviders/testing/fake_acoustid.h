// A loopback AcoustID lookup service for tests and benchmarks: the lookup
// route over httpclient::testing::FakeService with answers from
// testdata/acoustid/, and the provider option that points at it.
#pragma once

#include <string>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/acoustid_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/acoustid/.
httpclient::testing::FakeServiceOptions fakeAcoustIDOptions();

// The lookup endpoint (POST) answered with file, e.g. "lookup.json": one
// result of score 0.93 naming the recording kFakeAcoustIDRecording.
httpclient::testing::FakeRoute acoustidLookupRoute(std::string file);
inline constexpr std::string_view kFakeAcoustIDRecording = "6a3a8e4c-2f6e-4a8c-9a1d-0c5e8b7d2f11";
inline constexpr std::string_view kFakeAcoustIDTrack = "9ff43b6a-4f16-427c-93c2-92307ca505e0";

// Sends the provider's lookups to fake, through a guarded client that may
// dial it.
AcoustIDOption useFakeAcoustID(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
