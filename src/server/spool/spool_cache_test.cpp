/*
 * Drives the spool cache through whole round trips against an in-memory share and a real temporary
 * folder: hashAndRetain hashes a file and stores its copy, acquire lends the copy out, and the
 * lease's release gives it back. Results are checked twice, through the returned digest, error or
 * lease and through what is really on disk (file names, modes, contents). The fixture holds the
 * share, a table of locally mounted files and a stepping clock, so last-use order and failures are
 * under each test's control. State set on the share lasts until the end of a test, so blocks that
 * inject an error or a hook clear it again.
 */
#include "server/spool/spool_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using spool::kDefaultSpoolBytes;
using spool::kErrMusicFileChanged;
using spool::kErrNotSpoolable;
using spool::removeSpoolFolder;
using spool::SpoolCache;
using spool::spoolFileName;
using spool::SpoolLease;
using spool::SpoolOptions;
using spool::spoolRevision;
using spool::SpoolSlot;

namespace {

namespace fs = std::filesystem;

// An in-memory share: files by URI with the stat it reports. Opens and stats
// can be made to fail; onRead runs before every read of an opened file.
class MemoryProvider final : public core::StorageProvider {
 public:
  // The served bytes and the reported stat are kept apart, so a test can make the share report a
  // size or time that its content does not bear out.
  struct Entry {
    std::string content;
    core::FileStat stat;
  };
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string first.
  std::map<std::string, Entry, std::less<>> files;
  base::Error openErr;
  base::Error statErr;
  // Copied into each stream at Open, so setting or clearing it reaches only the files opened
  // afterwards.
  std::function<void()> onRead;
  // Counts attempts, not successes: it is raised before the error checks, so zero proves that Open
  // was never called.
  int opens = 0;

