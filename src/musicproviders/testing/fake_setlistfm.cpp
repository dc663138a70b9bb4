// The loopback setlist.fm API; see fake_setlistfm.h.
#include "musicproviders/testing/fake_setlistfm.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Sets up the setlist.fm provider to run against a loopback fake: options naming its testdata
// folder, a GET route for an artist's setlists, and an option that redirects the provider. The
// route and the option's base both carry "/rest/1.0", so change them together.
httpclient::testing::FakeServiceOptions fakeSetlistFMOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "setlistfm";
  return options;
}

httpclient::testing::FakeRoute setlistFMArtistRoute(std::string_view id, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/rest/1.0/artist/" + std::string(id) + "/setlists";
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

SetlistFMOption useFakeSetlistFM(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kSetlistFMTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin() + "/rest/1.0";
  // Captured by value, so the option can be applied after this function returns.
  return [client, url](setlistFMProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
