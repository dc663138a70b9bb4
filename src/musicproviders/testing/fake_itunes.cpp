// The loopback iTunes Search API; see fake_itunes.h.
#include "musicproviders/testing/fake_itunes.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

// Fixes the exact query values under which an album search and a song lookup are answered, and
// builds the option that sends an iTunesProvider to the service holding those routes.
httpclient::testing::FakeServiceOptions fakeITunesOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "itunes";
  return options;
}

httpclient::testing::FakeRoute iTunesSearchRoute(std::string_view term, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/search";
  // The entity and limit are part of the match along with the term, so a search asking for a limit
  // other than 8 does not fit this route.
  route.query = {{"entity", "album"}, {"limit", "8"}, {"term", std::string(term)}};
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

httpclient::testing::FakeRoute iTunesLookupRoute(int64_t collectionId, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/lookup";
  // Query values are text, so collection 1440 is matched as "1440".
  route.query = {{"id", std::to_string(collectionId)}, {"entity", "song"}, {"limit", "200"}};
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

ITunesOption useFakeITunes(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kITunesTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  return [client, url](iTunesProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
