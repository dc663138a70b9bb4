// The catalogue store's writer-lock figures (graph::WriterLockStats) in a
// benchmark's report, so every catalogue benchmark shows what its writes
// cost the lock: as counters of a benchmark, or as a printed line.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "graph/store.h"

namespace orvane::bench {

// Sets the counters writer_lock_takes, writer_lock_hold_p50_ms,
// writer_lock_hold_p99_ms, writer_lock_hold_max_ms and writer_lock_wait_p99_ms
// to s.
inline void CountWriterLock(benchmark::State& state, const graph::WriterLockStats& s) {
  const auto ms = [](base::Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  state.counters["writer_lock_takes"] = static_cast<double>(s.takes);
  state.counters["writer_lock_hold_p50_ms"] = ms(s.holdP50);
  state.counters["writer_lock_hold_p99_ms"] = ms(s.holdP99);
  state.counters["writer_lock_hold_max_ms"] = ms(s.holdMax);
  state.counters["writer_lock_wait_p99_ms"] = ms(s.waitP99);
}

// The same counters with the store's figures since it opened: for a store
// that several benchmarks share, they add up from one to the next.
inline void CountWriterLock(benchmark::State& state, const graph::Store& store) {
  CountWriterLock(state, store.writerLockStats());
}

// Prints "<label>writer lock: <figures>" on standard output: for a store
// that serves several benchmarks (print it after they ran) or a program
// that reports in lines of its own.
inline void PrintWriterLock(const graph::Store& store, std::string_view label = "") {
  const std::string figures = graph::FormatWriterLockStats(store.writerLockStats());
  std::printf("%.*swriter lock: %s\n", static_cast<int>(label.size()), label.data(),
              figures.c_str());
  std::fflush(stdout);
}

}  // namespace orvane::bench
