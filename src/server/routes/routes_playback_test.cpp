// The playback-info endpoint, the session endpoints and the stream route's
// session handling, through the Server's route table over a real catalogue
// on a temporary file and real local files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.h"
#include "base/json.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "playback/plan.h"
#include "playback/testing/media_fixtures.h"
#include "server/http/session_context.h"
#include "server/routes/routes_playback.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::WithSession;
using routes::kMaxPlaybackPlanBody;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// A device that plays MKV with H.264 and AC-3 directly and takes HLS.
constexpr const char* kDirectBody =
    R"({"deviceId":"tv","deviceProfile":{"id":"web",)"
    R"("directPlayProfiles":[{"mediaType":"video","containers":["mkv"],)"
    R"("videoCodecs":["h264"],"audioCodecs":["ac3"]}],)"
    R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
    R"("videoCodec":"h264","audioCodec":"aac"}]}})";
// The same device without direct play of MKV: a generated plan.
constexpr const char* kGeneratedBody =
    R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","containers":["mp4"]}],)"
    R"("transcodingProfiles":[{"mediaType":"video","protocol":"hls","container":"mp4",)"
    R"("videoCodec":"h264","audioCodec":"aac"}]}})";

// Each test gets its own library of films and starts the server itself, because the tool paths
// differ from test to test. Requests go straight into the handler, and time moves only when a test
// advances clock_.
class PlaybackRoutesTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openLibrary("movies", "Movies", "Films", "films"));
  }

  // Must run before call() or planOf(), since it sets handler_. An empty ffmpeg path leaves the
  // server without generated playback, which RequestErrors relies on for its 501.
  void startServer(std::string ffmpeg, std::string ffprobe = "") {
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFmpeg = std::move(ffmpeg);
    opts.FFprobe = std::move(ffprobe);
    opts.MediaCacheDir = base_ + "/hls-cache";
    // The server reads the test's clock, so renewal times can be compared exactly and the idle
    // limit is reached without waiting.
    opts.Clock = &clock_;
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    // Requests from call() carry no user session; the wrapper makes them count as the console's.
    handler_ = testing::AsConsole(server_->Handler());
  }

  // A film with one file at base/films/name holding content; its stored
  // streams (H.264 1080p, AC-3 5.1) carry durationMs each.
  std::pair<std::string, std::string> addFilm(const std::string& name,
                                              const std::string& content,
                                              int64_t durationMs = 12000) {
    const std::string path = base_ + "/films/" + name;
    // Empty content writes no file, so a clip already made at this path is not overwritten; the
    // stored size is then 0.
    if (!content.empty()) std::ofstream(path, std::ios::binary) << content;
    core::Entity e;
    e.type = "movies.movie";
    e.modeId = "movies";
    e.canonicalName = fs::path(name).stem().string();
    auto id = store_->catalog().UpsertEntity(e);
    EXPECT_TRUE(id) << id.error().message();
    core::File f;
    f.libraryId = libraryId_;
    f.uri = storage::FileURI(path);
    f.path = path;
    // Drops the dot, "Movie.mkv" giving "mkv". The name must have an extension, as substr(1) of an
    // empty string throws.
    f.extension = fs::path(name).extension().string().substr(1);
    f.size = static_cast<int64_t>(content.size());
    f.scanStatus = "scanned";
    auto fileId = store_->catalog().UpsertFile(f);
    EXPECT_TRUE(fileId) << fileId.error().message();
    // The call returns an error value that is false on success, hence EXPECT_FALSE.
    EXPECT_FALSE(store_->catalog().LinkFileEntity(*fileId, *id, ""));
    // A negative duration stores no stream rows at all, while 0 stores rows without a usable
    // length. The probing test needs the two cases apart.
    if (durationMs >= 0) storeClipStreams(*fileId, durationMs);
    return {*id, *fileId};
  }

  ResponseRecorder call(const std::string& method, const std::string& target,
                        std::string body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    handler_(w, r);
    return w;
  }

  // Asks for a plan that is expected to succeed; tests of refused requests use call() instead.
  // Each call registers a session as a side effect.
  base::JsonObject planOf(const std::string& entityId, const char* body = kDirectBody) {
    auto w = call("POST", "/api/items/" + entityId + "/playback-info", body);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto parsed = base::ParseJson(w.body());
    EXPECT_TRUE(parsed && parsed->is_object()) << w.body();
    // The checks above do not stop the test, so a bad body yields an empty object here instead of
    // a dereferenced failure.
    return parsed && parsed->is_object() ? parsed->as_object() : base::JsonObject();
  }

  // Gives "" for a body that is not a JSON object as well as for one without "error", so a
  // comparison with the wanted text fails instead of crashing.
  static std::string errorOf(const ResponseRecorder& w) {
    auto parsed = base::ParseJson(w.body());
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains("error")) return "";
    return std::string(parsed->as_object().at("error").as_string());
  }

  std::vector<std::string> streamEventKinds() {
    std::vector<std::string> out;
    for (const auto& e : server_->shared().events.streamEvents()) out.push_back(e.kind);
    return out;
  }
  testing::FakeScanClock clock_{*base::ParseRFC3339("2026-03-04T05:06:07Z")};
};

