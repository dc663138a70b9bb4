// The paired-device routes of the owner: the list of devices and the
// removal of one with its sessions. The route table puts them behind the
// owner gate.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include "auth/auth.h"
#include "server/http/http.h"
#include "server/http/session_context.h"

namespace orvane::server::routes {

class DeviceRoutes {
 public:
  // pairing is the Server's slot of the pairing service (null: none, and
  // both routes answer 503 "pairing unavailable"); it must outlive this
  // object. endCallers (may be empty) is told of every removed device, so
  // that its open sockets and streams end with it.
  struct Services {
    auth::Auth* const* pairing = nullptr;
    http::EndCallers endCallers{};
  };
  explicit DeviceRoutes(Services s) : pairing_(*s.pairing), endCallers_(std::move(s.endCallers)) {}

  // GET /api/devices: {"devices": [Device...]}, most recently seen first.
  void listDevices(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/devices/{id}: {"deleted": id}, or 404 "device not found".
  // The device's live-hub sockets and streams are ended before the answer.
  void deleteDevice(http::ResponseWriter& w, http::Request& r);

 private:
  auth::Auth* const& pairing_;
  const http::EndCallers endCallers_;
};

}  // namespace orvane::server::routes
