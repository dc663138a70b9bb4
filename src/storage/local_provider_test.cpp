/*
 * Runs the local provider against a fresh temporary folder for each test and simulates failures by
 * replacing single calls in LocalOps. The base fixture owns that folder and records retry waits
 * instead of sleeping, while FakeMounted plays the SMB side with scripted answers and a call
 * count. Most checks therefore pair a result with a counter: how often the provider waited, opened
 * or asked the fallback. The later tests go through the folder views from FS(), and their fixture
 * makes one subfolder fail with EIO so that the same names can be followed from the local error to
 * the fallback.
 */
#include "storage/local_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::storage {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

// Both constants hold the composed form, in which C3 89 and C3 A9 are single code points. Tests
// derive the decomposed spelling with NormalizeNFD, which reads the same but differs in bytes.
const std::string kEteNFC = "\xC3\x89t\xC3\xA9.flac";  // Été.flac
const std::string kCafeNFC = "Caf\xC3\xA9";            // Café

// Reads pieces of up to 64 bytes until a read gives zero or fails. An error ends the loop just as
// the end of the data does, so callers compare the text to notice a short read.
std::string ReadAll(core::ReadSeekCloser& s) {
  std::string out;
  char buf[64];
  while (true) {
    auto n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A stream over fixed bytes, standing in for a file reached over SMB.
class BytesStream final : public core::ReadSeekCloser {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  base::Error Close() override { return {}; }
  // Copies no more than what is left, so the end of the data shows as a count of 0. For "direct"
  // and a 64-byte buffer the first call gives 6 and the next gives 0, which ends ReadAll.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  // The origin is ignored: offset is taken as a position from the start of the data.
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin) override {
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The mounted-share fallback with scripted answers and call counts.
struct FakeMounted final : MountedFallback {
  // Each script starts out answering kErrNotSMBMount, the answer for a path with no direct route.
  // A test replaces just the operation it is about, and the others keep declining.
  std::function<base::Result<std::vector<core::DirEntry>>(std::string_view)> list =
      [](std::string_view) { return base::Result<std::vector<core::DirEntry>>(kErrNotSMBMount); };
  std::function<base::Result<core::FileStat>(std::string_view)> stat = [](std::string_view) {
    return base::Result<core::FileStat>(kErrNotSMBMount);
  };
  std::function<base::Result<std::unique_ptr<core::ReadSeekCloser>>(std::string_view)> open =
      [](std::string_view) {
        return base::Result<std::unique_ptr<core::ReadSeekCloser>>(kErrNotSMBMount);
      };
  // One counter serves all three operations, so a count of 1 also shows that no other operation
  // was tried. It is atomic because the interface may be called from any thread.
  std::atomic<int> calls{0};

  base::Result<std::vector<core::DirEntry>> listMountedPath(const base::Context&,
                                                            std::string_view p) override {
    ++calls;
    return list(p);
  }
  base::Result<core::FileStat> statMountedPath(const base::Context&, std::string_view p) override {
    ++calls;
    return stat(p);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> openMountedPath(const base::Context&,
                                                                      std::string_view p) override {
    ++calls;
    return open(p);
  }
};

// A success holding an empty optional means that the path is not on a mounted share. That differs
// from an error: with a fallback set, FS() gives a view for this answer but nullptr for a failed
// description.
DescribeMountedSMBFunc NotMounted() {
  return [](std::string_view) {
    return base::Result<std::optional<MountedSMBDescriptor>>(std::optional<MountedSMBDescriptor>());
  };
}

class LocalProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-local-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates the parent folders first, so a test can write "sub/a.txt" directly. The temporary
  // stream is closed at the end of its statement, so the data is in the file when Write returns.
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }

  // Ops whose waits are recorded instead of slept.
  LocalOps RecordingOps() {
    LocalOps ops = LocalOps::Default();
    // No time passes, but the context's own error is still returned, so an ended context stops the
    // retries as it would with a real wait. The lambda holds this fixture, and sleeps_ gathers the
    // waits of every provider built from these ops in the same test.
    ops.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      sleeps_.push_back(std::chrono::duration_cast<milliseconds>(d));
      return ctx.Err();
    };
    return ops;
  }

  std::string root_;
  std::vector<milliseconds> sleeps_;
  base::Context bg_ = base::Context::Background();
};

// Each case asks for a spelling that differs in bytes from the one on disk. The mixed folder needs
// matching element by element: neither an all-NFC nor an all-NFD path equals its stored name.
TEST_F(LocalProviderTest, OpensNamesStoredInTheOtherNormalisation) {
  const std::string eteNFD = base::NormalizeNFD(kEteNFC);
  const std::string cafeNFD = base::NormalizeNFD(kCafeNFC);
  Write(eteNFD, "nfd on disk");
  Write("nfc/" + kEteNFC, "nfc on disk");
  // Folder in NFD holding a file in NFC: no whole-path form matches the disk.
  Write(cafeNFD + "/" + kEteNFC, "mixed");
  LocalProvider p(nullptr, NotMounted(), RecordingOps());

  struct {
    std::string requested;
    std::string want;
  } cases[] = {
      {Path(kEteNFC), "nfd on disk"},          {FileURI(Path(kEteNFC)), "nfd on disk"},
      {Path("nfc/" + eteNFD), "nfc on disk"},  {Path(kCafeNFC + "/" + kEteNFC), "mixed"},
      {Path(cafeNFD + "/" + eteNFD), "mixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto st = p.Stat(bg_, c.requested);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->size, static_cast<int64_t>(c.want.size()));
    auto f = p.Open(bg_, c.requested);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(ReadAll(**f), c.want);
    // The path a tool is given names the spelling that is on disk.
    auto* local = dynamic_cast<core::LocalFileStream*>(f->get());
    ASSERT_NE(local, nullptr);
    std::ifstream byPath(local->LocalFilePath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(byPath), {}), c.want);
    // An Error converts to false when it holds no failure, so this expects Close to succeed.
    EXPECT_FALSE((*f)->Close());
  }
  // A name found under its other normalisation must not pass through the missing-file waits first.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(LocalProviderTest, ResolveLocalPathSpellsNamesAsOnDisk) {
  const std::string cafeNFD = base::NormalizeNFD(kCafeNFC);
  Write(cafeNFD + "/Track.mp3", "x");

  // The doubled slash and the "." element drop out before matching, so the result holds just the
  // two real elements, spelled as stored.
  auto got = ResolveLocalPath(Path(kCafeNFC + "//./Track.mp3"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Path(cafeNFD + "/Track.mp3"));
  // An empty path is cleaned to ".", the current folder.
  EXPECT_EQ(*ResolveLocalPath(""), ".");

  // Letter case is never ignored.
  auto miss = ResolveLocalPath(Path("caf\xC3\xA9/Track.mp3"));
  ASSERT_FALSE(miss);
  EXPECT_TRUE(base::Is(miss.error(), kErrNotExist));
  // The message stops at the first element without a match, here the folder, and leaves out the
  // rest of the requested path.
  EXPECT_EQ(miss.error().message(), "resolve " + Path("caf\xC3\xA9") + ": file does not exist");

  // Track.mp3 is a file, so listing it to look for "deeper" fails. That read error is passed on as
  // an "open" error, not as a "resolve" error, which is kept for a folder that was read but held
  // no match.
  auto underFile = ResolveLocalPath(Path(cafeNFD + "/Track.mp3/deeper"));
  ASSERT_FALSE(underFile);
  EXPECT_THAT(underFile.error().message(), ::testing::StartsWith("open " + Path(cafeNFD)));
}

TEST_F(LocalProviderTest, MissingFileIsRetriedOnTheBackoffSchedule) {
  LocalProvider p(nullptr, NotMounted(), RecordingOps());
  const std::string missing = Path("gone.flac");

  auto f = p.Open(bg_, missing);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), kErrNotExist));
  EXPECT_EQ(f.error().message(), "open " + missing + ": no such file or directory");
  // The waits double from 100 ms. They lie between attempts, so four waits stand for five attempts
  // and 1.5 seconds in all when the waits are real.
  EXPECT_THAT(sleeps_, ElementsAre(milliseconds(100), milliseconds(200), milliseconds(400),
                                   milliseconds(800)));

  // The waits add up across calls, so the list is emptied before Stat is checked against the same
  // schedule.
  sleeps_.clear();
  auto st = p.Stat(bg_, FileURI(missing));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrNotExist));
  EXPECT_EQ(sleeps_.size(), 4u);
}

