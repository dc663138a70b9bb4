// The supervisor against a fake tunnel client: a shell script that records
// its arguments and environment, prints what the test gives it and exits or
// stays as told.
#include "tunnel/tunnel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testsupport/paths.h"
#include "testsupport/wait_until.h"

namespace orvane::tunnel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

Config config(std::string binary, std::string hostname = "", std::string token = "",
              bool quick = false) {
  Config cfg;
  cfg.Binary = std::move(binary);
  cfg.Hostname = std::move(hostname);
  cfg.Token = std::move(token);
  cfg.QuickTunnel = quick;
  cfg.PassEnv = {"FAKE_CLOUDFLARED_DIR"};  // where the fake client keeps its files
  return cfg;
}

// Generous: only reached when something is broken.
constexpr auto kPatience = 30s;

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("FAKE_CLOUDFLARED_DIR", dir_.c_str(), 1);
    fixture_ = testsupport::Testdata("tunnel/fake-cloudflared.sh").string();
    // A checkout need not keep the executable bit.
    ASSERT_EQ(::chmod(fixture_.c_str(), 0755), 0);
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // Drop the time prefix "2006/01/02 15:04:05 " and the newline.
      line.remove_prefix(std::min<std::size_t>(20, line.size()));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      logs_.emplace_back(line);
      cv_.notify_all();
    });
  }

  void TearDown() override {
    base::SetLogSinkForTest(nullptr);
    ::unsetenv("FAKE_CLOUDFLARED_DIR");
    std::filesystem::remove_all(dir_);
  }

  void put(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ + "/" + name) << content;
  }
  std::string get(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  // Waits until a logged line contains needle.
  bool waitForLog(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::any_of(logs_.begin(), logs_.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    });
  }
  // The lines that start with prefix, in order.
  std::vector<std::string> logsStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : logs()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // A clock whose first `immediate` sleeps return at once and whose later
  // ones wait for the end of the context; every delay asked for is recorded.
  // Run k (from 0) lasts run_lengths[k], or no time when the list is shorter.
  Clock fakeClock(int immediate, std::vector<base::Duration> run_lengths = {}) {
    run_lengths_ = std::move(run_lengths);
    return Clock{
        .sleep =
            [this, immediate](const base::Context& ctx, base::Duration d) {
              int n;
              std::function<void()> hook;
              {
                std::lock_guard<std::mutex> lock(mu_);
                sleeps_.push_back(d);
                n = static_cast<int>(sleeps_.size());
                hook = on_sleep_;
                cv_.notify_all();
              }
              if (hook) hook();
              if (n <= immediate) return ctx.Err();
              ctx.Wait();
              return ctx.Err();
            },
        .now =
            [this] {
              std::lock_guard<std::mutex> lock(mu_);
              // Calls come in pairs: the start of a run, then its end.
              std::size_t run = now_calls_ / 2;
              bool end = now_calls_ % 2 == 1;
              ++now_calls_;
              if (end && run < run_lengths_.size()) fake_now_ += run_lengths_[run];
              return fake_now_;
            },
    };
  }
  bool waitForSleeps(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return sleeps_.size() >= n; });
  }
  std::vector<base::Duration> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  bool waitForPublicURL(Manager& m) {
    return testsupport::WaitUntil([&] { return !m.PublicURL().empty(); }, kPatience, 10ms);
  }

  std::string dir_;
  std::string fixture_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;       // guarded by mu_
  std::vector<base::Duration> sleeps_;  // guarded by mu_
  std::function<void()> on_sleep_;      // guarded by mu_
  std::vector<base::Duration> run_lengths_;
  std::size_t now_calls_ = 0;                         // guarded by mu_
  std::chrono::steady_clock::time_point fake_now_{};  // guarded by mu_
};

