// Taking a caller's access away ends what it still has open: the whole
// server behind the real authentication middleware and HTTP stack, with
// live-hub sockets of paired devices, a member and the console, and the
// owner's routes that revoke, disable and switch remote access off; and a
// member's transcoded audio through the Server's routes, cut short with its
// ffmpeg ended.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/json.h"
#include "graph/evidence/file_probes.h"
#include "graph/household/household.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "playback/testing/media_fixtures.h"
#include "proc/process.h"
#include "server/access/auth_middleware.h"
#include "server/http/http_server.h"
#include "server/http/session_context.h"
#include "server/live/live_hub.h"
#include "server/routes/routes_auth.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/one_library.h"
#include "server/testing/recorder.h"
#include "server/testing/ws_client.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace access_revocation {

using access::AccountClaims;
using access::AccountVerifier;
using access::AuthMiddleware;
using access::AuthMiddlewareOptions;
using http::CallerMatch;
using http::Handler;
using http::Headers;
using http::HTTPServer;
using http::HTTPServerOptions;
using http::Request;
using http::ResponseWriter;
using http::Router;
using http::WithSession;
using live::Hub;
using routes::RegisterAuthRoutes;

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::TempDir;
using testing::WSClient;

constexpr std::string_view kRemoteHost = "nas.local:8770";

// Member account tokens: "brw_member" and "brw_member-<n>" all sign in as
// the member, each as a session of its own.
class MemberAccounts final : public AccountVerifier {
 public:
  std::optional<AccountClaims> ValidateAccountToken(const base::Context&,
                                                    std::string_view token) override {
    if (!token.starts_with("brw_member")) return std::nullopt;
    return AccountClaims{.active = true, .accountId = "acct-member", .email = "m@example.com"};
  }
};

class AccessRevocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "catalogue.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    server_ = New(store_.get(), nullptr, nullptr, nullptr, "test");
    auto pairing = auth::Auth::New(&store_->DB(), &store_->ReadDB());
    ASSERT_TRUE(pairing) << pairing.error().message();
    pairing_ = std::move(*pairing);
    server_->Hooks.Pairing = pairing_.get();
    server_->liveHubForTest().setObserverForTest([this](std::string_view event) {
      std::function<void(std::string_view)> act;
      {
        std::lock_guard lk(mu_);
        ++events_[std::string(event)];
        act = act_;
        cv_.notify_all();
      }
      if (act) act(event);
    });

    // Wired as the entry point wires them.
    ASSERT_FALSE(RegisterAuthRoutes(outer_, *pairing_, server_->authRouteOptions()));
    ASSERT_FALSE(outer_.Handle("/", server_->Handler()));
    AuthMiddlewareOptions opts = server_->authMiddlewareOptions();
    opts.Account = &accounts_;
    handler_ = AuthMiddleware([this](ResponseWriter& w, Request& r) { outer_.Serve(w, r); },
                              *pairing_, std::move(opts));

    const base::Context ctx = base::Context::Background();
    auto member = store_->household().CreateUser(
        ctx, core::User{.id = "member", .accountId = "acct-member", .displayName = "M"});
    ASSERT_TRUE(member) << member.error().message();
    // A member with no library may not open the hub at all.
    auto lib = store_->DB().Exec(
        ctx,
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at)"
        " VALUES ('lib','Shared','music','music','t','t')");
    ASSERT_TRUE(lib) << lib.error().message();
    auto grants = store_->household().ReplaceLibraryGrants(
        ctx, "member", {core::LibraryGrant{.libraryId = "lib", .canView = true}});
    ASSERT_TRUE(grants) << grants.error().message();
    for (auto* device : {&tablet_, &phone_}) {
      auto code = pairing_->NewPairingCode("127.0.0.1", "");
      ASSERT_TRUE(code) << code.error().message();
      auto claimed = pairing_->Claim(ctx, "192.168.1.20", code->code,
                                     device == &tablet_ ? "tablet" : "phone", "web");
      ASSERT_TRUE(claimed) << claimed.error().message();
      *device = std::move(*claimed);
    }

    auto http = HTTPServer::Listen(HTTPServerOptions{.addr = "127.0.0.1:0"},
                                   [this](ResponseWriter& w, Request& r) { handler_(w, r); });
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
  }

  void TearDown() override {
    if (http_) EXPECT_FALSE(http_->Shutdown(60s));
    if (server_) server_->Shutdown();
    server_.reset();
    pairing_.reset();
  }

  bool waitEvents(const std::string& event, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return events_[event] >= n; });
  }
  int events(const std::string& event) {
    std::lock_guard lk(mu_);
    return events_[event];
  }
  // Runs act on the hub's thread at every later event of the hub.
  void actAtHubEvents(std::function<void(std::string_view)> act) {
    std::lock_guard lk(mu_);
    act_ = std::move(act);
  }

  // A socket of the caller with token (the console when empty), its
  // registration or refusal awaited; subscribed to "scan" when registered.
  std::unique_ptr<WSClient> open(const std::string& token, bool* registered = nullptr) {
    const int before = events("registered") + events("refused");
    const int joined = events("registered");
    auto c = std::make_unique<WSClient>(http_->Addr());
    const auto answer = token.empty()
                            ? c->Upgrade("/ws", "localhost")
                            : c->Upgrade("/ws?access_token=" + token, std::string(kRemoteHost));
    EXPECT_EQ(answer.status, 101) << token << ": " << answer.body;
    {
      std::unique_lock lk(mu_);
      EXPECT_TRUE(cv_.wait_for(
          lk, 60s, [&] { return events_["registered"] + events_["refused"] > before; }));
    }
    const bool ok = events("registered") > joined;
    if (registered != nullptr) *registered = ok;
    if (ok) {
      const int messages = events("message");
      c->SendText(R"({"subscribe":["scan","progress"]})");
      EXPECT_TRUE(waitEvents("message", messages + 1));
    }
    return c;
  }

  // An answer of the whole stack to an in-process request, as the console
  // or with a bearer token from the household's network.
  ResponseRecorder serve(std::string_view method, std::string_view target, std::string body,
                         const std::string& token = "") {
    Request r = MakeRequest(method, target, std::move(body));
    if (token.empty()) {
      r.remoteAddr = "127.0.0.1:50000";
      r.host = "localhost:8770";
    } else {
      r.remoteAddr = "192.168.1.20:50000";
      r.host = std::string(kRemoteHost);
      r.headers.Set("Authorization", "Bearer " + token);
    }
    r.headers.Set("Host", r.host);
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // The connection was ended by the server (and did not merely go quiet).
  static bool closedByServer(WSClient& c) {
    while (c.ReadText()) {
    }
    return !c.timedOut();
  }
  // The socket still receives what is published.
  bool stillReceives(WSClient& c) {
    server_->liveHubForTest().Publish("scan", base::JsonValue("still here"));
    auto text = c.ReadText();
    return text && text->find("still here") != std::string::npos;
  }

  TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<auth::Auth> pairing_;
  MemberAccounts accounts_;
  Router outer_;
  Handler handler_;
  std::unique_ptr<HTTPServer> http_;
  auth::ClaimResult tablet_, phone_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> events_;          // guarded by mu_
  std::function<void(std::string_view)> act_;  // guarded by mu_
};

struct Revocation {
  const char* name;
  // The owner's (or the tablet's own) request that takes access away.
  std::function<ResponseRecorder(AccessRevocationTest&)> act;
  bool tabletEnds, phoneEnds, memberEnds;
  // The answer to a socket of the tablet (the member, when only the member
  // loses access) whose access this takes away just before the hub
  // registers it.
  int refusal;
  std::string_view refusalMessage;
};

