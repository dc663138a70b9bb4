// The loopback Grand Comics Database site; see fake_gcd.h.
#include "mediaproviders/testing/fake_gcd.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "enrich/pages.h"
#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakeGCDOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "gcd";
  options.contentType = "text/html; charset=utf-8";
  return options;
}

httpclient::testing::FakeRoute gcdPageRoute(std::string path, std::string file,
                                            httpclient::testing::FakeValues query) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

GCDOption useFakeGCD(const httpclient::testing::FakeService& fake) {
  return useFakeGCD(fake, enrich::SystemPageClock());
}

GCDOption useFakeGCD(const httpclient::testing::FakeService& fake, enrich::PageClock clock) {
  std::shared_ptr<httpclient::Client> client = fake.client(
      enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, clock, url](gcdProvider& p) {
    p.baseURL = url;
    p.web =
        std::make_shared<enrich::structuredWebClient>(client, "", enrich::kPageHostDelay, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