TEST_F(TunnelTest, NamedTunnelGetsItsTokenThroughTheEnvironment) {
  struct Case {
    std::string hostname, want_url;
  };
  for (const Case& c :
       std::vector<Case>{{"media.example.com", "https://media.example.com"}, {"", ""}}) {
    SCOPED_TRACE(c.hostname);
    std::filesystem::remove(dir_ + "/runs");
    put("stay");
    const std::string ready = "ready for '" + c.hostname + "'";
    put("stdout", ready + "\n");
    Manager m(config(fixture_, c.hostname, " secret-token-9 "), fakeClock(0));
    m.Start(base::Context::Background());
    EXPECT_EQ(m.PublicURL(), c.want_url);
    ASSERT_TRUE(waitForLog("[cloudflared] " + ready));
    m.Start(base::Context::Background());  // already active: nothing changes
    EXPECT_EQ(get("args.1"), "tunnel\nrun\n");
    EXPECT_THAT(get("env.1"), HasSubstr("TUNNEL_TOKEN=secret-token-9\n"));
    m.Stop();
    m.Stop();
    EXPECT_EQ(get("runs"), "1\n");
    EXPECT_EQ(m.PublicURL(), "");
  }
  EXPECT_THAT(logsStarting("cloudflared tunnel stopped"), ElementsAre(testing::_, testing::_));
  for (const std::string& l : logs()) EXPECT_THAT(l, Not(HasSubstr("secret-token-9")));
}

TEST_F(TunnelTest, QuickTunnelLearnsItsAddressFromOutput) {
  put("stay");
  put("hold");
  // One over-long line first: it is cut, and the address after it is still read.
  put("stderr", std::string(2 << 20, 'a') + " https://lost.trycloudflare.com\n" +
                    "INF Requesting new quick Tunnel\r\n" +
                    "INF |  https://calm-river-42.trycloudflare.com "
                    "https://second-one.trycloudflare.com  |\n");
  Manager m(config(fixture_, "", "", true), fakeClock(0));
  m.Start(base::Context::Background());
  EXPECT_EQ(m.PublicURL(), "");  // nothing printed yet
  put("go");
  ASSERT_TRUE(waitForPublicURL(m));
  EXPECT_EQ(m.PublicURL(), "https://calm-river-42.trycloudflare.com");
  EXPECT_EQ(get("args.1"),
            "tunnel\n--config\n/dev/null\n--url\nhttp://127.0.0.1:8770\n--no-autoupdate\n");
  EXPECT_THAT(get("env.1"), Not(HasSubstr("TUNNEL_TOKEN=")));
  m.Stop();
  EXPECT_EQ(m.PublicURL(), "");

  std::vector<std::string> out = logsStarting("[cloudflared] ");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "[cloudflared] " + std::string(1 << 20, 'a'));
  EXPECT_EQ(out[1], "[cloudflared] INF Requesting new quick Tunnel");
}

TEST_F(TunnelTest, BackoffBetweenRestarts) {
  struct Case {
    std::string name;
    int failures;
    std::vector<base::Duration> run_lengths;
    std::vector<base::Duration> want;  // the delays, the last one waited out by Stop
  };
  const std::vector<Case> cases = {
      {"quick failures double up to 30s", 7, {}, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"a long run restarts after 1s", 4, {0s, 0s, 61s, 0s, 0s}, {1s, 2s, 1s, 2s, 4s}},
      {"exactly 60s is not long", 2, {60s, 60s}, {1s, 2s, 4s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"runs", "stay"}) std::filesystem::remove(dir_ + "/" + f);
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.clear();
      logs_.clear();
      now_calls_ = 0;
    }
    put("fail", std::to_string(c.failures));
    Manager m(config(fixture_, "media.example.com"),
              fakeClock(static_cast<int>(c.want.size()) - 1, c.run_lengths));
    m.Start(base::Context::Background());
    ASSERT_TRUE(waitForSleeps(c.want.size()));
    m.Stop();
    EXPECT_THAT(sleeps(), ElementsAreArray(c.want));

    std::vector<std::string> exits = logsStarting("cloudflared tunnel exited");
    ASSERT_EQ(exits.size(), c.want.size());
    EXPECT_EQ(exits.front(), "cloudflared tunnel exited: exit status 3; restarting in 1s");
    // The run after the failures exits cleanly.
    EXPECT_EQ(exits.back(),
              "cloudflared tunnel exited; restarting in " + base::FormatDuration(c.want.back()));
    EXPECT_EQ(get("runs"), std::to_string(c.want.size()) + "\n");
    EXPECT_THAT(logsStarting("cloudflared tunnel stopped"), ElementsAre(testing::_));
  }
}

