// Mounted SMB shares: the mount table, descriptors, credential choice, the
// SMB provider's mounted shortcuts and its fallback for the local provider.
// Mounts are simulated with an injected mount table whose "cifs" entries
// point at temporary folders.
#include "storage/smb_mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "storage/smb_provider.h"

namespace orvane::storage {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace smb_mounts {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The reader keeps its own copy of the text and hands out a new one per call, so it can be called
// repeatedly and still works after the argument is gone. makeProvider relies on this when it
// stores a reader in the provider's options.
MountInfoReader tableOf(std::string text) {
  return [text = std::move(text)] { return base::Result<std::string>(text); };
}

// The context lives until the program ends, so callers can hold the reference. Nothing can cancel
// it, so a context error in a test has to come from a context the test made itself.
const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A network that answers every folder with one entry and every stat with a
// small file, and records what was asked of it.
class StubClient final : public SMBClient {
 public:
  // Holds only a plain reference to its client, so the client must outlive the sessions it
  // dialled.
  class Session final : public SMBSession {
   public:
    explicit Session(StubClient& c) : c_(c) {}
    base::Result<std::vector<core::DirEntry>> ReadDir(const base::Context&,
                                                      std::string_view path) override {
      // The path is logged as the session receives it, relative to the share root and without host
      // or share. Expected call lists are therefore written like "readdir Gone".
      c_.record("readdir", path);
      return std::vector<core::DirEntry>{{"remote.flac", false, 7}};
    }
    base::Result<core::FileStat> Stat(const base::Context&, std::string_view path) override {
      c_.record("stat", path);
      // Both flags are false, so a readonly result that reaches a test over this session was set
      // by the provider and not passed through from here.
      return core::FileStat{7, base::Time::FromUnix(5), false, false};
    }
    base::Result<std::unique_ptr<SMBFile>> Open(const base::Context&,
                                                std::string_view path) override {
      c_.record("open", path);
      // The stub never serves a file, so an open that succeeds in these tests can only have come
      // from the mount.
      return PathError("open", path, ENOENT);
    }
    void Close() override {}

   private:
    StubClient& c_;
  };

  base::Result<std::unique_ptr<SMBSession>> Dial(const base::Context&,
                                                 const SMBDialRequest& req) override {
    std::lock_guard lock(mu_);
    // One line per dial, not per operation: two operations that share a pooled session leave a
    // single entry. Host and port appear separately because the provider has already split
    // "nas:445" into the two request fields.
    dials_.push_back(fmt::format("{}:{}/{} as {}", req.host, req.port, req.share, req.user));
    return std::unique_ptr<SMBSession>(std::make_unique<Session>(*this));
  }

