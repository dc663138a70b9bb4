// The living home's material: one record per listening profile and UTC day
// (LivingData), built from the catalogue by living_build.h, kept by
// living_home.h and ranked on every visit by living_cards.h. A record is
// never changed after it is built; visits share it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "core/catalog.h"
#include "graph/playstate/play_events.h"

namespace orvane::server::home {

// The listening of one entity for one profile (seconds, plays, last):
// graph::PlayEvents::ProfileListening says what each counts.
using LivingStat = graph::ListeningFigures;

// One music genre that may become an item of "Genres for You".
struct LivingGenreCandidate {
  std::string id;
  std::string name;
  std::string artist;  // an artist whose picture may show the genre; may be empty
  std::string top;     // the genre's root (itself for a root)
  int64_t count = 0;   // the albums the subtitle counts
  double affinity = 0;
  // The entity whose picture the item shows, chosen when the record is
  // built; empty when none has artwork.
  std::string artworkEntityId;

  friend bool operator==(const LivingGenreCandidate&, const LivingGenreCandidate&) = default;
};

// The music genres of a profile's record.
struct LivingGenreData {
  std::vector<LivingGenreCandidate> candidates;
  // Root genre id -> the artist of the row with the most direct albums
  // under that root among the rows that name one.
  std::map<std::string, std::string> bestArt;
};

// One film or series genre.
struct LivingVideoGenre {
  std::string id;
  std::string name;
  std::string art;    // the smallest id (text order) of the genre's titles
  int64_t count = 0;  // distinct titles in the genre

  friend bool operator==(const LivingVideoGenre&, const LivingVideoGenre&) = default;
};

// The four candidate pools' entity types and sizes (a pool holds up to
// three times its size).
inline constexpr std::string_view kLivingPoolTypes[] = {"music.album", "music.artist",
                                                        "movies.movie", "tv.show"};
int64_t livingPoolSize(std::string_view entityType);

// A profile's living data for one UTC day.
struct LivingData {
  std::string day;  // "2025-03-01"
  // Entity id -> the profile's listening; only the pools' entities are kept.
  std::unordered_map<std::string, LivingStat> stats;
  std::set<std::string> favorite;
  // Entity type -> candidates, for exactly the four pool types.
  std::map<std::string, std::vector<core::Entity>, std::less<>> pools;
  LivingGenreData genres;
  // "movies" and "tv" -> their genres.
  std::map<std::string, std::vector<LivingVideoGenre>, std::less<>> videoGenres;
  // The pools' entities and the video genres' title pictures that have
  // artwork; artworkKnown is false when a check failed (the cards then do
  // not say).
  std::set<std::string> withArtwork;
  bool artworkKnown = true;

  // True when all four pools are empty.
  bool poolsEmpty() const;
};

using LivingDataPtr = std::shared_ptr<const LivingData>;

}  // namespace orvane::server::home
