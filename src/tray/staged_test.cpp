#include "tray/staged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tray/testutil.h"
#include "tray/text.h"

namespace orvane::tray {
namespace {

namespace fs = std::filesystem;
using testutil::FakeLauncher;
using testutil::TempDir;

std::vector<std::string> candidateNames(const std::string& folder) {
  auto got = stagedPayloadCandidates(folder);
  EXPECT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  if (got) {
    for (const auto& c : *got) names.push_back(c.name);
  }
  return names;
}

TEST(StagedTest, StagedNames) {
  struct Case {
    const char* name;
    bool staged;
  } cases[] = {
      {"orvaned-1.2.3.exe", true},
      {"orvaned-10.exe", true},
      {"orvaned-18446744073709551615.exe", true},
      {"Orvaned-1.2.3.exe", false},  // prefix case
      {"orvaned-1.2.3.EXE", false},  // extension case
      {"orvaned-1.2.3-rc1.exe", false},
      {"orvaned-v1.2.3.exe", false},
      {"orvaned-.exe", false},
      {"orvaned-1..2.exe", false},
      {"orvaned-18446744073709551616.exe", false},
      {"orvaned-1.2.3.exe.quarantined", false},
      {"orvaned.exe", false},
      {"sub/orvaned-1.2.3.exe", false},
      {"sub\\orvaned-1.2.3.exe", false},
      {"orvaned-1.2.3.exe/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStagedName(c.name), c.staged);
  }
}

// What the folder holds decides: regular staged files only, links and
// folders never, quarantined ones until their marker is gone.
TEST(StagedTest, CandidatesAndMarkers) {
  TempDir dir;
  const std::string bin = dir / "bin";
  testutil::WriteFile(bin + "/orvaned-1.0.0.exe");
  testutil::WriteFile(bin + "/orvaned-2.0.exe");
  testutil::WriteFile(bin + "/orvaned-1.1.0.exe");
  testutil::WriteFile(bin + "/orvaned-1.1.0.exe.quarantined", "");  // empty marker
  testutil::WriteFile(bin + "/orvaned-1.5.0.exe");
  testutil::WriteFile(bin + "/orvaned-1.5.0.exe.quarantined", "anything at all");
  testutil::WriteFile(bin + "/notes.txt");
  testutil::WriteFile(dir / "elsewhere.exe");
  fs::create_symlink(dir / "elsewhere.exe", bin + "/orvaned-3.0.0.exe");
  fs::create_symlink(bin + "/orvaned-1.0.0.exe", bin + "/orvaned-3.1.0.exe");
  fs::create_directories(bin + "/orvaned-4.0.0.exe");

  EXPECT_EQ(candidateNames(bin),
            (std::vector<std::string>{"orvaned-1.0.0.exe", "orvaned-2.0.exe"}));

  fs::remove(bin + "/orvaned-1.5.0.exe.quarantined");
  EXPECT_EQ(candidateNames(bin), (std::vector<std::string>{"orvaned-1.0.0.exe", "orvaned-1.5.0.exe",
                                                           "orvaned-2.0.exe"}));

  auto got = stagedPayloadCandidates(bin);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2].version, "2.0");
  EXPECT_EQ((*got)[2].path, fs::absolute(bin + "/orvaned-2.0.exe").string());

  // A marker that is a dangling link still quarantines.
  fs::create_symlink(dir / "missing", bin + "/orvaned-2.0.exe.quarantined");
  EXPECT_EQ(candidateNames(bin),
            (std::vector<std::string>{"orvaned-1.0.0.exe", "orvaned-1.5.0.exe"}));
}

// Where std::filesystem cannot see links (Windows), the platform's check
// refuses them in the same places.
TEST(StagedTest, APlatformLinkCheckRefusesLinks) {
  TempDir dir;
  const std::string bin = dir / "bin";
  testutil::WriteFile(bin + "/orvaned-1.0.0.exe");
  testutil::WriteFile(bin + "/orvaned-2.0.0.exe");
  const std::string link = fs::absolute(bin + "/orvaned-2.0.0.exe").string();
  LinkCheck isLink = [&](const std::string& path) { return path == link; };
  auto got = stagedPayloadCandidates(bin, isLink);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "orvaned-1.0.0.exe");
  EXPECT_FALSE(StagedPath(bin, "orvaned-2.0.0.exe", isLink));
  auto q = quarantineStagedPayload(dir.path(), link, "reason", isLink);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "staged payload " + Quote(link) + " is no longer a regular file");
}

