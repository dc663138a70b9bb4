// The diagnostics upload: the recent tail of the session log sent to the
// owner's diagnostics broker over HTTPS, every 30 s when new lines were
// written, 3 s after an urgent diagnostic event and once more at shutdown.
// The broker knows the installation by an install identifier and a secret,
// taken from the environment (QUORVEX_BROKER_ID, QUORVEX_BROKER_SECRET, read
// by the program into UploadOptions), the catalogue settings, or a
// registration with the broker. QUORVEX_TELEMETRY set to "0" switches
// uploads off.
//
// The secret is never logged; it leaves the process only inside HTTPS
// requests to the broker.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace orvane::graph {
class Store;
}
namespace orvane::httpclient {
class Client;
}

namespace orvane::diag {

// The session log's one-slot urgent signal: raised without blocking; a
// signal raised while one is pending is dropped.
using UrgentSignal = base::WakeQueue<bool>;

// What the upload needs of the session log, which the health-report side
// keeps. Implementations are safe to call from any thread.
class SessionLog {
 public:
  virtual ~SessionLog() = default;
  // The session's name: the log file's name without ".log".
  virtual std::string Session() const = 0;
  // The gzip compression of the last `limit` bytes of the file (the whole
  // file when it is shorter), only when lines were written since the last
  // call, clearing that mark in the same step; nothing otherwise, also when
  // the file cannot be read.
  virtual std::optional<std::string> GzipTailIfDirty(std::size_t limit) = 0;
  // Raised by urgent diagnostic and stream events.
  virtual UrgentSignal& Urgent() = 0;
};

// Bytes of the session log's end that one upload carries (4 MiB).
inline constexpr std::size_t kTailBytes = 4194304;
// The deadline of one attempt, also of the last one at shutdown.
inline constexpr base::Duration kAttemptTimeout = std::chrono::seconds(15);

// The upload's settings from the process environment, as the program found
// them (unset reads as empty).
struct UploadOptions {
  std::string brokerId;      // QUORVEX_BROKER_ID, trimmed where used
  std::string brokerSecret;  // QUORVEX_BROKER_SECRET, trimmed where used
  std::string telemetry;     // QUORVEX_TELEMETRY; exactly "0" switches uploads off
};

// What an upload works with; the references are borrowed and must outlive
// the calls.
struct Uploader {
  httpclient::Client& http;  // the process-wide client
  graph::Store& store;       // holds the settings "broker_id", "broker_secret"
  SessionLog* session;       // null when no session log is open
  UploadOptions options{};
};

// The loop's rhythm; tests shorten it.
struct LoopTiming {
  base::Duration period = std::chrono::seconds(30);
  base::Duration urgentDelay = std::chrono::seconds(3);
  base::Duration attemptTimeout = kAttemptTimeout;
  // Waits d or until ctx ends; returns ctx.Err() when interrupted.
  std::function<base::Error(const base::Context& ctx, base::Duration d)> sleep = base::SleepContext;
};

// The broker base: blanks around it and every trailing "/" removed; empty
// means the feature is off.
std::string normalizeBrokerBase(std::string_view brokerBase);

// The server run's condition for the loop and the last upload at shutdown:
// a session log is open, the broker base is not empty and QUORVEX_TELEMETRY
// is not exactly "0".
bool uploadEnabled(const SessionLog* session, std::string_view brokerBase,
                   const UploadOptions& opts);

// Attempts an upload every period and urgentDelay after an urgent signal
// (signals raised during that wait join the same attempt), each bounded by
// attemptTimeout. Returns when ctx ends, or at once when the broker base is
// empty or there is no session log. Never fails: problems are logged.
void diagUploadLoop(const base::Context& ctx, std::string_view brokerBase, const Uploader& up,
                    const LoopTiming& timing = {});

// One attempt, every request bounded by ctx: nothing happens without a
// broker base, a session log, with QUORVEX_TELEMETRY "0" or a base that is
// not "https://"; then credentials, then the tail (none: nothing sent), then
// the upload. Problems are logged.
void diagUploadOnce(const base::Context& ctx, std::string_view brokerBase, const Uploader& up);

struct BrokerCreds {
  std::string id;
  std::string secret;
  bool empty() const { return id.empty() || secret.empty(); }
};

// The install identifier and secret: from the environment (opts) when both
// are set, else from the catalogue settings, else by registering with the
// broker (the answer is stored in the settings). Both empty when none could
// be had.
BrokerCreds diagBrokerCreds(const base::Context& ctx, std::string_view brokerBase,
                            httpclient::Client& http, graph::Store& store,
                            const UploadOptions& opts);

}  // namespace orvane::diag