  void put(const std::string& uri, std::string content, base::Time mod) {
    // Read the size before content is moved into the entry; after the move the string's length is
    // unspecified.
    const auto size = static_cast<int64_t>(content.size());
    files[uri] = Entry{std::move(content), core::FileStat{size, mod, false, true}};
  }

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>&) const override {
    return std::string(uri);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  std::string Scheme() const override { return "smb"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view uri) override {
    if (statErr) return statErr;
    auto it = files.find(uri);
    if (it == files.end()) return base::Error::New("stat: file does not exist");
    return it->second.stat;
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    ++opens;
    if (openErr) return openErr;
    auto it = files.find(uri);
    if (it == files.end()) return base::Error::New("open: file does not exist");
    // The stream gets its own copy of the bytes, so later changes to files do not reach a stream
    // already open.
    return std::unique_ptr<core::ReadSeekCloser>(new Stream(it->second.content, onRead));
  }

 private:
  class Stream final : public core::ReadSeekCloser {
   public:
    Stream(std::string data, std::function<void()> onRead)
        : data_(std::move(data)), onRead_(std::move(onRead)) {}
    base::Error Close() override { return {}; }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (onRead_) onRead_();
      // Never hands out more than is left: with 4 bytes of content and a larger buffer the first
      // read gives 4 and the next gives 0, without an error.
      const std::size_t k = std::min(n, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    // Always fails, so a copy from this share can only succeed as a single forward pass without
    // rewinding.
    base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override {
      return base::Error::New("not seekable");
    }

   private:
    std::string data_;
    std::size_t pos_ = 0;
    std::function<void()> onRead_;
  };
};

// Lies 0.2 s into its second, which leaves room to move the time forward within the same whole
// second (.9 or .999999999) as well as across the boundary.
const base::Time kMod = base::Time::FromUnix(1'700'000'000, 200'000'000);

core::File record(const std::string& uri, int64_t size, std::optional<base::Time> mod = kMod) {
  core::File f;
  f.id = uri;
  f.uri = uri;
  f.path = "/Music/" + uri.substr(uri.rfind('/') + 1);
  f.size = size;
  f.modifiedAt = mod;
  return f;
}

std::string sha256Hex(std::string_view s) { return base::HexLower(base::Sha256(s)); }

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the nine permission bits, or -1, which equals no mode, when the path cannot be examined.
// lstat describes a link itself, not its target.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with literal
// lists. The folder must still exist, since the iterator throws otherwise.
std::vector<std::string> spoolFiles(const SpoolCache& spool) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(spool.dir())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a fresh fixture for each test, so share, mount table and clock start anew
// there, but not between the blocks or loop rounds inside one test.
class SpoolCacheTest : public ::testing::Test {
 protected:
  // A spool in a fresh folder; now() moves one second per call, so every
  // copy and borrow has its own last-use time.
  std::unique_ptr<SpoolCache> makeSpool(int64_t maxBytes = 0) {
    SpoolOptions opts;
    opts.parentDir = tmp_.path().string();
    opts.maxBytes = maxBytes;
    // The expected size is ignored here: the table alone decides, and a URI not listed in it
    // counts as not mounted, which sends the read to the share.
    opts.mountedPath = [this](std::string_view uri, int64_t) -> std::optional<std::string> {
      auto it = mounted_.find(std::string(uri));
      if (it == mounted_.end()) return std::nullopt;
      return it->second;
    };
    opts.now = [this] { return base::Time::FromUnix(++clock_); };
    auto spool = SpoolCache::newSpoolCache(std::move(opts));
    // An ASSERT would not compile here, since it returns without a value; callers therefore still
    // get the null pointer after the failure is recorded.
    EXPECT_NE(spool, nullptr);
    return spool;
  }

  testing::TempDir tmp_;
  MemoryProvider share_;
  std::map<std::string, std::string> mounted_;
  int64_t clock_ = 1000;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SpoolCacheTest, HashesCopiesPrivatelyAndServesTheCopyOnce) {
  auto spool = makeSpool();
  ASSERT_TRUE(fs::path(spool->dir()).filename().string().starts_with("quorvex-spool-"));
  EXPECT_EQ(modeOf(spool->dir()), 0700);

  // Larger than the copy buffer, so the copy takes several reads.
  std::string content(600'000, 'x');
  // One odd byte breaks the uniform content, so chunks written or hashed in the wrong order would
  // change the result.
  content[123'456] = 'y';
  share_.put("smb://nas/music/a.flac", content, kMod);
  const core::File f = record("smb://nas/music/a.flac", static_cast<int64_t>(content.size()));

  base::Result<std::string> hash = spool->hashAndRetain(ctx_, share_, "file-a", f);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, sha256Hex(content));
  EXPECT_EQ(spool->total(), static_cast<int64_t>(content.size()));

  SpoolLease lease = spool->acquire("file-a", f);
  ASSERT_TRUE(lease.found);
  // The first copy of a spool has sequence number 1, and the extension comes from the record's
  // path, not from the key "file-a".
  EXPECT_EQ(fs::path(lease.path).filename(), "spool-1.flac");
  EXPECT_EQ(modeOf(lease.path), 0600);
  EXPECT_EQ(readFile(lease.path), content);

  lease.release();
  EXPECT_FALSE(fs::exists(lease.path));
  EXPECT_EQ(spool->total(), 0);
  EXPECT_FALSE(spool->acquire("file-a", f).found);
  EXPECT_FALSE(spool->acquire("other", f).found);
}

// The share does hold a valid 3-byte file, so each refusal comes from the record or the key alone;
// zero opens shows that it happens before the share is read.
TEST_F(SpoolCacheTest, RefusesRecordsThatCannotBeSpooled) {
  auto spool = makeSpool();
  share_.put("smb://nas/music/a.flac", "abc", kMod);
  struct Case {
    const char* name;
    std::string key;
    int64_t size;
  };
  const Case cases[] = {
      {"size zero", "k", 0},
      {"negative size", "k", -1},
      {"empty key", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got =
        spool->hashAndRetain(ctx_, share_, c.key, record("smb://nas/music/a.flac", c.size));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrNotSpoolable));
    EXPECT_EQ(got.error().message(), "file not eligible for spooling");
  }
  EXPECT_EQ(share_.opens, 0);
  EXPECT_TRUE(spoolFiles(*spool).empty());
}

TEST_F(SpoolCacheTest, AcceptsOnlyACopyThatMatchesTheRecordAndTheShare) {
  struct Case {
    const char* name;
    int64_t recordSize;
    std::optional<base::Time> recordMod;
    int64_t shareSize;  // what the share's stat reports
    base::Time shareMod;
    bool accepted;
  };
  // Whole seconds are compared: this is about 0.8 s after kMod yet still second 1700000000, so it
  // is accepted, while nextSecond, just a nanosecond later, is not.
  const base::Time sameSecondLater = base::Time::FromUnix(1'700'000'000, 999'999'999);
  const base::Time nextSecond = base::Time::FromUnix(1'700'000'001, 0);
  // In the last case record and stat agree on 5 bytes but the content has 4, so only counting the
  // bytes actually copied can reveal the mismatch. A record without a time skips the time
  // comparison, but not the size.
  const Case cases[] = {
      {"same whole second", 4, kMod, 4, sameSecondLater, true},
      {"record without time", 4, std::nullopt, 4, nextSecond, true},
      {"crosses a second boundary", 4, kMod, 4, nextSecond, false},
      {"share reports another size", 4, kMod, 5, kMod, false},
      {"fewer bytes copied than recorded", 5, kMod, 5, kMod, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spool = makeSpool();
    share_.put("smb://nas/music/a.mp3", "abcd", kMod);
    // put has just stored the true size and time; overriding them afterwards leaves the content
    // "abcd" untouched.
    share_.files["smb://nas/music/a.mp3"].stat.size = c.shareSize;
    share_.files["smb://nas/music/a.mp3"].stat.modTime = c.shareMod;
    const core::File f = record("smb://nas/music/a.mp3", c.recordSize, c.recordMod);

    base::Result<std::string> got = spool->hashAndRetain(ctx_, share_, "k", f);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, sha256Hex("abcd"));
      EXPECT_TRUE(spool->acquire("k", f).found);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), kErrMusicFileChanged));
      EXPECT_EQ(got.error().message(), "music file changed while hashing");
      EXPECT_TRUE(spoolFiles(*spool).empty());
      EXPECT_FALSE(spool->acquire("k", f).found);
    }
  }
}

TEST_F(SpoolCacheTest, FailuresLeaveNoCopyBehind) {
  share_.put("smb://nas/music/a.ogg", std::string(300'000, 'z'), kMod);
  const core::File f = record("smb://nas/music/a.ogg", 300'000);

  {
    SCOPED_TRACE("open error is returned as it is");
    auto spool = makeSpool();
    share_.openErr = base::Error::New("smb open: access denied");
    base::Result<std::string> got = spool->hashAndRetain(ctx_, share_, "k", f);
    ASSERT_FALSE(got);
    // Compares for equality rather than with base::Is, so the provider's error must arrive as it
    // was given.
    EXPECT_EQ(got.error(), share_.openErr);
    share_.openErr = {};
  }
  {
    SCOPED_TRACE("stat error");
    auto spool = makeSpool();
    share_.statErr = base::Error::New("smb stat: host unreachable");
    base::Result<std::string> got = spool->hashAndRetain(ctx_, share_, "k", f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), share_.statErr);
    EXPECT_TRUE(spoolFiles(*spool).empty());
    share_.statErr = {};
  }
  {
    SCOPED_TRACE("cancelled during the copy");
    auto spool = makeSpool();
    base::CancelableContext cc = base::WithCancel(ctx_);
    int reads = 0;
    share_.onRead = [&] {
      // Cancels while the first read is running; that read still delivers its bytes, so the copy
      // has to notice the ended context by itself before asking for more.
      if (++reads == 1) cc.cancel();
    };
    base::Result<std::string> got = spool->hashAndRetain(cc.ctx, share_, "k", f);
    // The hook refers to reads and cc, which die with this block while share_ lives on, so it must
    // be cleared here.
    share_.onRead = nullptr;
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));
    EXPECT_EQ(reads, 1);  // the cancellation stopped the copy before the next read
    EXPECT_TRUE(spoolFiles(*spool).empty());
  }
}

TEST_F(SpoolCacheTest, ReadsAMountedShareLocally) {
  auto spool = makeSpool();
  const std::string local = (tmp_.path() / "mounted.flac").string();
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the spool reads them.
  std::ofstream(local, std::ios::binary) << "local bytes";
  share_.put("smb://nas/music/m.flac", "local bytes", kMod);
  // Only Open is made to fail; Stat on the share keeps working. Success therefore means that the
  // bytes came from the local file.
  share_.openErr = base::Error::New("the share must not be opened");
  mounted_["smb://nas/music/m.flac"] = local;

  base::Result<std::string> got =
      spool->hashAndRetain(ctx_, share_, "k", record("smb://nas/music/m.flac", 11));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sha256Hex("local bytes"));
  EXPECT_EQ(share_.opens, 0);
}