class AccessRevocationCases : public AccessRevocationTest,
                              public ::testing::WithParamInterface<Revocation> {
 public:
  // The fixture's helpers, for the table's actions.
  ResponseRecorder call(std::string_view method, std::string target, std::string body,
                        const std::string& token = "") {
    return serve(method, target, std::move(body), token);
  }
  const auth::ClaimResult& tablet() const { return tablet_; }

  // Opens a socket of the caller the revocation affects and takes that
  // caller's access away when the hub tells of event for it: after the
  // route's checks, before (or just after) the hub registers the socket.
  // The socket must then get no frame, and end.
  void revokeAtHubEvent(std::string_view event) {
    const Revocation& c = GetParam();
    auto console = open("");
    const std::string token = c.tabletEnds ? tablet_.token : "brw_member";
    const int registered = events("registered"), evicted = events("evicted");
    std::atomic<bool> began{false};
    bool revokedDone = false;  // guarded by mu_
    ResponseRecorder revoked;
    actAtHubEvents([&, event](std::string_view now) {
      if (now != event || began.exchange(true)) return;
      revoked = c.act(*this);
      std::lock_guard lk(mu_);
      revokedDone = true;
      cv_.notify_all();
    });
    WSClient socket(http_->Addr());
    const auto answer = socket.Upgrade("/ws?access_token=" + token, std::string(kRemoteHost));
    {
      std::unique_lock lk(mu_);
      ASSERT_TRUE(cv_.wait_for(lk, 60s, [&] { return revokedDone; }))
          << "the hub never told of " << event;
    }
    actAtHubEvents(nullptr);
    ASSERT_EQ(revoked.code(), 200) << revoked.body();
    if (answer.status == 101) {
      const int messages = events("message");
      socket.SendText(R"({"subscribe":["scan","progress"]})");
      // The socket was either evicted, or it applied the subscription.
      {
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, 60s, [&] {
          return events_["evicted"] > evicted || events_["message"] > messages;
        }));
      }
      server_->liveHubForTest().Publish("scan", base::JsonValue("after the revocation"));
      auto seen = console->ReadText();
      EXPECT_TRUE(seen && seen->find("after the revocation") != std::string::npos);
      auto frame = socket.ReadText();
      EXPECT_FALSE(frame) << "a frame after the revocation: " << *frame;
      EXPECT_FALSE(socket.timedOut()) << "the socket stayed open";
    } else {
      EXPECT_EQ(answer.status, c.refusal) << answer.body;
      EXPECT_NE(answer.body.find(c.refusalMessage), std::string::npos) << answer.body;
    }
    EXPECT_EQ(events("registered"), registered);
    EXPECT_EQ(server_->liveHubForTest().ClientCount(), 1u);  // the console's
    EXPECT_TRUE(stillReceives(*console));
  }
};

TEST_P(AccessRevocationCases, TheAffectedSocketsCloseAndTheOthersStay) {
  const Revocation& c = GetParam();
  auto console = open("");
  auto tablet = open(tablet_.token);
  auto phone = open(phone_.token);
  auto member = open("brw_member");
  ASSERT_EQ(events("registered"), 4);

  auto answer = c.act(*this);
  ASSERT_EQ(answer.code(), 200) << answer.body();

  EXPECT_TRUE(stillReceives(*console));
  for (auto [name, socket, ends] : {std::tuple{"tablet", tablet.get(), c.tabletEnds},
                                    std::tuple{"phone", phone.get(), c.phoneEnds}}) {
    if (ends) {
      EXPECT_TRUE(closedByServer(*socket)) << name;
    } else {
      EXPECT_TRUE(stillReceives(*socket)) << name;
    }
  }
  if (c.memberEnds) {
    EXPECT_TRUE(closedByServer(*member));
  } else {
    // A member gets progress frames only; its socket is open when the
    // server answers the client's close.
    member->SendClose(1000);
    auto reply = member->Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->opcode, WSClient::kClose);
  }
}

