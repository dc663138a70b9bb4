// The iTunes Search provider ("itunes"): finds a music album in Apple's
// keyless iTunes Search API and answers its collection identifier, primary
// genre, year, a large cover and the album's songs as the reference
// tracklist (attribute "mbTracklist", entries of kind "itunes.track").
//
// Requests: one album search by artist and title (a second one by the
// first artist of a credit such as "A feat. B" when the first finds
// nothing), then one song lookup of the matched collection; each bounded by
// the client's 15 s time-out and a 2 MiB answer, and each paced on its own
// by the call's request pacer.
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

// The public origin of the iTunes Search API.
inline constexpr std::string_view kITunesOrigin = "https://itunes.apple.com";
inline constexpr std::chrono::seconds kITunesTimeout{15};
// The most a search or lookup answer may hold: 2 MiB.
inline constexpr int64_t kITunesMaxBytes = 2 << 20;

struct iTunesProvider {
  // The guarded client (15 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kITunesOrigin};  // an origin, no path
};

using ITunesOption = std::function<void(iTunesProvider&)>;

class ITunesProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit ITunesProvider(iTunesProvider record);

  // A "music.album" of mode "music" that holds no "deezer.album",
  // "itunes.album" or "musicbrainz.release_group" identifier, by its title
  // (attribute "title", else the input's title) and its attribute
  // "artist", both without zero-width characters; anything else is not
  // found, without a request. The first search result by the same artist
  // (normalizeArtistName) whose name, without a trailing " - Single" and
  // then " - EP", fits the title (its normalizeTitle key contains the
  // title's, or either key begins with the other; an empty key never fits)
  // is found: the identifier "itunes.album", the genre, the year, the cover
  // (http(s) only) and the songs of the collection when there are any.
  // A 404 is nothing (no album, or no songs). Errors: transport and pacer
  // errors unchanged, "itunes http status <code>", "itunes response too
  // large", the decoding error of a malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "itunes"; }
  // Only the entity type "music.album" (mode and title are not looked at).
  bool WantsInput(const enrich::Input& in) const override { return in.entityType == "music.album"; }

 private:
  iTunesProvider p_;
};

// A provider with the guarded client and the public origin, then each
// option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewITunesProvider(
    const std::vector<ITunesOption>& options = {});

// The large picture of an artwork URL: the URL trimmed, with its first
// "100x100bb" replaced by "1200x1200bb"; a URL without it comes back only
// trimmed, an empty one empty.
std::string itunesHighResArt(std::string_view url);

}  // namespace orvane::musicproviders
