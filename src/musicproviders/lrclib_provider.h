// The LRCLIB provider ("lrclib"): the lyrics of a music track. It asks the
// LRCLIB lyrics service by track name, artist, album and duration and
// answers the plain and the time-synced (LRC) lyrics as one lyric with a
// content hash, and whether the track is instrumental (as attributes and an
// observation). It needs no key.
//
// Requests: at most one per call, bounded by the client's 10 s time-out and
// a 2 MiB answer, paced by the call's request pacer. A 404 is not found; any
// other status outside 2xx is an error.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public origin of the LRCLIB service.
inline constexpr std::string_view kLRCLIBOrigin = "https://lrclib.net";
inline constexpr std::chrono::seconds kLRCLIBTimeout{10};
// The most one answer may hold: 2 MiB.
inline constexpr int64_t kLRCLIBMaxBytes = 2 << 20;

struct lrclibProvider {
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kLRCLIBOrigin};  // an origin, no path
};

using LRCLIBOption = std::function<void(lrclibProvider&)>;

class LRCLIBProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit LRCLIBProvider(lrclibProvider record);

  // "music.track" only, with a track name and the attribute "artist"
  // (lrclibQuery); anything else is not found without a request. Found
  // when the answer holds lyrics or says the track is instrumental: a
  // lyric (provider "lrclib", trimmed plain and LRC texts, the lyricHash
  // of both as received, the track's MusicBrainz recording identifier) and
  // the attribute "hasLyrics" (false for an instrumental track); for an
  // instrumental track the attributes "instrumental" and "vocal" and one
  // "lyrics"/"instrumental" observation. A 404 or an answer with none of
  // them is not found. Errors: transport and pacer errors unchanged,
  // "lrclib http status <code>", "lrclib response too large", the decoding
  // error of a malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "lrclib"; }
  // Exactly the entities of type "music.track".
  bool WantsInput(const enrich::Input& in) const override;

 private:
  lrclibProvider p_;
};

// A provider with the guarded client and the public origin, then each
// option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewLRCLIBProvider(
    const std::vector<LRCLIBOption>& options = {});

// The query of a track: "track_name" (the attribute "title", else the
// title, trimmed), "artist_name" (the attribute "artist"), "album_name"
// (the attribute "album", only when not blank) and "duration" (the
// attribute "duration_sec" as a number, rounded to whole seconds, only
// when above 0 and finite). Empty when the track name or the artist is
// blank.
std::map<std::string, std::string> lrclibQuery(const enrich::Input& in);

// The content hash of lyric texts: SHA-256 over each text's bytes followed
// by one zero byte, in order, as 64 lower-case hexadecimal characters.
std::string lyricHash(const std::vector<std::string_view>& texts);

}  // namespace orvane::musicproviders
