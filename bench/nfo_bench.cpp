// The NFO provider over 10,000 generated film folders (cached under /tmp
// between runs): half carry the film's own sidecar, half a "movie.nfo", each
// about 2 KiB with a plot, genres, cast, identifiers and two pictures that
// the server's library confinement checks. Reports provider calls per
// second (goal: 2,000 or more) and the process's peak RSS.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "enrich/provider.h"
#include "server/enrich_registry.h"
#include "storage/file_uri.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

const fs::path kTreeRoot = "/tmp/orvane-nfo-bench";
constexpr int kFilms = 10000;

double peakRSSMB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::string sidecar(int i) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<movie>\n";
  s += "  <title>Film " + std::to_string(i) + "</title>\n";
  s += "  <originaltitle>Film " + std::to_string(i) + "</originaltitle>\n";
  s += "  <sorttitle>Film " + std::to_string(i) + "</sorttitle>\n";
  s += "  <year>" + std::to_string(1950 + i % 70) + "</year>\n";
  s += "  <premiered>" + std::to_string(1950 + i % 70) + "-05-12</premiered>\n";
  s += "  <runtime>" + std::to_string(80 + i % 60) + "</runtime>\n";
  s += "  <plot>";
  for (int k = 0; k < 8; ++k) s += "A long description of what happens &amp; why. ";
  s += "</plot>\n  <outline>Short.</outline>\n  <tagline>One line.</tagline>\n";
  s += "  <mpaa>Rated PG-13</mpaa>\n  <country>USA</country><country>France</country>\n";
  s += "  <rating name=\"imdb\" max=\"10\" default=\"true\"><value>7.4</value>"
       "<votes>12345</votes></rating>\n";
  s += "  <genre>Drama</genre><genre>Crime</genre><genre>drama</genre>\n";
  s += "  <studio>Studio " + std::to_string(i % 40) + "</studio>\n";
  s += "  <director>Director " + std::to_string(i % 300) + "</director>\n";
  s += "  <credits>Writer A</credits><writer>Writer B</writer>\n";
  for (int a = 0; a < 10; ++a) {
    s += "  <actor><name>Actor " + std::to_string((i + a) % 2000) + "</name><role>Role " +
         std::to_string(a) + "</role><order>" + std::to_string(a) + "</order></actor>\n";
  }
  s += "  <thumb aspect=\"poster\">poster.jpg</thumb>\n";
  s += "  <fanart><thumb>fanart.jpg</thumb></fanart>\n";
  s += "  <uniqueid type=\"imdb\" default=\"true\">tt" + std::to_string(1000000 + i) +
       "</uniqueid>\n  <uniqueid type=\"tmdb\">" + std::to_string(i) + "</uniqueid>\n";
  s += "  <tag>bench</tag>\n</movie>\n";
  return s;
}

fs::path filmFolder(int i) {
  return kTreeRoot / "films" /
         ("Film " + std::to_string(i) + " (" + std::to_string(1950 + i % 70) + ")");
}

// Builds the tree once; a marker file says it is complete.
fs::path filmTree() {
  const fs::path root = kTreeRoot / "films";
  if (fs::exists(kTreeRoot / ".complete")) return root;
  fs::remove_all(kTreeRoot);
  for (int i = 0; i < kFilms; ++i) {
    const fs::path dir = filmFolder(i);
    fs::create_directories(dir);
    std::ofstream(dir / ("Film " + std::to_string(i) + ".mkv"), std::ios::binary) << "x";
    std::ofstream(dir / "poster.jpg", std::ios::binary) << "x";
    std::ofstream(dir / "fanart.jpg", std::ios::binary) << "x";
    const std::string name = i % 2 == 0 ? "Film " + std::to_string(i) + ".nfo" : "movie.nfo";
    std::ofstream(dir / name, std::ios::binary) << sidecar(i);
  }
  std::ofstream(kTreeRoot / ".complete") << "1";
  return root;
}

std::vector<enrich::Input> inputs() {
  std::vector<enrich::Input> out;
  out.reserve(kFilms);
  for (int i = 0; i < kFilms; ++i) {
    const fs::path dir = filmFolder(i);
    out.push_back({.entityId = std::to_string(i),
                   .modeId = "movies",
                   .entityType = "movies.movie",
                   .title = "Film " + std::to_string(i),
                   .filePath = (dir / ("Film " + std::to_string(i) + ".mkv")).string(),
                   .dirPath = dir.string()});
  }
  return out;
}

std::shared_ptr<const enrich::Provider> nfoProvider(const fs::path& root) {
  auto reg = server::newEnrichRegistry(
      {.mountedSMBPath = {},
       .libraryFolders = [uri = storage::FileURI(root.string())]()
           -> base::Result<std::vector<std::string>> { return std::vector<std::string>{uri}; }});
  return reg->Providers("movies").front();
}

void BM_NFOEnrich(benchmark::State& state) {
  const fs::path root = filmTree();
  const auto films = inputs();
  const auto provider = nfoProvider(root);
  const base::Context ctx = base::Context::Background();
  int64_t calls = 0;
  int64_t found = 0;
  for (auto _ : state) {
    for (const auto& in : films) {
      auto got = provider->Enrich(ctx, in);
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
  const fs::path root = filmTree();
  const auto films = inputs();
  const auto provider = nfoProvider(root);
  const auto* revision = enrich::CapabilityOf<enrich::InputRevisionProvider>(*provider);
  int64_t calls = 0;
  for (auto _ : state) {
    for (const auto& in : films) {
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
