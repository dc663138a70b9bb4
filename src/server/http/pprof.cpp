// Profiling handlers over the gperftools CPU profiler.
#include "server/http/pprof.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "server/http/reply.h"

namespace orvane::server::http {
namespace {

constexpr int64_t kDefaultSeconds = 30;
constexpr int64_t kMaxSeconds = 120;

// The CPU profiler is one per process, so the guard is too.
std::atomic<bool> profileRunning{false};

// The whole text must be a number: "45" gives 45 and "500" is capped to 120, while "", "1.5", "0",
// "-3" and a value too large for int64_t all fall back to 30 instead of an error.
int64_t profileSeconds(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return kDefaultSeconds;
  return std::min(v, kMaxSeconds);
}

// The 30 and 120 in this text are written by hand; keep them equal to kDefaultSeconds and
// kMaxSeconds.
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>/debug/pprof/</title></head>
<body>
<h1>/debug/pprof/</h1>
<p>Profiles offered to the local console:</p>
<ul>
<li><a href="profile?seconds=30">profile</a>: CPU profile of the whole process in the
gperftools format (read it with pprof). The <code>seconds</code> parameter sets its
length: 30 by default, at most 120. One profile runs at a time.</li>
<li>trace: not supported.</li>
</ul>
</body>
</html>
)";

}  // namespace

void pprofIndex(ResponseWriter& w, Request& r) {
  // The trailing-slash route also catches names below the folder that have no route of their own,
  // such as /debug/pprof/heap, so the exact path is checked here.
  if (r.path != "/debug/pprof/") {
    writeErr(w, 404, "unknown profile");
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(kIndexPage);
}

void pprofProfile(ResponseWriter& w, Request& r) {
  const std::string rawSeconds = r.QueryValue("seconds");
  int64_t seconds = profileSeconds(base::TrimSpace(rawSeconds));
  bool expected = false;
  // Test and set happen in one step, so of two simultaneous requests just one goes on. The other
  // returns before Release exists and so can't clear the winner's flag.
  if (!profileRunning.compare_exchange_strong(expected, true)) {
    writeErr(w, 409, "a cpu profile is already running");
    return;
  }
  // Locals are destroyed in reverse order: Remove unlinks the file first, then this lets the next
  // profile start.
  struct Release {
    ~Release() { profileRunning.store(false); }
  } release;

  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "orvane-cpu-XXXXXX").string();
  // mkstemp fills in the X's inside path itself. The descriptor is closed at once because
  // ProfilerStart takes a name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    writeErr(w, 500, "could not create the profile file");
    return;
  }
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  if (!ProfilerStart(path.c_str())) {
    writeErr(w, 500, "could not start the cpu profiler");
    return;
  }
  r.ctx.WaitFor(std::chrono::seconds(seconds));
  // Stopping writes out what is still buffered, so it must come before the file is read. It also
  // has to run when the client has gone, or the profiler would stay on.
  ProfilerStop();
  if (r.ctx.Done()) return;  // the client went away

  std::ifstream in(path, std::ios::binary);
  std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(profile.size()));
  w.WriteHeader(200);
  (void)w.Write(profile);
}

void pprofTrace(ResponseWriter& w, Request&) { writeErr(w, 501, "trace is not supported"); }

}  // namespace orvane::server::http
