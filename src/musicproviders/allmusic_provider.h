// The AllMusic provider ("allmusic"): the mood and theme labels of a music
// album or track, read from its public AllMusic web page. It never
// searches: the page address must already be known, from the input
// attribute "allmusic_url" or an "allmusic" identifier. It is off unless
// the owner enables it; while disabled it serves no mode.
//
// Requests: at most one per call, only to an https address on the
// configured AllMusic origin (redirects included), bounded by the client's
// 15 s time-out and a 2 MiB page, paced by the call's request pacer. A 404
// is not found; a 403 or 429 is a quota error (kErrProviderQuota); every
// other status outside 2xx is an error.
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
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public origin of the AllMusic web site.
inline constexpr std::string_view kAllMusicOrigin = "https://www.allmusic.com";
inline constexpr std::chrono::seconds kAllMusicTimeout{15};
// The most one page may hold: 2 MiB.
inline constexpr int64_t kAllMusicMaxBytes = 2 << 20;
// The most label links read from one page, per list.
inline constexpr std::size_t kAllMusicMaxLinks = 64;

// The link-address patterns of the two label lists (RE2 syntax, matched
// ignoring letter case, no capturing group): addresses that begin with
// "/mood/" or "/moods/", and with "/theme/" or "/themes/".
inline constexpr std::string_view kAllMusicMoodLinks = "/(?:mood|moods)/";
inline constexpr std::string_view kAllMusicThemeLinks = "/(?:theme|themes)/";

struct allMusicProvider {
  bool enabled = false;
  // The guarded client (15 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kAllMusicOrigin};  // an https origin, no path
};

using AllMusicOption = std::function<void(allMusicProvider&)>;

class AllMusicProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit AllMusicProvider(allMusicProvider record);

  // Enabled, "music.album" or "music.track" of the mode "music", with a
  // page address (allMusicURL); anything else is not found without a
  // request. Found when the page links to a mood or a theme: the
  // attributes "moods" and "themes" (each only when not empty), lists of
  // labels in page order. Errors: transport and pacer errors unchanged,
  // "allmusic http status <code>" (wrapping enrich::kErrProviderQuota for
  // 403 and 429), "allmusic response too large".
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music", and only when enabled.
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "allmusic"; }
  // Enabled, a music album or track, and a page address.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  allMusicProvider p_;
};

// A provider with the flag, the guarded client and the public origin, then
// each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewAllMusicProvider(
    bool enabled, const std::vector<AllMusicOption>& options = {});

// Whether url may be fetched from the site at origin: it parses as an
// absolute URL with the scheme https (any letter case), no user
// information, and the host (any letter case) and port of origin.
bool allMusicAddressAllowed(std::string_view origin, std::string_view url);

// The page address of in on the site at origin, or empty text: the
// attribute "allmusic_url" (trimmed) when allMusicAddressAllowed; else the
// first identifier of kind "allmusic" (any letter case) that gives an
// allowed address, a value beginning with "http://" or "https://" as it
// stands, any other value trimmed of white space and of leading and
// trailing "/" and put after origin (without trailing "/") and one "/"; an
// identifier whose value is then empty is passed over.
std::string allMusicURL(std::string_view origin, const enrich::Input& in);

// The labels of the anchors in page whose address matches linkPattern
// (kAllMusicMoodLinks, kAllMusicThemeLinks) right after the opening quote
// of href: at most the first kAllMusicMaxLinks such anchors, each label the
// link text through htmlUnescape and trimmed, taken unless it is empty,
// repeats an earlier label ignoring letter case, or the anchor (lower
// case) lacks requiredWord (when not empty). Labels in page order.
std::vector<std::string> extractAllMusicList(std::string_view page, std::string_view linkPattern,
                                             std::string_view requiredWord);

// text with "&amp;", "&#39;", "&quot;" and "&nbsp;" replaced by "&", "'",
// a double quote and a blank, in one pass from the left; every other
// character reference stays as written.
std::string htmlUnescape(std::string_view text);

}  // namespace orvane::musicproviders
