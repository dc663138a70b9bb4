// The metadata maintenance configuration as the settings hold it: the mode
// ("off", "scheduled" or "continuous"), the nightly window's hours in local
// time and the pass's limits. The settings screen writes it; the import
// queue view and the window gate of scheduled work read it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::server::schedule {

struct MaintenanceConfig {
  std::string mode = "scheduled";
  bool fillMissingOnly = true;
  int64_t startHour = 3;
  int64_t endHour = 6;
  int64_t batchSize = 250;
  int64_t refreshDays = 30;
  int64_t missingArtworkRetryDays = 7;
};

// The effective configuration from the stored settings: stored values over
// the defaults, a value that does not parse keeping its default, and all
// defaults when the combination is not valid.
MaintenanceConfig maintenanceConfigFrom(const std::map<std::string, std::string>& settings);

// The first invalid field of c as the owner reads it: "metadata
// maintenance mode must be off, continuous, or scheduled", "maintenance
// hours must be between 0 and 23", "maintenance start and end hours must
// differ", "metadata batch size must be between 25 and 5000", "metadata
// refresh age must be between 7 and 365 days" or "missing artwork retry
// must be between 1 and 90 days"; no error when c is valid.
base::Error validateMetadataMaintenanceConfig(const MaintenanceConfig& c);

// "off", "scheduled" or "continuous" after trimming and lower-casing.
std::optional<std::string> maintenanceModeOf(std::string_view text);
// The error text of a mode that is none of them.
inline constexpr std::string_view kMaintenanceModeMessage =
    "metadata maintenance mode must be off, continuous, or scheduled";

}  // namespace orvane::server::schedule
