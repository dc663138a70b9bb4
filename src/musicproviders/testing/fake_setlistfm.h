// A loopback setlist.fm API for tests and benchmarks: its artist setlists
// route over httpclient::testing::FakeService with answers from
// testdata/setlistfm/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/setlistfm_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/setlistfm/.
httpclient::testing::FakeServiceOptions fakeSetlistFMOptions();

// The first page of setlists of one MusicBrainz artist identifier answered
// with file, e.g. "setlists.json": three shows, the second without a date
// in the service's form and the third empty.
httpclient::testing::FakeRoute setlistFMArtistRoute(std::string_view id, std::string file);

// Sends the provider's requests to fake's "/rest/1.0" base, through a
// guarded client that may dial it.
SetlistFMOption useFakeSetlistFM(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
