// What the loopback stand-ins of the page sites share: the service options
// of a site serving HTML from a testdata folder, its routes, and the page
// fetcher over a guarded client that may dial the stand-in.
#pragma once

#include <memory>
#include <string>

#include "enrich/pages.h"
#include "httpclient/testing/fake_service.h"

namespace orvane::mediaproviders::testing {

// Route files under testdata/<folder>/, answers of type
// "text/html; charset=utf-8" unless a route names another.
httpclient::testing::FakeServiceOptions fakePageSiteOptions(std::string folder);

// A GET of path carrying at least the query values given, answered with
// file.
httpclient::testing::FakeRoute pageFileRoute(std::string path, std::string file,
                                             httpclient::testing::FakeValues query = {});

// A route answering body with status, of contentType when not empty.
httpclient::testing::FakeRoute pageBodyRoute(std::string path, std::string body, int status = 200,
                                             std::string contentType = "");

// A new fetcher for one provider that reaches fake: a guarded client that
// may dial it (same-host redirects, the fetcher's 12 s time-out), the host
// spacing of the real fetcher, its time from clock.
std::shared_ptr<enrich::structuredWebClient> fakePageFetcher(
    const httpclient::testing::FakeService& fake, enrich::PageClock clock);

}  // namespace orvane::mediaproviders::testing
