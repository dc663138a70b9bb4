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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "core/catalog.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "media/probe.h"
#include "modes/registry.h"
#include "playback/testing/media_fixtures.h"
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

constexpr const char* kBody =
    R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","containers":["mkv"],)"
    R"("videoCodecs":["h264"],"audioCodecs":["ac3"]}],)"
    R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
    R"("videoCodec":"h264","audioCodec":"aac"}]}})";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Fixture {
  fs::path dir;
  std::string clip;
  std::unique_ptr<orvane::graph::Store> store;
  orvane::modes::Registry registry;
  std::unique_ptr<orvane::storage::LocalProvider> local;
  orvane::storage::Resolver resolver;
  std::unique_ptr<orvane::server::Server> server;
  orvane::server::Handler handler;
  std::string entityId;
  std::string fileId;

  bool open() {
    dir = fs::temp_directory_path() / ("orvane-playback-plan-bench-" + orvane::base::NewID());
    fs::create_directories(dir / "films");
    auto made = fixtures::makeClip(fixtures::Clip::kMovieH264Ac3Mkv, (dir / "films").string());
    if (!made) {
      std::fprintf(stderr, "playback_plan_bench: make clip: %s\n", made.error().message().c_str());
      return false;
    }
    clip = *made;
    auto opened = orvane::graph::Store::Open((dir / "library.db").string());
    if (!opened) return false;
    store = std::move(*opened);
    registry.Register(std::make_shared<orvane::server::testing::FakeMode>("movies", "Movies"));
    local = orvane::storage::NewLocal(nullptr);
    resolver = orvane::storage::NewResolver({local.get()});
    orvane::server::ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFprobe = fixtures::kFFprobePath;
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
    orvane::core::File f;
    f.libraryId = library->id;
    f.uri = orvane::storage::FileURI(clip);
    f.path = clip;
    f.extension = "mkv";
    f.size = static_cast<int64_t>(fs::file_size(clip));
    f.scanStatus = "scanned";
    auto file = store->catalog().UpsertFile(f);
    if (!file) return false;
    fileId = *file;
    return !store->catalog().LinkFileEntity(fileId, entityId, "");
  }

  ~Fixture() {
    if (server) server->Shutdown();
    server.reset();
    if (store) (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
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
        server->playbackSessions().stopPlaybackSession(std::string(it->value().as_string()),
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
  std::vector<double> cold, alone;
  for (auto _ : state) {
    state.PauseTiming();
    fixture->clearRows();
    state.ResumeTiming();
    const double plan = fixture->planOnce(state);
    const double bare = fixture->ffprobeOnce(state);
    state.SetIterationTime(plan / 1000);
    cold.push_back(plan);
    alone.push_back(bare);
  }
  const double ratio = median(alone) > 0 ? median(cold) / median(alone) : 0;
  state.counters["median_ms"] = median(cold);
  state.counters["ffprobe_median_ms"] = median(alone);
  state.counters["ratio"] = ratio;
  std::printf(
      "playback-info, cold probe: median %.2f ms; ffprobe alone: median %.2f ms; ratio %.3f "
      "over %zu alternating runs (goal <= 1.2)\n",
      median(cold), median(alone), ratio, cold.size());
}
BENCHMARK(BM_PlaybackInfoColdProbe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!fixtures::haveMediaTools()) {
    std::printf("playback_plan_bench: skipped, ffmpeg and ffprobe are not installed\n");
    return 0;
  }
  Fixture f;
  if (!f.open()) {
    std::fprintf(stderr, "playback_plan_bench: could not prepare the catalogue\n");
    return 1;
  }
  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  return 0;
}
