// A loopback Open Library for tests and benchmarks: its search and work
// record routes over httpclient::testing::FakeService with answers from
// testdata/openlibrary/, and the provider option that points at it.
#pragma once

#include <string>
#include <string_view>

#include "httpclient/testing/fake_service.h"
#include "mediaproviders/openlibrary_provider.h"

namespace orvane::mediaproviders::testing {

// The service's options: route files under testdata/openlibrary/.
httpclient::testing::FakeServiceOptions fakeOpenLibraryOptions();

// The search for title (and author, when not empty) answered with file,
// e.g. "search.json": documents for "The Lantern Keeper", of which work
// OL101W by Ada Marsh (2004) is the best match.
httpclient::testing::FakeRoute openLibrarySearchRoute(std::string_view title,
                                                      std::string_view author, std::string file);

// The record of one work (the identifier after "/works/", e.g. "OL101W")
// answered with file, e.g. "work_OL101W.json".
httpclient::testing::FakeRoute openLibraryWorkRoute(std::string_view workId, std::string file);

// Sends the provider's requests to fake, through a guarded client that may
// dial it.
OpenLibraryOption useFakeOpenLibrary(const httpclient::testing::FakeService& fake);

}  // namespace orvane::mediaproviders::testing
