// Processor plug-ins: the sidecar run with its bounded output, the module
// run, and the decoding of what either answers.
#include "server/plugins/processors.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "proc/process.h"

namespace orvane::server::plugins {

namespace {

// The member names of an observation, as processors may write them in any
// case.
base::JsonObject processorFoldObservation(const base::JsonObject& obj) {
  return base::FoldMemberNames(
      obj, {"id", "subjectType", "subjectId", "namespace", "key", "valueType", "numValue",
            "textValue", "jsonValue", "unit", "confidence", "weight", "source", "provenanceId",
            "analyzerVersion", "validFrom", "validUntil", "createdAt"});
}

// The "observations" list of a folded output object; none when absent or
// null.
base::Result<std::vector<core::Observation>> processorReadObservations(
    const base::JsonObject& out) {
  std::vector<core::Observation> list;
  auto it = out.find("observations");
  if (it == out.end() || it->value().is_null()) return list;
  const auto* items = it->value().if_array();
  if (items == nullptr) return base::Error::New("json: member observations is not a list");
  list.reserve(items->size());
  for (const auto& item : *items) {
    const auto* obj = item.if_object();
    if (obj == nullptr) {
      return base::Error::New("observations: json: cannot decode observation from a non-object");
    }
    core::Observation o;
    if (auto err = core::ReadJSON(base::JsonValue(processorFoldObservation(*obj)), o)) {
      return base::wrap(err, "observations");
    }
    list.push_back(std::move(o));
  }
  return list;
}

// The output as an object with its names folded to names.
base::Result<base::JsonObject> processorOutputObject(
    std::string_view bytes, std::initializer_list<std::string_view> names) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed) return parsed.error();
  const auto* obj = parsed->if_object();
  if (obj == nullptr) return base::Error::New("json: processor output is not an object");
  return base::FoldMemberNames(*obj, names);
}

