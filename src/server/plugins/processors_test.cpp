/*
 * Runs processor plug-ins as real shell scripts in a temporary folder and checks what a run
 * answers, how it fails and what it leaves behind. ProcessorTest writes a plug-in folder and calls
 * runProcessor directly. RunProcessorsTest extends it with a Manager, where enable states and a
 * circuit breaker decide whether a script is started at all. Scripts live in other processes, so
 * the tests learn what happened from files in out_: markers, run counts and process ids. The
 * ProcessorOutput tests start nothing and hand bytes to the decoders.
 */
#include "server/plugins/processors.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "server/plugins/manager.h"
#include "server/testing/recorder.h"

namespace orvane::server::plugins {
namespace processors_test {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Writes bytes at path with the given mode, the folders it creates 0755,
// whatever the umask.
void put(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  // The missing folders are noted before they are made, because afterwards they look like any
  // other. Only those get 0755, so an existing parent such as root_ keeps its own mode.
  std::vector<fs::path> created;
  for (fs::path p = path.parent_path(); !fs::exists(p); p = p.parent_path()) created.push_back(p);
  fs::create_directories(path.parent_path());
  for (const auto& p : created) fs::permissions(p, fs::perms(0755));
  // The stream closes at the end of the statement. That matters for scripts, since Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // Set explicitly because a stream creates files without execute bits and subject to the umask.
  fs::permissions(path, mode);
}

// The entry and permissions arguments are pieces of JSON pasted in as they are, so callers supply
// the quotes. With the defaults, the id "echo" ends in
// "permissions":["exec"],"entry":{"sidecar":"run.sh"}}; doubled braces in the format string stand
// for single ones.
std::string processorManifest(std::string_view id, std::string_view entry = R"("sidecar":"run.sh")",
                              std::string_view permissions = R"("exec")",
                              std::string_view type = "processor") {
  return fmt::format(R"({{"id":"{}","name":"P {}","version":"1","type":"{}",)"
                     R"("permissions":[{}],"entry":{{{}}}}})",
                     id, id, type, permissions, entry);
}

std::vector<std::string> keys(const std::vector<core::Observation>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.key);
  return out;
}

// A run's answer against the case: success with the observations' keys
// when wantErr is empty, else that error ("json: " stands for any error of
// the JSON reader).
void expectOutcome(const base::Result<std::vector<core::Observation>>& got,
                   const std::string& wantErr, const std::vector<std::string>& wantKeys) {
  // The fatal checks return from this helper only, so a caller looping over cases goes on to the
  // next one.
  if (wantErr.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(keys(*got), wantKeys);
    return;
  }
  ASSERT_FALSE(got);
  // Only this exact text is taken as a prefix. A longer expectation such as "json: processor
  // output is not an object" is compared whole.
  if (wantErr == "json: ") {
    EXPECT_THAT(got.error().message(), StartsWith(wantErr));
  } else {
    EXPECT_EQ(got.error().message(), wantErr);
  }
}

// The process pid has ended (gone, or a zombie nobody reaps): its pidfd
// turns readable when it exits; the bound is only a safety net.
bool ended(pid_t pid) {
  // A pidfd can be opened for a process that is not our child, which waitpid could not wait for;
  // the helpers asked about here are children of the script.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;  // already gone
  struct pollfd pfd {
    fd, POLLIN, 0
  };
  int n;
  do {
    n = ::poll(&pfd, 1, 60000);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Zero would mean that the bound passed with the process still running.
  return n > 0;
}

// Answers 0 when the file is missing or holds no number, so check the value before signalling it.
pid_t readPid(const fs::path& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Each test has its own temporary tree, with the plug-ins and the traces in separate folders. tmp_
// is declared before the paths derived from it because members are initialised in that order.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0700));
    // Scripts redirect into this folder, and a shell does not create it for them.
    fs::create_directories(out_);
  }

  // A processor plug-in folder "<id>" whose sidecar run.sh runs body.
  Plugin sidecar(const std::string& id, std::string_view body, std::string_view manifest = "") {
    const fs::path dir = root_ / id;
    const std::string m = manifest.empty() ? processorManifest(id) : std::string(manifest);
    // Written for the Manager, which finds plug-ins by scanning; the direct tests use the Plugin
    // returned below.
    put(dir / "plugin.json", m);
    put(dir / "run.sh", "#!/bin/sh\n" + std::string(body) + "\n", fs::perms(0755));
    Plugin p;
    auto decoded = decodeManifest(m);
    // Not a fatal check, because those are only allowed in functions returning void.
    EXPECT_TRUE(decoded) << decoded.error().message();
    // Decoded but not validated, so tests can hand runProcessor entries that validation would
    // reject, such as "../outside.sh".
    if (decoded) p.manifest = *decoded;
    p.dir = dir.string();
    return p;
  }

  // The generous default keeps a slow machine from turning an ordinary case into a time-out. No
  // runners are passed, so a module run fails here.
  base::Result<std::vector<core::Observation>> run(
      const Plugin& p, std::chrono::nanoseconds timeout = std::chrono::minutes(10)) {
    return runProcessor(ctx_, p, req_, ProcessorOptions{.timeout = timeout});
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "plugins";
  fs::path out_ = tmp_.path() / "out";  // where scripts leave traces
  // The quotes in the file path force escapes into the JSON, which the echo test needs to show
  // that the input arrives unaltered.
  core::ScanAnalysisRequest req_{.modeId = "music",
                                 .reason = "import",
                                 .pipelineVersion = 3,
                                 .file = {.id = "f1", .path = "/music/a \"b\".flac"},
                                 .fileId = "f1",
                                 .entityIds = {"e1", "e2"}};
};

TEST_F(ProcessorTest, SidecarGetsTheRequestInItsFolderWithoutTheServersEnvironment) {
  // Placed in the test's own environment, from which a child would inherit it if the server's
  // variables were passed on.
  ASSERT_EQ(::setenv("ORVANE_PROCESSOR_TEST_SECRET", "hunter2", 1), 0);
  // The script reads with -r and an empty IFS to keep backslashes and blanks. A read that meets
  // the end of input without a newline reports failure but still fills the variable, hence the "||
  // true". Member names are written in mixed case and "extra" is unknown, so the decoder's folding
  // is exercised as well.
  Plugin p = sidecar("echo", R"sh(IFS= read -r req || true
printf '{"OBSERVATIONS":[{"Key":"req","JSONVALUE":%s},{"key":"cwd","textvalue":"%s"},' "$req" "$(pwd -P)"
printf '{"key":"secret","textValue":"%s","SubjectType":"entity"}],"extra":{"x":1}}' "${ORVANE_PROCESSOR_TEST_SECRET:-none}")sh");
  auto got = run(p);
  ::unsetenv("ORVANE_PROCESSOR_TEST_SECRET");
  // Checked only after the variable is removed, so a failure cannot leave it set for later tests.
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_THAT(keys(*got), ElementsAre("req", "cwd", "secret"));
  EXPECT_EQ((*got)[0].jsonValue.text, base::ToJSON(req_));
  // Canonical because the script prints its folder with pwd -P, which resolves links.
  EXPECT_EQ((*got)[1].textValue, fs::canonical(p.dir).string());
  // The fallback text the script prints when the variable is not set.
  EXPECT_EQ((*got)[2].textValue, "none");
  EXPECT_EQ((*got)[2].subjectType, "entity");
}

// The order in which a run's results are judged shows here: an overflow first, then a failed exit
// with its error text if there is any, and only then the output. A script that prints "{}" but
// exits with 3 therefore fails.
TEST_F(ProcessorTest, SidecarOutcomes) {
  const std::string cap = std::to_string(kSidecarStreamLimit);
  const std::string over = std::to_string(kSidecarStreamLimit + 1);
  // 9437184 bytes, 1048576 more than the limit, so plenty is left to write when the bound is
  // passed.
  const std::string nine = std::to_string(9 << 20);
  // Exactly the bound of output, as JSON padded with blanks.
  const std::string padded = fmt::format(
      R"(printf '{{"observations":[{{"key":"k"}}]}}'; head -c {} /dev/zero | tr '\000' ' ')",
      kSidecarStreamLimit - std::string_view(R"({"observations":[{"key":"k"}]})").size());
  struct Case {
    const char* name;
    std::string body;
    std::string wantErr;  // "" for success
    std::vector<std::string> wantKeys;
  };
  // The padded output is 30 bytes of JSON followed by 8388608 - 30 = 8388578 blanks. It meets the
  // limit without passing it, and blanks after a JSON value are allowed. One byte more turns the
  // answer into the overflow error.
  const Case cases[] = {
      {"nothing printed", "exit 0", "", {}},
      {"observations", R"(printf '{"observations":[{"key":"a"},{"key":"b"}]}')", "", {"a", "b"}},
      {"null list", R"(printf '{"observations":null}')", "", {}},
      {"a line on stderr", "echo 'bad things' >&2; printf '{}'; exit 3", "bad things\n", {}},
      {"stderr is the error as read", "printf 'no line end' >&2; exit 1", "no line end", {}},
      {"silent failure", "exit 3", "exit status 3", {}},
      {"stderr of a success is ignored",
       R"(echo warn >&2; printf '{"observations":[{"key":"a"}]}')",
       "",
       {"a"}},
      {"not JSON", "echo hello", "json: ", {}},
      {"not an object", "echo '[]'", "json: processor output is not an object", {}},
      {"an observation that is not an object",
       R"(printf '{"observations":[1]}')",
       "observations: json: cannot decode observation from a non-object",
       {}},
      {"output at the bound", padded, "", {"k"}},
      {"output one byte past",
       "head -c " + over + " /dev/zero",
       "sidecar standard output exceeds " + cap + " bytes",
       {}},
      // Killed at once: the sleep would outlast the test's time-out.
      {"output past the bound, then waiting",
       "head -c " + nine + " /dev/zero; exec sleep 3600",
       "sidecar standard output exceeds " + cap + " bytes",
       {}},
      {"error stream past the bound",
       "head -c " + nine + " /dev/zero >&2; exec sleep 3600",
       "sidecar standard error exceeds " + cap + " bytes",
       {}},
      // A sidecar that never reads its input still answers.
      {"input not read", R"(exec 0<&-; printf '{"observations":[{"key":"a"}]}')", "", {"a"}},
  };
  // A request large enough to fill the input pipe many times over.
  req_.observations.resize(2000, core::Observation{.key = std::string(200, 'x')});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these scripts reads its input, so each run also proves that an unread request does
    // not block it. The keys alone come to 2000 * 200 = 400000 bytes, while a Linux pipe holds
    // 65536 by default.
    auto got = run(sidecar("case-" + std::to_string(n++), c.body));
    expectOutcome(got, c.wantErr, c.wantKeys);
  }
}

TEST_F(ProcessorTest, SidecarKilledAtTheDeadline) {
  // The script starts a child of its own and waits for it, so killing the shell alone would leave
  // the sleep behind.
  Plugin p = sidecar("slow", "sleep 60 &\necho $! > " + (out_ / "pid").string() + "\nwait");
  auto got = run(p, std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  // The script wrote nothing to its error stream, so the exit error itself is the answer.
  EXPECT_EQ(got.error().message(), "signal: killed");
  // The sleep is in the sidecar's process group and is reached by the same kill.
  EXPECT_TRUE(ended(readPid(out_ / "pid")));
}

// Both helpers inherit the output pipes, so waiting for the end of the streams would take an hour.
// The run has to finish on the exit of the sidecar itself and still return what was printed before
// it.
TEST_F(ProcessorTest, HelpersLeftHoldingThePipesDoNotHoldTheRun) {
  struct Case {
    const char* name;
    const char* start;  // starts the helper in the background
    bool killed;        // the helper shares the sidecar's group
  };
  // With setsid the helper leaves the group and survives the kill, still holding the pipes. setsid
  // forks only when its caller leads a process group; a background command of a script does not,
  // so the recorded id is that of the sleep.
  const Case cases[] = {
      {"in the sidecar's group", "sleep 3600 &", true},
      {"in a session of its own", "setsid sleep 3600 &", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidFile = out_ / ("helper-" + std::to_string(n));
    Plugin p = sidecar("helper-" + std::to_string(n++), fmt::format(R"({}
echo $! > {}
printf '{{"observations":[{{"key":"a"}}]}}')",
                                                                    c.start, pidFile.string()));
    auto got = run(p);
    const pid_t helper = readPid(pidFile);
    // Guards the kill below: signalling process 0 would hit the test's own group.
    ASSERT_GT(helper, 0);
    // Ended before the next fatal check, so that a failing run does not leave it sleeping.
    if (!c.killed) ::kill(helper, SIGKILL);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(keys(*got), ElementsAre("a"));
    if (c.killed) {
      EXPECT_TRUE(ended(helper));
    }
  }
}

TEST_F(ProcessorTest, SidecarRefusals) {
  // A real, executable target, so that only the confinement check stands between the link and a
  // successful run.
  put(tmp_.path() / "outside.sh", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  struct Case {
    const char* name;
    std::string entry;
    std::string permissions;
    std::string wantErr;
  };
  // Text that climbs or is absolute is refused before the disk is looked at. A missing file and a
  // link leading out both pass that step, fail when the path is resolved, and share one message.
  const Case cases[] = {
      {"no exec permission", R"("sidecar":"run.sh")", R"("wasm")",
       "sidecar processor requires exec permission"},
      {"exec in another case", R"("sidecar":"run.sh")", R"("Exec")",
       "sidecar processor requires exec permission"},
      {"climbs out", R"("sidecar":"../outside.sh")", R"("exec")", "sidecar path is not confined"},
      {"absolute", R"("sidecar":"/bin/true")", R"("exec")", "sidecar path is not confined"},
      {"missing", R"("sidecar":"gone.sh")", R"("exec")", "sidecar path escapes plugin directory"},
      {"a link out of the folder", R"("sidecar":"link.sh")", R"("exec")",
       "sidecar path escapes plugin directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "refused-" + std::to_string(n++);
    // If run.sh were started it would leave a file named after the case, which is looked for
    // below.
    Plugin p =
        sidecar(id, "touch " + (out_ / id).string(), processorManifest(id, c.entry, c.permissions));
    fs::create_symlink(tmp_.path() / "outside.sh", root_ / id / "link.sh");
    auto got = run(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantErr);
    EXPECT_FALSE(fs::exists(out_ / id));
  }
  // A sidecar that cannot be started fails with the start error.
  Plugin plain = sidecar("plain", "exit 0");
  // The path is still confined and exists, so the run gets as far as starting the process and
  // fails there.
  fs::permissions(root_ / "plain" / "run.sh", fs::perms(0644));
  auto notStarted = run(plain);
  ASSERT_FALSE(notStarted);
  EXPECT_THAT(notStarted.error().message(), StartsWith("fork/exec "));
  // Permissions are trimmed before the comparison.
  Plugin spaced = sidecar("spaced", "exit 0",
                          processorManifest("spaced", R"("sidecar":"run.sh")", R"(" exec ")"));
  EXPECT_TRUE(run(spaced));
}

// The module takes precedence and nothing falls back to the sidecar when it fails. Since run
// passes no runners, the module's run stops before its file is loaded; the error shows which way
// was taken, and the absent marker that the script was not run.
TEST_F(ProcessorTest, BothEntriesRunOnlyTheModule) {
  Plugin p = sidecar(
      "both", "touch " + (out_ / "ran").string(),
      processorManifest("both", R"("wasm":"p.wasm","sidecar":"run.sh")", R"("exec","wasm")"));
  put(root_ / "both" / "p.wasm", "\0asm");
  auto got = run(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "webassembly plug-ins are not available in this build");
  EXPECT_FALSE(fs::exists(out_ / "ran"));
}

// The error text is trimmed only to decide whether there is one: three blanks count as none, while
// " model missing " is returned with its blanks. A real error wins over observations in the same
// answer, and a null one is treated as absent.
TEST(ProcessorOutput, ModuleAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantErr;  // "" for success
    std::vector<std::string> wantKeys;
  };
  const Case cases[] = {
      {"empty", "", "", {}},
      {"blank error and two observations",
       R"({"error":"   ","observations":[{"key":"a"},{"KEY":"b"}]})",
       "",
       {"a", "b"}},
      {"names in any case", R"({"Error":"","OBSERVATIONS":[{"key":"a"}],"other":true})", "", {"a"}},
      {"no observations", R"({"error":null})", "", {}},
      {"an error fails the run as given",
       R"({"error":" model missing ","observations":[{"key":"a"}]})",
       " model missing ",
       {}},
      {"an error in another case", R"({"ERROR":"bad"})", "bad", {}},
      {"an error that is not text", R"({"error":5})", "json: member error is not a string", {}},
      {"not JSON", "nope", "json: ", {}},
      {"not an object", R"("text")", "json: processor output is not an object", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeModuleProcessorOutput(c.bytes);
    expectOutcome(got, c.wantErr, c.wantKeys);
  }
}

TEST(ProcessorOutput, EveryObservationMemberIsReadInAnyCase) {
  // All 18 member names appear in a case other than the usual one or in the plain one for
  // "KEY"-like words written in capitals. A name left out of the folding list would lose its value
  // and fail its own check below.
  auto got = decodeSidecarOutput(
      R"({"observations":[{"ID":"o1","SUBJECTTYPE":"file","subjectid":"f1","NameSpace":"n",)"
      R"("KEY":"k","valuetype":"number","NUMVALUE":1.5,"TextValue":"t","JsonValue":{"a":[1]},)"
      R"("UNIT":"s","Confidence":0.5,"WEIGHT":2,"Source":"s1","PROVENANCEID":"p1",)"
      R"("AnalyzerVersion":"v","VALIDFROM":"2026-01-02T03:04:05Z",)"
      R"("validuntil":"2026-02-02T03:04:05Z","CreatedAt":"2026-03-02T03:04:05Z"}]})");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const core::Observation& o = (*got)[0];
  EXPECT_EQ(o.id, "o1");
  EXPECT_EQ(o.subjectType, "file");
  EXPECT_EQ(o.subjectId, "f1");
  EXPECT_EQ(o.namespace_, "n");
  EXPECT_EQ(o.key, "k");
  EXPECT_EQ(o.valueType, "number");
  EXPECT_EQ(o.numValue, 1.5);
  EXPECT_EQ(o.textValue, "t");
  // The value is kept as JSON text, not as a decoded string.
  EXPECT_EQ(o.jsonValue.text, R"({"a":[1]})");
  EXPECT_EQ(o.unit, "s");
  EXPECT_EQ(o.confidence, 0.5);
  EXPECT_EQ(o.weight, 2);
  EXPECT_EQ(o.source, "s1");
  EXPECT_EQ(o.provenanceId, "p1");
  EXPECT_EQ(o.analyzerVersion, "v");
  // These two are optional, whereas createdAt is a plain time whose zero value means unset.
  ASSERT_TRUE(o.validFrom.has_value());
  ASSERT_TRUE(o.validUntil.has_value());
  EXPECT_FALSE(o.createdAt.IsZero());
}

// Enable states in memory, so that they outlive a rescan.
class MemorySettings final : public ActivationStore {
 public:
  // A key that was not stored gives an empty string and no error.
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  base::Error SetSetting(const base::Context&, std::string_view key,
                         std::string_view value) override {
    values_[std::string(key)] = std::string(value);
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
};

// The manager's side: which plug-ins run, and the circuit breaker.
class RunProcessorsTest : public ProcessorTest {
 protected:
  // The number of runs the sidecar of id counted.
  int runs(const std::string& id) {
    // The script appends one line per start, so a missing file simply counts as no runs. Starts
    // are counted even when the run fails later.
    std::ifstream in(out_ / (id + ".runs"));
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // A sidecar that counts its runs and fails unless out/<id>.ok exists.
  void flaky(const std::string& id) {
    // The run is recorded before the outcome is decided. With the .ok file present the script
    // exits with 0 and prints nothing, which is a success with no observations; otherwise it fails
    // with "boom".
    const std::string count = (out_ / (id + ".runs")).string();
    const std::string ok = (out_ / (id + ".ok")).string();
    sidecar(id,
            fmt::format("echo run >> {}\n[ -e {} ] && exit 0\nprintf boom >&2\nexit 1", count, ok));
  }
  // Switches the outcome through a file, so the script is not rewritten and no rescan is needed,
  // which would itself close the circuit. Removing a file that is not there is no error.
  void succeedFrom(const std::string& id, bool on) {
    if (on) {
      put(out_ / (id + ".ok"), "");
    } else {
      fs::remove(out_ / (id + ".ok"));
    }
  }
  std::vector<std::string> circuitLines(const testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.find("circuit") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Declared before manager_, which holds its address, so it is built first and destroyed last.
  MemorySettings settings_;
  Manager manager_{root_.string(), &settings_,
                   ManagerOptions{.processors = {.timeout = std::chrono::minutes(10)}}};
};

// The theme names its css entry and is valid as a theme; its type alone keeps the sidecar from
// running.
TEST_F(RunProcessorsTest, OnlyEnabledSoundProcessorsRun) {
  auto marker = [&](const std::string& id) { return "touch " + (out_ / id).string(); };
  sidecar("good", marker("good") + R"(; printf '{"observations":[{"key":"a"}]}')");
  sidecar("off", marker("off"));
  // A processor whose manifest has an error (no version).
  sidecar("broken", marker("broken"),
          R"({"id":"broken","name":"B","type":"processor","permissions":["exec"],)"
          R"("entry":{"sidecar":"run.sh"}})");
  // A theme that also names a sidecar.
  sidecar("theme", marker("theme"),
          processorManifest("theme", R"("css":"run.sh","sidecar":"run.sh")", R"("exec")", "theme"));
  ASSERT_FALSE(manager_.Rescan(ctx_));
  // Results are ignored because enabling an unsound plug-in may be refused; what counts is that it
  // does not run. "off" is left out and stays disabled.
  for (const char* id : {"good", "broken", "theme"}) (void)manager_.SetEnabled(ctx_, id, true);
  auto got = manager_.RunProcessors(ctx_, req_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pluginId, "good");
  EXPECT_THAT(keys(got[0].observations), ElementsAre("a"));
  EXPECT_TRUE(fs::exists(out_ / "good"));
  for (const char* id : {"off", "broken", "theme"}) {
    SCOPED_TRACE(id);
    // A missing marker proves that the script was never started, not merely that its answer was
    // dropped.
    EXPECT_FALSE(fs::exists(out_ / id));
  }
}

TEST_F(RunProcessorsTest, FailuresBrokenBySuccessKeepTheCircuitClosed) {
  flaky("flaky");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  testing::LogCapture log;
  // The failures in a row go 1, 2, 0, 1, 2: the success in the middle resets the count, so it does
  // not reach the three that open the circuit.
  const bool succeeds[] = {false, false, true, false, false};
  for (bool ok : succeeds) {
    succeedFrom("flaky", ok);
    auto got = manager_.RunProcessors(ctx_, req_);
    // A success gives an entry even without observations; a failure gives none.
    EXPECT_EQ(got.size(), ok ? 1u : 0u);
  }
  EXPECT_EQ(runs("flaky"), 5);
  EXPECT_THAT(circuitLines(log), IsEmpty());
  EXPECT_THAT(log.lines(), Contains("plugins: processor flaky error: boom"));
  // Still closed: the next one runs.
  (void)manager_.RunProcessors(ctx_, req_);
  // The sixth run fails too and is the third in a row, which is why the log was examined before
  // it.
  EXPECT_EQ(runs("flaky"), 6);
}

// The run count of "flaky" tells whether the circuit is open: it stands still while other
// processors go on. It reaches 3, 4 after the rescan, 7 when the circuit opens again, 8 after
// enabling, 10 at the third opening and 11 after the toggle.
TEST_F(RunProcessorsTest, ThreeFailuresOpenTheCircuitUntilRescanOrToggle) {
  flaky("flaky");
  sidecar("steady", R"(printf '{"observations":[{"key":"s"}]}')");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "steady", true));
  auto openIt = [&] {
    for (int i = 0; i < 3; ++i) (void)manager_.RunProcessors(ctx_, req_);
  };
  testing::LogCapture log;
  openIt();
  EXPECT_EQ(runs("flaky"), 3);
  EXPECT_THAT(circuitLines(log),
              ElementsAre("plugins: processor flaky circuit opened after 3 consecutive "
                          "failure(s): boom"));
  // Open: later files do not run it, even when it would now succeed; the
  // other processor goes on.
  succeedFrom("flaky", true);
  for (int i = 0; i < 2; ++i) {
    auto got = manager_.RunProcessors(ctx_, req_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pluginId, "steady");
  }
  EXPECT_EQ(runs("flaky"), 3);
  EXPECT_EQ(circuitLines(log).size(), 1u);

  // A rescan closes it.
  ASSERT_FALSE(manager_.Rescan(ctx_));
  // Two entries again: the .ok file is still there, so the closed circuit lets "flaky" succeed.
  EXPECT_EQ(manager_.RunProcessors(ctx_, req_).size(), 2u);
  EXPECT_EQ(runs("flaky"), 4);

  // Open again, then enabling it once more closes it.
  succeedFrom("flaky", false);
  openIt();
  EXPECT_EQ(runs("flaky"), 7);
  (void)manager_.RunProcessors(ctx_, req_);
  EXPECT_EQ(runs("flaky"), 7);
  // The plug-in is already enabled, yet setting the same state again closes the circuit.
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  (void)manager_.RunProcessors(ctx_, req_);
  EXPECT_EQ(runs("flaky"), 8);

  // And so does disabling it: enabled again, it runs at once.
  openIt();
  // The run after enabling had already failed once, so two more failures open the circuit and the
  // third call of openIt starts nothing: 8 + 2 = 10.
  EXPECT_EQ(runs("flaky"), 10);
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", false));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  (void)manager_.RunProcessors(ctx_, req_);
  EXPECT_EQ(runs("flaky"), 11);
  // One line for each opening, at run counts 3, 7 and 10; calls made while it is open add none.
  EXPECT_EQ(circuitLines(log).size(), 3u);
}

TEST_F(RunProcessorsTest, ConcurrentCallersShareOneCounter) {
  flaky("flaky");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  testing::LogCapture log;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // Empty whether the run failed or the circuit was already open, so the check holds for any
      // interleaving.
      for (int j = 0; j < 3; ++j) EXPECT_THAT(manager_.RunProcessors(ctx_, req_), IsEmpty());
    });
  }
  for (auto& w : workers) w.join();
  // Runs that began before the third failure finished still count, but
  // the circuit opens once.
  EXPECT_GE(runs("flaky"), 3);
  EXPECT_EQ(circuitLines(log).size(), 1u);
  const int before = runs("flaky");
  (void)manager_.RunProcessors(ctx_, req_);
  // With the threads joined no run is in flight, and the open circuit keeps this last call from
  // starting one.
  EXPECT_EQ(runs("flaky"), before);
}

TEST_F(RunProcessorsTest, AnEndedCallerRunsNothing) {
  flaky("flaky");
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "flaky", true));
  // Cancelled before the call, so the script must not even be started; the count of 0 below shows
  // that.
  auto ended = base::WithCancel(ctx_);
  ended.cancel();
  EXPECT_THAT(manager_.RunProcessors(ended.ctx, req_), IsEmpty());
  EXPECT_EQ(runs("flaky"), 0);
}

