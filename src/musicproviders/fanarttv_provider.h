// The fanart.tv provider ("fanarttv"): artwork of music artists and albums
// that already carry a MusicBrainz identifier. An artist gains photos,
// backgrounds, logos and banners; an album gains covers and disc art. It
// needs the user's fanart.tv API key, which the service takes in the query
// string. It never searches and answers artwork only.
//
// Requests: at most one per call, bounded by the client's 10 s time-out and
// a 2 MiB answer, paced by the call's request pacer.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public fanart.tv web service: the origin and its API path.
inline constexpr std::string_view kFanartTVOrigin = "https://webservice.fanart.tv";
inline constexpr std::string_view kFanartTVBase = "https://webservice.fanart.tv/v3";
inline constexpr std::chrono::seconds kFanartTVTimeout{10};
// The most an answer may hold: 2 MiB.
inline constexpr int64_t kFanartTVMaxBytes = 2 << 20;
// The source label of every artwork the provider answers.
inline constexpr std::string_view kFanartTVSourceLabel = "fanart.tv";

struct fanartProvider {
  std::string apiKey{};  // trimmed
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kFanartTVBase};  // the service base, its "/v3" path included
};

using FanartTVOption = std::function<void(fanartProvider&)>;

class FanartTVProvider : public enrich::Provider,
                         public enrich::InputFilter,
                         public enrich::ExactMetadataProvider {
 public:
  explicit FanartTVProvider(fanartProvider record);

  // Music artists and albums by their MusicBrainz identifier (see
  // fanartLookupID), which must be a UUID; anything else is not found
  // without a request. An artist answers "photo" (artistthumb), "fanart"
  // (artistbackground), "logo" (musiclogo, then hdmusiclogo) and "banner"
  // (artistbanner) artwork; an album answers "cover" (albumcover) and
  // "clearart" (cdart) of the answer's entry for the requested identifier
  // only. Only http and https image URLs are kept. Found when any artwork
  // is left; a 404 is not found. Errors: transport and pacer errors
  // unchanged, "fanart.tv http status <code>", "fanart.tv response too
  // large", the decoding error of a malformed answer; never the URL or the
  // key.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // The same as Enrich.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override {
    return Enrich(ctx, in);
  }
  // True for exactly "music" when the provider has a key.
  bool ForMode(std::string_view mode) const override {
    return mode == "music" && !p_.apiKey.empty();
  }
  std::string ID() const override { return "fanarttv"; }
  // Music artists and albums, with a key, whose lookup identifier is a
  // UUID.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  fanartProvider p_;
};

// A provider with the trimmed key, the guarded client and the public base,
// then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewFanartTVProvider(
    std::string_view apiKey, const std::vector<FanartTVOption>& options = {});

// The identifier an entity is looked up by: for "music.artist" the first
// non-blank value (enrich::externalValue) of "musicbrainz.artist",
// "musicbrainz.release_group" and "musicbrainz"; for "music.album" the
// first of "musicbrainz.release_group" and "musicbrainz" (never the
// artist's); empty for any other type or when there is none.
std::string fanartLookupID(const enrich::Input& in);

}  // namespace orvane::musicproviders
