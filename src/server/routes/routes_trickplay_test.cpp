// The trickplay routes through the Server's route table, on a real
// catalogue and a clip made by ffmpeg; ffmpeg itself runs behind small
// wrapper scripts that count, hold or fail its runs.
#include "server/routes/routes_trickplay.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "playback/testing/media_fixtures.h"
#include "playback/trickplay.h"
#include "proc/process.h"
#include "server/routes/route_table.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using routes::TrickplayRoutes;

namespace {

namespace fs = std::filesystem;
namespace clips = playback::testing;

// A file that cannot be opened reads as an empty string, not as an error. runs() relies on this
// before the first render has created its count file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one film in a one-library catalogue and a Server built on demand. SetUp makes the film and
// its entity, then a test calls start() with the script it wants, and get() and cacheKey() work
// only after that, since both go through the Server. Assigning movie_ and entityId_ again points
// the helpers at another clip.
class TrickplayRoutesTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so a machine without the tools
    // reports a skip and no failure.
    if (!clips::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "films"));
    movie_ = base_ + "/films/movie.mkv";
    proc::SpawnSpec spec;
    spec.path = clips::kFFmpegPath;
    // The clip lasts 25 seconds at 320x180. With a thumbnail per 10 seconds that gives three cues,
    // the last one cut short at 25, and the 160x90 tiles are exactly half the frame. At 10 frames
    // per second, -g 50 puts a keyframe at least every 5 seconds.
    spec.args = {"-hide_banner", "-loglevel", "error", "-y",
                 "-f",           "lavfi",     "-i",    "testsrc2=size=320x180:rate=10:duration=25",
                 "-c:v",         "libx264",   "-g",    "50",
                 "-pix_fmt",     "yuv420p",   movie_};
    auto made = proc::Run(ctx_, spec);
    // A run can fail in two ways: it never started (made holds an error) or it ended with a
    // failing exit (made->exit is set). The message takes ffmpeg's own stderr in the second case.
    ASSERT_TRUE(made && !made->exit) << (made ? made->err : made.error().message());
    entityId_ = addEntityWithFile("movies.movie", movie_);
  }

  // A Server whose ffmpeg is the script body (sh), run with ffmpeg's
  // arguments; "" for none configured. $COUNT names the file each run
  // appends a line to, $REAL the real ffmpeg.
  void start(const std::string& script) {
    ServerOptions opts;
    // ffprobe is configured even when the script is empty, so such a test lacks ffmpeg alone and
    // durations can still be probed.
    opts.FFprobe = clips::kFFprobePath;
    opts.MediaCacheDir = base_ + "/cache";
    if (!script.empty()) {
      // The temporary stream closes at the end of its statement, so the script is complete and
      // flushed before chmod makes it executable and before the Server below is built with it.
      opts.FFmpeg = base_ + "/ffmpeg.sh";
      // Only renders reach the script; other runs (the server's capability
      // probe of ffmpeg) go straight to the real one.
      std::ofstream(opts.FFmpeg) << "#!/bin/sh\nCOUNT='" << base_ << "/runs'\nREAL='"
                                 << clips::kFFmpegPath << "'\nRELEASE='" << base_ << "/release'\n"
                                 << "case \"$*\" in *tile=*) ;; *) exec \"$REAL\" \"$@\" ;; esac\n"
                                 << script;
      ::chmod(opts.FFmpeg.c_str(), 0755);
    }
    server_ = NewWithOptions(store_.get(), nullptr, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }

  // Sends the request in the calling thread and returns once the handler is done, so a render it
  // triggers is finished and counted by then. It uses a fresh recorder per call and may run from
  // several threads in one test.
  testing::ResponseRecorder get(const std::string& asset) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", "/api/video/" + entityId_ + "/" + asset);
    handler_(w, r);
    return w;
  }
  // Counts newlines, one per script run that reached its echo; with no run yet the file is missing
  // and the result is 0.
  int runs() {
    const std::string text = readAll(base_ + "/runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The sprite's cache key, as the routes compute it.
  std::string cacheKey() {
    auto file = store_->reads().FileForEntityInLibraries(ctx_, entityId_, nullptr);
    EXPECT_TRUE(file) << file.error().message();
    // The duration is part of the key, so it has to come from the Server's own prober; a value
    // written by hand, such as 25, could differ slightly from the probed one and name another
    // package.
    const double duration = server_->playback()
                                .videoProber()
                                .videoProbeForFile(ctx_, storage::FileURI(movie_), *file)
                                .durationSec;
    return playback::trickplayCacheKey(file->id, duration, *file);
  }

  std::string movie_;
  std::string entityId_;
};

// exec replaces the shell with the real ffmpeg, so the exit status and output the Server sees are
// ffmpeg's own. The line is appended first because nothing after exec would run.
constexpr const char* kCounting = "echo run >> \"$COUNT\"\nexec \"$REAL\" \"$@\"\n";

TEST_F(TrickplayRoutesTest, RendersOnceAndServesTheIndexAndSprite) {
  ASSERT_NO_FATAL_FAILURE(start(kCounting));
  auto vtt = get("trickplay.vtt");
  ASSERT_EQ(vtt.code(), 200) << vtt.body();
  EXPECT_EQ(vtt.sent().Get("Content-Type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(vtt.sent().Get("Cache-Control"), "private, max-age=86400");
  const std::string sprite = "/api/video/" + entityId_ + "/trickplay.jpg";
  // The tiles lie side by side in one row, so cue i starts at x = 160 * i: 0, 160 and 320. The
  // last cue ends at the clip's duration, not at 30 seconds.
  EXPECT_EQ(vtt.body(),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:10.000\n" +
                sprite +
                "#xywh=0,0,160,90\n\n"
                "00:00:10.000 --> 00:00:20.000\n" +
                sprite +
                "#xywh=160,0,160,90\n\n"
                "00:00:20.000 --> 00:00:25.000\n" +
                sprite + "#xywh=320,0,160,90\n\n");

  auto jpg = get("trickplay.jpg");
  ASSERT_EQ(jpg.code(), 200) << jpg.body();
  EXPECT_EQ(jpg.sent().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpg.sent().Get("Cache-Control"), "private, max-age=86400");
  ASSERT_GT(jpg.body().size(), 2u);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(jpg.body().substr(0, 2), "\xFF\xD8");
  // The index request already rendered the sprite, so the image request is answered from the same
  // package without a second run.
  EXPECT_EQ(runs(), 1);

  // The package holds the sprite and its metadata, and nothing else.
  const std::string key = cacheKey();
  // Packages are spread over subdirectories named by the first two characters of the key.
  const fs::path package = fs::path(base_) / "cache" / "trickplay" / key.substr(0, 2) / key;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(package)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sprite.jpg", "trickplay.json"}));
  EXPECT_EQ(readAll(package / "sprite.jpg"), jpg.body());

  // Metadata that does not hold up is rendered again.
  std::ofstream(package / "trickplay.json") << R"({"count":3,"columns":0})";
  // Three thumbnails in zero columns cannot be laid out. The request still answers 200, because
  // the package is rendered anew within it; the count goes from 1 to 2.
  ASSERT_EQ(get("trickplay.vtt").code(), 200);
  EXPECT_EQ(runs(), 2);
}

// The second request asks for the other asset, which shows that index and sprite wait on one job.
// The script's loop gives up after 6000 sleeps of 0.05 seconds, about five minutes, so a run that
// is never released still ends.
TEST_F(TrickplayRoutesTest, ParallelFirstRequestsShareOneRender) {
  // Each run waits until the test releases it.
  ASSERT_NO_FATAL_FAILURE(
      start("echo run >> \"$COUNT\"\n"
            "i=0; while [ ! -e \"$RELEASE\" ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done\n"
            "exec \"$REAL\" \"$@\"\n"));
  // Each recorder is written by one thread and read only after that thread is joined, so they need
  // no lock.
  testing::ResponseRecorder first, second;
  std::thread a([&] { first = get("trickplay.vtt"); });
  // The second thread starts only once a run is recorded, so it meets a render in progress. These
  // checks are EXPECT, not ASSERT: a fatal return here would destroy a joinable std::thread, which
  // terminates the whole test program.
  EXPECT_TRUE(testing::WaitUntil([&] { return runs() >= 1; })) << "the render never started";
  std::thread b([&] { second = get("trickplay.jpg"); });
  EXPECT_TRUE(
      testing::WaitUntil([&] { return server_->playback().mediaJobs().waitingForTest() >= 1; }))
      << "the second request never waited for the running render";
  // Creating the file ends the script's wait. It must come before the joins, as both requests are
  // blocked until the render finishes.
  std::ofstream(base_ + "/release") << "";
  a.join();
  b.join();
  EXPECT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(second.sent().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(runs(), 1);
}

TEST_F(TrickplayRoutesTest, AFailedRenderIsRememberedForAnHour) {
  ASSERT_NO_FATAL_FAILURE(start("echo run >> \"$COUNT\"\necho '  no such codec  ' >&2\nexit 3\n"));
  base::Time now = base::Time::FromUnix(1'700'000'000, 0);
  // The lambda reads now by reference, so assigning to it moves the routes' clock without any real
  // waiting.
  server_->routes().trickplay().setClockForTest([&now] { return now; });
  // The script prints the message with spaces around it; the answer carries it trimmed, after the
  // exit status.
  const std::string want =
      "{\"error\":\"trickplay ffmpeg failed: exit status 3: no such codec\"}\n";
  // Each step: the clock's advance before it, the route, the runs after it.
  struct Step {
    base::Duration advance;
    const char* asset;
    int runs;
  };
  // At 59 minutes the failure is still remembered, for the other asset too, so the count stays 1.
  // One minute later exactly an hour has passed, and that already counts as expired: ffmpeg runs
  // again and the count is 2.
  const Step steps[] = {
      {base::Duration::zero(), "trickplay.vtt", 1},
      {std::chrono::minutes(59), "trickplay.jpg", 1},
      {std::chrono::minutes(1), "trickplay.vtt", 2},
  };
  for (const Step& s : steps) {
    now = now.Add(s.advance);
    auto w = get(s.asset);
    EXPECT_EQ(w.code(), 502) << s.asset;
    EXPECT_EQ(w.body(), want) << s.asset;
    EXPECT_EQ(runs(), s.runs) << s.asset;
  }
}

TEST_F(TrickplayRoutesTest, AFailedRenderIsForgottenWhenTheFileChanges) {
  ASSERT_NO_FATAL_FAILURE(start("echo run >> \"$COUNT\"\necho 'broken' >&2\nexit 3\n"));
  base::Time now = base::Time::FromUnix(1'700'000'000, 0);
  // This clock stands still, so a second run can come only from the change to the file, not from
  // the hour running out.
  server_->routes().trickplay().setClockForTest([&now] { return now; });
  EXPECT_EQ(get("trickplay.vtt").code(), 502);
  EXPECT_EQ(get("trickplay.vtt").code(), 502);
  EXPECT_EQ(runs(), 1);

  // The file on disk changes (the catalogue has not seen it yet): the
  // next request renders again.
  const auto mtime = fs::last_write_time(movie_);
  // Only the modification time changes here; size and content stay as they were.
  fs::last_write_time(movie_, mtime - std::chrono::seconds(30));
  EXPECT_EQ(get("trickplay.vtt").code(), 502);
  EXPECT_EQ(runs(), 2);
  // The new failure is remembered for the file's new state, and for both assets.
  EXPECT_EQ(get("trickplay.jpg").code(), 502);
  EXPECT_EQ(runs(), 2);

  // The append changes the size and also the modification time. The next line sets the time back
  // to its previous value, after the stream has closed and flushed, so size alone is what differs.
  std::ofstream(movie_, std::ios::app) << "x";
  fs::last_write_time(movie_, mtime - std::chrono::seconds(30));
  EXPECT_EQ(get("trickplay.vtt").code(), 502);
  EXPECT_EQ(runs(), 3);
}

TEST_F(TrickplayRoutesTest, AShortClipGetsOneThumbnail) {
  // A clip shorter than half the thumbnail interval.
  auto clip = clips::makeClip(clips::Clip::kInterlacedMkv, base_ + "/films");
  ASSERT_TRUE(clip) << clip.error().message();
  // From here on the helpers use the short clip; the film made by SetUp stays in the catalogue but
  // is not requested.
  movie_ = *clip;
  entityId_ = addEntityWithFile("movies.movie", movie_);
  ASSERT_NO_FATAL_FAILURE(start(kCounting));
  auto vtt = get("trickplay.vtt");
  ASSERT_EQ(vtt.code(), 200) << vtt.body();
  const std::string sprite = "/api/video/" + entityId_ + "/trickplay.jpg";
  // The clip's end is checked to the whole second only, since its exact milliseconds depend on the
  // encoded file.
  EXPECT_TRUE(vtt.body().starts_with("WEBVTT\n\n00:00:00.000 --> 00:00:02.")) << vtt.body();
  EXPECT_TRUE(vtt.body().ends_with("\n" + sprite + "#xywh=0,0,160,90\n\n")) << vtt.body();
  // A cue contains one '#', in its #xywh fragment, so this counts cues.
  EXPECT_EQ(std::count(vtt.body().begin(), vtt.body().end(), '#'), 1) << vtt.body();
  auto jpg = get("trickplay.jpg");
  ASSERT_EQ(jpg.code(), 200) << jpg.body();
  EXPECT_EQ(jpg.body().substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(runs(), 1);
}

TEST_F(TrickplayRoutesTest, WithoutFFmpegNothingIsRendered) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  for (const char* asset : {"trickplay.vtt", "trickplay.jpg"}) {
    auto w = get(asset);
    EXPECT_EQ(w.code(), 404) << asset;
    EXPECT_EQ(w.body(), "{\"error\":\"trickplay unavailable\"}\n") << asset;
  }
  // The refusal comes before any cache directory is made.
  EXPECT_FALSE(fs::exists(base_ + "/cache/trickplay"));
}

TEST(ShouldGenerateTrickplay, Eligibility) {
  // The cases vary an eligible file one aspect at a time: share differs from local in its URI,
  // song in its extension and path.
  core::File local;
  local.id = "f1";
  local.uri = "file:///films/a.mkv";
  local.extension = "mkv";
  core::File share = local;
  share.uri = "smb://nas/films/a.mkv";
  core::File song = local;
  song.uri = "file:///music/a.flac";
  song.extension = "flac";
  struct Case {
    const char* name;
    std::string fileId;
    double duration;
    core::File file;
    bool want;
  };
  const Case cases[] = {
      {"a local film", "f1", 25, local, true},
      {"a share's film", "f1", 25, share, false},
      {"no duration", "f1", 0, local, false},
      {"an endless duration", "f1", std::numeric_limits<double>::infinity(), local, false},
      {"not a number", "f1", std::numeric_limits<double>::quiet_NaN(), local, false},
      {"no file id", "", 25, local, false},
      {"not a video", "f1", 25, song, false},
  };
  for (const Case& c : cases) {
    // The id is passed apart from the file: the "no file id" case keeps file.id as "f1" and is
    // still refused, so the argument is what counts.
    EXPECT_EQ(TrickplayRoutes::shouldGenerateTrickplay(c.fileId, c.duration, c.file), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace orvane::server