  void record(std::string_view op, std::string_view path) {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("{} {}", op, path));
  }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dials_;
  std::vector<std::string> calls_;
};

// ---------------------------------------------------------------------------
// The mount table and descriptors

TEST(ParseMountInfoTest, ReadsFieldsAndEscapes) {
  // The first line has an optional field ("shared:1") before the lone "-" and the second has none,
  // so the file system type can't be found by counting fields from the left. The doubled backslash
  // puts the literal text \040 into the table, which must come back as a space in both the mount
  // point and the source.
  auto entries = ParseMountInfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "41 22 0:40 /sub /mnt/My\\040Share rw - cifs //nas/My\\040Share rw,username=bob\n"
      "garbage line\n"
      "\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].mountPoint, "/");
  EXPECT_EQ(entries[0].fsType, "ext4");
  EXPECT_EQ(entries[1].root, "/sub");
  EXPECT_EQ(entries[1].mountPoint, "/mnt/My Share");
  EXPECT_EQ(entries[1].fsType, "cifs");
  EXPECT_EQ(entries[1].source, "//nas/My Share");
  EXPECT_EQ(entries[1].superOptions, "rw,username=bob");
}

TEST(ParseMountedSMBTargetTest, Describes) {
  struct Case {
    std::string source, mountPoint, path;
    MountedSMBDescriptor want;
  };
  // The domain never reaches the descriptor: "WORKGROUP;guest" gives guest, and "DOM%5Cjane"
  // decodes to DOM\jane and gives jane. A port stays part of the host, a password is dropped, and
  // trailing slashes on source and mount point don't count. Paths are cleaned before they are
  // compared, so /mnt/x/./a/../b becomes /mnt/x/b and leaves "b". The mount point "/" already ends
  // in a slash, and /a below it must still give "a".
  const Case cases[] = {
      {"//WORKGROUP;guest@nas/Media",
       "/Volumes/Media",
       "/Volumes/Media/Music/a.flac",
       {"nas", "Media", "guest", "/Volumes/Media", "Music/a.flac"}},
      {"//DOM%5Cjane@nas:4450/Media/",
       "/Volumes/Media/",
       "/Volumes/Media",
       {"nas:4450", "Media", "jane", "/Volumes/Media", ""}},
      {"//nas/Media%20Library",
       "/mnt/x",
       "/mnt/x/./a/../b",
       {"nas", "Media Library", "", "/mnt/x", "b"}},
      {"//user:pw@nas/Media", "/", "/a", {"nas", "Media", "user", "/", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.path);
    auto d = parseMountedSMBTarget(c.source, c.mountPoint, c.path);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(ParseMountedSMBTargetTest, RejectsWhatIsNotAnSMBMount) {
  struct Case {
    std::string source, mountPoint, path;
  };
  // A mount point matches only whole path elements, so /mnt/nas does not hold /mnt/nasty/a, and
  // /mnt/nas/../x is outside because it cleans to /mnt/x. The other rows break the source or path
  // itself: no share, no leading "//", an empty host, a bad percent escape, a port that is not a
  // number, and a path that is not absolute.
  const Case cases[] = {
      {"//WORKGROUP;guest@nas/Media", "/Volumes/Films", "/Volumes/Media/Music/a.flac"},
      {"//nas/Media", "/mnt/nas", "/mnt/nasty/a"},
      {"//nas/Media", "/mnt/nas", "/mnt/nas/../x"},
      {"//nas/", "/mnt", "/mnt/a"},
      {"//nas", "/mnt", "/mnt/a"},
      {"nas/Media", "/mnt", "/mnt/a"},
      {"///Media", "/mnt", "/mnt/a"},
      {"//nas/Me%zzdia", "/mnt", "/mnt/a"},
      {"//nas:44x5/Media", "/mnt", "/mnt/a"},
      {"//nas/Media", "/mnt", "relative/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.mountPoint + " " + c.path);
    auto d = parseMountedSMBTarget(c.source, c.mountPoint, c.path);
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::Is(d.error(), kErrNotSMBMount));
  }
}

// The ext4 row at "/" holds any absolute path that no deeper row claims, so such a path ends on a
// mount that is not SMB and gives an empty result, not an error. Row 41 sits inside row 40, so the
// longest mount point has to win there.
const char kTable[] =
    "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:40 / /mnt/nas rw shared:2 - cifs //nas/Media "
    "rw,vers=3.1.1,username=Alice,domain=WG,uid=0\n"
    "41 40 8:2 / /mnt/nas/local rw - ext4 /dev/sdb1 rw\n"
    "42 22 0:41 / /mnt/kids rw - smb3 //fileserver/Films/Kids rw,username=bob\n"
    "43 22 0:42 / /Volumes/Media rw - cifs //WORKGROUP;guest@nas/Media rw,username=other\n"
    "44 22 0:43 / /mnt/bad rw - cifs nas/Media rw\n"
    "45 22 0:44 / /mnt/nfs rw - nfs4 nas:/export rw\n";

TEST(DescribeMountedSMBTest, FindsTheMountHoldingAPath) {
  struct Case {
    std::string path;
    std::optional<MountedSMBDescriptor> want;
  };
  // For /mnt/nas/local/x the rows "/", /mnt/nas and /mnt/nas/local all hold the path; the last is
  // longest and is ext4, so the result is empty even though an SMB mount lies above it.
  // /mnt/nasty/x falls through to "/".
  const Case cases[] = {
      {"/mnt/nas/Music/a.flac",
       MountedSMBDescriptor{"nas", "Media", "Alice", "/mnt/nas", "Music/a.flac"}},
      {"/mnt/nas/", MountedSMBDescriptor{"nas", "Media", "Alice", "/mnt/nas", ""}},
      {"/mnt/nas/Music/../Films/x.mkv",
       MountedSMBDescriptor{"nas", "Media", "Alice", "/mnt/nas", "Films/x.mkv"}},
      // A mount of a folder of the share: paths are relative to the share root.
      {"/mnt/kids/a.mkv",
       MountedSMBDescriptor{"fileserver", "Films", "bob", "/mnt/kids", "Kids/a.mkv"}},
      // User information in the source wins over the mount options.
      {"/Volumes/Media/Music/a.flac",
       MountedSMBDescriptor{"nas", "Media", "guest", "/Volumes/Media", "Music/a.flac"}},
      {"/mnt/nas/local/x", std::nullopt},  // a local disk mounted inside the share
      {"/mnt/nasty/x", std::nullopt},
      {"/mnt/nfs/x", std::nullopt},
      {"/srv/media", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = DescribeMountedSMBWith(c.path, tableOf(kTable));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(DescribeMountedSMBTest, MalformedSourceAndLookupFailuresAreErrors) {
  // The row's type is cifs, so it counts as an SMB mount, but its source "nas/Media" lacks the
  // leading slashes. That has to be an error, unlike a path on another kind of file system, which
  // succeeds with an empty result.
  auto bad = DescribeMountedSMBWith("/mnt/bad/x", tableOf(kTable));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kErrNotSMBMount));
  EXPECT_EQ(bad.error().message(), "describe mounted SMB: path is not on an SMB mount");

  base::Error unreadable = PathError("open", "/proc/self/mountinfo", EACCES);
  auto failed =
      DescribeMountedSMBWith("/mnt/nas/x", [&] { return base::Result<std::string>(unreadable); });
  ASSERT_FALSE(failed);
  // Compared for equality, not with Is: a failure to read the table must come back unchanged, so
  // that callers don't take it for "not an SMB mount".
  EXPECT_EQ(failed.error(), unreadable);
}

TEST(DescribeMountedSMBTest, ThisMachineDescribesAPlainFolderAsNotMounted) {
  // Reads the real mount table, so this holds only where the temporary folder is not itself on an
  // SMB mount.
  auto d = DescribeMountedSMB(fs::temp_directory_path().string());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->has_value());
}

// ---------------------------------------------------------------------------
// Credentials

TEST(ResolveMountedSMBCredentialTest, Passes) {
  using Shares = std::vector<core::SMBShare>;
  // In the share entries below, the first three values are host, share and user.
  struct Case {
    std::string name;
    Shares shares;
    std::string host, share, user, relativePath;
    MountedSMBCredential want;
  };
  const Case cases[] = {
      {"same host and share beats host-wide",
       {{"NAS", "media", "a", "", ""}, {"nas:445", "", "b", "", ""}},
       "nas",
       "Media",
       "",
       "Music/a.flac",
       {"matched", "smb://nas:445/Media/Music/a.flac"}},
      {"host-wide entry of the same host",
       {{"nas", "  ", "a", "", ""}},
       "nas",
       "Media",
       "",
       "",
       {"matched", "smb://nas:445/Media"}},
      {"two entries for the share",
       {{"nas", "Media", "a", "", ""}, {"NAS", "media", "b", "", ""}},
       "nas",
       "Media",
       "",
       "",
       {"ambiguous", ""}},
      {"other host, same share, same user ignoring case",
       {{"nas", "Media", "Guest", "", ""}},
       "fileserver",
       "Media",
       "guest",
       "x",
       {"matched", "smb://nas:445/Media/x"}},
      {"other host, mount without user",
       {{"nas", "Media", "Guest", "", ""}},
       "fileserver",
       "Media",
       "",
       "",
       {"matched", "smb://nas:445/Media"}},
      {"other host, different user",
       {{"nas", "Media", "alice", "", ""}},
       "fileserver",
       "Media",
       "bob",
       "",
       {"missing", ""}},
      {"other host, host-wide entry",
       {{"nas:1445", "", "", "", ""}},
       "fileserver",
       "Media",
       "bob",
       "",
       {"matched", "smb://nas:1445/Media"}},
      {"blank credential hosts take no part",
       {{" ", "Media", "", "", ""}},
       "nas",
       "Media",
       "",
       "",
       {"missing", ""}},
      {"no credential", {}, "nas", "Media", "", "", {"missing", ""}},
      {"blank share", {{"nas", "", "", "", ""}}, "nas", "  ", "", "", {"missing", ""}},
      {"empty host", {{"nas", "", "", "", ""}}, " ", "Media", "", "", {"missing", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedSMBCredential got =
        ResolveMountedSMBCredential(c.shares, c.host, c.share, c.user, "/mnt", c.relativePath);
    EXPECT_EQ(got.status, c.want.status);
    // Compared for the other statuses too, where the URI must be empty.
    EXPECT_EQ(got.uri, c.want.uri);
  }
}

// ---------------------------------------------------------------------------
// Verified mounts on disk, shortcuts and the fallback

class MountedShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // it holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "orvane-mount-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    mount_ = root_ + "/Media";
    fs::create_directories(mount_ + "/Music/Album");
    // The sizes matter: the tests expect exactly 999 and 2 bytes, and 2 can't be confused with the
    // 7 that the stub reports.
    write(mount_ + "/Music/a.flac", std::string(999, 'x'));
    write(mount_ + "/Music/b.flac", "bb");
    // An ordinary folder passes for a mount because the lookup trusts the table text and never
    // asks the system. The folder name goes in without octal escapes, so it must not contain
    // spaces. mount_ has to be set before this, and table_ before makeProvider copies it.
    table_ = fmt::format(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / {} rw - cifs //nas/Media rw,username=alice\n",
        mount_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file when this returns. The parent folder must already exist.
  static void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  std::unique_ptr<SMBProvider> makeProvider() {
    SMBProviderOptions opts;
    // Reads shares_ anew on each call, so a test can change the credentials after building the
    // provider. It captures the fixture, so the provider must not outlive it. The mount table, in
    // contrast, is copied when the provider is built.
    opts.shares = [this] { return shares_; };
    opts.client = client_;
    opts.mountInfo = tableOf(table_);
    // Returns at once without an error, so a retry would go ahead without a real delay.
    opts.retryWait = [](const base::Context&, base::Duration) { return base::Error(); };
    return std::make_unique<SMBProvider>(std::move(opts));
  }

  std::string root_;
  std::string mount_;
  std::string table_;
  std::vector<core::SMBShare> shares_{{"nas", "Media", "alice", "pw", ""}};
  // Shared with the provider, so a test can read the log while the provider still uses the client.
  std::shared_ptr<StubClient> client_ = std::make_shared<StubClient>();
};

TEST_F(MountedShareTest, VerifiedPathOfALocation) {
  auto table = tableOf(table_);
  // The port and the letter case of the share differ from the table's "//nas/Media", and the
  // location must still be found.
  EXPECT_EQ(verifiedMountedSMBPath("nas:445", "media", "Music/a.flac", table),
            mount_ + "/Music/a.flac");
  // An empty path stands for the share root and gives the mount point itself, without a trailing
  // slash.
  EXPECT_EQ(verifiedMountedSMBPath("other:445", "Media", "", table), mount_);  // host not compared
  EXPECT_EQ(verifiedMountedSMBPath("nas:445", "Films", "Music", table), std::nullopt);
  EXPECT_EQ(verifiedMountedSMBPath("nas:445", "Media", "x", tableOf("")), std::nullopt);
}

TEST_F(MountedShareTest, LocalPathNeedsAFileOfTheExpectedSize) {
  auto table = tableOf(table_);
  auto stat = LocalOps::Default().stat;
  const std::string uri = "smb://nas/Media/Music/a.flac";
  // The file has 999 bytes, so 1000 is refused and 999 accepted, while 0 turns the size check off.
  // The later lines fail for other reasons: a folder, a missing file, a blank share and a URI that
  // does not parse.
  EXPECT_EQ(mountedSMBLocalPath(uri, 1000, table, stat), std::nullopt);
  EXPECT_EQ(mountedSMBLocalPath(uri, 999, table, stat), mount_ + "/Music/a.flac");
  EXPECT_EQ(mountedSMBLocalPath(uri, 0, table, stat), mount_ + "/Music/a.flac");
  EXPECT_EQ(mountedSMBLocalPath("smb://nas/Media/Music", 0, table, stat), std::nullopt);
  EXPECT_EQ(mountedSMBLocalPath("smb://nas/Media/Music/none.flac", 0, table, stat), std::nullopt);
  EXPECT_EQ(mountedSMBLocalPath("smb://nas/ /a", 0, table, stat), std::nullopt);
  EXPECT_EQ(mountedSMBLocalPath("not-smb", 0, table, stat), std::nullopt);
}

TEST_F(MountedShareTest, ShortcutsServeFromTheMountWithoutNetwork) {
  auto provider = makeProvider();
  auto list = provider->List(bg(), "smb://nas/Media/Music");
  ASSERT_TRUE(list) << list.error().message();
  // A folder's size depends on the file system, so the expected entry borrows it from the result;
  // the names, kinds and order are still checked.
  EXPECT_THAT(
      *list, ElementsAre(core::DirEntry{"Album", true, list->at(0).size},
                         core::DirEntry{"a.flac", false, 999}, core::DirEntry{"b.flac", false, 2}));
  auto st = provider->Stat(bg(), "smb://nas/Media/Music/b.flac");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 2);
  // The test has just written this file itself, so the flag comes from the shortcut and not from
  // the file's permissions.
  EXPECT_TRUE(st->readonly);
  auto f = provider->Open(bg(), "smb://nas/Media/Music/b.flac");
  ASSERT_TRUE(f) << f.error().message();
  char buf[8];
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bb");
  // A tool may open the mounted file itself.
  auto* local = dynamic_cast<core::LocalFileStream*>(f->get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->LocalFilePath(), mount_ + "/Music/b.flac");
  EXPECT_FALSE((*f)->Close());
  // Not even a session was opened: the list, stat and open above were all answered by the mount.
  EXPECT_TRUE(client_->dials().empty());
}

TEST_F(MountedShareTest, UnmountedOrFailingLocationsGoToTheNetwork) {
  auto provider = makeProvider();
  // Added after the provider was built; the dial for Films needs this entry to find a credential.
  shares_.push_back({"nas", "Films", "alice", "pw", ""});
  // Another share: not mounted here.
  ASSERT_TRUE(provider->List(bg(), "smb://nas/Films/x"));
  // Mounted, but missing on the mount.
  auto st = provider->Stat(bg(), "smb://nas/Media/Music/only-remote.flac");
  ASSERT_TRUE(st);
  // 7 is the stub's size, so the failed stat on the mount was dropped and the network's answer
  // returned.
  EXPECT_EQ(st->size, 7);
  // Sessions are pooled by host and share, so Films and Media need one dial each.
  EXPECT_THAT(client_->dials(), ElementsAre("nas:445/Films as alice", "nas:445/Media as alice"));
  EXPECT_THAT(client_->calls(), ElementsAre("readdir x", "stat Music/only-remote.flac"));
}

TEST_F(MountedShareTest, ShortcutReportsAnEndedContext) {
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  // The context is checked before the location, so mounted stays false although the share is
  // mounted. SMBProvider::List then sees the ended context itself and returns its error without
  // dialling.
  auto got = listMountedSMB(ctx.ctx, "nas:445", "Media", "Music", tableOf(table_));
  EXPECT_FALSE(got.mounted);
  EXPECT_TRUE(base::Is(got.err, base::kErrCanceled));
  auto unverified = statMountedSMB(bg(), "nas:445", "Films", "", tableOf(table_));
  EXPECT_FALSE(unverified.mounted);
  EXPECT_FALSE(unverified.err);
  // The location is verified but the file is missing, so mounted is true and the local error is
  // kept. SMBProvider::Open uses a shortcut only when it has a value and no error, so this outcome
  // sends it on to the network.
  auto failing = openMountedSMB(bg(), "nas:445", "Media", "Music/none", tableOf(table_));
  EXPECT_TRUE(failing.mounted);
  EXPECT_TRUE(base::Is(failing.err, kErrNotExist));
}

TEST_F(MountedShareTest, FallbackReachesTheShareWithTheMatchingCredential) {
  auto provider = makeProvider();
  // The folder is gone from the mount (as on a stale mount), so the SMB
  // provider's own shortcut fails too and the network answers.
  auto list = provider->listMountedPath(bg(), mount_ + "/Gone");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_THAT(*list, ElementsAre(core::DirEntry{"remote.flac", false, 7}));
  auto st = provider->statMountedPath(bg(), mount_ + "/Gone/remote.flac");
  ASSERT_TRUE(st);
  // The stub reports false; statSMBPath sets the flag on what the network returns.
  EXPECT_TRUE(st->readonly);
  // One dial serves both calls: the stat finds the session that the list left in the pool under
  // the same key.
  EXPECT_THAT(client_->dials(), ElementsAre("nas:445/Media as alice"));
  EXPECT_THAT(client_->calls(), ElementsAre("readdir Gone", "stat Gone/remote.flac"));
}

TEST_F(MountedShareTest, FallbackFailsWhenNoDirectPathExists) {
  auto provider = makeProvider();
  // The folder doesn't exist, which makes no difference to a lookup by text: the path lies beside
  // the mount point, so the ext4 row at "/" holds it.
  auto outside = provider->listMountedPath(bg(), root_ + "/elsewhere");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(base::Is(outside.error(), kErrNotSMBMount));
  EXPECT_EQ(outside.error().message(), "path is not on an SMB mount");

  // The mount's user is alice and neither entry has that name, but user names don't count while
  // the host matches. Both entries fit nas and Media ignoring case, so there is no unique choice.
  shares_ = {{"nas", "Media", "a", "", ""}, {"nas", "media", "b", "", ""}};
  auto ambiguous = provider->statMountedPath(bg(), mount_ + "/Music");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(base::Is(ambiguous.error(), kErrNoUniqueSMBCredential));
  EXPECT_EQ(ambiguous.error().message(),
            "no unique direct SMB credential is available: multiple Orvane SMB credentials "
            "match mounted share nas/Media");

  shares_.clear();
  // The file can be read on the mount, yet the call fails: the fallback needs a credential to
  // build the smb URI, and without one it never gets as far as the provider's own shortcut.
  auto missing = provider->openMountedPath(bg(), mount_ + "/Music/a.flac");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNoUniqueSMBCredential));
  EXPECT_EQ(missing.error().message(),
            "no unique direct SMB credential is available: mounted share nas/Media");
  // All three failures came before a session was requested.
  EXPECT_TRUE(client_->dials().empty());
}

}  // namespace smb_mounts
}  // namespace
}  // namespace orvane::storage
