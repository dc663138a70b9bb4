/*
 * Checks the collection both as a whole and step by step, against real files, scripts and a real
 * store in temporary folders. The fixture opens a catalogue and adds libraries through the store,
 * and Collect is then run with parts of its dependencies left out, to see which findings take
 * their place. The tool probes run small shell scripts from a folder that serves as the whole
 * search path, so the tools installed on the machine play no part. The log tests set modification
 * times by hand, so that the order of the files does not depend on how fast they were written.
 */
#include "supportdiag/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "core/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::supportdiag {
namespace collect_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards. A
  // failure is added with ADD_FAILURE because the ASSERT macros return from the function, which a
  // constructor does not allow.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "supportdiag-collect-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
  }

 private:
  fs::path path_;
};

// The stream is closed on return, so the bytes are in the file before the caller examines or runs
// it.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The execute bit set here is what lets the lookup find the script; a file written with writeFile
// alone is not found as a tool.
void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Sets the file's modification time to the given Unix second.
void setModTime(const std::string& path, int64_t sec) {
  // Both the access time and the modification time are set. A failed assertion leaves only this
  // helper, not the test that called it.
  struct timespec times[2];
  times[0].tv_sec = sec;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Folds each finding into one string, so that a whole list can be compared in order. A finding
// without a library ends in a space, as in "warning logs.read_failed ".
std::vector<std::string> codes(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const Finding& f : fs) out.push_back(f.severity + " " + f.code + " " + f.libraryId);
  return out;
}

