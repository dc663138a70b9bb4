// Library reachability: the parallel folder check, its cache and the
// library list that reads it.
#include "server/scan/library_health.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/owned_threads.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "modes/registry.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/fake_storage.h"
#include "server/testing/recorder.h"
#include "storage/resolver.h"

namespace orvane::server {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace library_health {

using http::Handler;
using scan::checkLibraryReachability;
using scan::LibraryHealth;
using scan::libraryHealthKey;
using testing::FakeStorage;
using Answer = FakeStorage::Answer;

const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

core::Library library(const std::string& id, const std::vector<std::string>& uris) {
  core::Library lib{.id = id, .name = id, .modeId = "music", .type = "music"};
  for (const auto& uri : uris) lib.folders.push_back({.uri = uri});
  return lib;
}

TEST(LibraryHealthKeyTest, ChangesWithTheFoldersAndTheirOrder) {
  const std::string one = libraryHealthKey(library("L", {"file:///a"}));
  EXPECT_EQ(one, std::string("L\0file:///a", 11));
  EXPECT_EQ(libraryHealthKey(library("L", {})), "L");
  EXPECT_NE(one, libraryHealthKey(library("L", {"file:///b"})));
  EXPECT_NE(libraryHealthKey(library("L", {"file:///a", "file:///b"})),
            libraryHealthKey(library("L", {"file:///b", "file:///a"})));
  EXPECT_NE(one, libraryHealthKey(library("M", {"file:///a"})));
}

class FolderCheckTest : public ::testing::Test {
 protected:
  // Declared first: joined last, once the fakes' destruction has let every
  // abandoned stat go.
  base::OwnedThreads stats_;
  FakeStorage smb_{"smb"};
  FakeStorage local_{"file"};
  storage::Resolver resolver_ = storage::NewResolver({&local_, &smb_});
};

TEST_F(FolderCheckTest, Verdicts) {
  local_.setStat("file:///music", Answer::kDir);
  local_.setStat("file:///song.mp3", Answer::kFile);
  smb_.setStat("smb://nas:445/gone", Answer::kFail, "smb dial nas:445: connection refused");
  struct Case {
    std::string label;
    core::Library lib;
    bool reachable;
    std::string err;
  };
  const Case cases[] = {
      {"no folders", library("L", {}), true, ""},
      {"only blank folder URIs", library("L", {"", "   "}), true, ""},
      {"one folder", library("L", {"file:///music"}), true, ""},
      {"a file, not a folder", library("L", {"file:///song.mp3"}), false,
       "folder is not a directory"},
      {"a scheme without a provider", library("L", {"ftp://x/y"}), false,
       "no storage provider for scheme \"ftp\""},
      {"an offline share beside a local folder",
       library("L", {"file:///music", "smb://nas:445/gone"}), false,
       "smb dial nas:445: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = checkLibraryReachability(bg(), &resolver_, c.lib, stats_);
    EXPECT_EQ(got.reachable, c.reachable);
    EXPECT_EQ(got.err, c.err);
  }

  auto noResolver =
      checkLibraryReachability(bg(), nullptr, library("L", {"file:///music"}), stats_);
  EXPECT_FALSE(noResolver.reachable);
  EXPECT_EQ(noResolver.err, "storage resolver unavailable");
  EXPECT_TRUE(checkLibraryReachability(bg(), nullptr, library("L", {}), stats_).reachable);
  // A check that ended at the first failure leaves the other stats running.
  local_.waitCalls(3);
  smb_.waitCalls(1);
}

TEST_F(FolderCheckTest, FailingShareWinsEvenWhenTheLocalFolderAnswersFirst) {
  // The share answers only once the local folder has answered.
  smb_.setStat("smb://nas:445/music", Answer::kFail, "smb: host is down", /*hang=*/true);
  auto lib = library("L", {"smb://nas:445/music", "file:///music"});
  std::thread letGo([&] {
    local_.waitCalls(1);
    smb_.waitHanging(1);
    smb_.release();
  });
  auto got = checkLibraryReachability(bg(), &resolver_, lib, stats_, std::chrono::seconds(60));
  letGo.join();
  EXPECT_FALSE(got.reachable);
  EXPECT_EQ(got.err, "smb: host is down");
}

TEST_F(FolderCheckTest, HangingProbeIsAbandonedAtTheLimit) {
  smb_.setStat("smb://nas:445/music", Answer::kDir, "", /*hang=*/true);
  auto got = checkLibraryReachability(bg(), &resolver_,
                                      library("L", {"file:///music", "smb://nas:445/music"}),
                                      stats_, std::chrono::milliseconds(20));
  EXPECT_FALSE(got.reachable);
  EXPECT_EQ(got.err, "folder check timed out");
  // The abandoned stat is inside the fake, which waits for it.
  smb_.waitCalls(1);
  local_.waitCalls(1);
}

class LibraryHealthTest : public FolderCheckTest {
 protected:
  testing::FakeScanClock clock_{base::Time::FromUnix(1'700'000'000)};
  LibraryHealth health_{&resolver_, clock_};
};

TEST_F(LibraryHealthTest, CachedAnswerIsRefreshedInTheBackgroundAfterTwentySeconds) {
  smb_.setStat("smb://nas:445/music", Answer::kFail, "smb: host is down");
  const auto lib = library("L", {"smb://nas:445/music"});

  // Nothing checked yet: reachable at once, one background check started
  // however often the list is asked meanwhile.
  auto first = health_.libraryReachability(bg(), false, lib);
  EXPECT_TRUE(first.reachable);
  EXPECT_EQ(first.err, "");
  health_.waitForRefreshes();
  smb_.waitCalls(1);

  auto checked = health_.libraryReachability(bg(), false, lib);
  EXPECT_FALSE(checked.reachable);
  EXPECT_EQ(checked.err, "smb: host is down");
  health_.waitForRefreshes();

  // Still fresh 19 s on: no new check. The share is back meanwhile.
  smb_.setStat("smb://nas:445/music", Answer::kDir);
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_FALSE(health_.libraryReachability(bg(), false, lib).reachable);
  health_.waitForRefreshes();
  // Stale at 20 s: the old answer once more, and a check behind it.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(health_.libraryReachability(bg(), false, lib).reachable);
  health_.waitForRefreshes();
  EXPECT_TRUE(health_.libraryReachability(bg(), false, lib).reachable);
  health_.waitForRefreshes();
}

TEST_F(LibraryHealthTest, RefreshChecksNowAndChangedFoldersStartAfresh) {
  smb_.setStat("smb://nas:445/music", Answer::kFail, "smb: host is down");
  const auto lib = library("L", {"smb://nas:445/music"});
  auto now = health_.libraryReachability(bg(), true, lib);
  EXPECT_FALSE(now.reachable);
  EXPECT_EQ(now.err, "smb: host is down");
  // The forced answer is cached and fresh: no background check follows.
  EXPECT_FALSE(health_.libraryReachability(bg(), false, lib).reachable);
  health_.waitForRefreshes();
  smb_.waitCalls(1);

  // The same library with other folders has no answer yet.
  auto edited = library("L", {"file:///music"});
  EXPECT_TRUE(health_.libraryReachability(bg(), false, edited).reachable);
  health_.waitForRefreshes();

  auto views = health_.libraryViews(bg(), {lib, edited}, false);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].library.id, "L");
  EXPECT_FALSE(views[0].reachable);
  EXPECT_EQ(base::ToJSON(views[1]).find("storageError"), std::string::npos);
  EXPECT_NE(base::ToJSON(views[0]).find(R"("reachable":false,"storageError":"smb: host is down")"),
            std::string::npos);
}

TEST_F(LibraryHealthTest, StopCancelsARunningRefreshAndStartsNoMore) {
  smb_.setStat("smb://nas:445/music", Answer::kDir, "", /*hang=*/true);
  const auto lib = library("L", {"smb://nas:445/music"});
  LibraryHealth health(&resolver_, clock_, {.folderCheckLimit = std::chrono::hours(1)});
  EXPECT_TRUE(health.libraryReachability(bg(), false, lib).reachable);
  smb_.waitHanging(1);
  health.Stop();  // returns although the stat still hangs
  EXPECT_TRUE(health.libraryReachability(bg(), false, library("M", {"file:///x"})).reachable);
  health.waitForRefreshes();
  EXPECT_EQ(local_.opens("file:///x"), 0);
  // The destructor of health joins the stat, which goes once let go.
  smb_.release();
}

// The library list of the owner through the route table.
class LibraryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::OpenTestStore((tmp_.path() / "library.db").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    ServerOptions opts;
    opts.ImportWorkers = -1;
    opts.Clock = &clock_;  // stands still: a cached answer stays fresh
    server_ = NewWithOptions(store_.get(), &registry_, &resolver_, nullptr, "test", opts);
    handler_ = testing::AsConsole(server_->Handler());
  }
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
  }

