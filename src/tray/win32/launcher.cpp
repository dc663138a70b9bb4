#include "tray/win32/launcher.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "tray/win32/windows_text.h"

namespace orvane::tray::win32 {
namespace {

// Closes a handle once, when it goes out of scope unless released.
class LaunchHandle {
 public:
  LaunchHandle(const Api& api, HANDLE h = nullptr) : api_(&api), h_(h) {}
  LaunchHandle(const LaunchHandle&) = delete;
  LaunchHandle& operator=(const LaunchHandle&) = delete;
  ~LaunchHandle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) api_->CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  const Api* api_;
  HANDLE h_;
};

// An inheritable pipe whose read end stays with the tray.
Error launchPipe(const Api& api, LaunchHandle& read, LaunchHandle& write) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  if (!api.CreatePipe(read.out(), write.out(), &sa, 0)) return api.lastError("CreatePipe");
  if (!api.SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0)) {
    return api.lastError("SetHandleInformation");
  }
  return {};
}

// The NUL device, inheritable, for the standard streams a child does not
// get a pipe for.
Error launchNullDevice(const Api& api, LaunchHandle& out) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE h = api.CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return api.lastError("open NUL");
  *out.out() = h;
  return {};
}

struct LaunchStarted {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DWORD pid = 0;
};

// CreateProcessW of path, suspended, hidden, in its own process group, with
// the given standard handles inherited. env null: the tray's environment.
Result<LaunchStarted> launchCreate(const Api& api, const std::string& path,
                                   const std::vector<std::string>& args, const std::string& workDir,
                                   const std::vector<std::string>* env, HANDLE in, HANDLE out,
                                   HANDLE err) {
  Result<std::wstring> app = Wide(path);
  if (!app) return app.error();
  Result<std::string> line = CommandLine(path, args);
  if (!line) return line.error();
  Result<std::wstring> wideLine = Wide(*line);
  if (!wideLine) return wideLine.error();
  Result<std::wstring> dir = Wide(workDir);
  if (!dir) return dir.error();
  std::u16string block;
  if (env != nullptr) {
    Result<std::u16string> b = EnvironmentBlock(*env);
    if (!b) return b.error();
    block = std::move(*b);
  }

  // Only the given standard handles are inherited, not every inheritable
  // handle of the tray (such as its log file, which the C runtime opens
  // inheritable).
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  SIZE_T attrSize = 0;
  api.InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<uint8_t> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!api.InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return api.lastError("InitializeProcThreadAttributeList");
  }
  if (!api.UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    Error e = api.lastError("UpdateProcThreadAttribute");
    api.DeleteProcThreadAttributeList(attrs);
    return e;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW |
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created =
      api.CreateProcessW(app->c_str(), wideLine->data(), nullptr, nullptr, TRUE, flags,
                         env != nullptr ? static_cast<void*>(block.data()) : nullptr,
                         dir->empty() ? nullptr : dir->c_str(), &si.StartupInfo, &pi);
  const DWORD code = api.GetLastError();
  api.DeleteProcThreadAttributeList(attrs);
  if (!created) return api.codeError("CreateProcessW", code);
  return LaunchStarted{pi.hProcess, pi.hThread, pi.dwProcessId};
}

// Ends a suspended or running child that could not be contained or resumed.
void launchAbandon(const Api& api, const LaunchStarted& started) {
  api.TerminateProcess(started.process, 1);
  api.WaitForSingleObject(started.process, INFINITE);
  api.CloseHandle(started.thread);
  api.CloseHandle(started.process);
}

class Win32ServerProcess : public ServerProcess {
 public:
  Win32ServerProcess(const Api& api, std::shared_ptr<std::mutex> consoleMu, HANDLE process,
                     DWORD pid, HANDLE job, HANDLE out, HANDLE err)
      : api_(api),
        consoleMu_(std::move(consoleMu)),
        process_(process),
        pid_(pid),
        job_(job),
        out_(out),
        err_(err) {}

  ~Win32ServerProcess() override {
    (void)closeContainment();
    api_.CloseHandle(out_);
    api_.CloseHandle(err_);
    api_.CloseHandle(process_);
  }

  int64_t pid() const override { return pid_; }