// A catalogue on a temporary file with libraries created through the store.
class CollectStoreTest : public ::testing::Test {
 protected:
  // Opens a new catalogue for each test, so no test sees the libraries of another.
  void SetUp() override {
    auto opened = graph::Store::Open(dir_.str("catalogue.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }

  // Each URI becomes one folder, in the order given, and the tests rely on that order when they
  // index the folders of the report. Nothing checks here that a folder exists, so unreachable ones
  // can be added freely.
  void addLibrary(const std::string& id, const std::string& name,
                  const std::vector<std::string>& uris) {
    core::Library lib;
    lib.id = id;
    lib.name = name;
    lib.modeId = "music";
    lib.type = "music";
    for (const std::string& uri : uris) {
      core::LibraryFolder f;
      f.uri = uri;
      lib.folders.push_back(f);
    }
    auto created = store_->libraries().CreateLibrary(ctx_, lib);
    ASSERT_TRUE(created) << created.error().message();
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before store_, so it is destroyed after it: the store is closed before its folder is
  // removed.
  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
};

// The missing store is the one condition that makes Collect itself fail.
TEST(CollectTest, WithoutStoreFails) {
  auto got = Collect(base::Context::Background(), Dependencies{}, Options{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "support diagnostics: graph store is required");
}

TEST_F(CollectStoreTest, WithoutResolverEveryFolderIsUnreachableAndScannerRunsNeedBoth) {
  // Listed by name: library "b" comes first, but its findings sort after "a"'s.
  addLibrary("b", "Alpha", {"file:///srv/one", "file:///srv/two"});
  // The id "a" goes with the later name "Beta", so an order by name and an order by id give
  // different results, and the test can tell them apart.
  addLibrary("a", "Beta", {"smb://nas/share/music"});
  modes::Registry registry;

  Options opts;
  opts.RunScanner = true;
  // The blanks and the line break around the version must be gone from the report.
  opts.Version = "  1.2.3 \n";
  opts.SessionLogDir = dir_.str("no-such-logs");
  // Counts the clock reads. The first gives t0 and any later one gives t0 plus 1.234999 seconds,
  // so the expected duration is 1234 ms, cut and not rounded to 1235.
  int reads = 0;
  const base::Time t0 = base::Time::FromUnix(1700000000, 250000000);
  opts.Now = [&] { return reads++ == 0 ? t0 : t0.Add(std::chrono::microseconds(1234999)); };

  // A registry alone is not enough for the scanner runs.
  auto got = Collect(ctx_, Dependencies{.Store = store_.get(), .Registry = &registry}, opts);
  ASSERT_TRUE(got) << got.error().message();
  const Report& r = got->report;

  EXPECT_EQ(r.format, "orvane-support-diagnostics-v1");
  EXPECT_EQ(r.version, "1.2.3");
  EXPECT_EQ(r.generatedAt, t0);
  EXPECT_EQ(r.durationMs, 1234);
  // One read for the start and one for the end; a further read anywhere in this run would fail
  // here.
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(r.scannerRuns.empty());
  EXPECT_TRUE(got->Artifacts.empty());

  // The libraries keep the order of the listing, by name, while the findings below are sorted.
  ASSERT_EQ(r.libraries.size(), 2u);
  EXPECT_EQ(r.libraries[0].id, "b");
  ASSERT_EQ(r.libraries[0].folders.size(), 2u);
  EXPECT_EQ(r.libraries[0].folders[0].path, "/srv/one");
  // A URI that is not a local file keeps its full text as the path.
  EXPECT_EQ(r.libraries[1].folders[0].path, "smb://nas/share/music");
  for (const LibraryReport& lib : r.libraries) {
    for (const FolderReport& f : lib.folders) {
      EXPECT_FALSE(f.reachable);
      EXPECT_EQ(f.error, "storage resolver unavailable");
    }
  }

  // Errors come before warnings, then the codes are in order, and equal codes are ordered by
  // library. Library "b" appears twice because each of its two folders gives its own finding.
  EXPECT_EQ(codes(r.findings), (std::vector<std::string>{
                                   "error library.folder_unreachable a",
                                   "error library.folder_unreachable b",
                                   "error library.folder_unreachable b",
                                   "error scanner.dependencies_missing ",
                                   "warning logs.read_failed ",
                               }));
  EXPECT_EQ(r.findings[0].message,
            "A configured library folder is not reachable: storage resolver unavailable");
  EXPECT_EQ(r.findings[0].count, 1);
  EXPECT_EQ(r.findings[3].message,
            "Scanner diagnostics require the installed mode registry and storage resolver.");
  // The missing log folder adds a warning and does not fail the collection.
  EXPECT_EQ(r.findings[4].message,
            "open " + dir_.str("no-such-logs") + ": no such file or directory");

  // Both local folders share the bare root, reported as the first saw it;
  // the share has none.
  ASSERT_EQ(r.environment.mountedVolumes.size(), 1u);
  EXPECT_EQ(r.environment.mountedVolumes[0].path, "/");
  EXPECT_FALSE(r.environment.mountedVolumes[0].available);
  EXPECT_EQ(r.environment.mountedVolumes[0].error, "storage resolver unavailable");
}

TEST_F(CollectStoreTest, ResolverGivesEachFolderItsStatus) {
  fs::create_directories(dir_.path() / "media" / "music");
  writeFile(dir_.str("plain.txt"), "x");
  // The four folders cover the different outcomes: a path that does not exist, a file instead of a
  // directory, a proper directory and a scheme without a provider.
  const std::string missing = storage::FileURI(dir_.str("gone"));
  const std::string plain = storage::FileURI(dir_.str("plain.txt"));
  const std::string good = storage::FileURI(dir_.str("media/music"));
  addLibrary("lib", "Music", {missing, plain, good, "nfs://box/x"});

  // The resolver is given a plain pointer to the provider. The provider is declared first, so it
  // outlives the resolver.
  auto local = storage::NewLocal(nullptr);
  storage::Resolver resolver = storage::NewResolver({local.get()});
  auto got = Collect(ctx_, Dependencies{.Store = store_.get(), .Storage = &resolver}, Options{});
  ASSERT_TRUE(got) << got.error().message();
  const Report& r = got->report;
  ASSERT_EQ(r.libraries.size(), 1u);
  const std::vector<FolderReport>& folders = r.libraries[0].folders;
  ASSERT_EQ(folders.size(), 4u);

  EXPECT_FALSE(folders[0].reachable);
  // Looks only for the system's reason, as the text around it belongs to the provider.
  EXPECT_NE(folders[0].error.find("no such file or directory"), std::string::npos)
      << folders[0].error;
  EXPECT_FALSE(folders[1].reachable);
  EXPECT_EQ(folders[1].error, "configured folder is not a directory");
  EXPECT_TRUE(folders[2].reachable);
  EXPECT_EQ(folders[2].error, "");
  EXPECT_FALSE(folders[3].reachable);
  EXPECT_EQ(folders[3].error, "no storage provider for scheme \"nfs\"");

  int unreachable = 0;
  // Adds the comparison as 0 or 1, so findings from other steps do not disturb the count.
  for (const Finding& f : r.findings) unreachable += f.code == "library.folder_unreachable";
  // Three of the four folders fail; the good one must not give a finding.
  EXPECT_EQ(unreachable, 3);
  // The first folder on the root decides its reachability.
  ASSERT_EQ(r.environment.mountedVolumes.size(), 1u);
  EXPECT_FALSE(r.environment.mountedVolumes[0].available);
  EXPECT_EQ(r.environment.mountedVolumes[0].error, folders[0].error);
}

TEST(VolumeRootTest, Roots) {
  // The cases fix some edges of the rule: repeated slashes and dot segments are resolved before
  // the root is looked for, "/Volumes" alone is on the bare root, and "/volumes/Media" does not
  // match because of its small letter. The share has no root even though its URI contains slashes.
  struct Case {
    std::string path, root;
  } cases[] = {
      {"/Volumes/Media/Music", "/Volumes/Media"},
      {"//Volumes//Media/./Music/..", "/Volumes/Media"},
      {"/srv/music", "/"},
      {"/", "/"},
      {"/Volumes", "/"},
      {"/volumes/Media", "/"},
      {"/a/../Volumes/Disk", "/Volumes/Disk"},
      {"Volumes/Disk", "/Volumes/Disk"},
      {"music/rock", ""},
      {"", ""},
      {"smb://nas/share", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(volumeRoot(c.path), c.root) << c.path;
}

// The "-wal" file is written only after the first check, so its absence is seen as 0 while the
// other two sizes are still read.
TEST(FileSizesTest, MainWalAndShm) {
  TempDir dir;
  const std::string db = dir.str("cat.db");
  writeFile(db, std::string(100, 'x'));
  writeFile(db + "-shm", std::string(7, 'x'));

  DatabaseReport withoutWal;
  collectFileSizes(db, withoutWal);
  EXPECT_EQ(withoutWal.bytes, 100);
  EXPECT_EQ(withoutWal.walBytes, 0);
  EXPECT_EQ(withoutWal.shmBytes, 7);

  writeFile(db + "-wal", std::string(33, 'x'));
  DatabaseReport all;
  collectFileSizes(db, all);
  EXPECT_EQ(all.walBytes, 33);

  // File sizes are not negative, so a sum of 0 shows that all three are 0.
  for (const std::string& blank : {std::string(), std::string(" \t")}) {
    DatabaseReport none;
    collectFileSizes(blank, none);
    EXPECT_EQ(none.bytes + none.walBytes + none.shmBytes, 0) << "'" << blank << "'";
  }
}

TEST(ProbeToolTest, Outcomes) {
  TempDir dir;
  // Exits with 3 after printing, to show that printed output outweighs a bad exit status. The two
  // blanks in front of the version are trimmed as the start of the output, while the two behind it
  // stay, because the second line follows them.
  writeScript(dir.str("prints-then-fails"),
              "echo '  tool version 7.1 (built today)  '\necho 'second line'\nexit 3\n");
  // Prints nothing, so the exit status is all there is to report.
  writeScript(dir.str("silent-fail"), "exit 2\n");
  writeScript(dir.str("to-stderr"), "echo 'stderr version 2' >&2\n");
  // The first line has 400 characters and must come back as 300.
  writeScript(dir.str("long-line"),
              "printf '%0400d\\n' 0\n");  // 400 zeros on the first line
  // Has a proper script body but no execute bit, and must be reported just like an absent tool.
  writeFile(dir.str("not-executable"), "#!/bin/sh\necho hi\n");

  struct Case {
    std::string name;
    bool found;
    std::string version, error;
  } cases[] = {
      // Only the whole output is trimmed, not its first line.
      {"prints-then-fails", true, "tool version 7.1 (built today)  ", ""},
      {"silent-fail", true, "", "exit status 2"},
      {"to-stderr", true, "stderr version 2", ""},
      {"long-line", true, std::string(300, '0'), ""},
      {"absent", false, "", "exec: \"absent\": executable file not found in $PATH"},
      {"not-executable", false, "", "exec: \"not-executable\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    // The temporary folder is the whole search path, so "absent" cannot be found elsewhere on the
    // machine.
    ToolReport t = probeTool(base::Context::Background(), c.name, dir.str());
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.path, c.found ? dir.str(c.name) : "") << c.name;
    EXPECT_EQ(t.version, c.version) << c.name;
    EXPECT_EQ(t.error, c.error) << c.name;
  }
}

// The lookup does not depend on the context, so the path is still filled in; only the run fails.
// The exact error text is left open.
TEST(ProbeToolTest, EndedContextFailsTheRun) {
  TempDir dir;
  writeScript(dir.str("tool"), "echo never\n");
  auto canceled = base::WithCancel(base::Context::Background());
  canceled.cancel();
  ToolReport t = probeTool(canceled.ctx, "tool", dir.str());
  EXPECT_EQ(t.path, dir.str("tool"));
  EXPECT_EQ(t.version, "");
  EXPECT_NE(t.error, "");
}

TEST(EnvironmentTest, BuildFactsAndTheThreeToolsInOrder) {
  TempDir dir;
  // Only ffprobe is provided. The other two must still appear, in their fixed places, with an
  // empty path.
  writeScript(dir.str("ffprobe"), "echo 'ffprobe version 6.0'\n");
  EnvironmentReport env;
  collectEnvironment(base::Context::Background(), dir.str(), env);
  EXPECT_EQ(env.os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(env.architecture, "amd64");
#endif
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(env.toolchain.rfind("gcc-", 0) == 0 || env.toolchain.rfind("clang-", 0) == 0, true)
      << env.toolchain;
  EXPECT_FALSE(env.hostname.empty());
  // Compares the files and not the path text, so links in the path make no difference.
  EXPECT_TRUE(fs::equivalent(env.executable, "/proc/self/exe")) << env.executable;

  ASSERT_EQ(env.tools.size(), 3u);
  EXPECT_EQ(env.tools[0].name, "ffmpeg");
  EXPECT_EQ(env.tools[0].path, "");
  EXPECT_NE(env.tools[0].error, "");
  EXPECT_EQ(env.tools[1].name, "ffprobe");
  EXPECT_EQ(env.tools[1].version, "ffprobe version 6.0");
  EXPECT_EQ(env.tools[1].error, "");
  EXPECT_EQ(env.tools[2].name, "fpcalc");
  EXPECT_EQ(env.tools[2].path, "");
}

TEST(SessionLogsTest, FiveNewestTailsOnly) {
  // The seven logs are two more than the limit, so session-1 and session-2 must be left out.
  TempDir dir;
  // session-1 is the oldest, session-7 the newest; session-6 is 10 MiB.
  const std::string big = std::string(2 << 20, 'h') + std::string(8 << 20, 't');
  for (int i = 1; i <= 7; ++i) {
    const std::string name = "session-" + std::to_string(i) + ".log";
    writeFile(dir.str(name), i == 6 ? big : "log " + std::to_string(i) + "\n");
    // The files are one minute apart, from 1700000060 for session-1 to 1700000420 for session-7.
    setModTime(dir.str(name), 1700000000 + i * 60);
  }
  // Newer than all of them, but not session logs.
  writeFile(dir.str("session-9.txt"), "other extension");
  writeFile(dir.str("server-9.log"), "other prefix");
  // A directory with a fitting name must be passed over, since there is no log to read in it.
  fs::create_directory(dir.path() / "session-8.log");
  for (const char* name : {"session-9.txt", "server-9.log", "session-8.log"}) {
    // With these later times, any of the three that slipped through the filter would take a place
    // among the five and push out session-3.
    setModTime(dir.str(name), 1800000000);
  }

  Collection c;
  // The blanks and the line break around the directory check that the option is trimmed.
  collectSessionLogs(base::Context::Background(), "  " + dir.str() + "\n", c);
  EXPECT_TRUE(c.report.findings.empty());
  std::vector<std::string> names;
  // The map is ordered by key, so the names come out alphabetically and not newest first.
  for (const auto& [name, bytes] : c.Artifacts) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/session-3.log", "logs/session-4.log",
                                             "logs/session-5.log", "logs/session-6.log",
                                             "logs/session-7.log"}));
  EXPECT_EQ(c.Artifacts["logs/session-7.log"], "log 7\n");
  const std::string& tail = c.Artifacts["logs/session-6.log"];
  EXPECT_EQ(tail.size(), 8u << 20);
  // Compared inside EXPECT_TRUE, so that a failure prints the short message and not two strings of
  // 8 MiB.
  EXPECT_TRUE(tail == big.substr(2 << 20)) << "the tail is not the file's last 8 MiB";
}

TEST(SessionLogsTest, BlankDirectoryReadsNothingAndMissingOneWarns) {
  Collection blank;
  // A blank directory means that no logs were asked for, so it gives neither artefacts nor a
  // warning.
  collectSessionLogs(base::Context::Background(), " \t", blank);
  EXPECT_TRUE(blank.report.findings.empty());
  EXPECT_TRUE(blank.Artifacts.empty());

  TempDir dir;
  // A plain file used as the directory makes opendir fail with a reason of its own, which must
  // reach the message.
  writeFile(dir.str("not-a-dir"), "x");
  Collection missing;
  collectSessionLogs(base::Context::Background(), dir.str("not-a-dir"), missing);
  ASSERT_EQ(missing.report.findings.size(), 1u);
  EXPECT_EQ(missing.report.findings[0].code, "logs.read_failed");
  EXPECT_EQ(missing.report.findings[0].severity, "warning");
  EXPECT_EQ(missing.report.findings[0].message,
            "open " + dir.str("not-a-dir") + ": not a directory");
}

}  // namespace collect_test
}  // namespace orvane::supportdiag
