// The memory of work on a local file that failed and would fail the same
// way again (a render, a decode): each failure is answered from memory for
// a while, as long as the file keeps the size and modification time it had
// when the work began; a file replaced or rewritten since is tried afresh.
//
// Thread safety: every call is safe from any thread at once; mu_ guards the
// entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace orvane::server::routes {

class FailureMemory {
 public:
  // The size and modification time of a file.
  struct FileStamp {
    int64_t size = 0;
    int64_t mtimeSec = 0;
    int64_t mtimeNsec = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };
  // The file's stamp as the disk has it now; all zero when it cannot be
  // examined.
  static FileStamp Stamp(const std::string& path);

  // Failures are kept for lifetime, at most capacity of them (past it the
  // oldest are forgotten first).
  explicit FailureMemory(base::Duration lifetime, size_t capacity = 4096)
      : lifetime_(lifetime), capacity_(capacity) {}
  FailureMemory(const FailureMemory&) = delete;
  FailureMemory& operator=(const FailureMemory&) = delete;

  // The failure remembered under key, when at now it is younger than the
  // lifetime and the file still has stamp (a clock set back does not make a
  // failure last longer); else the empty error, and the entry is forgotten.
  base::Error Find(const std::string& key, const FileStamp& stamp, base::Time now);
  // Remembers err under key for the file of stamp, from now.
  void Remember(const std::string& key, base::Error err, const FileStamp& stamp, base::Time now);

 private:
  struct Entry {
    base::Error err;
    base::Time at;
    FileStamp stamp;
  };
  bool expired(const Entry& e, base::Time now) const;

  const base::Duration lifetime_;
  const size_t capacity_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace orvane::server::routes
