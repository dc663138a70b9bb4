// The start-up maintenance's receipt, for tests that wait for a Server's
// maintenance to end: it ends by storing the receipt of its scheduled task.
#pragma once

#include <chrono>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "graph/store.h"
#include "server/server.h"
#include "server/testing/wait_until.h"

namespace orvane::server::testing {

inline constexpr const char* kStartupMaintenanceTask = "startup_catalog_maintenance";

// Whether store holds the start-up maintenance's receipt.
inline bool startupReceiptStored(graph::Store& store) {
  int64_t n = 0;
  base::Error err =
      store.ReadDB().QueryRow(base::Context::Background(),
                              "SELECT count(*) FROM scheduled_task_receipts WHERE task_name=?1",
                              {kStartupMaintenanceTask}, [&](const base::sqlite::Row& r) {
                                n = r.Int(0);
                                return base::Error();
                              });
  return !err && n > 0;
}

// Waits (up to limit) until server's start-up maintenance has stored its
// receipt in store. Its task is woken on every look, so that the wait does
// not include the task's start delay (2 s after start-up); a wake before
// the task loop runs, or after the task ran, changes nothing.
inline bool waitStartupReceipt(Server& server, graph::Store& store,
                               std::chrono::steady_clock::duration limit) {
  return WaitUntil(
      [&] {
        server.maintenance().wakeScheduledTask(kStartupMaintenanceTask);
        return startupReceiptStored(store);
      },
      limit, std::chrono::milliseconds(20));
}

// Removes the receipt, so that the next start's can be waited for.
inline void forgetStartupReceipt(graph::Store& store) {
  (void)store.DB().Exec(base::Context::Background(),
                        "DELETE FROM scheduled_task_receipts WHERE task_name=?1",
                        {kStartupMaintenanceTask});
}

}  // namespace orvane::server::testing