TEST(StagedTest, FolderErrors) {
  TempDir dir;
  auto missing = stagedPayloadCandidates(dir / "bin");
  ASSERT_FALSE(missing);
  testutil::WriteFile(dir / "file");
  auto file = stagedPayloadCandidates(dir / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), (dir / "file") + " is not a directory");
}

TEST(StagedTest, StagedPathRefusesLinksFoldersAndEscapes) {
  TempDir dir;
  const std::string bin = dir / "bin";
  testutil::WriteFile(bin + "/orvaned-1.0.0.exe");
  fs::create_symlink(bin + "/orvaned-1.0.0.exe", bin + "/orvaned-2.0.0.exe");
  fs::create_directories(bin + "/orvaned-3.0.0.exe");

  auto ok = StagedPath(bin, "orvaned-1.0.0.exe");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, fs::absolute(bin + "/orvaned-1.0.0.exe").string());
  for (const char* name : {"orvaned-2.0.0.exe", "orvaned-3.0.0.exe", "orvaned-9.0.0.exe",
                           "../orvaned-1.0.0.exe", "orvaned-x.exe"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(StagedPath(bin, name));
  }
  auto marker = MarkerPath(bin, "orvaned-9.0.0.exe");  // no existence check
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, fs::absolute(bin + "/orvaned-9.0.0.exe.quarantined").string());
  EXPECT_FALSE(MarkerPath(bin, "../orvaned-9.0.0.exe"));
}

