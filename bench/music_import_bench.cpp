// The music metadata jobs over a generated library of 20,000 tagged tracks in
// 2,000 albums (200 artists, ten albums each, alternating MP3 and FLAC, every
// fifth track with a featured guest): the files are registered as a scan
// would, then the server's import workers (32, with the ffprobe found on
// PATH) run every metadata job (header check, identities, tag read,
// group-committed import, evidence) until the metadata queue is drained.
// Reports tracks per second, the job runs and failures, the tracks, albums
// and artists created, and the writer lock's figures. The tiny files (0.05 s
// each) are made once by bench/gen_music_library.py and cached under
// /tmp/orvane-music-bench-20000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "graph/store.h"
#include "music_import_run.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;

constexpr int kTracks = 20000;

void BM_MusicMetadataJobs(benchmark::State& state) {
  const Context ctx = Context::Background();
  auto inputs = orvane::bench::FindMusicImportInputs(kTracks);
  if (!inputs) {
    state.SkipWithError(inputs.error().message().c_str());
    return;
  }
  const std::string& lib = inputs->library;
  const std::string& ffprobe = inputs->ffprobe;
  auto local = orvane::storage::NewLocal(nullptr);
  const orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});

  for (auto _ : state) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvane-music-bench-db-" + orvane::base::NewID());
    fs::create_directories(dir);
    auto store = orvane::graph::Store::Open((dir / "library.db").string());
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    auto queued = orvane::bench::RegisterMusicFolder(ctx, **store, lib);
    if (!queued) {
      state.SkipWithError(queued.error().message().c_str());
      return;
    }

    auto counts = orvane::bench::RunImportWorkers(
        ctx, **store, resolver,
        {.workers = 32, .ffprobe = ffprobe, .scratchDir = (dir / "scratch").string()});
    if (!counts) {
      state.SkipWithError(counts.error().message().c_str());
      return;
    }
    const double seconds = counts->seconds;
    if (counts->firstFailure) {
      std::fprintf(stderr, "first failed job: %s\n", counts->firstFailure.message().c_str());
    }
    state.SetIterationTime(seconds);
    state.counters["tracks_per_s"] = static_cast<double>(counts->tracks) / seconds;
    state.counters["jobs"] = static_cast<double>(counts->jobs);
    state.counters["failed"] = static_cast<double>(counts->failed);
    state.counters["rejected"] = static_cast<double>(counts->rejected);
    state.counters["tracks"] = static_cast<double>(counts->tracks);
    state.counters["albums"] = static_cast<double>(counts->albums);
    state.counters["artists"] = static_cast<double>(counts->artists);
    orvane::bench::CountWriterLock(state, **store);
    (void)(*store)->Close();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_MusicMetadataJobs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
