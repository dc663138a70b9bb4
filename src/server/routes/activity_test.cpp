// The admin activity table: quality labels, the merge and expiry, profile
// names, publication, and the stream route's notes end to end.
#include "server/routes/activity.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/routes/routes_activity.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_mode.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {

using http::Request;
using routes::ActivityOptions;
using routes::ActivityRoutes;
using routes::ActivitySession;
using routes::ActivityTracker;
using routes::genericActivityBitrateKbps;
using routes::genericActivityQuality;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;

// Keeps every "activity" frame.
class ActivityFrames final : public LiveHub {
 public:
  // Filters by topic so that frame counts in the tests are not disturbed by other messages on the
  // same hub. The lock matters because the tracker may publish from any thread.
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    std::lock_guard lk(mu_);
    if (topic == "activity") frames_.push_back(data);
  }
  void CloseAll() override {}
  // Returns a copy, so the caller can read it while later snapshots are still being added. The
  // result is a temporary: callers taking back() from it copy the element within the same
  // statement.
  std::vector<base::JsonValue> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<base::JsonValue> frames_;
};

// Builds a stored stream with bitrate in bit/s and duration in milliseconds. Zeros stand for
// unknown: stream("audio", "mp3", 0, 0, 100000) is 100 seconds of MP3 without a known bitrate. The
// disposition is passed as JSON text, the form in which cover art is marked.
core::FileStream stream(std::string type, std::string codec, int64_t bitrate = 0,
                        int64_t height = 0, int64_t durationMs = 0, std::string disposition = "") {
  core::FileStream s;
  s.streamType = std::move(type);
  s.codec = std::move(codec);
  s.bitrate = bitrate;
  s.height = height;
  s.durationMs = durationMs;
  s.disposition.text = std::move(disposition);
  return s;
}

