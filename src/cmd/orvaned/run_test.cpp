#include "cmd/orvaned/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "httpclient/testing/fake_service.h"
#include "migration/testing/plex_fixture.h"
#include "secrets/key_file.h"
#include "server/routes/smb_secret_store.h"
#include "server/routes/smb_shares.h"
#include "testsupport/paths.h"
#include "testsupport/ports.h"
#include "testsupport/wait_until.h"

namespace orvane::orvaned {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The program under test, built beside this binary.
std::string orvanedBinary() { return (testsupport::ExecutableDir() / "orvaned").string(); }

// --- tool location ---

struct FakeFiles {
  std::set<std::string> files;
  std::map<std::string, std::string> onPath;  // name -> found path
  FileExists exists() const {
    return [this](const std::string& p) { return files.count(p) > 0; };
  }
  SearchPath search() const {
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = onPath.find(n);
      if (it == onPath.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ResolveBinaryTest, Table) {
  struct Case {
    std::string name;
    std::string configured;
    std::string tool;
    FakeFiles fake;
    std::string want;
  };
  const std::string exe = "/opt/orvane/orvaned";
  const std::vector<Case> cases = {
      {"configured file exists",
       " /usr/local/bin/ffmpeg ",
       "ffmpeg",
       {{"/usr/local/bin/ffmpeg"}, {}},
       "/usr/local/bin/ffmpeg"},
      {"configured name found on the path",
       "ffmpeg7",
       "ffmpeg",
       {{}, {{"ffmpeg7", "/usr/bin/ffmpeg7"}}},
       "/usr/bin/ffmpeg7"},
      {"configured but missing: beside the executable is not tried",
       "/missing/ffmpeg",
       "ffmpeg",
       {{"/opt/orvane/ffmpeg"}, {{"ffmpeg", "/usr/bin/ffmpeg"}}},
       ""},
      {"the .exe name wins beside the executable",
       "",
       "ffprobe",
       {{"/opt/orvane/ffprobe", "/opt/orvane/ffprobe.exe"}, {}},
       "/opt/orvane/ffprobe.exe"},
      {"the executable's folder before its bin folder",
       "",
       "fpcalc",
       {{"/opt/orvane/bin/fpcalc.exe", "/opt/orvane/fpcalc"}, {}},
       "/opt/orvane/fpcalc"},
      {"bin folder when nothing sits beside it",
       "",
       "fpcalc",
       {{"/opt/orvane/bin/fpcalc"}, {{"fpcalc", "/usr/bin/fpcalc"}}},
       "/opt/orvane/bin/fpcalc"},
      {"search path last", "", "ffmpeg", {{}, {{"ffmpeg", "/usr/bin/ffmpeg"}}}, "/usr/bin/ffmpeg"},
      {"nowhere: off", "", "ffmpeg", {{}, {}}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(resolveBinaryFrom(tc.configured, tc.tool, exe, tc.fake.search(), tc.fake.exists()),
              tc.want);
  }
}

TEST(ResolveBinaryTest, Candidates) {
  EXPECT_THAT(
      bundledBinaryCandidates("ffmpeg", "/Apps/O.app/Contents/MacOS/orvaned"),
      ElementsAre("/Apps/O.app/Contents/Resources/bin/ffmpeg.exe",
                  "/Apps/O.app/Contents/Resources/bin/ffmpeg",
                  "/Apps/O.app/Contents/Resources/ffmpeg.exe",
                  "/Apps/O.app/Contents/Resources/ffmpeg", "/Apps/O.app/Contents/MacOS/ffmpeg.exe",
                  "/Apps/O.app/Contents/MacOS/ffmpeg", "/Apps/O.app/Contents/MacOS/bin/ffmpeg.exe",
                  "/Apps/O.app/Contents/MacOS/bin/ffmpeg"));
  EXPECT_THAT(bundledBinaryCandidates("tool.EXE", "/x/orvaned"),
              ElementsAre("/x/tool.EXE", "/x/bin/tool.EXE"));
  EXPECT_TRUE(bundledBinaryCandidates(" ", "/x/orvaned").empty());
  EXPECT_TRUE(bundledBinaryCandidates("ffmpeg", "").empty());
  EXPECT_THAT(binaryFileNames("a.b/ffmpeg"), ElementsAre("a.b/ffmpeg.exe", "a.b/ffmpeg"));
}

TEST(ResolveBinaryTest, LookPathFindsExecutablesOnly) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(binaryFileExists(*sh));
  EXPECT_FALSE(lookPath("no-such-tool-for-orvaned").has_value());
  EXPECT_FALSE(binaryFileExists("/"));
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    SignalContext signals;
    EXPECT_FALSE(signals.ctx().Done());
    ASSERT_EQ(::raise(SIGINT), 0);
    signals.ctx().Wait();
    // Still alive after more stop signals of either kind.
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(signals.ctx().Done());
    signals.Release();
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// --- the program itself ---

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.0 exchange, so the answer ends with the connection.
std::optional<Reply> exchange(int port, const std::string& method, const std::string& path,
                              const std::string& host, const std::string& body = "",
                              const std::string& extraHeaders = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + host + "\r\n" + extraHeaders;
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (all.size() < 12 || end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

std::optional<Reply> get(int port, const std::string& path, const std::string& host) {
  return exchange(port, "GET", path, host);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvaned-run-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    logPath_ = dir_ + "/stderr.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the program on a free loopback port and answers the port once
  // the program listens there or has ended (its status kept for
  // exitStatus). A port that another process takes before the program binds
  // it (the program ends on the failed listen) gives way to another.
  int start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = testsupport::FreePort();
      if (!spawn(port)) return port;
      bool ended = false;
      int status = 0;
      testsupport::WaitUntil(
          [&] {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            return ended || testsupport::ListensOn(pid_, port);
          },
          std::chrono::seconds(120), std::chrono::milliseconds(5));
      if (!ended) return port;  // listening, or eventually() reports the hang
      pid_ = -1;
      if (readAll(logPath_).find("already in use") == std::string::npos) {
        endedStatus_ = status;
        return port;
      }
    }
    ADD_FAILURE() << "orvaned found no free port in 5 attempts:\n" << readAll(logPath_);
    return 0;
  }

  // Forks and runs the program on port; false when the fork failed.
  bool spawn(int port) {
    std::string addr = "127.0.0.1:" + std::to_string(port);
    std::string db = dir_ + "/data/library.db";
    const std::string binary = orvanedBinary();
    std::vector<const char*> argv = {binary.c_str(), "-addr", addr.c_str(), "--db", db.c_str()};
    for (const std::string& arg : extraArgs_) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    EXPECT_GE(pid_, 0);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::setenv("QUORVEX_HEALTH_NONCE", "feedc0de", 1);
      ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    return true;
  }

  // Polls fn until it holds; fails the test when the program died first or
  // the generous limit passed (a hang guard, not a timing check).
  template <typename Fn>
  bool eventually(Fn fn) {
    bool ended = false;
    const bool held = testsupport::WaitUntil(
        [&] {
          if (ended) return true;
          if (fn()) return true;
          int status = 0;
          ended = pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended;
        },
        std::chrono::seconds(180), std::chrono::milliseconds(50));
    if (ended) {
      pid_ = -1;
      ADD_FAILURE() << "orvaned ended early:\n" << readAll(logPath_);
      return false;
    }
    if (held) return true;
    ADD_FAILURE() << "gave up waiting after 180 s; log:\n" << readAll(logPath_);
    return false;
  }

  // Waits for the program to end (up to 120 s: a hang guard); its exit
  // status, or nullopt when it did not end or did not exit normally.
  std::optional<int> exitStatus() {
    int wstatus = endedStatus_.value_or(0);
    if (!endedStatus_ &&
        !testsupport::WaitUntil([&] { return ::waitpid(pid_, &wstatus, WNOHANG) == pid_; },
                                std::chrono::seconds(120), std::chrono::milliseconds(50))) {
      ADD_FAILURE() << "orvaned had not ended after 120 s; log:\n" << readAll(logPath_);
      return std::nullopt;
    }
    pid_ = -1;
    if (!WIFEXITED(wstatus)) return std::nullopt;
    return WEXITSTATUS(wstatus);
  }

  // Private words a running server is given: a library named and placed
  // at a planted word (with media: the scan fixture's songs and a file of
  // a planted extension, scanned), secret settings, a pairing code and the
  // session token it gives a device, whose requests are forwarded for a
  // planted client address and carry the token.
  struct Canaries {
    std::string word = "Plantedcanaryxq";
    std::string extension = "xqzcanary";
    std::string clientAddress = "203.0.113.77";
    std::string token;
    std::vector<std::string> secrets;  // the settings' secrets, the code, the token
    std::string deviceHeaders;         // the device's request headers
  };
  Canaries plantCanaries(int port, const std::string& local, bool withMedia) {
    Canaries c;
    const std::string folder = dir_ + "/" + c.word + "-folder";
    fs::create_directories(folder);
    if (withMedia) {
      fs::copy(testsupport::Testdata("graph/music_scan_library"), folder,
               fs::copy_options::recursive);
      std::ofstream(folder + "/" + c.word + "-notes." + c.extension) << "not media";
    }
    auto library = exchange(port, "POST", "/api/libraries", local,
                            R"({"name":")" + c.word + R"(","modeId":"music","type":"music",)" +
                                R"("folders":[")" + folder + R"("]})");
    EXPECT_TRUE(library && library->status == 201) << (library ? library->body : "no answer");
    if (withMedia && library) {
      auto created = base::ParseJson(library->body);
      EXPECT_TRUE(created);
      const std::string id = created ? std::string(created->at("id").as_string()) : "";
      auto scan = exchange(port, "POST", "/api/libraries/" + id + "/scan", local);
      EXPECT_TRUE(scan && scan->status / 100 == 2) << (scan ? scan->body : "no answer");
      // The scan's end: the library's record reaches the phase "done".
      EXPECT_TRUE(eventually([&] {
        auto scans = get(port, "/api/scans", local);
        return scans && scans->status == 200 && scans->body.find(id) != std::string::npos &&
               scans->body.find(R"("phase":"done")") != std::string::npos;
      })) << (get(port, "/api/scans", local) ? get(port, "/api/scans", local)->body : "");
    }

    const std::string apiKey = "tmdbcanary5f3a9e";
    const std::string discogs = "discogscanary81d2";
    auto saved =
        exchange(port, "PUT", "/api/settings", local,
                 R"({"tmdbApiKey":")" + apiKey + R"(","discogsToken":")" + discogs + R"("})");
    EXPECT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");

    auto minted = exchange(port, "POST", "/api/pair", local, R"({"label":"kitchen"})");
    auto mintedJson = base::ParseJson(minted ? minted->body : "");
    EXPECT_TRUE(minted && minted->status == 200 && mintedJson);
    if (!minted || !mintedJson) return c;
    const std::string code(mintedJson->at("code").as_string());
    auto claimed = exchange(port, "POST", "/api/pair/claim", local,
                            R"({"code":")" + code + R"(","device":"tablet","kind":"web"})");
    auto claimedJson = base::ParseJson(claimed ? claimed->body : "");
    EXPECT_TRUE(claimed && claimed->status == 200 && claimedJson);
    if (!claimed || !claimedJson) return c;
    c.token = std::string(claimedJson->at("token").as_string());
    c.secrets = {apiKey, discogs, code, c.token};
    c.deviceHeaders = "Authorization: Bearer " + c.token + "\r\nCookie: qx_session=" + c.token +
                      "\r\nX-Forwarded-For: " + c.clientAddress + "\r\n";
    // A device request that names its token in the query too.
    auto whoami =
        exchange(port, "GET", "/api/session?access_token=" + c.token, local, "", c.deviceHeaders);
    EXPECT_TRUE(whoami && whoami->status == 200);
    return c;
  }

  std::string dir_;
  std::string logPath_;
  std::vector<std::string> extraArgs_;  // after -addr and --db
  pid_t pid_ = -1;
  std::optional<int> endedStatus_;  // the wait status of a program that ended in start()
};

TEST_F(ProgramTest, BootsServesAndStopsOnInterrupt) {
  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);

  bool sawWarming = false;
  ASSERT_TRUE(eventually([&] {
    auto modes = get(port, "/api/modes", local);
    if (modes && modes->status == 503) {
      sawWarming = modes->head.find("X-Orvane-Warming: 1") != std::string::npos;
    }
    auto h = get(port, "/api/health", local);
    return h && h->status == 200;
  }));
  if (sawWarming) std::cerr << "observed the boot handler's 503 on /api/modes\n";

  // The ready line closes the boot; from then on the real handler answers.
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  std::string log = readAll(logPath_);
  EXPECT_THAT(log,
              HasSubstr("orvaned " + std::string(BuildVersion()) + " ready on " + local + " in "));
  EXPECT_THAT(log, HasSubstr("modes=[audiobooks comics games movies music podcasts tv])"));

  auto health = get(port, "/api/health", local);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"nonce\":\"feedc0de\""));
  EXPECT_THAT(health->body, HasSubstr("\"version\":\"" + std::string(BuildVersion()) + "\""));

