// A Server over a fresh copy of the benchmark catalogue, settled before it
// is timed: on a catalogue it has not seen (as every fresh copy is) its
// start-up maintenance rewrites much of it once, for minutes, and a long
// read meanwhile keeps the write-ahead log from being checkpointed
// (gigabytes, which every page read then searches). The benchmarks wait
// for that maintenance's receipt and then for the log to be emptied, so
// their figures are those of a settled server.
#pragma once

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/sqlite/sqlite.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "server/server.h"
#include "server/testing/startup_receipt.h"

namespace orvane::bench {

// Waits (up to 2 hours) for server's start-up maintenance, then
// checkpoints the log until it is empty (up to 10 minutes, while later
// passes of the same start still write); prints both times. False when
// the maintenance did not end.
inline bool SettleServer(server::Server& srv, graph::Store& store) {
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  if (!server::testing::waitStartupReceipt(srv, store, std::chrono::hours(2))) return false;
  const double maintenanceMs = millis(Clock::now() - began);
  for (int i = 0; i < 600; ++i) {
    int64_t busy = 1, frames = 1;
    (void)store.DB().QueryRow(base::Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)", {},
                              [&](const base::sqlite::Row& r) {
                                busy = r.Int(0);
                                frames = r.Int(1);
                                return base::Error();
                              });
    if (busy == 0 && frames == 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("start-up maintenance ended after %.0f ms; log checkpointed after %.0f ms\n",
              maintenanceMs, millis(Clock::now() - began));
  std::fflush(stdout);
  return true;
}

}  // namespace orvane::bench
