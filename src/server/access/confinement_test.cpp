/*
 * Checks path confinement against a real temporary tree of files and links, and the reachability
 * probes against a provider that answers from the text of the location. The fixture builds its
 * tree afresh for each test and needs a file system with symbolic links and FIFOs. The tests of
 * under, streamRootForURI and the SMB forms use made-up locations that need not exist. The
 * reachability test goes through StorageProbes and a resolver to StatProvider, whose call count
 * shows whether the root cache answered.
 */
#include "server/access/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/resolver.h"

namespace orvane::server {

using access::canonicalFolderURI;
using access::canonRoots;
using access::confinedPath;
using access::kErrOutsideRoots;
using access::openConfinedFile;
using access::StorageProbes;
using access::streamRootForURI;
using access::under;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// root/ holds a.mp3, sub/, a link to a.mp3 and links that leave the root;
// outside/ holds secret; root2/ is a sibling whose name begins with root's.
class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link. With its resolved form as the base, the
    // expected strings equal what realpath and /proc return.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/root/sub");
    fs::create_directories(base_ + "/outside");
    fs::create_directories(base_ + "/root2");
    std::ofstream(base_ + "/root/a.mp3") << "a";
    std::ofstream(base_ + "/outside/secret") << "s";
    std::ofstream(base_ + "/root2/x.mp3") << "x";
    fs::create_symlink(base_ + "/root/a.mp3", base_ + "/root/link-in.mp3");
    fs::create_symlink(base_ + "/outside/secret", base_ + "/root/link-out.mp3");
    fs::create_symlink(base_ + "/outside", base_ + "/root/dirlink");
    fs::create_symlink(base_ + "/root", base_ + "/rootlink");
  }
  std::string uri(const std::string& rel) { return storage::FileURI(base_ + rel); }

  TempDir tmp_;
  std::string base_;
};

