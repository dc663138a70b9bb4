// The WebVTT subtitle route through the Server's route table, on a real
// catalogue, real folders, clips made by ffmpeg and conversions by ffmpeg
// (or by small scripts standing in for it).
#include "server/routes/routes_subtitles.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "playback/testing/media_fixtures.h"
#include "server/http/session_context.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"

namespace orvane::server {

using http::CallerMatch;
using http::WithSession;
using live::StreamEvent;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace clips = playback::testing;

constexpr std::string_view kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";

class SubtitleRoutesTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    if (!clips::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Films", "Films", "films"));
    fs::create_directories(base_ + "/films/Movie");
    // A "%" in the cache folder: the WebVTT output is a plain file name,
    // never a pattern.
    cacheDir_ = base_ + "/hls%d-cache";
  }

  void startServer(const std::string& ffmpeg) {
    ServerOptions opts;
    opts.FFprobe = clips::kFFprobePath;
    opts.FFmpeg = ffmpeg;
    opts.MediaCacheDir = cacheDir_;
    server_ = NewWithOptions(store_.get(), nullptr, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }

  std::string addFilm(const std::string& path, std::string* fileId = nullptr) {
    return addEntityWithFile("movies.movie", path, fileId);
  }

  // The film of the movie clip (one embedded SubRip track) with an SRT
  // sidecar beside it.
  std::string addClipFilm() {
    const std::string movie = base_ + "/films/Movie/Movie.mkv";
    EXPECT_FALSE(clips::makeClipAt(clips::Clip::kMovieH264Ac3Mkv, movie));
    std::ofstream(base_ + "/films/Movie/Movie.en.srt") << kSrt;
    return addFilm(movie);
  }

  testing::ResponseRecorder get(const std::string& target,
                                const base::Context& ctx = base::Context::Background()) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", target);
    r.ctx = ctx;
    handler_(w, r);
    return w;
  }

