// The Discogs provider ("discogs"): release notes, genres and styles,
// formats, the community rating, labels, credits, images and links of music
// albums, and the profile, links, name variations and photos of music
// artists and composers, from the Discogs web API.
//
// Two ways in: an exact lookup of the release, master or artist whose
// Discogs identifier the entity already holds (no token needed), or, with a
// personal token, a search by title (artists and composers by name, albums
// by title and the "artist" attribute) followed by the lookup of the best
// result.
//
// Requests: at most two per call (a search and one lookup, or a master and
// its main release), each paced by the call's request pacer, bounded by the
// client's 12 s time-out and a 2 MiB answer. The token travels only in the
// Authorization header, never in the URL.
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

// The public origin of the Discogs API.
inline constexpr std::string_view kDiscogsOrigin = "https://api.discogs.com";
// The web site that page links point to when an answer names none.
inline constexpr std::string_view kDiscogsWebOrigin = "https://www.discogs.com";
// The web site's page of an object of that kind ("release", "master",
// "artist") and number.
std::string discogsPageURL(std::string_view kind, int64_t id);
inline constexpr std::chrono::seconds kDiscogsTimeout{12};
// The most one answer may hold: 2 MiB.
inline constexpr int64_t kDiscogsMaxBytes = 2 << 20;
// The spacing of calls with and without a personal token.
inline constexpr std::chrono::milliseconds kDiscogsSpacingWithToken{1100};
inline constexpr std::chrono::milliseconds kDiscogsSpacingWithoutToken{2600};

struct discogsProvider {
  std::string token{};  // trimmed; empty: exact lookups only
  // The guarded client (12 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL{kDiscogsOrigin};  // an origin, no path
};

using DiscogsOption = std::function<void(discogsProvider&)>;

class DiscogsProvider : public enrich::Provider,
                        public enrich::InputFilter,
                        public enrich::ExactMetadataProvider,
                        public enrich::RateLimitedProvider,
                        public enrich::VersionedProvider {
 public:
  explicit DiscogsProvider(discogsProvider record);

  // Music only. An entity holding a Discogs identifier (discogsExactID) is
  // looked up exactly, as EnrichExact does; otherwise, with a token and a
  // non-blank title, artists and composers are searched by name and albums
  // by title and their "artist" attribute (none: not found, no request).
  // The best search result (highest score, the first of equals; a score of
  // 0 is no match, and an album result whose title does not match scores 0
  // whatever its artist) is then looked up. A 404 of any request is not found.
  // Errors: transport and pacer errors unchanged, "discogs http status
  // <code>", "discogs response too large", the decoding error of a
  // malformed answer.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // The lookup by the held identifier only; not found without one. Answers
  // and errors as Enrich.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  // True for exactly "music".
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "discogs"; }
  // Music albums, artists and composers that hold a Discogs identifier, or,
  // with a token, have a non-blank title.
  bool WantsInput(const enrich::Input& in) const override;
  // The API's host name, lower case; 1.1 s apart with a token, 2.6 s
  // without.
  enrich::CallSpacing RateLimit() const override;
  std::string ProviderVersion() const override { return "2"; }

 private:
  base::Result<std::optional<std::string>> get(
      const base::Context& ctx, std::string_view path,
      const std::map<std::string, std::string>& query) const;
  base::Result<enrich::Outcome> releaseByID(const base::Context& ctx, int64_t id) const;
  base::Result<enrich::Outcome> masterByID(const base::Context& ctx, int64_t id) const;
  base::Result<enrich::Outcome> artistByID(const base::Context& ctx, int64_t id,
                                           std::string_view fallbackName,
                                           std::string_view comparedName) const;
  base::Result<enrich::Outcome> searchArtist(const base::Context& ctx,
                                             const enrich::Input& in) const;
  base::Result<enrich::Outcome> searchRelease(const base::Context& ctx, const enrich::Input& in,
                                              std::string_view artist) const;

  discogsProvider p_;
};

// A provider with the trimmed token, the guarded client and the public
// origin, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewDiscogsProvider(
    std::string_view token, const std::vector<DiscogsOption>& options = {});

enum class DiscogsKind { release, master, artist };

struct DiscogsRef {
  DiscogsKind kind = DiscogsKind::release;
  int64_t id = 0;

  friend bool operator==(const DiscogsRef&, const DiscogsRef&) = default;
};

// The Discogs object an entity names among its identifiers. Identifiers
// whose provider (trimmed, lower case, "_", "-" and " " read as ".") is
// "discogs.release", "discogs.master", "discogs.artist" or "discogs" are
// read, their value and then their URL: a positive number, "r123", "m123" or
// "a123" (any case), or a path holding "release/123", "masters/123",
// "artist/123" and the like. The provider's kind wins over the reference's,
// which wins over the entity's own kind (albums: release; artists and
// composers: artist). Releases and masters count only for "music.album",
// artists only for "music.artist" and "music.composer"; the first number of
// each kind is kept. The release, else the master, else the artist; nothing
// when none is held.
std::optional<DiscogsRef> discogsExactID(const enrich::Input& in);

// Discogs markup as plain text: HTML character references decoded, line
// ends made "\n", link tags replaced by their text (or their URL when
// open), "[a=Name]" by the name, "[a12]", "[r12]", "[m12]" and "[l12]" by
// "artist 12", "release 12", "master 12" and "label 12", formatting tags
// ([b], [i], [u], [s], [quote], [code], [spoiler]) removed; every line's
// white space runs made one space and the line trimmed, leading and
// trailing blank lines dropped and runs of blank lines made one.
std::string cleanDiscogsText(std::string_view text);

}  // namespace orvane::musicproviders
