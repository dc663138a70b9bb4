// What a new user's online end-to-end test sets up beside its service
// stand-ins: secret settings sealed at rest, as the program seals them, and
// a TLS picture host standing in for a service's public image host.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "artphash/testing/pictures.h"
#include "base/crypto.h"
#include "base/error.h"
#include "graph/store.h"
#include "httpclient/testing/fake_service.h"
#include "secrets/sealer.h"
#include "server/server_options.h"

namespace orvane::server::testing {

// A sealer with a random key, bound to store (which borrows it: keep it
// for the store's life).
inline base::Result<std::unique_ptr<secrets::Sealer>> sealSecretSettings(graph::Store& store) {
  auto sealer = secrets::NewAESGCMSealer(base::RandomBytes(32));
  if (!sealer) return sealer.error();
  store.BindSecretSealer(sealer->get());
  return std::move(*sealer);
}

// The stand-in of one public image host: every GET under its path prefix
// answers a small black PNG, over TLS with a certificate for the host.
struct PictureHost {
  std::string host;
  httpclient::testing::TlsFiles tls;
  std::unique_ptr<httpclient::testing::FakeService> fake;

  // Sends the artwork store's downloads from the host here, trusting the
  // certificate.
  void route(ServerOptions::TestServices& services) const {
    const std::string origin = fake->origin();
    services.artworkConnectTo = {host + ":443:127.0.0.1:" + origin.substr(origin.rfind(':') + 1)};
    services.extraCAFile = tls.cert_pem;
  }
};

// A picture host for host serving under prefix, its certificate written in
// certDir.
inline PictureHost startPictureHost(const std::filesystem::path& certDir, std::string host,
                                    std::string prefix) {
  std::filesystem::create_directories(certDir);
  PictureHost out{.host = std::move(host)};
  out.tls = httpclient::testing::MakeSelfSignedCert(certDir.string(), {out.host});
  out.fake = std::make_unique<httpclient::testing::FakeService>(
      std::vector<httpclient::testing::FakeRoute>{{.path = std::move(prefix),
                                                   .body = artphash::testing::BlackPNG(60, 90),
                                                   .headers = {{"Content-Type", "image/png"}},
                                                   .prefix = true}},
      httpclient::testing::FakeServiceOptions{.tls = out.tls});
  return out;
}

}  // namespace orvane::server::testing