TEST(StagedTest, BestCandidate) {
  auto named = [](std::vector<std::string> versions) {
    std::vector<Candidate> out;
    for (auto& v : versions) out.push_back(Candidate{"orvaned-" + v + ".exe", v, "/bin/" + v});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> versions;  // in name order
    const char* installed;
    const char* want;  // "" for none
  } cases[] = {
      {"numeric, not text", {"1.10.0", "1.9.9"}, "1.9.0", "1.10.0"},
      {"1.2 is not newer than 1.2.0", {"1.2"}, "1.2.0", ""},
      {"older and equal are not newer", {"0.9", "1.0.0"}, "1.0", ""},
      {"the first among equal versions", {"2.0", "2.0.0"}, "1.0", "2.0"},
      {"an installed release with v", {"2.0.0"}, "v1.0.0", "2.0.0"},
      {"an installed version that does not parse", {"2.0.0"}, "dev", ""},
      {"nothing staged", {}, "1.0.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = bestStagedPayload(named(c.versions), c.installed);
    if (*c.want == 0) {
      EXPECT_FALSE(best.has_value());
    } else {
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(best->version, c.want);
    }
  }
}

TEST(StagedTest, QuarantineKeepsTheFirstReason) {
  TempDir dir;
  const std::string payload = dir / "bin/orvaned-2.0.0.exe";
  testutil::WriteFile(payload);
  auto first =
      quarantineStagedPayload(dir.path(), payload, "  health check failed on port 41000\n");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, fs::absolute(payload + ".quarantined").string());
  EXPECT_EQ(testutil::ReadFile(*first), "health check failed on port 41000\n");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second =
      quarantineStagedPayload(dir.path(), payload, "exited before becoming healthy (status 1)");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(testutil::ReadFile(*first), "health check failed on port 41000\n");
  EXPECT_TRUE(IsQuarantined(dir / "bin", "orvaned-2.0.0.exe"));

  const std::string other = dir / "bin/orvaned-3.0.0.exe";
  testutil::WriteFile(other);
  auto blank = quarantineStagedPayload(dir.path(), other, " \n ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(testutil::ReadFile(*blank), "rejected by Windows supervisor\n");
}

TEST(StagedTest, QuarantineRefusals) {
  TempDir dir;
  const std::string data = dir.path();
  const std::string bin = dir / "bin";
  testutil::WriteFile(bin + "/orvaned-1.0.0.exe");
  testutil::WriteFile(dir / "orvaned-1.0.0.exe");
  fs::create_symlink(bin + "/orvaned-1.0.0.exe", bin + "/orvaned-2.0.0.exe");
  struct Case {
    std::string dataDir, payload, want;
  } cases[] = {
      {dir / "nothing", bin + "/orvaned-1.0.0.exe",
       "invalid staged payload directory " + Quote(dir / "nothing/bin")},
      {data, bin + "/notes.txt", "invalid staged payload path " + Quote(bin + "/notes.txt")},
      {data, dir / "orvaned-1.0.0.exe",
       "staged payload " + Quote(dir / "orvaned-1.0.0.exe") + " is outside " + Quote(bin)},
      {data, bin + "/orvaned-2.0.0.exe",
       "staged payload " + Quote(bin + "/orvaned-2.0.0.exe") + " is no longer a regular file"},
      {data, bin + "/orvaned-9.0.0.exe",
       "staged payload " + Quote(bin + "/orvaned-9.0.0.exe") + " is no longer a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = quarantineStagedPayload(c.dataDir, c.payload, "reason");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_FALSE(fs::exists(bin + "/orvaned-2.0.0.exe.quarantined"));
}

TEST(StagedTest, StagedLaunchEnvironment) {
  TempDir dir;
  const std::string installed = dir / "app/orvaned.exe";
  testutil::WriteFile(installed);
  testutil::WriteFile(dir / "app/ffmpeg.exe");
  testutil::WriteFile(dir / "app/fpcalc.exe");
  fs::create_directories(dir / "app/ffprobe.exe");  // not a regular file
  const std::string staged = dir / "data/bin/orvaned-2.0.0.exe";
  const std::string ffmpeg = (fs::path(dir / "app") / "ffmpeg.exe").string();
  const std::string fpcalc = (fs::path(dir / "app") / "fpcalc.exe").string();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string chosen;
    std::vector<std::string> want;
  } cases[] = {
      {"appended",
       {"PATH=/bin"},
       staged,
       {"PATH=/bin", "QUORVEX_FFMPEG=" + ffmpeg, "QUORVEX_FPCALC=" + fpcalc}},
      {"a non-blank value stays, its name in any case",
       {"quorvex_ffmpeg=C:\\mine.exe"},
       staged,
       {"quorvex_ffmpeg=C:\\mine.exe", "QUORVEX_FPCALC=" + fpcalc}},
      {"a blank value is replaced in place",
       {"QUORVEX_FFMPEG= ", "X=1"},
       staged,
       {"QUORVEX_FFMPEG=" + ffmpeg, "X=1", "QUORVEX_FPCALC=" + fpcalc}},
      {"the installed executable gets nothing", {"X=1"}, installed, {"X=1"}},
      {"nor does its uncleaned path", {"X=1"}, dir / "app/./orvaned.exe", {"X=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stagedSidecarEnvironment(c.env, installed, c.chosen), c.want);
  }
}

TEST(StagedTest, VersionProbe) {
  auto captured = [](std::string out, bool overflow, bool timedOut, const char* err) {
    Launcher::Captured c;
    c.output = std::move(out);
    c.overflow = overflow;
    c.timedOut = timedOut;
    if (*err != 0) c.error = Error::New(err);
    return c;
  };
  struct Case {
    const char* name;
    Launcher::Captured got;
    const char* want;  // the version, or the error after "!"
  } cases[] = {
      {"trimmed", captured(" 2.0.1\r\n", false, false, ""), "2.0.1"},
      {"a release with v", captured("v2.0\n", false, false, ""), "v2.0"},
      {"timed out", captured("", false, true, "signal: killed"), "!timed out after 3s"},
      {"exit status", captured("2.0.1", false, false, "exit status 2"), "!exit status 2"},
      {"overflow", captured(std::string(4096, '1'), true, false, ""),
       "!output exceeded 4096 bytes"},
      {"a development build", captured("dev\n", false, false, ""),
       "!invalid version output \"dev\""},
      {"nothing", captured("", false, false, ""), "!invalid version output \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLauncher launcher;
    launcher.captured["/app/orvaned.exe"] = c.got;
    auto got = probePayloadVersion(launcher, "/app/orvaned.exe");
    ASSERT_EQ(launcher.captures.size(), 1u);
    EXPECT_EQ(launcher.captures[0].args, std::vector<std::string>{"-version"});
    EXPECT_EQ(launcher.captures[0].maxOutput, 4096u);
    EXPECT_EQ(launcher.captures[0].timeout, std::chrono::milliseconds(3000));
    if (c.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want + 1);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The installed executable and a data folder with staged copies, a table of
// versions the probe reports, and the log lines of the choice.
class PreferredTest : public ::testing::Test {
 public:
  void SetUp() override {
    installed = dir / "app/orvaned.exe";
    testutil::WriteFile(installed);
    bin = dir / "data/bin";
    versions[installed] = "1.0.0";
  }
  std::string stage(const std::string& version, const std::string& reports = "") {
    std::string path = fs::absolute(bin + "/orvaned-" + version + ".exe").string();
    testutil::WriteFile(path);
    versions[path] = reports.empty() ? version : reports;
    return path;
  }
  std::string choose() {
    PayloadChoice c;
    c.installedPath = installed;
    c.dataDir = dir / "data";
    c.probeVersion = [this](const std::string& path) -> Result<std::string> {
      if (onProbe) onProbe(path);
      auto it = versions.find(path);
      if (it == versions.end() || it->second.empty()) return Error::New("exit status 1");
      return it->second;
    };
    if (verifier) c.verify = &verifier;
    c.logf = [this](const std::string& line) { logs.push_back(line); };
    return preferredSidecarPathWithTrust(c);
  }

  TempDir dir;
  std::string installed, bin;
  std::map<std::string, std::string> versions;  // "" fails the probe
  std::function<void(const std::string&)> onProbe;
  PayloadVerifier verifier;
  std::vector<std::string> logs;
};

TEST_F(PreferredTest, NewestConsistentCopyIsChosen) {
  stage("1.9.9");
  std::string newest = stage("1.10.0");
  EXPECT_EQ(choose(), newest);
  EXPECT_EQ(logs,
            std::vector<std::string>{"using staged orvaned.exe 1.10.0 (fixed payload is 1.0.0)"});
}

TEST_F(PreferredTest, NoStagedFolderIsSilent) {
  EXPECT_EQ(choose(), installed);
  EXPECT_TRUE(logs.empty());
  fs::create_directories(bin);
  EXPECT_EQ(choose(), installed);
  EXPECT_TRUE(logs.empty());
}

TEST_F(PreferredTest, FallbacksWithTheirLines) {
  struct Case {
    const char* name;
    std::function<void(PreferredTest&)> setup;
    std::string wantLog;
  } cases[] = {
      {"a copy reporting another version than its name",
       [](PreferredTest& t) { t.stage("2.0.0", "2.0.1"); },
       "staged payload orvaned-2.0.0.exe reports version \"2.0.1\"; using fixed 1.0.0"},
      {"a copy whose probe fails", [](PreferredTest& t) { t.versions[t.stage("2.0.0")] = ""; },
       "staged payload orvaned-2.0.0.exe version probe failed: exit status 1; using fixed 1.0.0"},
      {"the installed probe fails",
       [](PreferredTest& t) {
         t.stage("2.0.0");
         t.versions[t.installed] = "";
       },
       "staged payloads present but fixed orvaned.exe version probe failed: exit status 1; using "
       "fixed payload"},
      {"the staged folder is a file", [](PreferredTest& t) { testutil::WriteFile(t.bin); },
       "staged payload directory unavailable: " + fs::path(dir.path() + "/data/bin").string() +
           " is not a directory; using fixed orvaned.exe"},
      {"the copy is swapped for a link during its probe",
       [](PreferredTest& t) {
         std::string path = t.stage("2.0.0");
         t.onProbe = [path, &t](const std::string& probed) {
           if (probed != path) return;
           fs::remove(path);
           fs::create_symlink(t.installed, path);
         };
       },
       "staged payload orvaned-2.0.0.exe changed during validation; using fixed 1.0.0"},
      {"an unsigned copy",
       [](PreferredTest& t) {
         std::string path = t.stage("2.0.0");
         t.verifier = [path](const std::string& p) -> Result<std::shared_ptr<void>> {
           if (p == path) return Error::New("Authenticode trust failed for orvaned-2.0.0.exe: bad");
           return std::shared_ptr<void>();
         };
       },
       "staged payload orvaned-2.0.0.exe failed Authenticode verification: Authenticode trust "
       "failed for orvaned-2.0.0.exe: bad; using fixed 1.0.0"},
      {"an unsigned installed executable",
       [](PreferredTest& t) {
         t.stage("2.0.0");
         t.verifier = [&t](const std::string& p) -> Result<std::shared_ptr<void>> {
           if (p == t.installed) return Error::New("no signature");
           return std::shared_ptr<void>();
         };
       },
       "installed orvaned.exe failed Authenticode verification: no signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    versions.clear();
    versions[installed] = "1.0.0";
    onProbe = nullptr;
    verifier = nullptr;
    logs.clear();
    c.setup(*this);
    EXPECT_EQ(choose(), installed);
    EXPECT_EQ(logs, std::vector<std::string>{c.wantLog});
  }
}

TEST_F(PreferredTest, ASignedCopyIsPinnedThroughItsProbe) {
  std::string path = stage("2.0.0");
  std::weak_ptr<int> pin;
  verifier = [&](const std::string& p) -> Result<std::shared_ptr<void>> {
    auto held = std::make_shared<int>(1);
    if (p == path) pin = held;
    return std::shared_ptr<void>(held);
  };
  bool pinnedDuringProbe = false;
  onProbe = [&](const std::string& p) {
    if (p == path) pinnedDuringProbe = !pin.expired();
  };
  EXPECT_EQ(choose(), path);
  EXPECT_TRUE(pinnedDuringProbe);
  EXPECT_TRUE(pin.expired());
}

}  // namespace
}  // namespace orvane::tray
