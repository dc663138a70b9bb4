// The station track pool: what the five stations draw their queues and
// hero pictures from, kept in memory so that no request orders the
// catalogue at random.
//
// Build reads the catalogue (graph/reads/station_pool_rows.h) on one
// snapshot and keeps, per playable track, its rowid and a played bit, plus
// the tracks of each decade and of each frequent genre, each album's tracks
// in run order, and the hero candidates. A queue draws uniformly from the
// tracks that match its station, then reloads those tracks in one query
// (dropping any no longer playable); a hero is drawn from the kept
// candidate lists. The answers are those of the library-wide reads:
//   - "library": up to 60 distinct playable tracks in random order;
//   - "deep-cuts": the same among tracks no play event names;
//   - "time-travel": a decade drawn among the decades (1900 or later) of at
//     least three albums, named "Time Travel — <decade>s", then up to 60
//     tracks held by an album of that decade; no decade: no tracks, the
//     station's own name;
//   - "random-album": five distinct albums with a playable track, walked
//     in the order drawn, each album's tracks in disc then track order
//     (tracks without a number after the numbered ones), until 60;
//   - "style": a genre drawn among the album genres (grouped trimmed and
//     without letter case) that five album rows carry, named
//     "Style Radio — <genre>", then up to 60 tracks held by an album of
//     that genre; no genre: no tracks, the station's own name.
// Heroes: "library" the hero artist with the most plays on entities
// credited to it; "deep-cuts" a random hero artist without such a play;
// "random-album" a random album with artwork; the others a random hero
// artist (graph/reads/station_pool_rows.h says what a hero artist is).
//
// Use: make one pool per store at start, call Build off the request path at
// start and after each music import, MarkPlayed for each play event committed, and
// Queue / Hero on requests. Until the first Build succeeds ready() is false
// and Queue and Hero answer nullopt: the caller then runs the catalogue's
// own reads. The pool knows nothing of access rights: the caller narrows
// what it answers to what the caller may see.
//
// Thread safety: every call is safe from any thread. Builds run one at a
// time (a second waits for the first); requests keep drawing from the last
// built pool meanwhile, and play events marked during a build are kept in
// the new one. mu_ guards the built state; draws hold it for microseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::graph {
class Store;
struct StationPoolRows;
}  // namespace orvane::graph

namespace orvane::server::home {

// One drawn track: its rowid and the hash of its id (the reload drops a
// row whose id no longer matches).
struct DrawnTrack {
  int64_t rowid = 0;
  uint64_t idHash = 0;
};

// What a station drew: the queue's name and its tracks in queue order.
struct StationDraw {
  std::string name{};
  std::vector<DrawnTrack> tracks{};
};

// A station's queue as a request answers it (before access narrowing).
struct StationQueue {
  std::string name{};
  std::vector<core::Entity> tracks{};
};

class StationPool {
 public:
  // Tracks a station queue holds at most, and albums an album run draws.
  static constexpr size_t kQueueTracks = 60;
  static constexpr size_t kRunAlbums = 5;

  // Borrows store, which must outlive the pool.
  explicit StationPool(graph::Store& store);
  ~StationPool();
  StationPool(const StationPool&) = delete;
  StationPool& operator=(const StationPool&) = delete;

  // Reads the catalogue and replaces the pool with what it found; the old
  // pool answers until then. A read error (or ctx ending) is returned and
  // leaves the old pool (or none) in place.
  base::Error Build(const base::Context& ctx);
  // True once a Build succeeded.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // Records one play event (of any type) on the entity: a track of the pool
  // is played from now on, and each hero artist it credits gains a play.
  // Other entities are ignored. Call it once per event, after the event is
  // committed: a Build whose snapshot began later reads the event itself,
  // one that began earlier keeps the mark. Before the first Build it does
  // nothing unless a Build is running (which keeps it).
  void MarkPlayed(std::string_view entityId);

  // The station's draw (see above) with rng; nullopt when the pool is not
  // ready or no station has the id.
  std::optional<StationDraw> Draw(std::string_view stationId, std::mt19937_64& rng) const;
  // Draw, then the drawn tracks as they are now, in one query
  // (graph::ReadStationTracks): a track deleted or no longer playable since
  // the build is left out, so a queue may hold fewer tracks. nullopt as for
  // Draw; a query error is returned.
  base::Result<std::optional<StationQueue>> Queue(const base::Context& ctx,
                                                  std::string_view stationId,
                                                  std::mt19937_64& rng) const;
  // The id of the entity whose artwork represents the station, "" when it
  // has none; nullopt as for Draw.
  std::optional<std::string> Hero(std::string_view stationId, std::mt19937_64& rng) const;

 private:
  struct State;
  static std::unique_ptr<State> makeState(const graph::StationPoolRows& rows);
  void markLocked(State& state, std::string_view entityId);

  graph::Store& store_;
  std::mutex buildMu_;  // one Build at a time
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;          // guarded by mu_; null until built
  bool building_ = false;                 // guarded by mu_
  std::vector<std::string> markedSince_;  // guarded by mu_; marks during a build
  std::atomic<bool> ready_{false};
};

}  // namespace orvane::server::home
