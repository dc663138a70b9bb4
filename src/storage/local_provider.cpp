// The local provider: POSIX calls behind replaceable operations, the
// name-variant and retrying opens, and the read-only folder views.
#include "storage/local_provider.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "base/text.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::storage {

namespace {

// Both the message and the mark by which IsMountedDirectoryVerificationError recognises the link.
constexpr std::string_view kMountedDirVerificationText =
    "mounted SMB directory verification failed";
// Five attempts have four pauses between them, 1.5 seconds in total when the file stays missing.
constexpr int kOpenAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{100};

// --- lexical paths (the platform separator is "/") ---

// The shortest lexically equal path: repeated slashes, "." elements and
// ".." behind a name are removed; ".." at the root is dropped. "" gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  std::size_t dotdotFloor = out.size();  // out[:floor] cannot be backtracked
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        std::size_t cut = out.rfind('/');
        // Clamping keeps the part before the floor. In "/a/.." the last slash is at 0, below the
        // floor of 1, so "/" remains; in "a/.." there is no slash and the result becomes empty,
        // then ".".
        if (cut == std::string::npos || cut < dotdotFloor) cut = dotdotFloor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must not be removed by a later one, so the floor moves behind it:
        // "../a/../.." goes through "..", "../a" and ".." to "../..".
        dotdotFloor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string JoinPath(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    // A doubled slash, as from "/" joined with "a", is harmless here because CleanPath collapses
    // it.
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // CleanPath would turn the empty string into ".", so the empty case has to leave first.
  if (joined.empty()) return "";
  return CleanPath(joined);
}

// A name of a portable folder view: "." alone, or slash-separated elements
// that are neither empty, "." nor "..". NUL cannot name a local file.
bool ValidViewName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name == ".") return true;
  std::size_t i = 0;
  while (true) {
    std::size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(i, end - i);
    // This also rejects the empty name, a leading slash and a trailing one: for "a/" the second
    // round sees an empty element. With ".." refused, a name cannot climb out of the view's root.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == name.size()) return true;
    i = end + 1;
  }
}

// The view name of child inside folder (both view names).
std::string ChildName(std::string_view folder, std::string_view child) {
  if (folder == ".") return std::string(child);
  return std::string(folder) + "/" + std::string(child);
}

// readonly reflects just the owner's write bit; it does not say whether this process may write.
core::FileStat StatFromSys(const struct stat& st) {
  return core::FileStat{
      .size = static_cast<int64_t>(st.st_size),
      .modTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
      .isDir = S_ISDIR(st.st_mode),
      .readonly = (st.st_mode & S_IWUSR) == 0,
  };
}

// --- the real operating-system calls ---

