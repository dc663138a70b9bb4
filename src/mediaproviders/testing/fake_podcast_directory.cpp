// The loopback podcast directory; see fake_podcast_directory.h.
#include "mediaproviders/testing/fake_podcast_directory.h"

#include <utility>

#include "enrich/secure_client.h"

namespace orvane::mediaproviders::testing {

httpclient::testing::FakeServiceOptions fakePodcastDirectoryOptions() {
  httpclient::testing::FakeServiceOptions options;
  // A route file is named relative to this folder: "search.json" is
  // testdata/podcastdirectory/search.json.
  options.testdata = "podcastdirectory";
  return options;
}

httpclient::testing::FakeRoute podcastDirectorySearchRoute(std::string_view term,
                                                           std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = "/search";
  // Only term varies. The other three values are part of the match, so a provider that asks for a
  // limit other than 8 no longer hits this route.
  route.query = {
      {"entity", "podcast"}, {"limit", "8"}, {"media", "podcast"}, {"term", std::string(term)}};
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

PodcastDirectoryOption useFakePodcastDirectory(const httpclient::testing::FakeService& fake) {
  auto client = fake.client(
      enrich::SecureClientOptions(kPodcastDirectoryTimeout, enrich::SameHostRedirectPolicy));
  std::string url = fake.origin();
  // Captures copies, not fake itself, so the option can be kept and applied later. Both fields are
  // needed: the URL leads to the fake, the client may dial it.
  return [client, url](podcastDirectoryProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::mediaproviders::testing