TEST_F(SpoolCacheTest, StaleRecordMissesButTheCopyStays) {
  auto spool = makeSpool();
  share_.put("smb://nas/music/a.flac", "abcd", kMod);
  const core::File f = record("smb://nas/music/a.flac", 4);
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));

  core::File resized = f;
  resized.size = 5;
  core::File touched = f;
  touched.modifiedAt = kMod.Add(std::chrono::seconds(1));
  core::File sameSecond = f;
  // Only the fraction differs from the record that was hashed: both give the revision
  // "4|1700000000", whereas touched gives "4|1700000001" and resized "5|1700000000".
  sameSecond.modifiedAt = base::Time::FromUnix(kMod.Unix(), 900'000'000);

  EXPECT_FALSE(spool->acquire("k", resized).found);
  EXPECT_FALSE(spool->acquire("k", touched).found);
  EXPECT_EQ(spoolFiles(*spool), std::vector<std::string>{"spool-1.flac"});

  // Succeeding after two misses shows that a stale record neither deletes the copy nor uses up its
  // one round of borrowing.
  SpoolLease lease = spool->acquire("k", sameSecond);
  ASSERT_TRUE(lease.found);
  lease.release();
}

// Both leases name the same file, so the first release may only lower the number of borrowers;
// deleting there would pull the file from under the second.
TEST_F(SpoolCacheTest, TwoBorrowersDeleteTheCopyOnlyAtTheSecondRelease) {
  auto spool = makeSpool();
  share_.put("smb://nas/music/a.flac", "abcd", kMod);
  const core::File f = record("smb://nas/music/a.flac", 4);
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));

  SpoolLease first = spool->acquire("k", f);
  SpoolLease second = spool->acquire("k", f);
  ASSERT_TRUE(first.found && second.found);
  EXPECT_EQ(first.path, second.path);

  first.release();
  EXPECT_TRUE(fs::exists(second.path));
  EXPECT_EQ(readFile(second.path), "abcd");
  second.release();
  EXPECT_FALSE(fs::exists(second.path));
  EXPECT_EQ(spool->total(), 0);
}

