// Storage session warm-up: the state file, one warm-up, the passes, the
// loop's refresh schedule, and a scan whose newest file the next start
// warms.
#include "server/scan/storage_warm.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "mode/music/music.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/fake_storage.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace storage_warm {

using http::OpenSlots;
using scan::persistWarmCache;
using scan::StorageWarmer;
using scan::WarmStorageSessionsFromCache;
using scan::warmStorageURI;

namespace fs = std::filesystem;
using testing::FakeStorage;
using Answer = FakeStorage::Answer;

// The cases drive the warm-up from its single parts up to a whole server: reading the state file,
// one bounded open and read, writing the file, then passes and the loop over a real test
// catalogue. Every storage access ends at a fake provider that counts opens and reads and can fail
// or hang on request, so the cases check counts, not timing. Only the last case scans real files
// through the local provider, and it goes back to a fake to replay the state file. All of them
// take their contexts from one background context that never ends, and cases that need an end
// derive a context from it.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The mask 07777 drops the file type bits, so a regular file and a folder can both be compared
// with plain octal modes such as 0600 and 0700.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class StorageWarmTest : public ::testing::Test {
 protected:
  // Declared first: destroyed last, so that its workers are joined once the
  // fake's destruction has let every abandoned open go.
  OpenSlots slots_{2};
  FakeStorage fake_{"file"};
  // The resolver is given the address of fake_, so it is declared after it and destroyed before
  // it.
  storage::Resolver resolver_ = storage::NewResolver({&fake_});
  testing::TempDir tmp_;
  // Built from tmp_, which must therefore be declared earlier. Nothing creates the file here, so a
  // case starts without a state file until it writes one.
  const std::string cache_ = (tmp_.path() / "storage-warm.json").string();
};

