// A loopback Deezer API for tests and benchmarks: its search, artist and
// album routes over httpclient::testing::FakeService with answers from
// testdata/deezer/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/deezer_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/deezer/.
httpclient::testing::FakeServiceOptions fakeDeezerOptions();

// The answer to a search of kind ("artist" or "album") whose query q is
// exactly query, with file, e.g. "artist_search.json".
httpclient::testing::FakeRoute deezerSearchRoute(std::string_view kind, std::string query,
                                                 std::string file);

// The record at path ("/artist/27", "/album/302127", "/artist/27/related")
// answered with file.
httpclient::testing::FakeRoute deezerRecordRoute(std::string path, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
DeezerOption useFakeDeezer(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
