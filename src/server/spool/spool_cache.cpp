/*
 * Copies a file into a private temporary folder while computing its SHA-256, so one read of the
 * source gives both the hash and a local copy for later use. hashAndRetain registers the finished
 * copy under a key; acquire hands out a counted lease on it if the file's revision still matches,
 * and the last release deletes the copy. Entries, reference counts and the byte total share the
 * mutex in State, which leases hold only weakly. SpoolSlot creates the cache on first demand. The
 * destructor leaves the folder on disk; removeFolder deletes it.
 */
#include "server/spool/spool_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "storage/smb_mounts.h"

namespace orvane::server::spool {

const base::Error kErrNotSpoolable = base::Error::Sentinel("file not eligible for spooling");
const base::Error kErrMusicFileChanged = base::Error::Sentinel("music file changed while hashing");

namespace {

constexpr std::size_t kCopyBufferBytes = 262'144;

// One finished copy. Shared by the map and its leases, so the path stays readable to a lease even
// after the entry is replaced or dropped from the map.
struct SpoolEntry {
  std::string revision;
  std::string path;
  int64_t size = 0;
  int refs = 0;
  bool consumed = false;
  base::Time lastUse;
};

// Failure to delete a copy changes nothing for its users, so it is ignored.
void removeCopy(const std::string& path) { ::unlink(path.c_str()); }

// Compares whole seconds only, the same precision spoolRevision uses, so a difference in the
// fraction alone does not count as a change.
bool sameSecond(const base::Time& a, const base::Time& b) { return a.Unix() == b.Unix(); }

// write may accept fewer bytes than asked, so the loop advances by what was taken; an interrupted
// call is simply repeated.
base::Error writeAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return storage::PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Removes the entry name of the folder dirFd. Each step looks at the entry
// itself (no link is followed), and a folder is opened with O_NOFOLLOW so a
// folder swapped for a link in between is not entered either.
base::Error removeAt(int dirFd, const char* name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone counts as removed, here and at both unlinkat calls, so a
    // concurrent deletion is not an error.
    if (errno == ENOENT) return {};
    return storage::PathError("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
      return storage::PathError("remove", shown, errno);
    }
    return {};
  }
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return storage::PathError("open", shown, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // close may overwrite errno, so the cause is saved first. Once fdopendir succeeds the stream
    // owns fd, and closedir closes it.
    const int e = errno;
    ::close(fd);
    return storage::PathError("open", shown, e);
  }
  // Names are collected before anything is deleted, because removing entries during readdir leaves
  // it unspecified what the rest of the listing shows.
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  base::Error first;
  for (const std::string& n : names) {
    base::Error err = removeAt(::dirfd(d), n.c_str(), shown + "/" + n);
    // Keeps going after a failure so that as much as possible is removed, and reports the first
    // error.
    if (err && !first) first = err;
  }
  ::closedir(d);
  if (first) return first;
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return storage::PathError("remove", shown, errno);
  }
  return {};
}

MountedPathFunc systemMountedPath() {
  return [](std::string_view uri, int64_t expectedSize) -> std::optional<std::string> {
    if (!uri.starts_with("smb://")) return std::nullopt;
    return storage::mountedSMBLocalPath(uri, expectedSize, storage::ProcMountInfo(),
                                        storage::LocalOps::Default().stat);
  };
}

}  // namespace

struct SpoolCache::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<SpoolEntry>, std::less<>> entries;  // guarded by mu
  int64_t total = 0;                                                        // guarded by mu
  int64_t seq = 0;                                                          // guarded by mu

  // evictLocked: drops the least recently used copies nobody holds until the
  // total fits the budget or only held copies remain.
  void evictLocked(int64_t maxBytes) {
    // Held copies are skipped, so the total may stay above the budget. With a budget of 100 and
    // unheld copies of 60 (older) and 70, the total of 130 drops to 70 after one eviction.
    while (total > maxBytes) {
      auto victim = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second->refs > 0) continue;
        if (victim == entries.end() || it->second->lastUse.Before(victim->second->lastUse)) {
          victim = it;
        }
      }
      if (victim == entries.end()) return;
      total -= victim->second->size;
      removeCopy(victim->second->path);
      entries.erase(victim);
    }
  }
};

