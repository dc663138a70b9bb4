// The remote-access switch routes.
#include "server/routes/routes_remote_access.h"

#include <optional>

#include "base/json.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::CallerMatch;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kRemoteAccessSetting = "access.remote_enabled";

// Shared by both routes, so a PUT answers in the same shape as a GET.
void writeEnabled(ResponseWriter& w, bool enabled) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member("enabled", enabled);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace

void RemoteAccessRoutes::getRemoteAccess(ResponseWriter& w, Request&) {
  writeEnabled(w, remoteAccessEnabled_.load());
}

void RemoteAccessRoutes::putRemoteAccess(ResponseWriter& w, Request& r) {
  // Kept optional so that a missing or null member stays distinct from an explicit false, which is
  // a valid request.
  std::optional<bool> enabled;
  // A refused body has already been answered when this returns true, so the handler must not write
  // again.
  if (!decodeCapped(w, r, {"enabled"}, [&](const base::JsonObject& body) -> base::Error {
        auto it = body.find("enabled");
        if (it == body.end() || it->value().is_null()) return {};
        if (!it->value().is_bool()) return base::Error::New("json: enabled is not a boolean");
        enabled = it->value().get_bool();
        return {};
      })) {
    return;
  }
  if (!enabled) {
    writeErr(w, 400, "enabled is required");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, "remote access: no catalogue");
    return;
  }
  const char* stored = *enabled ? "1" : "0";
  // Stored before the flag moves: a failed write returns here with the running state untouched and
  // no audit entry.
  if (auto err = store_->settings().SetSetting(r.ctx, kRemoteAccessSetting, stored)) {
    writeErr(w, 500, err);
    return;
  }
  // The flag drops before callers are ended; in the other order a caller just cut off could
  // reconnect while it still read true.
  remoteAccessEnabled_.store(*enabled);
  if (!*enabled && endCallers_) endCallers_(CallerMatch::Remote());
  base::JsonObject details;
  details["enabled"] = *enabled;
  audit_.auditRequest(r, "remote_access", "", "", &details, stored);
  writeEnabled(w, *enabled);
}

}  // namespace orvane::server::routes