  ReadResult read(Stream stream, std::span<char> buffer) override {
    HANDLE h = stream == Stream::kStdout ? out_ : err_;
    ReadResult r;
    for (;;) {
      DWORD n = 0;
      if (!api_.ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        const DWORD code = api_.GetLastError();
        if (code == ERROR_BROKEN_PIPE) {
          r.end = true;
        } else {
          r.error = api_.codeError("read", code);
        }
        return r;
      }
      // A zero-length write arrives as an empty read: not the end.
      if (n > 0 || buffer.empty()) {
        r.n = n;
        return r;
      }
    }
  }

  Exit wait() override {
    Exit e;
    if (api_.WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      e.error = api_.lastError("WaitForSingleObject");
      return e;
    }
    DWORD code = 0;
    if (!api_.GetExitCodeProcess(process_, &code)) {
      e.error = api_.lastError("GetExitCodeProcess");
      return e;
    }
    e.status = static_cast<int>(code);
    return e;
  }

  Error interrupt() override {
    if (api_.GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) return {};
    // The tray has no console of its own: borrow the server's for the
    // event, ignoring console events meanwhile.
    std::lock_guard<std::mutex> lock(*consoleMu_);
    if (!api_.AttachConsole(pid_)) return api_.lastError("AttachConsole");
    api_.SetConsoleCtrlHandler(nullptr, TRUE);
    Error sent;
    if (!api_.GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) {
      sent = api_.lastError("GenerateConsoleCtrlEvent");
    }
    api_.SetConsoleCtrlHandler(nullptr, FALSE);
    api_.FreeConsole();
    return sent;
  }

  Error closeContainment() override {
    std::lock_guard<std::mutex> lock(jobMu_);
    if (!jobClosed_) {
      jobClosed_ = true;
      if (!api_.CloseHandle(job_)) jobError_ = api_.lastError("close Job Object");
    }
    return jobError_;
  }

  Error kill() override {
    if (!api_.TerminateProcess(process_, 1)) return api_.lastError("TerminateProcess");
    return {};
  }

 private:
  const Api& api_;
  std::shared_ptr<std::mutex> consoleMu_;
  const HANDLE process_;
  const DWORD pid_;
  std::mutex jobMu_;
  HANDLE job_;              // guarded by jobMu_
  bool jobClosed_ = false;  // guarded by jobMu_
  Error jobError_;          // guarded by jobMu_
  const HANDLE out_;
  const HANDLE err_;
};

std::string launchFolderOf(const std::string& path) {
  Result<std::wstring> wide = Wide(path);
  if (!wide) return {};
  return Narrow(std::filesystem::path(*wide).parent_path().wstring());
}

}  // namespace

