// Records of the library-wide home rails, the listening statistics and the
// artist recommendations (the reads are members of EntityReads,
// graph/reads/entity_reads.h). Their JSON member names are part of the
// HTTP API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/catalog.h"

namespace orvane::graph {

// One item of a played rail or of the on-this-day rail.
struct PlayedRailItem {
  core::Entity entity{};
  std::string lastPlayedAt{};  // the newest counted event's text, as stored
  int64_t playCount = 0;       // counted events (rails), credits (artists)
  int64_t yearsAgo = 0;        // on this day only: this year minus the year added
  // Whether the entity has artwork, when the route asked (the reads leave
  // it unset): the client asks for no picture where there is none.
  std::optional<bool> hasArt{};

  friend bool operator==(const PlayedRailItem&, const PlayedRailItem&) = default;
};

// Listened seconds of one artist or album (entity set) or genre (name set).
struct ListeningStatEntry {
  std::optional<core::Entity> entity{};
  std::string name{};
  double seconds = 0;
  std::optional<bool> hasArt{};  // as PlayedRailItem's, for the entity

  friend bool operator==(const ListeningStatEntry&, const ListeningStatEntry&) = default;
};

// The three lists of the listening statistics, each by seconds descending.
struct ListeningStatLists {
  std::vector<ListeningStatEntry> artists{};
  std::vector<ListeningStatEntry> albums{};
  std::vector<ListeningStatEntry> genres{};

  friend bool operator==(const ListeningStatLists&, const ListeningStatLists&) = default;
};

// An unplayed album artist that shares genres with played ones.
struct RecommendedArtist {
  core::Entity entity{};
  std::vector<std::string> reasons{};  // up to three played artists' names, byte order
  std::optional<bool> hasArt{};        // as PlayedRailItem's

  friend bool operator==(const RecommendedArtist&, const RecommendedArtist&) = default;
};

void WriteJSON(base::JsonWriter& w, const PlayedRailItem& v);
void WriteJSON(base::JsonWriter& w, const ListeningStatEntry& v);
void WriteJSON(base::JsonWriter& w, const RecommendedArtist& v);

}  // namespace orvane::graph
