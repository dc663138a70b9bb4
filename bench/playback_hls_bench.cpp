// Generated HLS playback through the Server's route table, beside ffmpeg
// alone with the same argument list, over clips ffmpeg makes at start (a
// 60 s 1080p H.264 clip with a keyframe every 240 frames, and a 2 h file of
// that clip concatenated with "-c copy"):
//  - plan to first servable segment: the playback-info request and the
//    first playlist request (which starts ffmpeg and waits for the first
//    segment), against ffmpeg alone from its start to the same playlist
//    being servable; for the clip transcoded to 720p and copied, and for a
//    720p transcode from the middle of the 2 h file. Runs alternate; the
//    medians of each and their ratio are printed (goal: at most 1.2);
//  - the most 1080p to 720p sessions at once that all run at 1.0 times
//    real time or faster, each with a client that fetches its newest
//    segment twice a second (so the pause of a run far ahead of its client
//    never applies). This figure sets the default cap on transcodes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "media_bench.h"
#include "playback/hls.h"
#include "server/testing/recorder.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::bench::Clock;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::seconds;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;
namespace fixtures = orvane::playback::testing;

constexpr int kRuns = 5;
constexpr auto kLoadWindow = std::chrono::seconds(15);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

bool run(std::vector<std::string> args) {
  return orvane::bench::runFFmpeg("playback_hls_bench", std::move(args));
}

// A plan request of a device that takes HLS H.264/AAC and plays nothing
// directly; maxHeight 0 lets the video be copied.
std::string body(const std::string& device, int maxHeight, double startSec) {
  return R"({"deviceId":")" + device + R"(","maxHeight":)" + std::to_string(maxHeight) +
         R"(,"startPositionSec":)" + std::to_string(startSec) +
         R"(,"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","containers":["mp4"]}],)"
         R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
         R"("videoCodec":"h264","audioCodec":"aac"}]}})";
}

struct Fixture : orvane::bench::ServerFixture {
  std::string argsLog;

  bool open() {
    makeDir("orvane-playback-hls-bench-");
    fs::create_directories(dir / "bare");
    const std::string clip = (dir / "films" / "clip.mkv").string();
    std::printf("making the 60 s 1080p clip and the 2 h file...\n");
    std::fflush(stdout);
    if (!run({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=s=1920x1080:r=24:d=60",
              "-f",
              "lavfi",
              "-i",
              "sine=f=440:d=60",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "240",
              "-keyint_min",
              "240",
              "-b:v",
              "1M",
              "-pix_fmt",
              "yuv420p",
              "-c:a",
              "aac",
              "-b:a",
              "128k",
              clip})) {
      return false;
    }
    if (!orvane::bench::concatCopies("playback_hls_bench", clip, 120, (dir / "list.txt").string(),
                                     (dir / "films" / "long.mkv").string())) {
      return false;
    }
    // ffmpeg behind a script that keeps each run's argument list, one per
    // line, so that ffmpeg alone gets exactly the same.
    argsLog = (dir / "args.txt").string();
    const std::string wrapper = (dir / "ffmpeg").string();
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << argsLog << "'\nexec "
                           << fixtures::kFFmpegPath << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    orvane::server::ServerOptions opts;
    opts.FFmpeg = wrapper;
    opts.FFprobe = fixtures::kFFprobePath;
    opts.MaxTranscodes = 64;
    return openServer(opts);
  }

  std::string addFilm(const std::string& name) {
    return ServerFixture::addFilm((dir / "films" / name).string(), name);
  }

