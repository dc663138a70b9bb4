/*
 * Runs whole walks and checks what reaches the three callbacks and the scan observer. The local
 * tests build real folder trees and inject failures by replacing the listing function; the
 * provider tests run on an in-memory share. Each test sets up its tree and options, walks, then
 * compares the log and the recorded observations, as sets or by count, because local visits run
 * side by side and their order varies. Listings can outlive a walk that gave up on them, so both
 * fixtures wait for their workers to go idle before their members are destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "core/scan_observer.h"
#include "mode/music/walk_rules.h"
#include "mode/music/walk_test_fixture.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "testsupport/wait_until.h"

namespace orvane::mode::music {
namespace {

using testing::bg;
using testing::FakeProvider;
using testing::Recorder;
using testing::TempTree;
using testing::WalkLog;

// Walks a temporary tree through the local provider. The members are used by listings on worker
// threads, so the destructor body waits for the group before any of them goes away.
class LocalWalkTest : public ::testing::Test {
 protected:
  LocalWalkTest() : provider_(storage::NewLocal(nullptr)), opts_(testing::testWalkOptions()) {
    // ctx_ starts as the plain background context and is replaced here, once recorder_ exists;
    // without this the walk would have no observer to report to.
    ctx_ = core::WithScanObserver(bg(), recorder_);
  }
  ~LocalWalkTest() override { EXPECT_TRUE(opts_.workers->WaitIdle(std::chrono::seconds(120))); }

  base::Error run(const std::string& uri, int depth = 0) {
    return walk(ctx_, *provider_, uri, depth, log_.callbacks(), opts_);
  }

  // A walk whose "Slow" folder's listing hangs until the end: it times out
  // and its abandoned worker is counted until the listing ends.
  void expectHungListingTimesOut() {
    tree_.file("Slow/a.flac");
    tree_.file("Fast/a.flac");
    // The listing function below refers to these locals and stays in opts_ after this method
    // returns, so no further walk may run on opts_ afterwards.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Long enough that the other listings finish in time on a busy machine.
    opts_.listTimeout = std::chrono::seconds(2);
    opts_.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalEntry>> {
      // Just this one folder blocks; the others are listed as usual, which shows that one hung
      // listing does not hold back its siblings.
      if (path == tree_.path("Slow")) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
      }
      return ReadLocalDir(path);
    };

    // The walk succeeds although a listing hung: the folder lies below the starting one, so its
    // failure goes to the unreadable callback.
    ASSERT_FALSE(run(tree_.uri()));
    EXPECT_EQ(log_.fileRels(tree_.uri()), (std::set<std::string>{"Fast/a.flac"}));
    ASSERT_EQ(log_.unreadable.count(tree_.uri("Slow")), 1u);
    EXPECT_EQ(log_.unreadable[tree_.uri("Slow")], "directory listing timed out after 2s");
    // The abandoned listing is still running and counted until it ends.
    EXPECT_GE(opts_.workers->Pending(), 1);
    {
      // Set under the mutex so that the worker cannot miss the change between testing the flag and
      // going to sleep.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Needed before returning: the abandoned worker still uses mu, cv and release, which end with
    // this method.
    EXPECT_TRUE(opts_.workers->WaitIdle(std::chrono::seconds(120)));
  }

  // Declared first and so destroyed last, after the provider and options that work on the tree.
  TempTree tree_;
  std::unique_ptr<storage::LocalProvider> provider_;
  WalkOptions opts_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  base::Context ctx_ = bg();
  WalkLog log_;
};

TEST_F(LocalWalkTest, HandsOverOnlyMusicOutsideSkippedFolders) {
  tree_.file("Artist/Album/01 Song.flac");
  tree_.file("Artist/Album/cover.jpg");
  tree_.file("Artist/Album/notes.txt");
  tree_.file("Artist/Album/.hidden.mp3");
  // "Temp" is skipped as a folder, but a file called "temp.mp3" is music like any other.
  tree_.file("temp.mp3");
  tree_.file("@eaDir/a.flac");
  tree_.file("#recycle/a.flac");
  tree_.file(".git/a.flac");
  tree_.file("__MACOSX/a.flac");
  tree_.file("Temp/a.flac");
  tree_.file("Backup.PMBMF/a.flac");
  tree_.file("Silent/a.flac");
  // An ".ignore" holding nothing but comments counts as an empty one: it marks the whole folder as
  // skipped, with the reason "ignore_marker".
  tree_.text("Silent/.ignore", "# nothing but a comment\n");
  tree_.file("Marked/a.flac");
  tree_.text("Marked/.ignore", "");
  // With a pattern in it, ".ignore" filters instead of hiding the folder. The pattern also reaches
  // subfolders: "skip*" drops both skipme.flac and Sub/skipped-too.flac but leaves keep.flac.
  tree_.text("Pattern/.ignore", "skip*\n");
  tree_.file("Pattern/skipme.flac");
  tree_.file("Pattern/keep.flac");
  tree_.file("Pattern/Sub/skipped-too.flac");
  // Missing from the expected files below: the extension ".opus" is not among the recognised music
  // types.
  tree_.file("Opus/a.opus");

  ASSERT_FALSE(run(tree_.uri()));

  // URIs are percent-encoded, so the blank in "01 Song.flac" appears as %20, and "#recycle" is
  // looked up further down as "%23recycle".
  EXPECT_EQ(log_.fileRels(tree_.uri()), (std::set<std::string>{"Artist/Album/01%20Song.flac",
                                                               "Pattern/keep.flac", "temp.mp3"}));
  EXPECT_TRUE(log_.unreadable.empty());

  struct Case {
    std::string suffix, reason;
  };
  for (const Case& c : std::vector<Case>{{"/@eaDir", "system"},
                                         {"/%23recycle", "system"},
                                         {"/.git", "hidden"},
                                         {"/__MACOSX", "mode"},
                                         {"/Temp", "mode"},
                                         {"/Backup.PMBMF", "mode"},
                                         {"/Silent", "ignore_marker"},
                                         {"/Marked", "ignore_marker"}}) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, c.suffix, c.reason).size(), 1u);
  }
  // The hidden file is seen and passed over.
  EXPECT_EQ(recorder_->find(core::kScanFileDiscovered, "/.hidden.mp3").size(), 1u);
  // The library folder is visited, the skipped folders are not.
  EXPECT_EQ(recorder_->find(core::kScanDirectoryVisited, "/Album").size(), 1u);
  EXPECT_TRUE(recorder_->find(core::kScanDirectoryVisited, "/Temp").empty());
  // The observer gets a local path with each observation, whichever walking step reported it.
  for (const auto& o : recorder_->all()) EXPECT_FALSE(o.path.empty()) << o.kind << " " << o.uri;
}

TEST_F(LocalWalkTest, NeverFollowsSymbolicLinks) {
  tree_.file("Real/Album/song.flac", 100);
  tree_.file("Outside/secret.flac");
  tree_.symlink(tree_.path("Real"), "Lib/LinkToFolder");
  tree_.symlink(tree_.path("Real/Album/song.flac"), "Lib/link.flac");
  tree_.symlink(tree_.path("nowhere.flac"), "Lib/dangling.flac");
  tree_.symlink(tree_.path("Outside"), "Lib/Album/escape");
  tree_.file("Lib/Album/track.flac");

  // The walk starts at Lib, so Real and Outside can be reached through the links alone; a file
  // from either would prove that a link was followed.
  ASSERT_FALSE(run(tree_.uri("Lib")));

  EXPECT_EQ(log_.fileRels(tree_.uri("Lib")), (std::set<std::string>{"Album/track.flac"}));
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/LinkToFolder", "symlink").size(), 1u);
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/escape", "symlink").size(), 1u);
  auto linked = recorder_->find(core::kScanFileDiscovered, "/link.flac");
  ASSERT_EQ(linked.size(), 1u);
  // 100 is the size of the target, not of the link: the observation describes what the link points
  // at, even though the file is not handed over.
  EXPECT_EQ(linked[0].size, 100);
  // Links that resolve are skipped quietly; the dangling one is the single entry here because its
  // target cannot be stat'ed.
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_EQ(log_.unreadable.begin()->first, tree_.uri("Lib/dangling.flac"));
  EXPECT_TRUE(log_.unreadable.begin()->second.starts_with("stat symbolic link: "))
      << log_.unreadable.begin()->second;
}

TEST_F(LocalWalkTest, SpecialFilesAndReadOnlyFiles) {
  tree_.file("ro.flac");
  ASSERT_EQ(::chmod(tree_.path("ro.flac").c_str(), 0444), 0);
  // The pipe has a music extension, so its name would pass; it must be left out for its type.
  // Opening it for reading could block for lack of a writer.
  ASSERT_EQ(::mkfifo(tree_.path("pipe.flac").c_str(), 0644), 0);

  ASSERT_FALSE(run(tree_.uri()));

  ASSERT_EQ(log_.files.size(), 1u);
  EXPECT_TRUE(log_.files.begin()->second.readonly);
  EXPECT_EQ(log_.files.begin()->second.size, 16);
  EXPECT_FALSE(log_.files.begin()->second.modTime.IsZero());
  EXPECT_EQ(recorder_->find(core::kScanFileDiscovered, "/pipe.flac").size(), 1u);
}

TEST_F(LocalWalkTest, DecomposedFolderNameIsListedAsOnDisk) {
  const std::string nfc = "Caf\xc3\xa9";   // é composed
  const std::string nfd = "Cafe\xcc\x81";  // e + combining acute
  tree_.file(nfd + "/song.flac");

  // The walk is asked for the composed spelling (c3 a9) while the disk holds the decomposed one
  // (65 cc 81). The bytes differ, so the folder must be found by its equivalent name.
  ASSERT_FALSE(run(tree_.uri(nfc)));

  ASSERT_EQ(log_.files.size(), 1u);
  // Reported URIs carry the spelling on disk, so they can be used to open the file later.
  EXPECT_EQ(log_.files.begin()->first, tree_.uri(nfd + "/song.flac"));
  ASSERT_EQ(log_.dirs.size(), 1u);
  EXPECT_EQ(log_.dirs[0], tree_.uri(nfd));
}

TEST_F(LocalWalkTest, DepthLimit) {
  std::string rel;
  // Builds "d/d/.../d" with 258 parts. The tree root has depth 0, so the n-th "d" has depth n and
  // the last two lie beyond the limit of 256.
  for (int i = 0; i < 258; ++i) rel += (i ? "/d" : "d");
  tree_.file(rel + "/deep.flac");
  tree_.file("d/shallow.flac");

  ASSERT_FALSE(run(tree_.uri()));

  EXPECT_EQ(log_.fileRels(tree_.uri()), (std::set<std::string>{"d/shallow.flac"}));
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_EQ(log_.unreadable.begin()->second, "scan depth limit 256 exceeded at depth 257");
  // The first refused folder is the 257th "d": 257 letters and 256 slashes make 257 * 2 - 1 = 513
  // characters of rel.
  std::string deepest = tree_.uri(rel.substr(0, 257 * 2 - 1));
  EXPECT_EQ(log_.unreadable.begin()->first, deepest);
  // All folders of the chain end in "/d", but the reason narrows it to one: the walk stops at the
  // first refusal and does not reach depth 258.
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/d", "depth_limit").size(), 1u);
}

TEST_F(LocalWalkTest, StartBeyondTheDepthLimit) {
  tree_.file("a.flac");
  // The starting folder itself is given depth 300. Unlike a failed listing at the start, this is
  // not the walk's result: it goes to the unreadable callback and the walk returns without error.
  ASSERT_FALSE(run(tree_.uri(), 300));
  EXPECT_TRUE(log_.files.empty());
  EXPECT_TRUE(log_.dirs.empty());
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_EQ(log_.unreadable.begin()->second, "scan depth limit 256 exceeded at depth 300");
  // The empty suffix matches any URI, so this says that no folder at all was visited.
  EXPECT_TRUE(recorder_->find(core::kScanDirectoryVisited, "").empty());
}

TEST_F(LocalWalkTest, FortySubfoldersAtMostSixteenVisitTasks) {
  for (int i = 0; i < 40; ++i) tree_.file("f" + std::to_string(i) + "/a.flac");
  std::atomic<int> inside{0}, most{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::map<std::string, int> visits;
  WalkCallbacks cb;
  cb.dir = [&](const std::string& uri) {
    // Raises `most` to the highest number of visits seen at once. A failed exchange reloads prev,
    // so the loop ends when this visit has stored its number or another has stored one at least as
    // high.
    int now = ++inside;
    int prev = most.load();
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++visits[uri];
    }
    // A subfolder's visit holds on until a second visit runs beside it
    // (the deadline only guards a hang); the root's comes first, alone.
    if (uri.size() >= tree_.uri().size() + 2) {
      testsupport::WaitUntil([&] { return most.load() >= 2; }, std::chrono::seconds(120));
    }
    // Hold the visit a little more for the others to pile up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  };
  // The file callback is required; `unreadable` stays unset, as it is optional.
  cb.file = [](const std::string&, const std::string&, const core::FileStat&) {
    return base::Error();
  };

  ASSERT_FALSE(walk(ctx_, *provider_, tree_.uri(), 0, cb, opts_));

  // 40 subfolders and the root. Each must be visited exactly once, however the visits were shared
  // out.
  EXPECT_EQ(visits.size(), 41u);
  for (const auto& [uri, n] : visits) EXPECT_EQ(n, 1) << uri;
  // localVisits allows 16 visits on tasks of their own; the task that called walk() may be
  // visiting as well, which makes 17.
  EXPECT_LE(most.load(), 17);
  EXPECT_LE(threads.size(), 17u);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_GE(most.load(), 2) << "no two visits ever ran at once";
}

TEST_F(LocalWalkTest, TransientFailuresAreRetried) {
  tree_.file("Album/a.flac");
  const std::string album = tree_.path("Album");
  std::atomic<int> calls{0};
  opts_.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalEntry>> {
    // The counter moves for Album alone, as the path is compared first. Calls 1 and 2 fail with a
    // transient errno and call 3 lists the folder, so the count ends at 3.
    if (path == album && ++calls <= 2) return storage::PathError("open", path, ENOENT);
    return ReadLocalDir(path);
  };

  ASSERT_FALSE(run(tree_.uri()));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(log_.files.size(), 1u);
  // A failure that a retry overcomes is not reported.
  EXPECT_TRUE(log_.unreadable.empty());
}

TEST_F(LocalWalkTest, ProviderFallbackStillNeverFollowsLinks) {
  tree_.file("Outside/secret.flac");
  tree_.file("Flaky/own.flac");
  tree_.symlink(tree_.path("Outside"), "Flaky/escape");
  tree_.symlink(tree_.path("Outside/secret.flac"), "Flaky/link.flac");
  tree_.symlink(tree_.path("nowhere.flac"), "Flaky/dangling.flac");
  const std::string flaky = tree_.path("Flaky");
  std::atomic<int> calls{0};
  // The operating system keeps failing the folder with an I/O error, so the
  // provider walker takes it over.
  opts_.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalEntry>> {
    if (path == flaky) {
      ++calls;
      return storage::PathError("open", path, EIO);
    }
    return ReadLocalDir(path);
  };

  // The provider does not list through opts_.readDir, so it can still read the folder that the
  // injected listing keeps refusing.
  ASSERT_FALSE(run(tree_.uri("Flaky")));

  // Three attempts with the injected listing, then the provider takes over. Links must be treated
  // as in the local walk: escape is ignored, and the dangling link is the one unreadable entry.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(log_.fileRels(tree_.uri("Flaky")), (std::set<std::string>{"own.flac"}));
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/escape", "symlink").size(), 1u);
  EXPECT_TRUE(recorder_->find(core::kScanDirectoryVisited, "/escape").empty());
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_TRUE(log_.unreadable.begin()->second.starts_with("stat symbolic link: "));
}

TEST_F(LocalWalkTest, RefusedAndVanishedSubfolders) {
  tree_.file("Refused/a.flac");
  tree_.file("Gone/a.flac");
  tree_.file("Fine/a.flac");
  const std::string root = tree_.root().string();
  opts_.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalEntry>> {
    // EACCES is not a transient errno: the folder is reported as unreadable, and that does not
    // stop the walk.
    if (path == tree_.path("Refused")) return storage::PathError("open", path, EACCES);
    // Taken before the removal below, so the root's listing still names Gone and the walker goes
    // on to visit a folder that no longer exists.
    auto entries = ReadLocalDir(path);
    // The folder goes away between its parent's listing and its own.
    if (path == root) std::filesystem::remove_all(tree_.path("Gone"));
    return entries;
  };

  ASSERT_FALSE(run(tree_.uri()));

  EXPECT_EQ(log_.fileRels(tree_.uri()), (std::set<std::string>{"Fine/a.flac"}));
  // Refused alone counts as unreadable. Gone has simply vanished, so the callback does not hear of
  // it, and it shows up as a "read" error observation instead.
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_EQ(log_.unreadable.begin()->first, tree_.uri("Refused"));
  EXPECT_EQ(recorder_->find(core::kScanObservationError, "/Gone", "read").size(), 1u);
}

TEST_F(LocalWalkTest, LibraryFolderThatCannotBeListedIsTheResult) {
  base::Error err = run(tree_.uri("missing"));
  ASSERT_TRUE(err);
  // The cause must stay recognisable through any wrapping, so the test looks at the error's
  // identity rather than at its text.
  EXPECT_TRUE(base::Is(err, storage::kErrNotExist)) << err.message();
  EXPECT_TRUE(log_.dirs.empty());
  EXPECT_TRUE(log_.unreadable.empty());
}

TEST_F(LocalWalkTest, SecondPathToAnAncestorIsACycle) {
  tree_.file("Album/a.flac");
  const std::string root = tree_.root().string();
  struct stat st {};
  // The root's device and inode numbers are what the made-up entry below needs to pass for the
  // same folder.
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // A bind mount of the library folder inside itself, as the listing shows it.
  opts_.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalEntry>> {
    auto entries = ReadLocalDir(path);
    if (!entries || path != tree_.path("Album")) return entries;
    LocalEntry loop{.name = "loop", .isDir = true};
    // The name "loop" is new, so a comparison of paths would let it through; the walker has to
    // recognise the ancestor by dev and ino. The entry exists in the listing alone, not on disk.
    loop.info = LocalFileInfo{.mode = S_IFDIR | 0755, .dev = st.st_dev, .ino = st.st_ino};
    entries->push_back(loop);
    return entries;
  };

  ASSERT_FALSE(run(tree_.uri()));
  EXPECT_EQ(log_.files.size(), 1u);
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/Album/loop", "cycle").size(), 1u);
}

TEST_F(LocalWalkTest, EmptyFolderIsListedOnceMoreByTheProvider) {
  tree_.dir("Empty");
  testing::CountingProvider counting(*provider_);
  ASSERT_FALSE(walk(ctx_, counting, tree_.uri("Empty"), 0, log_.callbacks(), opts_));
  // The operating system's listing came back empty, so the provider is asked once as a second
  // opinion.
  EXPECT_EQ(counting.lists.load(), 1);
  // Two listings, yet the folder is announced once.
  EXPECT_EQ(log_.dirs, (std::vector<std::string>{tree_.uri("Empty")}));
  EXPECT_TRUE(log_.files.empty());
}

TEST_F(LocalWalkTest, FileCallbackErrorEndsTheWalk) {
  for (int i = 0; i < 20; ++i) tree_.file("f" + std::to_string(i) + "/a.flac");
  tree_.file("f7/bad.flac");
  log_.failOn = "bad.flac";
  // Which other files were handed over before the refusal is left unchecked: visits run side by
  // side, so that differs from run to run.
  base::Error err = run(tree_.uri());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "callback refused bad.flac");
}

// No mount table is injected here, so the walker reads the machine's own; the listing must time
// out whatever file system the temporary folder is on.
TEST_F(LocalWalkTest, HungListingTimesOutAndItsWorkerIsCounted) { expectHungListingTimesOut(); }

TEST_F(LocalWalkTest, CancelledScanEndsTheWalk) {
  for (int i = 0; i < 5; ++i) tree_.file("f" + std::to_string(i) + "/a.flac");
  // Derived from ctx_, so the observer stays attached.
  base::CancelableContext c = base::WithCancel(ctx_);
  WalkCallbacks cb = log_.callbacks();
  // Cancels from within the walk but returns no error, so the cancellation error checked below can
  // come from the context alone.
  cb.file = [&](const std::string&, const std::string&, const core::FileStat&) {
    c.cancel();
    return base::Error();
  };
  base::Error err = walk(c.ctx, *provider_, tree_.uri(), 0, cb, opts_);
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
}

// --- the provider walker ---

class ProviderWalkTest : public ::testing::Test {
 protected:
  // The root gets an empty listing because the fake answers ENOENT for a folder it does not know.
  ProviderWalkTest() : opts_(testing::testWalkOptions()) {
    ctx_ = core::WithScanObserver(bg(), recorder_);
    fake_.dirs[kRoot] = {};
  }
  // Waits up to two minutes for listings still using fake_. A test that stalls a folder without
  // releasing it fails here.
  ~ProviderWalkTest() override { EXPECT_TRUE(opts_.workers->WaitIdle(std::chrono::seconds(120))); }

  static constexpr const char* kRoot = "smb://nas/music";

  // The size in the listing and the size from Stat are set separately, so that a test can make
  // them disagree.
  void addFile(const std::string& dir, const std::string& name, int64_t listed, int64_t statSize) {
    fake_.dirs[dir].push_back({.name = name, .isDir = false, .size = listed});
    fake_.stats[dir + "/" + name] = core::FileStat{.size = statSize};
  }
  void addDir(const std::string& dir, const std::string& name) {
    fake_.dirs[dir].push_back({.name = name, .isDir = true});
    // Indexing the map creates an empty listing for the child and leaves an existing one
    // untouched. Without it, entering the child would fail as missing.
    fake_.dirs[dir + "/" + name];
  }
  base::Error run() { return walk(ctx_, fake_, kRoot, 0, log_.callbacks(), opts_); }

  FakeProvider fake_;
  WalkOptions opts_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  base::Context ctx_ = bg();
  WalkLog log_;
};

TEST_F(ProviderWalkTest, ListedSizeStandsInForAZeroStat) {
  // Stat says 0 and the listing says 4096, so 4096 is reported. For b.flac Stat says 10, and a
  // non-zero Stat wins over the listing.
  addFile(kRoot, "a.flac", 4096, 0);
  addFile(kRoot, "b.flac", 4096, 10);
  ASSERT_FALSE(run());
  EXPECT_EQ(log_.files[std::string(kRoot) + "/a.flac"].size, 4096);
  EXPECT_EQ(log_.files[std::string(kRoot) + "/b.flac"].size, 10);
}

TEST_F(ProviderWalkTest, StatFailureReportsOnlyMusicFiles) {
  addFile(kRoot, "cover.jpg", 10, 10);
  addFile(kRoot, "track.flac", 10, 10);
  addFile(kRoot, "ok.mp3", 10, 10);
  fake_.statErrors[std::string(kRoot) + "/cover.jpg"] = base::Error::New("io broke");
  fake_.statErrors[std::string(kRoot) + "/track.flac"] = base::Error::New("io broke");
  ASSERT_FALSE(run());
  // Both stats failed, but cover.jpg is no music file and so goes unmentioned. The cause is
  // prefixed with "stat file: ".
  EXPECT_EQ(log_.unreadable, (std::map<std::string, std::string>{
                                 {std::string(kRoot) + "/track.flac", "stat file: io broke"}}));
  EXPECT_EQ(log_.files.size(), 1u);
}

TEST_F(ProviderWalkTest, ListingFailures) {
  addDir(kRoot, "Broken");
  addDir(kRoot, "Good");
  addFile(std::string(kRoot) + "/Good", "a.flac", 5, 5);
  fake_.listErrors[std::string(kRoot) + "/Broken"] = base::Error::New("access denied");
  ASSERT_FALSE(run());
  EXPECT_EQ(
      log_.unreadable,
      (std::map<std::string, std::string>{{std::string(kRoot) + "/Broken", "access denied"}}));
  EXPECT_EQ(log_.files.size(), 1u);

  WalkLog rootLog;
  // The same kind of failure at the starting folder becomes the walk's result. A fresh log is used
  // because log_ already holds the entries of the first walk.
  fake_.listErrors[kRoot] = base::Error::New("share offline");
  base::Error err = walk(ctx_, fake_, kRoot, 0, rootLog.callbacks(), opts_);
  EXPECT_EQ(err.message(), "share offline");
  EXPECT_TRUE(rootLog.dirs.empty());
  EXPECT_TRUE(rootLog.unreadable.empty());
}

TEST_F(ProviderWalkTest, IgnoreFiles) {
  addDir(kRoot, "Big");
  addFile(std::string(kRoot) + "/Big", "a.flac", 5, 5);
  // The listed size of 2 MiB is twice the limit of 1048576 bytes. No content is set, so opening it
  // would give a different error: the refusal rests on the listed size.
  fake_.dirs[std::string(kRoot) + "/Big"].push_back(
      {.name = ".ignore", .isDir = false, .size = 2 * 1048576});
  addDir(kRoot, "Rules");
  addFile(std::string(kRoot) + "/Rules", "live.flac", 5, 5);
  addFile(std::string(kRoot) + "/Rules", "studio.flac", 5, 5);
  fake_.dirs[std::string(kRoot) + "/Rules"].push_back({.name = ".ignore", .size = 7});
  fake_.contents[std::string(kRoot) + "/Rules/.ignore"] = "live*\n";

  ASSERT_FALSE(run());
  // Big/a.flac is missing too: when its ".ignore" cannot be used, the folder is reported as
  // unreadable and its files are not handed over.
  EXPECT_EQ(log_.fileRels(kRoot), (std::set<std::string>{"Rules/studio.flac"}));
  ASSERT_EQ(log_.unreadable.count(std::string(kRoot) + "/Big"), 1u);
  EXPECT_EQ(log_.unreadable[std::string(kRoot) + "/Big"], ".ignore exceeds 1048576 bytes");
}

TEST_F(ProviderWalkTest, CycleOnlyOnTheAncestorPath) {
  addDir(kRoot, "A");
  addDir(kRoot, "B");
  addDir(kRoot, "C");
  // A/up leads back to the library folder (with a trailing slash); B/x and
  // C/x both lead to the same shared folder, which is no cycle.
  fake_.dirs[std::string(kRoot) + "/A"].push_back({.name = "up", .isDir = true});
  // The trailing slash makes this differ from the root's URI as text; the walker compares
  // ancestors without it and still sees the cycle.
  fake_.joins[{std::string(kRoot) + "/A", "up"}] = std::string(kRoot) + "/";
  fake_.dirs[std::string(kRoot) + "/B"].push_back({.name = "x", .isDir = true});
  fake_.joins[{std::string(kRoot) + "/B", "x"}] = "smb://nas/shared";
  fake_.dirs[std::string(kRoot) + "/C"].push_back({.name = "x", .isDir = true});
  fake_.joins[{std::string(kRoot) + "/C", "x"}] = "smb://nas/shared";
  addFile("smb://nas/shared", "s.flac", 5, 5);

  ASSERT_FALSE(run());
  EXPECT_EQ(recorder_->find(core::kScanDirectoryIgnored, "/music/", "cycle").size(), 1u);
  // Listed once under B and once under C. The walker remembers the ancestors of the current path,
  // not all folders seen, so a folder shared by siblings is walked from each.
  EXPECT_EQ(fake_.listCalls("smb://nas/shared"), 2);
  EXPECT_EQ(fake_.listCalls(kRoot), 1);
}

TEST_F(ProviderWalkTest, ListingTimeOut) {
  addDir(kRoot, "Slow");
  fake_.stalled.insert(std::string(kRoot) + "/Slow");
  // Long enough that the library folder's own listing never runs into it
  // on a busy machine; the stalled folder's always does.
  opts_.listTimeout = std::chrono::seconds(2);
  ASSERT_FALSE(run());
  EXPECT_EQ(log_.unreadable[std::string(kRoot) + "/Slow"], "directory listing timed out after 2s");
  // The stalled listing ignores its context and ends through this call alone; WaitIdle would
  // otherwise run out.
  fake_.release();
  EXPECT_TRUE(opts_.workers->WaitIdle(std::chrono::seconds(120)));
  // Minutes are printed with their seconds, so ten minutes read "10m0s" where two seconds read
  // "2s".
  EXPECT_EQ(listingTimeoutError(std::chrono::minutes(10)).message(),
            "directory listing timed out after 10m0s");
}

TEST_F(ProviderWalkTest, DepthLimit) {
  std::string dir = kRoot;
  // Each round hangs one more "d" below the last, to depth 258. As in the local walk, the folder
  // at depth 257 is refused and the one below it is not reached.
  for (int i = 0; i < 258; ++i) {
    addDir(dir, "d");
    dir += "/d";
  }
  ASSERT_FALSE(run());
  ASSERT_EQ(log_.unreadable.size(), 1u);
  EXPECT_EQ(log_.unreadable.begin()->second, "scan depth limit 256 exceeded at depth 257");
}

TEST(LocalDiskFolderTest, OnlyFoldersWhollyOnLocalDisksQualify) {
  const std::vector<storage::MountEntry> mounts = {
      {.mountPoint = "/", .fsType = "ext4"},
      {.mountPoint = "/srv/nas", .fsType = "cifs"},
      {.mountPoint = "/srv/music/live", .fsType = "nfs4"},
      {.mountPoint = "/data", .fsType = "xfs"},
      {.mountPoint = "/data/fuse", .fsType = "fuse.sshfs"},
      {.mountPoint = "/tmp", .fsType = "tmpfs"},
      {.mountPoint = "/mnt/a", .fsType = "ext4"},
      {.mountPoint = "/mnt/a", .fsType = "nfs"},  // mounted over the first: it answers
  };
  // "/srv/music" is held by "/" (ext4) but has the nfs4 mount "/srv/music/live" below it, so it
  // fails; "/srv/music/other" has no mount below it and passes. "/srv/nasty" belongs to "/" as
  // well, because a mount point matches whole path parts.
  const struct {
    std::string_view path;
    bool local;
  } cases[] = {
      {"/home/me/Music", true},   {"/tmp/lib/", true},
      {"/srv/nas", false},        {"/srv/nas/Albums", false},
      {"/srv/nasty", true},   // a name that only begins like a mount point
      {"/srv/music", false},  // a network mount below it
      {"/srv/music/other", true}, {"/data/Albums", true},
      {"/data", false},                                      // a user-space mount below it
      {"/mnt/a/x", false},        {"relative/path", false},  // no mount holds it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localDiskFolder(c.path, mounts), c.local) << c.path;
  }
  // With an empty table no mount holds the folder, and the answer is no: the listings then keep
  // their time-out.
  EXPECT_FALSE(localDiskFolder("/home", {}));
}

// The walk lists in the visiting task on a local disk and on the workers
// elsewhere; what it reports is the same either way.
TEST_F(LocalWalkTest, ListingInlineOnLocalDisksReportsTheSameAsOnWorkers) {
  tree_.file("A/1/01.flac");
  tree_.file("A/1/02.mp3");
  tree_.file("A/1/cover.jpg");
  tree_.file("A/2/01.flac");
  tree_.file("B/x.flac");
  tree_.file("B/@eaDir/y.flac");
  tree_.file("Skip/a.flac");
  tree_.text("Skip/.ignore", "*\n");
  // Covers both a folder holding nothing but a folder and a truly empty one, which goes through
  // the extra listing by the provider.
  tree_.dir("Empty/Deeper");
  tree_.symlink(tree_.path("A"), "B/link");
  // Sets, because the order of visits varies between runs. The observations are a multiset, so one
  // reported twice in one walk and once in the other would be noticed.
  struct Result {
    std::set<std::string> files, dirs;
    std::map<std::string, std::string> unreadable;
    std::multiset<std::string> observed;
    int tableReads = 0;
  };
  auto walkOn = [&](std::string fsType) {
    WalkLog log;
    auto recorder = std::make_shared<Recorder>();
    WalkOptions opts = testing::testWalkOptions();
    Result r;
    opts.mountInfo = [&r, fsType]() -> base::Result<std::string> {
      ++r.tableReads;
      // A mount table with a single line: the mount point "/" holds the whole tree, and the type
      // after the dash decides between listing in the visiting task and on the workers.
      return "1 0 8:1 / / rw - " + fsType + " /dev/sda1 rw\n";
    };
    EXPECT_FALSE(walk(core::WithScanObserver(bg(), recorder), *provider_, tree_.uri(), 0,
                      log.callbacks(), opts));
    EXPECT_TRUE(opts.workers->WaitIdle(std::chrono::seconds(10)));
    r.files = log.fileRels(tree_.uri());
    r.dirs.insert(log.dirs.begin(), log.dirs.end());
    r.unreadable = log.unreadable;
    for (const core::ScanObservation& o : recorder->all()) {
      // Joins the fields that must agree between the two walks into one comparable text; size and
      // path are left out.
      r.observed.insert(std::string(o.kind) + " " + std::string(o.operation) + " " + o.uri + " " +
                        std::string(o.reason) + " " + o.err.message());
    }
    return r;
  };
  const Result local = walkOn("ext4");
  const Result remote = walkOn("nfs4");
  // The expected list is spelled out once, so that two walks that are wrong in the same way do not
  // pass as equal.
  EXPECT_EQ(local.files,
            (std::set<std::string>{"A/1/01.flac", "A/1/02.mp3", "A/2/01.flac", "B/x.flac"}));
  EXPECT_EQ(local.files, remote.files);
  EXPECT_EQ(local.dirs, remote.dirs);
  EXPECT_EQ(local.unreadable, remote.unreadable);
  EXPECT_EQ(local.observed, remote.observed);
  // Read once, for the library folder.
  EXPECT_EQ(local.tableReads, 1);
  EXPECT_EQ(remote.tableReads, 1);
}

// With a listing of its own (a test's, or one that may hang) every listing
// stays on the workers under the time-out, below the library folder too.
TEST_F(LocalWalkTest, InjectedListingKeepsTheTimeOutOnLocalDisks) {
  // The table claims a local disk, which alone would allow listing in the visiting task.
  opts_.mountInfo = []() -> base::Result<std::string> {
    return std::string("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  };
  // The helper sets opts_.readDir, which must outweigh the table. Listed in the visiting task,
  // Slow would block the walk for good, since its flag is set after the walk returns.
  expectHungListingTimesOut();
}

}  // namespace
}  // namespace orvane::mode::music
