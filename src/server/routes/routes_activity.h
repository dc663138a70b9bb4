// The admin activity route: the owner's live view of who is playing what.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "server/http/http.h"

namespace orvane::server::routes {

class ActivityTracker;

class ActivityRoutes {
 public:
  // activity is the Server's table, borrowed; it must outlive this object.
  explicit ActivityRoutes(ActivityTracker& activity) : activity_(activity) {}

  // GET /api/admin/activity (behind the owner-only gate): 200 with the
  // snapshot {"sessions": [...], "summary": {...}}; 500 with the message
  // when the profiles cannot be listed.
  void adminActivity(http::ResponseWriter& w, http::Request& r);

 private:
  ActivityTracker& activity_;
};

}  // namespace orvane::server::routes
