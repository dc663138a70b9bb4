// The diagnostics upload against a loopback HTTPS broker with a test
// certificate, and the real catalogue store on a temporary file.
#include "diag/upload.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/gzip.h"
#include "base/json.h"
#include "base/log.h"
#include "diag/session_log.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"

namespace orvane::diag {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kPatience = 30s;
// Bytes that stand for a gzip stream; the upload does not look inside.
const std::string kTail = std::string("\x1f\x8b\x08\x00", 4) + "tail\xff\x00<&>" + "end";

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class FakeSessionLog : public SessionLog {
 public:
  std::string Session() const override { return "session-20240501-101500"; }
  std::optional<std::string> GzipTailIfDirty(std::size_t limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++takes_;
    limit_ = limit;
    pending_at_take_.push_back(urgent_.size());
    if (!dirty_) return std::nullopt;
    dirty_ = false;
    return kTail;
  }
  UrgentSignal& Urgent() override { return urgent_; }

  void write() {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_ = true;
  }
  int takes() {
    std::lock_guard<std::mutex> lock(mu_);
    return takes_;
  }
  std::size_t limit() {
    std::lock_guard<std::mutex> lock(mu_);
    return limit_;
  }
  // How many urgent signals were pending at each take.
  std::vector<std::size_t> pendingAtTake() {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_at_take_;
  }

 private:
  UrgentSignal urgent_{1};
  std::mutex mu_;
  bool dirty_ = false;
  int takes_ = 0;
  std::size_t limit_ = 0;
  std::vector<std::size_t> pending_at_take_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-diag-" + base::NewID());
    std::filesystem::create_directories(dir_);
    tls_ = httpclient::testing::MakeSelfSignedCert(dir_.string());
    server_ = std::make_unique<TestServer>([this](const ServerRequest& req) { return answer(req); },
                                           &tls_);
    httpclient::Options opts;
    opts.extra_ca_file = tls_.cert_pem;
    http_ = std::make_unique<httpclient::Client>(opts);
    auto store = graph::OpenTestStore((dir_ / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      line.remove_prefix(std::min<std::size_t>(20, line.size()));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      logs_.emplace_back(line);
    });
  }

  void TearDown() override {
    base::SetLogSinkForTest(nullptr);
    server_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  ServerResponse answer(const ServerRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (req.target == "/api/broker/register") return register_answer_;
    return log_answer_;
  }

  void setRegisterAnswer(int status, std::string reason, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    register_answer_.status = status;
    register_answer_.reason = std::move(reason);
    register_answer_.body = std::move(body);
  }
  void setLogAnswer(ServerResponse resp) {
    std::lock_guard<std::mutex> lock(mu_);
    log_answer_ = std::move(resp);
  }

  Uploader uploader() { return Uploader{*http_, *store_, &session_, options_}; }
  std::string broker() const { return server_->URL(""); }
  void once(std::string_view base, base::Duration timeout = kAttemptTimeout) {
    base::CancelableContext cc = base::WithTimeout(base::Context::Background(), timeout);
    diagUploadOnce(cc.ctx, base, uploader());
    cc.cancel();
  }

  std::vector<ServerRequest> takeRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ServerRequest> out;
    out.swap(requests_);
    return out;
  }
  std::vector<std::string> targets(const std::vector<ServerRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.method + " " + r.target);
    return out;
  }
  bool waitForRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> takeLogs() {
    std::lock_guard<std::mutex> lock(mu_);
    all_logs_.insert(all_logs_.end(), logs_.begin(), logs_.end());
    std::vector<std::string> out;
    out.swap(logs_);
    return out;
  }
  std::string setting(std::string_view key) {
    auto v = store_->settings().GetSetting(base::Context::Background(), key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : "";
  }
  std::string uploadBody(std::string_view id, std::string_view secret) {
    return "{\"id\":\"" + std::string(id) + "\",\"log\":\"" + base64(kTail) + "\",\"secret\":\"" +
           std::string(secret) + "\",\"session\":\"session-20240501-101500\"}";
  }

  std::filesystem::path dir_;
  httpclient::testing::TlsFiles tls_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httpclient::Client> http_;
  std::unique_ptr<graph::Store> store_;
  FakeSessionLog session_;
  UploadOptions options_;  // what the program would have read from its environment

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServerRequest> requests_;  // guarded by mu_
  std::vector<std::string> logs_;        // guarded by mu_
  std::vector<std::string> all_logs_;    // guarded by mu_
  ServerResponse register_answer_;       // guarded by mu_
  ServerResponse log_answer_;            // guarded by mu_
};

