// The libsmbclient implementation of SMBClient. This is the only file that
// includes <libsmbclient.h>.
//
// Every session owns one library context (SMBCCTX) and a mutex that
// serialises all calls on it, including those of the files opened through
// it. Only the per-context function pointers (smbc_getFunctionOpendir(ctx)
// and friends) are used, never the global smbc_* calls that share one
// implicit context.
//
// Beyond that, every library call in the process runs under one global
// mutex: libsmbclient keeps process-wide state that concurrent calls on
// different contexts would corrupt (its talloc stack frames are one global
// unless the thread hooks are installed, and this build of the library does
// not export smbc_thread_posix to install them; loadparm and debug state are
// global too). SMB requests of the whole process are therefore serialised;
// the time-out bounds how long one slow server can hold the others up.
#include "storage/smb_client.h"

#include <fcntl.h>
#include <libsmbclient.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "storage/fs_errors.h"

namespace orvane::storage {
namespace {

// Held around every libsmbclient call (see the file comment). Lock order:
// a session's mutex first, then this one.
std::mutex& libraryMutex() {
  static std::mutex mu;
  return mu;
}

// Once per process: no process kill when a write meets a socket the server
// has closed (the write then fails with EPIPE, which the provider treats as a
// broken session). A handler installed by the program is left alone.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

// libsmbclient takes URLs and percent-decodes them, so every byte of a share
// or path element outside the unreserved set is escaped.
void appendEscaped(std::string& out, std::string_view element) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : element) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// Shared by a session and the files opened through it, so a file that
// outlives its session object fails cleanly instead of touching freed state.
struct ContextState {
  std::mutex mu;           // serialises every library call on ctx
  SMBCCTX* ctx = nullptr;  // guarded by mu; null once closed
  // Read by the authentication callback, which runs inside library calls
  // made under mu; fixed after construction.
  std::string user;
  std::string password;
  std::string domain;
  std::string baseUrl;  // "smb://host:port/share", escaped
  std::string label;    // "//host:port/share" for error texts (no credentials)

  std::string url(std::string_view path) const {
    std::string out = baseUrl;
    out.push_back('/');
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      std::string_view element = path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!element.empty()) {
        if (out.back() != '/') out.push_back('/');
        appendEscaped(out, element);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }

  std::string where(std::string_view path) const {
    return path.empty() ? label : fmt::format("{}/{}", label, path);
  }

  // Frees the library context; the caller holds mu and the library mutex.
  void freeLocked() {
    if (ctx == nullptr) return;
    smbc_free_context(ctx, 1);
    ctx = nullptr;
  }
};

// The errno of a failed library call; a call that failed without setting
// one counts as an I/O error.
int lastErrno() { return errno != 0 ? errno : EIO; }

void copyField(char* dst, int len, const std::string& src) {
  if (dst == nullptr || len <= 0) return;
  std::size_t n = std::min<std::size_t>(src.size(), static_cast<std::size_t>(len - 1));
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The library asks for credentials whenever it (re)connects; the session's
// own credentials are the only answer. An empty user name signs in
// anonymously, which guest shares accept.
void authCallback(SMBCCTX* c, const char* /*server*/, const char* /*share*/, char* workgroup,
                  int workgroupLen, char* user, int userLen, char* password, int passwordLen) {
  auto* state = static_cast<ContextState*>(smbc_getOptionUserData(c));
  if (state == nullptr) return;
  if (!state->domain.empty()) copyField(workgroup, workgroupLen, state->domain);
  copyField(user, userLen, state->user);
  copyField(password, passwordLen, state->password);
}

// Connects to host:port and hangs up again, outside the library lock and
// under ctx, so an unreachable or dead server fails (or a cancellation ends
// the wait) without holding every other SMB call of the process. A name
// the system resolver does not know is left to the library, which also
// resolves NetBIOS names.
base::Error probeReachable(const base::Context& ctx, const SMBDialRequest& req,
                           const std::string& label) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addrs = nullptr;
  std::string port = std::to_string(req.port);
  std::string host = req.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addrs) != 0 || addrs == nullptr) {
    return base::Error();
  }
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  int lastErr = ETIMEDOUT;
  for (addrinfo* ai = addrs; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      lastErr = errno;
      ::close(fd);
      continue;
    }
    bool connected = rc == 0;
    while (!connected) {
      if (ctx.Done()) {
        ::close(fd);
        freeaddrinfo(addrs);
        return ctx.Err();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        lastErr = ETIMEDOUT;
        break;
      }
      pollfd pfd{fd, POLLOUT, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (n < 0 && errno != EINTR) {
        lastErr = errno;
        break;
      }
      if (n > 0) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) {
          connected = true;
        } else {
          lastErr = soErr;
          break;
        }
      }
    }
    ::close(fd);
    if (connected) {
      freeaddrinfo(addrs);
      return base::Error();
    }
  }
  freeaddrinfo(addrs);
  return PathError("dial", label, lastErr);
}