TEST(ActivityQuality, LabelsAndBitrates) {
  // One row feeds both functions. The size is in bytes, and an expected kbps of 0 means that the
  // bitrate cannot be worked out.
  struct Case {
    std::string name;
    std::string hint;
    std::vector<core::FileStream> streams;
    std::string extension;
    int64_t size;
    std::string quality;
    int64_t kbps;
  };
  // The rows follow the fallback order of the label and the bitrate. A stored 128500 bit/s is
  // 128.5 kbit/s and becomes 129. With no stream bitrate, 4000000 bytes over 100 s of audio are
  // 32000000 bits / 100 s = 320 kbit/s; when a 200 s video stream is present its duration is used
  // instead, giving 160. The codec "avc1" is shown as "H264", and an audio stream with an empty
  // codec as "AUDIO".
  const std::vector<Case> cases = {
      {"1080p video",
       "",
       {stream("video", "h264", 0, 1080), stream("audio", "aac")},
       "mkv",
       0,
       "1080p",
       0},
      {"cover art skipped",
       "",
       {stream("video", "mjpeg", 0, 500, 0, R"({"attached_pic":1})"),
        stream("audio", "flac", 900000)},
       "flac",
       0,
       "FLAC 900 kbps",
       900},
      {"cover art as text",
       "",
       {stream("video", "png", 0, 500, 0, R"({"attached_pic":"True"})"), stream("audio", "")},
       "m4a",
       0,
       "AUDIO",
       0},
      {"video without height", "", {stream("video", "avc1")}, "mp4", 0, "H264", 0},
      {"half rounds away from zero",
       "",
       {stream("audio", "mp3", 128500)},
       "mp3",
       0,
       "MP3 129 kbps",
       129},
      {"no streams", "", {}, " .mkv. ", 0, "MKV", 0},
      {"nothing known", "", {}, "", 0, "Original", 0},
      {"hint wins", "hd", {stream("video", "h264", 0, 720)}, "mkv", 0, "HD", 0},
      {"bitrate from size and audio duration",
       "",
       {stream("audio", "mp3", 0, 0, 100000)},
       "mp3",
       4000000,
       "MP3",
       320},
      {"video duration first",
       "",
       {stream("video", "h264", 0, 480, 200000), stream("audio", "aac", 0, 0, 100000)},
       "mkv",
       4000000,
       "480p",
       160},
      {"size without duration", "", {stream("audio", "mp3")}, "mp3", 4000000, "MP3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the extension and the size matter here: the first is the label's late fallback, the
    // second the source of a computed bitrate.
    core::File f;
    f.extension = c.extension;
    f.size = c.size;
    EXPECT_EQ(genericActivityQuality(c.hint, c.streams, f), c.quality);
    EXPECT_EQ(genericActivityBitrateKbps(c.streams, f), c.kbps);
  }
}

// The tracker alone over a real catalogue, a standing clock and a profile
// named by the request's X-Profile-Id header.
class ActivityTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // The tracker borrows the store and the hub, and its callbacks capture the fixture, so the
    // fixture must outlive it. The clock callback reads now_ at each call, which lets a test move
    // time by assigning to now_.
    tracker_ = std::make_unique<ActivityTracker>(ActivityOptions{
        .store = store_.get(),
        .live = &frames_,
        .now = [this] { return now_; },
        .activeProfile = [](const Request& r) { return r.headers.Get("X-Profile-Id"); },
        .diag =
            [this](std::string_view kind, bool, base::JsonObject fields) {
              // Flattens an event to one string, the kind followed by its fields as JSON, so that
              // a test can compare a prefix.
              diag_.emplace_back(std::string(kind) + " " + base::ToJSON(fields));
            }});
  }
  // The tracker goes first because it holds a plain pointer to the store. The store is null here
  // when SetUp failed to open it or when a test has already released it.
  void TearDown() override {
    tracker_.reset();
    if (store_) (void)store_->Close();
  }
  // An empty profile leaves the header out, which makes the session count for "default". The agent
  // is padded with spaces on purpose: the session must hold "Player/1" without them.
  Request request(std::string profile = "") {
    auto r = MakeRequest("GET", "/stream/x");
    if (!profile.empty()) r.headers.Set("X-Profile-Id", profile);
    r.headers.Set("User-Agent", " Player/1 ");
    return r;
  }
  // Notes a direct stream of a file that is not in the catalogue. No streams are stored for it, so
  // the quality falls back to the extension, "FLAC", and without an entity the title is the file's
  // name, such as "c.flac".
  void streamed(const std::string& entityId, const core::Entity* entity = nullptr,
                const std::string& profile = "") {
    core::File f;
    f.id = "f-" + entityId;
    f.path = "/music/" + entityId + ".flac";
    f.extension = "flac";
    tracker_->noteGenericStreamActivity(request(profile), entityId, entity, "direct_play", "", f);
  }
  // Reading also removes sessions that have expired at now_, so a call can change the table.
  std::vector<ActivitySession> live() { return tracker_->activitySnapshot(now_); }

  // Members are destroyed in reverse order, so the directory is removed only after the store and
  // the tracker are gone.
  TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  base::Time start_ = base::Time::FromCivil({2025, 3, 14, 12, 0, 0});
  // Starts as a copy of start_, so it must be declared after it.
  base::Time now_ = start_;
  ActivityFrames frames_;
  std::vector<std::string> diag_;
  std::unique_ptr<ActivityTracker> tracker_;
};

TEST_F(ActivityTableTest, ASessionLivesThirtyFiveSecondsAfterItsLastNote) {
  streamed("e1");
  // Exactly 35 s is still within the limit, so the next note merges into the session: startedAt
  // stays and only lastSeenAt moves.
  now_ = start_.Add(35s);
  streamed("e1");
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(live()[0].startedAt, start_);
  EXPECT_EQ(live()[0].lastSeenAt, now_);

  // 36 s after the last note the session starts anew.
  now_ = now_.Add(36s);
  const base::Time restart = now_;
  streamed("e1");
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(live()[0].startedAt, restart);

  // A snapshot at exactly 35 s still has it; one nanosecond later it is
  // gone from the table.
  EXPECT_EQ(tracker_->activitySnapshot(restart.Add(35s)).size(), 1u);
  EXPECT_TRUE(tracker_->activitySnapshot(restart.Add(35s + 1ns)).empty());
  // At this earlier time the session would count as live again. The result is empty only because
  // the call before it erased the entry and did not merely hide it.
  EXPECT_TRUE(tracker_->activitySnapshot(restart).empty());
}

