// The HLS transcoder and the session assets through the Server's route
// table: real ffmpeg where the output matters, small shell stand-ins for
// ffmpeg where only the process's life does (one that fails on a hardware
// encoder, one that writes a playlist and then runs until it is stopped).
#include "playback/playback_hls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "playback/hls.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"
#include "server/http/http_server.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"
#include "storage/file_uri.h"

namespace orvane::server {

using http::HTTPServer;
using http::HTTPServerOptions;
using live::StreamEvent;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::testing::haveMediaTools;
using testing::MakeRequest;
using testing::ResponseRecorder;

// A device that takes HLS with H.264 and AAC at most 360 lines high, and
// plays nothing directly: every film is transcoded.
constexpr const char* kTranscodeBody =
    R"({"deviceId":"tv","maxHeight":360,"deviceProfile":{"id":"web",)"
    R"("directPlayProfiles":[{"mediaType":"video","containers":["mp4"]}],)"
    R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
    R"("videoCodec":"h264","audioCodec":"aac"}]}})";

// The four characters replaced are the quoted word with its quotes, so bodyForDevice("d1") sends
// "deviceId":"d1" and leaves the rest of the profile alone. The name goes in unescaped and must
// not hold a quote or backslash.
std::string bodyForDevice(const std::string& device) {
  std::string body = kTranscodeBody;
  body.replace(body.find("\"tv\""), 4, "\"" + device + "\"");
  return body;
}

// A file that does not exist reads as "", so a missing runs.log counts as zero runs in the tests
// that count its lines.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// getline drops the newline, so text ending in one gives no extra empty entry: "a\nb\n" has two
// lines, and "" has none.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The part of a stand-in ffmpeg that answers the capability probe: it
// lists libx264 (and h264_qsv with qsv when asked), passes every trial
// encode, and logs the argument list of every other run to runs.log.
std::string probeAnswers(const std::string& dir, bool qsv) {
  // The case matches the whole argument list, and its arms exit before the log line below is
  // reached. A script text appended to this one therefore runs just for real transcodes, not for
  // probes. The arms are tried in order and the first match wins.
  std::string s = "#!/bin/sh\ncase \"$*\" in\n  *-encoders*) echo ' V..... libx264 H.264'; ";
  if (qsv) s += "echo ' V..... h264_qsv H.264 QSV'; ";
  s += "exit 0;;\n  *-hwaccels*) ";
  if (qsv) s += "echo qsv; ";
  s += "exit 0;;\n  *'-h full'*) exit 0;;\n  *'-f null'*) exit 0;;\nesac\n";
  // Appending gives one line per run, so the line count of runs.log is the number of transcoder
  // starts. The folder stands in single quotes and must not contain one itself.
  s += "echo \"$*\" >> '" + dir + "/runs.log'\n";
  return s;
}

proc::SpawnSpec command(std::string path, std::vector<std::string> args) {
  proc::SpawnSpec spec;
  spec.path = std::move(path);
  spec.args = std::move(args);
  return spec;
}

// The stream is a temporary that closes at the end of its statement, before the permissions change
// and before the server can run the script. Linux refuses to execute a file that is still open for
// writing. owner_all includes the execute bit.
std::string writeScript(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Fixture for the tests below. A test picks its ffmpeg with startServer, adds a film, asks for a
// plan, and then fetches assets under the plan's prefix. Planning does not start ffmpeg; the first
// valid asset request does, which is why the tests count processes after a GET.
class PlaybackHLSTest : public testing::OneLibraryTest {
 protected:
  // The macro leaves SetUp when opening the library failed fatally, so the tools folder is not
  // created under a base folder that is not ready.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Movies", "Films", "films"));
    tools_ = base_ + "/tools";
    fs::create_directories(tools_);
  }

  // With maxTranscodes at 0 the playback service works out the process cap from the processor
  // cores; a positive value is taken as the cap itself. handler_ belongs to the server made here,
  // so a test that starts a second server gets a new handler with it.
  void startServer(std::string ffmpeg, int64_t maxTranscodes = 0) {
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFmpeg = std::move(ffmpeg);
    // Without the media tools the probe path is blank, which turns the media probe off. Tests with
    // a shell ffmpeg still run, because addFilm stores the streams a probe would have found.
    opts.FFprobe = haveMediaTools() ? playback::testing::kFFprobePath : "";
    opts.MediaCacheDir = base_ + "/hls-cache";
    opts.MaxTranscodes = maxTranscodes;
    opts.Clock = &clock_;
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }

  // A stand-in ffmpeg that writes a one-segment playlist into the folder of
  // its last argument (after `delay`) and then runs until it is stopped.
  std::string slowFFmpeg(const std::string& delay = "0") {
    // The empty loop leaves the last argument, the playlist path, in $last. The segment is written
    // before the playlist, so a listed segment is already there to be read. The final exec puts
    // sleep in the shell's own process, so stopping that process leaves no child behind.
    return writeScript(
        tools_, "slow-ffmpeg",
        probeAnswers(tools_, false) + "for last; do :; done\ndir=$(dirname \"$last\")\nsleep " +
            delay +
            "\nprintf 'segment' > \"$dir/seg-000000.m4s\"\n"
            "printf '#EXTM3U\\n#EXT-X-VERSION:7\\n#EXTINF:4.000000,\\nseg-000000.m4s\\n' > "
            "\"$last\"\nexec sleep 300\n");
  }

  // A film at base/films/name; stored streams as the 12 s test clip has
  // them (H.264 1080p, AC-3 5.1) unless streams is false.
  std::pair<std::string, std::string> addFilm(const std::string& name, bool streams = true) {
    const std::string path = base_ + "/films/" + name;
    if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << "x";
    std::string fileId;
    const std::string id = addEntityWithFile("movies.movie", path, &fileId);
    if (streams) storeClipStreams(fileId, 12000);
    return {id, fileId};
  }

  // The clip has to be made before addFilm, which would otherwise put its filler at the same path.
  // A true result from makeClipAt is an error, hence EXPECT_FALSE.
  std::string addClip() {
    EXPECT_FALSE(playback::testing::makeClipAt(playback::testing::Clip::kMovieH264Ac3Mkv,
                                               base_ + "/films/Movie.mkv"));
    return addFilm("Movie.mkv").first;
  }

  // The handler runs in the calling thread without a socket, and the recorder is returned once it
  // has finished. A request that waits for a segment therefore blocks its caller, and tests that
  // need two requests at once put one in a thread.
  ResponseRecorder call(const std::string& method, const std::string& target,
                        std::string body = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    handler_(w, r);
    return w;
  }

  // The asset URL prefix of a new plan ("/playback/<entity>/<session>/").
  std::string plan(const std::string& entityId, const std::string& body = kTranscodeBody) {
    auto w = call("POST", "/api/items/" + entityId + "/playback-info", body);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto parsed = base::ParseJson(w.body());
    if (!parsed || !parsed->is_object()) return "";
    // Cutting after the last slash turns "/playback/e/s/master.m3u8" into "/playback/e/s/", ready
    // for another asset name to be appended. A URL without a slash gives "", because npos + 1
    // wraps to 0.
    std::string url(parsed->as_object().at("url").as_string());
    return url.substr(0, url.rfind('/') + 1);
  }

  // The prefix ends in a slash, which is dropped before the last part is taken: "/playback/e/s/"
  // gives "s". The empty prefix of a failed plan gives "".
  std::string sessionOf(const std::string& prefix) {
    std::string p = prefix.substr(0, prefix.size() - 1);
    return p.substr(p.rfind('/') + 1);
  }

  // Null once the registry has dropped the session, which the tests use to see that it was
  // stopped. The shared pointer keeps the session object usable for a caller that took it earlier.
  std::shared_ptr<playback::playbackSession> session(const std::string& entityId,
                                                     const std::string& prefix) {
    return server_->playback().sessions().lookup(sessionOf(prefix), entityId, "");
  }

  // Returns copies in the order the server lists its events, so a test can index them and keep
  // them while more are recorded.
  std::vector<StreamEvent> events(std::string_view kind) {
    std::vector<StreamEvent> out;
    for (auto& e : server_->shared().events.streamEvents()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // A body that is not a JSON object, or has no error, gives "", so a comparison with the wanted
  // text fails with a readable message.
  static std::string errorOf(const ResponseRecorder& w) {
    auto parsed = base::ParseJson(w.body());
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains("error")) return "";
    return std::string(parsed->as_object().at("error").as_string());
  }

  // Each server gets a pointer to this clock. No test here moves it, so the waits below are about
  // real processes and not about the sessions' idle time.
  testing::FakeScanClock clock_{*base::ParseRFC3339("2026-03-04T05:06:07Z")};
  std::string tools_;
};

// The script lists h264_qsv and passes its trial encode, so the hardware encoder is chosen, and
// then fails the real run. The same request must still be answered, from a second run with
// libx264.
TEST_F(PlaybackHLSTest, HardwareEncoderFailureFallsBackToLibx264Once) {
  if (!haveMediaTools()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // The appended case ends the script with status 1 if the arguments name h264_qsv; other runs are
  // handed to the real ffmpeg with their arguments unchanged. The log line comes earlier in the
  // script, so both runs are counted.
  startServer(writeScript(tools_, "qsv-ffmpeg",
                          probeAnswers(tools_, true) +
                              "case \"$*\" in *h264_qsv*) echo 'MFX session failed at "
                              "/secret/render' >&2; exit 1;; esac\nexec " +
                              std::string(playback::testing::kFFmpegPath) + " \"$@\"\n"));
  const std::string entityId = addClip();
  const std::string prefix = plan(entityId);

  // One request spans both attempts: the client sees a normal playlist and has nothing to retry.
  auto w = call("GET", prefix + "master.m3u8");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_NE(w.body().find("#EXTINF:"), std::string::npos);

  const auto fallbacks = events("playback_hardware_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].fields.at("encoder").as_string(), "libx264");
  // What ffmpeg printed stays out of the events.
  EXPECT_EQ(fallbacks[0].fields.at("cause").as_string(), "exit status 1");
  // The failed hardware run and the libx264 run each record a start, so the fallback does not hide
  // the first process.
  EXPECT_EQ(events("playback_process_start").size(), 2u);

  const auto runs = linesOf(readAll(tools_ + "/runs.log"));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("-hwaccel qsv"), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find("-c:v h264_qsv"), std::string::npos) << runs[0];
  // The second run drops hardware decoding as well as the hardware encoder, so nothing in it
  // depends on the device that failed.
  EXPECT_EQ(runs[1].find("-hwaccel"), std::string::npos) << runs[1];
  EXPECT_NE(runs[1].find("-c:v libx264"), std::string::npos) << runs[1];
}

// Both encoders fail here, with different statuses and texts, so the answer shows which run it
// reports: status 1 would be the hardware run and status 3 the software one. The script does not
// need the media tools.
TEST_F(PlaybackHLSTest, FailedFallbackReportsTheSoftwareRun) {
  startServer(writeScript(tools_, "broken-ffmpeg",
                          probeAnswers(tools_, true) +
                              "case \"$*\" in *h264_qsv*) echo 'qsv broke' >&2; exit 1;; esac\n"
                              "echo 'x264 broke' >&2\nexit 3\n"));
  const std::string entityId = addFilm("Movie.mkv").first;
  const std::string prefix = plan(entityId);
  auto w = call("GET", prefix + "master.m3u8");
  EXPECT_EQ(w.code(), 502);
  // The folder and the captured output were emptied for the second run.
  EXPECT_EQ(errorOf(w), "exit status 3: x264 broke");
  // One fallback and two runs mean the software failure ends the attempt and is not followed by a
  // third try.
  EXPECT_EQ(events("playback_hardware_fallback").size(), 1u);
  EXPECT_EQ(linesOf(readAll(tools_ + "/runs.log")).size(), 2u);
  // The failed start-up stops the session; the waiting request may be
  // answered just before it is gone.
  EXPECT_TRUE(testing::WaitUntil([&] { return session(entityId, prefix) == nullptr; }))
      << "the failed session was never removed";
  EXPECT_EQ(session(entityId, prefix), nullptr);
  EXPECT_EQ(server_->playback().sessions().runningProcesses(), 0u);
}

// The film is really an HLS playlist that names a web address and the library database. ffmpeg
// recognises formats by content, so the .mkv name alone would not keep it from opening both. The
// transcode must fail without a connection being made.
TEST_F(PlaybackHLSTest, PlaylistDisguisedAsFilmReachesNeitherNetworkNorFiles) {
  if (!haveMediaTools()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  startServer(playback::testing::kFFmpegPath);
  // A loopback listener the playlist names.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // The socket is non-blocking so that the accept at the end returns at once when nobody has
  // connected.
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, and getsockname reads it back for
  // the playlist.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here the kernel completes connections by itself and queues them, so one made during the
  // transcode is found later although nothing is accepting meanwhile.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::ofstream(base_ + "/films/Evil.mkv", std::ios::binary)
      << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" << port
      << "/a.ts\n#EXTINF:10,\nfile:" << base_ << "/library.db\n#EXT-X-ENDLIST\n";
  // addFilm keeps the playlist as the file's content and stores ordinary clip streams for it, so
  // the plan is the same as for a real film and ffmpeg does get to open the file.
  const std::string entityId = addFilm("Evil.mkv").first;
  const std::string prefix = plan(entityId);

  auto w = call("GET", prefix + "master.m3u8");
  EXPECT_EQ(w.code(), 502) << w.body();
  // ffmpeg has exited by now: whatever it connected would be queued.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  // EAGAIN means an empty queue. Another error would mean that accept itself failed and would
  // prove nothing about connections.
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  // A refused input is not an encoder failure and must not cause a second run.
  EXPECT_TRUE(events("playback_hardware_fallback").empty());
}

TEST_F(PlaybackHLSTest, ConcurrentFirstRequestsStartOneProcess) {
  startServer(slowFFmpeg("0.3"));
  const std::string entityId = addFilm("Movie.mkv").first;
  const std::string prefix = plan(entityId);
  ResponseRecorder a, b;
  // The thread alone writes b, and the test reads it after the join, so the two recorders need no
  // lock.
  std::thread other([&] { b = call("GET", prefix + "master.m3u8"); });
  a = call("GET", prefix + "seg-000000.m4s");
  other.join();
  EXPECT_EQ(a.code(), 200) << a.body();
  EXPECT_EQ(b.code(), 200) << b.body();
  EXPECT_EQ(linesOf(readAll(tools_ + "/runs.log")).size(), 1u);
  EXPECT_EQ(events("playback_process_start").size(), 1u);
  auto s = session(entityId, prefix);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state(), "running");
}

TEST_F(PlaybackHLSTest, ShutdownStopsRunningSessions) {
  startServer(slowFFmpeg());
  const std::string entityId = addFilm("Movie.mkv").first;
  std::vector<std::string> dirs;
  // Each plan needs its own device, because a new plan for the same device stops the older session
  // and fewer than three would be left running.
  for (const char* device : {"d1", "d2", "d3"}) {
    const std::string prefix = plan(entityId, bodyForDevice(device));
    ASSERT_EQ(call("GET", prefix + "media.m3u8").code(), 200);
    // The folder's path is noted while the session can still be looked up; after the shutdown it
    // is needed to check that the folder was removed.
    dirs.push_back(session(entityId, prefix)->outputDir());
  }
  EXPECT_EQ(server_->playback().sessions().runningProcesses(), 3u);
  // The capture starts right before the shutdown, so the lines checked below come from the stop
  // and not from the start of the sessions.
  testing::LogCapture log;
  server_->Shutdown();
  // The processes ended within the registry's own bound on the shutdown's
  // wait: the shutdown did not have to give up on them.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("playback shutdown timed out"), std::string::npos) << line;
  }
  EXPECT_EQ(server_->playback().sessions().runningProcesses(), 0u);
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(PlaybackHLSTest, AssetsOfASession) {
  startServer(slowFFmpeg());
  const std::string entityId = addFilm("Movie.mkv").first;
  const std::string prefix = plan(entityId);

  {
    SCOPED_TRACE("bad names answer 400 before anything starts");
    // The names cover a leading dot, a leading dash, the parent folder, and an encoded space,
    // slash and backslash. The encoded slash matters because "a%2Fb" decodes to "a/b", which would
    // name a file in another folder.
    for (const std::string name : {".m3u8", "-x", "a%20b", "..", "a%2Fb", "a%5Cb"}) {
      SCOPED_TRACE(name);
      auto w = call("GET", prefix + name);
      EXPECT_EQ(w.code(), 400);
      EXPECT_EQ(errorOf(w), "invalid playback asset");
    }
    EXPECT_FALSE(fs::exists(tools_ + "/runs.log"));
  }

  auto get = call("GET", prefix + "master.m3u8");
  ASSERT_EQ(get.code(), 200) << get.body();
  EXPECT_EQ(get.header().Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(get.header().Get("Cache-Control"), "no-store");
  // Both playlist names answer with the same list, so a client may ask for either.
  EXPECT_EQ(call("GET", prefix + "media.m3u8").body(), get.body());
  auto head = call("HEAD", prefix + "master.m3u8");
  EXPECT_EQ(head.code(), 200);
  // HEAD announces the length GET would send, but sends no body.
  EXPECT_EQ(head.header().Get("Content-Length"), std::to_string(get.body().size()));
  EXPECT_EQ(head.body(), "");

  auto token = call("GET", prefix + "master.m3u8?access_token=a+b%2B");
  // The token is copied to the segment lines exactly as it came. Decoding it would turn "a+b%2B"
  // into "a b+", and a segment request carrying that text would no longer hold the same token.
  EXPECT_NE(token.body().find("\nseg-000000.m4s?access_token=a+b%2B\n"), std::string::npos)
      << token.body();

  auto seg = call("GET", prefix + "seg-000000.m4s");
  EXPECT_EQ(seg.code(), 200);
  EXPECT_EQ(seg.body(), "segment");
  EXPECT_EQ(seg.header().Get("Content-Type"), "video/iso.segment");
  // A segment may be kept by the client for good, while the playlist above is marked no-store and
  // is fetched afresh.
  EXPECT_EQ(seg.header().Get("Cache-Control"), "private, max-age=31536000, immutable");
  // The 12 s film lists three segments; one past them is not waited for.
  EXPECT_EQ(call("GET", prefix + "seg-000003.m4s").code(), 404);
  EXPECT_EQ(call("GET", prefix + "init.mp4").code(), 404);
  // A folder or a link in the working folder is no asset.
  const std::string dir = session(entityId, prefix)->outputDir();
  fs::create_directory(dir + "/seg-000009.m4s");
  fs::create_symlink(base_ + "/library.db", dir + "/seg-000010.m4s");
  EXPECT_EQ(call("GET", prefix + "seg-000009.m4s").code(), 404);
  EXPECT_EQ(call("GET", prefix + "seg-000010.m4s").code(), 404);

  // The added letter lengthens the session id, so "/playback/e/s/" becomes
  // "/playback/e/sx/master.m3u8" and names a session that does not exist.
  EXPECT_EQ(call("GET", prefix.substr(0, prefix.size() - 1) + "x/master.m3u8").code(), 404);
  // A direct-play session has no assets.
  auto direct = call("POST", "/api/items/" + entityId + "/playback-info",
                     R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video"}]}})");
  ASSERT_EQ(direct.code(), 200) << direct.body();
  const std::string id(base::ParseJson(direct.body())->as_object().at("playSessionId").as_string());
  auto w = call("GET", "/playback/" + entityId + "/" + id + "/master.m3u8");
  // The session exists, so the answer is a conflict and not the 404 given for an unknown one.
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "direct-play sessions have no generated assets");
}

// A transcode's playlist lists its whole length before the transcoder has
// written it: a player starts at the beginning and never at a live end. A
// request for a listed segment waits until the transcoder writes it, and
// once the transcoder has ended without it, the answer is 404 at once.
TEST_F(PlaybackHLSTest, ATranscodeAnnouncesItsWholeLengthAndWaitsForItsSegments) {
  // Writes its first segment and a growing playlist as ffmpeg does, then
  // the second segment once the file "go" exists, then exits.
  const std::string go = tools_ + "/go";
  // The script's own playlist names one segment and is not rewritten. After that it checks for the
  // "go" file every 0.05 s, which lets the test decide when the second segment appears. The third
  // segment is never written.
  startServer(writeScript(
      tools_, "stepping-ffmpeg",
      probeAnswers(tools_, false) +
          "for last; do :; done\ndir=$(dirname \"$last\")\n"
          "printf 'first' > \"$dir/seg-000000.m4s\"\n"
          "printf '#EXTM3U\\n#EXT-X-VERSION:7\\n#EXT-X-MEDIA-SEQUENCE:0\\n#EXTINF:4.000000,\\n"
          "seg-000000.m4s\\n' > \"$last\"\n"
          "while [ ! -e '" +
          go +
          "' ]; do sleep 0.05; done\n"
          "printf 'second' > \"$dir/seg-000001.m4s\"\nexit 0\n"));
  const std::string entityId = addFilm("Movie.mkv").first;  // 12 s
  const std::string prefix = plan(entityId);

  auto playlist = call("GET", prefix + "master.m3u8");
  ASSERT_EQ(playlist.code(), 200) << playlist.body();
  EXPECT_EQ(playlist.body(), playback::playbackWholePlaylist(12));
  // The session is kept to watch its fetch counter and its end.
  auto s = session(entityId, prefix);
  ASSERT_NE(s, nullptr);
  // Every request after the first gets the same whole list.
  EXPECT_EQ(call("GET", prefix + "media.m3u8").body(), playlist.body());

  ResponseRecorder second;
  // The segment is listed but not yet written, so this request blocks and needs a thread of its
  // own.
  std::thread waiter([&] { second = call("GET", prefix + "seg-000001.m4s"); });
  // The request is waiting (it counts as fetched) before the segment is
  // written.
  EXPECT_TRUE(testing::WaitUntil([&] { return s->lastFetchedSegment() == 1; }));
  // Creating the file ends the script's loop; it then writes the second segment and exits.
  std::ofstream(go) << "go";
  waiter.join();
  EXPECT_EQ(second.code(), 200) << second.body();
  EXPECT_EQ(second.body(), "second");

  // The end has to be seen before the next request: while the transcoder runs, a missing listed
  // segment is waited for, and the 404 below is due to the transcoder being gone.
  ASSERT_TRUE(s->done().WaitFor(60s)) << "the stand-in exits once it wrote the second segment";
  auto never = call("GET", prefix + "seg-000002.m4s");
  EXPECT_EQ(never.code(), 404) << never.body();
  // A segment written earlier is still served after the transcoder has exited.
  EXPECT_EQ(call("GET", prefix + "seg-000000.m4s").body(), "first");
}

// The first and third plans share the device "tv", and the phone's plan lies between them. Just
// the first may be stopped, which shows that sessions are replaced by device and not by film.
TEST_F(PlaybackHLSTest, NewPlanOfTheSameDeviceStopsTheOlderOne) {
  startServer(slowFFmpeg());
  const std::string entityId = addFilm("Movie.mkv").first;
  const std::string first = plan(entityId);
  ASSERT_EQ(call("GET", first + "master.m3u8").code(), 200);
  const std::string otherDevice = plan(entityId, bodyForDevice("phone"));
  // Planning alone stops the older session; the new one has not requested an asset yet. Neither
  // remaining session has a process, so the count can fall to 0.
  const std::string second = plan(entityId);
  EXPECT_EQ(session(entityId, first), nullptr);
  EXPECT_NE(session(entityId, otherDevice), nullptr);
  EXPECT_NE(session(entityId, second), nullptr);
  // The stopped transcoder is counted out once its exit has been handled.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return server_->playback().sessions().runningProcesses() == 0; }));
  // The event must match in both session and reason, so a stop of another session does not satisfy
  // the test.
  bool stopped = false;
  for (const auto& e : events("playback_session_stop")) {
    stopped |= e.fields.at("session").as_string() == sessionOf(first) &&
               e.fields.at("reason").as_string() == "client_stop";
  }
  EXPECT_TRUE(stopped);
}

// With a cap of 1, both plans succeed because a plan takes no process slot. The first asset
// request of a session takes it, and the second session is refused there.
TEST_F(PlaybackHLSTest, AtTheCapAStartAnswers503UntilAProcessEnds) {
  startServer(slowFFmpeg(), 1);
  const std::string entityId = addFilm("Movie.mkv").first;
  const std::string running = plan(entityId, bodyForDevice("d1"));
  const std::string waiting = plan(entityId, bodyForDevice("d2"));
  ASSERT_EQ(call("GET", running + "master.m3u8").code(), 200);
  auto refused = call("GET", waiting + "master.m3u8");
  EXPECT_EQ(refused.code(), 503);
  EXPECT_EQ(refused.header().Get("Retry-After"), "5");
  auto s = session(entityId, waiting);
  ASSERT_NE(s, nullptr) << "a refused start keeps its session";
  // The refused session is back at "created", so the client can repeat the same URL after the time
  // in Retry-After and needs no new plan.
  EXPECT_EQ(s->state(), "created");

  ASSERT_EQ(call("DELETE", "/api/play-sessions/" + entityId + "/" + sessionOf(running)).code(),
            204);
  // There is no wait after the DELETE: the slot has to be free by the time the stop has been
  // answered.
  EXPECT_EQ(call("GET", waiting + "master.m3u8").code(), 200);
}

TEST_F(PlaybackHLSTest, AStopLogsAsAStopAndAFailureAsAFailure) {
  // A stand-in that writes its playlist and then, like ffmpeg, exits with
  // status 255 when it is terminated, or by itself after $1 seconds.
  auto standIn = [&](const std::string& name, const std::string& lifetime) {
    // The sleep runs in the background and the shell waits for it, because a shell runs a trap
    // during wait at once but would put it off until a foreground command ended. Both ways out
    // give status 255, so the status cannot tell a stop from a failure.
    return writeScript(
        tools_, name,
        probeAnswers(tools_, false) +
            "for last; do :; done\ndir=$(dirname \"$last\")\n"
            "printf 'segment' > \"$dir/seg-000000.m4s\"\n"
            "printf '#EXTM3U\\n#EXT-X-VERSION:7\\n#EXTINF:4.000000,\\nseg-000000.m4s\\n' > "
            "\"$last\"\ntrap 'exit 255' TERM\nsleep " +
            lifetime + " &\nwait\nexit 255\n");
  };
  // The log must hold wantLog for the case's session, and unwantedLog may not appear in a captured
  // line.
  struct Case {
    const char* name;
    std::string lifetime;
    bool stopByClient;
    const char* wantLog;
    const char* unwantedLog;
  };
  const Case cases[] = {
      {"stopped by its client", "300", true, "ffmpeg stopped", "ffmpeg ended"},
      {"failing by itself", "0.2", false, "ffmpeg ended: exit status 255", "ffmpeg stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Each case has its own script and film names, so the second does not reuse the first one's
    // files.
    startServer(standIn(std::string("ffmpeg-") + (c.stopByClient ? "a" : "b"), c.lifetime));
    const std::string entityId = addFilm(std::string("Movie-") + c.name + ".mkv").first;
    const std::string prefix = plan(entityId);
    ASSERT_EQ(call("GET", prefix + "master.m3u8").code(), 200);
    if (c.stopByClient) {
      ASSERT_EQ(call("DELETE", "/api/play-sessions/" + entityId + "/" + sessionOf(prefix)).code(),
                204);
    }
    // The exit is handled after the DELETE or the playlist has been answered, so the log is read
    // once the process has been counted out.
    EXPECT_TRUE(testing::WaitUntil([&] {
      return server_->playback().sessions().runningProcesses() == 0;
    })) << server_->playback().sessions().runningProcesses()
        << " processes still running";
    ASSERT_EQ(server_->playback().sessions().runningProcesses(), 0u);
    bool wanted = false;
    for (const std::string& line : log.lines()) {
      if (line.find("playback session " + sessionOf(prefix) + ": " + c.wantLog) !=
          std::string::npos) {
        wanted = true;
      }
      EXPECT_EQ(line.find(c.unwantedLog), std::string::npos) << line;
    }
    EXPECT_TRUE(wanted) << c.wantLog;
    // The server goes before this case's log capture does, and before the next case starts its
    // own.
    server_.reset();
  }
}

// The real ffmpeg's output is read back over a real connection by ffprobe and ffmpeg acting as
// players, with a token in the URL that the segment requests have to carry on.
TEST_F(PlaybackHLSTest, ServedPlaylistWithTokenPlaysCompletely) {
  if (!haveMediaTools()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  startServer(playback::testing::kFFmpegPath);
  const std::string entityId = addClip();
  const std::string prefix = plan(entityId);
  HTTPServerOptions opts;
  // Port 0 lets the system choose a free port, and Addr() below supplies the address for the URL.
  opts.addr = "127.0.0.1:0";
  auto http = HTTPServer::Listen(opts, handler_);
  ASSERT_TRUE(http) << http.error().message();
  const std::string url = "http://" + (*http)->Addr() + prefix + "master.m3u8?access_token=t%20k";

  // This request starts the transcode. Waiting for its end keeps the encoder's speed out of the
  // checks that follow.
  ASSERT_EQ(call("GET", prefix + "master.m3u8").code(), 200);
  auto s = session(entityId, prefix);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->done().WaitFor(600s)) << "the 12 s clip is transcoded";
  EXPECT_EQ(s->state(), "finished");

  auto probe = proc::Run(ctx_, command(playback::testing::kFFprobePath,
                                       {"-v", "error", "-show_entries",
                                        "stream=codec_name:format=duration", "-of", "json", url}));
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_FALSE(probe->exit) << probe->err;
  auto json = base::ParseJson(probe->out);
  ASSERT_TRUE(json && json->is_object()) << probe->out;
  std::vector<std::string> codecs;
  for (const auto& st : json->as_object().at("streams").as_array()) {
    codecs.emplace_back(st.as_object().at("codec_name").as_string());
  }
  // The clip's sound is AC-3, so finding AAC shows that the audio was transcoded and not copied.
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
  const double duration =
      std::stod(std::string(json->as_object().at("format").as_object().at("duration").as_string()));
  // The half second of tolerance leaves room for frame and segment rounding, yet losing one 4 s
  // segment would fail.
  EXPECT_NEAR(duration, 12, 0.5);

  // Decoding to the null output reads the stream to its end. At log level "error" ffmpeg prints
  // problems alone, so the empty error text checked below means that nothing was missing or
  // damaged.
  auto decode = proc::Run(
      ctx_, command(playback::testing::kFFmpegPath, {"-v", "error", "-i", url, "-f", "null", "-"}));
  ASSERT_TRUE(decode) << decode.error().message();
  EXPECT_FALSE(decode->exit);
  EXPECT_EQ(decode->err, "");
  (void)(*http)->Shutdown(1s);
}

}  // namespace
}  // namespace orvane::server