TEST_P(AccessRevocationCases, ARevocationBeforeTheSocketIsRegisteredRefusesIt) {
  revokeAtHubEvent("registering");
}

TEST_P(AccessRevocationCases, ARevocationBeforeTheRegisteredSocketOpensClosesIt) {
  revokeAtHubEvent("admitted");
}

INSTANTIATE_TEST_SUITE_P(
    Revocations, AccessRevocationCases,
    ::testing::Values(
        Revocation{"DeletedDevice",
                   [](AccessRevocationTest& t) {
                     auto& self = static_cast<AccessRevocationCases&>(t);
                     return self.call("DELETE", "/api/devices/" + self.tablet().device.id, "");
                   },
                   true, false, false, 401, "invalid or revoked session"},
        Revocation{"RevokedSession",
                   [](AccessRevocationTest& t) {
                     auto& self = static_cast<AccessRevocationCases&>(t);
                     return self.call("POST", "/api/session/revoke", "", self.tablet().token);
                   },
                   true, false, false, 401, "invalid or revoked session"},
        Revocation{"DisabledMember",
                   [](AccessRevocationTest& t) {
                     return static_cast<AccessRevocationCases&>(t).call(
                         "PATCH", "/api/users/member", R"({"disabled":true})");
                   },
                   false, false, true, 403, "access denied"},
        Revocation{"RemoteAccessOff",
                   [](AccessRevocationTest& t) {
                     return static_cast<AccessRevocationCases&>(t).call("PUT", "/api/remote-access",
                                                                        R"({"enabled":false})");
                   },
                   true, true, true, 403, "remote access is disabled by the server owner"}),
    [](const ::testing::TestParamInfo<Revocation>& info) { return info.param.name; });

TEST_F(AccessRevocationTest, AClaimFromElsewhereIsRefusedWhileRemoteAccessIsOff) {
  ASSERT_EQ(serve("PUT", "/api/remote-access", R"({"enabled":false})").code(), 200);
  for (bool console : {false, true}) {
    auto code = pairing_->NewPairingCode("127.0.0.1", "");
    ASSERT_TRUE(code) << code.error().message();
    Request r = MakeRequest("POST", "/api/pair/claim", R"({"code":")" + code->code + R"("})");
    r.remoteAddr = console ? "127.0.0.1:50000" : "192.168.1.20:50000";
    r.host = console ? "localhost:8770" : std::string(kRemoteHost);
    r.headers.Set("Host", r.host);
    ResponseRecorder w;
    handler_(w, r);
    if (console) {
      EXPECT_EQ(w.code(), 200) << w.body();
      EXPECT_NE(w.body().find("\"token\""), std::string::npos);
    } else {
      EXPECT_EQ(w.code(), 403);
      EXPECT_NE(w.body().find("remote access is disabled by the server owner"), std::string::npos)
          << w.body();
      EXPECT_FALSE(w.sent().Has("Set-Cookie"));
    }
  }
}

TEST_F(AccessRevocationTest, OneMembersSocketsLeaveRoomForTheOwner) {
  auto owner = open(tablet_.token);
  std::vector<std::unique_ptr<WSClient>> member;
  int joined = 0;
  // One session, then many sessions of the same user.
  for (int i = 0; i < 300; ++i) {
    bool registered = false;
    member.push_back(
        open(i < 20 ? "brw_member" : "brw_member-" + std::to_string(i / 4), &registered));
    joined += registered ? 1 : 0;
  }
  // Eight of the first session's, then the rest of the user's share.
  EXPECT_EQ(joined, static_cast<int>(Hub::kMaxClientsPerUser));
  EXPECT_TRUE(stillReceives(*owner));
  bool registered = false;
  auto console = open("", &registered);
  EXPECT_TRUE(registered);
  auto phone = open(phone_.token, &registered);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(stillReceives(*phone));
}

