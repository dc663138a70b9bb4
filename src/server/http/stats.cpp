// The streaming-client tracker.
#include "server/http/stats.h"

#include <algorithm>

namespace orvane::server::stats {
namespace {

// A stall reported less than this long ago marks a client as struggling.
constexpr std::chrono::seconds kStallWindow{12};

}  // namespace

void WriteJSON(base::JsonWriter& w, const Health& v) {
  w.BeginObject();
  w.Member("status", v.status);
  w.Member("clients", v.clients);
  w.Member("struggling", v.struggling);
  w.Member("mbps", v.mbps);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const LatencyStat& v) {
  w.BeginObject();
  w.Member("count", v.count);
  w.Member("minMs", v.minMs);
  w.Member("medMs", v.medMs);
  w.Member("maxMs", v.maxMs);
  w.Member("spreadMs", v.spreadMs);
  w.EndObject();
}

// A rate or bufS of 0 is left out like an empty string, but latencyMs is written even at 0, so
// hasLatency tells a reader whether the latest heartbeat carried a latency.
void WriteJSON(base::JsonWriter& w, const Client& v) {
  w.BeginObject();
  w.Member("platform", v.platform);
  w.MemberOmitEmpty("delivery", v.delivery);
  w.MemberOmitEmpty("name", v.name);
  w.MemberOmitEmpty("ip", v.ip);
  w.Member("latencyMs", v.latencyMs);
  w.Member("hasLatency", v.hasLatency);
  w.MemberOmitEmpty("rate", v.rate);
  w.MemberOmitEmpty("bufS", v.bufS);
  w.Member("stalled", v.stalled);
  w.Member("paused", v.paused);
  w.EndObject();
}

Tracker::Tracker(std::chrono::nanoseconds window, int64_t maxClients, int64_t maxEver,
                 std::function<Clock::time_point()> now)
    : window_(window), maxClients_(maxClients), maxEver_(maxEver), now_(std::move(now)) {}

// The caller holds mu_, since c lives in clients_. The bound is inclusive: with a 30 s window, a
// client last seen exactly 30 s ago is still active.
bool Tracker::activeLocked(const client& c, Clock::time_point now) const {
  return now - c.lastSeen <= window_;
}

bool Tracker::stalledAt(const client& c, Clock::time_point now) {
  return c.lastStall && now - *c.lastStall < kStallWindow;
}

void Tracker::Heartbeat(std::string_view key, bool stalled, bool paused, bool hasLat,
                        std::string_view platform, double latMs) {
  if (key.empty()) return;
  // Read before locking, so the injected clock never runs under mu_.
  auto now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  std::string k(key);
  auto it = clients_.find(k);
  if (it == clients_.end()) {
    // Inactive records count against the limit until Health erases them. Known keys skip this
    // branch and are still updated when the map is full.
    if (static_cast<int64_t>(clients_.size()) >= maxClients_) return;
    client fresh;
    fresh.firstSeen = now;
    it = clients_.emplace(k, std::move(fresh)).first;
    // A key that finds ever_ full is tracked as a client but not counted by TotalUnique. A
    // returning key already in the set adds nothing.
    if (static_cast<int64_t>(ever_.size()) < maxEver_) ever_.insert(k);
  }
  client& c = it->second;
  c.lastSeen = now;
  c.paused = paused;
  // A report without a stall does not clear the last one; it expires by age in stalledAt.
  if (stalled) c.lastStall = now;
  c.hasLat = hasLat;
  // The old value stays for the roster, while hasLat = false keeps it out of LatencySpread.
  if (hasLat) c.lat = latMs;
  if (!platform.empty()) c.platform = std::string(platform);
}

// Neither creates a record nor renews lastSeen, so only heartbeats keep a client active. An empty
// delivery keeps the old text, but rate and bufS are overwritten even by 0.
void Tracker::Debug(std::string_view key, std::string_view delivery, double rate, double bufS) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(std::string(key));
  if (it == clients_.end()) return;
  if (!delivery.empty()) it->second.delivery = std::string(delivery);
  it->second.rate = rate;
  it->second.bufS = bufS;
}

void Tracker::Meta(std::string_view key, std::string_view address, std::string_view name) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(std::string(key));
  if (it == clients_.end()) return;
  if (!address.empty()) it->second.ip = std::string(address);
  if (!name.empty()) it->second.name = std::string(name);
}

int64_t Tracker::TotalUnique() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(ever_.size());
}

stats::Health Tracker::Health(bool live, int64_t kbps) {
  auto now = now_();
  stats::Health h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (!activeLocked(it->second, now)) {
        // erase returns the next valid iterator, so this path must not increment it again.
        it = clients_.erase(it);
        continue;
      }
      ++h.clients;
      if (stalledAt(it->second, now)) ++h.struggling;
      ++it;
    }
  }
  // kbps is taken as the rate of one client, paused ones included: 5000 kbps and 4 clients give 20
  // Mbps.
  h.mbps = static_cast<double>(kbps * h.clients) / 1000.0;
  if (!live || h.clients == 0) {
    h.status = "idle";
  } else if (h.struggling == 0) {
    // Below half is strain, half or more is congested. With 5 clients, 2 struggling give 4 < 5,
    // strain; 3 give 6 < 5, false, so congested.
    h.status = "good";
  } else if (2 * h.struggling < h.clients) {
    h.status = "strain";
  } else {
    h.status = "congested";
  }
  return h;
}

LatencyStat Tracker::LatencySpread() const {
  auto now = now_();
  std::vector<double> lats;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, c] : clients_) {
      if (c.hasLat && activeLocked(c, now)) lats.push_back(c.lat);
    }
  }
  LatencyStat s;
  // Must precede front() and back(), which are undefined on an empty vector.
  if (lats.empty()) return s;
  std::sort(lats.begin(), lats.end());
  auto n = lats.size();
  s.count = static_cast<int64_t>(n);
  s.minMs = lats.front();
  s.maxMs = lats.back();
  // The vector is sorted by now. Four values average indexes 1 and 2; five take index 2.
  s.medMs = n % 2 == 1 ? lats[n / 2] : (lats[n / 2 - 1] + lats[n / 2]) / 2;
  s.spreadMs = s.maxMs - s.minMs;
  return s;
}

std::vector<Client> Tracker::Roster() const {
  auto now = now_();
  // Client has no firstSeen, so the time travels beside it as the sort key, needed because an
  // unordered_map has no useful order.
  std::vector<std::pair<Clock::time_point, Client>> active;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, c] : clients_) {
      // Skips without erasing, so a client gone from the roster can still occupy a record.
      if (!activeLocked(c, now)) continue;
      Client out;
      out.platform = c.platform;
      out.delivery = c.delivery;
      out.name = c.name;
      out.ip = c.ip;
      out.latencyMs = c.lat;
      out.hasLatency = c.hasLat;
      out.rate = c.rate;
      out.bufS = c.bufS;
      out.stalled = stalledAt(c, now);
      out.paused = c.paused;
      active.emplace_back(c.firstSeen, std::move(out));
    }
  }
  std::stable_sort(active.begin(), active.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Client> roster;
  roster.reserve(active.size());
  for (auto& [seen, c] : active) roster.push_back(std::move(c));
  return roster;
}

}  // namespace orvane::server::stats
