#include "selfupdate/loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "selfupdate/internal/fileio.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/testutil.h"

namespace orvane::selfupdate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// --- in-place swap on temporary files

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(staged, "new");
    WriteFile(target, "old");
  }
  bool exists(const std::string& p) { return testutil::fs::exists(p); }

  TempDir dir;
  const std::string staged = dir / "orvaned-0.300.0";
  const std::string target = dir / "orvaned";
};

TEST_F(SwapTest, SwapKeepsThePreviousExecutable) {
  WriteFile(target + ".old", "older");
  ASSERT_FALSE(swapAt(staged, target));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(target + ".old"), "old");
  EXPECT_FALSE(exists(target + ".new"));
  EXPECT_EQ(ReadFile(staged), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SwapTest, FailedRenames) {
  const base::Error refused = base::Error::Sentinel("rename refused");
  struct Case {
    std::string name;
    // Renames whose source ends like this fail.
    std::vector<std::string> failFrom;
    std::string wantTarget;
    bool wantNew, wantOld;
    std::string wantErr;
  } cases[] = {
      {"moving the target aside", {"/orvaned"}, "old", false, false, "rename refused"},
      {"second rename, restored", {".new"}, "old", false, false, "rename refused"},
      {"second rename and restore",
       {".new", ".old"},
       "",
       true,
       true,
       "rename refused; rename refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, "old");
    std::error_code ec;
    testutil::fs::remove(target + ".old", ec);
    testutil::fs::remove(target + ".new", ec);
    auto rename = [&](const std::string& from, const std::string& to) -> base::Error {
      for (const auto& suffix : c.failFrom) {
        if (from.ends_with(suffix)) return refused;
      }
      return internal::Rename(from, to);
    };
    base::Error err = swapAt(staged, target, rename);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, refused));
    EXPECT_EQ(err.message(), c.wantErr);
    if (!c.wantTarget.empty()) {
      EXPECT_EQ(ReadFile(target), c.wantTarget);
    } else {
      EXPECT_FALSE(exists(target));
    }
    EXPECT_EQ(exists(target + ".new"), c.wantNew);
    EXPECT_EQ(exists(target + ".old"), c.wantOld);
    EXPECT_EQ(ReadFile(staged), "new");
  }
}

TEST_F(SwapTest, CopyFailureLeavesNoNewFile) {
  base::Error err = swapAt(dir / "missing", target);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("missing"));
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_FALSE(exists(target + ".new"));

  // A destination that cannot be created.
  err = copyFile(staged, dir / "no/such/dir/file", 0755);
  EXPECT_TRUE(err);
}

// --- one attempt and its bookkeeping

TEST(AttemptTest, OutcomesCountInTheRecord) {
  TempDir dir;
  struct Case {
    std::string name;
    AttemptFunc op;
    base::Duration limit;
    bool cancelLoop;
    int64_t wantFailures;
    bool wantSuccess, wantPayload;
    std::string wantErr;
  } cases[] = {
      {"nothing newer",
       [](auto&, auto&) { return AttemptOutcome{}; },
       {},
       false,
       0,
       true,
       false,
       ""},
      {"staged",
       [](auto&, auto&) {
         return AttemptOutcome{"/bin/x", false, {}};
       },
       {},
       false,
       0,
       true,
       true,
       ""},
      {"failed",
       [](auto&, auto&) {
         return AttemptOutcome{"", false, base::Error::New("boom")};
       },
       {},
       false,
       1,
       false,
       false,
       "boom"},
      {"own time limit ran out",
       [](const base::Context& c, auto&) {
         c.Wait();
         return AttemptOutcome{"", false, c.Err()};
       },
       std::chrono::milliseconds(20), false, 1, false, false, "context deadline exceeded"},
      {"loop ended during the attempt",
       [](const base::Context& c, auto&) {
         c.Wait();
         return AttemptOutcome{};
       },
       {},
       true,
       0,
       false,
       false,
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateHealthState record;
    ASSERT_FALSE(record.Load(dir.path(), "0.224.0", "", "", "https://m/manifest.json"));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    AttemptFunc op = c.op;
    if (c.cancelLoop) {
      op = [&, inner = c.op, cancel = cancel](const base::Context& actx, const AttemptParams& p) {
        EXPECT_TRUE(record.Snapshot().inProgress);
        cancel();
        return inner(actx, p);
      };
    }
    AttemptOutcome out = performSelfUpdateAttempt(ctx, AttemptParams{}, record, c.limit, op);
    cancel();
    EXPECT_EQ(out.err.message(), c.wantErr);
    auto snap = record.Snapshot();
    EXPECT_FALSE(snap.inProgress);
    EXPECT_FALSE(snap.lastAttempt.IsZero());
    EXPECT_EQ(snap.consecutiveFailures, c.wantFailures);
    EXPECT_EQ(!snap.lastSuccess.IsZero(), c.wantSuccess);
    EXPECT_EQ(snap.stagedPayloadVerified, c.wantPayload);
    EXPECT_EQ(snap.pendingRestart, c.wantPayload);
    std::error_code ec;
    testutil::fs::remove(dir / "self-update-health.json", ec);
  }
}

// --- the loop's decisions, with a fake wait and a fake attempt

class LoopTest : public ::testing::Test {
 protected:
  LoopConfig config() {
    LoopConfig cfg;
    cfg.manifestURL = "https://example.test/dist/manifest.json";
    cfg.dataDir = dir.path();
    cfg.publicKey = "key";
    cfg.healthNonce = std::string();
    cfg.sleep = [this](const base::Context& c, base::Duration d) -> base::Error {
      sleeps.push_back(d);
      if (sleeps.size() > maxSleeps) cancel();
      return c.Err();
    };
    cfg.attempt = [this](const base::Context&, const AttemptParams& p) {
      params.push_back(p);
      return next;
    };
    return cfg;
  }
  void run(const LoopConfig& cfg, std::string_view version = "0.224.0") {
    selfUpdateLoop(ctx, version, record, cfg);
  }

  TempDir dir;
  testutil::LogCapture logs;
  SelfUpdateHealthState record;
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  base::Context ctx = cc.ctx;
  base::CancelFunc cancel = cc.cancel;
  std::vector<base::Duration> sleeps;
  size_t maxSleeps = 3;  // the loop's context ends during this wait
  std::vector<AttemptParams> params;
  AttemptOutcome next;
};

TEST_F(LoopTest, ChecksAMinuteAfterStartThenDaily) {
  next = AttemptOutcome{"/data/bin/orvaned-0.300.0", false, {}};
  run(config());
  using std::chrono::hours;
  using std::chrono::seconds;
  EXPECT_THAT(sleeps, ElementsAre(seconds(60), hours(24), hours(24), hours(24)));
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].manifestURL, "https://example.test/dist/manifest.json");
  EXPECT_EQ(params[0].version, "0.224.0");
  EXPECT_EQ(params[0].dataDir, dir.path());
  EXPECT_FALSE(params[0].stageOnly);
  EXPECT_TRUE(record.Snapshot().enabled);
  EXPECT_TRUE(record.Snapshot().pendingRestart);
  auto lines = logs.Messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "self-update: new payload staged at /data/bin/orvaned-0.300.0; the supervisor prefers "
            "staged payloads on next launch");
}

