// The SMB provider: URI parsing, the session pool, the retry loop and name
// resolution. The network itself is behind SMBClient (smb_client.h).
#include "storage/smb_provider.h"
#include "base/path.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/text.h"
#include "storage/fs_errors.h"

namespace orvane::storage {

const base::Error kErrNotSMBURI = base::Error::Sentinel("not an smb:// uri");
const base::Error kErrSMBMissingHost = base::Error::Sentinel("smb uri missing host");
const base::Error kErrSMBMissingShare = base::Error::Sentinel("smb uri missing share");
const base::Error kErrSMBPathEscapes = base::Error::Sentinel("smb path escapes share root");
const base::Error kErrSMBProviderClosed = base::Error::Sentinel("SMB provider is closed");
const base::Error kErrNoSMBCredentials = base::Error::Sentinel("no SMB credentials configured");
const base::Error kErrSMBComponentNotFound = base::Error::Sentinel("SMB path component not found");

namespace {

std::string withDefaultPort(std::string_view host) {
  std::string out(host);
  if (out.find(':') == std::string::npos) out += ":445";
  return out;
}

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::string_view part =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}
template <base::TemporaryString S>
std::vector<std::string_view> splitPath(S&& p) = delete;

// How failures reported by libsmbclient are classified. The library reports
// every failure as an errno: transport failures as the socket's errno, and
// server responses through Samba's map from NT status to errno, which sends
// every status without an errno of its own to EINVAL. The rows name the NT
// statuses that arrive as each errno. Retryable means the session is likely
// broken (or the server briefly unable): it is taken out of service and the
// list or stat runs again on a fresh session. Errnos not in the table are
// not retryable.
struct SMBErrnoClass {
  int errnum;
  bool retryable;
};
constexpr SMBErrnoClass kSMBErrnoTable[] = {
    // Not found: STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND,
    // STATUS_NO_SUCH_FILE, STATUS_BAD_NETWORK_NAME (no such share).
    {ENOENT, false},
    // STATUS_NOT_A_DIRECTORY, STATUS_OBJECT_PATH_INVALID.
    {ENOTDIR, false},
    // Access denied: STATUS_ACCESS_DENIED, STATUS_LOGON_FAILURE,
    // STATUS_WRONG_PASSWORD, STATUS_ACCOUNT_DISABLED and the other sign-in
    // refusals.
    {EACCES, false},
    {EPERM, false},
    // Broken transport, as the socket reports it or as the server says it.
    {ECONNRESET, true},    // reset by the peer
    {ENETRESET, true},     // STATUS_CONNECTION_RESET
    {ECONNABORTED, true},  // STATUS_CONNECTION_ABORTED, STATUS_CONNECTION_DISCONNECTED
    {ECONNREFUSED, true},  // STATUS_CONNECTION_REFUSED; nothing listening
    {EPIPE, true},         // write to a closed connection; STATUS_PIPE_BROKEN
    {ESHUTDOWN, true},     // STATUS_REMOTE_DISCONNECT
    {ENOTCONN, true},
    {ETIMEDOUT, true},  // STATUS_IO_TIMEOUT; no answer within the time-out
    {EHOSTUNREACH, true},
    {EHOSTDOWN, true},
    {ENETDOWN, true},
    {ENETUNREACH, true},  // STATUS_NETWORK_UNREACHABLE
    {EAGAIN, true},       // STATUS_RETRY
    {EBUSY, true},        // STATUS_NETWORK_BUSY
    {EBADF, true},        // STATUS_INVALID_HANDLE
    // STATUS_INVALID_PARAMETER, and the statuses that have no errno of their
    // own: STATUS_NETWORK_NAME_DELETED, STATUS_USER_SESSION_DELETED,
    // STATUS_NETWORK_SESSION_EXPIRED, STATUS_FILE_CLOSED,
    // STATUS_CONNECTION_INVALID, STATUS_CONNECTION_COUNT_LIMIT.
    {EINVAL, true},
    {EIO, true},  // invalid or truncated responses, internal client errors
    {ESTALE, true},
    {ENODATA, true},  // STATUS_END_OF_FILE: a response that ended early
};

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string baseMountKey(const SMBLoc& loc) {
  return base::ToLowerSimple(loc.host + "|" + base::NormalizeNFC(loc.share));
}

std::string openMountKey(const SMBLoc& loc) {
  return fmt::format("{}|open:{}", baseMountKey(loc), SMBOpenSlot(loc.path));
}

// The credential for a host (with port) and share: the entry for that very
// share, else the first host-wide entry (empty share) of the host.
std::optional<core::SMBShare> credFor(const SMBShareSource& source, const SMBLoc& loc) {
  if (!source) return std::nullopt;
  std::vector<core::SMBShare> shares = source();
  std::string wantShare = base::NormalizeNFC(loc.share);
  std::optional<core::SMBShare> hostWide;
  for (const core::SMBShare& entry : shares) {
    if (!base::EqualFold(withDefaultPort(entry.host), loc.host)) continue;
    if (base::EqualFold(base::NormalizeNFC(entry.share), wantShare)) return entry;
    if (entry.share.empty() && !hostWide) hostWide = entry;
  }
  return hostWide;
}

// A counting semaphore whose acquisition gives up when the context ends.
class MetadataSlots {
 public:
  explicit MetadataSlots(int capacity) : capacity_(capacity) {}

