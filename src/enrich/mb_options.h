// The MusicBrainz provider's record and option type, here so that other
// providers can take MusicBrainz options too. The record holds what such
// options may set; a fresh record has every field empty.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "httpclient/httpclient.h"

namespace orvane::enrich {

struct mbProvider {
  // The guarded outbound client; absent: the provider makes one (15 s) on
  // its first request.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string mbBase{};     // the web service: HTTPS origin and "/ws/2"
  std::string caaBase{};    // the Cover Art Archive's HTTPS origin, no path
  std::string userAgent{};  // the User-Agent of MusicBrainz requests
};

// Adjusts a MusicBrainz provider record.
using MBOption = std::function<void(mbProvider&)>;

}  // namespace orvane::enrich
