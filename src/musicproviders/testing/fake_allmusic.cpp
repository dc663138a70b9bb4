// The loopback AllMusic site; see fake_allmusic.h.
#include "musicproviders/testing/fake_allmusic.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "enrich/secure_client.h"
#include "httpclient/testing/test_server.h"

namespace orvane::musicproviders::testing {

// Ties a TLS page server to a temporary certificate folder: the constructor makes the folder, then
// the certificate, then the service, and the destructor undoes this in reverse order.
httpclient::testing::FakeRoute allMusicPageRoute(std::string path, std::string file) {
  httpclient::testing::FakeRoute route;
  route.path = std::move(path);
  route.method = "GET";
  route.file = std::move(file);
  return route;
}

FakeAllMusic::FakeAllMusic(std::vector<httpclient::testing::FakeRoute> routes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-allmusic-XXXXXX").string();
  // mkdtemp replaces the six X characters inside tmpl itself, so tmpl names the real folder only
  // after this call; a failure ends the process.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  certDir_ = tmpl;
  httpclient::testing::FakeServiceOptions options;
  options.testdata = "allmusic";
  options.contentType = "text/html; charset=utf-8";
  options.tls = httpclient::testing::MakeSelfSignedCert(certDir_);
  service_ = std::make_unique<httpclient::testing::FakeService>(std::move(routes), options);
}

FakeAllMusic::~FakeAllMusic() {
  // The service goes first, while its certificate folder still exists. The error_code form of
  // remove_all then reports a failed removal without throwing out of the destructor.
  service_.reset();
  std::error_code ec;
  std::filesystem::remove_all(certDir_, ec);
}

AllMusicOption FakeAllMusic::use() const {
  auto client = service_->client(
      enrich::SecureClientOptions(kAllMusicTimeout, enrich::SameHostRedirectPolicy));
  std::string url = service_->origin();
  return [client, url](allMusicProvider& p) {
    p.httpClient = client;
    p.baseURL = url;
  };
}

}  // namespace orvane::musicproviders::testing