  base::Error Acquire(const base::Context& ctx) {
    auto stop = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inUse_ < capacity_ || ctx.Done(); });
    base::Error err;
    if (inUse_ < capacity_) {
      ++inUse_;
    } else {
      err = ctx.Err();
    }
    lock.unlock();
    stop();
    return err;
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      --inUse_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inUse_ = 0;  // guarded by mu_
  const int capacity_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Parsing and locations

base::Result<SMBLoc> ParseSMB(std::string_view uri) {
  constexpr std::string_view kPrefix = "smb://";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return kErrNotSMBURI;
  std::string_view rest = uri.substr(kPrefix.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return kErrSMBMissingShare;
  std::string_view host = rest.substr(0, slash);
  if (host.empty()) return kErrSMBMissingHost;
  rest = rest.substr(slash + 1);
  std::string_view share = rest;
  std::string_view rawPath;
  if (std::size_t next = rest.find('/'); next != std::string_view::npos) {
    share = rest.substr(0, next);
    rawPath = rest.substr(next + 1);
  }
  if (share.empty()) return kErrSMBMissingShare;

  SMBLoc loc;
  loc.host = withDefaultPort(base::ToLowerSimple(host));
  loc.share = std::string(share);
  std::string path = base::CleanSlashPath(rawPath);
  if (path == ".") path.clear();
  if (path == ".." || path.starts_with("../")) return kErrSMBPathEscapes;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  loc.path = std::move(path);
  return loc;
}

bool SMBUnder(const SMBLoc& loc, const SMBLoc& root) {
  if (!base::EqualFold(loc.host, root.host)) return false;
  if (!base::EqualFold(base::NormalizeNFC(loc.share), base::NormalizeNFC(root.share))) {
    return false;
  }
  std::string rootPath = base::NormalizeNFC(root.path);
  if (rootPath.empty()) return true;
  std::string path = base::NormalizeNFC(loc.path);
  if (path == rootPath) return true;
  return path.size() > rootPath.size() && path.starts_with(rootPath) &&
         path[rootPath.size()] == '/';
}

bool IsRetryableSMBError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded)) {
    return false;
  }
  if (base::Is(err, kErrNotExist) || base::Is(err, kErrPermission)) return false;
  // A file or session closed under the caller: the session is gone.
  if (base::Is(err, kErrClosed)) return true;
  int errnum = ErrnoOf(err);
  if (errnum == 0) return false;
  for (const SMBErrnoClass& row : kSMBErrnoTable) {
    if (row.errnum == errnum) return row.retryable;
  }
  return false;
}