TEST_F(LocalProviderTest, CancellationEndsTheRetryWait) {
  auto [ctx, cancel] = base::WithCancel(bg_);
  LocalOps ops = LocalOps::Default();
  int waits = 0;
  // cancel is a structured binding, which some compilers refuse to capture by reference, so the
  // lambda takes a copy under the same name.
  ops.sleep = [&, cancel = cancel](const base::Context& c, std::chrono::nanoseconds d) {
    if (++waits == 2) cancel();  // cancelled during the second wait
    // The first wait is cut to zero to keep the test fast. The second asks for its full length
    // under a context that has just been cancelled, so SleepContext has to come back with the
    // context's error.
    return base::SleepContext(c, waits == 2 ? d : std::chrono::nanoseconds(0));
  };
  LocalProvider p(nullptr, NotMounted(), ops);

  auto f = p.Open(ctx, Path("gone"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::kErrCanceled));
  EXPECT_EQ(waits, 2);

  // A context that has already ended stops every operation before it starts.
  EXPECT_TRUE(base::Is(p.Open(ctx, Path("gone")).error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(p.Stat(ctx, root_).error(), base::kErrCanceled));
  EXPECT_TRUE(base::Is(p.List(ctx, root_).error(), base::kErrCanceled));
  // Still 2: the three calls above failed on the context without reaching a wait.
  EXPECT_EQ(waits, 2);
}

TEST_F(LocalProviderTest, DeadlineEndsTheRetriesWithRealWaits) {
  LocalProvider p(nullptr, NotMounted());
  // 20 ms is shorter than the first wait of 100 ms, so the deadline passes during that wait.
  auto [ctx, cancel] = base::WithTimeout(bg_, milliseconds(20));
  auto f = p.Open(ctx, Path("gone"));
  // Called after Open has returned, so the error checked below can come from the deadline alone
  // and not from this cancellation.
  cancel();
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), base::kErrDeadlineExceeded));
}

