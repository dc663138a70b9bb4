// Cover Art Archive artwork; see caa.h.
#include "musicproviders/caa.h"

#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "wikimedia/access.h"

namespace orvane::musicproviders {

namespace {

// This is 1,048,576 bytes, the limit caaListing passes to the fetch for one listing.
constexpr int64_t kCAAMaxBytes = 1 << 20;

}  // namespace

std::string caaLargestURL(const caaImage& image) {
  // Pointers keep the candidates in order of preference without copying them; only the chosen one
  // becomes a new string.
  for (const std::string* candidate : {&image.thumbnails.size1200, &image.image,
                                       &image.thumbnails.size500, &image.thumbnails.large}) {
    auto url = base::TrimSpace(*candidate);
    if (url.empty()) continue;
    if (url.starts_with("http://")) return "https://" + std::string(url.substr(7));
    return std::string(url);
  }
  return "";
}

std::vector<enrich::Art> artFromCAAImages(const std::vector<caaImage>& images) {
  std::vector<enrich::Art> out;
  bool haveCover = false;
  for (const auto& image : images) {
    std::string url = caaLargestURL(image);
    if (url.empty()) continue;
    std::string kind;
    // The URL test above comes first, so a front image without an address does not use up the
    // cover. The cover needs no approval, but later front images do: with three fronts of which
    // only the second is approved, the first is the cover, the second a backdrop and the third is
    // dropped.
    if (image.front && !haveCover) {
      haveCover = true;
      kind = std::string(core::kArtworkKindCover);
    } else if (image.approved) {
      kind = std::string(core::kArtworkKindBackdrop);
    } else {
      continue;
    }
    enrich::Art art;
    art.kind = std::move(kind);
    art.path = std::move(url);
    art.caption = std::string(base::TrimSpace(image.comment));
    art.sourceLabel = std::string(kCAASourceLabel);
    out.push_back(std::move(art));
  }
  return out;
}

std::vector<enrich::Art> caaListing(const base::Context& ctx, httpclient::Client& client,
                                    std::string_view caaBase, std::string_view userAgent,
                                    std::string_view prefix, std::string_view id) {
  auto base = base::TrimSpace(caaBase);
  auto key = base::TrimSpace(id);
  if (base.empty() || key.empty()) return {};
  base = base::TrimTrailingSlashes(base);
  const std::string url = std::string(base) + std::string(prefix) + enrich::escapePathSegment(key);
  // The archive is another service than MusicBrainz: its listings ride on
  // the paced MusicBrainz call and take no slot of that bucket.
  const base::Context unpaced = enrich::WithRequestPacer(ctx, nullptr);
  auto body = wikimedia::fetchWikiBody(unpaced, &client, url, std::string(userAgent),
                                       "coverartarchive", kCAAMaxBytes);
  if (!body) return {};
  caaListingResponse listing;
  // FromJSON returns an error value that tests true on failure, so a body that does not decode
  // ends as no artwork.
  if (base::FromJSON(*body, listing)) return {};
  return artFromCAAImages(listing.images);
}

}  // namespace orvane::musicproviders
