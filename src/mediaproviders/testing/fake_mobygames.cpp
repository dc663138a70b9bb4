// The loopback MobyGames site; see fake_mobygames.h.
#include "mediaproviders/testing/fake_mobygames.h"

#include <utility>

#include "mediaproviders/testing/fake_pages.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakeMobyGamesOptions() {
  return fakePageSiteOptions("mobygames");
}

httpclient::testing::FakeRoute mobyGamesPageRoute(std::string path, std::string file,
                                                  httpclient::testing::FakeValues query) {
  return pageFileRoute(std::move(path), std::move(file), std::move(query));
}

MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake) {
  return useFakeMobyGames(fake, enrich::SystemPageClock());
}

MobyGamesOption useFakeMobyGames(const httpclient::testing::FakeService& fake,
                                 enrich::PageClock clock) {
  // Each provider the option is given to gets a fetcher of its own.
  return [&fake, clock](mobyGamesProvider& p) {
    p.baseURL = fake.origin();
    p.web = fakePageFetcher(fake, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