TEST_F(UploadTest, RegistersOnceAndUploadsOnlyNewLines) {
  setRegisterAnswer(200, "OK", R"({"id":" inst-1 ","secret":" s3cret-value\n","extra":1})");
  session_.write();
  // Trailing slashes of the base are dropped.
  once("  " + broker() + "///  ");

  std::vector<ServerRequest> reqs = takeRequests();
  ASSERT_THAT(targets(reqs), ElementsAre("POST /api/broker/register", "POST /api/broker/log"));
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, uploadBody("inst-1", "s3cret-value"));
  EXPECT_EQ(session_.limit(), 4194304u);
  EXPECT_EQ(setting("broker_id"), "inst-1");
  EXPECT_EQ(setting("broker_secret"), "s3cret-value");
  EXPECT_THAT(takeLogs(), ElementsAre("diag broker registered id=inst-1"));

  // The stored pair serves the next attempt; no new lines means no request.
  once(broker());
  EXPECT_THAT(takeRequests(), IsEmpty());
  session_.write();
  once(broker());
  reqs = takeRequests();
  ASSERT_THAT(targets(reqs), ElementsAre("POST /api/broker/log"));
  EXPECT_EQ(reqs[0].body, uploadBody("inst-1", "s3cret-value"));

  takeLogs();
  for (const std::string& l : all_logs_) EXPECT_THAT(l, Not(HasSubstr("s3cret")));
}

// The real session log behind the upload: what the process logged reaches
// the broker as the gzip of the file's tail, secrets redacted, under the
// session's name, once.
TEST_F(UploadTest, TheSessionLogsTailReachesTheBroker) {
  auto log = Logger::Open((dir_ / "diag").string());
  ASSERT_TRUE(log) << log.error().message();
  base::SetLogHook([file = log->get()](std::string_view line) { (void)file->Write(line); });
  base::LogLine("playback: GET /stream/e1?access_token=canary-token-1 failed");
  base::SetLogHook({});
  options_.brokerId = "inst-1";
  options_.brokerSecret = "s3cret-value";
  const Uploader up{*http_, *store_, log->get(), options_};
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::CancelableContext cc = base::WithTimeout(base::Context::Background(), kAttemptTimeout);
    diagUploadOnce(cc.ctx, broker(), up);
    cc.cancel();
  }

  std::vector<ServerRequest> reqs = takeRequests();
  ASSERT_THAT(targets(reqs), ElementsAre("POST /api/broker/log")) << "the second finds no news";
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("canary-token-1")));
  auto body = base::ParseJson(reqs[0].body);
  ASSERT_TRUE(body) << body.error().message();
  const base::JsonObject& obj = body->as_object();
  EXPECT_EQ(obj.at("session").as_string(), (*log)->Session());
  auto zipped = base::DecodeBase64Strict(std::string(obj.at("log").as_string()));
  ASSERT_TRUE(zipped);
  auto sent = base::Gunzip(*zipped);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_THAT(*sent, HasSubstr(" | "));
  EXPECT_THAT(*sent, HasSubstr("playback: GET /stream/e1?access_token=[redacted] failed\n"));
  EXPECT_THAT(*sent, Not(HasSubstr("canary-token-1")));
}