// A damaged file must open nothing, even when part of it is readable: the first text in the
// unclosed array and the one before the 7 are valid URIs, yet neither is opened. An empty text, in
// contrast, only ends the list, so a and b are opened and c is not. A URI that no provider serves
// is passed over and the next one is still tried.
TEST_F(StorageWarmTest, StateFileAtStart) {
  struct Case {
    std::string label;
    std::string text;  // empty: no file
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"no state file", "", {}},
      {"not JSON", "[\"file:///a\"", {}},
      {"not an array", R"({"a":"file:///a"})", {}},
      {"an element that is not a text", R"(["file:///a", 7])", {}},
      {"an empty array", "[]", {}},
      {"every URI", R"(["file:///b", "file:///a"])", {"file:///a", "file:///b"}},
      {"an empty URI stops there",
       R"(["file:///a", "file:///b", "", "file:///c"])",
       {"file:///a", "file:///b"}},
      {"a scheme without a provider", R"(["ftp://x/y", "file:///a"])", {"file:///a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake for each row starts its counts at zero; with the fixture's fake the opens of
    // earlier rows would add up.
    FakeStorage fake("file");
    auto resolver = storage::NewResolver({&fake});
    // Without the removal, the row that expects no state file could read one left by an earlier
    // run of the loop.
    fs::remove(cache_);
    if (!c.text.empty()) writeFile(cache_, c.text);
    WarmStorageSessionsFromCache(bg(), &resolver, slots_, cache_);
    EXPECT_EQ(fake.opened(), c.opened);
    for (const auto& uri : c.opened) EXPECT_EQ(fake.reads(uri), 1) << uri;
  }

  // The file is valid in the three calls that follow, so only the null resolver, the empty path or
  // the cancelled context can be what keeps fake_ untouched. The rows above used their own fakes,
  // so fake_ has no opens yet.
  writeFile(cache_, R"(["file:///a"])");
  WarmStorageSessionsFromCache(bg(), nullptr, slots_, cache_);
  WarmStorageSessionsFromCache(bg(), &resolver_, slots_, "");
  auto ended = base::WithCancel(bg());
  ended.cancel();
  WarmStorageSessionsFromCache(ended.ctx, &resolver_, slots_, cache_);
  EXPECT_TRUE(fake_.opened().empty());
}

// Four outcomes of one call: a normal open followed by a single read, a failed open with no read,
// an open that hangs until the context ends, and no open at all because no slot is free.
TEST_F(StorageWarmTest, OneWarmUpOpensReadsOneByteAndIsBounded) {
  warmStorageURI(bg(), resolver_, slots_, "file:///a");
  EXPECT_EQ(fake_.opens("file:///a"), 1);
  EXPECT_EQ(fake_.reads("file:///a"), 1);

  fake_.setOpen("file:///gone", Answer::kFail);
  warmStorageURI(bg(), resolver_, slots_, "file:///gone");
  EXPECT_EQ(fake_.opens("file:///gone"), 1);
  EXPECT_EQ(fake_.reads("file:///gone"), 0);

  // A share that never answers: the warm-up gives up when its context ends
  // and leaves the open behind.
  fake_.setOpen("file:///hangs", Answer::kFile, /*hang=*/true);
  auto hung = base::WithCancel(bg());
  // The call under test blocks its own thread, so a second one has to end the context. It first
  // waits until the open really hangs; a cancel before that could end the warm-up before it opened
  // anything.
  std::thread ender([&] {
    fake_.waitHanging(1);  // the open hangs: now the context ends
    hung.cancel();
  });
  warmStorageURI(hung.ctx, resolver_, slots_, "file:///hangs");
  ender.join();
  // One open is still hanging after the call has returned, which shows that the warm-up did not
  // wait for it to finish.
  fake_.waitHanging(1);
  EXPECT_EQ(fake_.reads("file:///hangs"), 0);

  // The opens pass through the shared slots: with none free, nothing opens.
  OpenSlots busy(1);
  // Takes the only slot and keeps it for the rest of the case, so the next warm-up cannot get one.
  ASSERT_TRUE(busy.TryTake());
  // The context lasts 20 milliseconds; its end is what lets the call return while the slot stays
  // taken.
  warmStorageURI(base::WithTimeout(bg(), std::chrono::milliseconds(20)).ctx, resolver_, busy,
                 "file:///queued");
  EXPECT_EQ(fake_.opens("file:///queued"), 0);
}

TEST_F(StorageWarmTest, PersistWritesAPrivateFileAndAMissingFolder) {
  const fs::path dir = tmp_.path() / "data";
  const std::string path = (dir / "storage-warm.json").string();
  // An error converts to true, so ASSERT_FALSE means that the write succeeded. The folder does not
  // exist yet and has to be created by the call.
  ASSERT_FALSE(persistWarmCache(path, {{"lib1", "file:///a"}, {"lib2", "smb://nas:445/s/b"}}));
  // The file holds only the URIs, in the order of the library ids; the ids themselves are not
  // stored. The smb URI is written although the fixture has no provider for that scheme.
  EXPECT_EQ(readFile(path), R"(["file:///a","smb://nas:445/s/b"])");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // The temporary name next to the target must be gone after a successful write.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A leftover temporary file with a wider mode does not widen the result;
  // an existing folder keeps its mode.
  fs::permissions(dir, fs::perms(0750));
  writeFile(path + ".tmp", "junk");
  fs::permissions(path + ".tmp", fs::perms(0644));
  ASSERT_FALSE(persistWarmCache(path, {{"lib1", "file:///c"}}));
  EXPECT_EQ(readFile(path), R"(["file:///c"])");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir), 0750u);

  EXPECT_TRUE(persistWarmCache((tmp_.path() / "a-file" / "x" / "y.json").string(), {{"l", "u"}}));
}

// Passes over a real catalogue whose files the test writes itself.
class StorageWarmPassTest : public StorageWarmTest {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  // The warmer holds a plain pointer to the store, so it is destroyed before the store is closed.
  // The store is null when SetUp failed.
  void TearDown() override {
    warmer_.reset();
    if (store_) (void)store_->Close();
  }

  void addFile(const std::string& id, const std::string& library, const std::string& modified) {
    auto lib = store_->DB().Exec(bg(),
                                 "INSERT OR IGNORE INTO libraries(id,name,mode_id,library_type,"
                                 "created_at,updated_at) VALUES(?,?,'music','music','t','t')",
                                 {library, library});
    ASSERT_TRUE(lib) << lib.error().message();
    auto done = store_->DB().Exec(
        bg(), "INSERT INTO files(id,library_id,uri,path,modified_at) VALUES(?,?,?,?,?)",
        {id, library, "file:///" + id, "/" + id, modified});
    ASSERT_TRUE(done) << done.error().message();
  }

  // Builds a warmer on the fixture's store, resolver, slots and state file, so a case passes only
  // the callbacks it wants to replace. A second call destroys the previous warmer, after which
  // references returned earlier must not be used.
  StorageWarmer& warmer(StorageWarmer::Options opts = {}) {
    opts.store = store_.get();
    opts.resolver = &resolver_;
    opts.slots = slots_;
    opts.cachePath = cache_;
    warmer_ = std::make_unique<StorageWarmer>(std::move(opts));
    return *warmer_;
  }

  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<StorageWarmer> warmer_;
};

TEST_F(StorageWarmPassTest, APassKeepsTheMapAndFileOfTheLastCatalogueThatHadFiles) {
  // An empty catalogue leaves the file of an earlier run alone.
  writeFile(cache_, R"(["file:///earlier"])");
  auto& w = warmer();
  w.storageWarmOnce(bg(), true);
  EXPECT_TRUE(w.warmURIs().empty());
  EXPECT_EQ(readFile(cache_), R"(["file:///earlier"])");
  EXPECT_TRUE(fake_.opened().empty());

  // In lib1 the file a is a month newer than b, so a stands for the library, and lib2 has only c.
  // The map therefore has one entry for each library, not one for each file.
  addFile("a", "lib1", "2024-05-01T00:00:00Z");
  addFile("b", "lib1", "2024-04-01T00:00:00Z");
  addFile("c", "lib2", "2024-01-01T00:00:00Z");
  w.storageWarmOnce(bg(), true);
  const std::map<std::string, std::string> want{{"lib1", "file:///a"}, {"lib2", "file:///c"}};
  EXPECT_EQ(w.warmURIs(), want);
  EXPECT_EQ(readFile(cache_), R"(["file:///a","file:///c"])");
  EXPECT_EQ(modeOf(cache_), 0600u);
  EXPECT_EQ(fake_.opens("file:///a"), 1);
  EXPECT_EQ(fake_.reads("file:///c"), 1);

  // The files go: the map and the file stay, and a deleted file's URI is
  // still tried (its open fails silently).
  ASSERT_TRUE(store_->DB().Exec(bg(), "DELETE FROM files"));
  fake_.setOpen("file:///a", Answer::kFail);
  w.storageWarmOnce(bg(), true);
  EXPECT_EQ(w.warmURIs(), want);
  EXPECT_EQ(readFile(cache_), R"(["file:///a","file:///c"])");
  EXPECT_EQ(fake_.opens("file:///a"), 2);
}

TEST_F(StorageWarmPassTest, OfflineLibrariesAreSkippedButTheMapIsStillRefreshed) {
  addFile("a", "lib1", "2024-05-01T00:00:00Z");
  addFile("c", "lib2", "2024-01-01T00:00:00Z");
  // Records the question for each library, to show that lib1 was asked about and then skipped, not
  // left out of the map.
  std::vector<std::string> asked;
  auto& w = warmer({.libraryOffline = [&asked](const base::Context&, std::string_view id) {
    asked.emplace_back(id);
    return id == "lib1";
  }});
  w.storageWarmOnce(bg(), false);  // an empty map asks the catalogue anyway
  EXPECT_EQ(w.warmURIs().size(), 2u);
  EXPECT_EQ(fake_.opened(), std::vector<std::string>{"file:///c"});
  EXPECT_EQ(asked, (std::vector<std::string>{"lib1", "lib2"}));

  // With every library offline, nothing opens, but the refresh goes on.
  addFile("d", "lib2", "2024-06-01T00:00:00Z");
  auto& all =
      warmer({.libraryOffline = [](const base::Context&, std::string_view) { return true; }});
  all.storageWarmOnce(bg(), true);
  EXPECT_EQ(all.warmURIs().at("lib2"), "file:///d");
  EXPECT_EQ(fake_.opens("file:///d"), 0);
}

// The loop makes one pass before its first wait, so before[0] already sees a. During that first
// wait the newer file b is added, but the map keeps a through nine plain passes and changes only
// in the pass after the tenth tick, which before[10] sees.
TEST_F(StorageWarmPassTest, TheLoopAsksTheCatalogueAgainEveryTenthTick) {
  addFile("a", "lib1", "2024-01-01T00:00:00Z");
  std::vector<std::string> before;  // lib1's URI as each tick comes
  // The callback needs the warmer, which exists only once warmer() has returned; the pointer is
  // set before the loop starts and so before the first tick.
  StorageWarmer* self = nullptr;
  auto& w = warmer({.waitTick = [&](const base::Context&) {
    before.push_back(self->warmURIs().at("lib1"));
    if (before.size() == 1) addFile("b", "lib1", "2024-02-01T00:00:00Z");
    // Calls one to ten let the loop go on and the eleventh returns false, which ends it; hence
    // eleven entries in before.
    return before.size() <= 10;
  }});
  self = &w;
  w.StorageSessionWarmLoop(bg());
  ASSERT_EQ(before.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(before[i], "file:///a") << "tick " << i;
  EXPECT_EQ(before[10], "file:///b");
  // The first pass and the nine plain ones, then the tenth with the refresh.
  EXPECT_EQ(fake_.opens("file:///a"), 10);
  EXPECT_EQ(fake_.opens("file:///b"), 1);
}

TEST_F(StorageWarmPassTest, StopEndsTheLoopAndAPassThatHangs) {
  addFile("a", "lib1", "2024-01-01T00:00:00Z");
  fake_.setOpen("file:///a", Answer::kFile, /*hang=*/true);
  auto& w = warmer();
  w.Start();
  // Makes sure that Stop meets a pass stuck in an open. Without the wait, Stop could come before
  // the pass opened anything and the count below could be 0.
  fake_.waitHanging(1);
  w.Stop();   // the warm-up gives up on the hanging open
  w.Start();  // a stopped warmer starts nothing
  EXPECT_EQ(fake_.opens("file:///a"), 1);
}

// Records when scans end.
class ScanEnds final : public LiveHub {
 public:
  // Runs on the publishing thread while the test waits on another, so both fields change under the
  // lock. Other topics and messages without a text phase are ignored. Only done, error and
  // canceled count as an end.
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan") return;
    const auto* phase = data.as_object().if_contains("phase");
    if (phase == nullptr || !phase->is_string()) return;
    std::lock_guard lk(mu_);
    last_ = std::string(phase->as_string());
    if (last_ == "done" || last_ == "error" || last_ == "canceled") {
      ended_ = true;
      cv_.notify_all();
    }
  }
  void CloseAll() override {}
  // Blocks without a time limit until an end was published. The flag stays set, so a wait that
  // begins after the scan has ended returns at once.
  std::string wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;  // guarded by mu_
  std::string last_;    // guarded by mu_
};

TEST(StorageWarmScanTest, AScannedLibrarysNewestFileIsWarmedAtTheNextStart) {
  testing::TempDir tmp;
  // The URI expected at the end is compared as text, so the path is freed of symbolic links first;
  // a temporary folder reached through a link could otherwise give a different spelling.
  const fs::path music = fs::canonical(tmp.path()) / "music";
  fs::create_directories(music / "Band");
  writeFile(music / "Band" / "old.mp3", "not really audio");
  writeFile(music / "Band" / "new.mp3", "not really audio either");
  // Ages of 400 days and one day leave no doubt about which file is newer, whatever order they are
  // created or scanned in.
  fs::last_write_time(music / "Band" / "old.mp3",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  fs::last_write_time(music / "Band" / "new.mp3",
                      fs::file_time_type::clock::now() - std::chrono::hours(24));

  auto opened = graph::OpenTestStore((tmp.path() / "library.db").string());
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<graph::Store> store = std::move(*opened);
  modes::Registry registry;
  registry.Register(mode::music::NewMode());
  auto local = storage::NewLocal(nullptr);
  auto resolver = storage::NewResolver({local.get()});
  const std::string cache = (tmp.path() / "storage-warm.json").string();
  {
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.StorageWarmCachePath = cache;
    auto srv = NewWithOptions(store.get(), &registry, &resolver, nullptr, "test", opts);
    ScanEnds ends;
    // The hub is set before the scan starts; otherwise the end could be published before anyone
    // listens and the wait below would not return.
    LibraryScanTestPeer::setHub(*srv, &ends);
    auto lib = store->libraries().CreateLibrary(
        bg(), core::Library{.name = "Music",
                            .modeId = "music",
                            .type = "music",
                            .folders = {{.uri = storage::FileURI(music.string())}}});
    ASSERT_TRUE(lib) << lib.error().message();
    ASSERT_FALSE(srv->scan().startLibraryScanPath(lib->id, "manual", ""));
    ASSERT_EQ(ends.wait(), "done");

    // The pass comes after the scan has ended, so the catalogue holds both files, and it asks for
    // a refresh that writes the state file.
    srv->shared().storageWarm.storageWarmOnce(bg(), true);
    // The hub is declared after the server and so destroyed before it; the server is shut down
    // while the hub still exists.
    srv->Shutdown();
  }
  const std::string newest = storage::FileURI((music / "Band" / "new.mp3").string());
  EXPECT_EQ(readFile(cache), "[\"" + newest + "\"]");

  // The next start warms it before anything else is up.
  FakeStorage fake("file");
  // From here on only the state file carries the URI over: the fake knows nothing of the server,
  // the catalogue or the real files.
  auto fakeResolver = storage::NewResolver({&fake});
  WarmStorageSessionsFromCache(bg(), &fakeResolver, OpenSlots(2), cache);
  EXPECT_EQ(fake.opened(), std::vector<std::string>{newest});
  EXPECT_EQ(fake.reads(newest), 1);
  (void)store->Close();
}

}  // namespace storage_warm
}  // namespace
}  // namespace orvane::server
