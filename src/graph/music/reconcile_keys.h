// The small shared rules of the music reconciliation over one row or one
// list of main-artist credits: the row keys (text key, album artist, track
// and album context keys, stable reconcile rank), the Various Artists
// tests, the display credit of main artists and the artist key of a credit
// list. Pure functions; keys compare byte by byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/music/reconcile_inputs.h"
#include "musicmeta/main_artist.h"

namespace orvane::graph {

// The Various Artists MusicBrainz artist id and name.
inline constexpr std::string_view kVariousArtistsMBID = "89ad4ac3-39f7-470e-963a-56509c546377";
inline constexpr std::string_view kVariousArtistsName = "Various Artists";

// The text key of a text: cleaned, lower-cased, compatibility-decomposed
// without non-spacing marks; letters and decimal digits kept, every run of
// anything else between them one space, none at either end.
std::string musicReconcileTextKey(std::string_view text);

// The row's album artist: its AlbumArtist trimmed, else the display credit
// of its main artists, else its Artist trimmed.
std::string musicReconcileAlbumArtist(const MusicReconcileTrack& row);

// The track context key (empty when the track number is not positive or a
// text key is empty) and the album context key (empty unless both its keys
// and the row's album id are non-empty), parts joined by zero bytes.
std::string musicTrackReconcileContextKey(const MusicReconcileTrack& row);
std::string musicAlbumReconcileContextKey(const MusicReconcileTrack& row);

// The stable reconcile rank: the smaller comes first in every last
// tie-break between rows, tracks or albums.
std::string stableMusicReconcileRank(const MusicReconcileTrack& row);

// Whether the trimmed name is "Various Artists" under simple case folding.
bool isVariousArtistsName(std::string_view name);
// Whether the credit's trimmed mbid is the Various Artists id, or its
// trimmed name is "Various Artists", under case folding.
bool isVariousArtists(const musicmeta::MusicMainArtist& credit);

// The display credit of main artists.
std::string musicMainArtistCredit(const std::vector<musicmeta::MusicMainArtist>& credits);

// The artist key of a credit list with name as fallback ("mbid:...",
// "credit:..." or "name:..."), and the MusicBrainz artist id when the key
// is one ("mbid:"), else empty.
struct MusicArtistKey {
  std::string key{};
  std::string mbid{};
};
MusicArtistKey musicMainArtistCreditIdentityKey(
    const std::vector<musicmeta::MusicMainArtist>& credits, std::string_view name);

}  // namespace orvane::graph
