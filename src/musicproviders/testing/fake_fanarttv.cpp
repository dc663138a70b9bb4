// The loopback fanart.tv web service; see fake_fanarttv.h.
#include "musicproviders/testing/fake_fanarttv.h"

#include "enrich/secure_client.h"

namespace orvane::musicproviders::testing {

namespace {

// Fills in the GET route that both image lookups share; the artist and album functions differ in
// the path they pass, and useFakeFanartTV hands the provider a base that matches those paths.
httpclient::testing::FakeRoute fanartMusicRoute(std::string path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

}  // namespace

httpclient::testing::FakeServiceOptions fakeFanartTVOptions() {
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "fanarttv";
  return options;
}

httpclient::testing::FakeRoute fanartArtistRoute(std::string_view id, std::string file) {
  return fanartMusicRoute("/v3/music/" + std::string(id), std::move(file));
}

httpclient::testing::FakeRoute fanartAlbumRoute(std::string_view id, std::string file) {
  // Albums sit one level below artists: an id of "abc" gives "/v3/music/albums/abc" here and
  // "/v3/music/abc" for an artist.
  return fanartMusicRoute("/v3/music/albums/" + std::string(id), std::move(file));
}

FanartTVOption useFakeFanartTV(const httpclient::testing::FakeService& fake) {
  auto client =
      fake.client(enrich::SecureClientOptions(kFanartTVTimeout, enrich::SameHostRedirectPolicy));
  // The version is part of the base, and the routes above carry the same "/v3" prefix, so the two
  // must change together.
  std::string url = fake.origin() + "/v3";
  return [client, url](fanartProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
