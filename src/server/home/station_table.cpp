// The station table's look-up, queue names and JSON form.
#include "server/home/station_table.h"

#include <fmt/format.h>

namespace orvane::server::home {

// Finds rows of the fixed table by exact id, names drawn queues and writes a station as JSON; the
// pointers it returns aim at static rows, so no caller frees them.
const StationDef* FindStation(std::string_view id) {
  for (const StationDef& s : kStations) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::string TimeTravelQueueName(int64_t decade) {
  return fmt::format("Time Travel \u2014 {}s", decade);
}

std::string StyleQueueName(std::string_view genre) {
  return "Style Radio \u2014 " + std::string(genre);
}

void WriteStationMembers(base::JsonWriter& w, const StationDef& s) {
  w.Key("id");
  w.String(s.id);
  w.Key("name");
  w.String(s.name);
  w.Key("subtitle");
  w.String(s.subtitle);
  w.Key("hue");
  w.Int(s.hue);
  w.Key("kind");
  w.String(s.kind);
}

void WriteJSON(base::JsonWriter& w, const StationDef& s) {
  w.BeginObject();
  // Sharing the member writer keeps both JSON forms to the same keys and order.
  WriteStationMembers(w, s);
  w.EndObject();
}

}  // namespace orvane::server::home