TEST_F(SpoolCacheTest, ANewerHashReplacesTheCopyAndSparesAHeldOne) {
  auto spool = makeSpool();
  share_.put("smb://nas/music/a.flac", "abcd", kMod);
  const core::File f = record("smb://nas/music/a.flac", 4);
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));

  {
    SCOPED_TRACE("unheld copy is deleted at once");
    ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));
    // The sequence number moves on even for the same key, so old and new copies never share a
    // name. The total is 4, not 8, because the replaced copy is no longer counted.
    EXPECT_EQ(spoolFiles(*spool), std::vector<std::string>{"spool-2.flac"});
    EXPECT_EQ(spool->total(), 4);
  }
  {
    SCOPED_TRACE("held copy lives until its release, which keeps the newer entry");
    SpoolLease held = spool->acquire("k", f);
    ASSERT_TRUE(held.found);
    ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));
    EXPECT_EQ(spoolFiles(*spool), (std::vector<std::string>{"spool-2.flac", "spool-3.flac"}));
    // Release has to act on the copy that was borrowed, spool-2, and not on whatever the key now
    // names; otherwise it would drop spool-3 and the total would fall to 0.
    held.release();
    EXPECT_EQ(spoolFiles(*spool), std::vector<std::string>{"spool-3.flac"});
    EXPECT_EQ(spool->total(), 4);
    SpoolLease fresh = spool->acquire("k", f);
    ASSERT_TRUE(fresh.found);
    EXPECT_EQ(fs::path(fresh.path).filename(), "spool-3.flac");
    fresh.release();
  }
}

