#include "graph/wal_checkpointer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"

namespace orvane::graph {

namespace sql = base::sqlite;

WalCheckpointer::WalCheckpointer(WalCheckpointerOptions opts)
    : opts_(std::move(opts)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  Stop();
  CloseConn();
}

void WalCheckpointer::Committed(int pages) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    figures_.peakPages = std::max(figures_.peakPages, pages);
    if (pages < mark_) mark_ = 0;  // a write started the log over
    pages_ = pages;
    if (!stopped_ && !due_ && pages - mark_ >= opts_.passivePages) wake = due_ = true;
  }
  if (wake) wake_.notify_one();
}

void WalCheckpointer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::run() {
  const base::Context ctx = base::Context::Background();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return due_ || stopped_; });
      if (stopped_) return;
      due_ = false;
      // The next checkpoint is due passivePages after the log's size now,
      // whatever commits arrive while this one runs.
      mark_ = pages_;
    }
    auto pages = checkpoint(ctx, Mode::kPassive);
    if (!pages || *pages < opts_.restartPages) continue;
    WriterHold hold = opts_.holdWriter();
    restart(ctx);
  }
}

void WalCheckpointer::restart(const base::Context& ctx) {
  // The passive checkpoint just before opened the connection; without it
  // the next passive one opens it again and the restart follows that one.
  if (!conn_) return;
  if (!opts_.longReadActive) {
    (void)checkpoint(ctx, Mode::kRestart);
    return;
  }
  auto normal = busyTimeout(ctx);
  if (!normal) return;  // never the long wait: the next passive one retries
  // The connection's own wait, asking before each retry whether a long
  // read exists, so that one beginning during the wait cuts it short too.
  const auto start = std::chrono::steady_clock::now();
  const auto normalWait = std::chrono::milliseconds(*normal);
  conn_->SetBusyHandler([this, start, normalWait](int calls) {
    const auto limit = opts_.longReadActive()
                           ? std::min(normalWait, std::chrono::milliseconds(kLongReadRestartWaitMs))
                           : normalWait;
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::milliseconds(0)) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(std::min(calls + 1, 10))));
    return true;
  });
  (void)checkpoint(ctx, Mode::kRestart);
  // The pragma puts the timed wait back; a connection left with the
  // handler is reopened, with its own pragmas, at the next checkpoint.
  if (setBusyTimeout(ctx, *normal)) conn_.reset();
}

base::Result<int64_t> WalCheckpointer::busyTimeout(const base::Context& ctx) {
  int64_t ms = 0;
  base::Error err = conn_->QueryRow(ctx, "PRAGMA busy_timeout", {}, [&](const sql::Row& r) {
    ms = r.Int(0);
    return base::Error();
  });
  if (err) return failed(err);
  return ms;
}

base::Error WalCheckpointer::setBusyTimeout(const base::Context& ctx, int64_t ms) {
  base::Error err = conn_->Query(ctx, "PRAGMA busy_timeout=" + std::to_string(ms), {},
                                 [](const sql::Row&) { return base::Error(); });
  return err ? failed(err) : base::Error();
}

base::Error WalCheckpointer::failed(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  ++figures_.failed;
  return base::wrap(err, "wal checkpoint");
}

base::Result<int> WalCheckpointer::checkpoint(const base::Context& ctx, Mode mode) {
  if (!conn_) {
    auto conn = sql::Conn::Open(opts_.conn);
    if (!conn) return failed(conn.error());
    conn_ = std::move(*conn);
  }
  const char* statement = mode == Mode::kPassive   ? "PRAGMA wal_checkpoint(PASSIVE)"
                          : mode == Mode::kRestart ? "PRAGMA wal_checkpoint(RESTART)"
                                                   : "PRAGMA wal_checkpoint(TRUNCATE)";
  int64_t busy = 0, log = 0, copied = 0;
  base::Error err = conn_->QueryRow(ctx, statement, {}, [&](const sql::Row& r) {
    busy = r.Int(0);
    log = r.Int(1);
    copied = r.Int(2);
    return base::Error();
  });
  if (err) return failed(err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mode == Mode::kPassive) ++figures_.passive;
    if (mode == Mode::kRestart) ++figures_.restarts;
    if (busy != 0 || copied < log) ++figures_.busy;
  }
  if (mode == Mode::kTruncate && busy != 0) {
    return base::Error::New("wal checkpoint: log still in use");
  }
  return static_cast<int>(std::max<int64_t>(log, 0));
}

base::Error WalCheckpointer::Truncate(const base::Context& ctx) {
  auto pages = checkpoint(ctx, Mode::kTruncate);
  return pages ? base::Error() : pages.error();
}

void WalCheckpointer::CloseConn() { conn_.reset(); }

WalCheckpointFigures WalCheckpointer::figures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return figures_;
}

}  // namespace orvane::graph