TEST_F(ConfinementTest, ConfinedPath) {
  // The root given through a symbolic link to it confines as well.
  const auto roots = canonRoots({uri("/rootlink/")});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], base_ + "/root");
  struct Case {
    std::string label;
    std::string file;
    std::string want;  // "" : not confined
  };
  const std::string a = storage::FileURI(base_ + "/root/a.mp3");
  // Each accepted spelling of a.mp3 gives the one URI in a, since the result is built from the
  // resolved path. The refused ones resolve outside the root, do not resolve at all, as with
  // gone.mp3, or hold a NUL byte. In the raw NUL case, 15 counts the 11 characters of
  // "/root/a.mp3", the NUL, ".x" and the literal's own terminator.
  const Case cases[] = {
      {"plain", uri("/root/a.mp3"), a},
      {"plain path", base_ + "/root/a.mp3", a},
      {"dot segments inside", uri("/root/sub/../a.mp3"), a},
      {"through the root's link", uri("/rootlink/a.mp3"), a},
      {"link inside to inside", uri("/root/link-in.mp3"), a},
      {"dot-dot out", uri("/root/../outside/secret"), ""},
      {"link to a file outside", uri("/root/link-out.mp3"), ""},
      {"link to a folder outside", uri("/root/dirlink/secret"), ""},
      {"encoded slashes", "file://" + base_ + "/root/..%2F..%2Foutside%2Fsecret", ""},
      {"encoded backslashes", "file://" + base_ + "/root/..%5C..%5Coutside%5Csecret", ""},
      {"encoded NUL", "file://" + base_ + "/root/a.mp3%00/../../outside/secret", ""},
      {"raw NUL", base_ + std::string("/root/a.mp3\0.x", 15), ""},
      {"sibling with the root's name as prefix", uri("/root2/x.mp3"), ""},
      {"deleted file", uri("/root/gone.mp3"), ""},
      {"the root itself", uri("/root"), storage::FileURI(base_ + "/root")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = confinedPath(c.file, roots);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

TEST_F(ConfinementTest, OpenConfinedFileReadsOnlyThePathItself) {
  // The FIFO has no writer, so an open without O_NONBLOCK would block here instead of reaching the
  // regular-file test.
  ASSERT_EQ(::mkfifo((base_ + "/root/pipe").c_str(), 0600), 0);
  {
    auto fd = openConfinedFile(base_ + "/root/a.mp3");
    ASSERT_TRUE(fd) << fd.error().message();
    char c = 0;
    EXPECT_EQ(::read(*fd, &c, 1), 1);
    EXPECT_EQ(c, 'a');
    ::close(*fd);
  }
  struct Case {
    std::string label;
    std::string path;
    bool outside;         // kErrOutsideRoots
    std::string message;  // otherwise the error's message
  };
  // The first two are stopped by O_NOFOLLOW with ELOOP. "/rootlink/a.mp3" does open, but /proc
  // reports "/root/a.mp3", which is not the path asked for. The folder and the FIFO also open and
  // are refused by their status, while the relative path is refused before open is called.
  const Case cases[] = {
      // Paths that confinedPath would never give: something was swapped in.
      {"a link as the last component", base_ + "/root/link-in.mp3", true, ""},
      {"a link to a file outside", base_ + "/root/link-out.mp3", true, ""},
      {"a link as a folder on the way", base_ + "/rootlink/a.mp3", true, ""},
      {"a folder", base_ + "/root/sub", false, "open " + base_ + "/root/sub: is a directory"},
      {"a FIFO", base_ + "/root/pipe", false, "open " + base_ + "/root/pipe: not a regular file"},
      {"missing", base_ + "/root/gone.mp3", false,
       "open " + base_ + "/root/gone.mp3: no such file or directory"},
      {"relative", "root/a.mp3", false, "open root/a.mp3: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fd = openConfinedFile(c.path);
    ASSERT_FALSE(fd);
    EXPECT_EQ(base::Is(fd.error(), kErrOutsideRoots), c.outside) << fd.error().message();
    if (!c.outside) EXPECT_EQ(fd.error().message(), c.message);
  }
}

TEST_F(ConfinementTest, CanonicalFolderURI) {
  const std::string want = storage::FileURI(base_ + "/root");
  // Trailing slashes, dot segments and a link to the root must all end in the same URI, so that
  // two spellings of one folder compare equal.
  for (const std::string& spelling :
       {base_ + "/root", base_ + "/root/", uri("/root/"), "file://" + base_ + "/root/./sub/..",
        base_ + "/rootlink", uri("/rootlink")}) {
    SCOPED_TRACE(spelling);
    auto got = canonicalFolderURI(spelling);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  struct Fail {
    std::string folder;
    std::string message;  // a prefix of the error
  };
  // Each fails at a different step: the host is refused before the disk is touched, a.mp3 resolves
  // but is no directory, and the missing folder already fails in realpath.
  const Fail fails[] = {
      {"file://nas/share", "file:// URIs with a host are not supported"},
      {base_ + "/root/a.mp3", "not a directory"},
      {base_ + "/missing", "realpath " + base_ + "/missing: no such file or directory"},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.folder);
    auto got = canonicalFolderURI(f.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), f.message);
  }
}

TEST(Confinement, UnderAndStreamRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  // "/m/music/../x" begins with the root's text but cleans to "/m/x". "/m/musicx" shares the
  // prefix without a slash after it, and a relative path does not lie under an absolute root.
  const Case cases[] = {
      {"/m/music", "/m/music", true},
      {"/m/music/a.mp3", "/m/music", true},
      {"/m/music/a.mp3", "/m/music/", true},
      {"/m/musicx/a.mp3", "/m/music", false},
      {"/m/music/../x", "/m/music", false},
      {"/m", "/m/music", false},
      {"/anything", "/", true},
      {"relative/x", "/m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(under(c.path, c.root), c.want);
  }
  // The answers are the stored strings, so the trailing slash of films and the capitals of NAS
  // survive. The SMB file matches although it spells out port 445 and writes the share in lower
  // case.
  const std::vector<std::string> folders = {"file:///m/films/", "smb://NAS/Media/music",
                                            "file:///m/music"};
  EXPECT_EQ(streamRootForURI("file:///m/music/a/b.flac", folders).value_or(""), "file:///m/music");
  EXPECT_EQ(streamRootForURI("file:///m/films/x.mkv", folders).value_or(""), "file:///m/films/");
  EXPECT_EQ(streamRootForURI("smb://nas:445/media/music/x.flac", folders).value_or(""),
            "smb://NAS/Media/music");
  EXPECT_FALSE(streamRootForURI("file:///m/other/x", folders));
}

TEST(Confinement, SMBRoots) {
  const auto roots = canonRoots({"smb://NAS/Media/music", "smb://bad"});
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], "smb://nas:445/Media/music");
  // The share matches regardless of case, yet the result keeps the file's own "media" and not the
  // root's "Media".
  EXPECT_EQ(confinedPath("smb://nas:445/media/music/a.flac", roots).value_or(""),
            "smb://nas:445/media/music/a.flac");
  EXPECT_FALSE(confinedPath("smb://nas:4455/Media/music/a.flac", roots));
  EXPECT_FALSE(confinedPath("smb://nas/Media/musicx/a.flac", roots));
  EXPECT_FALSE(confinedPath("smb://nas/Media/music/../../x", roots));
}

// A "file" provider whose Stat counts calls and answers from a table.
class StatProvider final : public core::StorageProvider {
 public:
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view u, const std::vector<std::string>&) const override {
    return std::string(u);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view) override {
    return base::Error::New("no");
  }
  std::string Scheme() const override { return scheme; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view uri) override {
    ++stats;
    std::string u(uri);
    if (u.find("dir") != std::string::npos) return core::FileStat{0, {}, true, false};
    if (u.find("file") != std::string::npos) return core::FileStat{1, {}, false, false};
    if (u.find("denied") != std::string::npos) return storage::PathError("stat", u, EACCES);
    return storage::PathError("stat", u, ENOENT);
  }

  std::string scheme = "file";
  // Atomic because Stat runs on the probe threads while the test reads the count.
  std::atomic<int> stats{0};
};

