// The health reporter: the server's long-lived owner of health reporting.
// It holds the build identity, the registered checks and the optional build
// attestation, a report store and the JSON event log "events.jsonl" in the
// store's root. It makes a report shortly after Start and then about every
// period, makes one on request (Run), and uploads the queued reports to the
// health relay with credentials a caller-supplied provider obtains,
// retrying with a jittered, doubling back-off. With uploading off, reports
// stay local and nothing stays queued for upload.
//
// The reporter is the server's HealthReportService: the health-report route
// reads and runs reports through Latest, History and Run of that interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"
#include "health/json_logger.h"
#include "health/report.h"
#include "health/store.h"
#include "health/uploader.h"
#include "server/kernel/services.h"

namespace orvane::healthreport {

// The upload path at the relay's origin.
inline constexpr std::string_view kUploadPath = "/api/broker/health-report";
// The default base interval of upload retries.
inline constexpr base::Duration kDefaultRetryBase = std::chrono::minutes(5);
// The longest interval between upload retries.
inline constexpr base::Duration kMaxRetryInterval = std::chrono::minutes(30);
// The period Start takes for a period of 0 or less.
inline constexpr base::Duration kDefaultPeriod = std::chrono::hours(6);

// The event log's own lines, besides the runner's check lines.
inline constexpr std::string_view kEventUploadDeferred = "health.upload.deferred";
inline constexpr std::string_view kEventUploadSucceeded = "health.upload.succeeded";

// "health report is already running": Run while another run or flush holds
// the reporter (the server's busy error, so that the route answers 409).
inline const base::Error& kErrBusy = server::kErrHealthReportBusy;
// "health reporter is closed".
extern const base::Error kErrClosed;

// The installation identifier and secret the relay knows this server by.
struct Credentials {
  std::string installID;
  std::string secret;
};
// Obtains the credentials; called under a 5-second limit.
using CredentialProvider = std::function<base::Result<Credentials>(const base::Context& ctx)>;
// Obtains new credentials after the relay refused rejected; called under a
// 5-second limit, at most once per flush.
using CredentialRefresher =
    std::function<base::Result<Credentials>(const base::Context& ctx, const Credentials& rejected)>;

struct Options {
  std::string Dir;  // the store's root; events.jsonl goes there too
  health::Identity Identity;
  std::vector<health::Check> Checks;
  std::optional<health::Attestation> Attestation;
  // The configured relay origin ("https://relay.example"); empty: local only.
  std::string RelayOrigin;
  CredentialProvider Credentials;
  CredentialRefresher RefreshCredentials;  // optional
  bool Upload = false;                     // the caller's wish to upload
  // Sends the uploads; optional: a plain client with a 10-second limit per
  // request when null.
  std::shared_ptr<health::HTTPDoer> HTTPClient;
  base::Duration RetryBase{0};  // 0 or less: kDefaultRetryBase
};

// What one run gives; also the JSON answer of the health-report route.
struct RunResult {
  health::Report report;
  bool uploaded = false;  // this run's flush emptied the queue
  int64_t pending = 0;    // reports still queued after the run
};

// A run's result together with its error: a failed run still gives what it
// built (its report, when the runner made one).
struct RunOutcome {
  RunResult result;
  base::Error error;
};

// Thread safety: every call is safe from any thread. runMu_ allows one run
// or flush at a time and is only tried, never waited for, except by Close.
// lifecycleMu_ guards the scheduler's fields and closed_, and is never held
// while runMu_ is taken. The credential provider and refresher are called
// only under runMu_, so never twice at once.
class Reporter final : public server::HealthReportService {
 public:
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the scheduler once: after delay (negative: at once) one report
  // with the trigger "bootBeacon" when the latest stored report has this
  // build's version and build, else "versionLaunch"; then one "periodic"
  // report about every period (0 or less: kDefaultPeriod), and the upload
  // retries. Does nothing when already started or closed. The scheduler
  // ends with ctx or Close.
  void Start(const base::Context& ctx, base::Duration delay, base::Duration period);

