// Media jobs and the media cache, in process through the Server's route
// table, on the 12 s 1080p film made by ffmpeg at start (one embedded SubRip
// track) with an SRT sidecar beside it:
//  - BM_FirstWebVTTEmbedded, BM_FirstWebVTTSidecar: the first WebVTT of a
//    track (its cache package is removed before every request, so each one
//    converts through a media job); each iteration also runs ffmpeg alone
//    with the very arguments of the conversion, the two alternating, and the
//    medians and their ratio are reported (goal: at most 1.2 times ffmpeg
//    alone);
//  - BM_SweepTenThousandPackages: the media cache sweep over 10,000 old
//    packages, once when they fit the budget (listing only) and once when
//    half of them must go (goal: under 1 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "proc/process.h"
#include "server/cache_sweep.h"
#include "server/routes_subtitles.h"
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

constexpr const char* kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Fixture {
  fs::path dir;
  std::string clip, srt;
  std::unique_ptr<orvane::graph::Store> store;
  orvane::modes::Registry registry;
  std::unique_ptr<orvane::storage::LocalProvider> local;
  orvane::storage::Resolver resolver;
  std::unique_ptr<orvane::server::Server> server;
  orvane::server::Handler handler;
  std::string entityId;
  orvane::core::File file;

  bool open() {
    dir = fs::temp_directory_path() / ("orvane-media-jobs-bench-" + orvane::base::NewID());
    fs::create_directories(dir / "films");
    auto made = fixtures::makeClip(fixtures::Clip::kMovieH264Ac3Mkv, (dir / "films").string());
    if (!made) {
      std::fprintf(stderr, "media_jobs_bench: make clip: %s\n", made.error().message().c_str());
      return false;
    }
    clip = *made;
    srt = (dir / "films" / "movie.en.srt").string();
    std::ofstream(srt) << kSrt;
    auto opened = orvane::graph::Store::Open((dir / "library.db").string());
    if (!opened) return false;
    store = std::move(*opened);
    registry.Register(std::make_shared<orvane::server::testing::FakeMode>("movies", "Movies"));
    local = orvane::storage::NewLocal(nullptr);
    resolver = orvane::storage::NewResolver({local.get()});
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFprobe = fixtures::kFFprobePath;
    opts.FFmpeg = fixtures::kFFmpegPath;
    opts.MediaCacheDir = (dir / "hls-cache").string();
    server = orvane::server::NewWithOptions(store.get(), &registry, &resolver, nullptr, "bench",
                                            opts);
    handler = orvane::server::testing::AsConsole(server->Handler());

    const Context ctx = Context::Background();
    orvane::core::Library lib;
    lib.name = "Films";
    lib.modeId = "movies";
    lib.folders = {orvane::core::LibraryFolder{.uri = orvane::storage::FileURI((dir / "films").string())}};
    auto library = store->libraries().CreateLibrary(ctx, lib);
    if (!library) return false;
    orvane::core::Entity e;
    e.type = "movies.movie";
    e.modeId = "movies";
    e.canonicalName = "Movie";
    auto id = store->catalog().UpsertEntity(e);
    if (!id) return false;
    entityId = *id;
    file.libraryId = library->id;
    file.uri = orvane::storage::FileURI(clip);
    file.path = clip;
    file.extension = "mkv";
    file.size = static_cast<int64_t>(fs::file_size(clip));
    file.scanStatus = "scanned";
    auto fileId = store->catalog().UpsertFile(file);
    if (!fileId) return false;
    file.id = *fileId;
    return !store->catalog().LinkFileEntity(file.id, entityId, "");
  }

  ~Fixture() {
    if (server) server->Shutdown();
    server.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Empties the media cache, so that the next request converts again.
  void clearCache() {
    const fs::path cache = server->MediaCacheDir();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache, ec)) fs::remove_all(e.path(), ec);
  }

  // One WebVTT request, timed.
  double subtitleOnce(benchmark::State& state, const std::string& track) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", "/subtitles/" + entityId + "/" + track + ".vtt");
    const auto start = Clock::now();
    handler(w, r);
    const double ms = millis(Clock::now() - start);
    if (w.code() != 200 || !w.body().starts_with("WEBVTT")) {
      state.SkipWithError(("subtitle answered " + std::to_string(w.code()) + ": " + w.body()).c_str());
    }
    return ms;
  }

  // ffmpeg alone with the arguments of the conversion, writing to a file of
  // its own.
  double ffmpegOnce(benchmark::State& state, const orvane::playback::VideoSubtitleTrack& track) {
    orvane::server::SubtitleConverter converter({.ffmpeg = fixtures::kFFmpegPath,
                                                 .storage = &resolver,
                                                 .inputs = orvane::server::TranscodeInputs(
                                                     &resolver, orvane::server::OpenSlots(4)),
                                                 .slots = orvane::server::OpenSlots(4)});
    const std::string out = (dir / "alone.vtt").string();
    auto run = converter.subtitleFFmpegArgs(Context::Background(), file.uri, out, file, track);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return 0;
    }
    orvane::proc::SpawnSpec spec;
    spec.path = fixtures::kFFmpegPath;
    spec.args = run->args;
    const auto start = Clock::now();
    auto done = orvane::proc::Run(Context::Background(), spec);
    const double ms = millis(Clock::now() - start);
    if (!done || done->exit) state.SkipWithError("ffmpeg alone failed");
    std::error_code ec;
    fs::remove(out, ec);
    return ms;
  }
};