  auto missing = get(port, "/api/nonexistent", local);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(missing->head, HasSubstr("application/json"));
  EXPECT_EQ(missing->body, "{\"error\":\"not found\"}\n");

  // A Host that is not local makes the caller a stranger even on loopback:
  // without a token it is nobody.
  auto stranger = get(port, "/api/scans", "example.com");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
  EXPECT_EQ(stranger->body, "{\"error\":\"authentication required\"}\n");
  auto console = get(port, "/api/scans", local);
  ASSERT_TRUE(console);
  EXPECT_NE(console->status, 403);

  auto status = get(port, "/api/status", local);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // Private data: the directory 0700, the catalogue files 0600.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/data/library.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key of the stored secrets, made at first start beside the catalogue.
  ASSERT_EQ(::stat((dir_ + "/data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
  EXPECT_THAT(readAll(logPath_), HasSubstr("shutting down\u2026"));
}

// The health reporter answers the health-report route: a deep run on the
// local console makes a report of the thirteen checks, stored privately
// and read back; a depth it does not know is refused.
TEST_F(ProgramTest, HealthReportRouteRunsTheServersChecks) {
  const std::string healthDir = dir_ + "/health";
  extraArgs_ = {"-health-dir", healthDir};
  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  EXPECT_THAT(readAll(logPath_), Not(HasSubstr("health reporting unavailable")));

  // A library whose name and folder carry a planted word: no health file
  // may hold it, nor the server's address.
  const std::string canary = "Plantedcanaryxq";
  const std::string folder = dir_ + "/" + canary + "-folder";
  fs::create_directories(folder);
  auto library = exchange(port, "POST", "/api/libraries", local,
                          R"({"name":")" + canary +
                              R"(","modeId":"music","type":"music",)"
                              R"("folders":[")" +
                              folder + R"("]})");
  ASSERT_TRUE(library);
  ASSERT_EQ(library->status, 201) << library->body;

  auto weird = exchange(port, "POST", "/api/health-report", local, R"({"depth":"weird"})");
  ASSERT_TRUE(weird);
  EXPECT_EQ(weird->status, 400) << weird->body;

  // The scheduled first report (15 s after the start) may hold the
  // reporter on a slow machine: asked again until it is not busy.
  std::optional<Reply> run;
  ASSERT_TRUE(eventually([&] {
    run = exchange(port, "POST", "/api/health-report", local, R"({"depth":"deep"})");
    return run && run->status != 409;
  }));
  ASSERT_EQ(run->status, 200) << run->body;
  for (const char* id :
       {"build.attestation", "orvane.server", "orvane.db.read", "orvane.db.integrity",
        "orvane.scan", "orvane.queues", "orvane.playback", "orvane.catalog", "orvane.media_tools",
        "orvane.modes", "orvane.web", "orvane.update", "orvane.runtime"}) {
    EXPECT_THAT(run->body, HasSubstr(std::string("\"id\":\"") + id + "\"")) << id;
  }
  EXPECT_THAT(run->body, HasSubstr("\"checked\":1"));  // the deep database check ran
  EXPECT_THAT(run->body, HasSubstr("\"trigger\":\"manual\""));
  EXPECT_THAT(run->body, HasSubstr("\"uploaded\":false"));

  auto latest = get(port, "/api/health-report", local);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200);
  EXPECT_THAT(latest->body, HasSubstr("\"latest\":{"));
  struct stat st {};
  ASSERT_EQ(::stat((healthDir + "/events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(healthDir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = readAll(e.path().string());
    EXPECT_THAT(text, Not(HasSubstr(canary))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1"))) << e.path();
    EXPECT_THAT(text, Not(HasSubstr(dir_))) << e.path();
  }
  EXPECT_GE(files, 2);  // the event log and at least one stored report

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
}

// With a relay configured, a run's report is uploaded with broker
// credentials the server registers; a relay that refuses the first pair
// gets one refreshed registration and then takes the report. The secret
// stays sealed in the catalogue and out of every log and health file.
TEST_F(ProgramTest, HealthReportsReachTheRelayWithRegisteredCredentials) {
  using httpclient::testing::FakeAnswer;
  using httpclient::testing::FakeRequest;
  using httpclient::testing::FakeRoute;
  const std::string id1 = "0123456789ab", secret1(48, 'a');
  const std::string id2 = "ba9876543210", secret2(48, 'b');
  std::atomic<int> registrations{0};
  httpclient::testing::FakeService relay({
      FakeRoute{.path = "/api/broker/register",
                .method = "POST",
                .respond =
                    [&](const FakeRequest&) {
                      const bool first = registrations++ == 0;
                      return FakeAnswer{200,
                                        {},
                                        R"({"id":")" + (first ? id1 : id2) + R"(","secret":")" +
                                            (first ? secret1 : secret2) + R"("})"};
                    }},
      FakeRoute{.path = "/api/broker/health-report",
                .method = "POST",
                .respond =
                    [&](const FakeRequest& r) {
                      return FakeAnswer{
                          r.header("Authorization") == "Bearer " + secret1 ? 401 : 200, {}, "{}"};
                    }},
  });
  const std::string healthDir = dir_ + "/health";
  extraArgs_ = {"-health-dir", healthDir, "-health-base", relay.origin()};
  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));

  // On a slow machine the scheduled first report (15 s after the start) may
  // hold the reporter: the run is asked again until it is not busy.
  std::optional<Reply> run;
  ASSERT_TRUE(eventually([&] {
    run = exchange(port, "POST", "/api/health-report", local, R"({"depth":"standard"})");
    return run && run->status != 409;
  }));
  ASSERT_EQ(run->status, 200) << run->body;
  EXPECT_THAT(run->body, HasSubstr("\"uploaded\":true"));
  EXPECT_THAT(run->body, HasSubstr("\"pending\":0"));

  // One registration, refused at the first upload; one refreshed
  // registration, with which every later upload goes.
  std::vector<std::string> uploadIDs;
  for (const FakeRequest& r : relay.requests()) {
    if (r.path == "/api/broker/health-report") uploadIDs.push_back(r.header("X-Orvane-Install-ID"));
  }
  EXPECT_EQ(registrations.load(), 2);
  ASSERT_GE(uploadIDs.size(), 2u);
  EXPECT_EQ(uploadIDs.front(), id1);
  EXPECT_EQ(std::count(uploadIDs.begin(), uploadIDs.end(), id1), 1);
  EXPECT_EQ(uploadIDs.back(), id2);

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);

  const std::string log = readAll(logPath_);
  for (const std::string& secret : {secret1, secret2}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    for (const auto& e : fs::recursive_directory_iterator(healthDir)) {
      if (e.is_regular_file()) EXPECT_THAT(readAll(e.path().string()), Not(HasSubstr(secret)));
    }
  }
  // The stored record is sealed at rest and opens to the second pair.
  auto store = graph::Store::Open(dir_ + "/data/library.db");
  ASSERT_TRUE(store);
  std::string raw;
  ASSERT_FALSE((*store)->DB().QueryRow(
      base::Context::Background(), "SELECT value FROM settings WHERE key=?",
      {std::string("health_broker_credentials")}, [&](const base::sqlite::Row& row) {
        raw = row.Text(0);
        return base::Error();
      }));
  EXPECT_FALSE(raw.empty());
  EXPECT_THAT(raw, Not(HasSubstr(secret2)));
  auto sealer = secrets::OpenKeyFile(dir_ + "/data/secret.key");
  ASSERT_TRUE(sealer);
  (*store)->BindSecretSealer(sealer->get());
  auto record =
      (*store)->settings().GetSetting(base::Context::Background(), "health_broker_credentials");
  ASSERT_TRUE(record);
  EXPECT_THAT(*record, HasSubstr(secret2));
  (*store)->BindSecretSealer(nullptr);
  (void)(*store)->Close();
}

