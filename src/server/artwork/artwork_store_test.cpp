// The artwork store's materialisation jobs, its refresh step and its cache
// audit over a real catalogue on a temporary artwork folder, with a local
// test server standing in for the image hosts.
#include "server/artwork/artwork_store.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artphash/testing/pictures.h"
#include "base/crypto.h"
#include "httpclient/testing/test_server.h"
#include "server/artwork/artwork_prepare.h"
#include "server/testing/artwork_cache.h"
#include "storage/file_uri.h"

namespace orvane::server {

using artwork::ArtworkStore;
using artwork::ArtworkStoreDeps;
using artwork::kErrArtworkBytesUnavailable;
using artwork::remoteArtworkCachePath;

namespace {

namespace fs = std::filesystem;
using httpclient::testing::ServerRequest;
using httpclient::testing::ServerResponse;
using httpclient::testing::TestServer;

// One call of the recordDiagEvent callback. The kind is copied into a string because the callback
// is handed only a view, which need not outlive the call.
struct RecordedArtworkEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// A queue row as job() reads it. dueAt comes from the updated_at column: these tests treat that
// column as the time from which a pending job may be claimed.
struct ArtworkQueueJobRow {
  std::string status;
  int64_t attempts = 0;
  std::string dueAt;
};

// Wires a real store to callbacks that record what it does. The callbacks and the server's handler
// lock mu_, which is not recursive, so a test must let go of mu_ before it runs a job or a fetch.
// That is why the tests set and read the guarded members in short inner blocks.
class ArtworkStoreTest : public testing::ArtworkCacheTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ArtworkCacheTest::SetUp());
    // The lookup key is the request target, that is the path without scheme, host or port, so a
    // picture is registered as "/t/p/poster.png". A path not in pictures_ answers 404, which is
    // how a test gets a dead link.
    server_ = std::make_unique<TestServer>([this](const ServerRequest& req) {
      std::lock_guard lk(mu_);
      auto it = pictures_.find(req.target);
      ServerResponse r;
      if (it == pictures_.end()) {
        r.status = 404;
        r.reason = "Not Found";
        return r;
      }
      r.headers = {{"Content-Type", "image/png"}};
      r.body = it->second;
      return r;
    });
    ArtworkStoreDeps deps;
    deps.store = store_.get();
    deps.artworkCacheDir = root_;
    // Notes the root first, so a question counts even when onReach_ answers with an error.
    // onReach_ runs with mu_ held and must not lock it again; while it is empty every root is
    // reachable.
    deps.rootReachable = [this](const base::Context& ctx,
                                const std::string& root) -> base::Result<bool> {
      std::lock_guard lk(mu_);
      roots_.push_back(root);
      if (onReach_) return onReach_(ctx);
      return true;
    };
    deps.publishProgress = [this](const base::Context&) {
      std::lock_guard lk(mu_);
      ++published_;
    };
    deps.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(kind), urgent, std::move(fields)});
    };
    deps.remoteClient.test_allow_loopback = true;
    deps.remoteClient.test_resolve = {fmt::format("image.tmdb.org:{}:127.0.0.1", server_->port())};
    artworks_ = std::make_unique<ArtworkStore>(std::move(deps));
  }
  void TearDown() override {
    // The store goes first because it borrows the catalogue pointer and its callbacks use this
    // fixture's members; both must outlive it.
    artworks_.reset();
    ArtworkCacheTest::TearDown();
  }

  // The port may stay in the link because the host rule ignores it. It is part of the text that
  // names the cache file, however, so a test must build a link the same way each time.
  std::string remoteURL(std::string_view path) {
    return fmt::format("http://image.tmdb.org:{}{}", server_->port(), path);
  }
  // Reads the row afresh on each call, so a test can compare the state before and after a run. A
  // failed query is reported as a test failure, and the caller goes on with an empty status.
  ArtworkQueueJobRow job(const std::string& artworkId) {
    ArtworkQueueJobRow out;
    base::Error err = store_->DB().QueryRow(
        ctx_,
        "SELECT status, attempts, updated_at FROM artwork_materialize_queue WHERE artwork_id = ?",
        {artworkId}, [&](const base::sqlite::Row& r) {
          out = {r.Text(0), r.Int(1), r.Text(2)};
          return base::Error();
        });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // Makes every pending job due now.
  void makeDue() {
    // Without a WHERE clause this also dates finished rows back, but leaves their status alone. A
    // test can therefore show that a failed job is passed over because of its status and not
    // because it is still waiting.
    ASSERT_TRUE(store_->DB().Exec(
        ctx_, "UPDATE artwork_materialize_queue SET updated_at = '2000-01-01T00:00:00Z'"));
  }
  core::Artwork row(const std::string& entity, const std::string& id) {
    // Looks the picture up in the catalogue again, since the value addArtwork returned does not
    // change when a job runs. An unknown id fails the test but returns an empty row, so the
    // remaining checks still run.
    for (const core::Artwork& a : artworkOf(entity)) {
      if (a.id == id) return a;
    }
    ADD_FAILURE() << "no artwork " << id;
    return {};
  }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<ArtworkStore> artworks_;
  std::mutex mu_;
  std::map<std::string, std::string> pictures_;                      // guarded by mu_
  std::vector<std::string> roots_;                                   // guarded by mu_
  std::function<base::Result<bool>(const base::Context&)> onReach_;  // guarded by mu_
  std::vector<RecordedArtworkEvent> events_;                         // guarded by mu_
  int published_ = 0;                                                // guarded by mu_
};

