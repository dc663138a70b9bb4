// The playback zone registry and the zone and command records.
#include "server/live/zones.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"

namespace orvane::server::live {

namespace {

// Counts bytes, not characters, and applies to the ID after trimming.
constexpr std::size_t kMaxZoneIDBytes = 128;

// Matched exactly, so callers must trim and lower-case an action before they ask.
constexpr std::array<std::string_view, 7> kZoneCommandActions = {
    "play", "pause", "next", "prev", "seek", "volume", "playqueue"};

// Marks the places where a zone leaves the locked maps: callers get their own copy and can use it
// after mu_ is released.
Zone copyOf(const Zone& z) { return z; }

}  // namespace

// The order of these calls is the member order on the wire.
void WriteJSON(base::JsonWriter& w, const Zone& z) {
  w.BeginObject();
  w.Member("id", z.id);
  w.Member("name", z.name);
  w.MemberOmitEmpty("capabilities", z.capabilities);
  w.MemberOmitEmpty("nowPlaying", z.nowPlaying);
  w.Member("connectedAt", z.connectedAt);
  w.Member("updatedAt", z.updatedAt);
  w.EndObject();
}

// Stops at the first member that fails. out may by then hold the earlier members, so a caller must
// not use it after an error.
base::Error ReadJSON(const base::JsonValue& data, ZoneRegistration& out) {
  if (!data.is_object()) return base::Error::New("json: zone is not an object");
  const auto& obj = data.get_object();
  if (auto err = base::ReadMember(obj, "id", out.id)) return err;
  if (auto err = base::ReadMember(obj, "name", out.name)) return err;
  if (auto err = base::ReadMember(obj, "capabilities", out.capabilities)) return err;
  return base::ReadMember(obj, "nowPlaying", out.nowPlaying);
}

void WriteJSON(base::JsonWriter& w, const ZoneCommand& c) {
  w.BeginObject();
  w.Member("id", c.id);
  w.Member("zoneId", c.zoneId);
  w.Member("action", c.action);
  w.Member("source", c.source);
  w.MemberOmitEmpty("sourceZoneId", c.sourceZoneId);
  w.MemberOmitEmpty("entityId", c.entityId);
  w.MemberOmitEmpty("ids", c.ids);
  // A position or volume of 0 is a real request, so only absence omits it.
  if (c.positionSec) w.Member("positionSec", *c.positionSec);
  if (c.volume) w.Member("volume", *c.volume);
  w.MemberOmitEmpty("queue", c.queue);
  w.MemberOmitEmpty("payload", c.payload);
  w.Member("issuedAt", c.issuedAt);
  w.EndObject();
}

bool isZoneCommandAction(std::string_view action) {
  return std::find(kZoneCommandActions.begin(), kZoneCommandActions.end(), action) !=
         kZoneCommandActions.end();
}

// For "zone" the result is 4 + 1 + 16 = 21 bytes, all from the alphabet that validZoneID accepts,
// so Register can pass a generated ID through the same check as a given one.
std::string newZoneID(std::string_view prefix) {
  // RandomBytes never returns without random bytes (the process stops
  // instead), so no weaker fallback identifier is ever needed.
  const std::string raw = base::RandomBytes(8);
  // The size is passed along because random bytes may include zero, which would end a C string
  // early.
  return std::string(prefix) + "-" +
         base::HexLower(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// Plain ASCII ranges keep the answer independent of the locale. Any byte of a multi-byte UTF-8
// character fails, as do spaces and slashes.
bool validZoneID(std::string_view id) {
  if (id.empty() || id.size() > kMaxZoneIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == ':' || ch == '-';
  });
}

std::vector<std::string> normalizeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : in) {
    std::string_view s = base::TrimSpace(std::string_view(raw));
    // The empty test comes first, so an empty text is not added to seen. emplace reports false for
    // a text already there: " seek ", "seek", "", "Seek" gives "seek", "Seek".
    if (s.empty() || !seen.emplace(s).second) continue;
    out.emplace_back(s);
  }
  return out;
}

// An empty function is replaced here, so now_ can be called without a check.
ZoneRegistry::ZoneRegistry(std::function<base::Time()> now)
    : now_(now ? std::move(now) : [] { return base::Time::Now(); }) {}

