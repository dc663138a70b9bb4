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

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media_bench.h"
#include "playback/trickplay.h"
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

constexpr int kRuns = 3;

struct Film {
  std::string path;
  std::string entityId;
  orvane::core::File file;
  double durationSec = 0;  // as the server's probe reports it
};

struct Fixture : orvane::bench::ServerFixture {
  Film short60;
  Film long2h;

  bool makeFilms() {
    const fs::path films = dir / "films";
    short60.path = (films / "sixty.mkv").string();
    long2h.path = (films / "two-hours.mkv").string();
    if (!orvane::bench::runFFmpeg(
            "trickplay_bench",
            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=25:duration=60", "-c:v", "libx264", "-preset",
             "veryfast", "-b:v", "400k", "-g", "250", "-pix_fmt", "yuv420p", short60.path})) {
      return false;
    }
    return orvane::bench::concatCopies("trickplay_bench", short60.path, 120,
                                       (dir / "concat.txt").string(), long2h.path);
  }

  bool addFilm(Film& film) {
    film.entityId =
        ServerFixture::addFilm(film.path, fs::path(film.path).stem().string(), &film.file);
    return !film.entityId.empty();
  }

  bool open() {
    makeDir("orvane-trickplay-bench-");
    if (!makeFilms()) return false;
    orvane::server::ServerOptions opts;
    opts.FFmpeg = fixtures::kFFmpegPath;
    opts.FFprobe = fixtures::kFFprobePath;
    if (!openServer(opts)) return false;
    return addFilm(short60) && addFilm(long2h);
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
      fixture->server->playback().videoProber()
          .videoProbeForFile(Context::Background(), orvane::storage::FileURI(film.path), film.file)
          .durationSec;
  const auto runs = orvane::bench::alternate(
      state, [] { fixture->clearCache(); }, [&] { return fixture->indexOnce(state, film); },
      [&] { return fixture->aloneOnce(state, film); });
  runs.count(state, "ffmpeg");
  std::printf(
      "first sprite, %s: median %.1f ms; ffmpeg alone: median %.1f ms; ratio %.3f over %zu "
      "alternating runs (goal <= 1.2)\n",
      label, median(runs.served), median(runs.alone), runs.ratio(), runs.served.size());
}

void BM_FirstSprite60s(benchmark::State& state) {
  firstSprite(state, fixture->short60, "60 s 1080p");
}
BENCHMARK(BM_FirstSprite60s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstSprite2h(benchmark::State& state) { firstSprite(state, fixture->long2h, "2 h 1080p"); }
BENCHMARK(BM_FirstSprite2h)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

}  // namespace

int main(int argc, char** argv) {
  return orvane::bench::benchMain(argc, argv, "trickplay_bench", "the films", fixture);
}
