// The offline music provider ("localmusic"): music albums and artists
// enriched from the local MusicBrainz and Discogs indexes, without any
// network call.
//
// An album is matched to a MusicBrainz release group (and release), with
// its own tracks as evidence when the pipeline handed them over, and to a
// Discogs release; it gains their identifiers, genres, labels, catalogue
// number, release date, primary type, year, the main artists whose
// identifiers the index confirms and the release's tracklist. An artist is
// read from either index by its identifier or, without one, by a name that
// is not ambiguous; it gains biography, real name, type, dates, origin,
// genres and identifiers.
//
// Nothing is reported as an error: a missing or unready index and failed
// lookups read as nothing found.
//
// Thread safety: no state of its own; any number of calls may run at once
// (each store lookup takes that store's read lock for its own run only).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "discogsds/store.h"
#include "enrich/provider.h"
#include "enrich/tracklist.h"
#include "mbds/rows.h"
#include "mbds/store.h"
#include "mbds/trackhints.h"

namespace orvane::musicproviders {

// The input attribute the pipeline puts an album's own tracks under.
inline constexpr std::string_view kLocalAlbumTracksAttr = "localAlbumTracks";

// One main artist of an album whose credit the MusicBrainz index checked.
// JSON: {"mbid", "name", "creditedName", "joinPhrase"}, every member but
// "name" left out when empty.
struct LocalMainArtist {
  std::string mbid{};  // kept only when the credited name belongs to it
  std::string name{};
  std::string creditedName{};
  std::string joinPhrase{};

  friend bool operator==(const LocalMainArtist&, const LocalMainArtist&) = default;
};

base::JsonObject localMainArtistValue(const LocalMainArtist& a);

class localMusicProvider final : public enrich::Provider, public enrich::InputFilter {
 public:
  // Either store may be null; with both null the provider serves no mode.
  localMusicProvider(std::shared_ptr<discogsds::Store> discogs, std::shared_ptr<mbds::Store> mb)
      : discogs_(std::move(discogs)), mb_(std::move(mb)) {}

  // Never an error. "music.album" and "music.artist" are looked up in the
  // ready indexes; every other type, and a lookup that finds nothing, is
  // nothing found.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // "music", when the provider holds at least one store (ready or not).
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "localmusic"; }
  // "music.album" and "music.artist".
  bool WantsInput(const enrich::Input& in) const override;

  // The main artists of credits, in order: credits with a blank name are
  // dropped, and an identifier is kept only when the MusicBrainz index
  // holds that artist and the credited name (else the name) is its name or
  // one of its aliases.
  std::vector<LocalMainArtist> verifiedMainArtists(
      const base::Context& ctx, const std::vector<mbds::ArtistCredit>& credits) const;

 private:
  // Readiness is asked afresh before every use: an index may appear, or be
  // swapped, while the provider lives.
  bool discogsReady() const { return discogs_ && discogs_->Ready(); }
  bool mbReady() const { return mb_ && mb_->Ready(); }

  std::optional<enrich::Result> enrichAlbum(const base::Context& ctx,
                                            const enrich::Input& in) const;
  std::optional<enrich::Result> enrichArtist(const base::Context& ctx,
                                             const enrich::Input& in) const;
  // Sets "mainArtists" from the verified credits; false when none is left.
  bool setMainArtists(const base::Context& ctx, enrich::Result& r,
                      const std::vector<mbds::ArtistCredit>& credits) const;
  // Whether a name may stand for more than one artist: by the MusicBrainz
  // index when it is ready, else when it is one word shorter than 5
  // characters.
  bool artistNameAmbiguous(const base::Context& ctx, std::string_view name) const;

  std::shared_ptr<discogsds::Store> discogs_;
  std::shared_ptr<mbds::Store> mb_;
};

std::shared_ptr<const enrich::Provider> NewLocalMusicProvider(
    std::shared_ptr<discogsds::Store> discogs, std::shared_ptr<mbds::Store> mb);

// The album's own tracks from the input attribute "localAlbumTracks": one
// hint per object of the JSON list that has a title (the text under
// "title", else "Title", that is not blank; trimmed), its disc, position
// and length from the first member present among "disc", "Disc"; "pos",
// "Pos", "trackNo", "track_no"; "lengthMs", "LengthMs", "length_ms" (a
// number in any form, cut toward zero; a present member that reads as 0
// still wins). Anything but a list gives no hints.
std::vector<mbds::TrackHint> localAlbumTrackHints(const base::JsonObject& attrs);

// The tracklist entries of a release's tracks: those with a recording
// identifier (trimmed, not blank), in order, with the trimmed title and
// the provider "musicbrainz.recording".
std::vector<enrich::MBTracklistEntry> mbTracklistEntries(const std::vector<mbds::Track>& tracks);

}  // namespace orvane::musicproviders