TEST_F(LoopTest, OutcomeLines) {
  struct Case {
    std::string name;
    AttemptOutcome outcome;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing newer", {}, {}},
      {"error",
       {"", false, base::Error::New("selfupdate: manifest fetch: 404 Not Found")},
       {"self-update: selfupdate: manifest fetch: 404 Not Found"}},
      {"swapped",
       {"/d/bin/orvaned-1.0", true, {}},
       {"self-update: new payload installed in place (/d/bin/orvaned-1.0); restart to apply "
        "(systemd Restart=always covers headless installs)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture capture;
    auto [lctx, lcancel] = base::WithCancel(base::Context::Background());
    SelfUpdateHealthState rec;
    LoopConfig cfg = config();
    int waits = 0;
    cfg.sleep = [&, lcancel = lcancel](const base::Context& c, base::Duration) {
      if (++waits == 2) lcancel();
      return c.Err();
    };
    cfg.attempt = [&](const base::Context&, const AttemptParams&) { return c.outcome; };
    selfUpdateLoop(lctx, "0.224.0", rec, cfg);
    EXPECT_EQ(capture.Messages(), c.want);
  }
}

TEST_F(LoopTest, UnderTheTrayAttemptsOnlyStage) {
  maxSleeps = 1;
  LoopConfig cfg = config();
  cfg.healthNonce = std::string("nonce-123");
  run(cfg);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_TRUE(params[0].stageOnly);
}

TEST_F(LoopTest, CancelledDuringAnAttemptLogsNothing) {
  LoopConfig cfg = config();
  cfg.attempt = [this](const base::Context&, const AttemptParams&) {
    cancel();
    return AttemptOutcome{"", false, base::Error::New("selfupdate: download: interrupted")};
  };
  run(cfg);
  EXPECT_TRUE(logs.Messages().empty());
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(record.Snapshot().consecutiveFailures, 0);  // canceled, not failed
}

TEST_F(LoopTest, DisabledAndIdleStillLoadTheRecord) {
  auto stale = [&] {
    WriteFile(dir / "self-update-health.json",
              R"({"schemaVersion":2,"identity":{"version":"0.1.0"},"consecutiveFailures":0})");
  };
  struct Case {
    std::string name;
    std::function<void(LoopConfig&)> change;
    std::string version;
    std::string want;
  } cases[] = {
      {"flag", [](LoopConfig& c) { c.noSelfUpdate = true; }, "0.224.0", "self-update disabled"},
      {"no manifest URL", [](LoopConfig& c) { c.manifestURL.clear(); }, "0.224.0",
       "self-update disabled"},
      {"development build", [](LoopConfig&) {}, "dev",
       R"(self-update idle: this is a "dev" build, not a release)"},
      {"no public key", [](LoopConfig& c) { c.publicKey.clear(); }, "0.224.0",
       "self-update disabled: this build has no release public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stale();
    testutil::LogCapture capture;
    SelfUpdateHealthState rec;
    LoopConfig cfg = config();
    c.change(cfg);
    selfUpdateLoop(ctx, c.version, rec, cfg);
    EXPECT_THAT(capture.Messages(), ElementsAre(c.want));
    EXPECT_FALSE(rec.Snapshot().enabled);
    // Loaded: the stale file of another build was replaced.
    EXPECT_THAT(ReadFile(dir / "self-update-health.json"),
                HasSubstr(fmt::format(R"("version":"{}")", c.version)));
  }
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(params.empty());
}

TEST_F(LoopTest, HealthLoadErrorIsLoggedAndTheLoopGoesOn) {
  maxSleeps = 1;
  WriteFile(dir / "self-update-health.json", "{}{}");
  run(config());
  auto lines = logs.Messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "self-update health: decode self-update health");
  EXPECT_EQ(params.size(), 1u);
}

// --- check, stage and swap against a loopback release server

class OnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = testutil::BuildZip({{"orvaned", "new executable"}});
    server.Set("/dl/orvaned.zip", archive);
    std::string manifest = fmt::format(
        R"({{"version":"0.300.0","targets":{{"linux-amd64":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
        server.URL("/dl/orvaned.zip"), testutil::Sha256Hex(archive), archive.size());
    server.Set("/dist/manifest.json", manifest);
    server.Set("/dist/manifest.json.sig", signer.SignBase64(manifest));
    params.manifestURL = server.URL("/dist/manifest.json");
    params.version = "0.224.0";
    params.dataDir = dir / "data";
    WriteFile(running, "old executable");
  }

  std::string archive;
  testutil::Signer signer;
  testutil::ReleaseServer server;
  httpclient::Client client;
  TempDir dir;
  const std::string running = dir / "orvaned";
  AttemptParams params;
};

