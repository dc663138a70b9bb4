// The loopback TMDB web API; see fake_tmdb.h.
#include "tmdb/testing/fake_tmdb.h"

#include <utility>

#include "enrich/secure_client.h"

namespace orvane::tmdb::testing {

httpclient::testing::FakeServiceOptions fakeTMDbOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "tmdb";
  return options;
}

httpclient::testing::FakeRoute tmdbRoute(std::string path, std::string file,
                                         httpclient::testing::FakeValues query) {
  httpclient::testing::FakeRoute route;
  route.path = "/3" + path;
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

TMDbOption useFakeTMDb(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kTMDbTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin() + "/3";
  return [client, url](tmdbProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::tmdb::testing