// Two entities point at one file, so the two jobs must end in a single shared cache file.
TEST_F(ArtworkStoreTest, AJobCopiesALocalPictureIntoTheCatalogue) {
  const std::string bytes = png(base_ + "/media/cover.png", 24, 12);
  const std::string digest = base::HexLower(base::Sha256(bytes));
  const std::string uri = storage::FileURI(base_ + "/media/cover.png");
  const std::string first = addEntity("Alien");
  const std::string second = addEntity("Aliens");
  const core::Artwork a = addArtwork(first, uri, "poster", "local");
  const core::Artwork b = addArtwork(second, uri, "poster", "local");
  EXPECT_EQ(job(a.id).status, "pending");

  // One call runs at most one job, hence two rounds for two jobs; the call after the loop finds
  // the queue empty.
  for (int i = 0; i < 2; ++i) {
    LaneResult r = artworks_->runOneArtworkMaterializeJob(ctx_);
    EXPECT_TRUE(r.worked);
    EXPECT_FALSE(r.err) << r.err.message();
  }
  EXPECT_FALSE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);  // none left

  for (const auto& [entity, id] : {std::pair{first, a.id}, std::pair{second, b.id}}) {
    core::Artwork got = row(entity, id);
    EXPECT_TRUE(got.materialized);
    // The row now holds a plain path instead of a file URI. The name is the SHA-256 of the
    // picture's bytes, so equal pictures meet in one file whatever entity they belong to.
    EXPECT_EQ(got.uri, root_ + "/catalog/" + digest + ".png");
    EXPECT_EQ(got.width, 24);
    EXPECT_EQ(got.perceptualHash.size(), 16u);
    EXPECT_EQ(job(id).status, "completed");
  }
  EXPECT_EQ(cacheFiles("catalog"), std::vector<std::string>{digest + ".png"});
  std::lock_guard lk(mu_);
  // The question names the library folder, not the picture, and is put once per job even for the
  // same root: remembering answers is left to the caller.
  EXPECT_EQ(roots_, (std::vector<std::string>{storage::FileURI(base_ + "/media"),
                                              storage::FileURI(base_ + "/media")}));
  // One progress report per job run; the third call, which found no job, adds none.
  EXPECT_EQ(published_, 2);
}