// Everything that can fail comes before the lock and before the first change to a map, so an error
// leaves the registry as it was.
base::Result<Zone> ZoneRegistry::Register(const std::shared_ptr<ZoneClient>& client,
                                          std::string_view rawId, std::string_view rawName,
                                          const std::vector<std::string>& capabilities,
                                          const base::JsonObject& nowPlaying) {
  if (!client) return base::Error::New("client required");
  std::string id(base::TrimSpace(rawId));
  if (id.empty()) id = newZoneID("zone");
  if (!validZoneID(id)) return base::Error::New("invalid zone id");
  const std::string name(base::TrimSpace(rawName));
  // The clock is a caller's function, so it runs before mu_ is taken.
  const base::Time now = now_();

  std::unique_lock lk(mu_);
  auto owned = clientZones_.find(client.get());
  // Only a zone under a different ID is dropped. With the same ID the entry must stay, because its
  // connectedAt is read below.
  if (owned != clientZones_.end() && owned->second != id) {
    // The zone goes first, since its key is read from the mapping that the next line erases.
    zones_.erase(owned->second);
    clientZones_.erase(owned);
  }
  base::Time connectedAt = now;
  if (auto existing = zones_.find(id); existing != zones_.end()) {
    auto previous = existing->second.client.lock();
    // When the owner is this same client, its mapping stays and is simply written again below.
    if (previous && previous.get() != client.get()) {
      // The other connection keeps running but owns no zone any more.
      clientZones_.erase(previous.get());
    }
    connectedAt = existing->second.zone.connectedAt;
  }
  Entry entry;
  entry.zone.id = id;
  entry.zone.name = name.empty() ? id : name;
  entry.zone.capabilities = normalizeStrings(capabilities);
  entry.zone.nowPlaying = nowPlaying;
  entry.zone.connectedAt = connectedAt;
  entry.zone.updatedAt = now;
  entry.client = client;
  // Copied before the move on the next line empties entry.
  Zone out = copyOf(entry.zone);
  zones_[id] = std::move(entry);
  // Both maps change under the one lock, so a reader sees the zone and its owner agree.
  clientZones_[client.get()] = id;
  return out;
}

std::optional<Zone> ZoneRegistry::UpdateNowPlaying(const ZoneClient* client,
                                                   const base::JsonObject& nowPlaying) {
  const base::Time now = now_();
  std::unique_lock lk(mu_);
  auto owned = clientZones_.find(client);
  if (owned == clientZones_.end()) return std::nullopt;
  auto it = zones_.find(owned->second);
  if (it == zones_.end()) {
    clientZones_.erase(owned);  // a stale mapping
    return std::nullopt;
  }
  // Replaces the whole object without merging. Name, capabilities and connectedAt stay as
  // registered.
  it->second.zone.nowPlaying = nowPlaying;
  it->second.zone.updatedAt = now;
  return copyOf(it->second.zone);
}

// Does nothing for a client without a zone, including one whose zone was taken over, since
// Register erased its mapping then.
void ZoneRegistry::unregisterClient(const ZoneClient* client) {
  std::unique_lock lk(mu_);
  auto owned = clientZones_.find(client);
  if (owned == clientZones_.end()) return;
  zones_.erase(owned->second);
  clientZones_.erase(owned);
}

// The shared lock covers only the copying; sorting works on the copies, so it does not hold up
// writers.
std::vector<Zone> ZoneRegistry::list() const {
  std::vector<Zone> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(zones_.size());
    for (const auto& [id, entry] : zones_) out.push_back(copyOf(entry.zone));
  }
  // IDs are unique map keys, so zones with equal names still get a fixed order.
  std::stable_sort(out.begin(), out.end(), [](const Zone& a, const Zone& b) {
    if (base::EqualFold(a.name, b.name)) return a.id < b.id;
    return base::ToLowerSimple(a.name) < base::ToLowerSimple(b.name);
  });
  return out;
}

// Counts entries without asking whether their owners still live, which target does check.
std::size_t ZoneRegistry::count() const {
  std::shared_lock lk(mu_);
  return zones_.size();
}

std::optional<ZoneRegistry::Target> ZoneRegistry::target(std::string_view rawId) const {
  const std::string_view id = base::TrimSpace(rawId);
  std::shared_lock lk(mu_);
  auto it = zones_.find(id);
  if (it == zones_.end()) return std::nullopt;
  // The shared pointer handed back keeps the owner alive after the lock is released, so the caller
  // can still deliver to it.
  auto client = it->second.client.lock();
  if (!client) return std::nullopt;
  return Target{copyOf(it->second.zone), std::move(client)};
}

}  // namespace orvane::server::live
