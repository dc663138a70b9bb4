// A loopback Grand Comics Database web site for tests and benchmarks: its
// search, series and issue pages over httpclient::testing::FakeService,
// served as HTML from testdata/gcd/, and the provider option that points at
// it.
#pragma once

#include <string>

#include "enrich/pages.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/gcd_provider.h"

namespace orvane::mediaproviders::testing {

// The service's options: route files under testdata/gcd/, answers of type
// "text/html; charset=utf-8" unless a route names another.
httpclient::testing::FakeServiceOptions fakeGCDOptions();

// A GET of path (e.g. "/series/678/" or "/searchNew/") carrying at least the
// query values given, answered with file (e.g. "series_678.html").
httpclient::testing::FakeRoute gcdPageRoute(std::string path, std::string file,
                                            httpclient::testing::FakeValues query = {});

// Sends the provider's requests to fake: its origin as the base, and a
// fetcher over a guarded client that may dial it (same-host redirects, the
// fetcher's 12 s time-out), spaced as the real one is.
GCDOption useFakeGCD(const httpclient::testing::FakeService& fake);

// The same with the fetcher's time taken from clock.
GCDOption useFakeGCD(const httpclient::testing::FakeService& fake, enrich::PageClock clock);

}  // namespace orvane::mediaproviders::testing
