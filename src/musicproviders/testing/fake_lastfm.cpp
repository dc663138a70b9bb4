// The loopback Last.fm web service; see fake_lastfm.h.
#include "musicproviders/testing/fake_lastfm.h"

#include <utility>

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Tells calls apart by their query, since they all share one path, and builds the option that
// sends a lastFMProvider to the service answering them.
httpclient::testing::FakeServiceOptions fakeLastFMOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "lastfm";
  return options;
}

httpclient::testing::FakeRoute lastFMMethodRoute(std::string method,
                                                 httpclient::testing::FakeValues values,
                                                 std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/2.0/";
  route.query = std::move(values);
  // Set after the caller's values are moved in, so the method argument replaces a "method" entry
  // already among them.
  route.query["method"] = std::move(method);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

LastFMOption useFakeLastFM(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kLastFMTimeout, enrich::SameHostRedirectPolicy));
  // The base ends without the slash that the route's path "/2.0/" has.
  std::string url = fake.origin() + "/2.0";
  return [client, url](lastFMProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
