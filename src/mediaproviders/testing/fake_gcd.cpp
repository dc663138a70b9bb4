// The loopback Grand Comics Database site; see fake_gcd.h.
#include "mediaproviders/testing/fake_gcd.h"

#include <utility>

#include "mediaproviders/testing/fake_pages.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakeGCDOptions() { return fakePageSiteOptions("gcd"); }

httpclient::testing::FakeRoute gcdPageRoute(std::string path, std::string file,
                                            httpclient::testing::FakeValues query) {
  return pageFileRoute(std::move(path), std::move(file), std::move(query));
}

GCDOption useFakeGCD(const httpclient::testing::FakeService& fake) {
  return useFakeGCD(fake, enrich::SystemPageClock());
}

GCDOption useFakeGCD(const httpclient::testing::FakeService& fake, enrich::PageClock clock) {
  // Each provider the option is given to gets a fetcher of its own.
  return [&fake, clock](gcdProvider& p) {
    p.baseURL = fake.origin();
    p.web = fakePageFetcher(fake, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
