/*
 * Checks the boot phase without opening a socket: requests are built in memory, the handler is
 * called directly and its answer is kept in a Recorder. The directory and file tests work on the
 * real file system under a new temporary directory and read the resulting modes back with stat.
 * The bare file name case is the exception, since it concerns the working directory. The table of
 * addresses goes through both isLoopbackAddr and readyLine, whose warning depends on it.
 */
#include "cmd/orvaned/boot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::orvaned {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records one response in memory.
class Recorder final : public server::http::ResponseWriter {
 public:
  server::http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    // 0 means no status yet, and the first one wins, as on a real connection where the status line
    // has already gone.
    if (status_ == 0) status_ = status;
  }
  base::Error Write(std::string_view data) override {
    // A body written without a status implies 200, as in the slot test's handlers.
    if (status_ == 0) status_ = 200;
    body += data;
    return base::Error();
  }
  base::Error Flush() override { return base::Error(); }
  int status() const override { return status_; }
  int64_t bytesWritten() const override { return static_cast<int64_t>(body.size()); }
  bool headerWritten() const override { return status_ != 0; }

  std::string body;

 private:
  server::http::Headers headers_;
  int status_ = 0;
};

Recorder serve(const server::http::Handler& h, std::string method, std::string path) {
  server::http::Request r;
  r.method = std::move(method);
  // One text fills all three forms of the path, so callers pass plain paths without escapes or a
  // query.
  r.path = path;
  r.rawPath = path;
  r.target = path;
  r.host = "127.0.0.1:8770";
  r.remoteAddr = "127.0.0.1:50000";
  Recorder w;
  h(w, r);
  return w;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X's, so it needs a writable buffer and not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "orvaned-boot-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  // ASSERT cannot be used in a function that returns a value; after a failure the zeroed st makes
  // the result 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The temporary stream is closed at the end of the statement, so the file is complete for the next
// line of a test.
void writeFile(const std::string& p, std::string_view text) { std::ofstream(p) << text; }

TEST(BootHandlerTest, HealthAnswersAtOnceWithTheNonce) {
  auto h = bootHandler(nullptr, "0123456789abcdef0123456789abcdef");
  for (std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    Recorder w = serve(h, method, "/api/health");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    // The tray looks for the member written compactly, first in the object.
    EXPECT_THAT(w.body, StartsWith(R"({"nonce":"0123456789abcdef0123456789abcdef",)"
                                   R"("ok":true,"starting":true,"time":")"));
    EXPECT_THAT(w.body, EndsWith("Z\"}\n"));
    // The matchers above see just the two ends of the body; parsing proves that the whole is valid
    // JSON and the time is readable.
    auto parsed = base::ParseJson(w.body);
    ASSERT_TRUE(parsed.ok());
    auto t = base::ParseRFC3339(parsed->as_object().at("time").as_string().c_str());
    EXPECT_TRUE(t.ok());
  }
}

TEST(BootHandlerTest, HealthWithoutNonceHasNoNonceMember) {
  Recorder w = serve(bootHandler(nullptr, ""), "GET", "/api/health");
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body, StartsWith(R"({"ok":true,"starting":true,"time":")"));
  EXPECT_THAT(w.body, EndsWith("\"}\n"));
}

TEST(BootHandlerTest, APIAndStreamsAreWarming) {
  auto h = bootHandler(nullptr, "n");
  // "/api/health/" is here because health matches the exact path, and "/streams" because the
  // stream rule is a bare prefix.
  for (std::string path :
       {"/api/health/", "/api/modes", "/api/x/y", "/stream", "/streams", "/stream/abc"}) {
    SCOPED_TRACE(path);
    Recorder w = serve(h, "GET", path);
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.header().Get("X-Orvane-Warming"), "1");
    EXPECT_EQ(w.header().Get("Retry-After"), "1");
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"error\":\"starting\",\"starting\":true}\n");
  }
}

TEST(BootHandlerTest, WithoutWebFilesOtherPathsAreStarting) {
  auto h = bootHandler(nullptr, "");
  // "/api" lacks the slash of the "/api/" prefix, so it counts as an ordinary path.
  for (std::string path : {"/", "/index.html", "/ws", "/api"}) {
    SCOPED_TRACE(path);
    Recorder w = serve(h, "GET", path);
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.header().Get("Content-Type"), HasSubstr("text/plain"));
    EXPECT_EQ(w.body, "starting\n");
  }
}

TEST(BootHandlerTest, WebFilesWithSinglePageFallback) {
  TempDir dir;
  // An inline script needs a hash in the policy, so the page has one for the sha256 check below.
  const std::string page = "<html><script>boot()</script>boot index</html>";
  writeFile(dir.path() + "/index.html", page);
  writeFile(dir.path() + "/app.js", "console.log(1)");
  auto web = chooseWebFiles(dir.path());
  ASSERT_TRUE(web.ok()) << web.error().message();
  auto h = bootHandler(*web, "");

  Recorder js = serve(h, "GET", "/app.js");
  EXPECT_EQ(js.status(), 200);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_THAT(js.header().Get("Content-Type"), HasSubstr("javascript"));

  // None of these names a file in the folder, so index.html is the answer with status 200, even
  // for "/nope".
  for (std::string path : {"/", "/ws", "/mcp", "/playback/e/s/a.m3u8", "/artwork/e1", "/nope"}) {
    SCOPED_TRACE(path);
    Recorder w = serve(h, "GET", path);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, page);
    // The page keeps its security policy while the server boots.
    EXPECT_THAT(w.header().Get("Content-Security-Policy"),
                HasSubstr("script-src 'self' 'wasm-unsafe-eval' 'sha256-"));
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(BootHandlerTest, EmbeddedFilesServeTheIndex) {
  auto web = chooseWebFiles("");
  ASSERT_TRUE(web.ok());
  Recorder w = serve(bootHandler(*web, ""), "GET", "/library/123");
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.header().Get("Content-Type"), HasSubstr("text/html"));
}

