/*
 * Checks a set of registrations once, at construction, and afterwards runs them in turn and folds
 * what happened into one report. NewRunner makes a trial report from the same identity, bundle
 * size and attestation that Run later hands to NewReport, so bad values surface before a check has
 * run. Run goes from trigger to lock, checks, report, store and uploader, and an early return
 * leaves the later stages untouched. executeCheck turns a check's errors and exceptions into plain
 * failing outcomes, which is why the loop in Run has no error path.
 */
#include "health/runner.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace orvane::health {

namespace {

Outcome failedWith(std::string_view metric) {
  return Outcome{Status(kStatusFail), {{std::string(metric), 1}}};
}

// Whether a check's own outcome may go into a report as it is.
bool validOutcome(const Outcome& o) {
  if (!ValidCheckStatus(o.status) || o.metrics.size() > kMaxMetrics) return false;
  for (const auto& [key, value] : o.metrics) {
    // isfinite has to be asked as well as the bound: a NaN compares false with everything, so the
    // fabs test alone would let it through.
    if (!validMetricID(key) || !std::isfinite(value) ||
        std::fabs(value) > static_cast<double>(kMaxNumeric)) {
      return false;
    }
  }
  return true;
}

// What the runner records for one execution of check: its own outcome
// when that is valid (an empty status meaning pass), else a fail with one
// metric saying why: error, invalidResult, or panic when an exception
// aborted the check.
Outcome executeCheck(const base::Context& ctx, const Check& check) {
  try {
    base::Result<Outcome> got = check.run(ctx);
    if (!got) return failedWith(kMetricError);
    Outcome o = std::move(*got);
    // Filled in before validation, so that an outcome without a status still has its metrics
    // checked and the status judged is the one reported.
    if (o.status.empty()) o.status = kStatusPass;
    if (!validOutcome(o)) return failedWith(kMetricInvalidResult);
    return o;
  } catch (...) {
    return failedWith(kMetricPanic);
  }
}

// The whole milliseconds from start to end, within 0 and the numeric
// bound (a clock that went backwards gives 0).
int64_t durationMillis(const base::Time& start, const base::Time& end) {
  // The division cuts toward zero, so 1,999,999 ns counts as 1 ms; a clock set back by 5 s gives
  // -5000, which the clamp lifts to 0.
  const int64_t ms = end.Sub(start).count() / 1'000'000;
  return std::clamp<int64_t>(ms, 0, kMaxNumeric);
}

}  // namespace

CheckResult Runner::runOne(const base::Context& ctx, const Check& check) const {
  const base::Time start = ClockNow(clock_);
  Outcome o = executeCheck(ctx, check);
  const base::Time end = ClockNow(clock_);
  return CheckResult{.id = check.id,
                     .category = check.category,
                     .status = std::move(o.status),
                     .durationMs = durationMillis(start, end),
                     .metrics = std::move(o.metrics)};
}

void Runner::logResult(const CheckResult& result) const {
  if (logger_ == nullptr) return;
  LogLevel level = LogLevel::kInfo;
  if (result.status == kStatusWarning) level = LogLevel::kWarn;
  if (result.status == kStatusFail) level = LogLevel::kError;
  logger_->Log(
      level, "health check completed",
      {{"check_id", result.id}, {"status", result.status}, {"duration_ms", result.durationMs}});
}

RunOutcome Runner::Run(const base::Context& ctx, std::string_view trigger) {
  if (!ValidTrigger(trigger)) {
    return {std::nullopt, base::Error::New("health: unsupported report trigger")};
  }
  // Taken after the trigger check, so a refused trigger does not wait. It covers recording and
  // upload too, and a check must not call Run on its own runner, as this mutex is not recursive.
  std::lock_guard<std::mutex> lock(runMu_);
  std::vector<CheckResult> results;
  results.reserve(checks_.size());
  for (const Check& check : checks_) {
    results.push_back(runOne(ctx, check));
    logResult(results.back());
  }
  auto report =
      NewReport(trigger, ClockNow(clock_), results, identity_, bundleBytes_, attestation_);
  if (!report) return {std::nullopt, report.error()};
  if (store_ != nullptr) {
    // Returning here also skips the flush, so nothing is offered for upload after a failed record.
    if (auto err = store_->Record(*report)) return {std::move(*report), err};
  }
  if (uploader_ != nullptr) {
    if (auto err = uploader_->FlushQueue(ctx); err && logger_ != nullptr) {
      logger_->Log(LogLevel::kWarn, "health report upload deferred");
    }
  }
  return {std::move(*report), base::Error()};
}

base::Result<std::unique_ptr<Runner>> NewRunner(std::vector<Check> checks, ReportRecorder* store,
                                                QueueFlusher* uploader, JSONLogger* logger,
                                                Clock clock, std::optional<int64_t> bundleBytes,
                                                std::optional<Attestation> attestation,
                                                Identity identity) {
  if (uploader != nullptr && store == nullptr) {
    return base::Error::New("health: uploader requires a local store");
  }
  if (checks.size() > kMaxChecks) return base::Error::New("health: too many checks");
  // Holds views into the ids in checks, so the vector must stay unchanged while ids are being
  // compared.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Check& c = checks[i];
    if (!validCheckID(c.id))
      return base::errorf("health: checks[{}].id must be a stable check ID", i);
    if (!ValidCategory(c.category))
      return base::errorf("health: checks[{}].category is unsupported", i);
    if (!c.run) return base::errorf("health: checks[{}].run is nil", i);
    if (!seen.insert(c.id).second) return base::errorf("health: checks[{}].id is duplicated", i);
  }
  identity = ApplyDefaults(std::move(identity));
  auto trial =
      NewReport(Trigger(kTriggerManual), ClockNow(clock), {}, identity, bundleBytes, attestation);
  if (!trial) return trial.error();
  // The constructor is private, which rules out std::make_unique; this friend calls it directly.
  std::unique_ptr<Runner> r(new Runner());
  r->identity_ = std::move(identity);
  r->checks_ = std::move(checks);
  r->store_ = store;
  r->uploader_ = uploader;
  r->logger_ = logger;
  r->clock_ = std::move(clock);
  r->bundleBytes_ = bundleBytes;
  r->attestation_ = std::move(attestation);
  return r;
}

}  // namespace orvane::health