TEST_F(ActivityTableTest, ProgressAndEventsRefreshOrEndSessionsAndKeepTheDecision) {
  core::Entity track;
  track.id = "t1";
  track.type = "music.track";
  track.canonicalName = "canon";
  // The trimmed title attribute wins over canonicalName. The subtitle starts with "Band", drops
  // "band" as a repeat that differs only in case, drops "Song" because it equals the title, and
  // takes the number 7 as text, which gives "Band · 7".
  track.attrs = {{"title", " Song "},
                 {"artist", "Band"},
                 {"album", "band"},
                 {"platform", "Song"},
                 {"seriesTitle", 7}};
  streamed("t1", &track, "kids");
  core::PlaybackProgress p;
  p.entityId = "t1";
  p.positionSec = 42;
  p.durationSec = 200;
  // A progress report carries no decision or quality, so both must survive the merge from the
  // stream note.
  tracker_->notePlaybackProgressActivity(request("kids"), &track, p);
  auto got = live();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "kids|t1");
  EXPECT_EQ(got[0].decision, "direct_play");
  EXPECT_EQ(got[0].quality, "FLAC");  // kept from the stream note
  EXPECT_EQ(got[0].positionSec, 42);
  EXPECT_EQ(got[0].title, "Song");
  EXPECT_EQ(got[0].subtitle, "Band \u00b7 7");
  EXPECT_EQ(got[0].modeId, "music");
  EXPECT_EQ(got[0].userAgent, "Player/1");

  const std::size_t published = frames_.frames().size();
  tracker_->notePlaybackEventActivity(request("kids"), &track, "t1", "pause", 50, 200);
  EXPECT_EQ(frames_.frames().size(), published);  // nothing changed, nothing published
  tracker_->notePlaybackEventActivity(request("kids"), &track, "t1", "progress", 60, 0);
  EXPECT_EQ(live()[0].positionSec, 60);
  EXPECT_EQ(live()[0].durationSec, 200);  // 0 keeps the earlier duration
  // Without a profile this addresses "default|t1", so "kids|t1" must stay.
  tracker_->notePlaybackEventActivity(request(), &track, "t1", "skip", 0, 0);
  EXPECT_EQ(live().size(), 1u);  // another profile's session
  tracker_->notePlaybackEventActivity(request("kids"), &track, "t1", "skip", 0, 0);
  EXPECT_TRUE(live().empty());

  streamed("t2");
  p.entityId = "t2";
  p.completed = true;
  // The report ends the session although no entity is passed and none is stored for "t2": the ID
  // in the report is enough.
  tracker_->notePlaybackProgressActivity(request(), nullptr, p);
  EXPECT_TRUE(live().empty());
  auto last = frames_.frames().back();
  // With no session left the frame still carries an empty array, not null.
  EXPECT_TRUE(last.at("sessions").as_array().empty());
}