// Planted words in a library's name and folder, secret settings, a pairing
// code and a device's session token, all used while the server runs a
// manual and a scheduled report and uploads them. No health file, relay
// body or log holds a secret; no health file or relay body holds the
// library's words, the data directory or the client address. The session
// log is the private copy of the whole process log, so it keeps the
// library's folder and the request log's addresses, but never a secret.
TEST_F(ProgramTest, CanariesStayOutOfHealthFilesTheRelayAndTheSessionLog) {
  using httpclient::testing::FakeAnswer;
  using httpclient::testing::FakeRequest;
  using httpclient::testing::FakeRoute;
  httpclient::testing::FakeService relay({
      FakeRoute{
          .path = "/api/broker/register",
          .method = "POST",
          .respond =
              [](const FakeRequest&) {
                return FakeAnswer{
                    200, {}, R"({"id":"0123456789ab","secret":")" + std::string(48, 'c') + R"("})"};
              }},
      FakeRoute{.path = "/api/broker/health-report",
                .method = "POST",
                .respond =
                    [](const FakeRequest&) {
                      return FakeAnswer{200, {}, "{}"};
                    }},
  });
  const std::string healthDir = dir_ + "/health";
  const std::string diag = dir_ + "/diag";
  extraArgs_ = {"-health-dir", healthDir, "-health-base", relay.origin(), "-diag-dir", diag};
  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));

  const Canaries planted = plantCanaries(port, local, false);
  ASSERT_FALSE(planted.token.empty());
  const std::string& word = planted.word;
  const std::string& clientAddress = planted.clientAddress;
  auto deviceRun = exchange(port, "POST", "/api/health-report", local, R"({"depth":"standard"})",
                            planted.deviceHeaders);
  ASSERT_TRUE(deviceRun);
  EXPECT_EQ(deviceRun->status, 403) << "a paired device may not run reports";
  // A manual run, uploaded; then the scheduled first report (15 s after
  // the start), also uploaded.
  std::optional<Reply> run;
  ASSERT_TRUE(eventually([&] {
    run = exchange(port, "POST", "/api/health-report", local, R"({"depth":"deep"})");
    return run && run->status != 409;
  }));
  ASSERT_EQ(run->status, 200) << run->body;
  EXPECT_THAT(run->body, HasSubstr("\"uploaded\":true"));
  ASSERT_TRUE(eventually([&] {
    for (const FakeRequest& r : relay.requests()) {
      if (r.path == "/api/broker/health-report" &&
          r.body.find("\"trigger\":\"manual\"") == std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);

  std::vector<std::string> secrets = planted.secrets;
  secrets.push_back(std::string(48, 'c'));
  const std::vector<std::string> privateWords = {word, dir_, "127.0.0.1", clientAddress};
  std::vector<std::pair<std::string, std::string>> healthTexts;  // what, text
  for (const auto& e : fs::recursive_directory_iterator(healthDir)) {
    if (e.is_regular_file()) healthTexts.emplace_back(e.path(), readAll(e.path().string()));
  }
  ASSERT_GE(healthTexts.size(), 3u);  // the event log and two stored reports
  int uploads = 0;
  for (const FakeRequest& r : relay.requests()) {
    healthTexts.emplace_back("relay " + r.target, r.target + "\n" + r.body);
    if (r.path == "/api/broker/health-report") ++uploads;
  }
  EXPECT_GE(uploads, 2);
  for (const auto& [what, text] : healthTexts) {
    for (const std::string& c : secrets) EXPECT_THAT(text, Not(HasSubstr(c))) << what;
    for (const std::string& c : privateWords) EXPECT_THAT(text, Not(HasSubstr(c))) << what;
  }

  std::vector<std::string> sessions;
  for (const auto& e : fs::directory_iterator(diag)) sessions.push_back(e.path().string());
  ASSERT_EQ(sessions.size(), 1u);
  const std::string sessionLog = readAll(sessions[0]);
  const std::string processLog = readAll(logPath_);
  // The requests were logged.
  EXPECT_THAT(sessionLog, HasSubstr(R"("path":"/api/health-report")"));
  for (const std::string& c : secrets) {
    EXPECT_THAT(sessionLog, Not(HasSubstr(c)));
    EXPECT_THAT(processLog, Not(HasSubstr(c)));
  }
}

// The support bundle of a server that holds planted words in a scanned
// library's name, folder and a file's extension, secret settings, a
// device's session token in its log and a forwarded client address: a ZIP
// of four members in byte order of their names, their checksums verified
// by sha256sum, none holding a canary. Only the console may have one.
TEST_F(ProgramTest, TheSupportBundleHoldsNoPrivateWord) {
  extraArgs_ = {"-diag-dir", dir_ + "/diag"};
  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  const Canaries planted = plantCanaries(port, local, true);
  ASSERT_FALSE(planted.token.empty());

  auto asDevice = exchange(port, "POST", "/api/support-bundle", local, "", planted.deviceHeaders);
  ASSERT_TRUE(asDevice);
  EXPECT_EQ(asDevice->status, 403);
  auto asGet = get(port, "/api/support-bundle", local);
  ASSERT_TRUE(asGet);
  EXPECT_EQ(asGet->status, 405);

  auto bundle = exchange(port, "POST", "/api/support-bundle", local);
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200) << bundle->body;
  EXPECT_THAT(bundle->head, HasSubstr("Content-Type: application/zip"));
  EXPECT_THAT(bundle->head, HasSubstr("Cache-Control: no-store"));
  EXPECT_THAT(bundle->head,
              ::testing::ContainsRegex("Content-Disposition: attachment; "
                                       "filename=\"orvane-support-[0-9]{8}T[0-9]{6}Z\\.zip\""));

  const std::string work = dir_ + "/bundle";
  fs::create_directories(work + "/out");
  { std::ofstream(work + "/bundle.zip", std::ios::binary) << bundle->body; }
  const std::string names = work + "/names.txt";
  ASSERT_EQ(std::system(("cd '" + work +
                         "' && python3 -c 'import zipfile; z = zipfile.ZipFile(\"bundle.zip\"); "
                         "print(\"\\n\".join(i.filename for i in z.infolist()))' > names.txt && "
                         "python3 -m zipfile -e bundle.zip out && cd out && "
                         "sha256sum --quiet -c MANIFEST.sha256")
                            .c_str()),
            0)
      << readAll(names);
  EXPECT_EQ(readAll(names), "MANIFEST.sha256\nprivacy.json\nreport.json\nsummary.txt\n");
  const std::string report = readAll(work + "/out/report.json");
  EXPECT_THAT(report, HasSubstr("\"format\": \"orvane-support-diagnostics-v1\""));

  std::vector<std::string> canaries = planted.secrets;
  for (const std::string& c :
       {planted.word, planted.extension, planted.clientAddress, std::string("127.0.0.1"), dir_}) {
    canaries.push_back(c);
  }
  int members = 0;
  for (const auto& e : fs::directory_iterator(work + "/out")) {
    ++members;
    const std::string text = readAll(e.path().string());
    for (const std::string& c : canaries) EXPECT_THAT(text, Not(HasSubstr(c))) << e.path();
  }
  EXPECT_EQ(members, 4);

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
}

// Asked for port 0, the program binds a free port and its ready line names
// that port, so a caller never picks a port that another process takes
// first.
TEST_F(ProgramTest, StartedOnPortZeroTellsTheBoundPort) {
  ASSERT_TRUE(spawn(0));
  const std::string marker = " ready on 127.0.0.1:";
  ASSERT_TRUE(eventually([&] { return readAll(logPath_).find(marker) != std::string::npos; }));
  std::string log = readAll(logPath_);
  std::size_t at = log.find(marker) + marker.size();
  std::size_t end = log.find(' ', at);
  ASSERT_NE(end, std::string::npos) << log;
  const int port = std::stoi(log.substr(at, end - at));
  ASSERT_GT(port, 0) << log;
  const std::string local = "127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(log, HasSubstr(" ready on " + local + " in "));

  auto health = get(port, "/api/health", local);
  ASSERT_TRUE(health) << log;
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"nonce\":\"feedc0de\""));

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
}

