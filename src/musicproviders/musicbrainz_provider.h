// The MusicBrainz provider ("musicbrainz", mode "music"): identifies and
// describes music tracks, albums and artists through the MusicBrainz web
// service (JSON, version 2), with album artwork from the Cover Art Archive.
//
// An entity that carries a MusicBrainz identifier is looked up by it and
// never searched; a search hit counts only when it matches the entity's own
// title and artist (for an artist, its name), otherwise nothing is found.
// Every request is a GET of a JSON answer of at most 1 MiB through the
// guarded client, paced by the pacer of the call's context (a 503 or 429
// answer thus pauses the service's bucket and comes back as an error, never
// as nothing found). Errors are plain texts: "musicbrainz http status
// <code>", "musicbrainz response too large", or the transport's or
// decoder's error.
//
// Requests per call: an album found by search at most three searches, one
// release listing and two Cover Art Archive listings; a track at most two
// searches and one lookup; an artist one search and one lookup.
//
// Thread safety: read-only after construction but for the client made on
// first use (under its lock); any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/mb_options.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"
#include "musicproviders/musicbrainz_records.h"

namespace orvane::musicproviders {

// The public bases of the two services.
inline constexpr std::string_view kMusicBrainzBase = "https://musicbrainz.org/ws/2";
inline constexpr std::string_view kCoverArtArchiveBase = "https://coverartarchive.org";

// The time-out of one request and the most an answer may hold (1 MiB).
inline constexpr std::chrono::seconds kMusicBrainzTimeout{15};
inline constexpr int64_t kMusicBrainzMaxBytes = 1 << 20;

// Search answer sizes asked for.
inline constexpr std::string_view kRecordingSearchLimit = "8";
inline constexpr std::string_view kReleaseGroupSearchLimit = "5";
inline constexpr std::string_view kArtistSearchLimit = "6";
inline constexpr std::string_view kReleaseListingLimit = "5";

class MusicBrainzProvider final : public enrich::Provider,
                                  public enrich::ExactMetadataProvider,
                                  public enrich::InputFilter {
 public:
  explicit MusicBrainzProvider(enrich::mbProvider record);

  // Mode "music" only; a done context gives its error. "music.album",
  // "music.track" and "music.artist" are looked up by their MusicBrainz
  // identifier or else searched; every other type is nothing found.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // The same lookups by held identifier, never a search: nothing found
  // for an entity without one.
  base::Result<enrich::Outcome> EnrichExact(const base::Context& ctx,
                                            const enrich::Input& in) const override;
  bool ForMode(std::string_view mode) const override { return mode == "music"; }
  std::string ID() const override { return "musicbrainz"; }
  // "music.album", "music.track" and "music.artist", whatever the mode.
  bool WantsInput(const enrich::Input& in) const override;

  // The record's User-Agent trimmed, or enrich::kUserAgent when blank.
  std::string effectiveUserAgent() const;

  // The recording identifier of the first acceptable hit of the searches
  // for the input's title and artist; empty when none (no request for a
  // blank title or artist). A failed query moves on to the next; its error
  // comes back only when no hit was accepted.
  base::Result<std::string> searchRecording(const base::Context& ctx,
                                            const enrich::Input& in) const;
  // The first confident pick of the release-group queries for title and
  // artist; nothing when none, or the last failure when a query failed.
  base::Result<std::optional<mbReleaseGroup>> searchReleaseGroup(const base::Context& ctx,
                                                                 std::string_view title,
                                                                 std::string_view artist) const;
  // The Cover Art Archive entries of the release group, else of the
  // release (at most two listings).
  std::vector<enrich::Art> caaArtwork(const base::Context& ctx, std::string_view releaseGroupID,
                                      std::string_view releaseID) const;

 private:
  template <typename T>
  base::Error getJSON(const base::Context& ctx, std::string_view path,
                      const std::map<std::string, std::string>& query, T& out) const;
  httpclient::Client& client() const;

  base::Result<enrich::Outcome> enrichTrack(const base::Context& ctx,
                                            const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichAlbum(const base::Context& ctx,
                                            const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichAlbumByID(const base::Context& ctx,
                                                std::string_view id) const;
  base::Result<enrich::Outcome> enrichArtist(const base::Context& ctx,
                                             const enrich::Input& in) const;
  base::Result<enrich::Outcome> enrichArtistExact(const base::Context& ctx,
                                                  std::string_view id) const;
  std::optional<mbRelease> releaseDetailForGroup(const base::Context& ctx,
                                                 std::string_view id) const;
  // The release's labels, credits and identifier, the tracklist when asked
  // for, and the artwork of group and release.
  void addReleaseAndArtwork(const base::Context& ctx, enrich::Result& result,
                            const std::string& groupID, bool withTracklist) const;

  enrich::mbProvider p_;  // its httpClient is not used: client_ is
  mutable std::mutex clientMu_;
  mutable std::shared_ptr<httpclient::Client> client_;  // guarded by clientMu_
};

// A provider with the guarded client (15 s), the public bases and
// enrich::kUserAgent, then each non-empty option applied in order.
std::shared_ptr<const enrich::Provider> NewMusicBrainzProvider(
    const std::vector<enrich::MBOption>& options = {});

}  // namespace orvane::musicproviders