TEST_F(LocalProviderTest, FailureOtherThanNotFoundIsNotRetried) {
  Write("locked.flac", "x");
  const std::string locked = Path("locked.flac");
  LocalOps ops = RecordingOps();
  int opens = 0;
  // The refusal is simulated because permission bits would not stop a process running as root.
  // Other paths go to the real call, so name variants the provider may try behave normally.
  ops.openReadOnly = [&](const std::string& path) -> base::Result<int> {
    ++opens;
    if (path == locked) return PathError("open", path, EACCES);
    return LocalOps::Default().openReadOnly(path);
  };
  FakeMounted mounted;
  LocalProvider p(&mounted, NotMounted(), ops);

  auto f = p.Open(bg_, locked);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), kErrPermission));
  EXPECT_EQ(f.error().message(), "open " + locked + ": permission denied");
  EXPECT_TRUE(sleeps_.empty());
  // One open before the (failing) mounted fallback and one by the retry loop.
  EXPECT_EQ(opens, 2);
  // The fallback was asked once and declined, and the local permission error is what the caller
  // sees.
  EXPECT_EQ(mounted.calls, 1);
}

TEST_F(LocalProviderTest, StatReportsFolderAndOwnerWriteBit) {
  Write("rw.flac", "12345");
  Write("ro.flac", "1");
  // Clears the owner's write bit. The mode reads the same for root, while an attempt to write
  // would succeed there.
  ASSERT_EQ(::chmod(Path("ro.flac").c_str(), 0444), 0);
  Mkdir("dir");
  LocalProvider p(nullptr, NotMounted());

  auto rw = p.Stat(bg_, Path("rw.flac"));
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->size, 5);
  EXPECT_FALSE(rw->isDir);
  EXPECT_FALSE(rw->readonly);
  EXPECT_FALSE(rw->modTime.IsZero());

  auto ro = p.Stat(bg_, Path("ro.flac"));
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->readonly);

  auto dir = p.Stat(bg_, FileURI(Path("dir")));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir);
}

