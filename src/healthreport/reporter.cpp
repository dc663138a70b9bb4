/*
 * Runs the health checks, keeps the reports in a store and sends the queued ones to the relay. New
 * builds the Reporter, and Start gives it one scheduler thread, which makes a first run, then
 * periodic runs and retries of the queue. Scheduled work and outside calls of RunReport, Run and
 * Flush pass through begin, so one at a time holds runMu_ and the others are turned away as busy.
 * Close ends the thread, waits for the run in hand and then closes the event log.
 */
#include "healthreport/reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "health/codec.h"
#include "health/runner.h"
#include "healthreport/schedule.h"

namespace orvane::healthreport {

const base::Error kErrClosed = base::Error::Sentinel("health reporter is closed");

namespace {

// Limits for one credential call and one upload attempt. A flush that refreshes its credentials
// may use both twice, 5 + 8 + 5 + 8 = 26 seconds, unless the caller's context ends sooner.
constexpr std::chrono::seconds kCredentialTimeout{5};
constexpr std::chrono::seconds kFlushTimeout{8};

// Reads errno, so call it before any other call that may change errno, such as the close on a
// failure path.
base::Error errnoError(std::string_view what) {
  return base::errorf("{}: {}", what, std::strerror(errno));
}

bool blankCredentials(const Credentials& c) {
  return base::TrimSpace(c.installID).empty() || base::TrimSpace(c.secret).empty();
}

// A doer that notes in *rejected whether any answer refused the
// credentials (401 or 403), for the one refresh of a flush.
class AuthResponseObserver final : public health::HTTPDoer {
 public:
  // rejected is borrowed and must outlive the observer; it points at a local of flush.
  AuthResponseObserver(std::shared_ptr<health::HTTPDoer> inner, bool* rejected)
      : inner_(std::move(inner)), rejected_(rejected) {}

  base::Result<httpclient::ResponseHead> Do(const base::Context& ctx,
                                            const httpclient::Request& req,
                                            const httpclient::BodySink& sink,
                                            const httpclient::HeadCheck& check) override {
    // The status is noted as soon as the head arrives, because Do may still fail afterwards and
    // then returns no head. A 401 whose check gives an error is thus still seen as a refusal.
    auto head = inner_->Do(ctx, req, sink, [this, &check](const httpclient::ResponseHead& h) {
      note(h.status);
      return check ? check(h) : base::Error();
    });
    if (head) note(head->status);
    return head;
  }

 private:
  void note(int status) {
    if (status == 401 || status == 403) *rejected_ = true;
  }
  const std::shared_ptr<health::HTTPDoer> inner_;
  bool* const rejected_;
};

base::Result<base::RawJson> wireForm(const health::Report& report) {
  auto text = health::MarshalReport(report);
  if (!text) return text.error();
  return base::RawJson{std::move(*text)};
}

}  // namespace

base::Context WithDeepChecks(const base::Context& ctx, bool deep) {
  return server::WithDeepChecks(ctx, deep);
}

bool DeepChecks(const base::Context& ctx) { return server::DeepChecks(ctx); }

base::Result<std::unique_ptr<Reporter>> New(Options options) {
  std::string origin;
  // The origin is looked at only when uploading is asked for, so a malformed one does no harm
  // while Upload is off.
  if (options.Upload) {
    auto normalised = NormalizeRelayOrigin(options.RelayOrigin);
    if (!normalised) {
      return base::wrapf(normalised.error(), "healthreport: invalid upload relay: {}",
                         normalised.error().message());
    }
    origin = std::move(*normalised);
  }
  // A blank origin normalises to an empty string without error, so Upload with no relay means
  // local-only.
  const bool uploadEnabled = options.Upload && !origin.empty();

  auto opened = health::NewStore(options.Dir, 0, 0);
  if (!opened) return opened.error();
  std::unique_ptr<health::Store> store = std::move(*opened);

  // Reports made while uploading was on never leave the machine once it
  // is off: the queue is emptied here.
  if (!uploadEnabled) {
    auto pending = store->Pending();
    if (!pending) {
      return base::wrapf(pending.error(), "healthreport: inspect pending reports: {}",
                         pending.error().message());
    }
    for (const health::Report& report : *pending) {
      // MarkUploaded serves here to take the report off the queue; nothing was sent. A failure
      // fails New, so no local-only reporter starts with old reports queued.
      if (base::Error err = store->MarkUploaded(report)) {
        return base::wrapf(err, "healthreport: discard pending local-only report: {}",
                           err.message());
      }
    }
  }

  const std::string logPath = (std::filesystem::path(store->root()) / "events.jsonl").string();
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = errnoError("open " + logPath);
    return base::wrapf(err, "healthreport: open structured log: {}", err.message());
  }
  // The mode given to open counts only when the file is created; this narrows a file that was
  // already there.
  if (::fchmod(fd, 0600) != 0) {
    base::Error err = errnoError("chmod " + logPath);
    ::close(fd);
    return base::wrapf(err, "healthreport: protect structured log: {}", err.message());
  }