  // Runs every check now with trigger, records the report and, when upload
  // is requested and uploading is on, flushes the queue; without upload the
  // new report leaves the queue at once. Fails at once with kErrBusy during
  // another run or flush and with kErrClosed after Close. A failed upload is
  // no failure: it shows as uploaded false.
  RunOutcome RunReport(const base::Context& ctx, std::string_view trigger, bool upload);

  // Uploads the queue; true when it was emptied. False with uploading off,
  // during another run or flush, and after Close.
  bool Flush(const base::Context& ctx);

  // The store's latest report and history (oldest first).
  base::Result<health::Report> LatestReport();
  base::Result<std::vector<health::Report>> HistoryReports();

  // Stops the scheduler, waits for a run or flush in progress, closes the
  // event log. Every call returns the result of the one closing.
  base::Error Close();

  // server::HealthReportService, in the health report's wire form.
  base::Result<base::RawJson> Latest() override;
  base::Result<std::vector<base::RawJson>> History() override;
  base::Result<server::HealthReportRunResult> Run(const base::Context& ctx,
                                                  std::string_view trigger, bool upload) override;

  bool uploadEnabled() const { return uploadEnabled_; }

 private:
  friend base::Result<std::unique_ptr<Reporter>> New(Options options);
  Reporter() = default;

  // Takes runMu_ without waiting; kErrBusy or kErrClosed when it cannot.
  base::Error begin(std::unique_lock<std::mutex>& run);
  RunOutcome runLocked(const base::Context& ctx, std::string_view trigger, bool upload);
  bool flush(const base::Context& ctx);
  // One flush of the queue with creds: the reports still queued and the
  // error that stopped it; rejected tells whether the relay refused creds.
  health::FlushResult flushWithCredentials(const base::Context& ctx, const Credentials& creds,
                                           bool& rejected);
  void runScheduler(base::Context ctx, base::Duration delay, base::Duration period);
  // One retry of the queue: true when the queue is empty afterwards.
  bool retryQueue(const base::Context& ctx);
  std::string firstTrigger();
  void logEvent(health::LogLevel level, std::string_view msg);

  health::Identity identity_;
  std::vector<health::Check> checks_;
  std::optional<health::Attestation> attestation_;
  std::unique_ptr<health::Store> store_;
  int logFd_ = -1;  // events.jsonl, open for appending
  std::unique_ptr<health::JSONLogger> logger_;
  std::string uploadURL_;  // empty when uploading is off
  CredentialProvider credentials_;
  CredentialRefresher refreshCredentials_;
  bool uploadEnabled_ = false;
  std::shared_ptr<health::HTTPDoer> httpClient_;
  base::Duration retryBase_ = kDefaultRetryBase;

  std::mutex runMu_;  // held during one run or flush
  std::mutex lifecycleMu_;
  base::CancelFunc schedulerCancel_;  // guarded by lifecycleMu_
  std::thread scheduler_;             // guarded by lifecycleMu_; joined by Close
  bool schedulerStarted_ = false;     // guarded by lifecycleMu_
  bool closed_ = false;               // guarded by lifecycleMu_
  base::Once closeOnce_;
  base::Error closeErr_;  // set once by the first Close
};

// A reporter over the store at options.Dir. Fails with "healthreport:
// invalid upload relay: <cause>" (only when Upload is set), the store's
// opening error unchanged, "healthreport: inspect pending reports: <cause>"
// or "healthreport: discard pending local-only report: <cause>" (with
// uploading off every queued report is dropped), "healthreport: open
// structured log: <cause>", "healthreport: protect structured log:
// <cause>", or the runner's error for checks or an identity that cannot
// make valid reports.
base::Result<std::unique_ptr<Reporter>> New(Options options);

// The canonical relay origin of text: scheme, "://", host and port as
// given, without a final slash; empty for a blank text. Fails with "relay
// must be an HTTP(S) origin" or "plaintext relay must be loopback" (http
// is for localhost and loopback addresses only).
base::Result<std::string> NormalizeRelayOrigin(std::string_view text);

// ctx marked for deep checks (deep true) or standard ones; DeepChecks reads
// the mark, false when there is none. The same mark as the server's, so the
// route's runs and the scheduler's reach the checks alike.
base::Context WithDeepChecks(const base::Context& ctx, bool deep);
bool DeepChecks(const base::Context& ctx);

}  // namespace orvane::healthreport
