// The loopback LRCLIB service; see fake_lrclib.h.
#include "musicproviders/testing/fake_lrclib.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Answers one lyrics path by the query values a test supplies, and builds the option that gives an
// lrclibProvider the matching client and origin.
httpclient::testing::FakeServiceOptions fakeLRCLIBOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "lrclib";
  return options;
}

httpclient::testing::FakeRoute lrclibGetRoute(httpclient::testing::FakeValues query,
                                              std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/api/get";
  // Tracks share the one path, so the query alone separates them; a service with several tracks
  // needs values that differ between its routes.
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

LRCLIBOption useFakeLRCLIB(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kLRCLIBTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](lrclibProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