TEST(HandlerSlotTest, SwitchReachesLaterRequestsOnly) {
  HandlerSlot slot(
      [](server::http::ResponseWriter& w, server::http::Request&) { (void)w.Write("boot"); });
  server::http::Handler viaSlot = slot.AsHandler();
  EXPECT_EQ(serve(viaSlot, "GET", "/").body, "boot");

  // A request inside the old handler finishes there while the slot switches.
  HandlerSlot inner([&](server::http::ResponseWriter& w, server::http::Request&) {
    // Store runs while the old handler is still inside its own call. Without the reference held by
    // Serve, this would destroy the closure being executed.
    inner.Store(
        [](server::http::ResponseWriter& w2, server::http::Request&) { (void)w2.Write("real"); });
    (void)w.Write("old");
  });
  EXPECT_EQ(serve(inner.AsHandler(), "GET", "/").body, "old");
  EXPECT_EQ(serve(inner.AsHandler(), "GET", "/").body, "real");

  // viaSlot was made before this Store and must still reach the new handler.
  slot.Store(
      [](server::http::ResponseWriter& w, server::http::Request&) { (void)w.Write("real"); });
  EXPECT_EQ(serve(viaSlot, "GET", "/").body, "real");
}

TEST(DataDirTest, CreatesAndTightensTheDirectory) {
  TempDir tmp;
  std::string nested = tmp.path() + "/a/b";
  ASSERT_FALSE(ensurePrivateDataDirectory(nested + "/library.db"));
  EXPECT_EQ(modeOf(nested), 0700u);

  std::string existing = tmp.path() + "/open";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; chmod makes sure the directory really starts open.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  ASSERT_FALSE(ensurePrivateDataDirectory(existing + "//library.db"));
  EXPECT_EQ(modeOf(existing), 0700u);

  // The working directory is the data directory of a bare file name; its
  // mode is left alone.
  mode_t cwdMode = modeOf(".");
  EXPECT_FALSE(ensurePrivateDataDirectory("library.db"));
  EXPECT_EQ(modeOf("."), cwdMode);
}

TEST(DataDirTest, FailsWhenAFileIsInTheWay) {
  TempDir tmp;
  writeFile(tmp.path() + "/file", "x");
  // The parent "file" exists but is no directory, so the walk up the path has to stop with an
  // error.
  base::Error err = ensurePrivateDataDirectory(tmp.path() + "/file/sub/library.db");
  EXPECT_TRUE(err);
}

TEST(DataFilesTest, TightensExistingFilesOnly) {
  TempDir tmp;
  std::string db = tmp.path() + "/library.db";
  writeFile(db, "");
  writeFile(db + "-wal", "");
  // Set by hand so the starting modes do not depend on the umask.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((db + "-wal").c_str(), 0666), 0);
  EXPECT_FALSE(tightenDataFilePermissions(db));
  EXPECT_EQ(modeOf(db), 0600u);
  EXPECT_EQ(modeOf(db + "-wal"), 0600u);
  EXPECT_FALSE(fs::exists(db + "-shm"));
  EXPECT_FALSE(tightenDataFilePermissions(":memory:"));
  EXPECT_FALSE(tightenDataFilePermissions(tmp.path() + "/missing.db"));
}

TEST(AddrTest, LoopbackAndExposure) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8770", true},
      {"127.0.0.2:1", true},
      {"[::1]:8770", true},
      {"localhost:8770", false},
      {":8770", false},
      {"0.0.0.0:8770", false},
      {"192.168.1.2:80", false},
      {"::1", false},
      {"127.0.0.1", false},
      {"[::1]", false},
      {"[::ffff:127.0.0.1]:1", true},
      {"", false},
  };
  const std::string kNote =
      " (EXPOSED \u2014 LAN/remote clients must pair; POST /api/pair on the local console)";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    EXPECT_EQ(isLoopbackAddr(tc.addr), tc.loopback);
    std::string line = readyLine("1.2.3", tc.addr, std::chrono::milliseconds(5), "x.db", {});
    EXPECT_EQ(line, "orvaned 1.2.3 ready on " + tc.addr + (tc.loopback ? "" : kNote) +
                        " in 5ms (db=x.db, modes=[])");
  }
}

TEST(AddrTest, SplitHostPort) {
  auto hp = splitHostPort("[fe80::1]:99");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "fe80::1");
  EXPECT_EQ(hp->second, "99");
  EXPECT_FALSE(splitHostPort("a:b:c"));
  // Here the bracket ends at 4 but the last colon is at 6, so something stands between them.
  EXPECT_FALSE(splitHostPort("[::1]x:1"));
  EXPECT_FALSE(splitHostPort("a]:1"));
}

TEST(ReadyLineTest, ModesSortedAndElapsedRounded) {
  std::string line = readyLine("0.1.0", "127.0.0.1:8770", std::chrono::microseconds(1234567),
                               "/d/library.db", {"music", "audiobooks", "comics"});
  EXPECT_EQ(line,
            "orvaned 0.1.0 ready on 127.0.0.1:8770 in 1.235s (db=/d/library.db, "
            "modes=[audiobooks comics music])");
  // 1500 microseconds are exactly 1.5 ms, and the half rounds up. 499 microseconds fall just short
  // of a half and give zero.
  EXPECT_EQ(roundedMillis(std::chrono::microseconds(1500)), "2ms");
  EXPECT_EQ(roundedMillis(std::chrono::microseconds(499)), "0s");
}

}  // namespace
}  // namespace orvane::orvaned
