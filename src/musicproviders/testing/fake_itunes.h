// A loopback iTunes Search API for tests and benchmarks: its album search
// and song lookup routes over httpclient::testing::FakeService with answers
// from testdata/itunes/, and the provider option that points at it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/itunes_provider.h"

namespace orvane::musicproviders::testing {

// The service's options: route files under testdata/itunes/.
httpclient::testing::FakeServiceOptions fakeITunesOptions();

// The album search for term (artist, a space, the title) answered with
// file, e.g. "search.json": albums of "Marlow Reed" (collection 1440 is
// "Harbour Lights").
httpclient::testing::FakeRoute iTunesSearchRoute(std::string_view term, std::string file);

// The song lookup of one collection answered with file, e.g.
// "lookup.json": collection 1440 and its three songs.
httpclient::testing::FakeRoute iTunesLookupRoute(int64_t collectionId, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
ITunesOption useFakeITunes(const httpclient::testing::FakeService& fake);

}  // namespace orvane::musicproviders::testing
