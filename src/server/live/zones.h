// Playback zones: players (as a rule open web clients) that announced
// themselves over their live-hub connection so that the household can see
// what they play and send them remote-control commands. The registry lives
// in memory inside the hub: each connection owns at most one zone, each zone
// ID belongs to at most one connection, and a zone goes with its
// connection.
//
// Thread safety: ZoneRegistry is safe from any thread; mu_ guards both maps.
// Every result is a copy, so callers never share the stored lists and
// objects. The hub never holds its own lock while it calls the registry.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::server::live {

// One registered zone as clients see it.
struct Zone {
  std::string id;
  std::string name;                       // the ID when none was given
  std::vector<std::string> capabilities;  // left out when empty
  base::JsonObject nowPlaying;            // left out when empty
  base::Time connectedAt;                 // first registration of this ID, kept across owners
  base::Time updatedAt;                   // last registration or now-playing update
};
void WriteJSON(base::JsonWriter& w, const Zone& z);

// The zone member ("zone" or "registerZone") of a hub message; every member
// optional.
struct ZoneRegistration {
  std::string id;
  std::string name;
  std::vector<std::string> capabilities;
  base::JsonObject nowPlaying;
};
// Fails when data is not an object or a member has the wrong type.
base::Error ReadJSON(const base::JsonValue& data, ZoneRegistration& out);

// A remote-control command for one zone: the data of a "zone.command" frame.
struct ZoneCommand {
  std::string id;      // "cmd-" and 16 lower-case hexadecimal characters
  std::string zoneId;  // trimmed
  std::string action;  // one of zoneCommandActions, lower-cased
  std::string source;  // "api" when the request gave none
  std::string sourceZoneId;
  std::string entityId;
  std::vector<std::string> ids;
  std::optional<double> positionSec;
  std::optional<double> volume;
  std::vector<std::string> queue;
  base::JsonObject payload;
  base::Time issuedAt;
};
void WriteJSON(base::JsonWriter& w, const ZoneCommand& c);

// The actions a zone command may carry. The server checks only the action;
// what the other members mean for it is the player's business.
bool isZoneCommandAction(std::string_view action);

// prefix, "-" and the 16 lower-case hexadecimal characters of 8 random
// bytes ("zone" for zones, "cmd" for commands).
std::string newZoneID(std::string_view prefix);
// Trimmed, 1 to 128 bytes of A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool validZoneID(std::string_view trimmedId);
// Every text trimmed, empty ones and exact duplicates dropped, first
// appearance kept.
std::vector<std::string> normalizeStrings(const std::vector<std::string>& in);

// What owns a zone: a live-hub connection. The registry only compares and
// hands back owners; the hub knows what they are.
class ZoneClient {
 public:
  virtual ~ZoneClient() = default;
};

class ZoneRegistry {
 public:
  // now gives the registration and update times; empty: the system clock.
  explicit ZoneRegistry(std::function<base::Time()> now = nullptr);
  ZoneRegistry(const ZoneRegistry&) = delete;
  ZoneRegistry& operator=(const ZoneRegistry&) = delete;

  // Registers (or re-registers) client's zone; an empty ID gets a generated
  // one. A zone of the same ID owned by another connection moves to client
  // and keeps its connectedAt; a zone client owned under another ID goes.
  // Errors: "client required", "invalid zone id" (nothing changes).
  base::Result<Zone> Register(const std::shared_ptr<ZoneClient>& client, std::string_view id,
                              std::string_view name, const std::vector<std::string>& capabilities,
                              const base::JsonObject& nowPlaying);
  // Replaces the now-playing object of client's zone (an empty object
  // clears it); nullopt when client owns no zone.
  std::optional<Zone> UpdateNowPlaying(const ZoneClient* client,
                                       const base::JsonObject& nowPlaying);
  // Removes client's zone, when it owns one.
  void unregisterClient(const ZoneClient* client);
  // Every zone, by name without regard to case, equal names by ID.
  std::vector<Zone> list() const;
  std::size_t count() const;
  // The zone of id (trimmed) and its owner; nullopt when there is no such
  // zone or its owner is gone.
  struct Target {
    Zone zone;
    std::shared_ptr<ZoneClient> client;
  };
  std::optional<Target> target(std::string_view id) const;

 private:
  struct Entry {
    Zone zone;
    std::weak_ptr<ZoneClient> client;
  };
  const std::function<base::Time()> now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> zones_;       // guarded by mu_
  std::map<const ZoneClient*, std::string> clientZones_;  // guarded by mu_
};

}  // namespace orvane::server::live