// A picture its header refuses (30,000 by 30,000 pixels declared in a PNG
// of a few dozen bytes; a WebP of 16,000 by 16,000 named cover.jpg) is
// neither decoded nor copied, and its job fails at its first attempt with
// the refusal: the same bytes would be refused on every retry.
TEST_F(ArtworkStoreTest, AHugeDeclaredPictureIsRefusedUndecodedAndNotRetried) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"huge.png", testing::declaredPNG(30000, 30000),
       "artphash: image of 30000x30000 pixels is larger than 50 megapixels"},
      {"cover.jpg", artphash::testing::WebpClaiming(16000, 16000),
       "artphash: image of 16000x16000 pixels is larger than 50 megapixels"},
  };
  // 30,000 by 30,000 is 900 million pixels and 16,000 by 16,000 is 256 million, both over the
  // limit of 50 million. The second case also shows that the bytes decide and not the name, as a
  // WebP called .jpg is still measured.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base_ + "/media/" + c.name;
    testing::writeCacheTestFile(path, c.bytes);
    const std::string entity = addEntity(c.name);
    const core::Artwork a = addArtwork(entity, storage::FileURI(path), "poster", "local");
    LaneResult r = artworks_->runOneArtworkMaterializeJob(ctx_);
    EXPECT_TRUE(r.worked);
    // A picture that fails is settled in the queue and reported as an event, so the worker sees a
    // job done without an error.
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(row(entity, a.id).materialized);
    EXPECT_EQ(cacheFiles("catalog"), std::vector<std::string>{});
    EXPECT_EQ(job(a.id).status, "failed");
    EXPECT_EQ(job(a.id).attempts, 1);
    {
      std::lock_guard lk(mu_);
      ASSERT_FALSE(events_.empty());
      const RecordedArtworkEvent& e = events_.back();
      EXPECT_TRUE(e.urgent);
      EXPECT_EQ(e.fields.at("status").as_string(), "failed");
      EXPECT_EQ(e.fields.at("error").as_string(), c.error);
    }
    // Makes the row due again, so that finding no job can only come from its failed status and not
    // from a retry time still ahead.
    ASSERT_NO_FATAL_FAILURE(makeDue());
    EXPECT_FALSE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);
  }
}

// The file does not exist, so there is no header to refuse and the failure counts as one that may
// pass. That takes the job through the whole retry ladder instead of failing it at once.
TEST_F(ArtworkStoreTest, FailuresRetryThreeTimesThenFail) {
  const std::string entity = addEntity("Alien");
  const core::Artwork a =
      addArtwork(entity, storage::FileURI(base_ + "/media/missing.png"), "poster", "local");
  struct Want {
    std::string status;
    int64_t retryAfter;  // 0: none
    bool urgent;
  };
  // Entry i belongs to attempt i + 1: after attempts 1, 2 and 3 the job waits 60, 300 and 1800
  // seconds, and attempt 4 ends it. Only that last event is urgent.
  const std::vector<Want> wants = {
      {"retry", 60, false}, {"retry", 300, false}, {"retry", 1800, false}, {"failed", 0, true}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // Stands in for the waits, which would add up to 2160 seconds, or 36 minutes.
    ASSERT_NO_FATAL_FAILURE(makeDue());
    EXPECT_TRUE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);
    // Taken after the run and released at the end of each round, because the next run records its
    // event under the same mutex.
    std::lock_guard lk(mu_);
    ASSERT_EQ(events_.size(), i + 1);
    const RecordedArtworkEvent& e = events_.back();
    EXPECT_EQ(e.kind, "local_artwork_import");
    EXPECT_EQ(e.urgent, wants[i].urgent);
    EXPECT_EQ(e.fields.at("status").as_string(), wants[i].status);
    EXPECT_EQ(e.fields.at("artwork").as_string(), a.id);
    EXPECT_EQ(e.fields.at("entity").as_string(), entity);
    EXPECT_EQ(e.fields.at("attempt").as_int64(), static_cast<int64_t>(i + 1));
    if (wants[i].retryAfter > 0) {
      EXPECT_EQ(e.fields.at("retryAfterSeconds").as_int64(), wants[i].retryAfter);
    } else {
      // A final failure leaves the field out altogether; it does not report a wait of zero.
      EXPECT_FALSE(e.fields.contains("retryAfterSeconds"));
    }
  }
  EXPECT_EQ(job(a.id).status, "failed");
  ASSERT_NO_FATAL_FAILURE(makeDue());
  EXPECT_FALSE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);
}

