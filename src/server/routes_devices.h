// The paired-device routes of the owner: the list of devices and the
// removal of one with its sessions. The route table puts them behind the
// owner gate.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "auth/auth.h"
#include "server/http.h"

namespace orvane::server {

class DeviceRoutes {
 public:
  // pairing is the Server's slot of the pairing service (null: none, and
  // both routes answer 503 "pairing unavailable"); it must outlive this
  // object.
  explicit DeviceRoutes(auth::Auth* const& pairing) : pairing_(pairing) {}

  // GET /api/devices: {"devices": [Device...]}, most recently seen first.
  void listDevices(ResponseWriter& w, Request& r);
  // DELETE /api/devices/{id}: {"deleted": id}, or 404 "device not found".
  void deleteDevice(ResponseWriter& w, Request& r);

 private:
  auth::Auth* const& pairing_;
};

}  // namespace orvane::server