// Identifies a file's content by size and modification second: 1000 bytes at second 50 gives
// "1000|50". A missing time counts as 0.
std::string spoolRevision(const core::File& file) {
  const int64_t sec = file.modifiedAt ? file.modifiedAt->Unix() : 0;
  return std::to_string(file.size) + "|" + std::to_string(sec);
}

// Keeps only the last extension: sequence 3 and "/music/a.flac" give "spool-3.flac". Cutting at
// the last slash first stops a dot in a folder name from counting, and keeps separators out of the
// name.
std::string spoolFileName(int64_t seq, std::string_view path) {
  std::string name = "spool-" + std::to_string(seq);
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) name += base.substr(dot);
  return name;
}

// AT_FDCWD makes a relative path start at the working directory. If path is itself a link, only
// the link is removed.
base::Error removeSpoolFolder(const std::string& path) {
  return removeAt(AT_FDCWD, path.c_str(), path);
}

// Returns null when no parent folder is set or the folder cannot be made. mkdtemp writes the
// unique name over the X's in tmpl, which then becomes the cache's folder.
std::unique_ptr<SpoolCache> SpoolCache::newSpoolCache(SpoolOptions opts) {
  if (opts.parentDir.empty()) return nullptr;
  // mkdtemp makes the folder with mode 0700: the copies are private.
  std::string tmpl = opts.parentDir + "/" + std::string(kSpoolFolderPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
  return std::unique_ptr<SpoolCache>(new SpoolCache(std::move(tmpl), std::move(opts)));
}

SpoolCache::SpoolCache(std::string dir, SpoolOptions opts)
    : dir_(std::move(dir)),
      maxBytes_(opts.maxBytes > 0 ? opts.maxBytes : kDefaultSpoolBytes),
      mountedPath_(opts.mountedPath ? std::move(opts.mountedPath) : systemMountedPath()),
      now_(opts.now ? std::move(opts.now) : [] { return base::Time::Now(); }),
      state_(std::make_shared<State>()) {}

SpoolCache::~SpoolCache() = default;

int64_t SpoolCache::total() const {
  std::lock_guard lk(state_->mu);
  return state_->total;
}

// Returns the hex SHA-256 of the file and keeps the copy under key, replacing an earlier one. The
// copying runs without the lock; a failure removes the partial copy and leaves the map untouched.
base::Result<std::string> SpoolCache::hashAndRetain(const base::Context& ctx,
                                                    core::StorageProvider& provider,
                                                    std::string_view key, const core::File& file) {
  if (key.empty() || file.size < 1) return kErrNotSpoolable;

  // A share the system has mounted is read locally: that is cheaper than the
  // SMB client and gives the same bytes.
  std::unique_ptr<core::ReadSeekCloser> src;
  if (std::optional<std::string> local = mountedPath_(file.uri, file.size)) {
    const int fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
    // If the mounted path cannot be opened, src stays null and the provider is used instead.
    if (fd >= 0) src = storage::NewFdStream(fd, *local);
  }
  if (!src) {
    base::Result<std::unique_ptr<core::ReadSeekCloser>> opened = provider.Open(ctx, file.uri);
    if (!opened) return opened.error();
    src = std::move(*opened);
  }
  struct CloseSource {
    core::ReadSeekCloser& s;
    ~CloseSource() { (void)s.Close(); }
  } closeSource{*src};

  int64_t seq = 0;
  {
    std::lock_guard lk(state_->mu);
    // A fresh number for every attempt gives each copy its own file name, so two runs for the same
    // key never write to one file.
    seq = ++state_->seq;
  }
  const std::string path = dir_ + "/" + spoolFileName(seq, file.path);
  // 0600 and no link followed: the copies are for this process only.
  const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return storage::PathError("open", path, errno);

  base::Sha256Hasher hasher;
  int64_t copied = 0;
  base::Error copyErr;
  std::vector<char> buf(kCopyBufferBytes);
  for (;;) {
    if (base::Error err = ctx.Err()) {
      copyErr = err;
      break;
    }
    base::Result<std::size_t> n = src->Read(buf.data(), buf.size());
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.data(), *n));
    if (base::Error err = writeAll(out, buf.data(), *n, path)) {
      copyErr = err;
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  // A close can report a delayed write failure, so it counts as a copy error unless an earlier one
  // is already recorded.
  if (::close(out) != 0 && !copyErr) copyErr = storage::PathError("close", path, errno);
  if (copyErr) {
    removeCopy(path);
    return copyErr;
  }

  // Checked after the copy, and through the provider even when a mount was read, to catch a file
  // that changed meanwhile. The byte count, the current size and, if known, the modification
  // second must all match the record.
  base::Result<core::FileStat> st = provider.Stat(ctx, file.uri);
  if (!st) {
    removeCopy(path);
    return st.error();
  }
  const bool sameTime = !file.modifiedAt || sameSecond(*file.modifiedAt, st->modTime);
  if (copied != file.size || st->size != file.size || !sameTime) {
    removeCopy(path);
    return kErrMusicFileChanged;
  }

  auto entry = std::make_shared<SpoolEntry>();
  entry->revision = spoolRevision(file);
  entry->path = path;
  entry->size = file.size;
  entry->lastUse = now_();
  {
    std::lock_guard lk(state_->mu);
    auto it = state_->entries.find(key);
    if (it != state_->entries.end()) {
      // The replaced copy leaves the total now, even if still held; its release finds another
      // entry under the key and does not subtract again.
      state_->total -= it->second->size;
      // A held copy is deleted by its last release.
      if (it->second->refs == 0) removeCopy(it->second->path);
      state_->entries.erase(it);
    }
    state_->entries.emplace(std::string(key), entry);
    state_->total += entry->size;
    // The new copy has no holder yet, so it can be evicted too: one larger than the whole budget
    // goes at once, and the caller still gets its hash.
    state_->evictLocked(maxBytes_);
  }
  return base::HexLower(hasher.Finish());
}

// Gives an empty lease when there is no copy for key or it was made from another revision.
// Otherwise the raised count protects the copy from eviction until the release function runs,
// which must happen once per lease.
SpoolLease SpoolCache::acquire(std::string_view key, const core::File& file) {
  std::lock_guard lk(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end() || it->second->revision != spoolRevision(file)) return {};
  std::shared_ptr<SpoolEntry> entry = it->second;
  ++entry->refs;
  entry->lastUse = now_();
  std::weak_ptr<State> weak = state_;
  auto release = [weak, entry, key = std::string(key)] {
    std::shared_ptr<State> state = weak.lock();
    // The cache is gone, so there is no map or total to update and only the file remains to be
    // deleted.
    if (!state) {
      removeCopy(entry->path);
      return;
    }
    std::lock_guard lk(state->mu);
    assert(entry->refs > 0);
    --entry->refs;
    entry->consumed = true;
    if (entry->refs > 0) return;
    auto cur = state->entries.find(key);
    // Compares the entry itself, not just the key, because a newer copy may have taken the key
    // while this one was held.
    if (cur != state->entries.end() && cur->second == entry) {
      state->total -= entry->size;
      state->entries.erase(cur);
    }
    removeCopy(entry->path);
  };
  return SpoolLease{entry->path, std::move(release), true};
}

// Clears the bookkeeping before deleting the files, so acquire finds nothing from then on. Leases
// still out keep their entry, and their release then tries to unlink a path that is already gone.
base::Error SpoolCache::removeFolder() {
  {
    std::lock_guard lk(state_->mu);
    state_->entries.clear();
    state_->total = 0;
  }
  return removeSpoolFolder(dir_);
}

// Creation is attempted once: if it fails, this and later calls return null. The slot keeps
// ownership of the returned pointer.
SpoolCache* SpoolSlot::ensureSpool() {
  std::call_once(once_, [this] {
    std::unique_ptr<SpoolCache> made = SpoolCache::newSpoolCache(opts_);
    std::lock_guard lk(mu_);
    spool_ = std::move(made);
  });
  std::lock_guard lk(mu_);
  return spool_.get();
}

// Never creates the cache, so it returns null until ensureSpool has succeeded.
SpoolCache* SpoolSlot::current() const {
  std::lock_guard lk(mu_);
  return spool_.get();
}

}  // namespace orvane::server::spool
