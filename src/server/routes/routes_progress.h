// The playback progress routes: a listening profile's resume position on
// each entity. Players report their position while they play; each report
// updates the stored progress, notes the live activity, adds to the
// listening history and is published on the live hub's topic "progress".
// Every route acts for the request's active profile (ActiveProfiles).
//
// Access: the list carries no route gate and asks the access policy itself
// (500 with its message, 403 "access denied"); a caller limited to some
// libraries sees only the rows of their entities. The entity routes sit
// behind the entity-view gate of the route table. Errors answer
// {"error": message}.
//
// History pace: reports come every few seconds while a player runs, and
// the history keeps one "progress" event of them per interval. A report
// inside the interval is not lost: the latest one is kept and added once
// the interval has passed (by the background recorder, Start), and at once
// when it is the player's last word ("final": a pause, a stop, the page
// closing) or the first report that puts the entity under way (past 3 %
// of its length, so continue watching shows it after one report).
//
// Thread safety: every handler is safe from any thread at once. The store
// writes take the writer lock as interactive writers; mu_ guards the
// history pace and is never held across a store call. Start and Stop are
// called once each, by the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/time.h"
#include "core/catalog.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"
#include "server/kernel/services.h"
#include "server/routes/activity.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The history kind one stored report adds: "complete" when the report
// turned the stored completion from false to true, nothing ("") while a
// completion stands (the play is over; a "progress" event would put the
// entity back into continue watching), else "progress"; a game
// ("games.game") always "progress".
std::string_view progressPlayEventType(std::string_view entityType,
                                       const graph::ProgressWrite& write);

class ProgressRoutes {
 public:
  // A report adds at most one "progress" event per entity and profile in
  // this time, but for the ones recorded at once (see History pace); a
  // "complete" is never held back.
  static constexpr base::Duration kProgressEventInterval = std::chrono::seconds(30);
  // How often the background recorder looks for kept reports that are due.
  static constexpr std::chrono::seconds kKeptReportTick{5};

  // store may be null (every route then answers 500 with the not-available
  // error); live may be null (nothing is published); now empty means the
  // system clock. access, active, activity and live must outlive this
  // object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* active = nullptr;
    ActivityTracker* activity = nullptr;
    LiveHub* live = nullptr;
    std::function<base::Time()> now{};
  };
  explicit ProgressRoutes(Services s)
      : store_(s.store),
        access_(*s.access),
        active_(*s.active),
        activity_(*s.activity),
        live_(s.live),
        now_(std::move(s.now)) {}
  ProgressRoutes(const ProgressRoutes&) = delete;
  ProgressRoutes& operator=(const ProgressRoutes&) = delete;
  // Stops the background recorder (Stop).
  ~ProgressRoutes();

  // Starts the background recorder: a thread that sleeps while no report
  // is kept and otherwise adds the kept reports that are due every
  // kKeptReportTick. Without it they wait for RecordKeptReports or Stop.
  void Start();
  // Stops and joins the recorder, then adds every kept report, due or not,
  // while the store is still there. Reports after it are paced as before,
  // and kept ones wait for another Stop.
  void Stop();
  // Adds the kept reports whose interval has passed at now().
  void RecordKeptReports();

  // GET /api/progress?limit=: 200 {"items": [...]}, the active profile's
  // unfinished rows, most recently updated first. A limit that is absent or
  // not all digits means 40, and so does one outside 1..200. The limit
  // applies before the access filter.
  void listProgress(http::ResponseWriter& w, http::Request& r);
  // GET /api/progress/{entityId}: 200 {"progress": record or null}.
  void getProgress(http::ResponseWriter& w, http::Request& r);
  // PUT /api/progress/{entityId} {"positionSec", "durationSec",
  // "completed", "final"} (at most 4096 bytes, every member optional): 200
  // with the stored record. "completed" is a claim the store checks against
  // the entity's length (graph upsertProgress); "final" marks the player's
  // last report of the play (see History pace). 400 "entityId required",
  // the JSON reader's message, or "positionSec out of range" /
  // "durationSec out of range" for a number that is not finite or above
  // 1e7 seconds; 404 "entity not found", 500 when the store fails. After
  // the write: the activity note, the history event (its failure changes
  // nothing of the answer), the "progress" frame.
  void putProgress(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/progress/{entityId}: 200 {"deleted": entityId}, also when
  // there was no row. Publishes nothing, adds no event.
  void deleteProgress(http::ResponseWriter& w, http::Request& r);

 private:
  base::Time now() const;
  // The path's entity id; "" after answering 400 "entityId required", or
  // 500 without a store.
  std::string pathEntity(http::ResponseWriter& w, const http::Request& r) const;
  // The pace of one entity and profile.
  struct Pace {
    base::Time at{};                         // when its last "progress" event was added
    bool underWay = false;                   // whether that event left the entity under way
    std::optional<graph::PlayEvent> kept{};  // the latest report held back
    bool keptUnderWay = false;               // whether kept leaves it under way
  };

  // Adds the history event the stored report derives, or keeps it.
  void recordProgressPlayEvent(const http::Request& r, const core::Entity& entity,
                               const graph::ProgressWrite& write, bool final);
  // Decides on a "progress" event of key at t: true when it is to be added
  // now (the slot is then taken), false when it was kept instead.
  bool takeProgressSlot(const std::string& key, base::Time t, const graph::PlayEvent& event,
                        bool underWay, bool final);
  // Adds the event; on a failure gives the slot taken at t back.
  void addPacedEvent(const base::Context& ctx, const std::string& key, base::Time t,
                     const graph::PlayEvent& event);
  // Takes the kept reports due at t (all of them when all is set), their
  // slots taken.
  std::vector<std::pair<std::string, graph::PlayEvent>> takeKeptLocked(base::Time t, bool all);
  void recorderLoop();
  // Ends the recorder's loop and joins it.
  void stopRecorder();

  graph::Store* const store_;
  const access::AccessControl& access_;
  const access::ActiveProfiles& active_;
  ActivityTracker& activity_;
  LiveHub* const live_;
  const std::function<base::Time()> now_;

  std::mutex mu_;
  // profileId "|" entityId -> its pace.
  std::map<std::string, Pace> pace_;  // guarded by mu_
  std::size_t kept_ = 0;              // guarded by mu_; the paces with a kept report
  bool stopping_ = false;             // guarded by mu_
  std::condition_variable wake_;      // a report kept, or the stop
  std::thread recorder_;
};

}  // namespace orvane::server::routes
