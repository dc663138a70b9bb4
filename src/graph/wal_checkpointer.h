// The checkpoints of a file catalogue's write-ahead log, run by the store
// itself so that no writer pays for one inside its commit, and no
// checkpoint ever waits for a reader while it holds the writer lock.
//
// The writer connections have SQLite's automatic checkpoint off and report
// the log's size after each commit (Committed, from their log hook). Once
// passivePages more pages reached the log since the last checkpoint, the
// checkpointer's own thread runs "PRAGMA wal_checkpoint(PASSIVE)" on a
// connection of its own, without the writer lock: it copies the pages into
// the database file and syncs it while writers go on appending to the log.
// A passive checkpoint never waits for anyone: it copies what no reader
// still needs and leaves the rest.
//
// The log starts over from its beginning only at a write that begins after
// a checkpoint copied all of it, with no reader left on the pages it holds;
// under a steady stream of commits the pages written while a passive
// checkpoint runs stay behind it, and the log would grow without end. So
// once a passive checkpoint finds the log at restartPages or more, the
// checkpointer restarts it:
//   - it runs up to kLeadPasses more passive checkpoints outside the lock,
//     each copying what the writers appended during the one before, until
//     the log runs at most lockedCopyPages past what is copied;
//   - then it takes the writer lock as a background writer (waiting
//     interactive writers go first), so that nothing is appended, and runs
//     "PRAGMA wal_checkpoint(RESTART)" with its connection's busy wait off:
//     it copies that residue and checks that no reader is on the log's
//     pages any longer, so that the next write starts the log over (readers
//     that begin meanwhile read the database file alone). A reader in the
//     way (of an older snapshot, or merely reading at that moment) makes it
//     fail at once rather than wait; it counts as busy, the lock is
//     released, and the restart is tried again after the next passive
//     checkpoint. A write that begins once the reader left starts the log
//     over by itself too, as the whole log was copied.
// The writers ahead of the checkpointer's take commit meanwhile, and a
// batch writer's commit may be thousands of pages. So the restart looks
// again once it holds the lock: when more than lockedCopyPages are left to
// copy, it releases the lock at once and is put off (deferred) to the next
// passive checkpoint, unless the log reached forcePages. The writer lock is
// thus held for the copy of at most lockedCopyPages and the database
// file's sync (a batch's pages once the log is past forcePages), never for
// a wait. A long snapshot read (Store::BeginLongRead) changes nothing: a
// restart it is in the way of fails at once like any other.
//
// The log's bound. With no reader on an older snapshot the log starts over
// once it holds restartPages, unless writers commit so steadily that every
// take of the lock finds more than lockedCopyPages to copy; then it starts
// over once it reaches forcePages, plus what the writers commit before the
// forced restart holds the lock (the batches of the writers ahead of it;
// a try that meets a reader adds passivePages until one finds none). At
// the store's marks (4 KiB pages) that is 64 MiB, and 256 MiB and those
// batches at most: the benchmarks' largest log was some 82,000 pages (320
// MiB), in the music reconciliation's apply. A reader on an older snapshot
// pins the log: it then grows by every page committed while that reader
// lives (a long snapshot read for its whole length), and starts over at
// the first restart after the reader ended, at most passivePages pages
// later. The log file keeps its largest size until the store's close
// truncates it; figures() gives the largest log a commit reported, and
// the store's close prints it.
//
// Thread safety: every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"

