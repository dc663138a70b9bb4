// The rows of the Server's route table: each pattern with the gate that
// answers, before its handler runs, every caller the route does not admit.
#pragma once

#include <string_view>

#include "server/http/http.h"

namespace orvane::server::routes {

// Who a route admits. The values start at one so that a gate nobody wrote
// (a zero value) is no kind at all.
enum class Admits {
  // No sign-in: the paths the authentication middleware leaves public.
  kAnyone = 1,
  // Any caller the authentication middleware identified (the console, a
  // paired device, an account); the middleware's own check, the handler
  // answers by caller.
  kSignedIn,
  // A signed-in caller whose household access is not denied: 403 "access
  // denied" otherwise, 500 when it cannot be read.
  kMember,
  // A member who may see the entity named by entityId, else id.
  kEntityViewer,
  // A member who may see and play the entity named by entityId.
  kEntityPlayer,
  // The console and enabled owners: 403 "owner access is required".
  kOwner,
  // An owner, then an entity viewer.
  kOwnerEntityViewer,
  // The local console only: 403 with the gate's refusal.
  kConsole,
  // The local console only, after the owner check: a member reads "owner
  // access is required", the owner's paired device the gate's refusal.
  kOwnerConsole,
};

// A route's gate; refusal is the 403 error text of the console gates
// ("forbidden" when empty).
struct Gate {
  constexpr Gate(Admits admits, std::string_view refusal = {})  // NOLINT: a row names its kind
      : admits(admits), refusal(refusal) {}
  Admits admits;
  std::string_view refusal;
};

struct Route {
  std::string_view pattern;
  Gate gate;
  std::string_view name;    // the handler that serves (or will serve) the route
  server::http::Handler handler;  // empty: its subsystem is not built yet
};

}  // namespace orvane::server::routes
