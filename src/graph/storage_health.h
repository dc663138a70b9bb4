// Whether the catalogue's storage takes writes: the last storage fault a
// write of the catalogue met (a full disk, an I/O error, a database opened
// or turned read-only), kept until a write commits again. The writers note
// what they meet; readers (the health answer) only look, so looking costs
// no write and no query.
//
// Thread safety: every call is safe from any thread at once. NoteWritten is
// called after every commit and takes no lock while no fault is kept.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"

namespace orvane::graph {

// True for an error no write can get past until the storage changes: the
// SQLite result codes of a full disk (SQLITE_FULL), an I/O error
// (SQLITE_IOERR, any extended form), a read-only database
// (SQLITE_READONLY) and a file that cannot be opened (SQLITE_CANTOPEN).
// Busy, locked, constraint and non-SQLite errors answer false.
inline bool IsStorageFault(const base::Error& err) {
  constexpr int kReadOnly = 8, kIOErr = 10, kFull = 13, kCantOpen = 14;
  switch (base::sqlite::ResultCode(err)) {
    case kReadOnly:
    case kIOErr:
    case kFull:
    case kCantOpen:
      return true;
    default:
      return false;
  }
}

class StorageHealth {
 public:
  struct Fault {
    std::string message;  // the error as the failed write met it
    base::Time since;     // when the first failure of this spell was noted
  };

  // Keeps err when it is a storage fault (IsStorageFault); others are
  // ignored. A fault already kept keeps its start and takes the newer text.
  void NoteWriteFailure(const base::Error& err) {
    if (!IsStorageFault(err)) return;
    std::lock_guard lock(mu_);
    if (!fault_) fault_ = Fault{.message = {}, .since = base::Time::Now().UTC()};
    fault_->message = err.message();
    faulty_.store(true, std::memory_order_release);
  }
  // A write committed: the fault kept, if any, is over.
  void NoteWritten() {
    if (!faulty_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    fault_.reset();
    faulty_.store(false, std::memory_order_release);
  }
  // The fault kept, or nullopt while writes pass.
  std::optional<Fault> Current() const {
    if (!faulty_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    return fault_;
  }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> faulty_{false};
  std::optional<Fault> fault_;  // guarded by mu_
};

}  // namespace orvane::graph
