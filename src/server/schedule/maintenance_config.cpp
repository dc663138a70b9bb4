// The metadata maintenance configuration read from the stored settings and
// checked.
#include "server/schedule/maintenance_config.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/text.h"

namespace orvane::server::schedule {
namespace {

// Turns the stored text settings into a typed maintenance configuration that is valid as a whole.
// Each value is looked up, trimmed and parsed on its own, and one that is missing or unreadable
// leaves the default in place. The finished combination then passes one validation, and a failure
// there discards all stored values together. The same validation is offered to callers that hold a
// configuration of their own and want the error text. A missing key and an empty value look the
// same to all readers here.
std::string settingOf(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Both ends of each range are allowed: a batch of 25 or 5000 passes, 24 or 5001 does not.
constexpr int64_t kMinBatch = 25, kMaxBatch = 5000;
constexpr int64_t kMinRefreshDays = 7, kMaxRefreshDays = 365;
constexpr int64_t kMinArtworkRetryDays = 1, kMaxArtworkRetryDays = 90;

// The checks run in a fixed order and the first failure is the one reported, so a configuration
// with several bad fields names only one of them.
base::Error validateMaintenance(const MaintenanceConfig& c) {
  if (!maintenanceModeOf(c.mode)) return base::Error::New(std::string(kMaintenanceModeMessage));
  if (c.startHour < 0 || c.startHour > 23 || c.endHour < 0 || c.endHour > 23) {
    return base::Error::New("maintenance hours must be between 0 and 23");
  }
  // Only equal hours are refused. A start after the end passes, such as 22 to 4.
  if (c.startHour == c.endHour) {
    return base::Error::New("maintenance start and end hours must differ");
  }
  if (c.batchSize < kMinBatch || c.batchSize > kMaxBatch) {
    return base::errorf("metadata batch size must be between {} and {}", kMinBatch, kMaxBatch);
  }
  if (c.refreshDays < kMinRefreshDays || c.refreshDays > kMaxRefreshDays) {
    return base::errorf("metadata refresh age must be between {} and {} days", kMinRefreshDays,
                        kMaxRefreshDays);
  }
  if (c.missingArtworkRetryDays < kMinArtworkRetryDays ||
      c.missingArtworkRetryDays > kMaxArtworkRetryDays) {
    return base::errorf("missing artwork retry must be between {} and {} days",
                        kMinArtworkRetryDays, kMaxArtworkRetryDays);
  }
  return {};
}

// A stored decimal integer (blanks around it allowed), or nothing.
std::optional<int64_t> storedInt(const std::map<std::string, std::string>& s,
                                 const std::string& key) {
  const std::string stored = settingOf(s, key);
  std::string v(base::TrimSpace(stored));
  // Needed because strtoll reads an empty text as 0 without an error, which would turn a blank
  // setting into a real value.
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old value has to be cleared first.
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be used up: "12" gives 12, while "12x" stops at the x and gives nothing. A
  // number too large for the type sets errno and gives nothing either.
  if (errno != 0 || end != v.c_str() + v.size()) return std::nullopt;
  return static_cast<int64_t>(n);
}

// A stored flag: "1", "on", "yes", "true" or "enabled" (trimmed, any case)
// are true; "0", "no", "off", "false" or "disabled" false; anything else,
// absence included, nothing.
std::optional<bool> storedBool(const std::map<std::string, std::string>& s,
                               const std::string& key) {
  const std::string stored = settingOf(s, key);
  std::string v = base::AsciiLower(base::TrimSpace(stored));
  if (v == "1" || v == "on" || v == "yes" || v == "true" || v == "enabled") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false" || v == "disabled") return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> maintenanceModeOf(std::string_view text) {
  std::string v = base::AsciiLower(base::TrimSpace(text));
  if (v == "off" || v == "scheduled" || v == "continuous") return v;
  return std::nullopt;
}

// The effective configuration: stored values over the defaults, a value
// that does not parse keeping its default, and all defaults when the
// combination fails validation.
MaintenanceConfig maintenanceConfigFrom(const std::map<std::string, std::string>& s) {
  MaintenanceConfig c;
  // A recognised mode wins. Only a blank or missing one lets the enabled flag decide, so "weekly"
  // keeps the default mode and the flag is not read.
  const std::string storedMode = settingOf(s, "metadata_maintenance_mode");
  if (auto mode = maintenanceModeOf(storedMode)) {
    c.mode = *mode;
  } else if (base::TrimSpace(storedMode).empty()) {
    if (auto enabled = storedBool(s, "metadata_maintenance_enabled")) {
      c.mode = *enabled ? "scheduled" : "off";
    }
  }
  if (auto v = storedBool(s, "metadata_fill_missing_only")) c.fillMissingOnly = *v;
  // Ranges are not checked one by one here; a number such as 99 is taken over and fails the
  // validation below.
  if (auto v = storedInt(s, "metadata_maintenance_start_hour")) c.startHour = *v;
  if (auto v = storedInt(s, "metadata_maintenance_end_hour")) c.endHour = *v;
  if (auto v = storedInt(s, "metadata_maintenance_batch_size")) c.batchSize = *v;
  if (auto v = storedInt(s, "metadata_refresh_days")) c.refreshDays = *v;
  if (auto v = storedInt(s, "missing_artwork_retry_days")) c.missingArtworkRetryDays = *v;
  // An error converts to true. Stored values are checked together with defaults: a start hour of 6
  // alone meets the default end of 6, the hours are equal, and the result is the full default set
  // with its window from 3 to 6.
  if (validateMaintenance(c)) return MaintenanceConfig{};
  return c;
}

base::Error validateMetadataMaintenanceConfig(const MaintenanceConfig& c) {
  return validateMaintenance(c);
}

}  // namespace orvane::server::schedule