TEST_F(AccessRevocationTest, AnOwnerSocketStopsGettingFramesOnceItsUserIsNoLongerAnOwner) {
  // An account owner: a user of role owner, signed in with the member's
  // account, seen as such on every frame.
  auto made = store_->household().UpdateUser(
      base::Context::Background(),
      core::User{.id = "member", .accountId = "acct-member", .displayName = "M", .role = "owner"});
  ASSERT_TRUE(made) << made.error().message();
  auto owner = open("brw_member");
  ASSERT_TRUE(stillReceives(*owner));
  ASSERT_EQ(serve("PATCH", "/api/users/member", R"({"role":"member"})").code(), 200);
  server_->liveHubForTest().Publish("scan", base::JsonValue("after the change"));
  owner->SendClose(1000);
  // The first thing the socket gets now is the answer to its close.
  auto next = owner->Read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->opcode, WSClient::kClose) << next->payload;
}

// The player's side of an answer: records it, runs onFirstBytes once after
// the first body bytes arrived, and leaves (every later write fails) once it
// holds most bytes.
class PlayerWriter final : public ResponseWriter {
 public:
  PlayerWriter(int64_t most, std::function<void()> onFirstBytes)
      : most_(most), onFirstBytes_(std::move(onFirstBytes)) {}
  Headers& header() override { return got_.header(); }
  void WriteHeader(int status) override { got_.WriteHeader(status); }
  base::Error Write(std::string_view data) override {
    if (got_.bytesWritten() >= most_) return base::Error::New("player: left");
    if (auto err = got_.Write(data)) return err;
    if (onFirstBytes_) std::exchange(onFirstBytes_, nullptr)();
    return {};
  }
  base::Error Flush() override { return {}; }
  int status() const override { return got_.status(); }
  int64_t bytesWritten() const override { return got_.bytesWritten(); }
  bool headerWritten() const override { return got_.headerWritten(); }

 private:
  testing::ResponseRecorder got_;
  const int64_t most_;
  std::function<void()> onFirstBytes_;
};

// A device that plays MP3 only: a FLAC track is transcoded to an MP3 stream.
constexpr const char* kMp3Device =
    R"({"deviceId":"phone","deviceProfile":{"id":"web",)"
    R"("directPlayProfiles":[{"mediaType":"audio","containers":["mp3"]}],)"
    R"("transcodingProfiles":[{"mediaType":"audio","container":"mp3","audioCodec":"mp3"}]}})";

// A FLAC track of 15 minutes of tone, far longer than any answer here takes
// in, played through the Server's routes with a stand-in ffmpeg that notes
// the process id of every audio stream and hands on to the real one.
class RevokedAudioTest : public testing::OneLibraryTest {
 protected:
  void SetUp() override {
    namespace fixtures = playback::testing;
    if (!fixtures::haveMediaTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ASSERT_NO_FATAL_FAILURE(openLibrary("music", "Music", "Music", "music"));
    const std::string track = base_ + "/music/long.flac";
    proc::SpawnSpec make;
    make.path = fixtures::kFFmpegPath;
    make.args = {"-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:sample_rate=22050:duration=900",
                 "-ac",
                 "1",
                 "-c:a",
                 "flac",
                 track};
    auto made = proc::Run(ctx_, make);
    ASSERT_TRUE(made && !made->exit) << (made ? made->err : made.error().message());
    std::string fileId;
    trackId_ = addEntityWithFile("music.track", track, &fileId);
    core::FileStream audio{.streamIndex = 0, .streamType = "audio", .codec = "flac"};
    audio.channels = 1;
    audio.durationMs = 900'000;
    ASSERT_FALSE(store_->fileProbes().ReplaceFileStreams(ctx_, fileId, "ffprobe", {audio}));

    pids_ = base_ + "/ffmpeg-pids";
    const std::string ffmpeg = base_ + "/ffmpeg";
    std::ofstream(ffmpeg) << "#!/bin/sh\ncase \"$*\" in *pipe:1*) echo $$ >> '" << pids_
                          << "' ;; esac\nexec " << fixtures::kFFmpegPath << " \"$@\"\n";
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.FFmpeg = ffmpeg;
    opts.FFprobe = fixtures::kFFprobePath;
    opts.MediaCacheDir = base_ + "/cache";
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());

    auto& household = store_->household();
    ASSERT_TRUE(household.CreateUser(ctx_, core::User{.id = "member", .displayName = "M"}));
    ASSERT_TRUE(household.ReplaceLibraryGrants(
        ctx_, "member",
        {core::LibraryGrant{
            .libraryId = libraryId_, .canView = true, .canPlay = true, .allowTranscode = true}}));
  }