  base::JsonArray list(const std::string& target) {
    testing::ResponseRecorder w;
    auto r = testing::MakeRequest("GET", target);
    handler_(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::ParseJson(w.body());
    return v && v->is_array() ? v->as_array() : base::JsonArray();
  }

  FakeStorage smb_{"smb"};
  storage::Resolver resolver_ = storage::NewResolver({&smb_});
  testing::FakeScanClock clock_{base::Time::FromUnix(1'700'000'000)};
  testing::TempDir tmp_;
  std::unique_ptr<graph::Store> store_;
  modes::Registry registry_;
  std::unique_ptr<Server> server_;
  Handler handler_;
};

TEST_F(LibraryListTest, OnlyRefreshOneProbesWhileTheRequestWaits) {
  smb_.setStat("smb://nas:445/music", Answer::kFail, "smb: host is down");
  auto created = store_->libraries().CreateLibrary(bg(), library("", {"smb://nas:445/music"}));
  ASSERT_TRUE(created) << created.error().message();

  // Nothing checked yet: reachable at once, the check in the background.
  auto first = list("/api/libraries");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].at("reachable").as_bool());
  EXPECT_FALSE(first[0].as_object().contains("storageError"));
  server_->shared().libraryHealth.waitForRefreshes();

  auto cached = list("/api/libraries?refresh=0");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_FALSE(cached[0].at("reachable").as_bool());
  EXPECT_EQ(cached[0].at("storageError").as_string(), "smb: host is down");

  // The share is back: the cache still says offline, refresh=1 asks now.
  smb_.setStat("smb://nas:445/music", Answer::kDir);
  EXPECT_FALSE(list("/api/libraries?refresh=true")[0].at("reachable").as_bool());
  auto now = list("/api/libraries?refresh=1");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(now[0].at("reachable").as_bool());
  EXPECT_EQ(now[0].at("id").as_string(), created->id);
  EXPECT_TRUE(now[0].as_object().contains("libraryType"));
  server_->shared().libraryHealth.waitForRefreshes();
}

}  // namespace library_health
}  // namespace
}  // namespace orvane::server
