#include "server/maintenance/cache_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"

namespace orvane::server {

using maintenance::sweepHLSCacheContext;
using maintenance::sweepThumbCacheContext;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CacheSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-sweep-" + base::NewID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of size bytes (sparse: no blocks are written) modified age ago.
  fs::path file(const fs::path& p, int64_t size, base::Duration age) {
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << p;
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    touch(p, age);
    return p;
  }
  static void touch(const fs::path& p, base::Duration age) {
    const base::Time t = base::Time::Now().Add(-age);
    struct timespec ts[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  fs::path dir_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CacheSweepTest, ThumbsRemovedOldestFirstDownToTheBudget) {
  const fs::path thumbs = dir_ / "art" / "thumbs";
  file(thumbs / "a-w320.jpg", 400, 5h);
  file(thumbs / "b-w320.jpg", 300, 4h);
  file(thumbs / "c-w160.png", 200, 3h);
  file(thumbs / "d-w640.jpg", 100, 1min);
  // Neither a folder nor a link is a rendition: not counted, not removed,
  // and the link's target is left alone.
  file(thumbs / "sub" / "old.jpg", 5000, 10h);
  const fs::path outside = file(dir_ / "outside.jpg", 5000, 10h);
  fs::create_symlink(outside, thumbs / "link.jpg");

  // 1000 bytes against a budget of 400: a, then b go.
  ASSERT_FALSE(sweepThumbCacheContext(ctx_, (dir_ / "art").string(), 400));
  EXPECT_FALSE(fs::exists(thumbs / "a-w320.jpg"));
  EXPECT_FALSE(fs::exists(thumbs / "b-w320.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "c-w160.png"));
  EXPECT_TRUE(fs::exists(thumbs / "d-w640.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "sub" / "old.jpg"));
  EXPECT_TRUE(fs::is_symlink(thumbs / "link.jpg"));
  EXPECT_TRUE(fs::exists(outside));

  // Within the budget nothing moves.
  ASSERT_FALSE(sweepThumbCacheContext(ctx_, (dir_ / "art").string(), 300));
  EXPECT_TRUE(fs::exists(thumbs / "c-w160.png"));
}

TEST_F(CacheSweepTest, ThumbSweepWithoutFolderOrWithEndedContext) {
  EXPECT_FALSE(sweepThumbCacheContext(ctx_, "", 0));
  EXPECT_FALSE(sweepThumbCacheContext(ctx_, (dir_ / "missing").string(), 0));

  const fs::path thumbs = dir_ / "art" / "thumbs";
  file(thumbs / "a.jpg", 100, 1h);
  base::CancelableContext c = base::WithCancel(ctx_);
  c.cancel();
  base::Error err = sweepThumbCacheContext(c.ctx, (dir_ / "art").string(), 0);
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.message();
  EXPECT_TRUE(fs::exists(thumbs / "a.jpg"));
}

TEST_F(CacheSweepTest, MediaPackagesRemovedWholeOldestFirst) {
  const fs::path root = dir_ / "hls-cache";
  // Three packages under their two-byte shards.
  const fs::path oldest = root / "ab" / "abcdef";
  file(oldest / "subtitle.vtt", 300, 5h);
  const fs::path older = root / "cd" / "cdef01";
  file(older / "subtitle.vtt", 200, 4h);
  file(older / "part.vtt.tmp", 1000, 4h);  // an old leftover: deleted, never counted
  const fs::path young = root / "ef" / "ef0123";
  file(young / "subtitle.vtt", 250, 10min);
  file(young / "part.tmp", 100, 10min);  // young: kept and counted
  // A live session folder at the first level holds only files: no package.
  file(root / "playback-s1" / "seg1.ts", 9000, 5h);
  // A link to a folder is never a package, and its target is left alone.
  const fs::path victim = dir_ / "victim";
  file(victim / "keep.vtt", 9000, 5h);
  fs::create_symlink(victim, root / "ab" / "ablink");
  for (const fs::path& p : {oldest, older, young}) touch(p, 6h);

  // Packages: 300 + 200 + 350 = 850 against 100. The oldest two go; the
  // young one stays even though the total is still above the budget.
  ASSERT_FALSE(sweepHLSCacheContext(ctx_, root.string(), 100, 1h));
  EXPECT_FALSE(fs::exists(older / "part.vtt.tmp"));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(young / "subtitle.vtt"));
  EXPECT_TRUE(fs::exists(young / "part.tmp"));
  EXPECT_TRUE(fs::exists(root / "playback-s1" / "seg1.ts"));
  EXPECT_TRUE(fs::is_symlink(root / "ab" / "ablink"));
  EXPECT_TRUE(fs::exists(victim / "keep.vtt"));
}

TEST_F(CacheSweepTest, MediaCacheOfFiveGiBComesDownToTheBudget) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const fs::path root = dir_ / "hls-cache";
  struct Package {
    fs::path path;
    base::Duration age;
  };
  // Every package holds 1 GiB; the trickplay ones lie one level deeper and
  // are counted by their files like any other.
  const Package pkgs[] = {
      {root / "trickplay" / "ef" / "ef01", 6h},  // oldest
      {root / "ab" / "ab01", 5h},
      {root / "cd" / "cd01", 4h},
      {root / "gh" / "gh01", 2h},
      {root / "ij" / "ij01", 10min},             // young
      {root / "trickplay" / "ef" / "ef02", 20min},  // young
  };
  for (const Package& p : pkgs) {
    file(p.path / "out.bin", kGiB, p.age);
    file(p.path / "meta.json", 100, p.age);
  }
  // An old leftover, even in a young package: deleted on every sweep,
  // never counted. A young one counts like any other file.
  file(root / "ij" / "ij01" / "part.vtt.tmp", 2 * kGiB, 3h);
  file(root / "ij" / "ij01" / "part.tmp", kGiB / 2, 10min);
  for (const Package& p : pkgs) touch(p.path, p.age);

  // 6.5 GiB counted against 4 GiB: the three oldest go, then the total fits.
  const int64_t kBudget = 4 * kGiB;
  ASSERT_FALSE(sweepHLSCacheContext(ctx_, root.string(), kBudget, 1h));
  EXPECT_FALSE(fs::exists(root / "trickplay" / "ef" / "ef01"));
  EXPECT_FALSE(fs::exists(root / "ab" / "ab01"));
  EXPECT_FALSE(fs::exists(root / "cd" / "cd01"));
  EXPECT_FALSE(fs::exists(root / "ij" / "ij01" / "part.vtt.tmp"));
  for (const char* kept : {"gh/gh01/out.bin", "ij/ij01/part.tmp",
                           "trickplay/ef/ef02/out.bin"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }

  // With a budget below what the young packages hold, every old package
  // goes and the young ones still stay.
  ASSERT_FALSE(sweepHLSCacheContext(ctx_, root.string(), kGiB, 1h));
  EXPECT_FALSE(fs::exists(root / "gh" / "gh01"));
  EXPECT_TRUE(fs::exists(root / "ij" / "ij01" / "out.bin"));
  EXPECT_TRUE(fs::exists(root / "trickplay" / "ef" / "ef02" / "out.bin"));
  EXPECT_TRUE(fs::is_directory(root / "trickplay" / "ef"));  // a shard is no package
}

TEST_F(CacheSweepTest, MediaSweepStopsOnceTheTotalFits) {
  const fs::path root = dir_ / "hls-cache";
  file(root / "aa" / "aa1" / "x.vtt", 500, 5h);
  file(root / "bb" / "bb1" / "x.vtt", 500, 4h);
  file(root / "cc" / "cc1" / "x.vtt", 500, 3h);
  // The newest file of a package is its time: the first package is the
  // newest of all because of one fresh file, so the second goes first.
  file(root / "aa" / "aa1" / "y.vtt", 1, 2h);
  for (const char* p : {"aa/aa1", "bb/bb1", "cc/cc1"}) touch(root / p, 6h);

  ASSERT_FALSE(sweepHLSCacheContext(ctx_, root.string(), 1001, 1h));
  EXPECT_FALSE(fs::exists(root / "bb" / "bb1"));
  EXPECT_TRUE(fs::exists(root / "aa" / "aa1" / "x.vtt"));
  EXPECT_TRUE(fs::exists(root / "cc" / "cc1" / "x.vtt"));

  EXPECT_FALSE(sweepHLSCacheContext(ctx_, "", 0, 1h));
  EXPECT_FALSE(sweepHLSCacheContext(ctx_, (dir_ / "missing").string(), 0, 1h));
  base::CancelableContext c = base::WithCancel(ctx_);
  c.cancel();
  EXPECT_TRUE(sweepHLSCacheContext(c.ctx, root.string(), 0, 1h).Is(base::kErrCanceled));
  EXPECT_TRUE(fs::exists(root / "cc" / "cc1"));
}

}  // namespace
}  // namespace orvane::server
