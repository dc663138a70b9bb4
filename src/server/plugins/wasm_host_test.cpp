/*
 * Runs real WebAssembly modules through the runner program and checks what a call returns, refuses
 * and limits. The fixture reads two of the modules, basic and hostcalls, and sends each call
 * through one WASMRunners object with two slots. Tests of the host functions pass a text command
 * to hostcalls, which answers with a result code and the first bytes it received, so one string
 * comparison covers both. The remaining tests check how module files are loaded, how plug-ins are
 * built on top of a call, and how slots are taken and given back.
 */
#include "server/plugins/wasm_host.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/test_server.h"
#include "server/plugins/declarative_provider.h"
#include "server/plugins/processors.h"
#include "server/testing/recorder.h"

namespace orvane::server::plugins {
namespace wasm_host_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Long enough that only the tests which end a call on purpose see it stop early. RunnerIsConfined
// derives its expected processor-time limit from this value, so the two must change together.
constexpr std::chrono::milliseconds kCallTimeout{60000};

// An unreadable file gives an empty string, which is reported here under the module's name. It is
// an EXPECT because the ASSERT macros return void and cannot be used in a function with a result.
std::string moduleBytes(const std::string& name) {
  std::ifstream in(std::string(ORVANE_WASM_TEST_MODULES) + "/" + name + ".wasm", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The default folder does not exist, so a test that reads plug-in files must pass its own. An
// empty permission list is enough for runWASMCall itself: the "wasm" permission is checked when
// the module is loaded or the provider is built.
Plugin pluginWith(std::vector<std::string> permissions, std::string dir = "/nonexistent") {
  Plugin p;
  p.manifest.id = "demo";
  p.manifest.permissions = std::move(permissions);
  p.dir = std::move(dir);
  return p;
}

// GoogleTest builds a new fixture for each test, so the slots start free and the module bytes are
// read again every time.
class WasmHostTest : public ::testing::Test {
 protected:
  base::Result<std::string> call(std::string_view module, std::string_view exportName,
                                 std::string_view json, const Plugin& plugin,
                                 httpclient::Client* client = nullptr,
                                 std::chrono::milliseconds timeout = kCallTimeout) {
    return runWASMCall(base::Context::Background(), runners_, module, exportName, json, plugin,
                       timeout, client);
  }

  // The hostcalls module's answer to the command "cmd num arg".
  std::string hostcall(const std::string& command, const Plugin& plugin,
                       httpclient::Client* client = nullptr) {
    // The command travels as a JSON string, because it is the input document of an ordinary
    // "Enrich" call. A failed call is reported here and gives an empty string, so the caller's
    // comparison fails as well instead of reading a missing value.
    auto out = call(hostcalls_, "Enrich", base::ToJSON(command), plugin, client);
    EXPECT_TRUE(out) << command << ": " << out.error().message();
    return out ? *out : "";
  }

  // Two slots let ConcurrentCallsShareOnlyTheModule, with its five threads, make some calls wait
  // for others.
  WASMRunners runners_{WASMRunnerOptions{.runnerPath = ORVANE_WASM_RUNNER, .slots = 2}};
  const std::string basic_ = moduleBytes("basic");
  const std::string hostcalls_ = moduleBytes("hostcalls");
};

TEST_F(WasmHostTest, JSONRoundTripThroughTheModule) {
  base::JsonObject input;
  input["title"] = "Blade Runner";
  input["year"] = 1982;
  auto out = runWASMJSON(base::Context::Background(), runners_, basic_, "Enrich",
                         base::JsonValue(input), pluginWith({"wasm"}), kCallTimeout);
  ASSERT_TRUE(out) << out.error().message();
  // The module echoes its input, so equal text also shows that the members keep the order in which
  // they were set.
  EXPECT_EQ(*out, R"({"title":"Blade Runner","year":1982})");
}

TEST_F(WasmHostTest, StartFunctionsNeverRunAndInitializeDoes) {
  // The module's start section and "_start" both trap; "_initialize" sets
  // the flag "Inited" reports.
  auto out = call(basic_, "Inited", "{}", pluginWith({}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "1");
}

// Both calls must answer "1". Anything else from the second would mean that memory or globals of
// the first run were still there, which a fresh child for each call rules out.
TEST_F(WasmHostTest, NothingSurvivesACall) {
  for (int i = 0; i < 2; ++i) {
    auto out = call(basic_, "First", "{}", pluginWith({}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "1");
  }
}

// A WebAssembly page is 64 KiB, so 256 pages are 16 MiB. The refused growth reaches the module as
// a failed request and the call still succeeds, unlike a module that starts with too much memory,
// which RefusedModules covers.
TEST_F(WasmHostTest, MemoryCannotGrowPast256Pages) {
  auto out = call(basic_, "Grow", "{}", pluginWith({}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "-");
}

TEST_F(WasmHostTest, ResultsOfTheExport) {
  struct Case {
    std::string exportName;
    std::string want;  // the output, or a part of the error when wantErr
    bool wantErr;
  };
  // An export that returns no bytes is a success with an empty output, not an error. The errors
  // are compared by a part of their text, since the rest of the message is not fixed here.
  const std::vector<Case> cases = {
      {"Empty", "", false},
      {"OutOfRange", "wasm result out of bounds", true},
      {"NoResult", "wasm NoResult returned no result pointer", true},
      {"Missing", "wasm module must export Missing", true},
      {"Trap", "unreachable", true},
  };
  for (const auto& c : cases) {
    auto out = call(basic_, c.exportName, "{}", pluginWith({}));
    if (c.wantErr) {
      ASSERT_FALSE(out) << c.exportName;
      EXPECT_THAT(out.error().message(), HasSubstr(c.want)) << c.exportName;
    } else {
      ASSERT_TRUE(out) << c.exportName << ": " << out.error().message();
      EXPECT_EQ(*out, c.want) << c.exportName;
    }
  }
}

TEST_F(WasmHostTest, RefusedModules) {
  struct Case {
    std::string module;
    std::string wantErr;
  };
  // The first three are refused for what the module declares: 257 pages of starting memory, an
  // import the host does not offer, and an "Enrich" with the wrong parameters. The last has the
  // right shape but fails when its allocator answers null for the input's buffer.
  const std::vector<Case> cases = {
      {"bigmem", "257 pages at start exceeds 256 pages"},
      {"badimport", "unknown import env.now"},
      {"wrongtype", "wasm Enrich must take (i32 address, i32 length)"},
      {"nullalloc", "wasm alloc returned null"},
  };
  for (const auto& c : cases) {
    auto out = call(moduleBytes(c.module), "Enrich", "{}", pluginWith({"wasm"}));
    ASSERT_FALSE(out) << c.module;
    EXPECT_THAT(out.error().message(), HasSubstr(c.wantErr)) << c.module;
  }
  auto garbage = call("not a module", "Enrich", "{}", pluginWith({"wasm"}));
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), HasSubstr("wasm compile"));
}

TEST_F(WasmHostTest, InputAndOutputBounds) {
  // A JSON string of exactly 1 MiB; "Quad" answers four times the input's
  // length (exactly 4 MiB), "QuadPlus" one byte more.
  const std::string input = "\"" + std::string(kMaxWASMInputBytes - 2, 'a') + "\"";
  ASSERT_EQ(input.size(), kMaxWASMInputBytes);
  auto echoed = call(basic_, "Enrich", input, pluginWith({}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, input);

  auto quad = call(basic_, "Quad", input, pluginWith({}));
  ASSERT_TRUE(quad) << quad.error().message();
  // Four times 1048576 is 4194304, exactly kMaxWASMOutputBytes, which is still accepted.
  // "QuadPlus" crosses the limit by a single byte.
  EXPECT_EQ(quad->size(), kMaxWASMOutputBytes);

  auto over = call(basic_, "QuadPlus", input, pluginWith({}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "wasm result too large");

  // A trailing space keeps the document valid JSON, so its length of 1048577 bytes is the only
  // reason to refuse it.
  auto tooBig = call(basic_, "Enrich", input + " ", pluginWith({}));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "wasm input too large");
}

TEST_F(WasmHostTest, LoopingExportIsKilledAtTheDeadline) {
  // The context has no deadline of its own, so the 300 ms time-out is what ends the loop. The
  // error must still match kErrDeadlineExceeded, so callers can tell it from a failure of the
  // module.
  auto out = call(basic_, "Loop", "{}", pluginWith({}), nullptr, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::kErrDeadlineExceeded)) << out.error().message();
}

TEST_F(WasmHostTest, CallerContextEndStopsTheCall) {
  auto cancelable = base::WithCancel(base::Context::Background());
  // The context has ended before the call starts. With a time-out of 60 seconds, the error can
  // only come from the context and must be kErrCanceled, not the deadline error.
  cancelable.cancel();
  auto out = runWASMCall(cancelable.ctx, runners_, basic_, "Loop", "{}", pluginWith({}),
                         kCallTimeout, nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::kErrCanceled)) << out.error().message();
}

TEST_F(WasmHostTest, WasiReactorSeesNothingOfTheSystem) {
  auto out = call(moduleBytes("reactor"), "Enrich", "\"hi\"", pluginWith({"wasm"}));
  ASSERT_TRUE(out) << out.error().message();
  // The module reports its own attempts: writing to standard output fails, the environment is
  // empty and opening a file fails. The write has to fail because the runner's real standard
  // output carries the frames to this process, and stray bytes would break them.
  EXPECT_EQ(*out, "\"hi\"|stdout:failed|env:none|open:failed");
}

// A guarded client that admits the loopback test server.
std::unique_ptr<httpclient::Client> loopbackClient() {
  // The options are those of a real guarded client with one exception. Without test_allow_loopback
  // every fetch from the test server would end in -5, as RealGuardedClientRefusesLoopback shows.
  auto opts = enrich::SecureClientOptions(kWASMFetchTimeout, enrich::SameHostRedirectPolicy);
  opts.test_allow_loopback = true;
  return std::make_unique<httpclient::Client>(opts);
}

TEST_F(WasmHostTest, FetchResultCodes) {
  // The server answers on its own thread, so the list of requests needs a lock. Both are declared
  // before the server and are therefore destroyed after it, when no handler can still use them.
  std::mutex mu;
  std::vector<httpclient::testing::ServerRequest> seen;
  httpclient::testing::TestServer server([&](const httpclient::testing::ServerRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    httpclient::testing::ServerResponse resp;
    if (r.target == "/missing") {
      resp.status = 404;
      resp.reason = "Not Found";
    } else if (r.target == "/exact") {
      resp.body = std::string(kMaxWASMHostResultBytes, 'e');
    } else if (r.target == "/huge") {
      resp.body = std::string(kMaxWASMHostResultBytes + 1, 'x');
    } else {
      resp.body = "hello body";  // 10 bytes
    }
    return resp;
  });
  auto client = loopbackClient();
  // The spaces around "network" are deliberate: a permission is matched after trimming.
  const Plugin net = pluginWith({"wasm", " network "});
  const std::string url = server.URL("/ok");
  struct Case {
    std::string command;
    std::string want;
  };
  // The number in a command is the size of the module's buffer. A body of 10 bytes fits in 10 and
  // gives its length, but gives -4 for 9. Bad URLs and bad pointers give -1 and a 404 gives -5.
  // The buffer of 4000000 bytes is larger than the host's limit of 3145728, so -3 for "/huge"
  // comes from that limit and not from the buffer.
  const std::vector<Case> cases = {
      {"fetch 10 " + url, "10|hello body"},
      {"fetch 9 " + url, "-4|"},
      {"fetch 100 ftp://127.0.0.1/x", "-1|"},
      {"fetch 100 http:///nohost", "-1|"},
      {"fetchbad 100 x", "-1|"},
      {"fetchlong 100 x", "-1|"},
      {"fetchout 100 " + url, "-1|"},
      {"fetch 100 " + server.URL("/missing"), "-5|"},
      {"fetch 4000000 " + server.URL("/exact"), "3145728|" + std::string(32, 'e')},
      {"fetch 4000000 " + server.URL("/huge"), "-3|"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostcall(c.command, net, client.get()), c.want) << c.command;

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(seen.empty());
  // The first request belongs to the first case, as the cases run one after another. The agent
  // name ends in the plug-in's id, "demo" from pluginWith.
  EXPECT_EQ(seen.front().Header("User-Agent"), "quorvex-plugin/demo");
  EXPECT_EQ(seen.front().Header("Accept"), "application/json,text/plain;q=0.8,*/*;q=0.5");
}

TEST_F(WasmHostTest, FetchNeedsNetworkPermissionBeforeItsArguments) {
  // The URL pointer lies outside memory: the permission is judged first.
  const Plugin plain = pluginWith({"wasm", "plugin-read", "library-read"});
  EXPECT_EQ(hostcall("fetchbad 100 x", plain), "-2|");
  // The same order holds for reading: "network" does not grant plugin_read, and the bad pointer is
  // never judged.
  EXPECT_EQ(hostcall("readbad 100 x", pluginWith({"wasm", "network"})), "-2|");
}

TEST_F(WasmHostTest, RealGuardedClientRefusesLoopback) {
  httpclient::testing::TestServer server([](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse resp;
    resp.body = "secret";
    return resp;
  });
  // No client is passed, so the call builds its own guarded one, which refuses 127.0.0.1. The
  // count of zero shows that the refusal comes before any request reaches the server, not after an
  // answer was thrown away.
  EXPECT_EQ(hostcall("fetch 100 " + server.URL("/"), pluginWith({"network"})), "-5|");
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(WasmHostTest, FetchesPerCallAreBounded) {
  httpclient::testing::TestServer server([](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse resp;
    resp.body = "ok";
    return resp;
  });
  auto client = loopbackClient();
  // The 2 is the length of the body "ok" and the -5 is the refusal once the allowance is used up.
  // The server must have seen exactly 32 requests, so a refused fetch sends nothing.
  EXPECT_EQ(hostcall("fetchmany 10 " + server.URL("/"), pluginWith({"network"}), client.get()),
            "2,-5");
  EXPECT_EQ(server.requests(), static_cast<int>(kMaxWASMFetchesPerCall));
}

// What /proc tells of this process's runner child (found by its parent and
// name) while it waits for a fetch answer.
struct RunnerView {
  std::string status;  // /proc/<pid>/status
  std::string limits;  // /proc/<pid>/limits
  std::string environ;
  std::string cwd;
  std::vector<std::string> fds;
};

// Files in /proc report a size of zero, so the text is read to its end instead of by size. A
// process that has gone, or an entry that is no process, gives an empty string.
std::string readProcFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<RunnerView> viewRunner() {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string stat = readProcFile(e.path() / "stat");
    // The program name in "stat" stands in parentheses and may contain some itself, so the last
    // one marks its end. From "42 (orvane-wasm-run) S 7" the text after it gives the state S and
    // the parent 7.
    const auto close = stat.rfind(')');
    // Linux cuts a process name to 15 characters, which turns "orvane-wasm-runner" into
    // "orvane-wasm-run". The search therefore uses a shorter prefix, as the full name would never
    // match.
    if (stat.find("(orvane-wasm-ru") == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // Runners started by other processes, such as a second test run on the same machine, are
    // passed over.
    if (ppid != ::getpid()) continue;
    RunnerView v;
    v.status = readProcFile(e.path() / "status");
    v.limits = readProcFile(e.path() / "limits");
    v.environ = readProcFile(e.path() / "environ");
    std::error_code ec;
    v.cwd = fs::read_symlink(e.path() / "cwd", ec).string();
    for (const auto& fd : fs::directory_iterator(e.path() / "fd", ec)) {
      v.fds.push_back(fd.path().filename().string());
    }
    // Directory entries come in no fixed order, and the test compares the whole list.
    std::sort(v.fds.begin(), v.fds.end());
    return v;
  }
  return std::nullopt;
}

TEST_F(WasmHostTest, RunnerIsConfined) {
  std::optional<RunnerView> view;
  httpclient::testing::TestServer server([&](const httpclient::testing::ServerRequest&) {
    // The handler looks while the child is blocked waiting for this answer. The module is already
    // compiled and running by then, so the system-call filter is in place, and the child cannot
    // exit before it has been inspected.
    view = viewRunner();
    httpclient::testing::ServerResponse resp;
    resp.body = "ok";
    return resp;
  });
  auto client = loopbackClient();
  EXPECT_EQ(hostcall("fetch 10 " + server.URL("/"), pluginWith({"network"}), client.get()), "2|ok");
  ASSERT_TRUE(view.has_value());
  // In /proc, "Seccomp: 2" means that a filter is active. The address-space figure is 512 << 20,
  // which is 536870912 bytes, and it appears twice because the soft and the hard limit are equal.
  EXPECT_THAT(view->status, HasSubstr("NoNewPrivs:\t1"));
  EXPECT_THAT(view->status, HasSubstr("Seccomp:\t2"));
  EXPECT_THAT(view->limits, ::testing::ContainsRegex("Max address space +536870912 +536870912"));
  // 60 s of time-out: 61 s of processor time.
  EXPECT_THAT(view->limits, ::testing::ContainsRegex("Max cpu time +61 +61"));
  EXPECT_EQ(view->environ, "");
  EXPECT_EQ(view->cwd, "/");
  EXPECT_THAT(view->fds, ElementsAre("0", "1", "2"));
}

TEST_F(WasmHostTest, PluginReadStaysInTheFolder) {
  server::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "demo";
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data" / "note.txt") << "note text";
  std::ofstream(dir / "big.bin") << std::string(kMaxWASMHostResultBytes + 1, 'b');
  std::ofstream(dir / "exact.bin") << std::string(kMaxWASMHostResultBytes, 'e');
  std::ofstream(tmp.path() / "outside.txt") << "outside";
  // The link lies inside the folder but leads out of it, so a check of the path's text alone would
  // let it through.
  fs::create_symlink(tmp.path() / "outside.txt", dir / "link.txt");
  const Plugin reader = pluginWith({"plugin-read"}, dir.string());
  struct Case {
    std::string command;
    std::string want;
  };
  // The backslash is an ordinary file name character on Linux, so reading "data\note.txt" works
  // only because the host treats it as a separator. The note has 9 bytes and gives -4 for a buffer
  // of 8. The oversized file gives -5 even with a buffer of 100, so the host's limit is judged
  // before the buffer. A missing file gives the same -1 as a path that leaves the folder.
  const std::vector<Case> cases = {
      {"read 100 data/note.txt", "9|note text"},
      {"read 100 data\\note.txt", "9|note text"},
      {"read 8 data/note.txt", "-4|"},
      {"read 100 link.txt", "-1|"},
      {"read 100 ../outside.txt", "-1|"},
      {"read 100 /etc/passwd", "-1|"},
      {"read 100 data/missing.txt", "-1|"},
      {"read 4000000 exact.bin", "3145728|" + std::string(32, 'e')},
      {"read 100 big.bin", "-5|"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostcall(c.command, reader), c.want) << c.command;
}

TEST_F(WasmHostTest, LogLines) {
  std::vector<std::string> wasmLines;
  auto collect = [&](const std::string& command) {
    // A new capture for each command keeps the lines of one from being counted with the next. The
    // filter below drops whatever else the server logs meanwhile.
    server::testing::LogCapture log;
    hostcall(command, pluginWith({}));
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.find("plugins: wasm") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  // Logging needs no permission, as the plug-in has none. Text is trimmed first and a blank rest
  // writes no line. A text of 8193 bytes is dropped whole, not shortened, while 8192 bytes still
  // make one line. Lines beyond the 64th are dropped without failing the call.
  EXPECT_THAT(collect("log 0   hello there  "), ElementsAre("plugins: wasm demo: hello there"));
  EXPECT_THAT(collect("logctl 0 x"), ElementsAre("plugins: wasm demo: a\\x01b\\x0ac\\x7f"));
  EXPECT_THAT(collect("log 0    "), ElementsAre());
  EXPECT_THAT(collect("logsize 8193 x"), ElementsAre());
  EXPECT_EQ(collect("logsize 8192 x").size(), 1u);
  EXPECT_EQ(collect("logmany 0 x").size(), kMaxWASMLogLinesPerCall);
}

TEST_F(WasmHostTest, ConcurrentCallsShareOnlyTheModule) {
  std::vector<std::thread> threads;
  // The results are sized before any thread starts, and each thread writes only its own element,
  // so no lock is needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> outs(5);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto out = call(basic_, "Enrich", "[" + std::to_string(i) + "]", pluginWith({}));
      outs[i] = out ? *out : out.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], "[" + std::to_string(i) + "]");
}

TEST(WasmModuleLoad, Refusals) {
  server::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "demo";
  fs::create_directories(dir);
  std::ofstream(dir / "entry.wasm") << "\0asm";
  std::ofstream(tmp.path() / "other.wasm") << "x";
  fs::create_symlink(tmp.path() / "other.wasm", dir / "out.wasm");
  struct Case {
    std::vector<std::string> permissions;
    std::string entry;
    std::string wantErr;  // empty: loads
  };
  // The first two bad paths are refused by their text alone, whether or not the file exists.
  // "out.wasm" looks harmless and is refused because its link leads outside. A missing file gets
  // the same message, so the answer does not tell the two apart.
  const std::vector<Case> cases = {
      {{" wasm "}, "entry.wasm", ""},
      {{"network"}, "entry.wasm", "wasm plugin requires wasm permission"},
      {{"wasm"}, "../other.wasm", "wasm path is not confined"},
      {{"wasm"}, "/etc/passwd", "wasm path is not confined"},
      {{"wasm"}, "out.wasm", "wasm path escapes plugin directory"},
      {{"wasm"}, "missing.wasm", "wasm path escapes plugin directory"},
  };
  for (const auto& c : cases) {
    Plugin p = pluginWith(c.permissions, dir.string());
    p.manifest.entry.wasm = c.entry;
    auto got = loadWASMModule(p);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.entry << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.entry;
    }
  }
}

TEST(WasmModuleLoad, SixteenMiBCap) {
  server::testing::TempDir tmp;
  // Loading checks only the place and size of the file, so a run of letters that is no module will
  // do. The limit itself, 16777216 bytes, is accepted and one byte more is not.
  std::ofstream(tmp.path() / "exact.wasm") << std::string(kMaxWASMModuleBytes, 'm');
  std::ofstream(tmp.path() / "over.wasm") << std::string(kMaxWASMModuleBytes + 1, 'm');
  Plugin p = pluginWith({"wasm"}, tmp.path().string());
  p.manifest.entry.wasm = "exact.wasm";
  auto exact = loadWASMModule(p);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), static_cast<std::size_t>(kMaxWASMModuleBytes));
  p.manifest.entry.wasm = "over.wasm";
  auto over = loadWASMModule(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file too large");
}

// A provider plug-in with a module: its "Enrich" gets the entity as JSON
// (the echo module hands it back, and its "Year" reads as the result's),
// and a module the plug-in may not run never becomes a provider.
TEST_F(WasmHostTest, ProviderPluginRunsItsModule) {
  server::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "films";
  fs::create_directories(dir);
  std::ofstream(dir / "module.wasm", std::ios::binary) << basic_;
  Plugin p = pluginWith({"wasm"}, dir.string());
  p.manifest.id = "films";
  p.manifest.type = "provider";
  p.manifest.entry.wasm = "module.wasm";
  auto provider = ProviderFor(p, nullptr, &runners_);
  ASSERT_TRUE(provider) << provider.error().message();
  EXPECT_EQ((*provider)->ID(), "plugin.films");
  enrich::Input in;
  in.title = "Blade Runner";
  in.year = 1982;
  auto out = (*provider)->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->found);
  ASSERT_TRUE(out->result);
  EXPECT_EQ(out->result->year, 1982);

  // Without runners the plug-in is refused when the provider is built, not at its first Enrich.
  // The same holds below for the missing permission.
  EXPECT_EQ(ProviderFor(p).error().message(),
            "webassembly plug-ins are not available in this build");
  p.manifest.permissions = {"network"};
  EXPECT_EQ(ProviderFor(p, nullptr, &runners_).error().message(),
            "wasm plugin requires wasm permission");
}

// A processor plug-in with a module runs only its module (even beside a
// sidecar entry), read anew for the run; a blank "error" is no error.
TEST_F(WasmHostTest, ProcessorPluginRunsItsModule) {
  server::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "tempo";
  fs::create_directories(dir);
  std::ofstream(dir / "module.wasm", std::ios::binary) << moduleBytes("processor");
  Plugin p = pluginWith({"wasm"}, dir.string());
  p.manifest.id = "tempo";
  p.manifest.type = "processor";
  p.manifest.entry.wasm = "module.wasm";
  p.manifest.entry.sidecar = "missing-sidecar";
  core::ScanAnalysisRequest req;
  req.fileId = "f1";
  auto got = runProcessor(base::Context::Background(), p, req, {.runners = &runners_});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].key, "tempo");
  EXPECT_EQ((*got)[1].textValue, "calm");

