// The IMDb web site stand-in options; see fake_imdb_web.h.
#include "mediaproviders/testing/fake_imdb_web.h"

#include <utility>

#include "mediaproviders/testing/fake_pages.h"

namespace orvane::mediaproviders::testing {

IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake) {
  return useFakeIMDbWeb(fake, enrich::SystemPageClock());
}

IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake,
                             enrich::PageClock clock) {
  // Each provider the option is given to gets a fetcher of its own.
  return [&fake, clock](imdbWebProvider& p) {
    p.baseURL = fake.origin();
    p.web = fakePageFetcher(fake, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
