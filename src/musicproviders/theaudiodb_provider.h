// The TheAudioDB provider ("theaudiodb"): biographies, album reviews,
// genres, styles, moods, years, artwork and web links of music artists and
// albums from TheAudioDB's JSON API. It searches an artist by its name and
// an album by its artist and title, and looks either up by a held
// TheAudioDB identifier (an artist also by its MusicBrainz identifier). It
// needs no key of the user's: the API's public key is a path segment, an
// option of the provider.
//
// Requests: at most one per call, bounded by the client's 12 s time-out
// and a 2 MiB answer, paced by the call's request pacer.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public origin of TheAudioDB's web site and API; also the root of the
// artist and album pages that identifiers link to.
inline constexpr std::string_view kTheAudioDBOrigin = "https://www.theaudiodb.com";
// The service's public API key, used when no other is set.
inline constexpr std::string_view kTheAudioDBDefaultKey = "123";
inline constexpr std::chrono::seconds kTheAudioDBTimeout{12};
// The most an answer may hold: 2 MiB.
inline constexpr int64_t kTheAudioDBMaxBytes = 2 << 20;

struct theAudioDBProvider {
  // The guarded client (12 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kTheAudioDBOrigin};  // an origin; the API lies under /api/v1/json/<key>
  std::string apiKey{kTheAudioDBDefaultKey};
};

using TheAudioDBOption = std::function<void(theAudioDBProvider&)>;

// Sets the API key segment; a blank key keeps the one already set.
TheAudioDBOption withTheAudioDBAPIKey(std::string key);

class TheAudioDBProvider : public enrich::Provider,
                           public enrich::InputFilter,
                           public enrich::ExactMetadataProvider {
 public:
  explicit TheAudioDBProvider(theAudioDBProvider record);

  // A search by name: "music.artist" by its title (the first artist whose
  // name equals it under normalizeArtistName), "music.album" by its
  // "artist" attribute and title (the first album whose title equals it
  // under normalizeTitle; a title without ASCII letters or digits matches
  // nothing). Found when the record yields anything; artwork only from
  // http or https addresses, links only as appendExternalURL accepts them.
  // A 404 is not found. Errors: pacer errors unchanged; a
  // failed request (transport, cancellation) with its identity but the text
  // "theaudiodb request failed: <detail>", never the address, whose path
  // holds the key; "theaudiodb http status <code>"; "theaudiodb response
  // too large"; the decoding error of a malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // A lookup by identifier: an artist or composer by its "theaudiodb"
  // identifier, else by its "musicbrainz.artist" or "musicbrainz" one; an
  // album only by its "theaudiodb" identifier. The first record answered
  // is taken. Errors as for Enrich.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "theaudiodb"; }
  // Music artists and albums with a title that is not blank.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  // The answer body of one paced GET of path under the API with query
  // (keys in byte order); nothing for a 404.
  base::Result<std::optional<std::string>> get(
      const base::Context& ctx, std::string_view path,
      const std::map<std::string, std::string>& query) const;

  theAudioDBProvider p_;
};

// A provider with the guarded client, the public origin and the public
// key, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewTheAudioDBProvider(
    const std::vector<TheAudioDBOption>& options = {});

// The pieces of a list text cut at every ",", ";" and "/": trimmed, blanks
// and case-insensitive repeats dropped, in order of first appearance.
std::vector<std::string> splitTADBValues(std::string_view text);

// Appends one artwork of kind per value that, trimmed, is an http or https
// address (other values are dropped): that address and the source label
// "TheAudioDB". No duplicate check.
void appendTADBArt(std::vector<enrich::Art>& art, std::string_view kind,
                   const std::vector<std::string_view>& values);

}  // namespace orvane::musicproviders
