// The loopback MobyGames site; see fake_mobygames.h.
#include "mediaproviders/testing/fake_mobygames.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "enrich/pages.h"
#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakeMobyGamesOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "mobygames";
  options.contentType = "text/html; charset=utf-8";
  return options;
}

httpclient::testing::FakeRoute mobyGamesPageRoute(std::string path, std::string file,
                                                  httpclient::testing::FakeValues query) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake) {
  return useFakeMobyGames(fake, enrich::SystemPageClock());
}

MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake,
                                 enrich::PageClock clock) {
  // The time-out of the fetcher's own guarded client.
  auto client = fake.client(
      enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, clock, url](mobyGamesProvider& p) {
    p.baseURL = url;
    p.web =
        std::make_shared<enrich::structuredWebClient>(client, "", enrich::kPageHostDelay, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
