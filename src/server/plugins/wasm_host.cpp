// The server's side of a WebAssembly call: the runner child, its request
// frames, and the host functions it asks for.
#include "server/plugins/wasm_host.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "enrich/secure_client.h"
#include "proc/process.h"
#include "server/plugins/wasm_frame.h"

namespace orvane::server::plugins {
namespace {

namespace hf = wasmframe;

constexpr std::string_view kWASMFetchAccept = "application/json,text/plain;q=0.8,*/*;q=0.5";
// The largest frame a runner sends: its output, or a host call's text.
constexpr std::size_t kWASMMaxRunnerFrame = kMaxWASMOutputBytes;

// Blocks SIGPIPE on this thread while it lives, so that a runner that died
// makes a write fail with EPIPE instead of ending the server.
class WasmHostPipeGuard {
 public:
  // The signal mask belongs to the thread, so the guard must be created, used and destroyed on the
  // thread that writes to the runner. old_ keeps the earlier mask for the destructor.
  WasmHostPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~WasmHostPipeGuard() {
    // A SIGPIPE raised meanwhile is still pending: take it before unblocking.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      int sig = 0;
      // Returns at once, because the signal is known to be pending and is still blocked.
      sigwait(&pipe, &sig);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_{};
};

// The state of one call's host functions.
struct WasmHostCall {
  // The three references are borrowed and must outlive the call. The two counters start at zero
  // for each call, so the limits are per call, not per plug-in.
  const base::Context& ctx;
  const Plugin& plugin;
  httpclient::Client& client;
  std::size_t fetches = 0;
  std::size_t logLines = 0;
};

// The result code and bytes of a finished host read, as wasmWriteHostResult
// decides them before the runner writes the bytes.
std::string wasmWriteHostResult(uint32_t capacity, std::string bytes) {
  // The fixed bound is tested before the caller's capacity, so an oversized result gives -3
  // however large the module's buffer is; -4 tells it that a larger buffer would do.
  if (static_cast<int64_t>(bytes.size()) > kMaxWASMHostResultBytes) return hf::replyPayload(-3);
  if (capacity < bytes.size()) return hf::replyPayload(-4);
  return hf::replyPayload(static_cast<int32_t>(bytes.size()), bytes);
}

bool wasmFetchURLOK(std::string_view url) {
  auto parsed = base::Url::Parse(url);
  if (!parsed || !parsed->HasScheme() || !parsed->HasAuthority()) return false;
  const std::string scheme = base::AsciiLower(parsed->Scheme());
  return (scheme == "http" || scheme == "https") && !parsed->EncodedHost().empty();
}

// The order of the checks decides the code: a missing permission gives -2 before the text is
// looked at, a bad text or address -1, and a spent budget or failed fetch -5.
std::string wasmServeFetch(WasmHostCall& call, const hf::HostCall& hc) {
  if (!hasPermission(call.plugin.manifest, "network")) return hf::replyPayload(-2);
  if (!hc.textOk) return hf::replyPayload(-1);
  // Counted before the address is checked, so a malformed address also uses up one fetch.
  if (++call.fetches > kMaxWASMFetchesPerCall) return hf::replyPayload(-5);
  const std::string url(hc.text);
  if (!wasmFetchURLOK(url)) return hf::replyPayload(-1);
  httpclient::Request req;
  req.url = url;
  req.headers = {{"Accept", std::string(kWASMFetchAccept)},
                 {"User-Agent", "quorvex-plugin/" + call.plugin.manifest.id}};
  std::string body;
  // Keeps one byte more than a result may hold: that byte proves it too large.
  const auto keep = static_cast<std::size_t>(kMaxWASMHostResultBytes + 1);
  const base::Error enough = base::Error::New("wasm fetch: body bound reached");
  auto head = call.client.Do(
      call.ctx, req,
      [&](std::string_view chunk) -> base::Error {
        // The body never grows past keep. Reaching it returns enough, which ends the transfer
        // early; wasmWriteHostResult then sees one byte too many and answers -3.
        body.append(chunk.substr(0, keep - body.size()));
        return body.size() >= keep ? enough : base::Error();
      },
      [](const httpclient::ResponseHead& h) -> base::Error {
        if (h.status < 200 || h.status > 299) return base::errorf("http status {}", h.status);
        return base::Error();
      });
  // Stopping with enough is the expected end of a large body, not a failure, so it passes on to
  // the size check.
  if (!head && !head.error().Is(enough)) {
    return hf::replyPayload(head.error().Is(httpclient::kErrInvalidRequest) ? -1 : -5);
  }
  return wasmWriteHostResult(hc.capacity, std::move(body));
}

std::string wasmServeRead(WasmHostCall& call, const hf::HostCall& hc) {
  if (!hasPermission(call.plugin.manifest, "plugin-read")) return hf::replyPayload(-2);
  if (!hc.textOk) return hf::replyPayload(-1);
  // The path is first cleaned as text and then resolved against the plug-in's directory; failing
  // either step gives the same -1 as an unusable text.
  auto rel = cleanRelPath(hc.text);
  if (!rel) return hf::replyPayload(-1);
  auto path = confinedPath(call.plugin.dir, *rel);
  if (!path) return hf::replyPayload(-1);
  auto bytes = readSmallFile(*path, kMaxWASMHostResultBytes);
  if (!bytes) return hf::replyPayload(-5);
  return wasmWriteHostResult(hc.capacity, std::move(*bytes));
}

void wasmServeLog(WasmHostCall& call, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Blank messages do not count toward the limit, and messages over it are dropped silently, since
  // the runner expects no answer to a log frame.
  if (trimmed.empty() || call.logLines >= kMaxWASMLogLinesPerCall) return;
  ++call.logLines;
  base::Logf("plugins: wasm {}: {}", call.plugin.manifest.id, escapeWASMLogText(trimmed));
}

// Reads the runner's frames until its final one; the output, or the error
// it reported. nullopt when the stream ended or broke first.
std::optional<base::Result<std::string>> wasmServe(WasmHostCall& call, proc::Child& child) {
  hf::Frame frame;
  while (hf::readFrame(child.stdoutFd(), kWASMMaxRunnerFrame, frame) == hf::ReadStatus::kOk) {
    switch (frame.type) {
      case hf::Type::kOutput:
        return base::Result<std::string>(std::move(frame.payload));
      case hf::Type::kError:
        return base::Result<std::string>(base::Error::New(frame.payload));
      case hf::Type::kLog:
        wasmServeLog(call, frame.payload);
        break;
      case hf::Type::kFetch:
      case hf::Type::kRead: {
        hf::HostCall hc;
        // Giving up here returns nullopt rather than an error result, which makes runWASMCall look
        // for the cause in the context, the exit status and standard error.
        if (!hf::parseHostCall(frame.payload, hc)) return std::nullopt;
        const std::string reply =
            frame.type == hf::Type::kFetch ? wasmServeFetch(call, hc) : wasmServeRead(call, hc);
        if (!hf::writeFrame(child.stdinFd(), hf::Type::kReply, reply)) return std::nullopt;
        break;
      }
      default:
        // Frame types that only the server sends, and unknown type bytes, end the conversation.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The first line of what the runner wrote to standard error, if anything.
std::string wasmRunnerStderr(int fd) {
  std::string text;
  char buf[4096];
  while (text.size() < 4096) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  return std::string(base::TrimSpace(first));
}

}  // namespace

std::string wasmRunnerBeside(std::string_view executablePath) {
  const auto slash = executablePath.rfind('/');
  // The slash is kept, so "/opt/app/server" gives "/opt/app/" and "/server" gives "/". A bare name
  // gives ".", so dir is never empty and back() below is valid.
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view(".") : executablePath.substr(0, slash + 1);
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + std::string(kWASMRunnerProgram);
}

WASMRunners::WASMRunners(WASMRunnerOptions options) : options_(std::move(options)) {
  if (options_.slots <= 0) {
    // hardware_concurrency may return 0 when the count is unknown; at least one slot is needed or
    // acquire would wait until its context ends.
    options_.slots = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }
}

base::Error WASMRunners::acquire(const base::Context& ctx) {
  // Taking mu_ before notifying closes the gap between a waiter's test of ctx.Done() and its going
  // to sleep, where a notification would be lost.
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return inUse_ < options_.slots || ctx.Done(); });
  // A finished context wins over a free slot, so a call that is already too late takes none.
  const bool got = inUse_ < options_.slots && !ctx.Done();
  if (got) ++inUse_;
  // Unlocked before stop(), because the callback needs mu_ and must not be held up by this thread.
  lock.unlock();
  stop();
  return got ? base::Error() : ctx.Err();
}

void WASMRunners::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --inUse_;
  }
  cv_.notify_one();
}

std::string escapeWASMLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes become visible, a newline turning into \x0a, so one message stays on one log
    // line. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

base::Result<std::string> loadWASMModule(const Plugin& plugin) {
  if (!hasPermission(plugin.manifest, "wasm")) {
    return base::Error::New("wasm plugin requires wasm permission");
  }
  auto rel = cleanRelPath(plugin.manifest.entry.wasm);
  if (!rel) return base::Error::New("wasm path is not confined");
  auto path = confinedPath(plugin.dir, *rel);
  if (!path) return base::Error::New("wasm path escapes plugin directory");
  return readSmallFile(*path, kMaxWASMModuleBytes);
}

base::Result<std::string> runWASMCall(const base::Context& ctx, WASMRunners& runners,
                                      std::string_view module, std::string_view exportName,
                                      std::string_view inputJSON, const Plugin& plugin,
                                      std::chrono::milliseconds timeout,
                                      httpclient::Client* client) {
  if (inputJSON.size() > kMaxWASMInputBytes) return base::Error::New("wasm input too large");
  // The timeout starts before the wait for a slot, so time spent queuing counts against the call.
  auto call = base::WithTimeout(ctx, timeout);
  struct CancelOnReturn {
    base::CancelFunc& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancelOnReturn{call.cancel};

  if (auto err = runners.acquire(call.ctx)) return err;
  // Declared before the child, so it is destroyed after it: the slot is given back only once the
  // runner is gone.
  struct ReleaseOnReturn {
    WASMRunners& r;
    ~ReleaseOnReturn() { r.release(); }
  } releaseOnReturn{runners};

  std::unique_ptr<httpclient::Client> own;
  if (client == nullptr) {
    own = enrich::SecureHTTPClient(kWASMFetchTimeout);
    client = own.get();
  }

  proc::SpawnSpec spec;
  spec.path = runners.runnerPath();
  spec.emptyEnv = true;
  spec.workDir = "/";
  spec.noNewPrivs = true;
  spec.onlyStandardFds = true;
  spec.pipeStdin = true;
  spec.dieWithStarter = true;  // this thread waits for it
  // Rounds the timeout up to whole seconds and adds one: 1500 ms gives 2 + 1 = 3. A negative
  // timeout counts as zero and gives 1.
  const auto cpuSeconds =
      static_cast<uint64_t>((std::max<int64_t>(timeout.count(), 0) + 999) / 1000) + 1;
  spec.limits = {{RLIMIT_AS, kWASMRunnerAddressSpace}, {RLIMIT_CPU, cpuSeconds}};

  WasmHostPipeGuard pipeGuard;
  auto started = proc::Child::Start(call.ctx, spec);
  if (!started) return started.error();
  proc::Child& child = **started;

  std::optional<base::Result<std::string>> outcome;
  // A failed write leaves outcome empty and is handled below like a stream that broke.
  if (hf::writeFrame(child.stdinFd(), hf::Type::kModule, module) &&
      hf::writeFrame(child.stdinFd(), hf::Type::kExport, exportName) &&
      hf::writeFrame(child.stdinFd(), hf::Type::kInput, inputJSON)) {
    WasmHostCall host{.ctx = call.ctx, .plugin = plugin, .client = *client};
    outcome = wasmServe(host, child);
  }
  child.CloseStdin();
  if (!outcome) {
    // The runner may still be alive, for example after a malformed frame, and Wait could then
    // block.
    child.Kill();
    const base::Error exit = child.Wait();
    // Tested first, so that a call past its deadline or cancelled is reported as stopped and not
    // as a failing runner.
    if (call.ctx.Done())
      return base::wrapf(call.ctx.Err(), "wasm call stopped: {}", call.ctx.Err().message());
    std::string detail = wasmRunnerStderr(child.stderrFd());
    if (!exit) return base::Error::New("wasm runner ended without a result");
    if (!detail.empty()) return base::errorf("wasm runner failed: {}: {}", exit.message(), detail);
    return base::errorf("wasm runner failed: {}", exit.message());
  }
  // The final frame has already decided the outcome, so the exit status is ignored; the wait only
  // collects the child.
  child.Kill();
  (void)child.Wait();
  return std::move(*outcome);
}

}  // namespace orvane::server::plugins