TEST_F(LocalProviderTest, ListSortsEntriesAndReadsSizes) {
  Write("b.flac", "123");
  Write("A.flac", "1");
  Mkdir("sub");
  // One link leads to a real folder and the other to a name that does not exist, which covers both
  // outcomes of reading a link's target.
  ASSERT_EQ(::symlink(Path("sub").c_str(), Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("broken").c_str()), 0);
  LocalProvider p(nullptr, NotMounted());

  auto got = p.List(bg_, FileURI(root_));
  ASSERT_TRUE(got) << got.error().message();
  // Fatal on a mismatch, because the checks below index up to element 4.
  ASSERT_EQ(got->size(), 5u);
  // The order is by bytes, not by alphabet: "A" (0x41) comes before "b" (0x62), and "b.flac"
  // before "broken" because "." (0x2E) is less than "r" (0x72).
  EXPECT_EQ((*got)[0], (core::DirEntry{"A.flac", false, 1}));
  EXPECT_EQ((*got)[1], (core::DirEntry{"b.flac", false, 3}));
  // A link whose target cannot be read stays in the listing with size 0 and does not make the
  // whole listing fail.
  EXPECT_EQ((*got)[2], (core::DirEntry{"broken", false, 0}));
  EXPECT_EQ((*got)[3].name, "link-to-dir");
  EXPECT_FALSE((*got)[3].isDir);  // a link is not a folder
  EXPECT_EQ((*got)[4].name, "sub");
  EXPECT_TRUE((*got)[4].isDir);

  auto missing = p.List(bg_, Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": no such file or directory");
}