TEST_F(ActivityTableTest, SnapshotNamesProfilesCountsDecisionsAndHidesTheUserAgent) {
  auto profile =
      store_->household().CreateProfileForUser(base::Context::Background(), "owner", " Kids ", "");
  ASSERT_TRUE(profile) << profile.error().message();
  auto gone =
      store_->household().CreateProfileForUser(base::Context::Background(), "owner", "Gone", "");
  ASSERT_TRUE(gone);
  streamed("a", nullptr, profile->id);
  // The one-second steps give each session its own start time. Sessions are sorted by start, so
  // the indexes 0, 1 and 2 below stand for a, b and c.
  now_ = now_.Add(1s);
  streamed("b", nullptr, gone->id);
  // The call returns an error, so false means success. The profile is deleted while its session
  // stays live, which leaves no stored name and makes the profile ID appear instead.
  ASSERT_FALSE(store_->household().DeleteProfile(base::Context::Background(), gone->id));
  now_ = now_.Add(1s);
  streamed("c");
  // Merges sessions that carry little more than a new decision; title, file and quality stay from
  // the stream notes. Afterwards a is direct_play, b is direct_stream, which the summary counts as
  // remux, and c is transcode.
  for (auto [entity, decision] : {std::pair{"c", "transcode"}, std::pair{"b", "direct_stream"}}) {
    ActivitySession s;
    s.entityId = entity;
    // Both pair members are plain C strings, so one side is turned into std::string to compare
    // text and not addresses. The empty profile ID must end up as "default" to hit the existing
    // session.
    s.profileId = entity == std::string("c") ? "" : gone->id;
    s.decision = decision;
    tracker_->upsertActivity(s);
  }

  auto payload = tracker_->adminActivityPayload(base::Context::Background());
  ASSERT_TRUE(payload) << payload.error().message();
  ASSERT_EQ(payload->sessions.size(), 3u);
  EXPECT_EQ(payload->sessions[0].profileName, "Kids");
  EXPECT_EQ(payload->sessions[1].profileName, gone->id);
  EXPECT_EQ(payload->sessions[2].profileName, "Default");
  EXPECT_EQ(base::ToJSON(payload->summary),
            R"({"total":3,"directPlay":1,"remux":1,"transcode":1})");

  // Fields that are empty or zero, such as subtitle, bitrateKbps and positionSec, are left out of
  // the JSON. Both times equal now_ because the clock has not moved since c was first noted.
  EXPECT_EQ(base::ToJSON(payload->sessions[2]),
            R"({"id":"default|c","profileId":"default","profileName":"Default","entityId":"c",)"
            R"("title":"c.flac","fileId":"f-c","filePath":"/music/c.flac",)"
            R"("decision":"transcode","delivery":"stream","quality":"FLAC","container":"flac",)"
            R"("startedAt":")" +
                now_.FormatRFC3339Nano() + R"(","lastSeenAt":")" + now_.FormatRFC3339Nano() +
                R"("})");

  // The frame is the same snapshot; the user agent never leaves the server.
  auto frame = frames_.frames().back();
  // The payload is parsed and written again so that both sides pass through JsonValue before their
  // text is compared. They can match because nothing changed after the last merge and the clock
  // stands still.
  EXPECT_EQ(base::ToJSON(frame), base::ToJSON(base::ParseJson(base::ToJSON(*payload)).value()));
  EXPECT_EQ(base::ToJSON(frame).find("Player"), std::string::npos);
}

TEST_F(ActivityTableTest, AFailedProfileListIsReportedAndPublishesNothing) {
  // Closing the store early makes the profile listing fail, while the note itself must still go
  // through and reach the reporting step.
  ASSERT_FALSE(store_->Close());
  streamed("e1");
  EXPECT_TRUE(frames_.frames().empty());
  ASSERT_EQ(diag_.size(), 1u);
  // Compares just the 18 characters up to the error field's value, since the message itself comes
  // from the store.
  EXPECT_EQ(diag_[0].substr(0, 18), "activity {\"error\":");

  ActivityRoutes routes(*tracker_);
  ResponseRecorder w;
  auto r = MakeRequest("GET", "/api/admin/activity");
  routes.adminActivity(w, r);
  EXPECT_EQ(w.code(), 500);
  // Clears the pointer so that TearDown does not close the store a second time.
  store_.reset();
}

// --- the stream route end to end ---

