// The library scan schedule: the reading of its settings, the due and
// next-run rules, and the scan service's loop that requests a scheduled scan
// of every reachable library when a pass is due.
#include "server/scan/scan_schedule.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "graph/libraries/libraries.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "server/http/events.h"
#include "server/scan/scan_service.h"

namespace orvane::server::scan {

using http::logEvent;

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(30);
constexpr auto kCheckEvery = std::chrono::seconds(60);
constexpr auto kDay = std::chrono::hours(24);

constexpr const char* kLastRunKey = "library_scan_last_run_at";

std::string settingOf(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// A stored decimal integer (blanks around it allowed), or nothing.
std::optional<int64_t> decimalOf(std::string_view stored) {
  std::string v(base::TrimSpace(stored));
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end != v.c_str() + v.size()) return std::nullopt;
  return static_cast<int64_t>(n);
}

// The stored last run in now's zone, or nothing when it does not parse.
std::optional<base::Time> lastRunIn(std::string_view lastRunAt, const base::Time& now) {
  auto parsed = base::ParseRFC3339(base::TrimSpace(lastRunAt));
  if (!parsed) return std::nullopt;
  return parsed->In(now.Offset());
}

bool sameDate(const base::Time::Civil& a, const base::Time::Civil& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const LibraryScanView& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("hour", v.hour);
  w.Member("intervalHours", v.intervalHours);
  w.MemberOmitEmpty("lastRunAt", v.lastRunAt);
  w.MemberOmitEmpty("nextRunAt", v.nextRunAt);
  w.EndObject();
}

std::string normalizeLibraryScanMode(std::string_view text, std::string_view fallback) {
  std::string v = base::AsciiLower(base::TrimSpace(text));
  if (v == "off" || v == "daily" || v == "interval") return v;
  return std::string(fallback);
}

LibraryScanConfig libraryScanConfigOf(const std::map<std::string, std::string>& settings) {
  LibraryScanConfig c;
  c.mode = normalizeLibraryScanMode(settingOf(settings, "library_scan_mode"), "interval");
  if (auto v = decimalOf(settingOf(settings, "library_scan_hour")); v && *v >= 0 && *v <= 23) {
    c.hour = *v;
  }
  if (auto v = decimalOf(settingOf(settings, "library_scan_interval_hours"));
      v && *v >= 1 && *v <= 168) {
    c.intervalHours = *v;
  }
  return c;
}

bool libraryScanDue(std::string_view mode, int64_t hour, int64_t intervalHours,
                    std::string_view lastRunAt, base::Time now) {
  return libraryScanDueSince(mode, hour, intervalHours, lastRunIn(lastRunAt, now), now);
}

bool libraryScanDueSince(std::string_view mode, int64_t hour, int64_t intervalHours,
                         std::optional<base::Time> last, base::Time now) {
  if (last) last = last->In(now.Offset());
  if (mode == "interval") {
    if (!last) return true;
    return !now.Before(last->Add(std::chrono::hours(intervalHours)));
  }
  if (mode == "daily") {
    const auto today = now.ToCivil();
    if (today.hour != hour) return false;
    return !last || !sameDate(last->ToCivil(), today);
  }
  return false;
}

std::optional<base::Time> nextLibraryScanAt(std::string_view mode, int64_t hour,
                                            int64_t intervalHours, std::string_view lastRunAt,
                                            base::Time now) {
  auto last = lastRunIn(lastRunAt, now);
  if (mode == "daily") {
    const auto today = now.ToCivil();
    base::Time::Civil at = today;
    at.hour = static_cast<int>(hour);
    at.minute = 0;
    at.second = 0;
    // The zone is the fixed offset of now, so one calendar day is 24 hours.
    base::Time candidate = base::Time::FromCivil(at, 0, now.Offset());
    if (candidate.After(now)) {
      const bool ranToday = last && sameDate(last->ToCivil(), today);
      if (!(ranToday && today.hour >= hour)) return candidate;
    }
    return candidate.Add(kDay);
  }
  if (mode == "interval") {
    if (!last) return now;
    // An overdue pass is due now, not at the past time it fell due.
    const base::Time due = last->Add(std::chrono::hours(intervalHours));
    return due.Before(now) ? now : due;
  }
  return std::nullopt;
}

LibraryScanView libraryScanViewOf(const std::map<std::string, std::string>& settings,
                                  base::Time now) {
  LibraryScanConfig c = libraryScanConfigOf(settings);
  LibraryScanView v;
  v.mode = c.mode;
  v.hour = c.hour;
  v.intervalHours = c.intervalHours;
  v.lastRunAt = settingOf(settings, kLastRunKey);
  if (auto next = nextLibraryScanAt(c.mode, c.hour, c.intervalHours, v.lastRunAt, now)) {
    v.nextRunAt = next->UTC().FormatRFC3339Nano();
  }
  return v;
}

// --- the scan service's schedule loop ---

LibraryScanConfig ScanService::libraryScanConfig(const base::Context& ctx) {
  if (s_.store == nullptr) return {};
  auto all = s_.store->settings().GetSettings(ctx);
  if (!all) return {};
  return libraryScanConfigOf(*all);
}

LibraryScanView ScanService::libraryScanView(const base::Context& ctx) {
  std::map<std::string, std::string> settings;
  if (s_.store != nullptr) {
    if (auto all = s_.store->settings().GetSettings(ctx)) settings = std::move(*all);
  }
  return libraryScanViewOf(settings, schedule_.Now());
}

void ScanService::startLibraryScanScheduler(const base::Context& ctx) {
  if (s_.store == nullptr) return;
  // The loop ends with the background context, or with Stop.
  scheduler_.Start(ctx, [this](const base::Context& loop) { runLibraryScanSchedule(loop); });
}

void ScanService::runLibraryScanSchedule(const base::Context& ctx) {
  // The timer only signals the loop; a wake from the settings and a timer
  // that fire together make one check.
  auto armCheck = [this](base::Duration d) {
    return arm(d, [this] { runScanTimerWork([this] { schedule_.Wake(); }); });
  };
  std::unique_ptr<ScanTimer> timer = armCheck(kFirstCheck);
  while (schedule_.Wait(ctx) && !ctx.Done()) {
    tryScheduledLibraryScan(ctx, clock_.Now());
    timer->Stop();
    timer = armCheck(kCheckEvery);
  }
  timer->Stop();
}

bool ScanService::libraryOffline(const base::Context& ctx, const std::string& libraryId) {
  return s_.libraryOffline && s_.libraryOffline(ctx, libraryId);
}

std::optional<base::Time> ScanService::libraryScannedAt(const std::string& libraryId) {
  std::lock_guard<std::mutex> lock(libraryScannedMu_);
  auto it = libraryScannedAt_.find(libraryId);
  if (it == libraryScannedAt_.end()) return std::nullopt;
  return it->second;
}

void ScanService::tryScheduledLibraryScan(const base::Context& ctx, base::Time now) {
  LibraryScanConfig cfg = libraryScanConfig(ctx);
  if (cfg.mode == "off") return;
  if (active()) return;
  if (s_.store == nullptr) return;
  std::string lastRun;
  if (auto stored = s_.store->settings().GetSetting(ctx, kLastRunKey)) lastRun = *stored;
  if (!libraryScanDue(cfg.mode, cfg.hour, cfg.intervalHours, lastRun, now)) return;

  auto libs = s_.store->libraries().ListLibraries(ctx);
  if (!libs || libs->empty()) return;
  // Written before the scans are requested: the pass counts as run even
  // when every library is skipped or its scan fails later.
  if (s_.store->settings().SetSetting(ctx, kLastRunKey, now.UTC().FormatRFC3339Nano())) return;

  auto diag = [this](base::JsonObject fields) {
    if (s_.recordDiagEvent) {
      s_.recordDiagEvent("scan_schedule", false, std::move(fields));
    } else {
      logEvent("scan_schedule", std::move(fields));
    }
  };
  for (const auto& lib : *libs) {
    // A library scanned since the pass would last have been due is not due
    // itself: its own scan counts as its run. One being scanned cannot be
    // met here, since a busy hub ends the check above.
    if (!libraryScanDueSince(cfg.mode, cfg.hour, cfg.intervalHours, libraryScannedAt(lib.id),
                             now)) {
      continue;
    }
    base::JsonObject fields;
    fields["library"] = lib.id;
    if (libraryOffline(ctx, lib.id)) {
      fields["skipped"] = "library folders unreachable";
      diag(std::move(fields));
      continue;
    }
    if (auto err = requestLibraryScan(lib.id, "scheduled", "")) {
      fields["error"] = std::string(err.message());
      diag(std::move(fields));
    }
  }
}

}  // namespace orvane::server::scan
