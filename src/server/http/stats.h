// Streaming-client statistics: an in-memory tracker of the clients that
// reported in recently (heartbeats and client events), from which the
// status route derives a health verdict, a bandwidth estimate, the spread
// of client latencies and a roster. Nothing is stored; a restart starts
// empty.
//
// Thread safety: every operation takes mu_ for its whole run and is safe
// from any thread; nothing calls out while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace orvane::server::stats {

using Clock = std::chrono::steady_clock;

// The whole server's streaming verdict.
struct Health {
  std::string status;  // "idle", "good", "strain" or "congested"
  int64_t clients = 0;
  int64_t struggling = 0;
  double mbps = 0;
};

struct LatencyStat {
  int64_t count = 0;
  double minMs = 0;
  double medMs = 0;
  double maxMs = 0;
  double spreadMs = 0;
};

// One roster entry.
struct Client {
  std::string platform;
  std::string delivery;
  std::string name;
  std::string ip;
  double latencyMs = 0;
  bool hasLatency = false;
  double rate = 0;
  double bufS = 0;
  bool stalled = false;
  bool paused = false;
};

void WriteJSON(base::JsonWriter& w, const Health& v);
void WriteJSON(base::JsonWriter& w, const LatencyStat& v);
void WriteJSON(base::JsonWriter& w, const Client& v);

class Tracker {
 public:
  // A client whose last report is older than window is inactive. At most
  // maxClients records and maxEver distinct keys are held. now is the
  // monotonic clock (tests inject their own).
  Tracker(std::chrono::nanoseconds window, int64_t maxClients, int64_t maxEver,
          std::function<Clock::time_point()> now = Clock::now);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Records a report; an empty key is ignored, a new key beyond maxClients
  // records is dropped.
  void Heartbeat(std::string_view key, bool stalled, bool paused, bool hasLat,
                 std::string_view platform, double latMs);
  // Delivery details of a known client; unknown keys are ignored.
  void Debug(std::string_view key, std::string_view delivery, double rate, double bufS);
  // Address and name of a known client; unknown keys are ignored.
  void Meta(std::string_view key, std::string_view address, std::string_view name);
  // Distinct keys ever recorded (up to maxEver).
  int64_t TotalUnique() const;
  // Removes inactive clients and judges the rest.
  stats::Health Health(bool live, int64_t kbps);
  LatencyStat LatencySpread() const;
  // Active clients, oldest first; empty when none.
  std::vector<Client> Roster() const;

 private:
  struct client {
    Clock::time_point firstSeen;
    Clock::time_point lastSeen;
    std::optional<Clock::time_point> lastStall;
    double lat = 0;
    bool hasLat = false;
    bool paused = false;
    std::string platform;
    std::string delivery;
    double rate = 0;
    double bufS = 0;
    std::string ip;
    std::string name;
  };

  bool activeLocked(const client& c, Clock::time_point now) const;
  static bool stalledAt(const client& c, Clock::time_point now);

  const std::chrono::nanoseconds window_;
  const int64_t maxClients_;
  const int64_t maxEver_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, client> clients_;  // guarded by mu_
  std::unordered_set<std::string> ever_;             // guarded by mu_
};

}  // namespace orvane::server::stats