  ResponseRecorder call(const std::string& method, const std::string& target,
                        std::string requestBody = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(requestBody));
    handler(w, r);
    return w;
  }

  // A plan and its first playlist; the asset prefix, or "" on a failure.
  std::string startSession(const std::string& entityId, const std::string& planBody) {
    auto w = call("POST", "/api/items/" + entityId + "/playback-info", planBody);
    if (w.code() != 200) {
      std::fprintf(stderr, "playback-info: %d %s\n", w.code(), w.body().c_str());
      return "";
    }
    auto parsed = orvane::base::ParseJson(w.body());
    std::string url(parsed->as_object().at("url").as_string());
    auto m = call("GET", url);
    if (m.code() != 200) {
      std::fprintf(stderr, "master.m3u8: %d %s\n", m.code(), m.body().c_str());
      return "";
    }
    return url.substr(0, url.rfind('/') + 1);
  }

  static std::string sessionOf(const std::string& prefix) {
    const std::string p = prefix.substr(0, prefix.size() - 1);
    return p.substr(p.rfind('/') + 1);
  }

  void stop(const std::string& prefix) {
    server->playback().sessions().stopPlaybackSession(sessionOf(prefix), "client_stop");
  }

  // The server's plan to its first servable segment, in ms; its argument
  // list lands in args.
  double served(const std::string& entityId, const std::string& planBody,
                std::vector<std::string>* args, std::string* workDir) {
    const auto start = Clock::now();
    const std::string prefix = startSession(entityId, planBody);
    const double ms = millis(Clock::now() - start);
    if (prefix.empty()) return -1;
    auto s = server->playback().sessions().lookup(sessionOf(prefix), entityId, "");
    if (s) *workDir = s->outputDir();
    args->clear();
    std::istringstream in(readAll(argsLog));
    for (std::string line; std::getline(in, line);) args->push_back(line);
    stop(prefix);
    return ms;
  }

  // ffmpeg alone with args (the server's working folder replaced by a
  // folder of its own), from its start to the playlist being servable.
  double bare(std::vector<std::string> args, const std::string& workDir) {
    const std::string own = (dir / "bare").string();
    for (auto& a : args) {
      for (auto at = a.find(workDir); at != std::string::npos; at = a.find(workDir)) {
        a.replace(at, workDir.size(), own);
      }
    }
    fs::remove_all(own);
    fs::create_directories(own);
    const std::string playlist = own + "/media.m3u8";
    orvane::proc::ManagedSpec spec;
    spec.spawn.path = fixtures::kFFmpegPath;
    spec.spawn.args = std::move(args);
    const auto start = Clock::now();
    auto child = orvane::proc::ManagedChild::Start(Context::Background(), std::move(spec));
    if (!child) return -1;
    while (!orvane::playback::playbackManifestReady(playlist)) {
      if ((*child)->WaitFor(std::chrono::milliseconds(5))) return -1;
    }
    const double ms = millis(Clock::now() - start);
    (*child)->Stop();
    return ms;
  }

  void compare(const char* name, const std::string& entityId, int maxHeight, double startSec) {
    // One run first: the probe of the file and ffmpeg's capabilities are
    // settled outside the timed runs.
    std::vector<std::string> args;
    std::string workDir;
    served(entityId, body("warm", maxHeight, startSec), &args, &workDir);
    std::vector<double> server, alone;
    for (int i = 0; i < kRuns; ++i) {
      const double a =
          served(entityId, body("d" + std::to_string(i), maxHeight, startSec), &args, &workDir);
      const double b = bare(args, workDir);
      if (a < 0 || b < 0) {
        std::printf("%s: a run failed\n", name);
        return;
      }
      server.push_back(a);
      alone.push_back(b);
    }
    std::printf(
        "%s: plan to first segment median %.0f ms; ffmpeg alone median %.0f ms; ratio %.3f over "
        "%d alternating runs (goal <= 1.2)\n",
        name, median(server), median(alone), median(server) / median(alone), kRuns);
    std::fflush(stdout);
  }

  // n 720p transcodes of the 2 h file at once, each from its own point;
  // the slowest session's speed (media seconds written per second).
  double load(const std::string& entityId, int n) {
    std::vector<std::string> prefixes(static_cast<size_t>(n));
    std::vector<Clock::time_point> starts(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        starts[static_cast<size_t>(i)] = Clock::now();
        prefixes[static_cast<size_t>(i)] =
            startSession(entityId, body("load" + std::to_string(i), 720, 300.0 * i));
      });
    }
    for (auto& t : threads) t.join();
    double slowest = 1e9;
    const auto until = Clock::now() + kLoadWindow;
    std::vector<std::string> playlists;
    for (const auto& p : prefixes) {
      if (p.empty()) return 0;
      auto s = server->playback().sessions().lookup(sessionOf(p), entityId, "");
      playlists.push_back(s ? s->outputDir() + "/media.m3u8" : "");
    }
    // The clients: each fetches its newest segment twice a second.
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (size_t i = 0; i < prefixes.size(); ++i) {
        const std::string text = readAll(playlists[i]);
        const auto end = text.rfind(".m4s");
        if (end == std::string::npos) continue;
        const auto begin = text.rfind('\n', end) + 1;
        call("GET", prefixes[i] + text.substr(begin, end + 4 - begin));
      }
    }
    for (size_t i = 0; i < prefixes.size(); ++i) {
      const double media = orvane::playback::playbackMediaAhead(readAll(playlists[i]), -1);
      slowest = std::min(slowest, media / seconds(Clock::now() - starts[i]));
    }
    for (const auto& p : prefixes) stop(p);
    return slowest;
  }
};

}  // namespace

int main() {
  if (!orvane::bench::haveMediaTools("playback_hls_bench")) return 0;
  Fixture f;
  if (!f.open()) {
    std::fprintf(stderr, "playback_hls_bench: could not prepare the clips and the catalogue\n");
    return 1;
  }
  const std::string clip = f.addFilm("clip.mkv");
  const std::string longFile = f.addFilm("long.mkv");
  if (clip.empty() || longFile.empty()) return 1;

  f.compare("60 s clip, 1080p to 720p", clip, 720, 0);
  f.compare("60 s clip, copied", clip, 0, 0);
  f.compare("2 h file from 50 %, 1080p to 720p", longFile, 720, 3600);

  int best = 0;
  for (int n : {1, 2, 3, 4, 6, 8, 10, 12, 16}) {
    const double speed = f.load(longFile, n);
    std::printf("%d sessions at once: slowest at %.2fx real time\n", n, speed);
    std::fflush(stdout);
    if (speed < 1.0) break;
    best = n;
  }
  std::printf("most 1080p to 720p sessions at >= 1.0x real time: %d (hardware threads: %u)\n", best,
              std::thread::hardware_concurrency());
  return 0;
}
