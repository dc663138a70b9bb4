// The scan load of the interactive benchmarks.
#include "scan_load.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/catalog.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"

namespace orvane::bench {

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // With 5 samples, q = 0.5 gives index 2, the middle one; q = 1 gives index 5, which the next
  // line clamps to 4.
  const auto i = static_cast<std::size_t>(q * static_cast<double>(samples.size()));
  return samples[std::min(i, samples.size() - 1)];
}

// The first failure ends the run. The sleep is added to each operation's own time, so operations
// start further apart than pace.
base::Error RunPaced(int ops, std::chrono::milliseconds pace, const TimedOperation& op) {
  for (int k = 0; k < ops; ++k) {
    std::this_thread::sleep_for(pace);
    if (!op(k)) return base::Error::New("operation failed");
  }
  return {};
}

base::Error RunDuringScan(graph::Store& store, const base::Context& ctx, const ScanLoad& load,
                          int ops, const TimedOperation& op, int* opsRun) {
  std::atomic<int> progress{0};
  std::atomic<bool> scanDone{false};
  std::atomic<bool> opFailed{false};
  int ran = 0;
  std::thread member([&] {
    for (int k = 0; k < ops && !opFailed; ++k) {
      // With 1,000 operations over 20,000 files, k = 250 is due at file 5,000, and k = 0 at once.
      // The product is taken in 64 bits because ops times files can exceed an int.
      const int due = static_cast<int>((static_cast<int64_t>(k) * load.files) / ops);
      while (progress.load() < due && !scanDone.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (scanDone.load()) break;
      if (!op(k)) opFailed = true;
      ++ran;
    }
  });
  auto writer = store.scanWriters().BeginScanWrite(ctx);
  if (!writer) {
    // The flag must be set before the join, or the thread would go on waiting for progress that
    // never comes; returning without the join would destroy a joinable thread and terminate the
    // program.
    scanDone = true;
    member.join();
    return writer.error();
  }
  graph::ScanWriter& w = **writer;
  base::Error err;
  for (int i = 0; i < load.files && !err; ++i) {
    core::File f;
    f.libraryId = load.libraryId;
    f.path = load.pathPrefix + std::to_string(i) + "/film.mkv";
    f.uri = "file://" + f.path;
    f.size = 4'000'000'000 + i;
    f.extension = "mkv";
    f.detectedType = "video";
    auto fileId = w.UpsertFile(f);
    if (!fileId) {
      err = fileId.error();
      break;
    }
    core::Entity film;
    film.type = "movies.movie";
    film.modeId = "movies";
    film.canonicalName = "Scanned " + std::to_string(i);
    auto entityId = w.UpsertEntity(film);
    if (!entityId) {
      err = entityId.error();
      break;
    }
    err = w.LinkFileEntity(*fileId, *entityId, "");
    progress.store(i + 1);
  }
  const base::Error commitErr = err ? w.Rollback() : w.Commit(ctx);
  // Set after the commit or rollback, so operations already due can still run during it.
  scanDone = true;
  member.join();
  writer->reset();
  // A plain int suffices for the count because it is read after the join.
  if (opsRun != nullptr) *opsRun = ran;
  // The scan's own error takes precedence over one from the rollback, and both over a failed
  // operation.
  if (err) return err;
  if (commitErr) return commitErr;
  if (opFailed) return base::Error::New("operation failed");
  return {};
}

}  // namespace orvane::bench