base::Result<int> SysOpenReadOnly(const std::string& path) {
  int fd;
  do {
    // Non-blocking so that a FIFO in a media folder cannot hang the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  // The flag was needed for the open alone. Blocking mode is restored so that a later read waits
  // for data instead of failing with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Lists a folder in byte order of the names, without "." and "..". An entry whose details cannot
// be read stays in the list with infoErr set, while a failure of the folder itself fails the call.
base::Result<std::vector<LocalDirEntry>> SysReadDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close may overwrite errno, so it is saved first. The descriptor is still ours here; once
    // fdopendir succeeds it belongs to dir, and closedir releases it.
    int e = errno;
    ::close(fd);
    return PathError("fdopendir", path, e);
  }
  std::vector<LocalDirEntry> entries;
  base::Error readErr;
  while (true) {
    // readdir returns null both at the end and on failure. Clearing errno before the call is what
    // tells the two apart.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) readErr = PathError("readdirent", path, errno);
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    LocalDirEntry entry;
    entry.name.assign(name);
    unsigned char type = d->d_type;
    struct stat st {};
    // Some file systems do not fill in the type, so it is looked up without following links.
    // Anything that is neither a folder nor a link counts as a regular file; if the lookup fails,
    // both flags stay false.
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.isDir = type == DT_DIR;
    entry.isSymlink = type == DT_LNK;
    // The size of a link is that of its target; a broken link has none.
    if (::fstatat(fd, d->d_name, &st, 0) == 0) {
      entry.size = static_cast<int64_t>(st.st_size);
    } else {
      entry.infoErr = PathError("stat", JoinPath({path, name}), errno);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // A listing that broke off midway is dropped, so callers do not take a partial folder for a
  // complete one.
  if (readErr) return readErr;
  std::sort(entries.begin(), entries.end(),
            [](const LocalDirEntry& a, const LocalDirEntry& b) { return a.name < b.name; });
  return entries;
}

// Follows symbolic links, so a link to a folder reports isDir here although SysReadDir marks it as
// a link.
base::Result<core::FileStat> SysStat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return StatFromSys(st);
}

// --- streams ---

// An opened local file or folder; owns its descriptor.
class FdStream final : public core::ReadSeekCloser, public core::LocalFileStream {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two copies would both close the same descriptor number, and the second close could hit a file
  // opened in the meantime.
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::Error Close() override {
    if (fd_ < 0) return PathError("close", path_, kErrClosed);
    int rc = ::close(fd_);
    // The descriptor is given up whatever close returned, so neither a second Close nor the
    // destructor closes it again. An interrupted close counts as done for the same reason.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return PathError("close", path_, errno);
    return {};
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return PathError("read", path_, kErrClosed);
    if (n == 0) return std::size_t{0};
    ssize_t got;
    do {
      got = ::read(fd_, buf, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return PathError("read", path_, errno);
    // May be less than n; 0 for a non-zero n means the end of the file.
    return static_cast<std::size_t>(got);
  }

  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    if (fd_ < 0) return PathError("seek", path_, kErrClosed);
    int whence = origin == core::SeekOrigin::kStart     ? SEEK_SET
                 : origin == core::SeekOrigin::kCurrent ? SEEK_CUR
                                                        : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return PathError("seek", path_, errno);
    return static_cast<int64_t>(pos);
  }

  // The spelling that actually opened, which may differ in Unicode form from the one asked for. It
  // stays available after Close.
  std::string LocalFilePath() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The reason for a missing size is lost here, so code that needs infoErr must look at the
// LocalDirEntry first.
core::DirEntry ToDirEntry(const LocalDirEntry& e) {
  return core::DirEntry{.name = e.name, .isDir = e.isDir, .size = e.infoErr ? 0 : e.size};
}

// Failures after which the fallback view asks the provider: a missing name,
// a stale handle or an I/O error, the ways a failing mount shows itself.
bool IsFallbackError(const base::Error& err) {
  // The category covers ENOTDIR as well as ENOENT. Other failures, such as EACCES, do not lead to
  // the provider.
  if (base::Is(err, kErrNotExist)) return true;
  int e = ErrnoOf(err);
  return e == ESTALE || e == EIO;
}

// --- the plain view ---

// The operating system's read-only view of one folder.
class NativeDirFS final : public core::DirFS {
 public:
  NativeDirFS(std::string root, const LocalOps& ops) : root_(std::move(root)), ops_(ops) {}

  // root joined with a view name, or the invalid-argument path error.
  base::Result<std::string> Full(std::string_view op, std::string_view name) const {
    if (!ValidViewName(name)) return PathError(op, name, kErrInvalid);
    // The root is returned as given, without a "/." behind it.
    if (name == ".") return root_;
    // A root of "/" already ends in the separator; adding another would give "//name".
    if (root_.back() == '/') return root_ + std::string(name);
    return root_ + "/" + std::string(name);
  }

  // Keeps infoErr and isSymlink, which LocalFallbackFS::List needs to decide whether to ask for a
  // size again.
  base::Result<std::vector<LocalDirEntry>> ListRaw(std::string_view name) const {
    auto full = Full("readdir", name);
    if (!full) return full.error();
    return ops_.readDir(*full);
  }

  base::Result<std::vector<core::DirEntry>> List(std::string_view name) override {
    auto raw = ListRaw(name);
    if (!raw) return raw.error();
    std::vector<core::DirEntry> out;
    out.reserve(raw->size());
    for (const LocalDirEntry& e : *raw) out.push_back(ToDirEntry(e));
    return out;
  }

  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view name) override {
    auto full = Full("open", name);
    if (!full) return full.error();
    auto fd = ops_.openReadOnly(*full);
    if (!fd) return fd.error();
    // The stream takes over the descriptor and closes it.
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<FdStream>(*fd, *full));
  }

  base::Result<core::FileStat> Stat(std::string_view name) override {
    auto full = Full("stat", name);
    if (!full) return full.error();
    return ops_.stat(*full);
  }

 private:
  std::string root_;     // never empty
  const LocalOps& ops_;  // the provider's; it outlives the view
};

// --- the fallback view's streams ---

// A file of the fallback view opened through the provider.
class LocalFallbackFile final : public core::ReadSeekCloser {
 public:
  LocalFallbackFile(std::string name, std::unique_ptr<core::ReadSeekCloser> stream)
      : name_(std::move(name)), stream_(std::move(stream)) {}

  base::Error Close() override {
    // The lock is held for the whole call, so Close waits for a running Read or Seek and the
    // stream is not closed beneath them.
    std::lock_guard lock(mu_);
    if (closed_) return PathError("close", name_, kErrClosed);
    // Set before the stream is closed: even if that fails, a second Close reports kErrClosed and
    // does not reach the stream.
    closed_ = true;
    return stream_->Close();
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return PathError("read", name_, kErrClosed);
    return stream_->Read(buf, n);
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    std::lock_guard lock(mu_);
    if (closed_) return PathError("seek", name_, kErrClosed);
    return stream_->Seek(offset, origin);
  }

 private:
  std::mutex mu_;
  std::string name_;
  std::unique_ptr<core::ReadSeekCloser> stream_;  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
};

// A folder of the fallback view: it has no bytes to read.
class LocalFallbackDir final : public core::ReadSeekCloser {
 public:
  explicit LocalFallbackDir(std::string name) : name_(std::move(name)) {}

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return PathError("close", name_, kErrClosed);
    closed_ = true;
    return {};
  }
  base::Result<std::size_t> Read(char*, std::size_t) override { return Fail("read"); }
  base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override { return Fail("seek"); }

 private:
  // A closed folder reports kErrClosed, an open one EISDIR, the system's own answer to reading a
  // folder.
  base::Error Fail(std::string_view op) {
    std::lock_guard lock(mu_);
    if (closed_) return PathError(op, name_, kErrClosed);
    return PathError(op, name_, EISDIR);
  }

  std::mutex mu_;
  std::string name_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

// --- the fallback view ---

// A read-only view of a local folder that asks the provider (and through it
// the mounted-share fallback) for names that fail locally. Every provider
// call uses a context that is never cancelled. Safe from any thread.
class LocalFallbackFS final : public core::DirFS {
 public:
  // Members are initialised in the order of their declaration, so root_ must stay declared above
  // native_, which is built from it.
  LocalFallbackFS(LocalProvider& provider, std::string root)
      : provider_(provider), root_(std::move(root)), native_(root_, provider.ops_) {}

  // Lists natively first and asks the provider in two cases: for the size of single entries that
  // failed, or for the whole folder when the native listing fails with a fallback error.
  base::Result<std::vector<core::DirEntry>> List(std::string_view name) override {
    auto local = LocalPathOf("readdir", name);
    if (!local) return local.error();
    auto native = native_.ListRaw(name);
    if (native) {
      std::vector<core::DirEntry> out;
      out.reserve(native->size());
      for (const LocalDirEntry& e : *native) {
        core::DirEntry entry = ToDirEntry(e);
        // A broken link fails with ENOENT, which is a fallback error. Without the link test each
        // one would go through Stat to the provider and could wait out its retries.
        if (e.infoErr && !e.isSymlink && IsFallbackError(e.infoErr)) {
          auto info = Stat(ChildName(name, e.name));
          // An entry that the provider cannot describe either stays listed with size 0.
          entry.size = info ? info->size : 0;
        }
        out.push_back(std::move(entry));
      }
      return out;
    }
    if (!IsFallbackError(native.error())) return native.error();

    auto listed = provider_.List(base::Context::Background(), *local);
    if (!listed) {
      // A verification failure of the mounted share is passed on, because callers can test for it.
      // For other provider failures the native error is the one reported.
      if (IsMountedDirectoryVerificationError(listed.error())) return listed.error();
      return native.error();
    }
    for (const core::DirEntry& e : *listed) {
      // Names from the provider have not passed through the local readdir. ValidViewName accepts
      // "." and "a/b", neither of which is a single entry, hence the two extra tests; one bad name
      // fails the whole listing.
      if (e.name == "." || !ValidViewName(e.name) || e.name.find('/') != std::string::npos) {
        return PathError("readdir", name, kErrInvalid);
      }
    }
    std::vector<core::DirEntry> out = std::move(*listed);
    // Gives the same byte order as SysReadDir, whichever way the folder was read.
    std::sort(out.begin(), out.end(),
              [](const core::DirEntry& a, const core::DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Tries the native open, then the provider. When both fail the caller gets the native error.
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(std::string_view name) override {
    auto local = LocalPathOf("open", name);
    if (!local) return local.error();
    auto native = native_.Open(name);
    if (native || !IsFallbackError(native.error())) return native;

    base::Context bg = base::Context::Background();
    auto info = provider_.Stat(bg, *local);
    if (!info) return native.error();
    if (info->isDir) {
      return std::unique_ptr<core::ReadSeekCloser>(
          std::make_unique<LocalFallbackDir>(std::string(name)));
    }
    auto stream = provider_.Open(bg, *local);
    if (!stream) return native.error();
    return std::unique_ptr<core::ReadSeekCloser>(
        std::make_unique<LocalFallbackFile>(std::string(name), std::move(*stream)));
  }

  base::Result<core::FileStat> Stat(std::string_view name) override {
    auto local = LocalPathOf("stat", name);
    if (!local) return local.error();
    auto native = native_.Stat(name);
    // Success and failures that are not fallback errors are both final; the rest go to the
    // provider.
    if (native || !IsFallbackError(native.error())) return native;
    auto info = provider_.Stat(base::Context::Background(), *local);
    if (!info) return native.error();
    // Files reached through the fallback are read-only whatever the share says.
    info->readonly = true;
    return info;
  }

 private:
  // root joined with the local form of a view name, or the invalid-argument
  // path error; nothing on disk is touched for a bad name.
  base::Result<std::string> LocalPathOf(std::string_view op, std::string_view name) const {
    if (!ValidViewName(name)) return PathError(op, name, kErrInvalid);
    return JoinPath({root_, name});
  }

  // Held by reference, as are its operations inside native_, so the provider must outlive the
  // view.
  LocalProvider& provider_;
  std::string root_;
  NativeDirFS native_;
};

// --- errors ---

base::Error MountedDirectoryVerificationError(const base::Error& cause) {
  // The message is the fixed text alone; the cause's wording is reached through cause().
  return base::Error::Wrapped(cause, std::string(kMountedDirVerificationText));
}

bool IsMountedDirectoryVerificationError(const base::Error& err) {
  // base::Error keeps one identity per link, so the record is recognised by
  // the link that only MountedDirectoryVerificationError makes: its fixed
  // text over a cause.
  for (base::Error link = err; link; link = link.cause()) {
    if (link.message() == kMountedDirVerificationText && link.cause()) return true;
  }
  return false;
}

// --- the provider ---

LocalOps LocalOps::Default() {
  return LocalOps{
      .openReadOnly = SysOpenReadOnly,
      .readDir = SysReadDir,
      .stat = SysStat,
      .sleep = [](const base::Context& ctx,
                  std::chrono::nanoseconds d) { return base::SleepContext(ctx, d); },
  };
}

LocalProvider::LocalProvider(MountedFallback* mounted, DescribeMountedSMBFunc describe,
                             LocalOps ops)
    : mounted_(mounted), describe_(std::move(describe)), ops_(std::move(ops)) {
  if (!describe_) describe_ = DescribeMountedSMB;
  LocalOps defaults = LocalOps::Default();
  // Operations left empty get the real system call, so a caller can replace a single one and the
  // rest of the code need not test for empty functions.
  if (!ops_.openReadOnly) ops_.openReadOnly = defaults.openReadOnly;
  if (!ops_.readDir) ops_.readDir = defaults.readDir;
  if (!ops_.stat) ops_.stat = defaults.stat;
  if (!ops_.sleep) ops_.sleep = defaults.sleep;
}

std::unique_ptr<LocalProvider> NewLocal(MountedFallback* mounted) {
  return std::make_unique<LocalProvider>(mounted, DescribeMountedSMB);
}

// Walks the path from the root or ".", lists the folder reached so far and looks for an entry
// equal to the next element, byte for byte or after NFC normalisation. An element typed with a
// composed é thus finds an entry stored as e plus a combining accent. The result uses the
// spellings that opened.
base::Result<std::string> LocalProvider::ResolveLocalPath(std::string_view path) const {
  std::string cleaned = CleanPath(path);
  if (cleaned == ".") return cleaned;
  const bool absolute = cleaned.front() == '/';
  std::string current = absolute ? "/" : ".";
  std::string_view rest = cleaned;
  if (absolute) rest.remove_prefix(1);

  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view elem = rest.substr(i, end - i);
    i = end + 1;
    if (elem.empty()) continue;

    auto entries = ops_.readDir(current);
    if (!entries) return entries.error();
    const std::string elemNFC = base::NormalizeNFC(elem);
    std::vector<std::string> candidates;
    for (const LocalDirEntry& e : *entries) {
      std::string nfc = base::NormalizeNFC(e.name);
      if (e.name != elem && nfc != elemNFC) continue;
      // The on-disk spelling comes first; the NFC and NFD forms follow in case the listing shows a
      // name in a form that the open does not accept.
      candidates.push_back(e.name);
      candidates.push_back(std::move(nfc));
      candidates.push_back(base::NormalizeNFD(e.name));
    }
    std::set<std::string> tried;
    bool found = false;
    for (const std::string& c : candidates) {
      if (c.empty() || !tried.insert(c).second) continue;
      std::string next = JoinPath({current, c});
      // Opening is the test that the candidate is usable; the descriptor is closed at once. If two
      // entries match, the first that opens wins.
      auto fd = ops_.openReadOnly(next);
      if (!fd) continue;
      ::close(*fd);
      current = std::move(next);
      found = true;
      break;
    }
    if (!found) return PathError("resolve", JoinPath({current, elem}), kErrNotExist);
  }
  return current;
}

base::Result<std::string> ResolveLocalPath(std::string_view path) {
  // Made once, on first use, and shared by all callers. Without a mounted fallback it has just the
  // default operations, and resolving needs no more.
  static const LocalProvider kPlain(nullptr, nullptr);
  return kPlain.ResolveLocalPath(path);
}

// One round without waiting: the path as given, its NFC and NFD forms, then the spelling found on
// disk. The caller owns the descriptor in the result.
base::Result<LocalProvider::Opened> LocalProvider::openLocalPathOnce(
    const std::string& path) const {
  auto first = ops_.openReadOnly(path);
  if (first) return Opened{*first, path};
  // Another spelling can help only when the name is missing; a refused permission, for one, is
  // reported as it is.
  if (!base::Is(first.error(), kErrNotExist)) return first.error();

  // Starts with the path itself, so a plain ASCII path, whose NFC and NFD forms are identical to
  // it, is not opened again for them.
  std::set<std::string> tried{path};
  auto attempt = [&](const std::string& candidate) -> std::optional<Opened> {
    if (candidate.empty() || !tried.insert(candidate).second) return std::nullopt;
    auto fd = ops_.openReadOnly(candidate);
    if (!fd) return std::nullopt;
    return Opened{*fd, candidate};
  };
  if (auto o = attempt(base::NormalizeNFC(path))) return *o;
  if (auto o = attempt(base::NormalizeNFD(path))) return *o;
  // Only when no whole-path form exists: match every element on disk.
  if (auto resolved = ResolveLocalPath(path)) {
    if (auto o = attempt(*resolved)) return *o;
    if (auto o = attempt(base::NormalizeNFC(*resolved))) return *o;
    if (auto o = attempt(base::NormalizeNFD(*resolved))) return *o;
  }
  // Failures of the variants are dropped; the caller sees the error for the path it asked for.
  return first.error();
}

base::Result<LocalProvider::Opened> LocalProvider::openLocalPath(const base::Context& ctx,
                                                                 const std::string& path) const {
  base::Error last;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    // Checked before each round, so a cancelled context returns its own error rather than a
    // missing file.
    if (ctx.Done()) return ctx.Err();
    auto opened = openLocalPathOnce(path);
    // Waiting is worthwhile for missing names alone; success and other errors end the loop at
    // once.
    if (opened || !base::Is(opened.error(), kErrNotExist)) return opened;
    last = opened.error();
    if (attempt < kOpenAttempts) {
      // 100, 200, 400 and 800 ms: a share reconnecting or a file being replaced.
      if (base::Error err = ops_.sleep(ctx, kFirstRetryDelay * (1 << (attempt - 1)))) return err;
    }
  }
  return last;
}

base::Result<std::vector<core::DirEntry>> LocalProvider::List(const base::Context& ctx,
                                                              std::string_view folderUri) {
  const std::string path = LocalPath(folderUri);
  if (ctx.Done()) return ctx.Err();
  auto raw = ops_.readDir(path);
  if (raw) {
    std::vector<core::DirEntry> out;
    out.reserve(raw->size());
    for (const LocalDirEntry& e : *raw) out.push_back(ToDirEntry(e));
    return out;
  }
  if (mounted_ == nullptr) return raw.error();

  auto direct = mounted_->listMountedPath(ctx, path);
  if (direct) return direct;
  const base::Error& err = direct.error();
  // Both mean that the direct route could not be tried, not that the share refused it.
  if (base::Is(err, kErrNotSMBMount) || base::Is(err, kErrNoUniqueSMBCredential)) {
    return raw.error();  // no direct path: the folder's own failure stands
  }
  // Already marked errors pass unchanged, so the verification text is not wrapped a second time.
  if (IsMountedDirectoryVerificationError(err)) return err;
  return MountedDirectoryVerificationError(err);
}

// Opens the file and asks the descriptor, so the spelling variants of the open apply here too. The
// order is one local round, the mounted share if there is one, then the retrying open.
base::Result<core::FileStat> LocalProvider::Stat(const base::Context& ctx, std::string_view uri) {
  const std::string path = LocalPath(uri);
  if (ctx.Done()) return ctx.Err();
  auto opened = openLocalPathOnce(path);
  if (!opened && mounted_ != nullptr) {
    // Failures of the direct path are not reported: the local retry's are.
    if (auto direct = mounted_->statMountedPath(ctx, path)) return direct;
  }
  // The retrying open begins with an immediate round of its own, so a file that stays missing is
  // looked for six times in all. Asking the share first avoids the pauses when it can answer.
  if (!opened) opened = openLocalPath(ctx, path);
  if (!opened) return opened.error();

  struct stat st {};
  // The real fstat and close are used on this descriptor, so a replaced openReadOnly must return a
  // genuine one.
  int rc = ::fstat(opened->fd, &st);
  // Saved because close may overwrite errno before the error is built.
  int e = errno;
  ::close(opened->fd);
  if (rc != 0) return PathError("stat", opened->path, e);
  return StatFromSys(st);
}

// Takes the same route as Stat, so a file that one finds through a variant spelling or the share
// is looked for in the same way by the other.
base::Result<std::unique_ptr<core::ReadSeekCloser>> LocalProvider::Open(const base::Context& ctx,
                                                                        std::string_view fileUri) {
  const std::string path = LocalPath(fileUri);
  if (ctx.Done()) return ctx.Err();
  auto opened = openLocalPathOnce(path);
  if (!opened && mounted_ != nullptr) {
    if (auto direct = mounted_->openMountedPath(ctx, path)) return direct;
  }
  if (!opened) opened = openLocalPath(ctx, path);
  if (!opened) return opened.error();
  return std::unique_ptr<core::ReadSeekCloser>(
      std::make_unique<FdStream>(opened->fd, std::move(opened->path)));
}

std::string LocalProvider::Join(std::string_view uri, const std::vector<std::string>& elems) const {
  // parts holds views into this string and into elems, so it must live until JoinPath returns.
  const std::string base = LocalPath(uri);
  std::vector<std::string_view> parts;
  parts.reserve(elems.size() + 1);
  parts.push_back(base);
  for (const std::string& e : elems) parts.push_back(e);
  return FileURI(JoinPath(parts));
}

std::unique_ptr<core::DirFS> LocalProvider::FS(std::string_view folderUri) {
  std::string path = LocalPath(folderUri);
  // An empty path means the current folder; NativeDirFS reads the last character of its root and
  // so needs one that is not empty.
  std::string root = path.empty() ? "." : path;
  if (mounted_ == nullptr) return std::make_unique<NativeDirFS>(std::move(root), ops_);
  // An error and a description both end in a null view, which callers must check for; a successful
  // answer with no description gives the fallback view.
  auto described = describe_(path);
  // On a mounted SMB share (or unknown): callers walk with List and Stat.
  if (!described || described->has_value()) return nullptr;
  return std::make_unique<LocalFallbackFS>(*this, std::move(root));
}

// Hands the descriptor over: the stream closes it, on Close or at the latest when destroyed.
std::unique_ptr<core::ReadSeekCloser> NewFdStream(int fd, std::string path) {
  return std::make_unique<FdStream>(fd, std::move(path));
}

}  // namespace orvane::storage
