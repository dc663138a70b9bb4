// POST /api/play-events/{entityId}: a player's report of what it played
// (an item started, was played, repeated, skipped or completed, or its
// progress), stored in the listening history of the caller's active
// profile, from which play counts, charts and mixes are derived, and noted
// in the admin activity.
//
// Thread safety: the handler holds no state of its own; the store
// serialises its writes and the activity tracker has its own lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "server/access/active_profile.h"
#include "server/routes/activity.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The most of a report's body that is read.
inline constexpr std::size_t kMaxPlayEventBody = 16384;

// The event type as stored: trimmed and lower-cased; "" unless it is
// "play", "skip", "start", "repeat", "complete" or "progress".
std::string normalizePlayEventType(std::string_view eventType);

class PlayEventRoutes {
 public:
  // store may be null (the route then answers 500 with the not-available
  // error). active and activity are the Server's and, like the store, must
  // outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::ActiveProfiles* active = nullptr;
    ActivityTracker* activity = nullptr;
    // Called with the entity id after each recorded event (the home rails'
    // cache goes stale, the station pool marks the track played); empty:
    // nothing.
    std::function<void(std::string_view entityId)> recorded{};
  };
  explicit PlayEventRoutes(Services s)
      : store_(s.store),
        active_(*s.active),
        activity_(*s.activity),
        recorded_(std::move(s.recorded)) {}
  PlayEventRoutes(const PlayEventRoutes&) = delete;
  PlayEventRoutes& operator=(const PlayEventRoutes&) = delete;

  // Behind the entity-view gate. The body is one JSON object read from its
  // first 16,384 bytes (what follows the object is ignored): "eventType",
  // "positionSec", "durationSec", "queueSource", "sessionId" (the client's
  // own label, not looked up) and "attrs" (an object, stored as received;
  // absent or null: the text "null"),
  // every member optional, others ignored. 201 {"id": the new event's id}.
  // 400 with the JSON reader's message for a body that is no object or is
  // cut at the limit, 400 "unsupported play event type", 404 "entity not
  // found", 500 when the entity read or the write fails. Nothing is stored
  // before the entity is found; after the write "play", "start", "repeat"
  // and "progress" refresh the caller's activity entry, "skip" and
  // "complete" end it.
  void recordPlayEvent(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
  const access::ActiveProfiles& active_;
  ActivityTracker& activity_;
  const std::function<void(std::string_view)> recorded_;
};

}  // namespace orvane::server::routes
