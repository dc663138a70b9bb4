// The check runner: turns a fixed list of registered checks into one
// report. Each run executes every check in registration order under the
// caller's context, turns whatever a check does (an outcome, an error, an
// invalid outcome, an exception that aborts it) into a well-formed result,
// measures its duration, logs one line per check, builds the report with
// NewReport, records it and, with an uploader, offers the store's queue for
// upload.
//
// The store and the uploader are small roles here; the report store and
// the uploader of the kit fill them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "health/json_logger.h"
#include "health/report.h"

namespace orvane::health {

// Where a runner records every report it builds (the report store).
class ReportRecorder {
 public:
  virtual ~ReportRecorder() = default;
  // Keeps the report; an error is handed to the runner's caller.
  virtual base::Error Record(const Report& report) = 0;
};

// Sends the queue of reports that wait for upload in the recorder the
// runner was built with (the uploader bound to that store).
class QueueFlusher {
 public:
  virtual ~QueueFlusher() = default;
  // Sends what is queued, oldest first; an error leaves the rest queued.
  virtual base::Error FlushQueue(const base::Context& ctx) = 0;
};

// The metric a failing check's result carries, set to 1.
inline constexpr std::string_view kMetricPanic = "panic";
inline constexpr std::string_view kMetricError = "error";
inline constexpr std::string_view kMetricInvalidResult = "invalidResult";

// What one run gives: the report whenever one was built, and the error
// that ended the run, if any. A report comes with an error only when
// recording it failed.
struct RunOutcome {
  std::optional<Report> report;
  base::Error error;
};

// Immutable after construction apart from its lock; holds no open
// resources. Run may be called from any thread: one run at a time, a second
// caller waits for the first to end. The borrowed store, uploader and
// logger must outlive the runner.
class Runner {
 public:
  // One run of every check, made into a report with the trigger. Fails
  // with "health: unsupported report trigger" or NewReport's error (no
  // report, nothing recorded), or with the store's error after the report
  // was built (the report is still given; what the store wrote stays). A
  // failed upload is no failure: it writes the warning line "health report
  // upload deferred". Checks get ctx unchanged and are expected to honour
  // its deadline.
  RunOutcome Run(const base::Context& ctx, std::string_view trigger);

 private:
  friend base::Result<std::unique_ptr<Runner>> NewRunner(
      std::vector<Check> checks, ReportRecorder* store, QueueFlusher* uploader, JSONLogger* logger,
      Clock clock, std::optional<int64_t> bundleBytes, std::optional<Attestation> attestation,
      Identity identity);
  Runner() = default;

  CheckResult runOne(const base::Context& ctx, const Check& check) const;
  void logResult(const CheckResult& result) const;

  Identity identity_;
  std::vector<Check> checks_;  // in registration order
  ReportRecorder* store_ = nullptr;
  QueueFlusher* uploader_ = nullptr;
  JSONLogger* logger_ = nullptr;
  Clock clock_;
  std::optional<int64_t> bundleBytes_;
  std::optional<Attestation> attestation_;
  std::mutex runMu_;  // held for the whole of one run
};

// A runner over its own copy of checks. store, uploader and logger are
// optional borrows (an uploader only together with a store); an empty clock
// is the system clock; bundleBytes and attestation go into every report.
// Fails at the first broken rule: "health: uploader requires a local
// store", "health: too many checks", "health: checks[<i>].id must be a
// stable check ID", "health: checks[<i>].category is unsupported",
// "health: checks[<i>].run is nil", "health: checks[<i>].id is duplicated",
// or the error of a trial report for the identity (with its defaults),
// bundle size and attestation, so that a runner exists only where its
// reports can be valid.
base::Result<std::unique_ptr<Runner>> NewRunner(std::vector<Check> checks, ReportRecorder* store,
                                                QueueFlusher* uploader, JSONLogger* logger,
                                                Clock clock, std::optional<int64_t> bundleBytes,
                                                std::optional<Attestation> attestation,
                                                Identity identity);

}  // namespace orvane::health
