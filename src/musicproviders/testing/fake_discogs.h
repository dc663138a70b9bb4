// A loopback Discogs API for tests and benchmarks: its search and lookup
// routes over httpclient::testing::FakeService with answers from
// testdata/discogs/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/discogs_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/discogs/.
httpclient::testing::FakeServiceOptions fakeDiscogsOptions();

// The object at path ("/releases/249504", "/masters/1000", "/artists/4321")
// answered with file, e.g. "release.json".
httpclient::testing::FakeRoute discogsRoute(std::string_view path, std::string file);

// A database search of type ("artist" or "release") answered with file;
// any other query values of the request are not looked at.
httpclient::testing::FakeRoute discogsSearchRoute(std::string_view type, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
DiscogsOption useFakeDiscogs(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