// Runs stopped because their caller went (a scan cancelled, the server
// stopping) are not the plug-in's failures: the circuit stays closed.
TEST_F(RunProcessorsTest, RunsStoppedByTheirCallerDoNotCount) {
  const std::string count = (out_ / "slow.runs").string();
  const std::string ok = (out_ / "slow.ok").string();
  // The exec replaces the shell with the sleep, which far outlasts the caller's 100 ms. The file
  // names match those of runs and succeedFrom, so both helpers work for this script too.
  sidecar("slow", fmt::format("echo run >> {}\n[ -e {} ] && exit 0\nexec sleep 60", count, ok));
  ASSERT_FALSE(manager_.Rescan(ctx_));
  ASSERT_FALSE(manager_.SetEnabled(ctx_, "slow", true));
  // As many stopped runs as it takes to open the circuit, so counting each of them as a failure
  // would open it. The manager's own limit is ten minutes, which leaves the caller's context as
  // the one that ends them.
  for (int i = 0; i < kProcessorCircuitFailures; ++i) {
    auto stopped = base::WithTimeout(ctx_, std::chrono::milliseconds(100));
    EXPECT_THAT(manager_.RunProcessors(stopped.ctx, req_), IsEmpty());
  }
  succeedFrom("slow", true);
  // An open circuit would give no entry here; one entry shows that the script ran and succeeded.
  EXPECT_EQ(manager_.RunProcessors(ctx_, req_).size(), 1u);
}

}  // namespace processors_test
}  // namespace orvane::server::plugins