TEST_F(UploadTest, CredentialSources) {
  struct Case {
    std::string name;
    std::optional<std::string> env_id, env_secret;
    std::string stored_id, stored_secret;
    std::vector<std::string> want_targets;
    std::string want_id, want_secret;
  };
  const std::vector<Case> cases = {
      {"environment pair wins",
       " env-id ",
       "env-secret",
       "set-id",
       "set-secret",
       {"POST /api/broker/log"},
       "env-id",
       "env-secret"},
      {"environment id alone falls back to the settings",
       "env-id",
       std::nullopt,
       "set-id",
       "set-secret",
       {"POST /api/broker/log"},
       "set-id",
       "set-secret"},
      {"blank environment secret falls back",
       "env-id",
       "  ",
       "set-id",
       "set-secret",
       {"POST /api/broker/log"},
       "set-id",
       "set-secret"},
      {"environment secret alone, no settings: register",
       std::nullopt,
       "env-secret",
       "",
       "",
       {"POST /api/broker/register", "POST /api/broker/log"},
       "reg-id",
       "reg-secret"},
      {"one setting alone: register",
       std::nullopt,
       std::nullopt,
       "set-id",
       "",
       {"POST /api/broker/register", "POST /api/broker/log"},
       "reg-id",
       "reg-secret"},
  };
  setRegisterAnswer(200, "OK", R"({"id":"reg-id","secret":"reg-secret"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.brokerId = c.env_id.value_or("");
    options_.brokerSecret = c.env_secret.value_or("");
    ASSERT_FALSE(
        store_->settings().SetSettings(base::Context::Background(),
                            {{"broker_id", c.stored_id}, {"broker_secret", c.stored_secret}}));
    session_.write();
    once(broker());
    std::vector<ServerRequest> reqs = takeRequests();
    ASSERT_EQ(targets(reqs), c.want_targets);
    EXPECT_EQ(reqs.back().body, uploadBody(c.want_id, c.want_secret));
  }
  // Environment credentials are used without being stored.
  EXPECT_EQ(setting("broker_id"), "reg-id");
}

