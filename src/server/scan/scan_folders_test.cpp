/*
 * Checks folder resolution against a real directory tree, because local paths are resolved through
 * the file system, and checks the folder order on plain values. The fixture builds the tree and
 * one local library folder before each test. Its two helpers wrap folders into a library and form
 * the expected file URIs. SMB cases need no server, since those locations are only parsed and
 * compared as text.
 */
#include "server/scan/scan_folders.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/testing/recorder.h"
#include "storage/file_uri.h"

namespace orvane::server {

using scan::kErrScanPathDotDot;
using scan::kErrScanPathOutsideLibrary;
using scan::kErrScanPathRequired;
using scan::resolvePartialScanFolder;
using scan::sortFoldersByFileCount;

namespace {

namespace fs = std::filesystem;

// A local root Music with the folders Rock, "a..b" and Rock/Blues, a file,
// a link to Rock and a link that leaves the root; Other lies beside it.
class ResolveScanFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected URIs are built from this path and the resolver answers with canonical ones, so a
    // temporary directory reached through a symbolic link would otherwise fail the comparisons.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/Music/Rock/Blues");
    // Holds ".." inside a longer name, which the parent check must let through because it compares
    // whole segments.
    fs::create_directories(base_ + "/Music/a..b");
    fs::create_directories(base_ + "/Other");
    std::ofstream(base_ + "/Music/song.mp3") << "x";
    fs::create_directory_symlink(base_ + "/Music/Rock", base_ + "/Music/rock-link");
    fs::create_directory_symlink(base_ + "/Other", base_ + "/Music/out");

    // The fields besides the URI are filled so that the whole-record comparison notices one that
    // gets lost on the way.
    local_.id = "f-local";
    local_.libraryId = "lib";
    local_.uri = storage::FileURI(base_ + "/Music");
    local_.kind = "local";
    local_.availability = "available";
    local_.lastSeen = base::Time::FromUnix(1700000000);
  }

  // Keeps the given order, which decides the winner when several folders could hold a path.
  core::Library library(std::vector<core::LibraryFolder> folders) const {
    core::Library lib;
    lib.id = "lib";
    lib.folders = std::move(folders);
    return lib;
  }

  // An empty rel gives the root itself without a trailing slash, the form the resolver returns for
  // ".".
  std::string music(const std::string& rel = "") const {
    return storage::FileURI(base_ + "/Music" + (rel.empty() ? "" : "/" + rel));
  }

  testing::TempDir tmp_;
  std::string base_;
  core::LibraryFolder local_;
};

TEST_F(ResolveScanFolderTest, LocalPathsResolveToTheCanonicalFolder) {
  const core::Library lib = library({local_});
  struct Case {
    std::string path;
    std::string want;
  };
  // Covers trimming, the relative, absolute and file URI forms, and links: "rock-link/Blues" is
  // joined to the root and comes back as Music/Rock/Blues, the link's target.
  const Case cases[] = {
      {"Rock", music("Rock")},
      {"  Rock/Blues  ", music("Rock/Blues")},
      {".", music()},
      {"./Rock//", music("Rock")},
      {"a..b", music("a..b")},
      {"rock-link/Blues", music("Rock/Blues")},
      {base_ + "/Music/Rock", music("Rock")},
      {music("Rock"), music("Rock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolvePartialScanFolder(c.path, lib);
    // Stops the test here on failure, since got is dereferenced below.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->uri, c.want);
    // Everything but the URI is the library folder's own.
    core::LibraryFolder want = local_;
    want.uri = c.want;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ResolveScanFolderTest, RefusedPaths) {
  const core::Library lib = library({local_});
  struct Case {
    std::string path;
    base::Error want;
  };
  const Case cases[] = {
      {"", kErrScanPathRequired},
      {" \t ", kErrScanPathRequired},
      {"../Other", kErrScanPathDotDot},
      {"Rock/../../Other", kErrScanPathDotDot},
      {"Rock\\..\\..", kErrScanPathDotDot},
      {"smb://nas/share/../x", kErrScanPathDotDot},
      {"song.mp3", kErrScanPathOutsideLibrary},  // a file, not a folder
      {"missing", kErrScanPathOutsideLibrary},
      {"out", kErrScanPathOutsideLibrary},  // a link that leaves the root
      {base_ + "/Other", kErrScanPathOutsideLibrary},
      {"file://host" + base_ + "/Music/Rock", kErrScanPathOutsideLibrary},
      {"smb://nas/share/Rock", kErrScanPathOutsideLibrary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolvePartialScanFolder(c.path, lib);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().message();
  }
  EXPECT_EQ(kErrScanPathOutsideLibrary.message(),
            "path must resolve to a directory inside the library root");
}

TEST_F(ResolveScanFolderTest, SMBFoldersComeFirstInTheirOrder) {
  core::LibraryFolder share;
  share.id = "f-smb";
  share.libraryId = "lib";
  // The upper-case host and missing port show that results are rebuilt in canonical form, not
  // copied from this text.
  share.uri = "smb://NAS/Media/Music";
  share.kind = "smb";
  const core::Library lib = library({share, local_});
  struct Case {
    std::string path;
    std::string wantId;
    std::string wantUri;
  };
  // In "Rock\Blues//x" backslashes become slashes and the doubled one collapses before the join. A
  // share spelled "media" still matches "Media", and the answer keeps the requester's spelling.
  // The absolute local path is no SMB location, so the search moves on to the second folder.
  const Case cases[] = {
      // Built under the share without looking: the SMB folder wins although
      // the local folder has a Rock too.
      {"Rock", "f-smb", "smb://nas:445/Media/Music/Rock"},
      {"Rock\\Blues//x", "f-smb", "smb://nas:445/Media/Music/Rock/Blues/x"},
      {".", "f-smb", "smb://nas:445/Media/Music"},
      {"smb://Nas/Media/Music/Jazz", "f-smb", "smb://nas:445/Media/Music/Jazz"},
      {"smb://nas:445/media/Music/Jazz", "f-smb", "smb://nas:445/media/Music/Jazz"},
      {base_ + "/Music/Rock", "f-local", music("Rock")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = resolvePartialScanFolder(c.path, lib);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, c.wantId);
    EXPECT_EQ(got->uri, c.wantUri);
  }
  // Outside the folder's path within the share, and the path inside a share
  // is compared with its letter case.
  for (const std::string path : {"smb://nas/Media/Films", "smb://nas/Media/music/Jazz"}) {
    SCOPED_TRACE(path);
    auto got = resolvePartialScanFolder(path, lib);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrScanPathOutsideLibrary));
  }
}

TEST(SortFoldersByFileCount, FewestFirstAndStable) {
  std::vector<core::LibraryFolder> folders(5);
  const char* ids[] = {"a", "b", "c", "d", "e"};
  for (int i = 0; i < 5; ++i) folders[i].id = ids[i];
  // "d" has no count and counts 0, like "b".
  sortFoldersByFileCount(folders, {{"a", 7}, {"b", 0}, {"c", 2}, {"e", 2}});
  std::vector<std::string> got;
  for (const auto& f : folders) got.push_back(f.id);
  // The zeros b and d lead in input order, then c and e with 2 each, then a with 7.
  EXPECT_EQ(got, (std::vector<std::string>{"b", "d", "c", "e", "a"}));
}

}  // namespace
}  // namespace orvane::server