// Follows one session from its plan through streaming, status, heartbeat and stop, then compares
// the recorded events and the activity entry with those steps.
TEST_F(PlaybackRoutesTest, DirectPlaySessionLifeCycle) {
  startServer("");
  std::string content(1000, 'x');
  auto [entityId, fileId] = addFilm("Movie.mkv", content);
  auto plan = planOf(entityId);
  EXPECT_EQ(plan["playMethod"].as_string(), "direct_play");
  EXPECT_EQ(base::SerializeJson(plan["reasons"]), R"([{"code":"direct_profile_match"}])");
  EXPECT_EQ(plan["fileId"].as_string(), fileId);
  EXPECT_EQ(plan["deviceId"].as_string(), "tv");
  const std::string session(plan["playSessionId"].as_string());
  const std::string url(plan["url"].as_string());
  EXPECT_EQ(url, "/stream/" + entityId + "?playSessionId=" + session);

  // The plan's URL serves the file's bytes with ranges.
  auto range = call("GET", url, "", {{"Range", "bytes=100-199"}});
  // Both ends of a byte range are included, so 100-199 is 100 bytes; the "complete" event below
  // must report the same count.
  EXPECT_EQ(range.code(), 206);
  EXPECT_EQ(range.body(), content.substr(100, 100));
  // An invented session id and a real one under another entity get the same 404, so the id alone
  // opens nothing.
  EXPECT_EQ(call("GET", "/stream/" + entityId + "?playSessionId=invented").code(), 404);
  EXPECT_EQ(call("GET", "/stream/other?playSessionId=" + session).code(), 404);

  const std::string sessionPath = "/api/play-sessions/" + entityId + "/" + session;
  // The stream was served at 05:06:07 and the clock now stands at 05:06:17. The later time would
  // show up in lastActivity if reading the status renewed the session.
  clock_.Advance(10s);
  auto status = call("GET", sessionPath);
  ASSERT_EQ(status.code(), 200) << status.body();
  auto st = base::ParseJson(status.body())->as_object();
  EXPECT_EQ(st["state"].as_string(), "created");
  EXPECT_EQ(st["profileId"].as_string(), "default");
  // The stream request renewed the session; the status read does not.
  EXPECT_EQ(st["lastActivity"].as_string(), "2026-03-04T05:06:07Z");

  clock_.Advance(10s);
  // The clock is at 05:06:27, 20 s after the start, and the heartbeat must move lastActivity
  // there. Its body is no JSON, which must not matter.
  auto beat = call("POST", sessionPath + "/heartbeat", "ignored");
  ASSERT_EQ(beat.code(), 200) << beat.body();
  EXPECT_EQ(base::ParseJson(beat.body())->as_object()["lastActivity"].as_string(),
            "2026-03-04T05:06:27Z");
  EXPECT_EQ(call("GET", "/api/play-sessions/other/" + session).code(), 404);

  EXPECT_EQ(call("DELETE", sessionPath).code(), 204);
  // A second stop finds nothing and says so, and the heartbeat and the stream URL must be dead
  // from then on too.
  auto again = call("DELETE", sessionPath);
  EXPECT_EQ(again.code(), 404);
  EXPECT_EQ(errorOf(again), "file does not exist");
  EXPECT_EQ(call("POST", sessionPath + "/heartbeat").code(), 404);
  EXPECT_EQ(call("GET", url).code(), 404);

  auto kinds = streamEventKinds();
  // Each kind appears once although several requests were refused in between, so the 404 answers
  // must add no events.
  const std::vector<std::string> want = {"playback_plan", "decision", "range", "complete",
                                         "playback_session_stop"};
  EXPECT_EQ(kinds, want);
  const auto events = server_->shared().events.streamEvents();
  // Must hold before the events are read by index, since an index past the end is undefined.
  ASSERT_EQ(events.size(), want.size());
  EXPECT_EQ(events[2].fields.at("range").as_string(), "bytes=100-199");
  EXPECT_EQ(events[3].fields.at("status").as_int64(), 206);
  EXPECT_EQ(events[3].fields.at("bytes").as_int64(), 100);
  EXPECT_EQ(events[4].fields.at("reason").as_string(), "client_stop");

  // The activity shows the plan being played.
  auto activity = server_->shared().activity.activitySnapshot(clock_.Now());
  // The entry is still listed although the session has been stopped, as the clock has not moved
  // since.
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].decision, "direct_play");
  EXPECT_EQ(activity[0].delivery, "http");
  // Comes from the stored stream rows that addFilm wrote; the file itself holds only the letter x.
  EXPECT_EQ(activity[0].quality, "1080p");
}