  // A script standing in for ffmpeg: it notes each subtitle conversion in a
  // count file, runs body, and hands its arguments on to the real ffmpeg
  // when body does not exit. Other runs (the server's capability probe of
  // ffmpeg) go straight to the real one.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = base_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\ncase \"$*\" in *webvtt*) ;; *) exec "
                        << clips::kFFmpegPath << " \"$@\" ;; esac\n"
                        << "echo run >> '" << countFile() << "'\n"
                        << body << "\nexec " << clips::kFFmpegPath << " \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string countFile() const { return base_ + "/ffmpeg-runs"; }
  int ffmpegRuns() const {
    std::ifstream in(countFile());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Every regular file and folder below the cache folder, relative to it.
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cacheDir_)) {
      out.push_back(fs::relative(e.path(), cacheDir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The "subtitle_cache" events of the track.
  std::vector<StreamEvent> subtitleCacheEvents(std::string_view track) {
    std::vector<StreamEvent> out;
    for (StreamEvent& e : server_->shared().events.streamEvents()) {
      const base::JsonValue* t = e.fields.if_contains("track");
      if (e.kind == "subtitle_cache" && t != nullptr && t->as_string() == track) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  std::string cacheDir_;
};

TEST_F(SubtitleRoutesTest, TextTracksAreConvertedOnceAndServedFromTheCache) {
  startServer(script("ffmpeg-counting", ""));
  const std::string id = addClipFilm();

  struct Case {
    const char* track;
    const char* cue;  // a line the conversion must hold
  };
  const Case cases[] = {
      {"0", nullptr},  // the clip's own SubRip track
      {"sidecar-0", "00:01.000 --> 00:02.500"},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track);
    const std::string target = "/subtitles/" + id + "/" + c.track + ".vtt";
    auto first = get(target);
    ASSERT_EQ(first.code(), 200) << first.body();
    EXPECT_TRUE(first.body().starts_with("WEBVTT")) << first.body();
    if (c.cue != nullptr) {
      EXPECT_NE(first.body().find(c.cue), std::string::npos) << first.body();
      EXPECT_NE(first.body().find("Hello there"), std::string::npos) << first.body();
    }
    EXPECT_EQ(first.sent().Get("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(first.sent().Get("Cache-Control"), "no-store");
    EXPECT_EQ(ffmpegRuns(), ++runs);
    EXPECT_TRUE(subtitleCacheEvents(c.track).empty());

    auto second = get(target);
    ASSERT_EQ(second.code(), 200) << second.body();
    EXPECT_EQ(second.body(), first.body());
    EXPECT_EQ(ffmpegRuns(), runs);  // served from the cache
    auto events = subtitleCacheEvents(c.track);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.at("entity").as_string(), id);
  }

  // Each conversion left exactly its file in its private package folder.
  std::vector<std::string> files;
  for (const std::string& e : cacheEntries()) {
    if (fs::is_regular_file(fs::path(cacheDir_) / e)) files.push_back(e);
    EXPECT_EQ(e.find(".work-"), std::string::npos) << e;
  }
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    const fs::path p(f);
    EXPECT_EQ(p.filename(), "subtitle.vtt");
    const std::string key = p.parent_path().filename();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(p.parent_path().parent_path().string(), key.substr(0, 2));
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(cacheDir_) / p.parent_path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(SubtitleRoutesTest, AWebVTTSidecarIsListedAndServed) {
  startServer(clips::kFFmpegPath);
  const std::string id = addClipFilm();
  std::ofstream(base_ + "/films/Movie/Movie.fr.forced.vtt")
      << "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nBonjour\n";

  auto tracks = get("/api/video/" + id + "/tracks");
  ASSERT_EQ(tracks.code(), 200) << tracks.body();
  EXPECT_NE(tracks.body().find(R"({"id":"sidecar-1","ordinal":2,"index":2,"codec":"webvtt",)"
                               R"("language":"fr","title":"fr Forced","forced":true,)"),
            std::string::npos)
      << tracks.body();

  auto vtt = get("/subtitles/" + id + "/sidecar-1.vtt");
  ASSERT_EQ(vtt.code(), 200) << vtt.body();
  EXPECT_TRUE(vtt.body().starts_with("WEBVTT")) << vtt.body();
  EXPECT_NE(vtt.body().find("00:01.000 --> 00:02.000"), std::string::npos) << vtt.body();
  EXPECT_NE(vtt.body().find("Bonjour"), std::string::npos) << vtt.body();
}

TEST_F(SubtitleRoutesTest, MalformedOrUnknownTracksGetThePlainNotFound) {
  startServer(clips::kFFmpegPath);
  const std::string id = addClipFilm();
  for (const char* track : {"0.VTT", "0", "sidecar-0.VTT", "7.vtt", ".vtt", "0.vtt.vtt", "vtt"}) {
    SCOPED_TRACE(track);
    auto w = get("/subtitles/" + id + "/" + track);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(ffmpegRuns(), 0);
}

TEST_F(SubtitleRoutesTest, ImageTracksGetTheStandInAlsoWithoutFFmpeg) {
  // The catalogue holds the streams: no probe of the (dummy) file runs.
  const std::string path = base_ + "/films/Movie/Disc.mkv";
  std::ofstream(path) << "x";
  std::string fileId;
  const std::string id = addFilm(path, &fileId);
  core::FileStream video{.streamIndex = 0, .streamType = "video", .codec = "h264",
                         .durationMs = 5250};
  core::FileStream pgs{.streamIndex = 1, .streamType = "subtitle", .codec = "hdmv_pgs_subtitle"};
  core::FileStream text{.streamIndex = 2, .streamType = "subtitle", .codec = "subrip"};
  ASSERT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, fileId, "ffprobe", {video, pgs, text}));

  struct Case {
    std::string ffmpeg;
    std::string message;
  };
  const Case cases[] = {
      {"", "Image subtitle track is bitmap. Burn-in playback requires ffmpeg."},
      {clips::kFFmpegPath,
       "Image subtitle track is bitmap. Switch to the burned-in video rendition to view it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    server_.reset();
    startServer(c.ffmpeg);
    auto w = get("/subtitles/" + id + "/0.vtt");
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_EQ(w.body(), "WEBVTT\n\n00:00:00.000 --> 00:00:05.250\n" + c.message + "\n\n");
    EXPECT_EQ(w.sent().Get("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(w.sent().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.sent().Get("X-Subtitle-Mode"), "bitmap");
    EXPECT_EQ(w.sent().Get("X-Subtitle-Burn-In-Required"), "true");
  }

  // A text track needs ffmpeg.
  server_.reset();
  startServer("");
  auto w = get("/subtitles/" + id + "/1.vtt");
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(w.body(), "{\"error\":\"subtitle conversion requires ffmpeg\"}\n");
}

TEST_F(SubtitleRoutesTest, ParallelFirstRequestsShareOneFFmpeg) {
  // The stand-in holds until the test lets it go, so that both requests
  // are surely waiting for the one job.
  const std::string go = base_ + "/go";
  startServer(script("ffmpeg-held", "while [ ! -e '" + go + "' ]; do sleep 0.01; done"));
  const std::string id = addClipFilm();
  const std::string target = "/subtitles/" + id + "/0.vtt";
  auto a = std::async(std::launch::async, [&] { return get(target); });
  auto b = std::async(std::launch::async, [&] { return get(target); });
  EXPECT_TRUE(
      testing::WaitUntil([&] { return server_->playback().mediaJobs().waitingForTest() >= 2; }))
      << "the two requests never both waited for the one job";
  std::ofstream(go) << "";
  auto wa = a.get();
  auto wb = b.get();
  ASSERT_EQ(wa.code(), 200) << wa.body();
  ASSERT_EQ(wb.code(), 200) << wb.body();
  EXPECT_TRUE(wa.body().starts_with("WEBVTT"));
  EXPECT_EQ(wa.body(), wb.body());
  EXPECT_EQ(ffmpegRuns(), 1);
}

TEST_F(SubtitleRoutesTest, AClientThatLeavesGetsNothingAndItsConversionIsCancelled) {
  // The first conversion notes its process and holds until the test lets
  // it go (at most 300 s); later ones run at once.
  const std::string go = base_ + "/go";
  const std::string pidFile = base_ + "/first-pid";
  startServer(script("ffmpeg-first-held",
                     "if [ \"$(wc -l < '" + countFile() + "')\" -eq 1 ]; then echo $$ > '" +
                         pidFile + "'; i=0; while [ ! -e '" + go +
                         "' ] && [ $i -lt 30000 ]; do sleep 0.01; i=$((i+1)); done; exit 1; fi"));
  const std::string id = addClipFilm();
  const std::string target = "/subtitles/" + id + "/sidecar-0.vtt";

  base::CancelableContext client = base::WithCancel(base::Context::Background());
  auto left = std::async(std::launch::async, [&] { return get(target, client.ctx); });
  pid_t pid = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {  // the conversion runs
    std::ifstream(pidFile) >> pid;
    return pid != 0;
  })) << "the conversion never started";
  client.cancel();
  auto w = left.get();
  EXPECT_FALSE(w.headerWritten());
  EXPECT_TRUE(w.body().empty());

  // Nobody waits for the conversion any more: its ffmpeg is stopped.
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(pid, 0) != 0; }))
      << "the conversion nobody waits for still runs";
  EXPECT_NE(::kill(pid, 0), 0) << "the conversion nobody waits for still runs";

  // The next request gets the WebVTT, from a run of its own.
  auto next = get(target);
  ASSERT_EQ(next.code(), 200) << next.body();
  EXPECT_TRUE(next.body().starts_with("WEBVTT")) << next.body();
  EXPECT_EQ(ffmpegRuns(), 2);
  std::ofstream(go) << "";
}

TEST_F(SubtitleRoutesTest, ARequestRightAfterTheLastCallerLeftGetsTheWholeWebVTT) {
  // The first conversion leaves a helper outside its process group that
  // holds its output pipes until the test releases it (at most 300 s): once
  // cancelled, the job still winds down, registered under its key, until
  // then. The helper notes when it is on its own; later conversions run at
  // once.
  const std::string release = base_ + "/release";
  const std::string started = base_ + "/started";
  startServer(script("ffmpeg-slow-to-go",
                     "if [ \"$(wc -l < '" + countFile() + "')\" -eq 1 ]; then setsid sh -c 'echo > \"" +
                         started + "\"; i=0; while [ ! -e \"" + release +
                         "\" ] && [ $i -lt 30000 ]; do sleep 0.01; i=$((i+1)); done' & "
                         "i=0; while [ $i -lt 30000 ]; do sleep 0.01; i=$((i+1)); done; exit 1; "
                         "fi"));
  const std::string id = addClipFilm();
  const std::string target = "/subtitles/" + id + "/sidecar-0.vtt";
  // The conversions' private folders (one may go while they are counted).
  auto workFolders = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(cacheDir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->path().filename().string().starts_with(".work-");
    }
    return n;
  };

  base::CancelableContext client = base::WithCancel(base::Context::Background());
  auto left = std::async(std::launch::async, [&] { return get(target, client.ctx); });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(started); }))
      << "the first conversion never started its helper";
  client.cancel();
  EXPECT_TRUE(left.get().body().empty());
  EXPECT_EQ(workFolders(), 1);  // the cancelled conversion has not ended

  auto next = get(target);
  ASSERT_EQ(next.code(), 200) << next.body();
  EXPECT_TRUE(next.body().starts_with("WEBVTT")) << next.body();
  EXPECT_NE(next.body().find("Hello there"), std::string::npos) << next.body();
  EXPECT_EQ(ffmpegRuns(), 2);

  // The old conversion ends and leaves the new one's file as it is.
  std::ofstream(release) << "";
  EXPECT_TRUE(testing::WaitUntil([&] { return workFolders() == 0; }))
      << workFolders() << " conversion folders are left";
  EXPECT_EQ(workFolders(), 0);
  auto cached = get(target);
  ASSERT_EQ(cached.code(), 200) << cached.body();
  EXPECT_EQ(cached.body(), next.body());
  EXPECT_EQ(ffmpegRuns(), 2);
}