uint32_t SMBOpenSlot(std::string_view path) { return fnv1a32(base::NormalizeNFC(path)) % 8; }

// ---------------------------------------------------------------------------
// The pool

namespace {

// One pooled session.
struct Mount {
  std::string key;
  std::unique_ptr<SMBSession> session;
  int refs = 0;       // guarded by SMBProvider::State::mu
  bool dead = false;  // guarded by SMBProvider::State::mu
};

// One dial in progress; waiters block on its own mutex, not on the pool's.
struct DialRecord {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  base::Error err;    // guarded by mu; set before done
};

void closeMount(Mount& m) {
  if (m.session) m.session->Close();
}

}  // namespace

struct SMBProvider::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Mount>> mounts;        // guarded by mu
  std::map<std::string, std::shared_ptr<DialRecord>> dialing;  // guarded by mu
  bool closed = false;                                         // guarded by mu
  std::unique_ptr<MetadataSlots> metadata;                     // null: no limit
};

namespace {

using State = SMBProvider::State;

// One user's hold on a pooled session; released exactly once.
class Lease {
 public:
  Lease(std::shared_ptr<State> state, std::shared_ptr<Mount> mount)
      : state_(std::move(state)), mount_(std::move(mount)) {}
  Lease(Lease&& other) noexcept
      : state_(std::move(other.state_)), mount_(std::move(other.mount_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease() { Release(); }

  SMBSession& session() const { return *mount_->session; }
  const std::shared_ptr<Mount>& mount() const { return mount_; }

  void Release() {
    if (!mount_) return;
    std::shared_ptr<Mount> m = std::move(mount_);
    bool closeNow = false;
    {
      std::lock_guard lock(state_->mu);
      --m->refs;
      closeNow = m->dead && m->refs == 0;
    }
    if (closeNow) closeMount(*m);
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Mount> mount_;
};

// Takes a session out of service: it leaves the pool at once and closes when
// its last user releases it.
void invalidate(State& state, const std::shared_ptr<Mount>& m) {
  bool closeNow = false;
  {
    std::lock_guard lock(state.mu);
    m->dead = true;
    auto it = state.mounts.find(m->key);
    if (it != state.mounts.end() && it->second == m) state.mounts.erase(it);
    closeNow = m->refs == 0;
  }
  if (closeNow) closeMount(*m);
}

// Waits for a dial record; false when ctx ended first.
bool waitDial(DialRecord& d, const base::Context& ctx) {
  auto stop = ctx.AfterFunc([&d] {
    std::lock_guard lock(d.mu);
    d.cv.notify_all();
  });
  std::unique_lock lock(d.mu);
  d.cv.wait(lock, [&] { return d.done || ctx.Done(); });
  bool done = d.done;
  lock.unlock();
  stop();
  return done;
}

base::Result<std::unique_ptr<SMBSession>> dialMount(const SMBProviderOptions& opts,
                                                    const base::Context& ctx, const SMBLoc& loc) {
  std::optional<core::SMBShare> cred = credFor(opts.shares, loc);
  if (!cred) {
    return base::wrapf(kErrNoSMBCredentials, "no SMB credentials configured for {}/{}", loc.host,
                       loc.share);
  }
  SMBDialRequest req;
  std::size_t colon = loc.host.rfind(':');
  req.host = loc.host.substr(0, colon);
  std::string_view portText = std::string_view(loc.host).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535 ||
      req.host.empty()) {
    return base::errorf("dial {}/{}: invalid host or port", loc.host, loc.share);
  }
  req.port = static_cast<uint16_t>(port);
  req.share = loc.share;
  req.user = cred->user;
  req.password = cred->password;
  req.domain = cred->domain;
  req.timeout = opts.dialTimeout;
  return opts.client->Dial(ctx, req);
}

base::Result<Lease> acquireKey(const std::shared_ptr<State>& state, const SMBProviderOptions& opts,
                               const base::Context& ctx, const std::string& key,
                               const SMBLoc& loc) {
  if (ctx.Done()) return ctx.Err();
  for (;;) {
    std::unique_lock lock(state->mu);
    if (state->closed) return kErrSMBProviderClosed;
    if (auto it = state->mounts.find(key); it != state->mounts.end()) {
      ++it->second->refs;
      return Lease(state, it->second);
    }
    if (auto it = state->dialing.find(key); it != state->dialing.end()) {
      std::shared_ptr<DialRecord> d = it->second;
      lock.unlock();
      if (opts.onDialWait) opts.onDialWait(key);
      if (!waitDial(*d, ctx)) return ctx.Err();
      std::lock_guard dl(d->mu);
      if (d->err) return d->err;
      continue;
    }

    auto record = std::make_shared<DialRecord>();
    state->dialing.emplace(key, record);
    lock.unlock();

    base::Result<std::unique_ptr<SMBSession>> dialed = dialMount(opts, ctx, loc);

    lock.lock();
    state->dialing.erase(key);
    base::Error err;
    std::shared_ptr<Mount> out;
    std::unique_ptr<SMBSession> discard;
    if (!dialed) {
      err = dialed.error();
    } else if (state->closed) {
      discard = std::move(*dialed);
      err = kErrSMBProviderClosed;
    } else if (auto it = state->mounts.find(key); it != state->mounts.end()) {
      out = it->second;
      ++out->refs;
      discard = std::move(*dialed);
    } else {
      out = std::make_shared<Mount>();
      out->key = key;
      out->session = std::move(*dialed);
      out->refs = 1;
      state->mounts.emplace(key, out);
    }
    {
      std::lock_guard dl(record->mu);
      record->err = err;
      record->done = true;
    }
    record->cv.notify_all();
    lock.unlock();
    if (discard) discard->Close();
    if (err) return err;
    return Lease(state, std::move(out));
  }
}

// Path resolution against the real listings: each element matches the first
// entry equal to it byte for byte, else the first whose NFC form equals its
// NFC form. Letter case is never folded.
base::Result<std::string> resolveSMBPath(const base::Context& ctx, SMBSession& session,
                                         std::string_view path) {
  std::string resolved;
  for (std::string_view element : splitPath(path)) {
    base::Result<std::vector<core::DirEntry>> entries = session.ReadDir(ctx, resolved);
    if (!entries) return entries.error();
    const core::DirEntry* match = nullptr;
    for (const core::DirEntry& e : *entries) {
      if (e.name == element) {
        match = &e;
        break;
      }
    }
    if (match == nullptr) {
      std::string want = base::NormalizeNFC(element);
      for (const core::DirEntry& e : *entries) {
        if (base::NormalizeNFC(e.name) == want) {
          match = &e;
          break;
        }
      }
    }
    if (match == nullptr) {
      return base::wrapf(kErrSMBComponentNotFound, "SMB path component {} not found below {}",
                         base::Quote(element), base::Quote(resolved.empty() ? "." : resolved));
    }
    if (!resolved.empty()) resolved.push_back('/');
    resolved += match->name;
  }
  return resolved;
}

// Runs op on the path and, when it fails, once more on the resolved path if
// that differs; otherwise the first error stands.
template <typename T, typename Op>
base::Result<T> withResolvedRetry(const base::Context& ctx, SMBSession& session,
                                  const std::string& path, Op&& op) {
  base::Result<T> first = op(path);
  if (first) return first;
  base::Result<std::string> resolved = resolveSMBPath(ctx, session, path);
  if (!resolved || *resolved == path) return first;
  return op(*resolved);
}

base::Result<std::vector<core::DirEntry>> readSMBDir(const base::Context& ctx, SMBSession& session,
                                                     const SMBLoc& loc) {
  return withResolvedRetry<std::vector<core::DirEntry>>(
      ctx, session, loc.path, [&](const std::string& p) { return session.ReadDir(ctx, p); });
}

base::Result<core::FileStat> statSMBPath(const base::Context& ctx, SMBSession& session,
                                         const SMBLoc& loc) {
  base::Result<core::FileStat> st = withResolvedRetry<core::FileStat>(
      ctx, session, loc.path, [&](const std::string& p) { return session.Stat(ctx, p); });
  if (!st) return st;
  core::FileStat out = *st;
  out.readonly = true;  // every SMB file counts as read-only
  return out;
}

// One list or stat attempt: a metadata slot, the base session, the call; a
// retryable failure takes the session out of service.
template <typename T, typename Call>
base::Result<T> metadataAttempt(const std::shared_ptr<State>& state, const SMBProviderOptions& opts,
                                const base::Context& ctx, const SMBLoc& loc, Call&& call) {
  if (state->metadata) {
    if (base::Error err = state->metadata->Acquire(ctx)) return err;
  }
  base::Result<T> out = [&]() -> base::Result<T> {
    base::Result<Lease> lease = acquireKey(state, opts, ctx, baseMountKey(loc), loc);
    if (!lease) return lease.error();
    base::Result<T> res = call(ctx, lease->session(), loc);
    if (!res && IsRetryableSMBError(res.error())) invalidate(*state, lease->mount());
    lease->Release();
    return res;
  }();
  if (state->metadata) state->metadata->Release();
  return out;
}

template <typename T, typename Call>
base::Result<T> withRetries(const std::shared_ptr<State>& state, const SMBProviderOptions& opts,
                            const base::Context& ctx, const SMBLoc& loc, Call&& call) {
  for (std::size_t i = 0;; ++i) {
    base::Result<T> res = metadataAttempt<T>(state, opts, ctx, loc, call);
    if (res) return res;
    if (ctx.Done()) return ctx.Err();
    if (!IsRetryableSMBError(res.error()) || i == opts.retryDelays.size()) return res;
    if (base::Error err = opts.retryWait(ctx, opts.retryDelays[i])) return err;
  }
}

// An open file on a pooled session; closing it releases the session once.
class SMBFileStream final : public core::ReadSeekCloser {
 public:
  SMBFileStream(std::unique_ptr<SMBFile> file, Lease lease)
      : file_(std::move(file)), lease_(std::move(lease)) {}
  ~SMBFileStream() override {
    if (!closed_) (void)Close();
  }

  base::Error Close() override {
    base::Error err = file_->Close();
    if (!closed_) {
      closed_ = true;
      lease_.Release();
    }
    return err;
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return file_->Read(buf, n); }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    return file_->Seek(offset, origin);
  }

 private:
  std::unique_ptr<SMBFile> file_;
  Lease lease_;
  bool closed_ = false;  // one stream is used by one task at a time
};

}  // namespace

// ---------------------------------------------------------------------------
// The provider

SMBProvider::SMBProvider(SMBProviderOptions options)
    : opts_(std::move(options)), state_(std::make_shared<State>()) {
  if (!opts_.client) opts_.client = NewLibSMBClient();
  if (!opts_.retryWait) opts_.retryWait = base::SleepContext;
  if (!opts_.mountInfo) opts_.mountInfo = ProcMountInfo();
  if (opts_.metadataLimit > 0)
    state_->metadata = std::make_unique<MetadataSlots>(opts_.metadataLimit);
}

SMBProvider::~SMBProvider() { Close(); }

void SMBProvider::Close() {
  std::vector<std::shared_ptr<Mount>> idle;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& [key, m] : state_->mounts) {
      m->dead = true;
      if (m->refs == 0) idle.push_back(m);
    }
    state_->mounts.clear();
  }
  for (const auto& m : idle) closeMount(*m);
}

