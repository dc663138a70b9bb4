// The first trickplay sprite of a film, in process through the Server's
// route table (GET /api/video/{id}/trickplay.vtt with nothing cached, so
// the request renders), beside ffmpeg alone with the same arguments, the
// two alternating; medians of the runs and their ratio are printed (goal:
// at most 1.2 times ffmpeg alone). Two films are made at start by ffmpeg:
//  - BM_FirstSprite60s: 60 s of 1920x1080 H.264 (a keyframe every 10 s);
//  - BM_FirstSprite2h: that clip concatenated 120 times without
//    re-encoding, a two-hour film (600 thumbnails at 12 s).
// The film's probe rows are stored by one untimed request first, and the
// cache folder is emptied before every timed one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "playback/trickplay.h"
#include "proc/process.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using Clock = std::chrono::steady_clock;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;
namespace fixtures = orvane::playback::testing;

constexpr int kRuns = 3;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool ffmpeg(std::vector<std::string> args) {
  orvane::proc::SpawnSpec spec;
  spec.path = fixtures::kFFmpegPath;
  spec.args = std::move(args);
  auto done = orvane::proc::Run(Context::Background(), spec);
  if (!done) {
    std::fprintf(stderr, "trickplay_bench: ffmpeg: %s\n", done.error().message().c_str());
    return false;
  }
  if (done->exit) {
    std::fprintf(stderr, "trickplay_bench: ffmpeg: %s: %s\n", done->exit.message().c_str(),
                 done->err.c_str());
    return false;
  }
  return true;
}

struct Film {
  std::string path;
  std::string entityId;
  orvane::core::File file;
  double durationSec = 0;  // as the server's probe reports it
};

struct Fixture {
  fs::path dir;
  std::unique_ptr<orvane::graph::Store> store;
  orvane::modes::Registry registry;
  std::unique_ptr<orvane::storage::LocalProvider> local;
  orvane::storage::Resolver resolver;
  std::unique_ptr<orvane::server::Server> server;
  orvane::server::Handler handler;
  std::string libraryId;
  Film short60;
  Film long2h;

