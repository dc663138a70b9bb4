// Reaches the Server's live hub, its scan service's scan services and hub,
// and its scheduled tasks from tests.
#pragma once

#include <memory>
#include <string>

#include "server/server.h"

namespace orvane::server {

class LibraryScanTestPeer {
 public:
  static void setHub(Server& s, LiveHub* hub) { s.live_ = hub; }
  static void setServices(Server& s, std::unique_ptr<scan::LibraryScanServices> services) {
    s.scan_.scanServices_ = std::move(services);
  }
  static void stop(Server& s, const std::string& libraryId) { s.scan_.hub().Stop(libraryId); }
  static bool active(const Server& s) { return s.scan_.active(); }
  // Ends the scheduled maintenance loop, whose receipts are writes that
  // would otherwise make a scan window commit early at any moment.
  static void stopScheduledTasks(Server& s) { s.maintenance().scheduledTasks().stop(); }
};

}  // namespace orvane::server