TEST(Reachability, ProbesAndRootCache) {
  // Declared before probes and so destroyed after it: the destructor of probes joins its threads
  // while the providers are still alive.
  StatProvider local;
  StatProvider smb;
  smb.scheme = "smb";
  auto resolver = storage::NewResolver({&local, &smb});
  StorageProbes probes(&resolver);
  const auto bg = base::Context::Background();
  struct Case {
    const char* location;
    bool wantDir;
    bool want;
  };
  // A missing path on the share is unreachable, but a denied one counts as reachable. No provider
  // here handles ftp, which gives false and not an error.
  const Case cases[] = {
      {"file:///tmp/dir", true, true},        {"file:///tmp/dir", false, false},
      {"file:///tmp/file", false, true},      {"file:///tmp/file", true, false},
      {"/definitely/missing", true, false},   {"smb://nas/share/missing", true, false},
      {"smb://nas/share/denied", true, true}, {"ftp://x/y", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = probes.storagePathReachable(bg, c.location, c.wantDir);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  core::Library empty;
  EXPECT_FALSE(*probes.libraryFoldersReachable(bg, empty));
  core::Library lib;
  lib.folders = {core::LibraryFolder{.uri = "file:///m/dir1"},
                 core::LibraryFolder{.uri = "file:///m/gone"}};
  EXPECT_FALSE(*probes.libraryFoldersReachable(bg, lib));

  const int before = local.stats.load();
  EXPECT_TRUE(*probes.streamRootReachable(bg, "file:///m/dir"));
  EXPECT_TRUE(*probes.streamRootReachable(bg, "file:///m/dir"));
  EXPECT_EQ(local.stats.load(), before + 1);  // the second answer came from the cache

  // An ended context fails before any Stat, and the error leaves no cache entry. Had a false been
  // stored for dir2, the last check would get it back instead of a fresh probe.
  auto done = base::WithCancel(bg);
  done.cancel();
  EXPECT_FALSE(probes.storagePathReachable(done.ctx, "file:///m/dir", true));
  EXPECT_FALSE(probes.streamRootReachable(done.ctx, "file:///m/dir2"));
  EXPECT_TRUE(*probes.streamRootReachable(bg, "file:///m/dir2"));  // nothing was cached
}

}  // namespace
}  // namespace orvane::server