base::Error closedError(std::string_view op, std::string_view where) {
  return PathError(op, where, kErrClosed);
}

core::FileStat toFileStat(const struct stat& st) {
  core::FileStat out;
  out.size = static_cast<int64_t>(st.st_size);
  out.modTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.isDir = S_ISDIR(st.st_mode);
  return out;
}

int toWhence(core::SeekOrigin origin) {
  switch (origin) {
    case core::SeekOrigin::kStart:
      return SEEK_SET;
    case core::SeekOrigin::kCurrent:
      return SEEK_CUR;
    case core::SeekOrigin::kEnd:
      return SEEK_END;
  }
  return SEEK_SET;
}

class LibSMBFile final : public SMBFile {
 public:
  LibSMBFile(std::shared_ptr<ContextState> state, SMBCFILE* file, base::Context ctx,
             std::string where)
      : state_(std::move(state)), file_(file), ctx_(std::move(ctx)), where_(std::move(where)) {}

  ~LibSMBFile() override { (void)Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked("read")) return err;
    std::lock_guard lib(libraryMutex());
    if (n == 0) return std::size_t{0};
    errno = 0;
    ssize_t got = smbc_getFunctionRead(state_->ctx)(state_->ctx, file_, buf, n);
    if (got < 0) return PathError("read", where_, lastErrno());
    return static_cast<std::size_t>(got);
  }

  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked("seek")) return err;
    std::lock_guard lib(libraryMutex());
    errno = 0;
    off_t pos = smbc_getFunctionLseek(state_->ctx)(state_->ctx, file_, static_cast<off_t>(offset),
                                                   toWhence(origin));
    if (pos < 0) return PathError("seek", where_, lastErrno());
    return static_cast<int64_t>(pos);
  }

  base::Result<std::size_t> ReadAt(char* buf, std::size_t n, int64_t offset) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked("read")) return err;
    if (offset < 0) return PathError("read", where_, EINVAL);
    std::lock_guard lib(libraryMutex());
    auto lseekFn = smbc_getFunctionLseek(state_->ctx);
    errno = 0;
    off_t saved = lseekFn(state_->ctx, file_, 0, SEEK_CUR);
    if (saved < 0) return PathError("read", where_, lastErrno());
    if (lseekFn(state_->ctx, file_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return PathError("read", where_, lastErrno());
    }
    ssize_t got = n == 0 ? 0 : smbc_getFunctionRead(state_->ctx)(state_->ctx, file_, buf, n);
    int readErr = got < 0 ? lastErrno() : 0;
    (void)lseekFn(state_->ctx, file_, saved, SEEK_SET);
    if (got < 0) return PathError("read", where_, readErr);
    return static_cast<std::size_t>(got);
  }

  base::Result<core::FileStat> Stat() override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked("stat")) return err;
    std::lock_guard lib(libraryMutex());
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionFstat(state_->ctx)(state_->ctx, file_, &st) != 0) {
      return PathError("stat", where_, lastErrno());
    }
    return toFileStat(st);
  }

  base::Error Close() override {
    std::lock_guard lock(state_->mu);
    if (file_ == nullptr) return closedError("close", where_);
    SMBCFILE* file = std::exchange(file_, nullptr);
    // A session closed first has already released the file with its context.
    if (state_->ctx == nullptr) return base::Error();
    std::lock_guard lib(libraryMutex());
    errno = 0;
    if (smbc_getFunctionClose(state_->ctx)(state_->ctx, file) != 0) {
      return PathError("close", where_, lastErrno());
    }
    return base::Error();
  }

 private:
  base::Error usableLocked(std::string_view op) const {
    if (file_ == nullptr) return closedError(op, where_);
    if (state_->ctx == nullptr) return PathError(op, where_, EBADF);
    if (ctx_.Done()) return ctx_.Err();
    return base::Error();
  }

  std::shared_ptr<ContextState> state_;
  SMBCFILE* file_;  // guarded by state_->mu; null once closed
  base::Context ctx_;
  std::string where_;
};

