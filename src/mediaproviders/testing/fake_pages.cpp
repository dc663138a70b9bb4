// The shared parts of the page site stand-ins; see fake_pages.h.
#include "mediaproviders/testing/fake_pages.h"

#include <chrono>
#include <utility>

#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakePageSiteOptions(std::string folder) {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = std::move(folder);
  // Applies to a route that sets no Content-Type of its own, so HTML routes need not repeat it.
  options.contentType = "text/html; charset=utf-8";
  return options;
}

httpclient::testing::FakeRoute pageFileRoute(std::string path, std::string file,
                                             httpclient::testing::FakeValues query) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

httpclient::testing::FakeRoute pageBodyRoute(std::string path, std::string body, int status,
                                             std::string contentType) {
  // No method is set here, unlike in pageFileRoute, so the route keeps FakeRoute's own default.
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.body = std::move(body);
  route.status = status;
  // With an empty contentType the headers stay untouched and the answer goes out with the
  // service's type, such as the HTML one from fakePageSiteOptions.
  if (!contentType.empty()) route.headers = {{"Content-Type", std::move(contentType)}};
  return route;
}

std::shared_ptr<enrich::structuredWebClient> fakePageFetcher(
    const httpclient::testing::FakeService& fake, enrich::PageClock clock) {
  // The client comes from the fake because it must be allowed to dial a loopback address. Each
  // call makes its own client and fetcher, so two providers under test do not share a fetcher.
  auto client = fake.client(
      enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy));
  return std::make_shared<enrich::structuredWebClient>(std::move(client), "",
                                                       enrich::kPageHostDelay, std::move(clock));
}

}  // namespace orvane::mediaproviders::testing