// With -diag-dir every line of the process log is also kept in a private
// session file, to the last line of the shutdown.
TEST_F(ProgramTest, DiagDirKeepsEveryLogLineInAPrivateSessionFile) {
  const std::string diag = dir_ + "/diag";
  extraArgs_ = {"-diag-dir", diag};
  start();
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  std::vector<std::string> sessions;
  for (const auto& e : fs::directory_iterator(diag)) sessions.push_back(e.path().string());
  ASSERT_EQ(sessions.size(), 1u) << readAll(logPath_);
  const std::string session = sessions[0];
  EXPECT_THAT(session, ::testing::MatchesRegex(".*/session-[0-9]{8}-[0-9]{6}\\.log"));
  struct stat st {};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(diag.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The log's own thread appends the line a moment after standard error.
  ASSERT_TRUE(eventually(
      [&] { return readAll(session).find(" ready on 127.0.0.1:") != std::string::npos; }));
  // The session's own time, then the process log's line as it stands.
  EXPECT_THAT(readAll(session), ::testing::ContainsRegex(
                                    "\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\| "
                                    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} orvaned .* ready on "));
  EXPECT_THAT(readAll(logPath_), ::testing::Not(HasSubstr("diag disabled")));

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
  EXPECT_THAT(readAll(session), HasSubstr("shutting down\u2026"));
}

// A session log that cannot be opened is reported and the server runs on.
TEST_F(ProgramTest, ADiagDirThatCannotBeMadeDisablesTheSessionLogOnly) {
  const std::string blocker = dir_ + "/blocker";
  { std::ofstream(blocker) << "a file where the directory should be"; }
  extraArgs_ = {"-diag-dir", blocker + "/diag"};
  start();
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  EXPECT_THAT(readAll(logPath_), HasSubstr("diag disabled: mkdir " + blocker + ": "));
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  std::optional<int> exit = exitStatus();
  ASSERT_TRUE(exit) << readAll(logPath_);
  EXPECT_EQ(*exit, 0);
}

TEST_F(ProgramTest, RefusesToStartWithAKeyFileOfTheWrongSize) {
  fs::create_directories(dir_ + "/data");
  fs::permissions(dir_ + "/data", fs::perms::owner_all, fs::perm_options::replace);
  { std::ofstream(dir_ + "/data/secret.key", std::ios::binary) << "short"; }
  fs::permissions(dir_ + "/data/secret.key", fs::perms(0600), fs::perm_options::replace);
  start();
  std::optional<int> status = exitStatus();
  ASSERT_TRUE(status) << readAll(logPath_);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(readAll(logPath_), HasSubstr("secret key: secret key file "));
  // Left as it was: replacing it would lose every stored secret.
  EXPECT_EQ(readAll(dir_ + "/data/secret.key"), "short");
}

TEST_F(ProgramTest, RefusesToStartWithAKeyFileOthersCanRead) {
  fs::create_directories(dir_ + "/data");
  fs::permissions(dir_ + "/data", fs::perms::owner_all, fs::perm_options::replace);
  const std::string key(32, 'k');
  { std::ofstream(dir_ + "/data/secret.key", std::ios::binary) << key; }
  fs::permissions(dir_ + "/data/secret.key", fs::perms(0644), fs::perm_options::replace);
  start();
  std::optional<int> status = exitStatus();
  ASSERT_TRUE(status) << readAll(logPath_);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(readAll(logPath_), HasSubstr("secret.key: mode 0644 gives group or others access"));
  EXPECT_EQ(readAll(dir_ + "/data/secret.key"), key);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A catalogue restored without its key file: the start says so loudly, and
// the settings and SMB shares still answer, naming what must be entered
// again.
TEST_F(ProgramTest, StartsWithoutTheKeyOfItsSealedSecretsAndSaysSo) {
  const std::string data = dir_ + "/data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  {
    auto store = graph::Store::Open(data + "/library.db");
    ASSERT_TRUE(store) << store.error().message();
    auto sealer = secrets::OpenKeyFile(data + "/secret.key");
    ASSERT_TRUE(sealer) << sealer.error().message();
    (*store)->BindSecretSealer(sealer->get());
    const base::Context ctx = base::Context::Background();
    ASSERT_FALSE((*store)->settings().SetSetting(ctx, "discogs_token", "restored-token"));
    server::routes::CatalogueSMBSecretStore secrets((*store)->secrets());
    server::routes::SMBShares shares(**store, secrets);
    ASSERT_TRUE(shares.AddSMBShare(
        ctx, {.host = "nas", .share = "music", .user = "u", .password = "pw", .domain = ""}));
    (*store)->BindSecretSealer(nullptr);
    ASSERT_FALSE((*store)->Close());
  }
  fs::remove(data + "/secret.key");

  const int port = start();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually([&] { return readAll(logPath_).find(" ready on ") != std::string::npos; }));
  EXPECT_THAT(readAll(logPath_),
              HasSubstr("secret key: WARNING: " + data +
                        "/secret.key was missing and a new key was made, but the catalogue "
                        "holds secrets sealed under its old key: 2 stored secret(s) cannot be "
                        "opened with it (discogs_token, the SMB password of nas/music)"));

  auto settings = get(port, "/api/settings", local);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200) << settings->body;
  EXPECT_THAT(
      settings->body,
      HasSubstr(R"("unreadableSecrets":{"discogsToken":"cannot be opened, enter it again"})"));
  auto shares = get(port, "/api/smb/shares", local);
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->status, 200) << shares->body;
  EXPECT_THAT(
      shares->body,
      HasSubstr(R"("hasPassword":false,"passwordError":"cannot be opened, enter it again")"));
}

