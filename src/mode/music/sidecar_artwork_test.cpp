/*
 * Checks the folder cache and the attachment step without real storage. The cache tests run find,
 * often from several threads, against a fake provider with one album folder, and use its count of
 * list calls to tell a cached answer from a new listing. Stalling that folder holds a listing
 * open, which lets a test reach the timeout or the waiting path; it has to be released again
 * before the workers can go idle. The attachment test uses a sink that records what it is given.
 */
#include "mode/music/sidecar_artwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "core/sink.h"
#include "mode/music/walk_test_fixture.h"

namespace orvane::mode::music {
namespace {

using testing::bg;
using testing::FakeProvider;

constexpr const char* kAlbum = "smb://nas/music/Album";

class SidecarArtworkTest : public ::testing::Test {
 protected:
  SidecarArtworkTest() {
    fake_.dirs[kAlbum] = {{.name = "01.flac", .size = 5},
                          {.name = "cover.jpg", .size = 5},
                          {.name = "notes.txt", .size = 5}};
  }
  // A listing still running on a worker uses fake_, so the workers must be idle before the members
  // are destroyed.
  ~SidecarArtworkTest() override { EXPECT_TRUE(workers_.WaitIdle(std::chrono::seconds(10))); }

  FakeProvider fake_;
  WorkerGroup workers_;
};

TEST_F(SidecarArtworkTest, TwentyImportsOfOneFolderListItOnce) {
  scanArtworkCache cache(std::chrono::seconds(10), workers_);
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<std::vector<core::Artwork>> got(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // The names 0.flac to 19.flac are not in the fake folder; find uses only the part before the
      // last slash.
      got[i] = cache.find(bg(), &fake_, std::string(kAlbum) + "/" + std::to_string(i) + ".flac");
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(fake_.listCalls(kAlbum), 1);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].uri, std::string(kAlbum) + "/cover.jpg");
  EXPECT_EQ(got[0][0].kind, "poster");  // the core finder's kind for cover.jpg
  EXPECT_EQ(got[0][0].source, "sidecar");
  EXPECT_TRUE(got[0][0].entityId.empty());
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(SidecarArtworkTest, SlowFolderLogsOnceAndGivesNothing) {
  fake_.stalled.insert(kAlbum);
  std::vector<std::string> lines;
  // Guards lines, as the sink may be called from another thread.
  std::mutex mu;
  base::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  scanArtworkCache cache(std::chrono::milliseconds(20), workers_);
  EXPECT_TRUE(cache.find(bg(), &fake_, std::string(kAlbum) + "/01.flac").empty());
  // Answered from the empty result the first call left in the cache: no second wait and no second
  // log line.
  EXPECT_TRUE(cache.find(bg(), &fake_, std::string(kAlbum) + "/02.flac").empty());
  // The sink refers to lines and mu, so it is removed before they go out of scope.
  base::SetLogSinkForTest(nullptr);
  fake_.release();
  // On a busy machine the listing may start only after the wait gave up.
  ASSERT_TRUE(workers_.WaitIdle(std::chrono::seconds(10)));

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("music artwork: timed out scanning smb://nas/music/Album after 20ms; "
                          "skipping sidecar art"),
            std::string::npos)
      << lines[0];
  // Listed once at most: a listing that starts only after the wait gave up
  // finds its context cancelled and lists nothing.
  EXPECT_LE(fake_.listCalls(kAlbum), 1);
}

// In order: no slash, a slash only at position 0, and a null provider. Each returns before the map
// is touched, so listings stays 0.
TEST_F(SidecarArtworkTest, NoFolderPartNoListing) {
  scanArtworkCache cache(std::chrono::seconds(10), workers_);
  EXPECT_TRUE(cache.find(bg(), &fake_, "track.flac").empty());
  EXPECT_TRUE(cache.find(bg(), &fake_, "/track.flac").empty());
  EXPECT_TRUE(cache.find(bg(), nullptr, std::string(kAlbum) + "/01.flac").empty());
  EXPECT_EQ(fake_.totalListCalls(), 0);
  EXPECT_EQ(cache.listings(), 0u);
}

TEST_F(SidecarArtworkTest, CancelledWaiterGetsNothingOthersKeepTheResult) {
  fake_.stalled.insert(kAlbum);
  // Long enough that the timeout does not end the listing while the test holds it stalled.
  scanArtworkCache cache(std::chrono::seconds(30), workers_);
  std::vector<core::Artwork> first;
  // The loop below waits until the listing has begun. By then this thread has claimed the folder,
  // so the second caller is bound to become a waiter.
  std::thread lister([&] { first = cache.find(bg(), &fake_, std::string(kAlbum) + "/01.flac"); });
  while (fake_.listCalls(kAlbum) == 0) std::this_thread::yield();

  base::CancelableContext c = base::WithCancel(bg());
  std::thread waiter(
      [&] { EXPECT_TRUE(cache.find(c.ctx, &fake_, std::string(kAlbum) + "/02.flac").empty()); });
  // May come before or after the waiter goes to sleep; its wait condition checks the context as
  // well, so both orders end with an empty result.
  c.cancel();
  // Joined before the release: were the listing to finish first, the waiter could find it ready
  // and return the picture.
  waiter.join();
  fake_.release();
  lister.join();

  EXPECT_EQ(first.size(), 1u);
  // The cancelled waiter left the entry alone, so a later call gets the lister's picture and the
  // list count stays at 1.
  EXPECT_EQ(cache.find(bg(), &fake_, std::string(kAlbum) + "/03.flac"), first);
  EXPECT_EQ(fake_.listCalls(kAlbum), 1);
}

class ArtworkSink final : public core::ScanSink {
 public:
  std::vector<core::Artwork> added;
  base::Error AddArtwork(const core::Artwork& a) override {
    added.push_back(a);
    // Failing each time shows that an error does not stop the loop: the second picture must still
    // arrive.
    return base::Error::New("ignored failure");
  }
  base::Error AddExternalID(const core::ExternalID&) override { return {}; }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  base::Result<std::string> UpsertEntity(const core::Entity&) override { return std::string("e"); }
  base::Result<std::string> UpsertFile(const core::File&) override { return std::string("f"); }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string("r");
  }
};

TEST(AttachSidecarArtworkTest, AttachesCopiesAndKeepsGivenSources) {
  ArtworkSink sink;
  core::ScanContext scan;
  scan.sink = &sink;
  // One picture without a source, which gets the default, and one with its own, which must be
  // kept.
  std::vector<core::Artwork> art{
      {.kind = "cover", .uri = "smb://h/s/a/cover.jpg"},
      {.kind = "backdrop", .uri = "smb://h/s/a/fanart.jpg", .source = "sidecar-primary"}};
  attachSidecarArtwork("", art, scan);
  EXPECT_TRUE(sink.added.empty());

  attachSidecarArtwork("album1", art, scan);
  ASSERT_EQ(sink.added.size(), 2u);
  EXPECT_EQ(sink.added[0].entityId, "album1");
  EXPECT_EQ(sink.added[0].source, "sidecar");
  EXPECT_EQ(sink.added[1].source, "sidecar-primary");
  // The id was set on copies, so the caller's records are unchanged.
  EXPECT_TRUE(art[0].entityId.empty());
}

}  // namespace
}  // namespace orvane::mode::music
