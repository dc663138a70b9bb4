// The Deezer provider ("deezer"): music artists and albums from Deezer's
// public web API, which needs no key. An artist is searched by name (or
// read by its Deezer identifier) and answered with its photos, fan count,
// album count and up to eight related artists; an album is searched by
// title and artist and answered with its genres, label, year, cover and
// its track list in the shared reference form ("mbTracklist").
//
// Requests: each one paced by the call's request pacer under "deezer",
// bounded by the client's 10 s time-out and a 1 MiB answer. A status other
// than 2xx or 404, and an answer holding an "error" object, are errors; a
// 404 or an empty answer is not found.
//
// Thread safety: read-only after construction; any number of calls may run
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::musicproviders {

// The public origin of the Deezer API.
inline constexpr std::string_view kDeezerOrigin = "https://api.deezer.com";
// The web site whose artist and album pages the identifiers link to.
inline constexpr std::string_view kDeezerSiteOrigin = "https://www.deezer.com";
inline constexpr std::chrono::seconds kDeezerTimeout{10};
// The most one answer may hold: 1 MiB.
inline constexpr int64_t kDeezerMaxBytes = 1 << 20;
// The most related artists an artist answer lists.
inline constexpr std::size_t kDeezerMaxRelated = 8;

struct deezerProvider {
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kDeezerOrigin};  // an origin, no path
};

using DeezerOption = std::function<void(deezerProvider&)>;

// One artist as the API lists it; absent members read as empty or 0.
struct deezerArtist {
  int64_t id = 0;
  std::string name{};
  int64_t nbFan = 0;         // "nb_fan"
  int64_t nbAlbum = 0;       // "nb_album"
  std::string pictureXL{};   // "picture_xl"
  std::string pictureBig{};  // "picture_big"
};

// Reads an artist object; a member of the wrong type fails naming it.
base::Error ReadJSON(const base::JsonValue& v, deezerArtist& out);

class DeezerProvider : public enrich::Provider,
                       public enrich::InputFilter,
                       public enrich::ExactMetadataProvider {
 public:
  explicit DeezerProvider(deezerProvider record);

  // Mode "music" only: "music.artist" by an artist search on the trimmed
  // title, "music.album" by an album search on the attribute "title" (or
  // the title) and the attribute "artist"; an album that already holds a
  // "deezer.album" or "musicbrainz.release_group" identifier is not looked
  // up. Errors: pacer, transport and decoding errors unchanged, "deezer
  // http status <code>", "deezer response too large", "deezer api error
  // <code>: <message>".
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // An artist of mode "music" by its "deezer.artist" (then "deezer")
  // identifier, a positive decimal number; anything else is not found
  // without a request. Errors as Enrich.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "deezer"; }
  // Music artists and albums; mode and title are not looked at.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  deezerProvider p_;
};

// A provider with the guarded client and the public origin, then each
// option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewDeezerProvider(
    const std::vector<DeezerOption>& options = {});

// Whether a picture URL stands for a missing picture: it holds "/artist//"
// or "images/artist/ ".
bool isDeezerBlankImage(std::string_view url);

// Among the artists whose normalizeArtistName key is that of name (an
// empty key never matches), the one with the most fans, the earlier listed
// on equal counts; none when no artist matches.
std::optional<deezerArtist> pickDeezerArtist(const std::vector<deezerArtist>& artists,
                                             std::string_view name);

}  // namespace orvane::musicproviders
