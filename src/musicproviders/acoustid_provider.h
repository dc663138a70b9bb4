// The AcoustID provider ("acoustid"): identifies a music track by its
// acoustic fingerprint. For a track that has a Chromaprint fingerprint and
// a duration but no MusicBrainz recording identifier yet, it asks the
// AcoustID lookup service which recordings match and answers with the best
// one's MusicBrainz identifier, the AcoustID track identifier and one
// observation carrying the match score.
//
// The client key travels only in the request body: it is never put into an
// address, and an error that would show it shows "***" in its place.
//
// Pacing: the provider names the bucket "acoustid" at kAcoustIDSpacing;
// the bucket itself (server/enrich/rate_buckets.h) widens that interval
// on refusals and narrows it again on answers, so the interval outlives
// any one provider object.
//
// Requests: at most one per call, a form POST bounded by the client's 15 s
// time-out and a 1 MiB answer, paced by the call's request pacer.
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

namespace orvane::musicproviders {

// The public origin of the AcoustID API and the lookup endpoint's path.
inline constexpr std::string_view kAcoustIDOrigin = "https://api.acoustid.org";
inline constexpr std::string_view kAcoustIDLookupPath = "/v2/lookup";
// The web site whose track pages the answered identifiers link to.
inline constexpr std::string_view kAcoustIDSite = "https://acoustid.org";
inline constexpr std::chrono::seconds kAcoustIDTimeout{15};
// The most a lookup answer may hold: 1 MiB.
inline constexpr int64_t kAcoustIDMaxBytes = 1 << 20;
// The shortest interval between two lookups, where the bucket starts.
inline constexpr std::chrono::seconds kAcoustIDSpacing{2};
// The lowest score of a result that may win.
inline constexpr double kAcoustIDMinScore = 0.55;

struct acoustidProvider {
  // The guarded client (15 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  // The lookup endpoint's full address.
  std::string baseURL = std::string(kAcoustIDOrigin) + std::string(kAcoustIDLookupPath);
  std::string key{};  // the client key, trimmed; empty disables the provider
  std::string userAgent = std::string(enrich::kUserAgent);
};

using AcoustIDOption = std::function<void(acoustidProvider&)>;

class AcoustIDProvider : public enrich::Provider,
                         public enrich::InputFilter,
                         public enrich::RateLimitedProvider {
 public:
  explicit AcoustIDProvider(acoustidProvider record);

  // "music.track" with a fingerprint and a duration and without a
  // MusicBrainz recording identifier (else not found, without a request):
  // the recording of the first result with the highest score of at least
  // kAcoustIDMinScore that names one, as "musicbrainz.recording" and
  // "acoustid" identifiers and an "acoustid"/"recording_mbid"
  // observation. A 404, a status other than "ok" and no such result are not
  // found. Errors: transport and pacer errors, "acoustid http status
  // <code>", "acoustid response too large", the decoding error of a
  // malformed answer; none of them shows the key.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for "music" while the provider has a key.
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "acoustid"; }
  // What Enrich would send a request for.
  bool WantsInput(const enrich::Input& in) const override;
  // The bucket "acoustid" at kAcoustIDSpacing.
  enrich::CallSpacing RateLimit() const override;

 private:
  acoustidProvider p_;
};

// A provider with the guarded client, the public lookup endpoint, the
// trimmed key and the build's User-Agent, then each option applied in order
// (empty ones skipped). The registry passes the configured key; a build
// carries none of its own.
std::shared_ptr<const enrich::Provider> NewAcoustIDProvider(
    std::string_view key, const std::vector<AcoustIDOption>& options = {});

}  // namespace orvane::musicproviders