TEST_F(ArtworkStoreTest, AnUnreachableRootDefersItsJobsWithoutAttempts) {
  png(base_ + "/media/a.png");
  png(base_ + "/media/b.png");
  const std::string entity = addEntity("Alien");
  const core::Artwork a =
      addArtwork(entity, storage::FileURI(base_ + "/media/a.png"), "poster", "local");
  const core::Artwork b =
      addArtwork(entity, storage::FileURI(base_ + "/media/b.png"), "cover", "local");
  // Gives both jobs the same old due time, against which the deferral can be seen below.
  ASSERT_NO_FATAL_FAILURE(makeDue());
  {
    std::lock_guard lk(mu_);
    onReach_ = [](const base::Context&) -> base::Result<bool> { return false; };
  }
  LaneResult r = artworks_->runOneArtworkMaterializeJob(ctx_);
  // A deferral counts as work although no picture was touched, since a job was claimed and dealt
  // with.
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  // Only one of the two was claimed; the other moves because it lies under the same root. Neither
  // counts an attempt, so a folder that stays away for long does not use up the four tries.
  for (const std::string& id : {a.id, b.id}) {
    SCOPED_TRACE(id);
    ArtworkQueueJobRow j = job(id);
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.attempts, 0);
    // Compared as text, which works because these timestamps start with the year: "2000-01-01..."
    // sorts before "2001" and any present date after it.
    EXPECT_GT(j.dueAt, "2001");  // moved ahead from the old due time
  }
  // Neither is due now.
  EXPECT_FALSE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);

  // A reachability error does not defer: the job runs.
  ASSERT_NO_FATAL_FAILURE(makeDue());
  {
    std::lock_guard lk(mu_);
    onReach_ = [](const base::Context&) -> base::Result<bool> {
      return base::Error::New("probe failed");
    };
  }
  EXPECT_TRUE(artworks_->runOneArtworkMaterializeJob(ctx_).worked);
  // One run copies one picture, and the test does not depend on which of the two jobs is claimed
  // first.
  EXPECT_TRUE(row(entity, a.id).materialized || row(entity, b.id).materialized);
}

TEST_F(ArtworkStoreTest, AStoppedWorkerPutsItsJobBackAtOnce) {
  png(base_ + "/media/a.png");
  const std::string entity = addEntity("Alien");
  const core::Artwork a =
      addArtwork(entity, storage::FileURI(base_ + "/media/a.png"), "poster", "local");
  auto stop = base::WithCancel(ctx_);
  {
    std::lock_guard lk(mu_);
    // The worker is stopped while the job runs.
    onReach_ = [&stop](const base::Context&) -> base::Result<bool> {
      stop.cancel();
      return true;
    };
  }
  LaneResult r = artworks_->runOneArtworkMaterializeJob(stop.ctx);
  EXPECT_TRUE(r.worked);
  // Unlike a picture failure, a stop is handed back as the context's error.
  EXPECT_TRUE(r.err.Is(base::kErrCanceled)) << r.err.message();
  EXPECT_EQ(job(a.id).status, "pending");
  EXPECT_FALSE(row(entity, a.id).materialized);
  std::lock_guard lk(mu_);
  // Settling a failure records an event, so an empty list shows that the stop was not treated as a
  // failed attempt.
  EXPECT_TRUE(events_.empty());
}

TEST_F(ArtworkStoreTest, TheRefreshStepCopiesRemotePicturesOnly) {
  const std::string picture = png(base_ + "/elsewhere/remote.png", 8, 8);
  {
    std::lock_guard lk(mu_);
    // Only this path is registered; the link to gone.png below meets the 404 answer.
    pictures_["/t/p/poster.png"] = picture;
  }
  png(base_ + "/media/local.png");
  const std::string entity = addEntity("Alien");
  const core::Artwork remote = addArtwork(entity, remoteURL("/t/p/poster.png"), "poster", "tmdb");
  const core::Artwork gone = addArtwork(entity, remoteURL("/t/p/gone.png"), "banner", "tmdb");
  const core::Artwork local =
      addArtwork(entity, storage::FileURI(base_ + "/media/local.png"), "cover", "local");

  // One call reports both outcomes: the count covers the poster, and lastErr the banner that could
  // not be fetched.
  ArtworkStore::MaterializeCount got = artworks_->materializeExistingArtwork(ctx_, entity);
  EXPECT_EQ(got.materialized, 1);
  EXPECT_TRUE(got.lastErr.Is(kErrArtworkBytesUnavailable)) << got.lastErr.message();
  core::Artwork fetched = row(entity, remote.id);
  EXPECT_TRUE(fetched.materialized);
  // A remote file is named after its link and not after its bytes, unlike the files in the
  // catalogue folder; the bytes are stored unchanged.
  EXPECT_EQ(fetched.uri, *remoteArtworkCachePath(root_, remoteURL("/t/p/poster.png")));
  EXPECT_EQ(testing::cacheTestBytes(fetched.uri), picture);
  EXPECT_FALSE(row(entity, gone.id).materialized);
  EXPECT_FALSE(row(entity, local.id).materialized);  // the jobs' work
}

