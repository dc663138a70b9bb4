// A fake account service for the tests: a table of handlers by "METHOD
// path" on httpclient's loopback test server, a record of what was asked,
// and a client wired to it with a hand-driven clock and a log capture.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "httpclient/testing/test_server.h"
#include "server/testing/recorder.h"

namespace orvane::accounts::testing {

using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;

inline ServerResponse jsonReply(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : (status == 401 ? "Unauthorized" : "Error");
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

class FakeService {
 public:
  using Route = std::function<ServerResponse(const ServerRequest&)>;

  FakeService() : server_([this](const ServerRequest& r) { return serve(r); }) {}

  void on(const std::string& route, Route fn) {
    std::lock_guard lock(mu_);
    routes_[route] = std::move(fn);
  }
  // How many requests reached route so far.
  int count(const std::string& route) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : seen_) n += (r.first == route);
    return n;
  }
  // The last request to route.
  ServerRequest last(const std::string& route) {
    std::lock_guard lock(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->first == route) return it->second;
    }
    return {};
  }
  std::string origin() const { return server_.URL(""); }

 private:
  ServerResponse serve(const ServerRequest& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    std::string key = r.method + " " + path;
    Route fn;
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(key, r);
      auto it = routes_.find(key);
      if (it != routes_.end()) fn = it->second;
    }
    if (!fn) return jsonReply(404, R"({"error":"no route"})");
    return fn(r);
  }

  std::mutex mu_;
  std::map<std::string, Route> routes_;                         // guarded by mu_
  std::vector<std::pair<std::string, ServerRequest>> seen_;     // guarded by mu_
  httpclient::testing::TestServer server_;
};

// A wall clock the test moves by hand.
class ManualClock {
 public:
  base::Time now() {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mu_);
    t_ = t_.Add(d);
  }

 private:
  std::mutex mu_;
  base::Time t_ = base::Time::FromUnix(1'700'000'000);
};

// Collects the client's log lines and lets a test wait for one.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Waits (bounded, so a broken client fails instead of hanging) for a line
  // containing part.
  bool waitFor(std::string_view part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return containsLocked(part); });
  }
  bool contains(std::string_view part) {
    std::lock_guard lock(mu_);
    return containsLocked(part);
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  bool containsLocked(std::string_view part) const {
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A fake service, a clock, a log and a client made against them.
class ServiceTest : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.origin = service_.origin();
    o.tokenPath = tokenPath().string();
    o.serverName = "Den";
    o.version = "1.2.3";
    o.logf = [this](std::string_view line) { log_.add(line); };
    o.now = [this] { return clock_.now(); };
    o.sleep = [this](const base::Context& ctx, base::Duration d) { return sleep(ctx, d); };
    return o;
  }
  std::unique_ptr<Client> make(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Client> make() { return make(options()); }

  // The poll task's wait: recorded, then the clock moves on by it.
  virtual base::Error sleep(const base::Context& ctx, base::Duration d) {
    {
      std::lock_guard lock(sleepMu_);
      sleeps_.push_back(d);
    }
    clock_.advance(d);
    return ctx.Err();
  }
  std::vector<base::Duration> sleeps() {
    std::lock_guard lock(sleepMu_);
    return sleeps_;
  }

  std::filesystem::path tokenPath() const { return dir_.path() / "data" / "account.json"; }

  // A stored credential for this service, so the client starts linked.
  void storeCredential(std::string serverId = "") {
    std::string json = R"({"token":"srv-token","origin":")" + service_.origin() + "\"";
    if (!serverId.empty()) json += R"(,"serverId":")" + serverId + "\"";
    json += R"(,"linkedAt":"2024-01-02T03:04:05Z"})";
    writeFile(tokenPath(), json);
  }

  // The service accepts announces with id srvId and interval sec.
  void acceptAnnounce(std::string srvId = "srv-1", int sec = 0) {
    service_.on("POST /api/servers/announce", [srvId, sec](const ServerRequest&) {
      return jsonReply(200, R"({"id":")" + srvId + R"(","interval":)" + std::to_string(sec) + "}");
    });
    service_.on("PUT /api/servers/access",
                [](const ServerRequest&) { return jsonReply(200, "{}"); });
  }

  const base::Context bg = base::Context::Background();
  server::testing::TempDir dir_;
  FakeService service_;
  ManualClock clock_;
  Lines log_;
  std::mutex sleepMu_;
  std::vector<base::Duration> sleeps_;  // guarded by sleepMu_
};

}  // namespace orvane::accounts::testing
