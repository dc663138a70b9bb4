// The catalogue store's handle: its row identifiers and clock, its close
// and the background tasks it runs itself. Opening it, which makes the
// facets, is graph/open/store_open.cpp.
#include "graph/store.h"

#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "graph/wal_checkpointer.h"

namespace orvane::graph {

std::string newID() { return base::NewID(); }

base::Time now() { return base::Time::Now().UTC(); }

base::Error Store::Close() {
  closeOnce_.Do([this] {
    {
      std::lock_guard<std::mutex> lock(lifecycleMu_);
      closed_ = true;
      if (backgroundCancel_) backgroundCancel_();
    }
    backgroundWG_.Wait();
    if (checkpointer_) checkpointer_->Stop();
    base::Logf("writer lock: {}", FormatWriterLockStats(writerLockStats()));
    if (rodb_) (void)rodb_->Close();
    if (checkpointer_) closeCheckpointer();
    if (db_) closeErr_ = db_->Close();
  });
  return closeErr_;
}

void Store::closeCheckpointer() {
  // With the writers done and the readers closed, the whole log goes into
  // the database file.
  if (base::Error err = checkpointer_->Truncate(base::Context::Background())) {
    base::Logf("closing the catalogue: {}", err.message());
  }
  checkpointer_->CloseConn();
  const WalCheckpointFigures f = checkpointer_->figures();
  if (f.passive + f.restarts + f.failed > 0) {
    base::Logf(
        "wal checkpoints: {} passive, {} restart, {} short, {} failed, log peak {} pages ({:.1f} "
        "MiB)",
        f.passive, f.restarts, f.busy, f.failed, f.peakPages,
        static_cast<double>(f.peakBytes()) / (1024.0 * 1024.0));
  }
}

bool Store::startBackgroundTask(std::function<void(const base::Context&)> task) {
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (closed_) return false;
    backgroundWG_.Add(1);
    ctx = backgroundCtx_;
  }
  try {
    std::thread([this, ctx, task = std::move(task)] {
      // The count falls on every way out of the task.
      struct Done {
        base::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{backgroundWG_};
      task(ctx);
    }).detach();
  } catch (const std::system_error&) {
    backgroundWG_.Done();
    return false;
  }
  return true;
}

}  // namespace orvane::graph
