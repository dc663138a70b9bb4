// The ListenBrainz provider ("listenbrainz"): how much an album or a track
// is listened to. For an album that holds a MusicBrainz release-group
// identifier, or a track that holds a MusicBrainz recording identifier, it
// reads the listen and listener counts from the ListenBrainz statistics API
// and answers them with a popularity score from 0 to 1, as attributes and
// as observations. It never searches.
//
// Requests: at most one per call, bounded by the client's 10 s time-out and
// a 1 MiB answer, paced by the call's request pacer.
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

// The public origin of the ListenBrainz API.
inline constexpr std::string_view kListenBrainzOrigin = "https://api.listenbrainz.org";
inline constexpr std::chrono::seconds kListenBrainzTimeout{10};
// The most a statistics answer may hold: 1 MiB.
inline constexpr int64_t kListenBrainzMaxBytes = 1 << 20;

struct listenBrainzProvider {
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kListenBrainzOrigin};  // an origin, no path
};

using ListenBrainzOption = std::function<void(listenBrainzProvider&)>;

class ListenBrainzProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit ListenBrainzProvider(listenBrainzProvider record);

  // "music.album" by its release-group identifier, "music.track" by its
  // recording identifier, each only in UUID form (any other value is not
  // found, without a request). Found when the answer has a listen or a
  // listener count above 0: the attributes "listenbrainz_listens",
  // "listenbrainz_users" and "popularity" and three "popularity"
  // observations. A 404 is not found. Errors: transport and pacer errors
  // unchanged, "listenbrainz http status <code>", "listenbrainz response
  // too large", the decoding error of a malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "listenbrainz"; }
  // Music albums with a release-group identifier and music tracks with a
  // recording identifier (see musicBrainzReleaseGroupID and
  // enrich::musicBrainzRecordingID).
  bool WantsInput(const enrich::Input& in) const override;

 private:
  listenBrainzProvider p_;
};

// A provider with the guarded client and the public origin, then each
// option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewListenBrainzProvider(
    const std::vector<ListenBrainzOption>& options = {});

// The trimmed value of the first identifier whose provider, trimmed and
// lower case, is "musicbrainz.release_group" or "musicbrainz", even when
// that value is empty; empty when there is none.
std::string musicBrainzReleaseGroupID(const std::vector<core::ExternalID>& ids);

// The popularity score of listen and listener counts, 0 to 1: the listen
// share log1p(listens) / log1p(1,000,000), weighted 3:1 with the listener
// share log1p(listeners) / log1p(100,000) when there are listeners.
double normalizePopularity(double listens, double listeners);

}  // namespace orvane::musicproviders
