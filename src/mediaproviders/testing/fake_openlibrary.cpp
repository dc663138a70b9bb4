// The loopback Open Library; see fake_openlibrary.h.
#include "mediaproviders/testing/fake_openlibrary.h"

#include <utility>

#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

// Serves the title search and the single work pages of Open Library from the openlibrary test data
// over a loopback service. The route builders must agree with the paths and query values the
// provider sends, and the option gives it the fake's origin and a client for it.
httpclient::testing::FakeServiceOptions fakeOpenLibraryOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "openlibrary";
  return options;
}

httpclient::testing::FakeRoute openLibrarySearchRoute(std::string_view title,
                                                      std::string_view author, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/search.json";
  route.query = {{"title", std::string(title)}, {"limit", "8"}};
  // With no author the key is left out, so the route does not ask for one.
  if (!author.empty()) route.query["author"] = std::string(author);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

httpclient::testing::FakeRoute openLibraryWorkRoute(std::string_view workId, std::string file) {
  httpclient::testing::FakeRoute route;
  // For example, "OL1W" gives "/works/OL1W.json".
  route.path = "/works/" + std::string(workId) + ".json";
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

OpenLibraryOption useFakeOpenLibrary(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kOpenLibraryTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  // Holds copies of the client and origin, not a reference to fake.
  return [client, url](openLibraryProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::mediaproviders::testing
