// The metadata maintenance routes: the owner's view of maintenance (GET
// /api/metadata-maintenance) and a pass started by hand (POST). The route
// table puts both behind the owner and console gates, so a paired device
// is refused.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/http/http.h"

namespace orvane::server::maintenance {
class MetadataMaintenance;
}

namespace orvane::server::routes {

// The 403 text of both routes for a paired device.
inline constexpr std::string_view kMetadataMaintenanceConsoleOnly =
    "metadata maintenance is restricted to the local console";
// The most of a POST body that is read.
inline constexpr std::size_t kMetadataMaintenanceBodyLimit = 4096;

class MetadataMaintenanceRoutes {
 public:
  // maintenance is borrowed and must outlive this object; null: both
  // routes answer 500 "metadata maintenance unavailable".
  explicit MetadataMaintenanceRoutes(maintenance::MetadataMaintenance* maintenance)
      : maintenance_(maintenance) {}

  // 200 with the view.
  void getMetadataMaintenance(http::ResponseWriter& w, http::Request& r);
  // Runs one pass with the trigger "manual". The body (its first 4096
  // bytes) is empty or a JSON object with the flag ignoreAge; with it set,
  // every incomplete entity is queued too (up to 1,000,000) and counted in
  // the run's queued. 202 with {"run", "status"}; 400 for a body that does
  // not decode (the decoder's message); 409 "metadata maintenance is
  // already running"; 500 for any other failure.
  void runMetadataMaintenance(http::ResponseWriter& w, http::Request& r);

 private:
  maintenance::MetadataMaintenance* const maintenance_;
};

}  // namespace orvane::server::routes