  bool makeFilms() {
    const fs::path films = dir / "films";
    short60.path = (films / "sixty.mkv").string();
    long2h.path = (films / "two-hours.mkv").string();
    if (!ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1920x1080:rate=25:duration=60", "-c:v", "libx264", "-preset",
                 "veryfast", "-b:v", "400k", "-g", "250", "-pix_fmt", "yuv420p", short60.path})) {
      return false;
    }
    const std::string list = (dir / "concat.txt").string();
    {
      std::ofstream out(list);
      for (int i = 0; i < 120; ++i) out << "file '" << short60.path << "'\n";
    }
    return ffmpeg({"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                   list, "-c", "copy", long2h.path});
  }

  bool addFilm(Film& film) {
    const Context ctx = Context::Background();
    orvane::core::Entity e;
    e.type = "movies.movie";
    e.modeId = "movies";
    e.canonicalName = fs::path(film.path).stem().string();
    auto id = store->catalog().UpsertEntity(e);
    if (!id) return false;
    film.entityId = *id;
    orvane::core::File f;
    f.libraryId = libraryId;
    f.uri = orvane::storage::FileURI(film.path);
    f.path = film.path;
    f.extension = "mkv";
    f.size = static_cast<int64_t>(fs::file_size(film.path));
    f.scanStatus = "scanned";
    auto file = store->catalog().UpsertFile(f);
    if (!file) return false;
    f.id = *file;
    film.file = f;
    return !store->catalog().LinkFileEntity(*file, film.entityId, "");
  }

  bool open() {
    dir = fs::temp_directory_path() / ("orvane-trickplay-bench-" + orvane::base::NewID());
    fs::create_directories(dir / "films");
    if (!makeFilms()) return false;
    auto opened = orvane::graph::Store::Open((dir / "library.db").string());
    if (!opened) return false;
    store = std::move(*opened);
    registry.Register(std::make_shared<orvane::server::testing::FakeMode>("movies", "Movies"));
    local = orvane::storage::NewLocal(nullptr);
    resolver = orvane::storage::NewResolver({local.get()});
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFmpeg = fixtures::kFFmpegPath;
    opts.FFprobe = fixtures::kFFprobePath;
    opts.MediaCacheDir = (dir / "hls-cache").string();
    server =
        orvane::server::NewWithOptions(store.get(), &registry, &resolver, nullptr, "bench", opts);
    handler = orvane::server::testing::AsConsole(server->Handler());
    orvane::core::Library lib;
    lib.name = "Films";
    lib.modeId = "movies";
    lib.folders = {
        orvane::core::LibraryFolder{.uri = orvane::storage::FileURI((dir / "films").string())}};
    auto library = store->libraries().CreateLibrary(Context::Background(), lib);
    if (!library) return false;
    libraryId = library->id;
    return addFilm(short60) && addFilm(long2h);
  }

  ~Fixture() {
    if (server) server->Shutdown();
    server.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void clearCache() {
    std::error_code ec;
    fs::remove_all(dir / "hls-cache" / "trickplay", ec);
  }

  // The index request, timed; the sprite is rendered unless cached.
  double indexOnce(benchmark::State& state, const Film& film) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", "/api/video/" + film.entityId + "/trickplay.vtt");
    const auto start = Clock::now();
    handler(w, r);
    const double ms = millis(Clock::now() - start);
    if (w.code() != 200) {
      state.SkipWithError(
          ("trickplay.vtt answered " + std::to_string(w.code()) + ": " + w.body()).c_str());
    }
    return ms;
  }

  // ffmpeg alone, with the arguments of the render, into a folder of its
  // own.
  double aloneOnce(benchmark::State& state, const Film& film) {
    const fs::path out = dir / "alone";
    fs::create_directories(out);
    const auto m = orvane::playback::trickplayGeometry("f", film.durationSec);
    auto args = orvane::playback::trickplayArgs(m, film.path, (out / "sprite.jpg").string());
    if (!args) {
      state.SkipWithError(args.error().message().c_str());
      return 0;
    }
    orvane::proc::SpawnSpec spec;
    spec.path = fixtures::kFFmpegPath;
    spec.args = std::move(*args);
    const auto start = Clock::now();
    auto done =
        orvane::proc::Run(Context::Background(), spec,
                          orvane::proc::OutputLimits{.stdoutBytes = 0, .stderrBytes = 8192});
    const double ms = millis(Clock::now() - start);
    if (!done || done->exit) state.SkipWithError("ffmpeg alone failed");
    std::error_code ec;
    fs::remove_all(out, ec);
    return ms;
  }
};

Fixture* fixture = nullptr;

void firstSprite(benchmark::State& state, Film& film, const char* label) {
  // Stores the probe's rows, so that the timed requests only render.
  fixture->indexOnce(state, film);
  film.durationSec =
      fixture->server->videoProber()
          .videoProbeForFile(Context::Background(), orvane::storage::FileURI(film.path), film.file)
          .durationSec;
  std::vector<double> server, alone;
  for (auto _ : state) {
    state.PauseTiming();
    fixture->clearCache();
    state.ResumeTiming();
    const double one = fixture->indexOnce(state, film);
    const double bare = fixture->aloneOnce(state, film);
    state.SetIterationTime(one / 1000);
    server.push_back(one);
    alone.push_back(bare);
  }
  const double ratio = median(alone) > 0 ? median(server) / median(alone) : 0;
  state.counters["median_ms"] = median(server);
  state.counters["ffmpeg_median_ms"] = median(alone);
  state.counters["ratio"] = ratio;
  std::printf(
      "first sprite, %s: median %.1f ms; ffmpeg alone: median %.1f ms; ratio %.3f over %zu "
      "alternating runs (goal <= 1.2)\n",
      label, median(server), median(alone), ratio, server.size());
}

void BM_FirstSprite60s(benchmark::State& state) {
  firstSprite(state, fixture->short60, "60 s 1080p");
}
BENCHMARK(BM_FirstSprite60s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstSprite2h(benchmark::State& state) { firstSprite(state, fixture->long2h, "2 h 1080p"); }
BENCHMARK(BM_FirstSprite2h)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!fixtures::haveMediaTools()) {
    std::printf("trickplay_bench: skipped, ffmpeg and ffprobe are not installed\n");
    return 0;
  }
  Fixture f;
  if (!f.open()) {
    std::fprintf(stderr, "trickplay_bench: could not prepare the films\n");
    return 1;
  }
  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
