// The paired-device routes.
#include "server/routes/routes_devices.h"

#include <string>

#include "base/json.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::CallerMatch;
using http::Request;
using http::ResponseWriter;

void DeviceRoutes::listDevices(ResponseWriter& w, Request& r) {
  // pairing_ is a reference to the Server's slot, so each request sees its current value: a
  // service put there after construction is picked up.
  if (pairing_ == nullptr) {
    writeErr(w, 503, "pairing unavailable");
    return;
  }
  auto devices = pairing_->ListDevices(r.ctx);
  if (!devices) {
    writeErr(w, 500, devices.error());
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.MemberArray("devices", *devices);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void DeviceRoutes::deleteDevice(ResponseWriter& w, Request& r) {
  if (pairing_ == nullptr) {
    writeErr(w, 503, "pairing unavailable");
    return;
  }
  const std::string id = r.PathValue("id");
  auto deleted = pairing_->DeleteDevice(r.ctx, id);
  if (!deleted) {
    writeErr(w, 500, deleted.error());
    return;
  }
  // The outer result tells whether the deletion ran, the inner bool whether a device had that id.
  if (!*deleted) {
    writeErr(w, 404, "device not found");
    return;
  }
  // Reached only after a successful deletion, so a failed or unknown id disconnects nobody.
  if (endCallers_) endCallers_(CallerMatch::Device(id));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("deleted", id);
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