// Sorts the fallback's answers into three outcomes: a listing is used as it is, "no direct path"
// leaves the local error standing, and another failure becomes a verification error. The
// credential case carries extra text, so it has to be recognised by identity and not by its
// message.
TEST_F(LocalProviderTest, ListFallsBackToDirectSMBOnlyWhenAPathExists) {
  const std::string folder = Path("stale");
  LocalOps ops = LocalOps::Default();
  ops.readDir = [&](const std::string& path) -> base::Result<std::vector<LocalDirEntry>> {
    if (path == folder) return PathError("open", path, ESTALE);
    return LocalOps::Default().readDir(path);
  };
  const base::Error smbDown = base::Error::New("smb: connection refused");
  // Built in advance to play a fallback that already returns a verification error, which the
  // provider must pass on without adding a second layer.
  const base::Error already = MountedDirectoryVerificationError(smbDown);

  struct {
    std::string name;
    base::Result<std::vector<core::DirEntry>> direct;
    std::string wantMessage;  // "" when the listing succeeds
    bool wantLocal = false;   // the folder's own error stands
    bool wantVerification = false;
  } cases[] = {
      {"direct listing", std::vector<core::DirEntry>{{"x.flac", false, 9}}, ""},
      {"not on a mount", base::Result<std::vector<core::DirEntry>>(kErrNotSMBMount),
       "open " + folder + ": stale file handle", true},
      {"no unique credential",
       base::Result<std::vector<core::DirEntry>>(base::wrapf(kErrNoUniqueSMBCredential,
                                                             "{}: mounted share nas/Media",
                                                             kErrNoUniqueSMBCredential.message())),
       "open " + folder + ": stale file handle", true},
      {"direct failure", base::Result<std::vector<core::DirEntry>>(smbDown),
       "mounted SMB directory verification failed", false, true},
      {"already verification error", base::Result<std::vector<core::DirEntry>>(already),
       "mounted SMB directory verification failed", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMounted mounted;
    mounted.list = [&](std::string_view p) {
      EXPECT_EQ(p, folder);
      return c.direct;
    };
    LocalProvider p(&mounted, NotMounted(), ops);
    auto got = p.List(bg_, FileURI(folder));
    EXPECT_EQ(mounted.calls, 1);
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_THAT(*got, ElementsAre(core::DirEntry{"x.flac", false, 9}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantMessage);
    // Comparing the two truth values tests both directions: ESTALE must be there when the local
    // error stands and must be absent when another error replaces it.
    EXPECT_EQ(ErrnoOf(got.error()) == ESTALE, c.wantLocal);
    EXPECT_EQ(IsMountedDirectoryVerificationError(got.error()), c.wantVerification);
    if (c.wantVerification) {
      EXPECT_TRUE(base::Is(got.error(), smbDown));
      // The direct cause is the SMB error in both verification cases, including the one where the
      // fallback had wrapped it already.
      EXPECT_TRUE(got.error().cause() == smbDown);  // never wrapped twice
    }
  }
  EXPECT_FALSE(IsMountedDirectoryVerificationError(smbDown));
  EXPECT_TRUE(IsMountedDirectoryVerificationError(base::wrap(already, "scan")));
}

TEST_F(LocalProviderTest, StatAndOpenUseTheMountedFallbackBeforeRetrying) {
  // This file is never created, so the local attempt fails as missing and the answers below must
  // come from the fallback.
  const std::string file = Path("on-share.flac");
  FakeMounted mounted;
  mounted.stat = [](std::string_view) {
    return base::Result<core::FileStat>(core::FileStat{.size = 42, .readonly = true});
  };
  mounted.open = [](std::string_view) {
    return base::Result<std::unique_ptr<core::ReadSeekCloser>>(
        std::unique_ptr<core::ReadSeekCloser>(std::make_unique<BytesStream>("direct")));
  };
  LocalProvider p(&mounted, NotMounted(), RecordingOps());

  auto st = p.Stat(bg_, file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 42);
  auto f = p.Open(bg_, FileURI(file));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(ReadAll(**f), "direct");
  // The fallback answered before the retry schedule began, so a file on a share does not cost 1.5
  // seconds.
  EXPECT_TRUE(sleeps_.empty());

  // A failing fallback is not reported: the local retries' error is.
  FakeMounted failing;
  failing.stat = [](std::string_view) {
    return base::Result<core::FileStat>(base::Error::New("smb: down"));
  };
  LocalProvider q(&failing, NotMounted(), RecordingOps());
  auto missing = q.Stat(bg_, file);
  ASSERT_FALSE(missing);
  // The message says "open" although Stat was called, because the retries that follow a failed
  // fallback work by opening the file.
  EXPECT_EQ(missing.error().message(), "open " + file + ": no such file or directory");
  // sleeps_ is shared with the first provider, which recorded nothing, so all four waits belong to
  // this one.
  EXPECT_EQ(sleeps_.size(), 4u);
}

TEST_F(LocalProviderTest, StreamsReadSeekAndCloseOnce) {
  Write("f.bin", "0123456789");
  LocalProvider p(nullptr, NotMounted());
  auto f = p.Open(bg_, Path("f.bin"));
  ASSERT_TRUE(f);
  auto& s = **f;
  // Three bytes back from the end of ten is position 7, which leaves "789" to read.
  EXPECT_EQ(*s.Seek(-3, core::SeekOrigin::kEnd), 7);
  EXPECT_EQ(ReadAll(s), "789");
  EXPECT_EQ(*s.Seek(2, core::SeekOrigin::kStart), 2);
  // Counts from the position just set: 2 + 1 = 3, so the next byte read is '3'.
  EXPECT_EQ(*s.Seek(1, core::SeekOrigin::kCurrent), 3);
  char c;
  EXPECT_EQ(*s.Read(&c, 1), 1u);
  EXPECT_EQ(c, '3');
  // A target before the start of the file is refused.
  EXPECT_FALSE(s.Seek(-100, core::SeekOrigin::kStart));
  EXPECT_FALSE(s.Close());
  // A closed descriptor number can be reused by the next open, so a second Close has to be
  // answered from the stream's own state and not passed on to the system.
  base::Error again = s.Close();
  EXPECT_TRUE(base::Is(again, kErrClosed));
  EXPECT_EQ(again.message(), "close " + Path("f.bin") + ": file already closed");
  EXPECT_TRUE(base::Is(s.Read(&c, 1).error(), kErrClosed));
}

// Covers the edges of cleaning. Climbing above the root stops there, so "/srv" with "../../.." and
// "x" gives "/x". A relative base keeps the excess: "music" with "..", ".." and "a" gives "../a".
// A drive letter gains a leading slash in the URI, and an empty base gives an empty path rather
// than ".".
TEST_F(LocalProviderTest, JoinCleansAndAlwaysGivesAFileURI) {
  LocalProvider p(nullptr, NotMounted());
  struct {
    std::string base;
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {"file:///srv/Music", {"A B", "x.flac"}, "file:///srv/Music/A%20B/x.flac"},
      {"/srv/Music", {"..", "Films"}, "file:///srv/Films"},
      {"file:///C:/Music", {"A B", "x.flac"}, "file:///C:/Music/A%20B/x.flac"},
      {"C:/Music", {"..", "Films"}, "file:///C:/Films"},
      {"/srv", {"../../..", "x"}, "file:///x"},
      {"/srv/a/", {}, "file:///srv/a"},
      {"/srv", {"", "a//b/./c"}, "file:///srv/a/b/c"},
      {"music", {"..", "..", "a"}, "file://../a"},
      {"", {}, "file://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(p.Join(c.base, c.elems), c.want);
  }
}

// --- folder views ---

// Ops that count every call, to prove that bad names touch nothing.
struct CountingOps {
  std::atomic<int> calls{0};
  // The lambdas hold a pointer to this object, so it must stay in place and outlive the providers
  // built from its ops. Each keeps its own copy of the real calls, and sleep is not counted.
  LocalOps Make() {
    LocalOps ops = LocalOps::Default();
    LocalOps real = LocalOps::Default();
    ops.openReadOnly = [this, real](const std::string& p) {
      ++calls;
      return real.openReadOnly(p);
    };
    ops.readDir = [this, real](const std::string& p) {
      ++calls;
      return real.readDir(p);
    };
    ops.stat = [this, real](const std::string& p) {
      ++calls;
      return real.stat(p);
    };
    return ops;
  }
};

TEST_F(LocalProviderTest, ViewsRefuseInvalidNamesWithoutTouchingDisk) {
  CountingOps counting;
  FakeMounted mounted;
  LocalProvider plain(nullptr, NotMounted(), counting.Make());
  LocalProvider withFallback(&mounted, NotMounted(), counting.Make());
  std::unique_ptr<core::DirFS> views[] = {plain.FS(root_), withFallback.FS(FileURI(root_))};

  // The last name is built with an explicit length, since a plain literal would end at the NUL and
  // become the valid name "a".
  const std::string bad[] = {"../x", "/x",    "x/",   "",
                             "a//b", "a/./b", "a/..", std::string("a\0b", 3)};
  for (auto& view : views) {
    ASSERT_NE(view, nullptr);
    for (const std::string& name : bad) {
      SCOPED_TRACE(name);
      auto o = view->Open(name);
      ASSERT_FALSE(o);
      EXPECT_TRUE(base::Is(o.error(), kErrInvalid));
      EXPECT_EQ(o.error().message(), "open " + name + ": invalid argument");
      EXPECT_TRUE(base::Is(view->List(name).error(), kErrInvalid));
      EXPECT_EQ(view->List(name).error().message(), "readdir " + name + ": invalid argument");
      EXPECT_TRUE(base::Is(view->Stat(name).error(), kErrInvalid));
    }
  }
  // Building the two views is covered as well: the ops were counting before FS() was called.
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(mounted.calls, 0);
}

TEST_F(LocalProviderTest, PlainViewReadsRelativeNames) {
  Write("sub/a.txt", "hello");
  Write("sub/b.txt", "");
  LocalProvider p(nullptr, NotMounted());
  auto view = p.FS(FileURI(root_));
  ASSERT_NE(view, nullptr);

  auto list = view->List("sub");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(*list,
              ElementsAre(core::DirEntry{"a.txt", false, 5}, core::DirEntry{"b.txt", false, 0}));
  auto root = view->List(".");
  ASSERT_TRUE(root);
  // The size of a folder depends on the file system, so it is compared with itself, and just the
  // name and the kind are really checked.
  EXPECT_THAT(*root, ElementsAre(core::DirEntry{"sub", true, (*root)[0].size}));
  auto f = view->Open("sub/a.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(**f), "hello");
  EXPECT_TRUE(view->Stat(".")->isDir);
  auto missing = view->Stat("sub/none");
  ASSERT_FALSE(missing);
  // A view names the full local path here, while its refusal of an invalid name repeats the name
  // as given. The operation is "stat", unlike the provider's own Stat, whose retries report
  // "open".
  EXPECT_EQ(missing.error().message(), "stat " + Path("sub/none") + ": no such file or directory");
}

TEST_F(LocalProviderTest, NoViewForFoldersOnMountedShares) {
  FakeMounted mounted;
  MountedSMBDescriptor d{.host = "nas", .share = "Media", .mountPoint = root_};
  // Both providers here have a fallback, because without one FS() gives the plain view.
  LocalProvider onShare(&mounted, [&](std::string_view) {
    return base::Result<std::optional<MountedSMBDescriptor>>(std::optional(d));
  });
  EXPECT_EQ(onShare.FS(root_), nullptr);
  LocalProvider unknown(&mounted, [](std::string_view) {
    return base::Result<std::optional<MountedSMBDescriptor>>(base::Error::New("mountinfo"));
  });
  // A failed description counts like a mounted share: no view is given when it is unknown where
  // the folder lies.
  EXPECT_EQ(unknown.FS(root_), nullptr);
}

// A folder whose local reads fail with I/O errors, reached through the view.
class FallbackViewTest : public LocalProviderTest {
 protected:
  void SetUp() override {
    LocalProviderTest::SetUp();
    Write("ok.txt", "local");
    ops_ = RecordingOps();
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // It covers "dead" and everything below it, none of which exists on disk.
    auto failing = [this](const std::string& p) { return p.rfind(Path("dead"), 0) == 0; };
    LocalOps real = LocalOps::Default();
    ops_.readDir = [=](const std::string& p) -> base::Result<std::vector<LocalDirEntry>> {
      if (failing(p)) return PathError("open", p, EIO);
      return real.readDir(p);
    };
    ops_.openReadOnly = [=](const std::string& p) -> base::Result<int> {
      if (failing(p)) return PathError("open", p, EIO);
      return real.openReadOnly(p);
    };
    ops_.stat = [=](const std::string& p) -> base::Result<core::FileStat> {
      if (failing(p)) return PathError("stat", p, EIO);
      return real.stat(p);
    };
    // Two paths are known and others fail, so a fallback call for the wrong name shows up as an
    // error.
    mounted_.stat = [this](std::string_view p) -> base::Result<core::FileStat> {
      if (p == Path("dead")) return core::FileStat{.size = 0, .isDir = true};
      if (p == Path("dead/song.flac")) return core::FileStat{.size = 6};
      return base::Error::New("smb: no such file");
    };
    mounted_.open =
        [this](std::string_view p) -> base::Result<std::unique_ptr<core::ReadSeekCloser>> {
      if (p == Path("dead/song.flac"))
        return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<BytesStream>("remote"));
      return base::Error::New("smb: no such file");
    };
    // The provider takes its ops by value, so they must be complete here, and later changes to
    // ops_ do not reach it. mounted_ is borrowed, so tests can still replace its scripts
    // afterwards.
    provider_ = std::make_unique<LocalProvider>(&mounted_, NotMounted(), ops_);
    view_ = provider_->FS(root_);
    ASSERT_NE(view_, nullptr);
  }

  LocalOps ops_;
  // Members are destroyed in reverse order, so the view goes before the provider it borrows, and
  // the provider before this fallback.
  FakeMounted mounted_;
  std::unique_ptr<LocalProvider> provider_;
  std::unique_ptr<core::DirFS> view_;
};

TEST_F(FallbackViewTest, LocalNamesAreServedLocally) {
  auto f = view_->Open("ok.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(**f), "local");
  EXPECT_FALSE(view_->Stat("ok.txt")->readonly);
  EXPECT_EQ(mounted_.calls, 0);
}

TEST_F(FallbackViewTest, ListingOfAFailingFolderComesFromTheProvider) {
  // Given out of order on purpose: the view has to sort what the fallback returns, in the same
  // byte order as a local listing.
  mounted_.list = [](std::string_view) -> base::Result<std::vector<core::DirEntry>> {
    return std::vector<core::DirEntry>{{"b.flac", false, 2}, {"A", true, 0}, {"a.flac", false, 1}};
  };
  auto got = view_->List("dead");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre(core::DirEntry{"A", true, 0}, core::DirEntry{"a.flac", false, 1},
                                core::DirEntry{"b.flac", false, 2}));

  // One name that is not a plain single element refuses the whole listing, although "fine" beside
  // it is valid. A caller that joins entry names to the folder would otherwise be led outside it
  // or to a different entry.
  for (const std::string bad : {".", "..", "x/y", ""}) {
    SCOPED_TRACE(bad);
    mounted_.list = [bad](std::string_view) -> base::Result<std::vector<core::DirEntry>> {
      return std::vector<core::DirEntry>{{"fine", false, 1}, {bad, false, 1}};
    };
    auto refused = view_->List("dead");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "readdir dead: invalid argument");
  }

  const base::Error down = base::Error::New("smb: connection reset");
  mounted_.list = [&](std::string_view) -> base::Result<std::vector<core::DirEntry>> {
    return down;
  };
  auto verification = view_->List("dead");
  ASSERT_FALSE(verification);
  EXPECT_TRUE(IsMountedDirectoryVerificationError(verification.error()));
  EXPECT_TRUE(base::Is(verification.error(), down));

  // No direct path: the native error stands.
  mounted_.list = [](std::string_view) -> base::Result<std::vector<core::DirEntry>> {
    return kErrNotSMBMount;
  };
  auto native = view_->List("dead");
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(), "open " + Path("dead") + ": input/output error");
}

TEST_F(FallbackViewTest, StatAndOpenFallBackAndCloseOnce) {
  auto st = view_->Stat("dead/song.flac");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 6);
  // The script sets just the size, yet a file reached through the fallback must show as read-only.
  EXPECT_TRUE(st->readonly);

  auto f = view_->Open("dead/song.flac");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(ReadAll(**f), "remote");
  EXPECT_FALSE((*f)->Close());
  char c;
  // BytesStream keeps no closed state and would go on reading, so this refusal has to come from
  // the stream the view puts around it. Its errors use the name given to the view, not the local
  // path.
  auto afterClose = (*f)->Read(&c, 1);
  ASSERT_FALSE(afterClose);
  EXPECT_EQ(afterClose.error().message(), "read dead/song.flac: file already closed");
  EXPECT_TRUE(base::Is((*f)->Seek(0, core::SeekOrigin::kStart).error(), kErrClosed));
  EXPECT_TRUE(base::Is((*f)->Close(), kErrClosed));

  // Opening a folder succeeds, as a read-only open of a folder does on POSIX systems, and the
  // failure comes with the first read.
  auto dir = view_->Open("dead");
  ASSERT_TRUE(dir) << dir.error().message();
  auto read = (*dir)->Read(&c, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read dead: is a directory");
  EXPECT_FALSE((*dir)->Close());
  EXPECT_TRUE(base::Is((*dir)->Close(), kErrClosed));

  // When the provider fails too, the native error is the answer.
  auto gone = view_->Stat("dead/other.flac");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "stat " + Path("dead/other.flac") + ": input/output error");
  // The caller gets the local errno and not the SMB message, so code that branches on errno keeps
  // working.
  EXPECT_EQ(ErrnoOf(view_->Open("dead/other.flac").error()), EIO);
}