// Runs the program with args, its standard output into outPath and its
// standard error into logPath (both into one file when the paths are the
// same); env, when given, is its whole environment. The exit status, with
// the file of the standard output in *out.
int runProgram(std::vector<std::string> args, const std::string& outPath,
               const std::string& logPath, std::string* out,
               std::optional<std::vector<std::string>> env = std::nullopt) {
  std::string binary = orvanedBinary();
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int o = outPath == logPath ? e : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int i = ::open("/dev/null", O_RDONLY);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv{binary.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (env) {
      std::vector<char*> envp;
      for (auto& v : *env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
    } else {
      ::execv(binary.c_str(), argv.data());
    }
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *out = readAll(outPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgramTest, VersionMcpAndFlagErrors) {
  const std::string outPath = dir_ + "/out.txt";
  auto run = [&](std::vector<std::string> args, std::string* out) {
    return runProgram(std::move(args), outPath, logPath_, out);
  };
  std::string out;
  EXPECT_EQ(run({"mcp", "-version"}, &out), 0);
  EXPECT_EQ(out, std::string(BuildVersion()) + "\n");
  // The agent tool server ends cleanly when its input ends at once, and
  // writes nothing that is not a protocol message.
  EXPECT_EQ(run({"mcp", "-db", dir_ + "/mcp/library.db"}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run({"-no-such-flag"}, &out), 2);
  EXPECT_THAT(readAll(logPath_), HasSubstr("flag provided but not defined: -no-such-flag"));
  EXPECT_EQ(run({"-h"}, &out), 0);
  EXPECT_THAT(readAll(logPath_), HasSubstr("Usage of orvaned:"));
}

// migrate hands every following argument to the migration command, which
// prints its JSON on standard output and exits 0; a failure is logged as
// "migration: <message>" and exits 1. The Plex token comes from PLEX_TOKEN.
TEST_F(ProgramTest, MigrateRunsTheMigrationCommand) {
  const std::string fixture = dir_ + "/plex-fixture.db";
  ASSERT_FALSE(
      migration::testing::WritePlexFixture(fixture, migration::testing::SmallPlexLibrary()));
  auto plex = migration::testing::FakePlex::Open(fixture);
  ASSERT_TRUE(plex) << plex.error().message();
  const std::string outPath = dir_ + "/out.txt";
  const std::string manifest = dir_ + "/plex.json";
  const std::vector<std::string> snapshot = {"migrate", "snapshot",     "-source", "plex",
                                             "-url",    (*plex)->url(), "-out",    manifest};
  const std::string home = "HOME=" + dir_;
  const std::string path = "PATH=/usr/bin:/bin";

  std::string out;
  EXPECT_EQ(runProgram(snapshot, outPath, logPath_, &out,
                       std::vector<std::string>{home, path, "PLEX_TOKEN=" + (*plex)->token()}),
            0)
      << readAll(logPath_);
  EXPECT_THAT(out, HasSubstr("{\n  \"snapshotHash\": \""));
  EXPECT_THAT(out, HasSubstr("\"path\": \"" + manifest + "\"\n}\n"));
  EXPECT_TRUE(fs::exists(manifest));
  EXPECT_THAT(readAll(logPath_), ::testing::Not(HasSubstr("migration:")));

  // The manifest previewed and applied; applied again, the run says so.
  const std::string db = dir_ + "/data/library.db";
  fs::create_directories(dir_ + "/data");
  const std::vector<std::string> env = {home, path};
  EXPECT_EQ(runProgram({"migrate", "dry-run", "-db", db, "-manifest", manifest}, outPath, logPath_,
                       &out, env),
            0)
      << readAll(logPath_);
  EXPECT_THAT(out, HasSubstr("\"runId\": \""));
  for (const std::string applied : {"false", "true"}) {
    EXPECT_EQ(runProgram({"migrate", "apply", "-db", db, "-manifest", manifest}, outPath, logPath_,
                         &out, env),
              0)
        << readAll(logPath_);
    EXPECT_THAT(out, HasSubstr("\"alreadyApplied\": " + applied + ",\n"));
  }

  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {snapshot, "migration: plex: token is required\n"},
           {{"migrate"}, "migration: usage: orvaned migrate snapshot|dry-run|apply [options]\n"},
           {{"migrate", "-version"}, "migration: unknown migration command \"-version\"\n"},
           {{"migrate", "dry-run", "-db", dir_ + "/library.db"},
            "migration: -db and -manifest are required\n"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove(manifest);
    EXPECT_EQ(runProgram(c.args, outPath, logPath_, &out, std::vector<std::string>{home, path}), 1);
    EXPECT_THAT(readAll(logPath_), HasSubstr(c.logged));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(manifest));
  }
}

// Runs the program with args and an environment of only HOME (under the
// test's folder) and PATH; the exit status, with its standard output and
// error in *log.
int runAtHome(const std::string& home, std::vector<std::string> args, const std::string& logPath,
              std::string* log) {
  return runProgram(std::move(args), logPath, logPath, log,
                    std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"});
}

TEST_F(ProgramTest, SubcommandsUseTheNamedCatalogueWhereverTheFlagStands) {
  const std::string home = dir_ + "/home";
  fs::create_directories(home);
  const std::string defaultDir = home + "/.config/app.brellow";
  const std::string db = dir_ + "/named/library.db";
  fs::create_directories(dir_ + "/named");
  {
    auto store = graph::Store::Open(db);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_FALSE((*store)->Close());
  }

  std::string log;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"backfill", "-db", db, "lib1"},
           {"backfill", "lib1", "-db", db},
           {"-db", db, "backfill", "lib1"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(runAtHome(home, args, logPath_, &log), 1);
    EXPECT_THAT(log, HasSubstr("backfill starting (db=" + db + ", library=lib1)"));
    EXPECT_THAT(log, HasSubstr("backfill failed: library not found: lib1"));
    EXPECT_FALSE(fs::exists(defaultDir)) << log;
  }

  // The music artist repair over a catalogue without music finds nothing,
  // says so in its counts and succeeds.
  EXPECT_EQ(runAtHome(home, {"repair-music-artists", "-db", db}, logPath_, &log), 0) << log;
  EXPECT_THAT(log, HasSubstr("music repair complete polluted_artists=0 collabs=0 duplicates=0 "
                             "deleted=0 created=0 created_composers=0 rels_added=0 "
                             "collab_edges=0 track_titles=0 album_titles=0 "
                             "loose_single_albums=0 duplicate_tracks=0 duplicate_albums=0 "
                             "composer_collabs=0"));

  // Without -db a subcommand never makes the default catalogue.
  const std::string missing =
      "no catalogue at " + defaultDir + "/library.db; name the catalogue to use with -db";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"backfill", "lib1"},
           {"repair-music-artists"},
           {"mcp"},
           {"datasets", "prepare", "imdb"},
           {"refdata", "all"},
           {"-prepare-datasets", "imdb"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(runAtHome(home, args, logPath_, &log), 1);
    EXPECT_THAT(log, HasSubstr(missing));
    EXPECT_FALSE(fs::exists(defaultDir)) << log;
  }

  // An argument that nothing takes is refused before anything is opened.
  EXPECT_EQ(runAtHome(home, {"backfill", "lib1", "lib2", "-db", db}, logPath_, &log), 2);
  EXPECT_THAT(log, HasSubstr("backfill: unexpected argument \"lib2\""));
  EXPECT_EQ(runAtHome(home, {"-db", db, "serve"}, logPath_, &log), 2);
  EXPECT_THAT(log, HasSubstr("unknown subcommand \"serve\""));
  EXPECT_FALSE(fs::exists(defaultDir));

  // An existing default catalogue is used without -db.
  fs::create_directories(defaultDir);
  fs::copy_file(db, defaultDir + "/library.db");
  EXPECT_EQ(runAtHome(home, {"backfill", "lib1"}, logPath_, &log), 1);
  EXPECT_THAT(log, HasSubstr("backfill starting (db=" + defaultDir + "/library.db, library=lib1)"));
}

}  // namespace
}  // namespace orvane::orvaned
