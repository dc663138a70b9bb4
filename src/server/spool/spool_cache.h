// The spool cache: a private local folder of copies of music files, made
// while a file's content hash is taken, so that the audio analysis that
// follows soon after reads the file locally instead of from its share a
// second time. A copy serves its borrowers once and is deleted at the last
// release; copies nobody borrowed are evicted, least recently used first,
// when the spool exceeds its size budget.
//
// Thread safety: every operation of SpoolCache and SpoolSlot is safe from any
// thread at once. All map, total, counter and borrower changes happen under
// one mutex; copying, hashing and stat calls run outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/storage.h"

namespace orvane::server::spool {

// "file not eligible for spooling": no spool, an empty key or a record
// without content. The caller then hashes the file without spooling.
extern const base::Error kErrNotSpoolable;
// "music file changed while hashing": the copy does not match the record's
// size and modification second, or the share's.
extern const base::Error kErrMusicFileChanged;

// Every spool folder's name begins with this; a folder of an earlier process
// is recognised by it.
inline constexpr std::string_view kSpoolFolderPrefix = "quorvex-spool-";
// The budget used when none (zero or less) is given: 8 GiB.
inline constexpr int64_t kDefaultSpoolBytes = 8'589'934'592;

// The local path of an smb URI on a share the operating system has mounted,
// when it holds a regular file of the expected size; nothing otherwise.
using MountedPathFunc =
    std::function<std::optional<std::string>(std::string_view uri, int64_t expectedSize)>;

struct SpoolOptions {
  // The folder the spool folder is made in (the system's temporary folder in
  // production). Required.
  std::string parentDir{};
  // The size budget in bytes; kDefaultSpoolBytes when zero or less.
  int64_t maxBytes = 0;
  // Empty: the mount table of this machine (storage::mountedSMBLocalPath).
  MountedPathFunc mountedPath{};
  // When a copy was made or borrowed; empty: base::Time::Now.
  std::function<base::Time()> now{};
};

// The revision of a file record: the decimal size, "|", and the Unix time in
// whole seconds of its modification time (0 when it has none).
std::string spoolRevision(const core::File& file);

// The name of the spool copy with sequence number seq of a file recorded at
// path: "spool-<seq>" and the text from the last "." after the last "/" or
// "\" of path (nothing when there is none).
std::string spoolFileName(int64_t seq, std::string_view path);

// Removes path and everything under it without following a symbolic link: a
// link is removed itself, never its target. A missing path is not an error;
// the first removal that fails is returned.
base::Error removeSpoolFolder(const std::string& path);

// What acquire gives. When found, release must be called exactly once when
// the borrower is done with path; it may outlive the cache.
struct SpoolLease {
  std::string path{};
  std::function<void()> release{};
  bool found = false;
};

class SpoolCache {
 public:
  // newSpoolCache: a spool with a fresh folder named kSpoolFolderPrefix and a
  // random suffix inside opts.parentDir (mode 0700), or nullptr when the
  // folder cannot be made.
  static std::unique_ptr<SpoolCache> newSpoolCache(SpoolOptions opts);

  // The folder stays on disk until removeFolder; the server removes it at
  // shutdown.
  ~SpoolCache();
  SpoolCache(const SpoolCache&) = delete;
  SpoolCache& operator=(const SpoolCache&) = delete;

  const std::string& dir() const { return dir_; }
  int64_t maxBytes() const { return maxBytes_; }

  // Copies the file into the spool while taking its SHA-256 and keeps the
  // copy under key (replacing an earlier copy of the key). Answers the digest
  // as 64 lower-case hexadecimal characters, or: kErrNotSpoolable (empty key,
  // size below 1), the provider's open or stat error as it is, the create,
  // read, write or close error, the context's error when it ends during the
  // copy, or kErrMusicFileChanged. A failed attempt leaves no copy behind.
  // provider is borrowed for the call.
  base::Result<std::string> hashAndRetain(const base::Context& ctx, core::StorageProvider& provider,
                                          std::string_view key, const core::File& file);

  // Borrows the copy of key when one exists and was made of the record's
  // current revision; otherwise found is false.
  SpoolLease acquire(std::string_view key, const core::File& file);

  // Forgets every copy and removes the folder with everything in it
  // (removeSpoolFolder). Called once at shutdown, after the import workers
  // stopped; later releases and hashes find no folder and fail quietly or
  // with their create error.
  base::Error removeFolder();

  // The sum of the recorded sizes of the copies in the map.
  int64_t total() const;

  struct State;  // defined in spool_cache.cpp

 private:
  SpoolCache(std::string dir, SpoolOptions opts);

  const std::string dir_;
  const int64_t maxBytes_;
  MountedPathFunc mountedPath_;
  std::function<base::Time()> now_;
  // Shared with the release functions, which may outlive the cache.
  std::shared_ptr<State> state_;
};

// The server's one spool, made on first use: ensureSpool makes it on its
// first call only and answers the same spool (or nullptr, when the folder
// could not be made) ever after.
class SpoolSlot {
 public:
  explicit SpoolSlot(SpoolOptions opts) : opts_(std::move(opts)) {}

  // nullptr when the spool could not be made; every operation of the caller
  // then misses or hashes without spooling.
  SpoolCache* ensureSpool();
  // The spool when one was made, without making one.
  SpoolCache* current() const;

 private:
  SpoolOptions opts_;
  std::once_flag once_;
  std::unique_ptr<SpoolCache> spool_;  // written once inside once_
  mutable std::mutex mu_;              // guards the read of spool_ in current()
};

}  // namespace orvane::server::spool
