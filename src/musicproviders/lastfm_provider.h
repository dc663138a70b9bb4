// The Last.fm provider ("lastfm"): music artists, albums and tracks from the
// Last.fm web service, with the user's own API key, which the service takes
// in the query string. An artist gains its biography, tags as genres,
// listener and play counts, its Last.fm page, pictures and similar artists;
// an album its wiki text as a review, tags, page and covers; a track its
// weighted top tags, as the "folksonomy" attribute and one tag observation.
//
// Last.fm is asked to correct misspelt names ("autocorrect"), so an answer
// may be about another artist or album than the one asked for: its
// MusicBrainz identifier is only taken when the answer's names match the
// wanted ones (see lastFMSameName).
//
// Requests: at most one per call, bounded by the client's 10 s time-out and
// a 2 MiB answer, paced by the call's request pacer. A status other than 2xx
// or 404, and an answer holding a Last.fm error other than "not found", are
// errors; a 404 or an answer without a named record is not found. No error
// text holds the URL or the key.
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
#include "base/json.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public Last.fm web service: the origin and its API base.
inline constexpr std::string_view kLastFMOrigin = "https://ws.audioscrobbler.com";
inline constexpr std::string_view kLastFMBase = "https://ws.audioscrobbler.com/2.0";
inline constexpr std::chrono::seconds kLastFMTimeout{10};
// The most an answer may hold: 2 MiB.
inline constexpr int64_t kLastFMMaxBytes = 2 << 20;

struct lastFMProvider {
  std::string apiKey{};  // trimmed
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kLastFMBase};  // the service base, its "/2.0" path included
};

using LastFMOption = std::function<void(lastFMProvider&)>;

// One tag of an answer: its name and its count, a number or a numeric text
// (any other value weighs 0).
struct lastFMTag {
  std::string name{};
  base::JsonValue count{};
};

// One picture of an answer: its URL ("#text"); the size is not read.
struct lastFMImage {
  std::string text{};
};

// Read a tag or a picture object; a member of the wrong type fails naming
// it.
base::Error ReadJSON(const base::JsonValue& v, lastFMTag& out);
base::Error ReadJSON(const base::JsonValue& v, lastFMImage& out);

class LastFMProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit LastFMProvider(lastFMProvider record);

  // With a key, mode "music" and a non-blank title: "music.artist" by
  // artist.getInfo on the trimmed title, "music.album" by album.getInfo on
  // the attribute "artist" and the title, "music.track" by
  // track.getTopTags on the attribute "artist" and the attribute "title"
  // (else the title). An album or track without an artist is not found
  // without a request. Only http and https links and pictures are kept.
  // Errors: transport and pacer errors unchanged, "lastfm http status
  // <code>", "lastfm response too large", "lastfm api error <code>" for an
  // error the service answers in a 2xx body (with ": rate limit exceeded"
  // for its rate refusal, code 29), the decoding error of a malformed
  // answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music" when the provider has a key.
  bool ForMode(std::string_view mode) const override {
    return mode == "music" && !p_.apiKey.empty();
  }
  std::string ID() const override { return "lastfm"; }
  // Music artists, albums and tracks with a non-blank title, when the
  // provider has a key.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  lastFMProvider p_;
};

// A provider with the trimmed key, the guarded client and the public base,
// then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewLastFMProvider(
    std::string_view apiKey, const std::vector<LastFMOption>& options = {});

// One weighted tag ({"tag": trimmed name, "weight": count read by
// enrich::floatFromAny}) per tag with a non-blank name, in order; none is
// dropped for its weight. Empty when no tag has a name.
base::JsonArray weightedTagsFromLastFM(const std::vector<lastFMTag>& tags);

// The trimmed picture URLs that are http or https addresses, the last
// listed first (Last.fm lists its sizes from the smallest up).
std::vector<std::string> lastFMImages(const std::vector<lastFMImage>& images);

// Whether an answer's name is the wanted one: equal normalizeArtistName
// keys, an empty wanted key never matching.
bool lastFMSameName(std::string_view answered, std::string_view wanted);

}  // namespace orvane::musicproviders
