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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_bench.h"
#include "server/maintenance/cache_sweep.h"
#include "server/routes/routes_subtitles.h"
#include "server/testing/recorder.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::bench::Clock;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;
namespace fixtures = orvane::playback::testing;

constexpr const char* kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";

struct Fixture : orvane::bench::ServerFixture {
  std::string clip, srt;
  std::string entityId;
  orvane::core::File file;

  bool open() {
    makeDir("orvane-media-jobs-bench-");
    clip = orvane::bench::makeMovieClip("media_jobs_bench", dir / "films");
    if (clip.empty()) return false;
    srt = (dir / "films" / "movie.en.srt").string();
    std::ofstream(srt) << kSrt;
    orvane::server::ServerOptions opts;
    opts.FFprobe = fixtures::kFFprobePath;
    opts.FFmpeg = fixtures::kFFmpegPath;
    if (!openServer(opts)) return false;
    entityId = addFilm(clip, "Movie", &file);
    return !entityId.empty();
  }

  // Empties the media cache, so that the next request converts again.
  void clearCache() {
    const fs::path cache = server->playback().MediaCacheDir();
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
    orvane::server::routes::SubtitleConverter converter(
        {.ffmpeg = fixtures::kFFmpegPath,
         .storage = &resolver,
         .inputs =
             orvane::server::play::TranscodeInputs(&resolver, orvane::server::http::OpenSlots(4)),
         .slots = orvane::server::http::OpenSlots(4)});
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
  const auto runs = orvane::bench::alternate(
      state, [] { fixture->clearCache(); },
      [&] { return fixture->subtitleOnce(state, track.id); },
      [&] { return fixture->ffmpegOnce(state, track); });
  runs.count(state, "ffmpeg");
  std::printf(
      "first WebVTT, %s: median %.2f ms; ffmpeg alone: median %.2f ms; ratio %.3f over %zu "
      "alternating runs (goal <= 1.2)\n",
      name, median(runs.served), median(runs.alone), runs.ratio(), runs.served.size());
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
    auto err = orvane::server::maintenance::sweepHLSCacheContext(
        Context::Background(), root.string(), budget, std::chrono::hours(1));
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
  return orvane::bench::benchMain(argc, argv, "media_jobs_bench", "the catalogue", fixture);
}
