// The loopback TheAudioDB API; see fake_theaudiodb.h.
#include "musicproviders/testing/fake_theaudiodb.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Lets the TheAudioDB provider run against a loopback fake, with answers read from files. Routes
// and provider meet on the path "/api/v1/json/<key>/<endpoint>", so both sides must use the same
// key.
httpclient::testing::FakeServiceOptions fakeTheAudioDBOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "theaudiodb";
  return options;
}

std::string theAudioDBPath(std::string_view endpoint) {
  // A provider given another key by withTheAudioDBAPIKey asks for a different path and misses
  // these routes.
  return "/api/v1/json/" + std::string(kTheAudioDBDefaultKey) + std::string(endpoint);
}

httpclient::testing::FakeRoute theAudioDBRoute(std::string_view endpoint,
                                               httpclient::testing::FakeValues query,
                                               std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = theAudioDBPath(endpoint);
  route.query = std::move(query);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

TheAudioDBOption useFakeTheAudioDB(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kTheAudioDBTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](theAudioDBProvider& p) {
    p.httpClient = client;
    // The origin alone, since the provider's get() adds "/api/v1/json/" and the key itself.
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