TEST_F(TunnelTest, ExitClearsTheAddressAndAFailedRestartGivesUp) {
  // A copy the test can make unrunnable between two runs.
  const std::string binary = dir_ + "/cloudflared";
  std::filesystem::copy_file(fixture_, binary);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  put("fail", "1");

  std::string url_during_backoff = "unset";
  Manager m(config(binary, "media.example.com"), fakeClock(1));
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_sleep_ = [&] {
      url_during_backoff = m.PublicURL();
      ::chmod(binary.c_str(), 0644);
    };
  }
  m.Start(base::Context::Background());
  ASSERT_TRUE(waitForLog("cloudflared tunnel disabled: failed to restart cloudflared: "));
  EXPECT_EQ(url_during_backoff, "");
  EXPECT_THAT(logs(), Contains("cloudflared tunnel disabled: failed to restart cloudflared: "
                               "fork/exec " +
                               binary + ": Permission denied"));
  m.Stop();  // the supervisor has ended already
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_THAT(logsStarting("cloudflared tunnel stopped"), ::testing::IsEmpty());

  // A new Start runs again with the initial address.
  {
    std::lock_guard<std::mutex> lock(mu_);
    on_sleep_ = nullptr;
  }
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  put("stay");
  put("stdout", "second start\n");
  m.Start(base::Context::Background());
  EXPECT_EQ(m.PublicURL(), "https://media.example.com");
  ASSERT_TRUE(waitForLog("[cloudflared] second start"));
  EXPECT_EQ(m.PublicURL(), "https://media.example.com");
  m.Stop();
  EXPECT_EQ(get("runs"), "2\n");
}

TEST_F(TunnelTest, NothingRunsWhenItCannotStart) {
  // Found, but the system cannot run it.
  const std::string broken = dir_ + "/broken-cloudflared";
  std::ofstream(broken) << "#!/nonexistent/interpreter\n";
  ASSERT_EQ(::chmod(broken.c_str(), 0755), 0);

  struct Case {
    std::string name;
    Config cfg;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"nothing configured", config(fixture_),
       "cloudflared tunnel disabled: set Token or QuickTunnel to enable remote access"},
      {"program missing", config(" " + dir_ + "/nope ", "", "", true),
       "cloudflared tunnel disabled: cloudflared binary \"" + dir_ + "/nope\" not found: exec: \"" +
           dir_ + "/nope\": stat " + dir_ + "/nope: No such file or directory"},
      {"first start fails", config(broken, "media.example.com"),
       "cloudflared tunnel disabled: failed to start cloudflared: fork/exec " + broken +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.clear();
    }
    Manager m(c.cfg, fakeClock(0));
    m.Start(base::Context::Background());
    EXPECT_THAT(logs(), ElementsAre(c.want_log));
    EXPECT_EQ(m.PublicURL(), "");
    m.Stop();
  }
  EXPECT_EQ(get("runs"), "");
}

TEST_F(TunnelTest, EndOfTheGivenContextStopsTheClient) {
  put("stay");
  put("stdout", "up\n");
  base::CancelableContext cc = base::WithCancel(base::Context::Background());
  Manager m(config(fixture_, "media.example.com"), fakeClock(0));
  m.Start(cc.ctx);
  ASSERT_TRUE(waitForLog("[cloudflared] up"));
  cc.cancel();
  ASSERT_TRUE(waitForLog("cloudflared tunnel stopped"));
  EXPECT_EQ(m.PublicURL(), "");
  EXPECT_THAT(logsStarting("cloudflared tunnel exited"), ::testing::IsEmpty());
  m.Stop();
}

}  // namespace
}  // namespace orvane::tunnel
