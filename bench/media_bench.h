// What the media benchmarks share: timing helpers, ffmpeg runs that make
// their clips, a Server with a films library over a temporary folder, the
// alternating "through the server, then ffmpeg alone" loop and the common
// main.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::bench {

namespace fs = std::filesystem;
namespace fixtures = orvane::playback::testing;
using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ffmpeg with args to completion; a failure is written to stderr under who.
inline bool runFFmpeg(const char* who, std::vector<std::string> args) {
  orvane::proc::SpawnSpec spec;
  spec.path = fixtures::kFFmpegPath;
  spec.args = std::move(args);
  auto done = orvane::proc::Run(base::Context::Background(), spec);
  if (!done) {
    std::fprintf(stderr, "%s: ffmpeg: %s\n", who, done.error().message().c_str());
    return false;
  }
  if (done->exit) {
    std::fprintf(stderr, "%s: ffmpeg: %s: %s\n", who, done->exit.message().c_str(),
                 done->err.c_str());
    return false;
  }
  return true;
}

// clip copied count times one after the other into out, without
// re-encoding; list is the concat list ffmpeg reads.
inline bool concatCopies(const char* who, const std::string& clip, int count,
                         const std::string& list, const std::string& out) {
  {
    std::ofstream os(list);
    for (int i = 0; i < count; ++i) os << "file '" << clip << "'\n";
  }
  return runFFmpeg(who, {"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                         "-i", list, "-c", "copy", out});
}

// The 12 s 1080p H.264/AC-3 film in folder; "" on a failure.
inline std::string makeMovieClip(const char* who, const fs::path& folder) {
  auto made = fixtures::makeClip(fixtures::Clip::kMovieH264Ac3Mkv, folder.string());
  if (!made) {
    std::fprintf(stderr, "%s: make clip: %s\n", who, made.error().message().c_str());
    return "";
  }
  return *made;
}

// A Server over a store in a temporary folder, with one movies library on
// its "films" subfolder. The folder goes with the fixture.
struct ServerFixture {
  fs::path dir;
  std::unique_ptr<orvane::graph::Store> store;
  orvane::modes::Registry registry;
  std::unique_ptr<orvane::storage::LocalProvider> local;
  orvane::storage::Resolver resolver;
  std::unique_ptr<orvane::server::Server> server;
  orvane::server::http::Handler handler;
  std::string libraryId;

  ServerFixture() = default;
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // Makes the temporary folder and its "films" subfolder.
  void makeDir(const std::string& prefix) {
    dir = fs::temp_directory_path() / (prefix + orvane::base::NewID());
    fs::create_directories(dir / "films");
  }

  // Opens the store and the server with opts (import workers off, the
  // media cache in the folder) and makes the library.
  bool openServer(orvane::server::ServerOptions opts) {
    auto opened = orvane::graph::Store::Open((dir / "library.db").string());
    if (!opened) return false;
    store = std::move(*opened);
    registry.Register(std::make_shared<orvane::server::testing::FakeMode>("movies", "Movies"));
    local = orvane::storage::NewLocal(nullptr);
    resolver = orvane::storage::NewResolver({local.get()});
    opts.ImportWorkers = -1;
    opts.MediaCacheDir = (dir / "hls-cache").string();
    server =
        orvane::server::NewWithOptions(store.get(), &registry, &resolver, nullptr, "bench", opts);
    handler = orvane::server::testing::AsConsole(server->Handler());
    orvane::core::Library lib;
    lib.name = "Films";
    lib.modeId = "movies";
    lib.folders = {
        orvane::core::LibraryFolder{.uri = orvane::storage::FileURI((dir / "films").string())}};
    auto library = store->libraries().CreateLibrary(base::Context::Background(), lib);
    if (!library) return false;
    libraryId = library->id;
    return true;
  }

  // A scanned movie named name with the file at path; its entity id, or ""
  // on a failure. The stored file lands in file when given.
  std::string addFilm(const std::string& path, const std::string& name,
                      orvane::core::File* file = nullptr) {
    orvane::core::Entity e;
    e.type = "movies.movie";
    e.modeId = "movies";
    e.canonicalName = name;
    auto id = store->catalog().UpsertEntity(e);
    if (!id) return "";
    orvane::core::File f;
    f.libraryId = libraryId;
    f.uri = orvane::storage::FileURI(path);
    f.path = path;
    f.extension = "mkv";
    f.size = static_cast<int64_t>(fs::file_size(path));
    f.scanStatus = "scanned";
    auto fileId = store->catalog().UpsertFile(f);
    if (!fileId || store->catalog().LinkFileEntity(*fileId, *id, "")) return "";
    f.id = *fileId;
    if (file) *file = f;
    return *id;
  }

  ~ServerFixture() {
    if (server) server->Shutdown();
    server.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The timings of runs that alternate between the server and ffmpeg (or
// ffprobe) alone.
struct Alternated {
  std::vector<double> served, alone;

  double ratio() const { return median(alone) > 0 ? median(served) / median(alone) : 0; }

  // Sets the median_ms, <peer>_median_ms and ratio counters.
  void count(benchmark::State& state, const std::string& peer) const {
    state.counters["median_ms"] = median(served);
    state.counters[peer + "_median_ms"] = median(alone);
    state.counters["ratio"] = ratio();
  }
};

// For every iteration: reset (untimed, when given), then one run through
// the server (its time is the iteration's) and one alone. A negative time
// is a failed run and ends the loop.
inline Alternated alternate(benchmark::State& state, const std::function<void()>& reset,
                            const std::function<double()>& serverOnce,
                            const std::function<double()>& aloneOnce) {
  Alternated runs;
  for (auto _ : state) {
    if (reset) {
      state.PauseTiming();
      reset();
      state.ResumeTiming();
    }
    const double one = serverOnce();
    const double bare = aloneOnce();
    if (one < 0 || bare < 0) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(one / 1000);
    runs.served.push_back(one);
    runs.alone.push_back(bare);
  }
  return runs;
}

// Prints that the benchmark named name is skipped, and answers false, when
// ffmpeg or ffprobe is missing.
inline bool haveMediaTools(const char* name) {
  if (fixtures::haveMediaTools()) return true;
  std::printf("%s: skipped, ffmpeg and ffprobe are not installed\n", name);
  return false;
}

// The main of a Google Benchmark media benchmark: a Fixture opened once,
// reachable through fixture while the benchmarks run.
template <class Fixture>
int benchMain(int argc, char** argv, const char* name, const char* preparing,
              Fixture*& fixture) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!haveMediaTools(name)) return 0;
  Fixture f;
  if (!f.open()) {
    std::fprintf(stderr, "%s: could not prepare %s\n", name, preparing);
    return 1;
  }
  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}

}  // namespace orvane::bench