class LibSMBSession final : public SMBSession {
 public:
  explicit LibSMBSession(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  ~LibSMBSession() override { Close(); }

  base::Result<std::vector<core::DirEntry>> ReadDir(const base::Context& ctx,
                                                    std::string_view path) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked(ctx, "readdir", path)) return err;
    std::lock_guard lib(libraryMutex());
    SMBCCTX* c = state_->ctx;
    std::string url = state_->url(path);
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, url.c_str());
    if (dir == nullptr) return PathError("readdir", state_->where(path), lastErrno());
    // The library fetches the whole listing when the folder is opened, so
    // the entries below come from memory.
    std::vector<core::DirEntry> entries;
    auto readdirFn = smbc_getFunctionReaddirPlus2(c);
    struct stat st {};
    while (const struct libsmb_file_info* info = readdirFn(c, dir, &st)) {
      std::string_view name = info->name != nullptr ? info->name : "";
      if (name.empty() || name == "." || name == "..") continue;
      core::DirEntry entry;
      entry.name = std::string(name);
      entry.isDir = S_ISDIR(st.st_mode) || (info->attrs & 0x10) != 0;  // FILE_ATTRIBUTE_DIRECTORY
      entry.size = static_cast<int64_t>(info->size);
      entries.push_back(std::move(entry));
    }
    smbc_getFunctionClosedir(c)(c, dir);
    std::sort(entries.begin(), entries.end(),
              [](const core::DirEntry& a, const core::DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view path) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked(ctx, "stat", path)) return err;
    std::lock_guard lib(libraryMutex());
    SMBCCTX* c = state_->ctx;
    std::string url = state_->url(path);
    struct stat st {};
    errno = 0;
    if (smbc_getFunctionStat(c)(c, url.c_str(), &st) != 0) {
      return PathError("stat", state_->where(path), lastErrno());
    }
    return toFileStat(st);
  }

  base::Result<std::unique_ptr<SMBFile>> Open(const base::Context& ctx,
                                              std::string_view path) override {
    std::lock_guard lock(state_->mu);
    if (base::Error err = usableLocked(ctx, "open", path)) return err;
    std::lock_guard lib(libraryMutex());
    SMBCCTX* c = state_->ctx;
    std::string url = state_->url(path);
    errno = 0;
    SMBCFILE* file = smbc_getFunctionOpen(c)(c, url.c_str(), O_RDONLY, 0);
    if (file == nullptr) return PathError("open", state_->where(path), lastErrno());
    return std::unique_ptr<SMBFile>(
        std::make_unique<LibSMBFile>(state_, file, ctx, state_->where(path)));
  }

  void Close() override {
    std::lock_guard lock(state_->mu);
    std::lock_guard lib(libraryMutex());
    state_->freeLocked();
  }

 private:
  base::Error usableLocked(const base::Context& ctx, std::string_view op,
                           std::string_view path) const {
    if (state_->ctx == nullptr) return closedError(op, state_->where(path));
    if (ctx.Done()) return ctx.Err();
    return base::Error();
  }

  std::shared_ptr<ContextState> state_;
};

class LibSMBClient final : public SMBClient {
 public:
  base::Result<std::unique_ptr<SMBSession>> Dial(const base::Context& ctx,
                                                 const SMBDialRequest& req) override {
    if (ctx.Done()) return ctx.Err();
    initLibraryOnce();

    auto state = std::make_shared<ContextState>();
    state->user = req.user;
    state->password = req.password;
    state->domain = req.domain;
    state->label = fmt::format("//{}:{}/{}", req.host, req.port, req.share);
    state->baseUrl = fmt::format("smb://{}:{}/", req.host, req.port);
    appendEscaped(state->baseUrl, req.share);

    if (base::Error err = probeReachable(ctx, req, state->label)) return err;

    std::lock_guard lock(state->mu);
    std::lock_guard lib(libraryMutex());
    {
      errno = 0;
      SMBCCTX* c = smbc_new_context();
      if (c == nullptr) return PathError("dial", state->label, lastErrno());
      smbc_setDebug(c, 0);
      smbc_setOptionDebugToStderr(c, 1);
      smbc_setOptionUserData(c, state.get());
      smbc_setFunctionAuthDataWithContext(c, authCallback);
      // NTLM with exactly the stored credential: no Kerberos or ticket
      // cache, and no silent retry as an anonymous user.
      smbc_setOptionUseKerberos(c, 0);
      smbc_setOptionFallbackAfterKerberos(c, 1);
      smbc_setOptionUseCCache(c, 0);
      smbc_setOptionNoAutoAnonymousLogin(c, 1);
      smbc_setTimeout(c, static_cast<int>(req.timeout.count()));
      // Signing stays at the library default: negotiated when the server
      // offers or requires it, never demanded of a server that refuses it.
      if (!smbc_setOptionProtocols(c, "SMB2_02", "SMB3")) {
        smbc_free_context(c, 1);
        return PathError("dial", state->label, EINVAL);
      }
      errno = 0;
      if (smbc_init_context(c) == nullptr) {
        int err = lastErrno();
        smbc_free_context(c, 1);
        return PathError("dial", state->label, err);
      }
      state->ctx = c;
    }

    // Connecting, authenticating and connecting the share all happen on the
    // first request; opening the share root makes that request.
    if (ctx.Done()) {
      state->freeLocked();
      return ctx.Err();
    }
    SMBCCTX* c = state->ctx;
    std::string root = state->url("");
    errno = 0;
    SMBCFILE* dir = smbc_getFunctionOpendir(c)(c, root.c_str());
    if (dir == nullptr) {
      int err = lastErrno();
      state->freeLocked();
      return PathError("dial", state->label, err);
    }
    smbc_getFunctionClosedir(c)(c, dir);
    return std::unique_ptr<SMBSession>(std::make_unique<LibSMBSession>(std::move(state)));
  }
};

}  // namespace

std::shared_ptr<SMBClient> NewLibSMBClient() { return std::make_shared<LibSMBClient>(); }

}  // namespace orvane::storage