  // A request of the member from the household's network, or of the console.
  static Request as(bool member, std::string_view method, const std::string& target,
                    std::string body = "") {
    Request r = MakeRequest(method, target, std::move(body));
    if (member) {
      r.remoteAddr = "192.0.2.7:4000";
      auth::Session session;
      session.id = "s-member";
      session.userId = "member";
      r.ctx = WithSession(r.ctx, std::move(session));
    }
    return r;
  }
  ResponseRecorder call(Request r) {
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }
  // A field of a JSON object answer; "" when it has none.
  static std::string field(const ResponseRecorder& w, std::string_view name) {
    auto parsed = base::ParseJson(w.body());
    if (!parsed || !parsed->is_object() || !parsed->as_object().contains(name)) return "";
    return std::string(parsed->as_object().at(name).as_string());
  }
  // The audio streams' ffmpeg processes that still run.
  int runningFFmpeg() const {
    std::ifstream in(pids_);
    int n = 0;
    for (int pid = 0; in >> pid;) n += (::kill(pid, 0) == 0 || errno != ESRCH) ? 1 : 0;
    return n;
  }
  int startedFFmpeg() const {
    std::ifstream in(pids_);
    int n = 0;
    for (int pid = 0; in >> pid;) ++n;
    return n;
  }

  std::string trackId_;
  std::string pids_;
};

TEST_F(RevokedAudioTest, EndingAMembersAccessCutsItsAudioShortAndEndsFFmpeg) {
  // Far less than the whole stream, far more than the first write.
  constexpr int64_t kMost = 4 << 20;
  struct Case {
    const char* name;
    bool member;
    CallerMatch ended;  // whose access ends once the first bytes arrived
    bool cut;
  };
  const Case cases[] = {
      {"the member", true, CallerMatch::User("member"), true},
      {"another user", true, CallerMatch::User("someone-else"), false},
      {"every remote caller, under the console", false, CallerMatch::Remote(), false},
  };
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = call(as(c.member, "POST", "/api/items/" + trackId_ + "/playback-info", kMp3Device));
    ASSERT_EQ(plan.code(), 200) << plan.body();
    const std::string url = field(plan, "url");
    ASSERT_TRUE(url.ends_with("/stream.mp3")) << url;

    PlayerWriter player(kMost, [&] { server_->endCallerConnections(c.ended); });
    Request r = as(c.member, "GET", url);
    handler_(player, r);
    EXPECT_EQ(player.status(), 200);
    EXPECT_GT(player.bytesWritten(), 0);
    if (c.cut) {
      EXPECT_LT(player.bytesWritten(), kMost);
    } else {
      EXPECT_GE(player.bytesWritten(), kMost);
    }
    // The answer waited for its ffmpeg: it is gone, and the session ended
    // as a stop, not a failure.
    EXPECT_EQ(startedFFmpeg(), ++started);
    EXPECT_EQ(runningFFmpeg(), 0);
    const std::string status = url.substr(0, url.rfind('/')).replace(0, 10, "/api/play-sessions/");
    auto session = call(as(c.member, "GET", status));
    ASSERT_EQ(session.code(), 200) << status << ": " << session.body();
    EXPECT_EQ(field(session, "state"), playback::kStateStopped);
  }
}

}  // namespace access_revocation
}  // namespace
}  // namespace orvane::server