Result<HANDLE> ContainProcess(const Api& api, DWORD pid) {
  if (static_cast<LONG>(pid) <= 0) return Error::New("invalid sidecar process");
  LaunchHandle job(api, api.CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return api.lastError("create Job Object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!api.SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
    return api.lastError("configure Job Object");
  }
  LaunchHandle process(api, api.OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (process.get() == nullptr) return api.lastError("open sidecar process");
  if (!api.AssignProcessToJobObject(job.get(), process.get())) {
    return api.lastError("assign sidecar to Job Object");
  }
  return job.release();
}

Win32Launcher::Win32Launcher(const Api& api) : api_(api) {}

Launcher::Launched Win32Launcher::launch(const Command& command) {
  Launched result;
  auto fail = [&](LaunchFailure::Stage stage, Error error) {
    result.failure.stage = stage;
    result.failure.error = std::move(error);
    return std::move(result);
  };
  LaunchStarted started;
  LaunchHandle outRead(api_), errRead(api_);
  {
    std::lock_guard<std::mutex> lock(inheritMu_);
    LaunchHandle outWrite(api_), errWrite(api_), in(api_);
    if (Error e = launchPipe(api_, outRead, outWrite)) {
      return fail(LaunchFailure::Stage::kStdoutPipe, std::move(e));
    }
    if (Error e = launchPipe(api_, errRead, errWrite)) {
      return fail(LaunchFailure::Stage::kStderrPipe, std::move(e));
    }
    if (Error e = launchNullDevice(api_, in))
      return fail(LaunchFailure::Stage::kStart, std::move(e));
    Result<LaunchStarted> s = launchCreate(api_, command.path, command.args, command.workDir,
                                           &command.env, in.get(), outWrite.get(), errWrite.get());
    if (!s) return fail(LaunchFailure::Stage::kStart, s.error());
    started = *s;
  }
  Result<HANDLE> job = ContainProcess(api_, started.pid);
  if (!job) {
    launchAbandon(api_, started);
    return fail(LaunchFailure::Stage::kContain, job.error());
  }
  if (api_.ResumeThread(started.thread) == static_cast<DWORD>(-1)) {
    Error e = api_.lastError("ResumeThread");
    api_.CloseHandle(*job);
    launchAbandon(api_, started);
    return fail(LaunchFailure::Stage::kStart, std::move(e));
  }
  api_.CloseHandle(started.thread);
  result.process = std::make_unique<Win32ServerProcess>(
      api_, consoleMu_, started.process, started.pid, *job, outRead.release(), errRead.release());
  return result;
}

Launcher::Captured Win32Launcher::capture(const std::string& path,
                                          const std::vector<std::string>& args, size_t maxOutput,
                                          std::chrono::milliseconds timeout) {
  Captured result;
  LaunchStarted started;
  LaunchHandle outRead(api_);
  {
    std::lock_guard<std::mutex> lock(inheritMu_);
    LaunchHandle outWrite(api_), null(api_);
    if (Error e = launchPipe(api_, outRead, outWrite)) {
      result.error = Error::New("stdout pipe: " + e.message());
      return result;
    }
    if (Error e = launchNullDevice(api_, null)) {
      result.error = std::move(e);
      return result;
    }
    Result<LaunchStarted> s = launchCreate(api_, path, args, launchFolderOf(path), nullptr,
                                           null.get(), outWrite.get(), null.get());
    if (!s) {
      result.error = s.error();
      return result;
    }
    started = *s;
  }
  Result<HANDLE> contained = ContainProcess(api_, started.pid);
  if (!contained) {
    launchAbandon(api_, started);
    result.error = contained.error();
    return result;
  }
  LaunchHandle job(api_, *contained);
  if (api_.ResumeThread(started.thread) == static_cast<DWORD>(-1)) {
    result.error = api_.lastError("ResumeThread");
    job.reset();
    launchAbandon(api_, started);
    return result;
  }

  // The reader keeps at most maxOutput bytes and discards the rest, so the
  // child never blocks on a full pipe.
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      DWORD n = 0;
      if (!api_.ReadFile(outRead.get(), chunk, sizeof(chunk), &n, nullptr)) break;
      std::lock_guard<std::mutex> lock(mu);
      const size_t room = maxOutput - std::min(maxOutput, result.output.size());
      result.output.append(chunk, std::min<size_t>(room, n));
      if (n > room) result.overflow = true;
    }
    std::lock_guard<std::mutex> lock(mu);
    readerDone = true;
    cv.notify_all();
  });

  const DWORD waited =
      api_.WaitForSingleObject(started.process, static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    // Timed out (or the wait failed): kill the whole tree.
    result.timedOut = waited == WAIT_TIMEOUT;
    if (!result.timedOut) result.error = api_.lastError("WaitForSingleObject");
    job.reset();
    api_.TerminateProcess(started.process, 1);
    api_.WaitForSingleObject(started.process, INFINITE);
  }
  bool pipeHeld = false;
  {
    // Its output gets a moment more to arrive; a grandchild still holding
    // the pipe is ended with the job.
    std::unique_lock<std::mutex> lock(mu);
    pipeHeld = !cv.wait_for(lock, std::chrono::seconds(1), [&] { return readerDone; });
  }
  if (pipeHeld) job.reset();
  reader.join();

  DWORD code = 0;
  if (!result.timedOut && result.error.ok()) {
    if (!api_.GetExitCodeProcess(started.process, &code)) {
      result.error = api_.lastError("GetExitCodeProcess");
    } else if (code != 0) {
      result.error = Error::New("exit status " + std::to_string(code));
    } else if (pipeHeld) {
      result.error = Error::New("exec: WaitDelay expired before I/O complete");
    }
  }
  api_.CloseHandle(started.thread);
  api_.CloseHandle(started.process);
  return result;
}

}  // namespace orvane::tray::win32
