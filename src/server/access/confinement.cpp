// Confinement of file locations to library roots, and reachability probes.
#include "server/access/confinement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/path.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"

namespace orvane::server::access {

namespace {

bool isSMB(std::string_view uri) { return uri.starts_with("smb://"); }

// realpath(3) of path; the system's error as a path error.
base::Result<std::string> resolveLinks(const std::string& path) {
  // A C string ends at its first NUL, so realpath would resolve a shorter name than the one given:
  // "/m/a.mp3", a NUL and ".x" would pass as "/m/a.mp3".
  if (path.find('\0') != std::string::npos) {
    return storage::PathError("realpath", path, storage::kErrInvalid);
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return storage::PathError("realpath", path, errno);
  return std::string(buf);
}

// When the working directory cannot be read, the path stays relative and is left to realpath.
// Cleaning works on the text alone, so ".." is folded before any link is followed: "/m/link/../x"
// becomes "/m/x" wherever link points.
std::string absolutePath(std::string_view path) {
  std::string p(path);
  if (!p.starts_with("/")) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd.string() + "/" + p;
  }
  return base::CleanSlashPath(p);
}

}  // namespace

std::string canonicalSMBURI(std::string_view host, std::string_view share, std::string_view path) {
  std::string out = "smb://";
  out += host;
  out += "/";
  out += share;
  if (!path.empty()) {
    out += "/";
    out += path;
  }
  return out;
}

base::Result<std::string> canonicalDir(std::string_view path) {
  auto resolved = resolveLinks(absolutePath(path));
  if (!resolved) return resolved.error();
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return storage::PathError("stat", *resolved, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("not a directory");
  return *resolved;
}

base::Result<std::string> canonicalFolderURI(std::string_view folder) {
  if (folder.size() > 7 && folder.starts_with("file://") && folder[7] != '/') {
    return base::Error::New("file:// URIs with a host are not supported");
  }
  auto dir = canonicalDir(storage::LocalPath(folder));
  if (!dir) return dir.error();
  return storage::FileURI(*dir);
}

bool under(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (path.empty() || root.empty()) return false;
  // Both absolute or both relative, as a relative-path computation needs.
  if (path.starts_with("/") != root.starts_with("/")) return false;
  std::string p = base::CleanSlashPath(path);
  std::string r = base::CleanSlashPath(root);
  if (p == r) return true;
  // The root directory already ends in the separator, so the general test below would look for a
  // second slash and refuse "/m".
  if (r == "/") return p.starts_with("/");
  if (r == ".") return p != ".." && !p.starts_with("../");
  // The character after the root must be a slash. For root "/m/music", "/m/musicx/a.mp3" has "x"
  // at index 8 and is refused, while "/m/music/a.mp3" has "/" there.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::vector<std::string> canonRoots(const std::vector<std::string>& folderUris) {
  std::vector<std::string> out;
  for (const auto& uri : folderUris) {
    if (isSMB(uri)) {
      auto loc = storage::ParseSMB(uri);
      if (!loc) continue;
      out.push_back(canonicalSMBURI(loc->host, loc->share, loc->path));
      continue;
    }
    auto dir = canonicalDir(storage::LocalPath(uri));
    if (dir) out.push_back(std::move(*dir));
  }
  return out;
}

// The roots must be in the form canonRoots gives: the file is link-resolved before the comparison,
// so a root still spelled through a link would not match it.
std::optional<std::string> confinedPath(std::string_view fileUri,
                                        const std::vector<std::string>& roots) {
  if (isSMB(fileUri)) {
    auto loc = storage::ParseSMB(fileUri);
    if (!loc) return std::nullopt;
    for (const auto& root : roots) {
      if (!isSMB(root)) continue;
      auto r = storage::ParseSMB(root);
      if (!r) continue;
      if (storage::SMBUnder(*loc, *r)) return canonicalSMBURI(loc->host, loc->share, loc->path);
    }
    return std::nullopt;
  }
  std::string local = storage::LocalPath(fileUri);
  // absolutePath would join an empty path to the working directory, and the result would then name
  // that directory.
  if (local.empty()) return std::nullopt;
  auto resolved = resolveLinks(absolutePath(local));
  if (!resolved) return std::nullopt;
  for (const auto& root : roots) {
    if (isSMB(root)) continue;
    if (under(*resolved, root)) return storage::FileURI(*resolved);
  }
  return std::nullopt;
}

const base::Error kErrOutsideRoots = base::Error::Sentinel("file outside library roots");

namespace {

const base::Error kErrNotRegularFile = base::Error::Sentinel("not a regular file");

// The location the kernel holds for an open descriptor, as /proc shows it.
std::optional<std::string> descriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A full buffer may be a cut name: never taken as a match.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

base::Error checkConfinedDescriptor(int fd, std::string_view path, struct stat& st) {
  // Intermediate folders are still followed when one was swapped for a
  // link; the descriptor's own location tells.
  auto at = descriptorPath(fd);
  // For a file unlinked since the open, the kernel adds " (deleted)" to the name, so it differs
  // from path and is refused too.
  if (!at || *at != path) return kErrOutsideRoots;
  const std::string p(path);
  if (::fstat(fd, &st) != 0) return storage::PathError("stat", p, errno);
  if (S_ISDIR(st.st_mode)) return storage::PathError("open", p, EISDIR);
  if (!S_ISREG(st.st_mode)) return storage::PathError("open", p, kErrNotRegularFile);
  return {};
}

base::Result<int> openConfinedFile(std::string_view path) {
  const std::string p(path);
  if (!p.starts_with("/") || p.find('\0') != std::string::npos) {
    return storage::PathError("open", p, storage::kErrInvalid);
  }
  int fd;
  do {
    // Non-blocking so that a FIFO swapped in cannot hang the open.
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The resolved path ended in a link: one was swapped in since.
    if (errno == ELOOP) return kErrOutsideRoots;
    return storage::PathError("open", p, errno);
  }
  struct stat st {};
  // The descriptor belongs to this function until the test passes; it is closed here on failure,
  // and the caller owns it only on success.
  if (base::Error err = checkConfinedDescriptor(fd, p, st)) {
    ::close(fd);
    return err;
  }
  // The flag was needed for the open alone, so the caller gets a blocking descriptor. If the flags
  // cannot be read, the descriptor is returned as it is.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Compares text without looking at local files, so it also answers for a folder that is offline.
// The first match in list order wins: with "/m" listed before "/m/music", a file in music gets
// "/m".
std::optional<std::string> streamRootForURI(std::string_view fileUri,
                                            const std::vector<std::string>& folderUris) {
  if (isSMB(fileUri)) {
    auto loc = storage::ParseSMB(fileUri);
    if (!loc) return std::nullopt;
    for (const auto& folder : folderUris) {
      if (!isSMB(folder)) continue;
      auto r = storage::ParseSMB(folder);
      if (r && storage::SMBUnder(*loc, *r)) return folder;
    }
    return std::nullopt;
  }
  std::string file = base::CleanSlashPath(storage::LocalPath(fileUri));
  for (const auto& folder : folderUris) {
    if (isSMB(folder)) continue;
    if (under(file, base::CleanSlashPath(storage::LocalPath(folder)))) return folder;
  }
  return std::nullopt;
}

// --- reachability probes ---

StorageProbes::StorageProbes(const storage::Resolver* resolver)
    : StorageProbes(resolver, Options{}) {}

StorageProbes::StorageProbes(const storage::Resolver* resolver, Options options)
    : resolver_(resolver),
      options_(options),
      probeSlots_(options.probeSlots),
      quickSlots_(options.quickSlots) {}

StorageProbes::~StorageProbes() { probes_.JoinAll(); }

namespace {

// Held through a shared_ptr by both the waiting caller and the probe thread, because the caller
// may give up first and the thread must still have a place to store its outcome.
template <typename T>
struct ProbeBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> outcome;  // guarded by mu
};

}  // namespace

// Doubt counts as reachable: an empty path, no free slot, a stat that outlasts quickLimit and
// errors such as EACCES all give true.
bool StorageProbes::quickLocalPathReachable(std::string_view location) const {
  std::string path = storage::LocalPath(location);
  if (path.empty()) return true;
  if (!quickSlots_.TryTake()) return true;
  auto box = std::make_shared<ProbeBox<int>>();
  probes_.Spawn([box, path, slots = quickSlots_] {
    struct stat st {};
    int err = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    {
      std::lock_guard lk(box->mu);
      box->outcome = err;
    }
    box->cv.notify_all();
    // The slot is given back when stat returns, not when the caller stops waiting, so a hung stat
    // keeps its slot.
    slots.Give();
  });
  std::unique_lock lk(box->mu);
  box->cv.wait_for(lk, options_.quickLimit, [&] { return box->outcome.has_value(); });
  if (!box->outcome) return true;
  return !(*box->outcome == ENOENT || *box->outcome == ENOTDIR);
}

base::Result<bool> StorageProbes::storagePathReachable(const base::Context& ctx,
                                                       std::string_view location,
                                                       bool wantDir) const {
  if (ctx.Done()) return ctx.Err();
  if (resolver_ == nullptr) return false;
  auto provider = resolver_->For(location);
  if (!provider) return false;
  const bool local =
      location.find("://") == std::string_view::npos || location.starts_with("file://");
  // Answers when no slot is free or the probe gave no result in time. A local path gets a second,
  // shorter look, so with the default limits its caller waits up to about 1200 + 150 = 1350 ms.
  auto fallback = [&]() -> base::Result<bool> {
    if (ctx.Done()) return ctx.Err();
    if (local) return quickLocalPathReachable(location);
    return true;  // a slow or busy share is still worth trying
  };
  if (!probeSlots_.TryTake()) return fallback();

  auto probe = base::WithTimeout(ctx, options_.probeLimit);
  auto box = std::make_shared<ProbeBox<base::Result<core::FileStat>>>();
  // The thread may outlive this call, so it takes its own copy of the location; the caller's view
  // could be gone by the time Stat reads it.
  probes_.Spawn([box, p = *provider, pctx = probe.ctx, loc = std::string(location),
                 slots = probeSlots_] {
    auto st = p->Stat(pctx, loc);
    {
      std::lock_guard lk(box->mu);
      box->outcome.emplace(std::move(st));
    }
    box->cv.notify_all();
    slots.Give();
  });

  auto stop = probe.ctx.AfterFunc([box] {
    // Taking the mutex keeps the wake-up from falling between the waiter's test of Done and its
    // sleep, where it would be lost.
    std::lock_guard lk(box->mu);
    box->cv.notify_all();
  });
  std::optional<base::Result<core::FileStat>> outcome;
  {
    std::unique_lock lk(box->mu);
    box->cv.wait(lk, [&] { return box->outcome.has_value() || probe.ctx.Done(); });
    if (box->outcome) outcome = std::move(box->outcome);
  }
  stop();
  // Must be read before cancel(), which would itself make the probe's context count as done.
  const bool probeEnded = probe.ctx.Done();
  probe.cancel();
  if (!outcome) return fallback();
  if (*outcome) return wantDir ? (*outcome)->isDir : !(*outcome)->isDir;
  const base::Error& err = outcome->error();
  if (ctx.Done()) return ctx.Err();
  if (local) {
    // An error caused by the time limit says nothing about the path, so the quick stat decides.
    // Any other local error, such as EACCES, means unreachable.
    if (probeEnded || base::Is(err, base::kErrDeadlineExceeded) ||
        base::Is(err, base::kErrCanceled)) {
      return quickLocalPathReachable(location);
    }
    return false;
  }
  // On a share, only a definite "does not exist" means unreachable; a denied Stat still gives
  // true.
  return !base::Is(err, storage::kErrNotExist);
}

// The mutex is released during the probe, so a slow root does not hold up answers for others. Two
// callers that miss together both probe, and the later store stays. False is cached like true, but
// an error is not.
base::Result<bool> StorageProbes::streamRootReachable(const base::Context& ctx,
                                                      const std::string& root) {
  {
    std::lock_guard lk(libReachMu_);
    auto it = streamRootReach_.find(root);
    if (it != streamRootReach_.end() &&
        std::chrono::steady_clock::now() - it->second.checkedAt < options_.rootCacheAge) {
      return it->second.reachable;
    }
  }
  auto reachable = storagePathReachable(ctx, root, true);
  if (!reachable) return reachable.error();
  std::lock_guard lk(libReachMu_);
  streamRootReach_[root] = ReachEntry{*reachable, std::chrono::steady_clock::now()};
  return *reachable;
}

base::Result<bool> StorageProbes::libraryFoldersReachable(const base::Context& ctx,
                                                          const core::Library& library) const {
  if (library.folders.empty()) return false;
  for (const auto& folder : library.folders) {
    auto reachable = storagePathReachable(ctx, folder.uri, true);
    if (!reachable) return reachable.error();
    if (!*reachable) return false;
  }
  return true;
}

}  // namespace orvane::server::access