TEST_F(SpoolCacheTest, EvictsTheLeastRecentlyUsedUnheldCopy) {
  // Three copies of 4 bytes make 12, over the budget of 10. Dropping "a", which has the oldest
  // last use on the stepping clock, gives 8 and stops the eviction there.
  auto spool = makeSpool(10);
  for (const char* name : {"a", "b", "c"}) {
    share_.put(std::string("smb://nas/music/") + name + ".mp3", "1234", kMod);
  }
  auto rec = [](const char* name) {
    return record(std::string("smb://nas/music/") + name + ".mp3", 4);
  };
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "a", rec("a")));
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "b", rec("b")));
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "c", rec("c")));

  EXPECT_EQ(spool->total(), 8);
  EXPECT_EQ(spoolFiles(*spool), (std::vector<std::string>{"spool-2.mp3", "spool-3.mp3"}));
  EXPECT_FALSE(spool->acquire("a", rec("a")).found);
}

TEST_F(SpoolCacheTest, EvictionNeverTakesAHeldCopy) {
  auto spool = makeSpool(6);
  share_.put("smb://nas/music/a.mp3", "1234", kMod);
  share_.put("smb://nas/music/b.mp3", "5678", kMod);
  const core::File fa = record("smb://nas/music/a.mp3", 4);
  const core::File fb = record("smb://nas/music/b.mp3", 4);
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "a", fa));
  SpoolLease a = spool->acquire("a", fa);
  ASSERT_TRUE(a.found);

  // a is older, but held: the budget takes the new copy, the only free one.
  base::Result<std::string> b = spool->hashAndRetain(ctx_, share_, "b", fb);
  // With a held, 4 + 4 = 8 exceeds the budget of 6 and the new copy is evicted at once. The hash
  // still succeeds, so a digest does not promise that a later acquire finds a copy.
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, sha256Hex("5678"));
  EXPECT_EQ(spool->total(), 4);
  EXPECT_EQ(spoolFiles(*spool), std::vector<std::string>{"spool-1.mp3"});
  EXPECT_FALSE(spool->acquire("b", fb).found);
  EXPECT_EQ(readFile(a.path), "1234");
  a.release();
}

