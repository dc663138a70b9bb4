// The loopback Deezer API; see fake_deezer.h.
#include "musicproviders/testing/fake_deezer.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Describes routes by path, query and answer file for a service started elsewhere, then builds the
// option that gives a deezerProvider that service's client and address.
httpclient::testing::FakeServiceOptions fakeDeezerOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "deezer";
  return options;
}

httpclient::testing::FakeRoute deezerSearchRoute(std::string_view kind, std::string query,
                                                 std::string file) {
  httpclient::testing::FakeRoute route;
  // A kind of "album" gives "/search/album"; kind is not checked, so another word just makes
  // another path.
  route.path = "/search/" + std::string(kind);
  route.query = {{"q", std::move(query)}};
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

httpclient::testing::FakeRoute deezerRecordRoute(std::string path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

DeezerOption useFakeDeezer(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kDeezerTimeout, enrich::SameHostRedirectPolicy));
  // The origin goes in without a path, as the routes above spell their paths from the root.
  std::string url = fake.origin();
  return [client, url](deezerProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
