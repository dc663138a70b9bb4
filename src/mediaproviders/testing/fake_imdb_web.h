// The provider options that point the IMDb title-page provider at a
// loopback stand-in of the IMDb web site (an httpclient::testing::
// FakeService), for tests and benchmarks.
#pragma once

#include "enrich/pages.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/imdb_web_provider.h"

namespace orvane::mediaproviders::testing {

// Fetches pages from fake's origin through a page fetcher of the usual
// spacing (enrich::kPageHostDelay) over a guarded client (12 s, same-host
// redirects) that may dial it.
IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake);

// The same with the fetcher's time taken from clock.
IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake, enrich::PageClock clock);

}  // namespace orvane::mediaproviders::testing