Fixture* fixture = nullptr;

void firstWebVTT(benchmark::State& state, const char* name,
                 const orvane::playback::VideoSubtitleTrack& track) {
  // One request first, so that the catalogue holds the probe's rows.
  fixture->subtitleOnce(state, track.id);
  std::vector<double> first, alone;
  for (auto _ : state) {
    state.PauseTiming();
    fixture->clearCache();
    state.ResumeTiming();
    const double served = fixture->subtitleOnce(state, track.id);
    const double bare = fixture->ffmpegOnce(state, track);
    state.SetIterationTime(served / 1000);
    first.push_back(served);
    alone.push_back(bare);
  }
  const double ratio = median(alone) > 0 ? median(first) / median(alone) : 0;
  state.counters["median_ms"] = median(first);
  state.counters["ffmpeg_median_ms"] = median(alone);
  state.counters["ratio"] = ratio;
  std::printf(
      "first WebVTT, %s: median %.2f ms; ffmpeg alone: median %.2f ms; ratio %.3f over %zu "
      "alternating runs (goal <= 1.2)\n",
      name, median(first), median(alone), ratio, first.size());
}

void BM_FirstWebVTTEmbedded(benchmark::State& state) {
  firstWebVTT(state, "embedded subrip track",
              {.id = "0", .codec = "subrip", .embeddedOrdinal = 0});
}
BENCHMARK(BM_FirstWebVTTEmbedded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_FirstWebVTTSidecar(benchmark::State& state) {
  firstWebVTT(state, "SRT sidecar",
              {.id = "sidecar-0", .codec = "srt", .external = true,
               .uri = orvane::storage::FileURI(fixture->srt)});
}
BENCHMARK(BM_FirstWebVTTSidecar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// 10,000 packages of 1 MiB (sparse) each, two hours old, under 256 shards.
void makePackages(const fs::path& root) {
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(2);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch());
  const struct timespec ts[2] = {{secs.count(), 0}, {secs.count(), 0}};
  for (int i = 0; i < 10'000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%02x%06d", i % 256, i);
    const fs::path pkg = root / std::string(key, 2) / key;
    fs::create_directories(pkg);
    const std::string file = (pkg / "subtitle.vtt").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)::ftruncate(fd, 1 << 20);
      ::close(fd);
    }
    ::utimensat(AT_FDCWD, file.c_str(), ts, 0);
    ::utimensat(AT_FDCWD, pkg.c_str(), ts, 0);
  }
}

void BM_SweepTenThousandPackages(benchmark::State& state) {
  const bool removeHalf = state.range(0) == 1;
  const fs::path root = fixture->dir / "sweep";
  const int64_t total = int64_t{10'000} << 20;
  const int64_t budget = removeHalf ? total / 2 : total;
  std::vector<double> ms;
  std::error_code ec;
  fs::remove_all(root, ec);
  makePackages(root);
  for (auto _ : state) {
    if (removeHalf) {
      state.PauseTiming();
      fs::remove_all(root, ec);
      makePackages(root);
      state.ResumeTiming();
    }
    const auto start = Clock::now();
    auto err = orvane::server::sweepHLSCacheContext(Context::Background(), root.string(), budget,
                                                    std::chrono::hours(1));
    const double one = millis(Clock::now() - start);
    if (err) state.SkipWithError(err.message().c_str());
    state.SetIterationTime(one / 1000);
    ms.push_back(one);
  }
  fs::remove_all(root, ec);
  state.counters["median_ms"] = median(ms);
  std::printf("sweep of 10,000 packages, %s: median %.1f ms over %zu runs (goal < 1000 ms)\n",
              removeHalf ? "half removed" : "all within the budget", median(ms), ms.size());
}
BENCHMARK(BM_SweepTenThousandPackages)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!fixtures::haveMediaTools()) {
    std::printf("media_jobs_bench: skipped, ffmpeg and ffprobe are not installed\n");
    return 0;
  }
  Fixture f;
  if (!f.open()) {
    std::fprintf(stderr, "media_jobs_bench: could not prepare the catalogue\n");
    return 1;
  }
  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