TEST_F(FallbackViewTest, OtherFailuresDoNotFallBack) {
  ops_.stat = [](const std::string& p) -> base::Result<core::FileStat> {
    return PathError("stat", p, EACCES);
  };
  // A new provider is needed because the one from SetUp holds its own copy of the ops, in which
  // stat still fails with EIO.
  LocalProvider p(&mounted_, NotMounted(), ops_);
  auto view = p.FS(root_);
  auto st = view->Stat("dead/song.flac");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrPermission));
  // The script would have answered this very path with size 6, so the zero count shows that a
  // permission error is not hidden behind a direct SMB answer.
  EXPECT_EQ(mounted_.calls, 0);
}

TEST_F(FallbackViewTest, EntryWhoseInfoFailsIsStatedThroughTheView) {
  // The folder itself can be listed, but both entries come with a failed information read: one
  // with an I/O error, the other with the error of a link whose target is missing.
  ops_.readDir = [this](const std::string& p) -> base::Result<std::vector<LocalDirEntry>> {
    if (p != root_) return PathError("open", p, ENOENT);
    return std::vector<LocalDirEntry>{
        {.name = "dead", .isDir = true, .infoErr = PathError("stat", Path("dead"), EIO)},
        {.name = "lnk", .isSymlink = true, .infoErr = PathError("stat", Path("lnk"), ENOENT)}};
  };
  mounted_.stat = [](std::string_view) -> base::Result<core::FileStat> {
    return core::FileStat{.size = 77, .isDir = true};
  };
  LocalProvider p(&mounted_, NotMounted(), ops_);
  auto got = p.FS(root_)->List(".");
  ASSERT_TRUE(got) << got.error().message();
  // "dead" takes its size of 77 from the fallback because its local stat fails with EIO. The
  // script would give "lnk" the same answer, so its size of 0 shows that a missing target is
  // accepted as it is and not looked up over SMB.
  EXPECT_THAT(*got, ElementsAre(core::DirEntry{"dead", true, 77}, core::DirEntry{"lnk", false, 0}));
}

}  // namespace
}  // namespace orvane::storage