TEST_F(ArtworkStoreTest, TheAuditResetsRowsWithoutTheirCacheFile) {
  fs::create_directories(root_ + "/catalog");
  fs::create_directories(root_ + "/remote");
  png(root_ + "/catalog/present.png");
  png(root_ + "/catalog/bare.png", 9, 9);
  testing::writeCacheTestFile(root_ + "/catalog/empty.png", "");
  // A sound, non-empty picture that lies outside the cache root, so only its place can make the
  // audit reset it.
  png(base_ + "/media/outside.png");
  const std::string cachedLink = remoteURL("/t/p/cached.png");
  // Put where the link's cache path points without any fetch, so the audit has to find it by
  // working out the same path.
  png(*remoteArtworkCachePath(root_, cachedLink));
  const std::string entity = addEntity("Alien");

  struct Case {
    std::string uri;
    bool present;
  };
  const std::vector<Case> cases = {
      {storage::FileURI(root_ + "/catalog/present.png"), true},
      {root_ + "/catalog/bare.png", true},  // a bare path
      {storage::FileURI(root_ + "/catalog/missing.png"), false},
      {storage::FileURI(root_ + "/catalog/empty.png"), false},
      {storage::FileURI(base_ + "/media/outside.png"), false},
      {cachedLink, true},
      {remoteURL("/t/p/never.png"), false},
  };
  std::map<std::string, bool> want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The rows are marked materialised by hand because the audit looks at no others. Kind and hash
    // differ from row to row; for i = 2 the hash is "0000002222222222".
    core::Artwork art{.entityId = entity,
                      .kind = fmt::format("kind{}", i),
                      .uri = cases[i].uri,
                      .source = "tmdb",
                      .perceptualHash = fmt::format("{:016x}", i * 0x1111111111ULL),
                      .materialized = true};
    ASSERT_FALSE(store_->artworks().AddArtwork(art));
    // The id is found through the uri, which is different in each case. want is ordered by id, the
    // order in which the audit pages.
    for (const core::Artwork& r : artworkOf(entity)) {
      if (r.uri == cases[i].uri) want[r.id] = cases[i].present;
    }
  }
  // The page arithmetic below needs seven separate ids: 4 on the first page and 3 on the second.
  ASSERT_EQ(want.size(), cases.size());

  // Pages of 4: a full page gives its last id, the short one an empty cursor.
  ArtworkStore::ReconcileResult first = artworks_->reconcileMaterializedArtworkCache(ctx_, "", 4);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.examined, 4);
  // The fourth smallest id, the last one on a full page of 4.
  EXPECT_EQ(first.next, std::next(want.begin(), 3)->first);
  ArtworkStore::ReconcileResult second =
      artworks_->reconcileMaterializedArtworkCache(ctx_, first.next, 4);
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.examined, 3);
  EXPECT_EQ(second.next, "");
  // The four are the missing, the empty, the outside and the never fetched picture. Only the sum
  // is checked, because the page a row falls on depends on its id.
  EXPECT_EQ(first.reset + second.reset, 4);
  for (const core::Artwork& r : artworkOf(entity)) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(r.materialized, want.at(r.id));
  }

  // An ended context examines nothing and keeps the cursor.
  auto ended = base::WithCancel(ctx_);
  ended.cancel();
  ArtworkStore::ReconcileResult stopped =
      artworks_->reconcileMaterializedArtworkCache(ended.ctx, "x", 4);
  EXPECT_TRUE(stopped.err);
  // Handing the cursor back lets a later audit go on from the same place; an empty one would start
  // it over.
  EXPECT_EQ(stopped.next, "x");
  EXPECT_EQ(stopped.reset, 0);
}

}  // namespace
}  // namespace orvane::server