// The call of a module's export: loading the module (its permission,
// confinement and size rules) and running the export with input under the
// time-out on the options' runners.
base::Result<std::string> processorCallModule(const base::Context& ctx, const Plugin& p,
                                              std::string_view exportName, std::string_view input,
                                              const ProcessorOptions& options) {
  if (options.runners == nullptr) {
    return base::Error::New("webassembly plug-ins are not available in this build");
  }
  auto module = loadWASMModule(p);
  if (!module) return module.error();
  return runWASMCall(ctx, *options.runners, *module, exportName, input, p,
                     std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
}

// SIGPIPE is held back on this thread while it writes a sidecar's input, so
// that a sidecar which closes its input ends the writing with EPIPE rather
// than the server; a pending one is taken before the old mask returns.
class processorPipeSignalGuard {
 public:
  processorPipeSignalGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~processorPipeSignalGuard() {
    if (sigismember(&old_, SIGPIPE) == 1) return;
    const timespec zero{};
    while (::sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  processorPipeSignalGuard(const processorPipeSignalGuard&) = delete;
  processorPipeSignalGuard& operator=(const processorPipeSignalGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

bool processorExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

void processorNonBlocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What a sidecar left on its streams.
struct processorStreams {
  std::string out;
  std::string err;
  // The stream that went past kSidecarStreamLimit ("" when none).
  std::string_view overflow;
  base::Error readErr;
};

// Reads once from fd into into, never holding more than the limit and one
// byte; false at the end of the stream or a read error (kept in s). Marks
// the overflow of the stream named name.
bool processorReadOnce(int fd, std::string& into, std::string_view name, processorStreams& s,
                       bool& wouldBlock) {
  char buf[64 * 1024];
  const std::size_t room = kSidecarStreamLimit + 1 - into.size();
  ssize_t got;
  do {
    got = ::read(fd, buf, std::min(sizeof buf, room));
  } while (got < 0 && errno == EINTR);
  wouldBlock = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wouldBlock) return true;
  if (got < 0) {
    if (!s.readErr) s.readErr = base::errorf("read: {}", std::strerror(errno));
    return false;
  }
  if (got == 0) return false;
  into.append(buf, static_cast<std::size_t>(got));
  if (into.size() > kSidecarStreamLimit && s.overflow.empty()) s.overflow = name;
  return true;
}

// Serves a started sidecar until it has exited: feeds it input (without
// ever blocking on a sidecar that does not read it), reads both output
// streams, and kills its group once it exited, a stream went past its
// bound or a read failed. What is still buffered when it exited is read.
// Then reaps it; answers the exit error.
base::Error processorServe(proc::Child& child, std::string_view input, processorStreams& s) {
  processorPipeSignalGuard pipeGuard;
  processorNonBlocking(child.stdinFd());
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (input.empty()) child.CloseStdin();
  pollfd fds[4] = {{child.stdoutFd(), POLLIN, 0},
                   {child.stderrFd(), POLLIN, 0},
                   {child.stdinFd(), POLLOUT, 0},
                   {pidFd, POLLIN, 0}};
  std::string* into[2] = {&s.out, &s.err};
  const std::string_view names[2] = {"standard output", "standard error"};
  std::size_t written = 0;
  bool exited = false;
  while (!exited) {
    const int n = ::poll(fds, 4, pidFd < 0 ? 100 : -1);
    if (n < 0 && errno != EINTR) {
      s.readErr = base::errorf("poll: {}", std::strerror(errno));
      break;
    }
    for (int i = 0; n > 0 && i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      bool wouldBlock = false;
      if (!processorReadOnce(fds[i].fd, *into[i], names[i], s, wouldBlock)) fds[i].fd = -1;
    }
    if (!s.overflow.empty() || s.readErr) break;
    if (n > 0 && fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put;
      do {
        put = ::write(fds[2].fd, input.data() + written, input.size() - written);
      } while (put < 0 && errno == EINTR);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A sidecar that stops reading its input (EPIPE) is not an error of
      // the run: its answer decides.
      if ((put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || written == input.size()) {
        child.CloseStdin();
        fds[2].fd = -1;
      }
    }
    exited = pidFd >= 0 ? (fds[3].revents & POLLIN) != 0 : processorExited(child.pid());
  }
  if (pidFd >= 0) ::close(pidFd);
  // What the group still runs would only hold the pipes; what the sidecar
  // wrote before it exited is in them and is read without waiting.
  child.Kill();
  child.CloseStdin();
  for (int i = 0; exited && s.overflow.empty() && !s.readErr && i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    processorNonBlocking(fds[i].fd);
    bool wouldBlock = false;
    while (processorReadOnce(fds[i].fd, *into[i], names[i], s, wouldBlock) && !wouldBlock &&
           s.overflow.empty()) {
    }
  }
  return child.Wait();
}

base::Result<std::vector<core::Observation>> processorRunSidecar(
    const base::Context& ctx, const Plugin& p, const core::ScanAnalysisRequest& req,
    const ProcessorOptions& options) {
  const Manifest& m = p.manifest;
  if (!hasPermission(m, "exec")) {
    return base::Error::New("sidecar processor requires exec permission");
  }
  auto rel = cleanRelPath(m.entry.sidecar);
  if (!rel) return base::Error::New("sidecar path is not confined");
  auto path = confinedPath(p.dir, *rel);
  if (!path) return base::Error::New("sidecar path escapes plugin directory");
  const std::string input = base::ToJSON(req);

  auto run = base::WithTimeout(ctx, options.timeout);
  proc::SpawnSpec spec;
  spec.path = *path;
  spec.workDir = p.dir;
  spec.pipeStdin = true;
  spec.onlyStandardFds = true;
  spec.noNewPrivs = true;
  // This thread waits for the sidecar, so the sidecar may die with it.
  spec.dieWithStarter = true;
  base::Logf("plugins: processor {} sidecar run", m.id);
  auto started = proc::Child::Start(run.ctx, spec);
  if (!started) {
    run.cancel();
    return started.error();
  }
  processorStreams s;
  base::Error exit = processorServe(**started, input, s);
  started->reset();
  run.cancel();

  if (!s.overflow.empty()) {
    return base::errorf("sidecar {} exceeds {} bytes", s.overflow, kSidecarStreamLimit);
  }
  if (exit) {
    if (!s.err.empty()) return base::Error::New(s.err);
    return exit;
  }
  if (s.readErr) return s.readErr;
  if (s.out.empty()) return std::vector<core::Observation>{};
  return decodeSidecarOutput(s.out);
}

}  // namespace

base::Result<std::vector<core::Observation>> runProcessor(const base::Context& ctx, const Plugin& p,
                                                          const core::ScanAnalysisRequest& req,
                                                          const ProcessorOptions& options) {
  if (!p.manifest.entry.wasm.empty()) return runWASMProcessor(ctx, p, req, options);
  return processorRunSidecar(ctx, p, req, options);
}

base::Result<std::vector<core::Observation>> runWASMProcessor(const base::Context& ctx,
                                                              const Plugin& p,
                                                              const core::ScanAnalysisRequest& req,
                                                              const ProcessorOptions& options) {
  auto output = processorCallModule(ctx, p, kProcessorExport, base::ToJSON(req), options);
  if (!output) return output.error();
  return decodeModuleProcessorOutput(*output);
}

base::Result<std::vector<core::Observation>> decodeSidecarOutput(std::string_view bytes) {
  auto obj = processorOutputObject(bytes, {"observations"});
  if (!obj) return obj.error();
  return processorReadObservations(*obj);
}

base::Result<std::vector<core::Observation>> decodeModuleProcessorOutput(std::string_view bytes) {
  if (bytes.empty()) return std::vector<core::Observation>{};
  auto obj = processorOutputObject(bytes, {"observations", "error"});
  if (!obj) return obj.error();
  std::string error;
  if (auto err = base::ReadMember(*obj, "error", error)) return err;
  if (!base::TrimSpace(error).empty()) return base::Error::New(error);
  return processorReadObservations(*obj);
}

}  // namespace orvane::server::plugins
