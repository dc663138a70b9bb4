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
// Thread safety: every handler is safe from any thread at once. The store
// writes take the writer lock as interactive writers; mu_ guards the
// history pace and is never held across a store call.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "core/catalog.h"
#include "graph/playstate/playstate.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/routes/activity.h"
#include "server/http/http.h"
#include "server/services.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::inline routes {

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
  // this time; a "complete" is never held back.
  static constexpr base::Duration kProgressEventInterval = std::chrono::seconds(30);

  // store may be null (every route then answers 500 with the not-available
  // error); live may be null (nothing is published); now empty means the
  // system clock. access, active, activity and live must outlive this
  // object.
  ProgressRoutes(graph::Store* store, const AccessControl& access, const ActiveProfiles& active,
                 ActivityTracker& activity, LiveHub* live, std::function<base::Time()> now = {})
      : store_(store),
        access_(access),
        active_(active),
        activity_(activity),
        live_(live),
        now_(std::move(now)) {}
  ProgressRoutes(const ProgressRoutes&) = delete;
  ProgressRoutes& operator=(const ProgressRoutes&) = delete;

  // GET /api/progress?limit=: 200 {"items": [...]}, the active profile's
  // unfinished rows, most recently updated first. A limit that is absent or
  // not all digits means 40, and so does one outside 1..200. The limit
  // applies before the access filter.
  void listProgress(ResponseWriter& w, Request& r);
  // GET /api/progress/{entityId}: 200 {"progress": record or null}.
  void getProgress(ResponseWriter& w, Request& r);
  // PUT /api/progress/{entityId} {"positionSec", "durationSec",
  // "completed"} (at most 4096 bytes, every member optional): 200 with the
  // stored record. 400 "entityId required", the JSON reader's message, or
  // "positionSec out of range" / "durationSec out of range" for a number
  // that is not finite or above 1e7 seconds; 404 "entity not found", 500
  // when the store fails. After the write: the activity note, the history
  // event (its failure changes nothing of the answer), the "progress" frame.
  void putProgress(ResponseWriter& w, Request& r);
  // DELETE /api/progress/{entityId}: 200 {"deleted": entityId}, also when
  // there was no row. Publishes nothing, adds no event.
  void deleteProgress(ResponseWriter& w, Request& r);

 private:
  base::Time now() const;
  // The path's entity id; "" after answering 400 "entityId required", or
  // 500 without a store.
  std::string pathEntity(ResponseWriter& w, const Request& r) const;
  // Adds the history event the stored report derives.
  void recordProgressPlayEvent(const Request& r, const core::Entity& entity,
                               const graph::ProgressWrite& write);
  // Takes the pace slot of key at t: false when a "progress" event of key
  // was added less than kProgressEventInterval before.
  bool takeProgressSlot(const std::string& key, base::Time t);
  // Gives a slot taken at t back after a failed write.
  void releaseProgressSlot(const std::string& key, base::Time t);

  graph::Store* const store_;
  const AccessControl& access_;
  const ActiveProfiles& active_;
  ActivityTracker& activity_;
  LiveHub* const live_;
  const std::function<base::Time()> now_;

  std::mutex mu_;
  // profileId "|" entityId -> when its last "progress" event was added.
  std::map<std::string, base::Time> lastProgressEvent_;  // guarded by mu_
};

}  // namespace orvane::server::routes