  std::unique_ptr<Reporter> r(new Reporter());
  r->identity_ = options.Identity;
  r->checks_ = std::move(options.Checks);
  r->attestation_ = std::move(options.Attestation);
  r->store_ = std::move(store);
  r->logFd_ = fd;
  Reporter* self = r.get();
  // The sink keeps a bare pointer to the Reporter, which stays valid when the unique_ptr is moved
  // because the object itself does not move.
  r->logger_ = health::NewJSONLogger(
      [self](std::string_view line) {
        // Lines are written only under runMu_, which Close takes before it
        // closes the file.
        while (!line.empty() && self->logFd_ >= 0) {
          // A short write goes round again: 60 bytes taken of 100 leave 40. Any error but EINTR
          // drops the rest of the line, so a failing log never fails a run.
          const ssize_t n = ::write(self->logFd_, line.data(), line.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          line.remove_prefix(static_cast<std::size_t>(n));
        }
      },
      std::nullopt, "orvaned", options.Identity.app, options.Identity.build);
  r->uploadURL_ = origin.empty() ? std::string() : origin + std::string(kUploadPath);
  r->credentials_ = std::move(options.Credentials);
  r->refreshCredentials_ = std::move(options.RefreshCredentials);
  r->uploadEnabled_ = uploadEnabled;
  r->httpClient_ =
      options.HTTPClient ? std::move(options.HTTPClient) : health::NewDefaultUploadDoer();
  if (options.RetryBase.count() > 0) r->retryBase_ = options.RetryBase;

  // A reporter exists only for checks and an identity that make valid
  // reports.
  auto trial = health::NewRunner(r->checks_, r->store_.get(), nullptr, r->logger_.get(), {},
                                 std::nullopt, r->attestation_, r->identity_);
  // The trial runner only proves the options; runLocked builds its own for each run.
  if (!trial) {
    (void)r->Close();
    return trial.error();
  }
  return r;
}

Reporter::~Reporter() { (void)Close(); }

// Does nothing after Close or a second time. The lock is held until scheduler_ is set, so Close
// finds either no thread or one it can join.
void Reporter::Start(const base::Context& ctx, base::Duration delay, base::Duration period) {
  std::lock_guard<std::mutex> lk(lifecycleMu_);
  if (closed_ || schedulerStarted_) return;
  base::CancelableContext scheduled = base::WithCancel(ctx);
  schedulerCancel_ = scheduled.cancel;
  schedulerStarted_ = true;
  if (delay.count() < 0) delay = base::Duration(0);
  if (period.count() <= 0) period = kDefaultPeriod;
  scheduler_ =
      std::thread([this, c = scheduled.ctx, delay, period] { runScheduler(c, delay, period); });
}

// Must be called before the first run, whose report becomes the latest and would match this build.
// With build 41 recorded and 42 running it gives the version launch; so does a store with no
// readable latest report.
std::string Reporter::firstTrigger() {
  const health::Identity own = health::ApplyDefaults(identity_);
  auto latest = store_->Latest();
  if (latest && latest->version == own.version && latest->build == own.build) {
    return std::string(health::kTriggerBootBeacon);
  }
  return std::string(health::kTriggerVersionLaunch);
}

void Reporter::runScheduler(base::Context ctx, base::Duration delay, base::Duration period) {
  using SteadyClock = base::Context::Clock;
  if (base::SleepContext(ctx, delay)) return;

  const std::string first = firstTrigger();
  {
    base::CancelableContext run = scheduledRunContext(ctx, first);
    (void)RunReport(run.ctx, first, true);
    run.cancel();
  }

  // Both deadlines are counted from the end of the work before them, so a slow run does not cause
  // a burst of overdue ones.
  auto periodicAt = SteadyClock::now() + jitterDuration(period, 10);
  base::Duration interval = retryBase_;
  auto retryAt = SteadyClock::now() + jitterDuration(interval, 20);
  while (true) {
    const auto next = std::min(periodicAt, retryAt);
    // A deadline that passed during a run gives a wait of zero, not a negative one.
    if (ctx.WaitFor(std::max(next - SteadyClock::now(), SteadyClock::duration(0)))) return;
    const auto now = SteadyClock::now();
    // When both are due the periodic run goes first, as it flushes the queue itself; the retry is
    // still due and follows on the next pass.
    if (now >= periodicAt) {
      base::CancelableContext run = scheduledRunContext(ctx, health::kTriggerPeriodic);
      (void)RunReport(run.ctx, health::kTriggerPeriodic, true);
      run.cancel();
      periodicAt = SteadyClock::now() + jitterDuration(period, 10);
    } else if (now >= retryAt) {
      interval = nextRetryInterval(interval, retryQueue(ctx), retryBase_);
      retryAt = SteadyClock::now() + jitterDuration(interval, 20);
    }
  }
}

// An empty queue counts as emptied without calling Flush, so an idle retry asks for no credentials
// and logs nothing. Here the 8 seconds cover the whole flush, credential calls included.
bool Reporter::retryQueue(const base::Context& ctx) {
  auto pending = store_->Pending();
  if (!pending) return false;
  if (pending->empty()) return true;
  base::CancelableContext limited = base::WithTimeout(ctx, kFlushTimeout);
  const bool emptied = Flush(limited.ctx);
  limited.cancel();
  return emptied;
}

// Never waits for a run in progress. closed_ is read with runMu_ already held: Close sets it
// before taking runMu_, so a run that passes this check ends before the log is closed.
base::Error Reporter::begin(std::unique_lock<std::mutex>& run) {
  std::unique_lock<std::mutex> held(runMu_, std::try_to_lock);
  if (!held.owns_lock()) return kErrBusy;
  {
    std::lock_guard<std::mutex> lk(lifecycleMu_);
    if (closed_) return kErrClosed;
  }
  run = std::move(held);
  return {};
}

// The lock lives in this frame until runLocked returns, which is why runLocked calls flush and not
// Flush.
RunOutcome Reporter::RunReport(const base::Context& ctx, std::string_view trigger, bool upload) {
  std::unique_lock<std::mutex> run;
  RunOutcome out;
  if ((out.error = begin(run))) return out;
  return runLocked(ctx, trigger, upload);
}

RunOutcome Reporter::runLocked(const base::Context& ctx, std::string_view trigger, bool upload) {
  RunOutcome out;
  auto runner = health::NewRunner(checks_, store_.get(), nullptr, logger_.get(), {}, std::nullopt,
                                  attestation_, identity_);
  if (!runner) {
    out.error = runner.error();
    return out;
  }
  health::RunOutcome ran = (*runner)->Run(ctx, trigger);
  if (ran.report) out.result.report = *ran.report;
  out.error = ran.error;

  const bool localOnly = !upload || !uploadEnabled_;
  // The run has queued the report by now; left there, a later flush would send it.
  if (localOnly && ran.report) {
    out.error = base::joinErrors({out.error, store_->MarkUploaded(*ran.report)});
  }
  if (out.error) return out;
  // A failed upload is no error of the run. With two reports left queued the caller gets uploaded
  // false, pending 2 and no error.
  if (!localOnly) out.result.uploaded = flush(ctx);
  auto pending = store_->Pending();
  if (!pending) {
    out.error = pending.error();
    return out;
  }
  out.result.pending = static_cast<int64_t>(pending->size());
  return out;
}

bool Reporter::Flush(const base::Context& ctx) {
  if (!uploadEnabled_) return false;
  std::unique_lock<std::mutex> run;
  if (begin(run)) return false;
  return flush(ctx);
}

void Reporter::logEvent(health::LogLevel level, std::string_view msg) { logger_->Log(level, msg); }

// Needs runMu_ held. Each way out logs one event, deferred or succeeded.
bool Reporter::flush(const base::Context& ctx) {
  auto deferred = [this] {
    logEvent(health::LogLevel::kWarn, kEventUploadDeferred);
    return false;
  };
  if (uploadURL_.empty() || !credentials_) return deferred();

  base::Result<Credentials> creds = base::Error();
  {
    base::CancelableContext limited = base::WithTimeout(ctx, kCredentialTimeout);
    creds = credentials_(limited.ctx);
    limited.cancel();
  }
  if (!creds || blankCredentials(*creds)) return deferred();

  bool rejected = false;
  health::FlushResult tally = flushWithCredentials(ctx, *creds, rejected);
  // One refresh at most: a second refusal is not followed by another, and the reports stay queued
  // for a later flush.
  if (rejected && refreshCredentials_) {
    base::Result<Credentials> fresh = base::Error();
    {
      base::CancelableContext limited = base::WithTimeout(ctx, kCredentialTimeout);
      fresh = refreshCredentials_(limited.ctx, *creds);
      limited.cancel();
    }
    if (!fresh || blankCredentials(*fresh)) return deferred();
    tally = flushWithCredentials(ctx, *fresh, rejected);
  }
  // Partial success is deferred too: three queued and two accepted leaves remaining at 1.
  if (tally.error || tally.remaining > 0) return deferred();
  logEvent(health::LogLevel::kInfo, kEventUploadSucceeded);
  return true;
}

health::FlushResult Reporter::flushWithCredentials(const base::Context& ctx,
                                                   const Credentials& creds, bool& rejected) {
  // Cleared for each attempt, so the flag speaks of these credentials alone.
  rejected = false;
  auto observed = std::make_shared<AuthResponseObserver>(httpClient_, &rejected);
  auto uploader = health::NewUploader(
      uploadURL_, observed,
      {{"Authorization", "Bearer " + creds.secret}, {"X-Orvane-Install-ID", creds.installID}});
  if (!uploader) {
    health::FlushResult failed;
    failed.error = uploader.error();
    return failed;
  }
  base::CancelableContext limited = base::WithTimeout(ctx, kFlushTimeout);
  health::FlushResult result = (*uploader)->Flush(limited.ctx, store_.get());
  limited.cancel();
  return result;
}

// Reads the store without begin, so a run in progress or a closed reporter does not turn it away.
base::Result<health::Report> Reporter::LatestReport() { return store_->Latest(); }

base::Result<std::vector<health::Report>> Reporter::HistoryReports() { return store_->History(); }

// Must not be called from inside a run, for instance by a credentials callback, since it waits for
// that run to end. Later calls return the error kept from the first.
base::Error Reporter::Close() {
  closeOnce_.Do([this] {
    base::CancelFunc cancel;
    std::thread scheduler;
    {
      std::lock_guard<std::mutex> lk(lifecycleMu_);
      closed_ = true;
      // Taken out under the lock but joined after its release: the scheduler needs lifecycleMu_ in
      // begin and could otherwise never finish.
      cancel = std::move(schedulerCancel_);
      scheduler = std::move(scheduler_);
    }
    if (cancel) cancel();
    if (scheduler.joinable()) scheduler.join();
    std::lock_guard<std::mutex> run(runMu_);
    if (logFd_ >= 0) {
      if (::close(logFd_) != 0) closeErr_ = errnoError("close events.jsonl");
      logFd_ = -1;
    }
  });
  return closeErr_;
}

base::Result<base::RawJson> Reporter::Latest() {
  auto latest = LatestReport();
  if (!latest) return latest.error();
  return wireForm(*latest);
}

// All or nothing: one report that cannot be encoded fails the whole list.
base::Result<std::vector<base::RawJson>> Reporter::History() {
  auto history = HistoryReports();
  if (!history) return history.error();
  std::vector<base::RawJson> out;
  out.reserve(history->size());
  for (const health::Report& report : *history) {
    auto wire = wireForm(report);
    if (!wire) return wire.error();
    out.push_back(std::move(*wire));
  }
  return out;
}

// Unlike RunReport, gives the error alone, even when a report was made.
base::Result<server::HealthReportRunResult> Reporter::Run(const base::Context& ctx,
                                                          std::string_view trigger, bool upload) {
  RunOutcome out = RunReport(ctx, trigger, upload);
  if (out.error) return out.error;
  auto wire = wireForm(out.result.report);
  if (!wire) return wire.error();
  return server::HealthReportRunResult{
      .report = std::move(*wire), .uploaded = out.result.uploaded, .pending = out.result.pending};
}

}  // namespace orvane::healthreport
