// The checkpoints of a file catalogue's write-ahead log, run by the store
// itself so that no writer pays for one inside its commit while it holds the
// writer lock.
//
// The writer connections have SQLite's automatic checkpoint off and report
// the log's size after each commit (Committed, from their log hook). Once
// passivePages more pages reached the log since the last checkpoint, the
// checkpointer's own thread runs "PRAGMA wal_checkpoint(PASSIVE)" on a
// connection of its own, without the writer lock: it copies the pages into
// the database file and syncs it while writers go on appending to the log.
//
// A passive checkpoint leaves the pages written while it ran, and the log
// starts over from its beginning only when a write begins after a
// checkpoint that copied all of it; under a steady stream of commits that
// moment may never come and the log would grow without end. So once the
// log holds restartPages, the checkpointer follows its passive checkpoint
// with "PRAGMA wal_checkpoint(RESTART)" under the writer lock, taken as a
// background writer (waiting interactive writers go first): nothing is
// appended meanwhile, so it copies only the pages written during the
// passive one, waits (its connection's busy timeout) for readers of older
// pages, and the next write starts the log over. The log stays within
// about restartPages plus the writes of one checkpoint.
//
// A long snapshot read (Store::BeginLongRead) would keep the restart
// waiting its whole busy timeout with the writer lock held, stalling every
// writer. So the restart waits through a busy handler of its own that asks
// longReadActive before every retry: once it answers true (a long read that
// began before the restart or during its wait) the restart gives up when
// it has waited kLongReadRestartWaitMs; otherwise it waits as long as the
// connection's busy timeout, which is restored after it. A restart that
// gave up counts as busy, and it is tried again after the next passive
// checkpoint.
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
  // first checkpoint); its busy timeout bounds the wait of a restart.
  base::sqlite::ConnOptions conn;
  // Takes the store's writer lock as a background writer.
  std::function<WriterHold()> holdWriter;
  // True while a long snapshot read exists; null: never.
  std::function<bool()> longReadActive;
  int passivePages = 4096;
  int restartPages = 16384;
};

// What the checkpointer did since it started.
struct WalCheckpointFigures {
  int64_t passive = 0;   // passive checkpoints run
  int64_t restarts = 0;  // restart checkpoints run under the writer lock
  // Checkpoints that could not copy the whole log; a restart that gave up
  // early for a long read counts here (and in restarts) with no figure of
  // its own.
  int64_t busy = 0;
  int64_t failed = 0;  // checkpoints that failed (connection or statement errors)
  int peakPages = 0;   // the largest log a commit reported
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
  void run();
  // Runs one checkpoint on conn_ (opened when missing); the log's pages.
  base::Result<int> checkpoint(const base::Context& ctx, Mode mode);
  // The restart checkpoint, under the writer lock the caller holds; with a
  // short wait while a long read exists.
  void restart(const base::Context& ctx);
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
  WalCheckpointFigures figures_;  // guarded by mu_
  // Used by the thread, then by Truncate and CloseConn after Stop joined it.
  std::unique_ptr<base::sqlite::Conn> conn_;
  std::thread thread_;
};

}  // namespace orvane::graph
