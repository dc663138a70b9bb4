// The IMDb web site stand-in options; see fake_imdb_web.h.
#include "mediaproviders/testing/fake_imdb_web.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake) {
  return useFakeIMDbWeb(fake, enrich::SystemPageClock());
}

IMDbWebOption useFakeIMDbWeb(const httpclient::testing::FakeService& fake,
                             enrich::PageClock clock) {
  auto client = fake.client(
      enrich::SecureClientOptions(std::chrono::seconds(12), enrich::SameHostRedirectPolicy));
  std::string origin = fake.origin();
  // Each provider the option is given to gets a fetcher of its own.
  return [client, clock, origin](imdbWebProvider& p) {
    p.baseURL = origin;
    p.web =
        std::make_shared<enrich::structuredWebClient>(client, "", enrich::kPageHostDelay, clock);
  };
}

}  // namespace orvane::mediaproviders::testing