base::Result<std::vector<core::DirEntry>> SMBProvider::List(const base::Context& ctx,
                                                            std::string_view folderUri) {
  if (ctx.Done()) return ctx.Err();
  base::Result<SMBLoc> loc = ParseSMB(folderUri);
  if (!loc) return loc.error();
  auto mounted = listMountedSMB(ctx, loc->host, loc->share, loc->path, opts_.mountInfo);
  if (mounted.mounted && !mounted.err && mounted.value) return std::move(*mounted.value);
  if (ctx.Done()) return ctx.Err();
  return withRetries<std::vector<core::DirEntry>>(state_, opts_, ctx, *loc, readSMBDir);
}

base::Result<core::FileStat> SMBProvider::Stat(const base::Context& ctx, std::string_view uri) {
  if (ctx.Done()) return ctx.Err();
  base::Result<SMBLoc> loc = ParseSMB(uri);
  if (!loc) return loc.error();
  auto mounted = statMountedSMB(ctx, loc->host, loc->share, loc->path, opts_.mountInfo);
  if (mounted.mounted && !mounted.err && mounted.value) return *mounted.value;
  if (ctx.Done()) return ctx.Err();
  return withRetries<core::FileStat>(state_, opts_, ctx, *loc, statSMBPath);
}

base::Result<std::unique_ptr<core::ReadSeekCloser>> SMBProvider::Open(const base::Context& ctx,
                                                                      std::string_view fileUri) {
  base::Result<SMBLoc> loc = ParseSMB(fileUri);
  if (!loc) return loc.error();
  auto mounted = openMountedSMB(ctx, loc->host, loc->share, loc->path, opts_.mountInfo);
  if (mounted.mounted && !mounted.err && mounted.value && *mounted.value) {
    return std::move(*mounted.value);
  }
  if (ctx.Done()) return ctx.Err();

  base::Result<Lease> lease = acquireKey(state_, opts_, ctx, openMountKey(*loc), *loc);
  if (!lease) return lease.error();
  SMBSession& session = lease->session();
  base::Result<std::unique_ptr<SMBFile>> file = withResolvedRetry<std::unique_ptr<SMBFile>>(
      ctx, session, loc->path, [&](const std::string& p) { return session.Open(ctx, p); });
  if (!file) {
    // Whatever the failure, this slot's next open starts on a fresh session;
    // files already open on this one keep it until they close.
    invalidate(*state_, lease->mount());
    lease->Release();
    return file.error();
  }
  return std::unique_ptr<core::ReadSeekCloser>(
      std::make_unique<SMBFileStream>(std::move(*file), std::move(*lease)));
}

std::string SMBProvider::Join(std::string_view uri, const std::vector<std::string>& elems) const {
  base::Result<SMBLoc> loc = ParseSMB(uri);
  if (!loc) return std::string(uri);
  std::string joined = loc->path;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  std::string path = joined.empty() ? "" : base::CleanSlashPath(joined);
  if (path == ".") path.clear();  // joined back to the share root
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string out = fmt::format("smb://{}/{}", loc->host, loc->share);
  if (!path.empty()) {
    out.push_back('/');
    out += path;
  }
  return out;
}

std::unique_ptr<SMBProvider> NewSMB(SMBShareSource shares) {
  SMBProviderOptions opts;
  opts.shares = std::move(shares);
  return std::make_unique<SMBProvider>(std::move(opts));
}

std::unique_ptr<SMBProvider> NewSMBWithRetryDelays(SMBShareSource shares,
                                                   std::vector<base::Duration> retryDelays) {
  SMBProviderOptions opts;
  opts.shares = std::move(shares);
  opts.retryDelays = std::move(retryDelays);
  return std::make_unique<SMBProvider>(std::move(opts));
}

}  // namespace orvane::storage