  // Without runners the run fails instead of turning to the sidecar entry, which the manifest
  // still names.
  auto without = runProcessor(base::Context::Background(), p, req);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "webassembly plug-ins are not available in this build");
}

TEST(WasmRunners, RunnerBesideTheExecutable) {
  EXPECT_EQ(wasmRunnerBeside("/opt/orvane/bin/orvaned"), "/opt/orvane/bin/orvane-wasm-runner");
  // A path without a slash counts as lying in the current folder, hence the "./". For a program
  // directly under the root the slash has to be kept.
  EXPECT_EQ(wasmRunnerBeside("orvaned"), "./orvane-wasm-runner");
  EXPECT_EQ(wasmRunnerBeside("/orvaned"), "/orvane-wasm-runner");
}

TEST(WasmRunners, WaitsForAFreeSlotOrTheContextEnd) {
  WASMRunners runners({.runnerPath = "unused", .slots = 1});
  // An error converts to true when it is set, so a false value means that the slot was taken. No
  // runner is started here, which is why the path may be a dummy.
  ASSERT_FALSE(runners.acquire(base::Context::Background()));
  auto cancelable = base::WithCancel(base::Context::Background());
  // The cancel may come before or during the wait. Both orders give the same result, since the
  // only slot stays taken until after the join.
  std::thread canceller([&] { cancelable.cancel(); });
  EXPECT_TRUE(runners.acquire(cancelable.ctx).Is(base::kErrCanceled));
  canceller.join();
  runners.release();
  // This succeeds only if the cancelled wait took no slot. Had it been counted, the single release
  // would leave the slot in use and this line would wait forever.
  EXPECT_FALSE(runners.acquire(base::Context::Background()));
  runners.release();
}

}  // namespace wasm_host_test
}  // namespace orvane::server::plugins
