// The MusicBrainz provider's option type, so that other providers can take
// MusicBrainz options too. The record holds what such options may set;
// a fresh record has every field empty.
#pragma once

#include <functional>
#include <string>

namespace orvane::enrich {

struct mbProvider {
  std::string userAgent{};  // the User-Agent of MusicBrainz requests
};

// Adjusts a MusicBrainz provider record.
using MBOption = std::function<void(mbProvider&)>;

}  // namespace orvane::enrich
