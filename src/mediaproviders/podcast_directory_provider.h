// The podcast directory provider ("podcastdirectory"): podcasts of the
// "podcasts" mode from Apple's keyless iTunes Search interface (media type
// podcast). A title search brings at most eight shows; the best by title
// alone gives the genres, the host, the feed address, the episode count,
// the latest release date, the cover, the directory identifier and links.
//
// Only http and https addresses of the answer are kept: a feed address of
// another scheme gives neither the "feedUrl" attribute nor the feed link,
// a show page of another scheme neither the Apple Podcasts link nor an
// address on the identifier, and a cover of another scheme no artwork.
//
// Requests: one search, bounded by the client's 10 s time-out and a 1 MiB
// answer and paced by the call's request pacer. Errors: transport, pacer
// and context errors unchanged, "podcast directory http status <code>" (a
// 404 included), "podcast directory response too large", the decoding
// error of an answer that is not JSON or has a member of the wrong type.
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
#include "enrich/secure_client.h"
#include "httpclient/httpclient.h"

namespace orvane::mediaproviders {

// The public origin of the directory's search.
inline constexpr std::string_view kPodcastDirectoryOrigin = "https://itunes.apple.com";
inline constexpr std::chrono::seconds kPodcastDirectoryTimeout{10};
// The most one answer may hold: 1 MiB.
inline constexpr int64_t kPodcastDirectoryMaxBytes = 1 << 20;

struct podcastDirectoryProvider {
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kPodcastDirectoryOrigin};  // an origin, no path
  std::string userAgent{enrich::kUserAgent};
};

using PodcastDirectoryOption = std::function<void(podcastDirectoryProvider&)>;

class PodcastDirectoryProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit PodcastDirectoryProvider(podcastDirectoryProvider record);

  // An input WantsInput refuses is not found, without a request. Otherwise
  // the search and the choice of a show by titleScore of its name (80 for
  // an equal name, 30 for one containing the title; the earlier of equal
  // scores): none scoring at least 20, or one without a collection
  // identifier, is not found.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "podcasts".
  bool ForMode(std::string_view mode) const override { return mode == "podcasts"; }
  std::string ID() const override { return "podcastdirectory"; }
  // A show ("podcasts.podcast") of the mode "podcasts" with a title that
  // is not blank.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  podcastDirectoryProvider p_;
};

// A provider with the guarded client, the public origin and the enrichment
// User-Agent, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewPodcastDirectoryProvider(
    std::vector<PodcastDirectoryOption> options = {});

}  // namespace orvane::mediaproviders
