#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel/internal/command.h"

namespace orvane::tunnel::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CommandArgsTest, ChoosesTheTunnelKind) {
  struct Case {
    std::string name;
    std::string addr, token, hostname;
    bool quick;
    bool usable;
    std::vector<std::string> args;
    std::string token_env;  // "" = no TUNNEL_TOKEN set
    std::string public_url;
  };
  const std::vector<Case> cases = {
      {"token with hostname",
       "",
       "tok-123",
       "media.example.com",
       false,
       true,
       {"tunnel", "run"},
       "tok-123",
       "https://media.example.com"},
      {"token without hostname", "", "tok-123", "", false, true, {"tunnel", "run"}, "tok-123", ""},
      {"token is trimmed", "", "  tok-123\n", "", false, true, {"tunnel", "run"}, "tok-123", ""},
      {"token wins over quick", "", "tok-123", "", true, true, {"tunnel", "run"}, "tok-123", ""},
      {"quick with empty address",
       "",
       "",
       "",
       true,
       true,
       {"tunnel", "--config", "/dev/null", "--url", "http://127.0.0.1:8770", "--no-autoupdate"},
       "",
       ""},
      {"quick with a URL address",
       "https://127.0.0.1:9000",
       "",
       "media.example.com",
       true,
       true,
       {"tunnel", "--config", "/dev/null", "--url", "https://127.0.0.1:9000", "--no-autoupdate"},
       "",
       ""},
      {"hostname alone",
       "",
       "",
       " media.example.com ",
       false,
       true,
       {"tunnel", "run", "media.example.com"},
       "",
       "https://media.example.com"},
      {"nothing configured", "127.0.0.1:8770", "", "", false, false, {}, "", ""},
      {"blank token and hostname", "", "   ", "\t", false, false, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = commandArgs(c.addr, c.token, c.hostname, c.quick);
    EXPECT_EQ(cl.usable, c.usable);
    EXPECT_EQ(cl.args, c.args);
    EXPECT_EQ(cl.publicURL, c.public_url);
    if (c.token_env.empty()) {
      EXPECT_THAT(cl.env, IsEmpty());
    } else {
      ASSERT_EQ(cl.env.size(), 1u);
      EXPECT_EQ(cl.env[0].first, "TUNNEL_TOKEN");
      EXPECT_EQ(cl.env[0].second, c.token_env);
      // The secret never reaches the command line, which other users can see.
      for (const std::string& a : cl.args) EXPECT_EQ(a.find("tok-123"), std::string::npos);
    }
  }
}

TEST(CommandArgsTest, Addresses) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"media.example.com", "https://media.example.com"},
           {"http://media.example.com", "https://media.example.com"},
           {"https://media.example.com", "https://media.example.com"},
           {"  media.example.com/base/ ", "https://media.example.com/base/"},
           {"http://https://media.example.com", "https://media.example.com"},
           {"", ""},
           {"   ", ""},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(publicURLForHostname(c.in), c.want);
  }
  for (const Case& c : std::vector<Case>{
           {"", "http://127.0.0.1:8770"},
           {"  ", "http://127.0.0.1:8770"},
           {"127.0.0.1:9000", "http://127.0.0.1:9000"},
           {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
           {" https://media.lan:443 ", "https://media.lan:443"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(localServiceURL(c.in), c.want);
  }
}

TEST(CommandArgsTest, QuickTunnelURLInOutput) {
  struct Case {
    std::string line, want;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-05-01T10:00:00Z INF |  https://calm-river-42.trycloudflare.com  |",
            "https://calm-river-42.trycloudflare.com"},
           {"https://first.trycloudflare.com and https://second.trycloudflare.com",
            "https://first.trycloudflare.com"},
           {"url=https://a-b.trycloudflare.com/path", "https://a-b.trycloudflare.com"},
           {"https://calm.trycloudflare.community", ""},
           {"http://calm.trycloudflare.com", ""},
           {"https://.trycloudflare.com", ""},
           {"https://calm_river.trycloudflare.com", ""},
           {"https://calm.example.com", ""},
           {"", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(quickTunnelURL(c.line), c.want);
  }
}

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-lookpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/a");
    std::filesystem::create_directories(root_ + "/b/cloudflared.d");
    write(root_ + "/a/cloudflared", 0644);  // not executable: skipped
    write(root_ + "/b/cloudflared", 0755);
    write(root_ + "/b/plain", 0644);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write(const std::string& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  }

  std::string root_;
};

TEST_F(LookPathTest, FindsTheProgram) {
  const std::string path = root_ + "/missing:" + root_ + "/a:" + root_ + "/b";
  struct Case {
    std::string setting, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", root_ + "/b/cloudflared"},
           {"  cloudflared ", root_ + "/b/cloudflared"},
           {root_ + "/b/cloudflared", root_ + "/b/cloudflared"},
       }) {
    SCOPED_TRACE(c.setting);
    base::Result<std::string> got = lookPathIn(c.setting, path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LookPathTest, ReportsWhyNothingWasFound) {
  const std::string path = root_ + "/a:" + root_ + "/b";
  struct Case {
    std::string setting, path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", path, "exec: \"plain\": executable file not found in $PATH"},
           {"cloudflared", "", "exec: \"cloudflared\": executable file not found in $PATH"},
           {root_ + "/b/nope", path,
            "exec: \"" + root_ + "/b/nope\": stat " + root_ + "/b/nope: No such file or directory"},
           {root_ + "/b/plain", path, "exec: \"" + root_ + "/b/plain\": permission denied"},
           {root_ + "/b/cloudflared.d", path,
            "exec: \"" + root_ + "/b/cloudflared.d\": permission denied"},
       }) {
    SCOPED_TRACE(c.setting);
    base::Result<std::string> got = lookPathIn(c.setting, c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvane::tunnel::internal