// Sends one faulty request after another and checks status and message, then makes sure that none
// of them registered a session.
TEST_F(PlaybackRoutesTest, RequestErrors) {
  startServer("");
  auto [entityId, fileId] = addFilm("Movie.mkv", "x");
  // Gives the table a file id that exists but belongs to another film, which must be answered like
  // an unknown one.
  auto [otherId, otherFile] = addFilm("Other.mkv", "y");
  const std::string target = "/api/items/" + entityId + "/playback-info";
  struct ErrCase {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // A body that cannot be read as a request gets 400, a readable one that cannot be planned mostly
  // 422. Where a case adds a member to a stock body, the + 1 skips that body's opening brace:
  // {"startPositionSec":-1, is followed directly by "deviceId":"tv".
  const std::vector<ErrCase> cases = {
      {"misspelt member", R"({"maxHieght":720})", 400,
       "invalid playback plan request: json: unknown member maxHieght"},
      {"unknown nested member",
       R"({"deviceProfile":{"directPlayProfiles":[{"mediaType":"video","codec":"h264"}]}})", 400,
       "invalid playback plan request: deviceProfile: directPlayProfiles: json: unknown member "
       "codec"},
      {"empty body", "", 400, ""},
      {"body over 1 MiB", std::string(kMaxPlaybackPlanBody + 1, ' '), 400,
       "invalid playback plan request: request body too large"},
      {"no device profile", "{}", 422, "device profile has no playback capabilities"},
      {"empty device profile", R"({"deviceProfile":{}})", 422,
       "device profile has no playback capabilities"},
      {"file of another entity",
       std::string(R"({"fileId":")") + otherFile + R"(","deviceProfile":{}})", 404,
       "sql: no rows in result set"},
      {"embedded track id as external", R"({"audioTrackId":"0","deviceProfile":{}})", 400,
       "unknown external audio track"},
      {"no such sidecar", R"({"audioTrackId":"sidecar-audio-7","deviceProfile":{}})", 422,
       "external audio track not found"},
      {"negative start",
       std::string(R"({"startPositionSec":-1,)") + (kDirectBody + 1), 422,
       "startPositionSec must be non-negative"},
      {"generated plan without ffmpeg", kGeneratedBody, 501,
       "generated playback is unavailable because FFmpeg is not configured"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = call("POST", target, tc.body);
    EXPECT_EQ(w.code(), tc.status) << w.body();
    // An empty wanted text means that only the prefix is compared, which leaves the rest of the
    // message open.
    if (tc.error.empty()) {
      EXPECT_TRUE(errorOf(w).starts_with("invalid playback plan request: ")) << errorOf(w);
    } else {
      EXPECT_EQ(errorOf(w), tc.error);
    }
  }
  EXPECT_EQ(call("POST", "/api/items/nope/playback-info", kDirectBody).code(), 404);
  // Blank track ids and file ids are no choice at all.
  auto blanks = call("POST", target,
                     std::string(R"({"audioTrackId":"  ","fileId":" ",)") + (kDirectBody + 1));
  EXPECT_EQ(blanks.code(), 200) << blanks.body();
  // No failed request left a session behind.
  EXPECT_EQ(server_->playback().sessions().size(), 1u);
}

// Requests plans and one direct stream but no playback asset, so the session limits are tested
// without a playlist request that would start a transcoder.
TEST_F(PlaybackRoutesTest, GeneratedSessionsAndLimits) {
  startServer("/usr/bin/ffmpeg");
  auto [entityId, fileId] = addFilm("Movie.mkv", "x");
  auto first = planOf(entityId, kGeneratedBody);
  // kGeneratedBody names no device, so both plans count as coming from the same one and the second
  // takes the place of the first.
  auto second = planOf(entityId, kGeneratedBody);
  EXPECT_EQ(first["playMethod"].as_string(), "direct_stream");
  EXPECT_NE(first["playSessionId"], second["playSessionId"]);
  EXPECT_EQ(first["url"].as_string(), "/playback/" + entityId + "/" +
                                          std::string(first["playSessionId"].as_string()) +
                                          "/master.m3u8");
  // A generated session owns no direct source.
  auto conflict = call("GET", "/stream/" + entityId + "?playSessionId=" +
                                  std::string(second["playSessionId"].as_string()));
  // The session is known but of the wrong kind, which is 409 rather than 404. The second plan's id
  // is used because the first session is gone by now.
  EXPECT_EQ(conflict.code(), 409);
  EXPECT_EQ(errorOf(conflict), "play session does not own a direct source");

  // The second plan of the same device replaced the first.
  EXPECT_EQ(server_->playback().sessions().size(), 1u);

  // At most 64 sessions per profile; the 65th registers nothing. Each plan
  // comes from a device of its own, or it would replace the one before.
  auto onDevice = [](int i) {
    // Puts a device id in front of the stock body: for i = 3 the text starts
    // {"deviceId":"d3","deviceProfile": and the + 1 drops the second opening brace.
    return std::string(R"({"deviceId":"d)") + std::to_string(i) + "\"," + (kGeneratedBody + 1);
  };
  // One session without a device id is left from above, so 63 more, d1 to d63, reach the limit of
  // 64 and d64 is the one refused.
  for (int i = 1; i < 64; ++i) planOf(entityId, onDevice(i).c_str());
  auto refused = call("POST", "/api/items/" + entityId + "/playback-info", onDevice(64));
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(errorOf(refused), "too many playback sessions");
  // Still 64: the refused request must neither be stored nor push out an older session.
  EXPECT_EQ(server_->playback().sessions().size(), 64u);

  // The idle limit ends them all; shutdown closes the registry.
  clock_.Advance(90s);
  EXPECT_EQ(server_->playback().sessions().size(), 0u);
  // Succeeds because the idle sessions no longer count towards the limit. It also leaves one live
  // session for the shutdown to end.
  planOf(entityId, kGeneratedBody);
  server_->Shutdown();
  auto closed = call("POST", "/api/items/" + entityId + "/playback-info", kDirectBody);
  // After the shutdown a plan is refused with 503, even a direct-play one that needs no ffmpeg,
  // and the session made just before is gone.
  EXPECT_EQ(closed.code(), 503);
  EXPECT_EQ(errorOf(closed), "playback service is shutting down");
  EXPECT_EQ(server_->playback().sessions().size(), 0u);
}

// Fails a session by hand with a server path in its error, then compares what an owner and a
// member read from the same status endpoint.
TEST_F(PlaybackRoutesTest, OnlyOwnersReadWhatFFmpegWrote) {
  startServer("");
  auto [entityId, fileId] = addFilm("Movie.mkv", "x");
  for (const char* role : {"owner", "member"}) {
    core::User u;
    u.id = std::string(role) + "-1";
    u.displayName = u.id;
    u.role = role;
    ASSERT_TRUE(store_->household().CreateUser(ctx_, u));
    // Both users get the same rights on the same library, so a difference in the answers below can
    // only come from the role.
    core::LibraryGrant g;
    g.libraryId = libraryId_;
    g.canView = true;
    g.canPlay = true;
    ASSERT_TRUE(store_->household().ReplaceLibraryGrants(ctx_, u.id, {g}));
  }
  // Sends the request with a user's session and a remote address, where call() sets neither.
  auto as = [&](const std::string& userId, const std::string& method, const std::string& target,
                std::string body = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    r.remoteAddr = "192.0.2.7:4000";
    r.ctx = WithSession(r.ctx, auth::Session{.id = "s-" + userId, .userId = userId});
    handler_(w, r);
    return w;
  };
  for (const std::string user : {"owner-1", "member-1"}) {
    SCOPED_TRACE(user);
    auto made = as(user, "POST", "/api/items/" + entityId + "/playback-info", kDirectBody);
    ASSERT_EQ(made.code(), 200) << made.body();
    const std::string id(base::ParseJson(made.body())->as_object()["playSessionId"].as_string());
    const std::string path = "/api/play-sessions/" + entityId + "/" + id;
    auto before = as(user, "GET", path);
    ASSERT_EQ(before.code(), 200) << before.body();
    // The registry's lookup needs the profile id along with session and entity, and the status
    // answer is where the test learns it.
    const std::string profile(base::ParseJson(before.body())->as_object()["profileId"].as_string());
    auto s = server_->playback().sessions().lookup(id, entityId, profile);
    ASSERT_NE(s, nullptr);
    // Returns an error value that is false on success. No process runs: the test plays its part by
    // appending output and reporting the exit itself.
    ASSERT_FALSE(server_->playback().sessions().beginPlaybackProcess(s));
    // The path stands in the collected output and in the final error, because a status can show it
    // through either "stderrTail" or "error".
    s->appendStderr("Error opening input /srv/private/Movie.mkv\n");
    server_->playback().sessions().finishPlaybackProcess(
        s, base::errorf("ffmpeg: exit status 1: Error opening input /srv/private/Movie.mkv"));

    auto st = base::ParseJson(as(user, "GET", path).body())->as_object();
    EXPECT_EQ(st["state"].as_string(), "failed");
    if (user == "owner-1") {
      EXPECT_EQ(st["error"].as_string(),
                "ffmpeg: exit status 1: Error opening input /srv/private/Movie.mkv");
      // The tail comes back without the newline that was appended.
      EXPECT_EQ(st["stderrTail"].as_string(), "Error opening input /srv/private/Movie.mkv");
    } else {
      // A fixed sentence replaces the error and the output member is missing altogether, so no
      // server path reaches a member.
      EXPECT_EQ(st["error"].as_string(), "playback failed");
      EXPECT_FALSE(st.contains("stderrTail"));
      // Another profile's session is not there for the member at all.
      EXPECT_EQ(as(user, "GET", "/api/play-sessions/" + entityId + "/nope").code(), 404);
    }
  }
}

// A stand-in ffprobe that counts its runs in a file beside it and reports
// a 12 s film.
std::string writeCountingFFprobe(const std::string& dir) {
  const std::string path = dir + "/ffprobe";
  // The temporary stream closes with this statement, before the script is made executable and run;
  // Linux refuses to execute a file that is open for writing. The folder stands in single quotes
  // in the script, so its name must not contain one. The quoted 'EOF' keeps the shell from
  // expanding anything in the JSON.
  std::ofstream(path) << "#!/bin/sh\n"
                         "echo run >> '" << dir << "/runs'\n"
                         "cat <<'EOF'\n"
                         R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264",)"
                         R"("width":1920,"height":1080,"duration":"12.000"},)"
                         R"({"index":1,"codec_type":"audio","codec_name":"ac3","channels":6,)"
                         R"("duration":"12.000"}],"format":{"duration":"12.0","format_name":"matroska,webm"}})"
                         "\nEOF\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Counts the lines the script has appended. A missing file gives 0, because getline fails at once
// on a stream that did not open.
int runsIn(const std::string& dir) {
  std::ifstream in(dir + "/runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Uses three films to tell the cases apart: rows with durations, rows with zero durations and no
// rows. The run count is cumulative, so it must read 0, then 1, still 1 after the repeat, and
// finally 2.
TEST_F(PlaybackRoutesTest, ProbesOnlyWithoutStoredDurations) {
  // The script and its count lie outside the films folder, so they are not among the library's
  // files.
  fs::create_directories(base_ + "/tools");
  startServer("", writeCountingFFprobe(base_ + "/tools"));
  auto [stored, storedFile] = addFilm("Stored.mkv", "x");
  auto [zero, zeroFile] = addFilm("Zero.mkv", "x", 0);
  auto [bare, bareFile] = addFilm("Bare.mkv", "x", -1);

  planOf(stored);
  EXPECT_EQ(runsIn(base_ + "/tools"), 0);
  // Stored rows whose durations are all zero are probed once; the probe's
  // rows serve the next plan.
  auto plan = planOf(zero);
  EXPECT_EQ(runsIn(base_ + "/tools"), 1);
  // The stored rows say 0, so the 12 can only come from the script's answer.
  EXPECT_DOUBLE_EQ(plan["durationSec"].to_number<double>(), 12);
  planOf(zero);
  EXPECT_EQ(runsIn(base_ + "/tools"), 1);
  // A film without any stream row is probed too.
  plan = planOf(bare);
  EXPECT_EQ(runsIn(base_ + "/tools"), 2);
  EXPECT_EQ(plan["playMethod"].as_string(), "direct_play");
}

// With neither stream rows nor a probe, planning must still succeed and go by the container alone.
TEST_F(PlaybackRoutesTest, FailedProbePlansFromStoredRows) {
  startServer("");  // no ffprobe
  auto [bare, bareFile] = addFilm("Bare.mkv", "x", -1);
  auto plan = planOf(bare);
  EXPECT_EQ(plan["playMethod"].as_string(), "direct_play");
  // Compares the whole serialised list, so the order counts too: the note about missing metadata
  // comes before the match.
  EXPECT_EQ(base::SerializeJson(plan["reasons"]),
            R"([{"code":"stream_metadata_missing","detail":"using a conservative container-only direct-play check"},{"code":"direct_profile_match"}])");
}

// Runs the real tools on generated clips, so probing and the discovery of an audio file beside the
// film are tested together; without the tools it is skipped.
TEST_F(PlaybackRoutesTest, ExternalAudioTrackOfARealClip) {
  if (!playback::testing::haveMediaTools()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  startServer(playback::testing::kFFmpegPath, playback::testing::kFFprobePath);
  const std::string dir = base_ + "/films";
  ASSERT_FALSE(playback::testing::makeClipAt(playback::testing::Clip::kMovieH264Ac3Mkv,
                                             dir + "/Movie.mkv"));
  // The audio file shares the film's stem "Movie" and gets no catalogue row here, so the server
  // has to find it in the folder.
  ASSERT_FALSE(playback::testing::makeClipAt(playback::testing::Clip::kAac6Channel,
                                             dir + "/Movie.de.default.mka"));
  // Empty content leaves the clip just made in place, and -1 stores no stream rows, so the
  // metadata must come from ffprobe.
  auto [entityId, fileId] = addFilm("Movie.mkv", "", -1);

  auto direct = planOf(entityId);
  EXPECT_EQ(direct["playMethod"].as_string(), "direct_play");
  // Only a lower bound, since the length is measured from a real clip and need not be a round
  // number.
  EXPECT_GT(direct["durationSec"].to_number<double>(), 11);

  auto w = call("POST", "/api/items/" + entityId + "/playback-info",
                std::string(R"({"audioTrackId":"sidecar-audio-0",)") + (kDirectBody + 1));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto plan = base::ParseJson(w.body())->as_object();
  // Body and film are those of the direct plan above; choosing the outside track is the one
  // change, and it alone turns direct play into packaging.
  EXPECT_EQ(plan["playMethod"].as_string(), "direct_stream");
  EXPECT_EQ(plan["reasons"].as_array()[0].as_object()["code"].as_string(),
            "external_audio_requires_packaging");
  EXPECT_EQ(plan["selection"].as_object()["audioTrackId"].as_string(), "sidecar-audio-0");
  // The outside track is the last entry of the source's streams, and its index of -1 keeps it
  // apart from streams inside the film's file, which count from 0.
  EXPECT_EQ(plan["source"].as_object()["streams"].as_array().back().as_object()["index"],
            -1);
}

}  // namespace
}  // namespace orvane::server
