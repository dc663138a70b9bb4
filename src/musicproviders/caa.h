// Album artwork from the Cover Art Archive: the archive's listing of a
// release group's (else one release's) images becomes artwork entries, the
// first front image the cover and every other approved image a backdrop.
// Artwork is an extra: every failure only means no artwork.
//
// Thread safety: pure functions, and caaListing keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"
#include "musicproviders/musicbrainz_records.h"

namespace orvane::musicproviders {

inline constexpr std::string_view kCAASourceLabel = "Cover Art Archive";

// The largest picture of an image: the first non-blank of the 1200
// thumbnail, the full-size image, the 500 and the large thumbnail,
// trimmed, with a lower-case "http://" turned into "https://"; empty when
// all are blank.
std::string caaLargestURL(const caaImage& image);

// The entries of a listing in its order: the first front image with a URL
// as the cover, every other approved image with a URL as a backdrop.
std::vector<enrich::Art> artFromCAAImages(const std::vector<caaImage>& images);

// The entries of the listing at caaBase (trailing "/" removed), prefix
// ("/release-group/" or "/release/") and id as one path segment, fetched
// through client with ctx's request pacer. No request for a blank id or
// base; nothing for a failed request, a status outside 2xx, a body above
// 1 MiB or one that is not a listing.
std::vector<enrich::Art> caaListing(const base::Context& ctx, httpclient::Client& client,
                                    std::string_view caaBase, std::string_view userAgent,
                                    std::string_view prefix, std::string_view id);

}  // namespace orvane::musicproviders
