// The loopback ListenBrainz API; see fake_listenbrainz.h.
#include "musicproviders/testing/fake_listenbrainz.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Builds a statistics route from an entity's kind and identifier, and the option that gives a
// listenBrainzProvider the client and origin of the service holding it.
httpclient::testing::FakeServiceOptions fakeListenBrainzOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "listenbrainz";
  return options;
}

httpclient::testing::FakeRoute listenBrainzStatsRoute(std::string_view kind, std::string_view id,
                                                      std::string file) {
  httpclient::testing::FakeRoute route;
  // A kind of "recording" and an id of "abc" give "/1/stats/recording/abc". The "/1" belongs to
  // the route, as the base address handed to the provider is the origin alone.
  route.path = "/1/stats/" + std::string(kind) + "/" + std::string(id);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

ListenBrainzOption useFakeListenBrainz(const httpclient::testing::FakeService& fake) {
  auto client = fake.client(
      enrich::SecureClientOptions(kListenBrainzTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](listenBrainzProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
