// The loopback Discogs API; see fake_discogs.h.
#include "musicproviders/testing/fake_discogs.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Builds plain path routes and, on top of them, search routes told apart by a query value, then
// hands a discogsProvider the client and origin of the service that holds them.
httpclient::testing::FakeServiceOptions fakeDiscogsOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "discogs";
  return options;
}

httpclient::testing::FakeRoute discogsRoute(std::string_view path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::string(path);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

httpclient::testing::FakeRoute discogsSearchRoute(std::string_view type, std::string file) {
  httpclient::testing::FakeRoute route = discogsRoute("/database/search", std::move(file));
  // Searches share one path, so this value is what separates them: "artist" and "release" can be
  // answered with different files in one service.
  route.query = {{"type", std::string(type)}};
  return route;
}

DiscogsOption useFakeDiscogs(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kDiscogsTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](discogsProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
