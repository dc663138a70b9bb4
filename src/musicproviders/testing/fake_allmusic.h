// A loopback AllMusic web site for tests and benchmarks: its album and song
// pages over httpclient::testing::FakeService, served over TLS (the
// provider fetches only https addresses), with pages from
// testdata/allmusic/, and the provider option that points at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "httpclient/testing/fake_service.h"
#include "musicproviders/allmusic_provider.h"

namespace orvane::musicproviders::testing {

// The page at path ("/album/harbour-lights-mw0001") answered with file
// (e.g. "album.html") as text/html.
httpclient::testing::FakeRoute allMusicPageRoute(std::string path, std::string file);

// The site: a FakeService over TLS with a self-signed certificate kept in
// a temporary folder for the site's lifetime.
class FakeAllMusic {
 public:
  explicit FakeAllMusic(std::vector<httpclient::testing::FakeRoute> routes);
  ~FakeAllMusic();
  FakeAllMusic(const FakeAllMusic&) = delete;
  FakeAllMusic& operator=(const FakeAllMusic&) = delete;

  httpclient::testing::FakeService& service() { return *service_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const { return service_->origin(); }
  // Sends the provider's requests to this site, through a guarded client
  // that may dial it and trusts its certificate.
  AllMusicOption use() const;

 private:
  std::string certDir_;
  std::unique_ptr<httpclient::testing::FakeService> service_;
};

}  // namespace orvane::musicproviders::testing
