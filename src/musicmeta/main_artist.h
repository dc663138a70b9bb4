// One main-artist credit of a music album, the record shared by the catalogue
// (an album's `mainArtists` attribute), the import backfill and the music
// reconciliation.
#pragma once

#include <string>

namespace orvane::musicmeta {

// One main-artist credit of an album; stored as an object of the album's
// `mainArtists` array with the members mbid, name, creditedName and
// joinPhrase (empty optional members left out).
struct MusicMainArtist {
  std::string mbid{};
  std::string name{};
  std::string creditedName{};
  std::string joinPhrase{};

  friend bool operator==(const MusicMainArtist&, const MusicMainArtist&) = default;
};

}  // namespace orvane::musicmeta
