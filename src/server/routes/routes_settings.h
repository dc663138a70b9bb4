// The settings routes: the owner's settings screen (GET and PUT
// /api/settings), and the setting helpers other routes share.
//
// Thread safety: holds no state of its own; every call is safe from any
// thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "server/enrich/setting_values.h"
#include "server/http/http.h"
#include "server/kernel/services.h"
#include "server/maintenance/metadata_maintenance.h"
#include "server/scan/scan_schedule.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// What the settings reach of maintenance. Each member may be empty.
struct SettingsTaskHooks {
  // The metadata maintenance view of the answer; empty: the stored
  // configuration's fields alone.
  std::function<maintenance::MetadataMaintenanceView(const base::Context&)> maintenanceView;
  // Wakes one scheduled task; empty: nobody is woken.
  std::function<void(std::string_view taskId)> wake;
  // Rebuilds the enrichment registry after every successful save.
  std::function<void(const base::Context&)> reloadEnrich;
  // Queues the incomplete entities after a new provider credential was
  // saved, on a task of its own, and returns at once; empty: the event
  // "metadata_credential_backfill" says it is not available.
  std::function<void()> credentialBackfill;
};

class SettingsRoutes {
 public:
  // store is borrowed, may be null and must outlive this object;
  // providerKeys are the environment fallbacks the settings view reports.
  // schedule, borrowed when given, gives the scan schedule's clock and is
  // woken when its settings change. recordDiagEvent receives the
  // "metadata_credential_backfill" event when no backfill hook is set
  // (empty: none).
  struct Services {
    graph::Store* store = nullptr;
    ProviderKeyEnv providerKeys{};
    scan::LibraryScanSchedule* schedule = nullptr;
    SettingsTaskHooks tasks{};
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent{};
  };
  explicit SettingsRoutes(Services s)
      : Store(s.store),
        providerKeys_(std::move(s.providerKeys)),
        schedule_(s.schedule),
        tasks_(std::move(s.tasks)),
        diag_(std::move(s.recordDiagEvent)) {}

  void getSettings(http::ResponseWriter& w, http::Request& r);
  void putSettings(http::ResponseWriter& w, http::Request& r);

 private:
  // Named as the Server's reference, so that the handlers read the same.
  graph::Store* const Store;
  const ProviderKeyEnv providerKeys_;
  scan::LibraryScanSchedule* const schedule_;
  const SettingsTaskHooks tasks_;
  const std::function<void(std::string_view, bool, base::JsonObject)> diag_;
};

// The number of elements of the stored SMB share list (a JSON array); 0
// for an empty value or one that is not an array.
int64_t countSMBShares(std::string_view stored);

}  // namespace orvane::server::routes