TEST_F(OnceTest, StageOnlyNeverSwaps) {
  params.stageOnly = true;
  int swaps = 0;
  AttemptOutcome out =
      selfUpdateOnceWithSwap(base::Context::Background(), client, signer.PublicKeyBase64(), params,
                             [&](const std::string&) {
                               swaps++;
                               return base::Error();
                             });
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.stagedPath, dir / "data/bin/orvaned-0.300.0");
  EXPECT_FALSE(out.swapped);
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(ReadFile(running), "old executable");
}

TEST_F(OnceTest, SwapFailureKeepsTheStagedCopy) {
  AttemptOutcome out = selfUpdateOnceWithSwap(
      base::Context::Background(), client, signer.PublicKeyBase64(), params,
      [](const std::string&) { return base::Error::New("rename x y: permission denied"); });
  EXPECT_EQ(out.err.message(),
            "staged payload could not replace the running binary: rename x y: permission denied");
  EXPECT_EQ(out.stagedPath, dir / "data/bin/orvaned-0.300.0");
  EXPECT_FALSE(out.swapped);
  EXPECT_EQ(ReadFile(out.stagedPath), "new executable");
}

TEST_F(OnceTest, LoopInstallsInPlaceWithoutTheTray) {
  testutil::LogCapture logs;
  SelfUpdateHealthState record;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  LoopConfig cfg;
  cfg.manifestURL = params.manifestURL;
  cfg.dataDir = params.dataDir;
  cfg.publicKey = signer.PublicKeyBase64();
  cfg.client = &client;
  cfg.healthNonce = std::string();
  int waits = 0;
  cfg.sleep = [&, cancel = cancel](const base::Context& c, base::Duration) {
    if (++waits == 2) cancel();
    return c.Err();
  };
  cfg.attempt = [&](const base::Context& c, const AttemptParams& p) {
    return selfUpdateOnceWithSwap(c, client, cfg.publicKey, p, [&](const std::string& staged) {
      return swapAt(staged, running);
    });
  };
  selfUpdateLoop(ctx, "0.224.0", record, cfg);

  std::string staged = dir / "data/bin/orvaned-0.300.0";
  EXPECT_EQ(ReadFile(running), "new executable");
  EXPECT_EQ(ReadFile(running + ".old"), "old executable");
  EXPECT_EQ(ReadFile(staged), "new executable");
  EXPECT_THAT(logs.Messages(), ElementsAre(fmt::format(
                                   "self-update: new payload installed in place ({}); restart to "
                                   "apply (systemd Restart=always covers headless installs)",
                                   staged)));
  auto snap = record.Snapshot();
  EXPECT_EQ(snap.consecutiveFailures, 0);
  EXPECT_TRUE(snap.pendingRestart);
  EXPECT_THAT(ReadFile(dir / "data/self-update-health.json"), HasSubstr(R"("inProgress":false)"));
}

}  // namespace
}  // namespace orvane::selfupdate