TEST_F(SubtitleRoutesTest, AnEndOfAccessDuringTheConversionLeavesThatCallersAnswerEmpty) {
  const std::string go = base_ + "/go";
  startServer(script("ffmpeg-held", "while [ ! -e '" + go + "' ]; do sleep 0.01; done"));
  const std::string id = addClipFilm();
  const std::string target = "/subtitles/" + id + "/sidecar-0.vtt";
  for (const char* user : {"ana", "bob"}) {
    ASSERT_TRUE(store_->household().CreateUser(ctx_, core::User{.id = user, .displayName = user}));
    ASSERT_TRUE(store_->household().ReplaceLibraryGrants(
        ctx_, user,
        {core::LibraryGrant{.libraryId = libraryId_, .canView = true, .canPlay = true}}));
  }
  // A member's request from the household's network.
  auto asMember = [&](const std::string& user) {
    auto r = testing::MakeRequest("GET", target);
    r.remoteAddr = "192.0.2.7:4000";
    auth::Session session;
    session.id = "s-" + user;
    session.userId = user;
    r.ctx = WithSession(r.ctx, std::move(session));
    testing::ResponseRecorder w;
    handler_(w, r);
    return w;
  };
  auto ana = std::async(std::launch::async, asMember, "ana");
  auto bob = std::async(std::launch::async, asMember, "bob");
  auto console = std::async(std::launch::async, [&] { return get(target); });
  EXPECT_TRUE(
      testing::WaitUntil([&] { return server_->playback().mediaJobs().waitingForTest() >= 3; }))
      << "the three requests never all waited for the one job";
  server_->endCallerConnections(CallerMatch::Session("s-ana"));
  std::ofstream(go) << "";

  const auto cut = ana.get();
  EXPECT_TRUE(cut.body().empty()) << cut.body();
  EXPECT_TRUE(cut.aborted());  // cut off, never a finished empty answer
  for (const auto& w : {bob.get(), console.get()}) {
    ASSERT_EQ(w.code(), 200) << w.body();
    EXPECT_TRUE(w.body().starts_with("WEBVTT")) << w.body();
  }
  EXPECT_EQ(ffmpegRuns(), 1);
}

