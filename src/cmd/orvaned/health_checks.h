// The server's thirteen health checks and their small helpers. Each check
// measures one part of the running server through the part's own
// thread-safe snapshot or the catalogue's read pool and reports numbers
// only: no titles, paths, names or addresses ever reach a metric.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/browse/snapshot.h"
#include "graph/queues.h"
#include "health/report.h"
#include "server/http/stats.h"
#include "server/kernel/services.h"

namespace orvane::graph {
class Store;
}
namespace orvane::server::http {
class WebFiles;
}
namespace orvane::selfupdate {
class SelfUpdateHealthState;
}

namespace orvane::orvaned {

// What the checks read, each a borrow that must outlive the checks; an
// absent source makes its check report what the Part of the server says
// for a missing one. newHealthReporter binds them to the running server.
struct HealthCheckSources {
  // The catalogue: its read pool and its browse index's status. Null: the
  // database checks fail with "health: catalogue unavailable".
  graph::Store* store = nullptr;
  // The scans and playback sessions now; empty: all zero.
  std::function<server::RuntimeHealth()> runtime;
  // The durable import queues' figures; empty: all zero.
  std::function<base::Result<graph::ImportQueueStats>(const base::Context&)> importQueues;
  // The streaming clients' verdict (Tracker::Health); empty: no clients.
  std::function<server::stats::Health(bool streaming, int64_t kbpsPerClient)> streaming;
  // The identifiers registered in the mode registry (none without one).
  std::function<std::vector<std::string>()> modes;
  // The configured tool paths.
  std::string ffmpeg;
  std::string ffprobe;
  std::string fpcalc;
  // The web client's files; null when there are none.
  std::shared_ptr<const server::http::WebFiles> web;
  // The self-update record; null when there is none.
  const selfupdate::SelfUpdateHealthState* selfUpdate = nullptr;
  // The configured listen address ("host:port").
  std::string listenAddr;
  // The build, its attestation's validity and suite count.
  health::Identity identity;
  bool attestationValid = false;
  int64_t verifiedSuites = 0;
  // The wall clock (UTC); empty: the system clock.
  health::Clock now;
};

// The thirteen checks in registration order: build.attestation,
// orvane.server, orvane.db.read, orvane.db.integrity, orvane.scan,
// orvane.queues, orvane.playback, orvane.catalog, orvane.media_tools,
// orvane.modes, orvane.web, orvane.update, orvane.runtime. They share
// sources (copied into each check) and are run one after another by the
// reporter's runner; each honours the run's context.
std::vector<health::Check> orvaneHealthChecks(const HealthCheckSources& sources);

// --- helpers ---

// An outcome of status and metrics.
health::Outcome healthOutcome(std::string_view status, std::map<std::string, double> metrics);
// 1 for true, 0 for false.
double boolMetric(bool flag);
// x clamped to 0 .. 10^12.
double boundedMetric(double x);
// True when the trimmed path is not empty, resolves through the
// executable search path ($PATH; a path with "/" as it is) and names
// something that exists and is not a folder.
bool executableAvailable(std::string_view path);
// The loopback URL of the server's own GET /api/health for the listen
// address: an empty or unspecified host becomes 127.0.0.1 (::1 for an
// unspecified IPv6 address), an IPv6 host goes in square brackets. Fails
// with "invalid listener" when the address has no host:port form or no port.
base::Result<std::string> healthListenerURL(std::string_view listenAddr);
// The context of the deep database check: ctx itself when it has a
// deadline, else ctx with a 5-minute time-out.
base::CancelableContext databaseIntegrityContext(const base::Context& ctx);

// The figures of the runtime check: live threads of the process (from
// /proc/self/status; 0 when unreadable) and heap bytes in use (tcmalloc's
// figure when the program runs on it, else mallinfo2).
struct ProcessRuntimeFigures {
  int64_t threads = 0;
  int64_t heapBytes = 0;
};
ProcessRuntimeFigures processRuntimeFigures();

}  // namespace orvane::orvaned