TEST_F(UploadTest, NothingIsSentWhenTheFeatureIsOff) {
  options_.brokerId = "env-id";
  options_.brokerSecret = "env-secret";
  std::string plain = broker();
  plain.replace(0, 5, "http");  // https:// -> http://
  struct Case {
    std::string name, base;
    bool session;
    std::optional<std::string> telemetry;
    bool loop_returns;  // the loop gives up at once too
  };
  const std::vector<Case> cases = {
      {"no broker", "", true, std::nullopt, true},
      {"blank broker", " / ", true, std::nullopt, true},
      {"no session log", broker(), false, std::nullopt, true},
      {"telemetry off", broker(), true, "0", false},
      {"plain http broker", plain, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.telemetry = c.telemetry.value_or("");
    session_.write();
    base::CancelableContext cc = base::WithTimeout(base::Context::Background(), kAttemptTimeout);
    Uploader up{*http_, *store_, c.session ? &session_ : nullptr, options_};
    // The plain http base is the one the run would still start the loop for.
    EXPECT_EQ(uploadEnabled(up.session, c.base, up.options), !c.loop_returns && c.telemetry != "0");
    diagUploadOnce(cc.ctx, c.base, up);
    if (c.loop_returns) diagUploadLoop(cc.ctx, c.base, up);
    cc.cancel();
  }
  EXPECT_THAT(takeRequests(), IsEmpty());
  EXPECT_EQ(session_.takes(), 0);
  EXPECT_THAT(takeLogs(), IsEmpty());

  // Any other value leaves uploads on.
  for (const char* v : {"false", "1", ""}) {
    SCOPED_TRACE(v);
    options_.telemetry = v;
    EXPECT_TRUE(uploadEnabled(&session_, broker(), options_));
    session_.write();
    once(broker());
    EXPECT_THAT(targets(takeRequests()), ElementsAre("POST /api/broker/log"));
  }
}

TEST_F(UploadTest, RegistrationFailuresStopTheAttempt) {
  struct Case {
    std::string name;
    int status;
    std::string reason, body;
    std::string want_log;  // "" = no line; otherwise a prefix
  };
  const std::vector<Case> cases = {
      {"refused", 500, "Internal Server Error", "",
       "diag broker register status: 500 Internal Server Error"},
      {"not found", 404, "Not Found", R"({"id":"x","secret":"y"})",
       "diag broker register status: 404 Not Found"},
      {"created is not ok", 201, "Created", R"({"id":"x","secret":"y"})",
       "diag broker register status: 201 Created"},
      {"not JSON", 200, "OK", "<html>", "diag broker register decode: "},
      {"not an object", 200, "OK", "[1,2]", "diag broker register decode: "},
      {"secret not a text", 200, "OK", R"({"id":"x","secret":5})", "diag broker register decode: "},
      {"empty secret", 200, "OK", R"({"id":"x","secret":"  "})", ""},
      {"no members", 200, "OK", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRegisterAnswer(c.status, c.reason, c.body);
    session_.write();
    once(broker());
    EXPECT_THAT(targets(takeRequests()), ElementsAre("POST /api/broker/register"));
    std::vector<std::string> logs = takeLogs();
    if (c.want_log.empty()) {
      EXPECT_THAT(logs, IsEmpty());
    } else {
      EXPECT_THAT(logs, ElementsAre(StartsWith(c.want_log)));
    }
    EXPECT_EQ(setting("broker_id"), "");
  }
  // The tail stayed untaken all along: the next successful attempt sends it.
  EXPECT_EQ(session_.takes(), 0);
  setRegisterAnswer(200, "OK", R"({"id":"late","secret":"finally"})");
  once(broker());
  EXPECT_THAT(targets(takeRequests()),
              ElementsAre("POST /api/broker/register", "POST /api/broker/log"));
}

TEST_F(UploadTest, UploadAnswersAndFailures) {
  options_.brokerId = "env-id";
  options_.brokerSecret = "env-secret";
  struct Case {
    std::string name;
    int status;
    std::string reason;
    std::string want_log;
  };
  for (const Case& c : std::vector<Case>{
           {"accepted", 202, "Accepted", ""},
           {"no content", 204, "No Content", ""},
           {"redirect is a failure", 302, "Found", "diag upload status: 302 Found"},
           {"rejected", 400, "Bad Request", "diag upload status: 400 Bad Request"},
           {"unknown status", 599, "Whatever", "diag upload status: 599"},
       }) {
    SCOPED_TRACE(c.name);
    ServerResponse resp;
    resp.status = c.status;
    resp.reason = c.reason;
    resp.body = std::string(100000, 'z');  // left unread
    setLogAnswer(resp);
    session_.write();
    once(broker());
    EXPECT_THAT(targets(takeRequests()), ElementsAre("POST /api/broker/log"));
    std::vector<std::string> logs = takeLogs();
    if (c.want_log.empty()) {
      EXPECT_THAT(logs, IsEmpty());
    } else {
      EXPECT_THAT(logs, ElementsAre(c.want_log));
    }
  }

  // A broker that never answers: the attempt's deadline cancels the request.
  ServerResponse hang;
  hang.hang = true;
  setLogAnswer(hang);
  session_.write();
  once(broker(), 300ms);
  std::vector<std::string> logs = takeLogs();
  ASSERT_THAT(logs, ElementsAre(StartsWith("diag upload failed: ")));
  EXPECT_THAT(logs[0], HasSubstr("deadline exceeded"));
  // The failed tail is not sent again until new lines arrive.
  takeRequests();
  setLogAnswer(ServerResponse{});
  once(broker());
  EXPECT_THAT(takeRequests(), IsEmpty());
  for (const std::string& l : all_logs_) EXPECT_THAT(l, Not(HasSubstr("env-secret")));
}

TEST_F(UploadTest, LoopAttemptsOnTheTimerAndAfterUrgentEvents) {
  options_.brokerId = "env-id";
  options_.brokerSecret = "env-secret";
  std::mutex sleeps_mu;
  std::vector<base::Duration> sleeps;

  struct Case {
    std::string name;
    bool urgent;
  };
  for (const Case& c :
       std::vector<Case>{{"urgent events within the wait", true}, {"timer", false}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(sleeps_mu);
      sleeps.clear();
    }
    LoopTiming timing;
    timing.period = c.urgent ? 1h : 10ms;
    timing.sleep = [&](const base::Context& ctx, base::Duration d) {
      {
        std::lock_guard<std::mutex> lock(sleeps_mu);
        sleeps.push_back(d);
      }
      // More events while the loop waits: they join this attempt.
      session_.Urgent().TrySend(true);
      session_.Urgent().TrySend(true);
      return ctx.Err();
    };
    base::CancelableContext cc = base::WithCancel(base::Context::Background());
    session_.write();
    std::thread loop([&] { diagUploadLoop(cc.ctx, broker(), uploader(), timing); });
    if (c.urgent) session_.Urgent().TrySend(true);
    ASSERT_TRUE(waitForRequests(1));
    cc.cancel();
    loop.join();

    EXPECT_THAT(targets(takeRequests()), ElementsAre("POST /api/broker/log"));
    std::lock_guard<std::mutex> lock(sleeps_mu);
    if (c.urgent) {
      EXPECT_THAT(sleeps, ElementsAre(3s));
      // Nothing was left pending for a second attempt.
      EXPECT_THAT(session_.pendingAtTake(), Contains(0u));
      EXPECT_THAT(session_.pendingAtTake(), Not(Contains(1u)));
    } else {
      EXPECT_THAT(sleeps, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace orvane::diag
