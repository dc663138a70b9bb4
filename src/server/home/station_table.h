// The fixed table of the five stations, in list order, the names their
// queues take once a decade or a genre is drawn, and their JSON form.
// Constant data and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::server::home {

// Which station a row is, for code that branches on it.
enum class Station { kLibrary, kDeepCuts, kTimeTravel, kRandomAlbum, kStyle };

// One row of the station table (JSON members id, name, subtitle, hue, kind).
struct StationDef {
  Station station;
  std::string_view id;
  std::string_view name;
  std::string_view subtitle;
  int64_t hue;
  std::string_view kind;  // "radio" or "queue"
};

inline constexpr std::array<StationDef, 5> kStations = {{
    {Station::kLibrary, "library", "Library Radio",
     "Your whole library on shuffle, steered by similarity", 230, "radio"},
    {Station::kDeepCuts, "deep-cuts", "Deep Cuts Radio", "Tracks you've never played", 200,
     "radio"},
    {Station::kTimeTravel, "time-travel", "Time Travel Radio",
     "A random decade from your collection", 120, "radio"},
    {Station::kRandomAlbum, "random-album", "Random Album Radio", "Whole albums, back to back", 90,
     "queue"},
    {Station::kStyle, "style", "Style Radio", "A random genre from your collection", 170, "radio"},
}};

// The station whose id is exactly id (the caller trims), or nullptr.
const StationDef* FindStation(std::string_view id);

// The time-travel queue's name for a decade: 1980 gives
// "Time Travel — 1980s".
std::string TimeTravelQueueName(int64_t decade);
// The style queue's name for a genre: "Style Radio — " then the genre.
std::string StyleQueueName(std::string_view genre);

// The five members of the station, inside an object the caller opens (a
// station with its hero adds heroEntityId after them).
void WriteStationMembers(base::JsonWriter& w, const StationDef& s);
// The station as one JSON object.
void WriteJSON(base::JsonWriter& w, const StationDef& s);

}  // namespace orvane::server::home