TEST(ActivityStreamRoute, EveryStreamRequestIsNotedPublishedAndExpires) {
  TempDir tmp;
  // Resolves symbolic links in the temporary path, so that the library folder, the file path and
  // their URIs share one canonical form.
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_directories(base + "/music");
  auto opened = graph::OpenTestStore(base + "/library.db");
  ASSERT_TRUE(opened) << opened.error().message();
  auto store = std::move(*opened);
  modes::Registry registry;
  registry.Register(std::make_shared<testing::FakeMode>("music", "Music"));
  auto local = storage::NewLocal(nullptr);
  auto resolver = storage::NewResolver({local.get()});
  const base::Time start = base::Time::FromCivil({2025, 3, 14, 12, 0, 0});
  testing::FakeScanClock clock(start);
  ServerOptions opts;
  opts.Clock = &clock;
  auto server = NewWithOptions(store.get(), &registry, &resolver, nullptr, "test", opts);
  ActivityFrames frames;
  // The hub is swapped in before the first request, otherwise the early snapshots would not reach
  // frames.
  LibraryScanTestPeer::setHub(*server, &frames);
  auto handler = testing::AsConsole(server->Handler());

  const base::Context ctx = base::Context::Background();
  core::Library lib;
  lib.name = "Music";
  lib.modeId = "music";
  lib.folders = {core::LibraryFolder{.uri = storage::FileURI(base + "/music")}};
  auto library = store->libraries().CreateLibrary(ctx, lib);
  ASSERT_TRUE(library);
  const std::string path = base + "/music/01 Song.flac";
  // The temporary stream closes at the end of the statement, so all ten bytes are on disk before
  // the first request. The count matches the size stored for the file below.
  std::ofstream(path, std::ios::binary) << "0123456789";
  core::Entity e;
  e.type = "music.track";
  e.canonicalName = "Song";
  e.attrs = {{"artist", "Band"}};
  auto entityId = store->catalog().UpsertEntity(e);
  ASSERT_TRUE(entityId);
  core::File f;
  f.libraryId = library->id;
  f.uri = storage::FileURI(path);
  f.path = path;
  f.extension = "flac";
  f.size = 10;
  f.scanStatus = "scanned";
  auto fileId = store->catalog().UpsertFile(f);
  ASSERT_TRUE(fileId);
  // Requests name the entity, so this link is what leads the route to the file.
  ASSERT_FALSE(store->catalog().LinkFileEntity(*fileId, *entityId, ""));
  // The stored 900000 bit/s are the source of both "FLAC 900 kbps" and bitrateKbps 900 below.
  ASSERT_FALSE(store->fileProbes().ReplaceFileStreams(ctx, *fileId, "ffprobe",
                                                      {stream("audio", "flac", 900000)}));

  auto get = [&](std::string range) {
    ResponseRecorder w;
    auto r = MakeRequest("GET", "/stream/" + *entityId);
    if (!range.empty()) r.headers.Set("Range", range);
    handler(w, r);
    return w.code();
  };
  ASSERT_EQ(get("bytes=0-1"), 206);
  clock.Advance(10s);
  ASSERT_EQ(get("bytes=2-"), 206);
  // Each partial request publishes its own frame, yet both merge into a single session.
  ASSERT_EQ(frames.frames().size(), 2u);
  const base::JsonValue last = frames.frames().back();
  const auto& session = last.at("sessions").at(0);
  EXPECT_EQ(session.at("id").as_string(), "default|" + *entityId);
  EXPECT_EQ(session.at("title"), "Song");
  EXPECT_EQ(session.at("subtitle"), "Band");
  EXPECT_EQ(session.at("quality"), "FLAC 900 kbps");
  EXPECT_EQ(session.at("bitrateKbps"), 900);
  EXPECT_EQ(session.at("decision"), "direct_play");
  EXPECT_EQ(session.at("delivery"), "stream");
  EXPECT_EQ(session.at("fileId").as_string(), *fileId);

  // Uses the server's own tracker, so the endpoint sees the sessions noted by the stream requests.
  ActivityRoutes routes(server->shared().activity);
  auto snapshot = [&] {
    ResponseRecorder w;
    auto r = MakeRequest("GET", "/api/admin/activity");
    routes.adminActivity(w, r);
    EXPECT_EQ(w.code(), 200);
    auto v = base::ParseJson(w.body());
    EXPECT_TRUE(v) << w.body();
    // The EXPECT above does not stop the lambda, so a body that failed to parse yields a default
    // value here.
    return v ? *v : base::JsonValue();
  };
  EXPECT_EQ(snapshot().at("sessions").as_array().size(), 1u);
  EXPECT_EQ(server->RuntimeHealthSnapshot(clock.Now()).directSessions, 1);
  // This lands exactly 35 s after the second request, when the session still counts; one more
  // second ends it.
  clock.Advance(35s);
  EXPECT_EQ(snapshot().at("summary").at("total"), 1);
  clock.Advance(1s);
  EXPECT_EQ(snapshot().at("sessions").as_array().size(), 0u);
  EXPECT_EQ(server->RuntimeHealthSnapshot(clock.Now()).playbackSessions, 0);
  // The server is destroyed here because frames was declared later and would otherwise go first,
  // leaving the server with a dangling hub.
  server.reset();
}

}  // namespace
}  // namespace orvane::server
