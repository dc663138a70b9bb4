// The NFO provider over 10,000 generated film folders (nfo_films.h, cached
// under /tmp between runs): half carry the film's own sidecar, half a
// "movie.nfo", each about 2 KiB with a plot, genres, cast, identifiers and
// two pictures that the server's library confinement checks. Reports
// provider calls per second (goal: 2,000 or more) and the process's peak RSS.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "enrich/provider.h"
#include "nfo_films.h"
#include "server/enrich/enrich_registry.h"
#include "storage/file_uri.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// A peak for the whole process that never falls, so when both benchmarks run, the second reports
// at least the first one's figure.
double peakRSSMB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Built before the timed loops, so string and path building is not measured. Film 3 gets the title
// "Film 3" and the file "Film 3.mkv" in the folder "Film 3 (1953)", the same names the tree
// generator writes.
std::vector<enrich::Input> inputs() {
  std::vector<enrich::Input> out;
  out.reserve(bench::kNFOFilms);
  for (int i = 0; i < bench::kNFOFilms; ++i) {
    out.push_back({.entityId = std::to_string(i),
                   .modeId = "movies",
                   .entityType = "movies.movie",
                   .title = "Film " + std::to_string(i),
                   .filePath = bench::NFOFilmFile(i).string(),
                   .dirPath = bench::NFOFilmFolder(i).string()});
  }
  return out;
}

std::shared_ptr<const enrich::Provider> nfoProvider(const fs::path& root) {
  // The callback owns a copy of the URI, so it does not depend on root staying alive. It names the
  // film tree as the only library folder, which puts the sidecars' pictures inside the library.
  auto reg = server::newEnrichRegistry(
                 {.mountedSMBPath = {},
                  .libraryFolders = [uri = storage::FileURI(root.string())]()
                      -> base::Result<std::vector<std::string>> {
                    return std::vector<std::string>{uri};
                  }})
                 .registry;
  // Takes the first provider registered for "movies", so these benchmarks rely on that being the
  // NFO one.
  return reg->Providers("movies").front();
}

// One iteration is a pass over all 10,000 films, so the reported time is per pass: at the goal of
// 2,000 calls per second a pass takes 5,000 ms.
void BM_NFOEnrich(benchmark::State& state) {
  const fs::path root = bench::NFOFilmTree();
  const auto films = inputs();
  const auto provider = nfoProvider(root);
  const base::Context ctx = base::Context::Background();
  int64_t calls = 0;
  int64_t found = 0;
  for (auto _ : state) {
    for (const auto& in : films) {
      auto got = provider->Enrich(ctx, in);
      // A film counts only with both its poster and its fanart. One miss makes found differ from
      // calls, and the run is reported as an error instead of a speed.
      if (got && got->found && got->result->artworkPaths.size() == 2) ++found;
      ++calls;
    }
  }
  if (found != calls) state.SkipWithError("a film was not found whole");
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peakRSSMB();
}
BENCHMARK(BM_NFOEnrich)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_NFOInputRevision(benchmark::State& state) {
  const fs::path root = bench::NFOFilmTree();
  const auto films = inputs();
  const auto provider = nfoProvider(root);
  const auto* revision = enrich::CapabilityOf<enrich::InputRevisionProvider>(*provider);
  int64_t calls = 0;
  for (auto _ : state) {
    for (const auto& in : films) {
      // Keeps the compiler from dropping a call whose result is otherwise unused.
      benchmark::DoNotOptimize(revision->ProviderInputRevision(in));
      ++calls;
    }
  }
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["peak_rss_mb"] = peakRSSMB();
}
BENCHMARK(BM_NFOInputRevision)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