namespace orvane::graph {

struct WalCheckpointerOptions {
  // How the checkpointer opens its connection to the catalogue file (on its
  // first checkpoint); its busy timeout bounds only the wait of the close's
  // truncation (a restart under the writer lock never waits).
  base::sqlite::ConnOptions conn;
  // Takes the store's writer lock as a background writer.
  std::function<WriterHold()> holdWriter;
  int passivePages = 4096;
  int restartPages = 16384;
  // The most pages a restart copies under the writer lock: lead passive
  // checkpoints run until the log is at most this far ahead of the copy, or
  // kLeadPasses of them ran; a restart that would copy more, before the
  // take or once it has the lock, is put off to the next passive
  // checkpoint, unless the log reached forcePages.
  int lockedCopyPages = 1024;
  int forcePages = 65536;
};

// The lead passive checkpoints a restart runs at most before it takes the
// writer lock, however far the writers stay ahead.
inline constexpr int kLeadPasses = 3;

// What the checkpointer did since it started.
struct WalCheckpointFigures {
  int64_t passive = 0;   // passive checkpoints run, lead ones included
  int64_t restarts = 0;  // restart checkpoints run under the writer lock
  // Restarts put off because they would copy more than lockedCopyPages
  // under the lock.
  int64_t deferred = 0;
  // Checkpoints that could not copy the whole log, or (a restart) could
  // not start it over because a reader was on its pages.
  int64_t busy = 0;
  int64_t failed = 0;  // checkpoints that failed (connection or statement errors)
  int64_t starts = 0;  // commits that found the log started over
  int peakPages = 0;   // the largest log a commit reported
  int pageSize = 0;    // the catalogue's page size, once the connection opened
  // The log file's size at peakPages: its header and the frames (a page
  // and its 24-byte header each); 0 before the connection opened.
  int64_t peakBytes() const {
    return pageSize > 0 ? 32 + static_cast<int64_t>(peakPages) * (pageSize + 24) : 0;
  }
};

class WalCheckpointer {
 public:
  // Starts the thread; it waits for Committed to make a checkpoint due.
  explicit WalCheckpointer(WalCheckpointerOptions opts);
  // Stops.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // A commit left pages in the log: wakes the thread when a checkpoint is
  // due. Cheap; called on the committing thread.
  void Committed(int pages);
  // Ends the thread after the checkpoint it runs, if any. Later commits
  // still count but start nothing. Every call after the first does nothing.
  void Stop();
  // Copies the whole log into the database file and truncates the log
  // ("PRAGMA wal_checkpoint(TRUNCATE)"), on the checkpointer's connection;
  // for the store's close, after Stop. "wal checkpoint: log still in use"
  // when a reader or writer kept part of it.
  base::Error Truncate(const base::Context& ctx);
  // Closes the checkpointer's connection (after Stop).
  void CloseConn();

  WalCheckpointFigures figures() const;

 private:
  enum class Mode { kPassive, kRestart, kTruncate };
  // What one checkpoint reported: the log's pages when it began, and how
  // many of them are in the database file now.
  struct Outcome {
    int log = 0;
    int copied = 0;
  };
  void run();
  // Runs one checkpoint on conn_ (opened when missing).
  base::Result<Outcome> checkpoint(const base::Context& ctx, Mode mode);
  // After a passive checkpoint that found the log at restartPages or more:
  // the lead passive checkpoints, then the restart under the writer lock.
  void restartLog(const base::Context& ctx, Outcome first);
  // The restart checkpoint under the writer lock, with the busy wait of
  // conn_ (which the caller opened) off, unless restartDue says otherwise
  // before the take or under the lock.
  void restart(const base::Context& ctx, int64_t starts, int copied);
  // True when the log has not started over since figures_.starts was
  // starts, and either at most lockedCopyPages of it are past the copied
  // pages or it reached forcePages; a false for the copy's size counts as
  // deferred.
  bool restartDue(int64_t starts, int copied);
  // Marks the start of a checkpoint: the next one is due passivePages after
  // the log's size now, whatever commits arrive while this one runs.
  void markCheckpoint();
  // The log's pages at the last commit, figures_.starts, and whether a
  // restart succeeded since the log last started over.
  struct LogState {
    int pages = 0;
    int64_t starts = 0;
    bool restartDone = false;
  };
  LogState logState() const;
  // The busy timeout of conn_ in milliseconds, and its change; an error
  // counts as a failed checkpoint.
  base::Result<int64_t> busyTimeout(const base::Context& ctx);
  base::Error setBusyTimeout(const base::Context& ctx, int64_t ms);
  // Counts a failed checkpoint; err wrapped "wal checkpoint".
  base::Error failed(const base::Error& err);
  friend struct WalCheckpointerTestPeer;

  const WalCheckpointerOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;              // guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  int pages_ = 0;                 // the log's pages at the last commit; guarded by mu_
  int mark_ = 0;                  // the log's pages at the last checkpoint; guarded by mu_
  int64_t restartedAt_ = -1;      // figures_.starts at the last restart that succeeded; guarded by mu_
  WalCheckpointFigures figures_;  // guarded by mu_
  // Used by the thread, then by Truncate and CloseConn after Stop joined it.
  std::unique_ptr<base::sqlite::Conn> conn_;
  std::thread thread_;
};

}  // namespace orvane::graph
