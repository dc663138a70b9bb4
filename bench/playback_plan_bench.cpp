// The playback-info endpoint, in process through the Server's route table,
// for a 12 s 1080p H.264/AC-3 film made by ffmpeg at start:
//  - BM_PlaybackInfoStored: the catalogue already holds the film's streams
//    and duration, so the plan is made without ffprobe (goal: median at most
//    5 ms);
//  - BM_PlaybackInfoColdProbe: the film's rows are cleared before every
//    request, so each one runs ffprobe through the media probe and stores
//    its rows; each iteration also runs ffprobe alone on the same file with
//    the same arguments, the two alternating, and the medians and their
//    ratio are reported (goal: at most 1.2 times ffprobe alone).
// Each request's session is stopped outside the timed part, so the
// registry's per-profile limit is never reached.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "graph/evidence/file_probes.h"
#include "media/probe.h"
#include "media_bench.h"
#include "server/testing/recorder.h"

namespace {

using orvane::base::Context;
using orvane::bench::Clock;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;
namespace fixtures = orvane::playback::testing;

constexpr const char* kBody =
    R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","containers":["mkv"],)"
    R"("videoCodecs":["h264"],"audioCodecs":["ac3"]}],)"
    R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
    R"("videoCodec":"h264","audioCodec":"aac"}]}})";

struct Fixture : orvane::bench::ServerFixture {
  std::string clip;
  std::string entityId;
  std::string fileId;

  bool open() {
    makeDir("orvane-playback-plan-bench-");
    clip = orvane::bench::makeMovieClip("playback_plan_bench", dir / "films");
    if (clip.empty()) return false;
    orvane::server::ServerOptions opts;
    opts.FFprobe = fixtures::kFFprobePath;
    if (!openServer(opts)) return false;
    orvane::core::File f;
    entityId = addFilm(clip, "Movie", &f);
    fileId = f.id;
    return !entityId.empty();
  }

  // Forgets what the probe stored, so that the next plan probes again.
  void clearRows() {
    const Context ctx = Context::Background();
    (void)store->fileProbes().ReplaceFileStreams(ctx, fileId, "ffprobe", {});
    (void)store->fileProbes().ReplaceFileMediaInfo(ctx, fileId, "ffprobe", 0, 0, "", "");
  }

  // One playback-info request, timed; its session is stopped afterwards.
  double planOnce(benchmark::State& state) {
    ResponseRecorder w;
    auto r = MakeRequest("POST", "/api/items/" + entityId + "/playback-info", kBody);
    const auto start = Clock::now();
    handler(w, r);
    const double ms = millis(Clock::now() - start);
    if (w.code() != 200) {
      state.SkipWithError(("playback-info answered " + std::to_string(w.code()) + ": " + w.body()).c_str());
      return ms;
    }
    auto parsed = orvane::base::ParseJson(w.body());
    if (parsed && parsed->is_object()) {
      const auto& plan = parsed->as_object();
      if (auto it = plan.find("playSessionId"); it != plan.end() && it->value().is_string()) {
        server->playback().sessions().stopPlaybackSession(std::string(it->value().as_string()),
                                                       "client_stop");
      }
    }
    return ms;
  }

  // ffprobe alone on the clip, with the arguments the media probe passes.
  double ffprobeOnce(benchmark::State& state) {
    orvane::proc::SpawnSpec spec;
    spec.path = fixtures::kFFprobePath;
    spec.args = {"-v",
                 "quiet",
                 "-print_format",
                 "json",
                 "-show_format",
                 "-show_streams",
                 "-show_chapters",
                 "-protocol_whitelist",
                 std::string(orvane::media::kProtocolWhitelist),
                 "-format_whitelist",
                 std::string(orvane::media::kFormatWhitelist),
                 "file:" + clip};
    const auto start = Clock::now();
    auto done = orvane::proc::Run(Context::Background(), spec);
    const double ms = millis(Clock::now() - start);
    if (!done || done->exit) state.SkipWithError("ffprobe alone failed");
    return ms;
  }
};

Fixture* fixture = nullptr;

void BM_PlaybackInfoStored(benchmark::State& state) {
  // One cold plan stores the rows every timed request is served from.
  fixture->clearRows();
  fixture->planOnce(state);
  std::vector<double> ms;
  for (auto _ : state) {
    const double one = fixture->planOnce(state);
    state.SetIterationTime(one / 1000);
    ms.push_back(one);
  }
  state.counters["median_ms"] = median(ms);
  std::printf("playback-info, stored rows: median %.3f ms over %zu requests (goal <= 5 ms)\n",
              median(ms), ms.size());
}
BENCHMARK(BM_PlaybackInfoStored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_PlaybackInfoColdProbe(benchmark::State& state) {
  const auto runs = orvane::bench::alternate(
      state, [] { fixture->clearRows(); }, [&] { return fixture->planOnce(state); },
      [&] { return fixture->ffprobeOnce(state); });
  runs.count(state, "ffprobe");
  std::printf(
      "playback-info, cold probe: median %.2f ms; ffprobe alone: median %.2f ms; ratio %.3f "
      "over %zu alternating runs (goal <= 1.2)\n",
      median(runs.served), median(runs.alone), runs.ratio(), runs.served.size());
}
BENCHMARK(BM_PlaybackInfoColdProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

}  // namespace

int main(int argc, char** argv) {
  return orvane::bench::benchMain(argc, argv, "playback_plan_bench", "the catalogue", fixture);
}
