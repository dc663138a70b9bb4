// A loopback TheAudioDB API for tests and benchmarks: its search and lookup
// routes over httpclient::testing::FakeService with answers from
// testdata/theaudiodb/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/theaudiodb_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/theaudiodb/.
httpclient::testing::FakeServiceOptions fakeTheAudioDBOptions();

// The path of an API endpoint ("/search.php") under the default key.
std::string theAudioDBPath(std::string_view endpoint);

// An endpoint of the API under the default key answered with file when the
// request's query holds query, e.g. "/search.php" with {"s", "Harbour
// Lights"} and "artist.json" (the artist Harbour Lights with everything
// filled) or "album.json" (their album "Tidewater").
httpclient::testing::FakeRoute theAudioDBRoute(std::string_view endpoint,
                                               httpclient::testing::FakeValues query,
                                               std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
TheAudioDBOption useFakeTheAudioDB(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
