// The loopback IGDB games API and token endpoint; see fake_igdb.h.
#include "mediaproviders/testing/fake_igdb.h"

#include <utility>

#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

// Stands in for two endpoints, the token request and the games search, with a single loopback
// service. Both routes answer POST requests with a file from the igdb test data, and the option
// rewrites the provider's client, games base and token address so that its requests match those
// routes.
httpclient::testing::FakeServiceOptions fakeIGDBOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "igdb";
  return options;
}

namespace {
namespace fake_igdb_detail {

// A POST of path answered with file.
httpclient::testing::FakeRoute postRoute(std::string path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.method = "POST";
  route.file = std::move(file);
  return route;
}

}  // namespace fake_igdb_detail
}  // namespace

httpclient::testing::FakeRoute igdbTokenRoute(std::string file) {
  return fake_igdb_detail::postRoute("/oauth2/token", std::move(file));
}

httpclient::testing::FakeRoute igdbGamesRoute(std::string file) {
  return fake_igdb_detail::postRoute("/v4/games", std::move(file));
}

IGDBOption useFakeIGDB(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kIGDBTimeout, enrich::SameHostRedirectPolicy));
  const std::string origin = fake.origin();
  // Client and origin are captured by value, so the option keeps no reference to fake, and
  // providers given the same option share one client.
  return [client, origin](igdbProvider& p) {
    p.httpClient = client;
    // The base ends in "/v4", which the games route's "/v4/games" relies on.
    p.baseURL = origin + "/v4";
    p.tokenURL = origin + "/oauth2/token";
  };
}

}  // namespace orvane::mediaproviders::testing