TEST_F(SpoolCacheTest, RemovingTheFolderFollowsNoLink) {
  auto spool = makeSpool();
  share_.put("smb://nas/music/a.flac", "abcd", kMod);
  const core::File f = record("smb://nas/music/a.flac", 4);
  ASSERT_TRUE(spool->hashAndRetain(ctx_, share_, "k", f));
  SpoolLease held = spool->acquire("k", f);
  ASSERT_TRUE(held.found);

  // Outside the spool: a folder with a file, and a single file.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "inner" / "keep.txt") << "keep";
  std::ofstream(outside / "keep.flac") << "keep";
  const fs::path dir = spool->dir();
  // The links cover a folder, a file and a link one level down, so neither the top level nor the
  // recursion may step through one.
  fs::create_symlink(outside, dir / "folder-link");
  fs::create_symlink(outside / "keep.flac", dir / "file-link");
  fs::create_directories(dir / "sub");
  fs::create_symlink(outside / "inner", dir / "sub" / "nested-link");

  // An Error converts to true when it is set, so EXPECT_FALSE means that the removal succeeded,
  // even with a copy still on loan.
  EXPECT_FALSE(spool->removeFolder());
  // symlink_status looks at the name itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(readFile((outside / "inner" / "keep.txt").string()), "keep");
  EXPECT_EQ(readFile((outside / "keep.flac").string()), "keep");
  EXPECT_EQ(spool->total(), 0);

  // A borrower that finishes after the removal finds nothing to delete.
  held.release();
  EXPECT_FALSE(spool->acquire("k", f).found);
}

TEST(SpoolFolderTest, RemovingALinkInPlaceOfTheFolderKeepsItsTarget) {
  testing::TempDir tmp;
  const fs::path target = tmp.path() / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep.txt") << "keep";
  fs::create_directory_symlink(target, tmp.path() / "quorvex-spool-link");

  // Here the path passed in is itself a link, so the check for links must also cover the starting
  // point, not just the entries found below it.
  EXPECT_FALSE(removeSpoolFolder((tmp.path() / "quorvex-spool-link").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "quorvex-spool-link")));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_FALSE(removeSpoolFolder((tmp.path() / "missing").string()));
}

TEST(SpoolNamesTest, FileNamesAndRevisions) {
  struct NameCase {
    const char* path;
    const char* want;
  };
  // These pin the extension rule: its case is kept, a backslash separates folders too, a dot in a
  // folder name such as "Album.2001" does not count, and of several dots the last one wins.
  const NameCase names[] = {
      {"/Music/Artist/track.flac", "spool-7.flac"},
      {"C:\\Music\\track.MP3", "spool-7.MP3"},
      {"/Music/Album.2001/track", "spool-7"},
      {"/Music/archive.tar.gz", "spool-7.gz"},
      {"", "spool-7"},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(spoolFileName(7, c.path), c.want);
  }

  core::File f;
  f.size = 1234;
  EXPECT_EQ(spoolRevision(f), "1234|0");
  // The fraction is cut off, not rounded: .999999999 still gives 1700000000.
  f.modifiedAt = base::Time::FromUnix(1'700'000'000, 999'999'999);
  EXPECT_EQ(spoolRevision(f), "1234|1700000000");
}

TEST(SpoolSlotTest, MakesTheSpoolOnceOrNever) {
  testing::TempDir tmp;
  {
    // Only parentDir is given, so maxBytes stays 0 and the default budget applies, as checked
    // below.
    SpoolSlot slot(SpoolOptions{tmp.path().string()});
    EXPECT_EQ(slot.current(), nullptr);
    SpoolCache* first = slot.ensureSpool();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(slot.ensureSpool(), first);
    EXPECT_EQ(slot.current(), first);
    EXPECT_EQ(first->maxBytes(), kDefaultSpoolBytes);
    // The slot does not remove the folder when it goes away, so this is done explicitly while the
    // spool still exists.
    EXPECT_FALSE(first->removeFolder());
  }
  {
    // Parent folders are not created on the way, so a missing parent makes the spool fail.
    SpoolSlot slot(SpoolOptions{(tmp.path() / "missing" / "deeper").string()});
    EXPECT_EQ(slot.ensureSpool(), nullptr);
    // The folder is tried once; a later call does not retry.
    fs::create_directories(tmp.path() / "missing" / "deeper");
    // The parent exists by now, yet the answer stays nullptr: the one attempt is spent, and only a
    // new slot would try again.
    EXPECT_EQ(slot.ensureSpool(), nullptr);
  }
}

}  // namespace
}  // namespace orvane::server
