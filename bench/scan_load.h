// The load the benchmarks put on the store while they time interactive
// requests: one library scan that writes many files through the scan
// writer, as a first scan of a large film folder does. An operation is run
// a number of times paced on an idle store, then the same number of times
// spread evenly across such a scan, so that the two sets of latencies can
// be compared.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::graph {
class Store;
}

namespace orvane::bench {

// The q-quantile (0..1) of the samples by rank: the value at index
// floor(q * n) of the sorted samples, the largest for q = 1; 0 when empty.
double Percentile(std::vector<double> samples, double q);

// One operation of the household; false when it failed (it reports why).
using TimedOperation = std::function<bool(int k)>;

struct ScanLoad {
  // The library the scan writes into; it must exist.
  std::string libraryId;
  // Each file is <pathPrefix><i>/film.mkv, one film entity each ("Scanned <i>").
  std::string pathPrefix = "/films/";
  int files = 20'000;
};

// Runs op(0..ops-1) one after another, sleeping pace before each: the pace
// of a household's requests. Run back to back instead, reads find every
// cache warm and take a fraction of what a lone request takes.
base::Error RunPaced(int ops, std::chrono::milliseconds pace, const TimedOperation& op);

// Writes load's files in one scan write (committed at the end) while
// another thread runs op(0..ops-1), each when the scan reached its share of
// the files. Operations still due when the scan ends are left out;
// *opsRun (when given) says how many ran. Fails with the scan's error or
// "operation failed".
base::Error RunDuringScan(graph::Store& store, const base::Context& ctx, const ScanLoad& load,
                          int ops, const TimedOperation& op, int* opsRun = nullptr);

}  // namespace orvane::bench