TEST_F(SubtitleRoutesTest, FailedConversionsLeaveNothingBehind) {
  const std::string id = addClipFilm();
  struct Case {
    const char* name;
    std::string body;  // of the stand-in
    std::string want;
  };
  const Case cases[] = {
      {"fails", "echo '  broken input  ' >&2; exit 3",
       "{\"error\":\"subtitle ffmpeg failed: exit status 3: broken input\"}\n"},
      {"fails silently", "exit 4", "{\"error\":\"subtitle ffmpeg failed: exit status 4\"}\n"},
      {"writes no WebVTT",
       "for a; do out=$a; done; printf 'not vtt' > \"${out#file:}\"; exit 0",
       "{\"error\":\"subtitle conversion produced invalid WebVTT\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    startServer(script("ffmpeg-bad", c.body));
    auto w = get("/subtitles/" + id + "/0.vtt");
    EXPECT_EQ(w.code(), 502);
    EXPECT_EQ(w.body(), c.want);
    for (const std::string& e : cacheEntries()) {
      EXPECT_FALSE(fs::is_regular_file(fs::path(cacheDir_) / e)) << e;
      EXPECT_EQ(e.find(".work-"), std::string::npos) << e;
    }
  }
}

TEST_F(SubtitleRoutesTest, AfterShutdownNoConversionStartsAndTheCallerIsTold) {
  startServer(script("ffmpeg-counting", ""));
  const std::string id = addClipFilm();
  server_->playback().mediaJobs().stopMediaJobs();
  auto w = get("/subtitles/" + id + "/0.vtt");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), "{\"error\":\"context canceled\"}\n");
  EXPECT_EQ(ffmpegRuns(), 0);
}

}  // namespace
}  // namespace orvane::server
