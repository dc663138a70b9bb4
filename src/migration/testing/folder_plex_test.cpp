/*
 * These tests build a library from real files in a temporary folder and check it mostly through
 * the migration's own reader. The fixture's snapshot helper takes the whole path:
 * FolderPlexLibrary makes the rows, WritePlexFixture stores them, the two fakes serve them over
 * loopback and SnapshotPlex reads a manifest back. One test compares that manifest with the files
 * written, another takes two snapshots and compares their hashes. The last calls FolderPlexLibrary
 * directly with folders it must refuse.
 */
#include "migration/testing/folder_plex.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "enrich/secure_client.h"
#include "migration/plex.h"

namespace orvane::migration {
namespace folder_plex_test {
namespace {

namespace fs = std::filesystem;
using testing::FakePlex;
using testing::FakePlexAccount;

class FolderPlexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-folder-plex-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so after this line tmpl holds the name of the
    // folder made.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // FolderPlexLibrary reports canonical paths. Where the temporary folder is reached through a
    // symbolic link, the paths expected below would differ without this.
    dir_ = fs::canonical(tmpl);
    fs::create_directories(media());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path media() const { return dir_ / "media"; }

  // The content is filler; name and size are what the library takes from a file. Missing parent
  // folders are made first, so a nested path can be given directly.
  void write(const fs::path& relative, std::size_t bytes) {
    const fs::path path = media() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }

  // The manifest a Plex snapshot reads from the fake serving the folder's
  // library (with its shares when the library has any).
  base::Result<Manifest> snapshot(const testing::FolderPlexOptions& options) {
    auto rows = testing::FolderPlexLibrary(media().string(), options);
    if (!rows) return rows.error();
    const std::string path = (dir_ / "plex.db").string();
    // A test may call this helper again: the writer removes the file of the earlier call before it
    // makes a new one.
    if (auto err = testing::WritePlexFixture(path, *rows)) return err;
    auto plex = FakePlex::Open(path, {.token = "folder-token"});
    if (!plex) return plex.error();
    // Opened even when no share is asked for; it then serves an empty list.
    auto account = FakePlexAccount::Open(path, "folder-token");
    if (!account) return account.error();
    httpclient::Options secure = enrich::SecureClientOptions(std::chrono::seconds(10), {});
    // The fake account service listens on loopback, so the client has to be told to accept such an
    // address.
    secure.test_allow_loopback = true;
    httpclient::Client accountClient(secure);
    PlexSnapshotOptions o;
    o.serverURL = (*plex)->url();
    o.token = "folder-token";
    o.includeShares = !options.shareEmail.empty();
    o.accountServiceURL = (*account)->url();
    // Passed by address: accountClient, like both fakes, is a local that lives until SnapshotPlex
    // has returned.
    o.accountClient = &accountClient;
    // A fixed clock gives every snapshot the same time, so time cannot make two of them differ.
    o.clock = [] { return base::Time::FromUnix(1'750'000'000); };
    return SnapshotPlex(base::Context::Background(), o);
  }

  fs::path dir_;
};

TEST_F(FolderPlexTest, SnapshotHoldsTheFolderFilmsAndWhatAMigrationCarries) {
  // Written out of path order, and one with its extension in upper case, so the keys checked below
  // depend on the sort and on the case being ignored.
  write("Heat (1995)/Heat (1995).mkv", 1200);
  write("Alien (1979).MP4", 800);
  write("Untitled Reel.webm", 300);
  // Neither a video nor visible: no items.
  write("Alien (1979).nfo", 50);
  // Both are videos by extension. The first is hidden by its folder, the second by its own name
  // inside a folder that is otherwise read.
  write(".trash/Old (2001).mkv", 70);
  write("Heat (1995)/.partial.mkv", 90);

  auto m = snapshot({.shareEmail = "friend@example.com"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(Validate(*m)) << Validate(*m).message();
  EXPECT_EQ(m->source.instanceId, testing::PlexServerRow{}.machineIdentifier);
  ASSERT_EQ(m->libraries.size(), 1u);
  EXPECT_EQ(m->libraries[0], (SourceLibrary{"1", "Movies", "movie", {media().string()}}));

  // In path order: "Alien" before "Heat" before "Untitled". The last has no year in its name, so 0
  // is expected and the whole stem is its title.
  struct Want {
    std::string key, title, file;
    int64_t year, size;
    std::map<std::string, std::string> ids;
  } wants[] = {
      {"1001", "Alien", "Alien (1979).MP4", 1979, 800, {{"imdb", "tt9100001"}, {"tmdb", "910001"}}},
      {"1002",
       "Heat",
       "Heat (1995)/Heat (1995).mkv",
       1995,
       1200,
       {{"imdb", "tt9100002"}, {"tmdb", "910002"}}},
      {"1003",
       "Untitled Reel",
       "Untitled Reel.webm",
       0,
       300,
       {{"imdb", "tt9100003"}, {"tmdb", "910003"}}},
  };
  // Fatal, because the loop below indexes m->items by the positions of wants.
  ASSERT_EQ(m->items.size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Item& item = m->items[i];
    const Want& want = wants[i];
    SCOPED_TRACE(want.key);
    EXPECT_EQ(item.key, want.key);
    EXPECT_EQ(item.type, "movie");
    EXPECT_EQ(item.title, want.title);
    EXPECT_EQ(item.year, want.year);
    EXPECT_EQ(item.externalIds, want.ids);
    ASSERT_EQ(item.parts.size(), 1u);
    EXPECT_EQ(item.parts[0].path, (media() / want.file).string());
    EXPECT_EQ(item.parts[0].size, want.size);
    // Only the first film was watched.
    if (i == 0) {
      ASSERT_TRUE(item.userState);
      EXPECT_EQ(item.userState->watched, true);
      EXPECT_EQ(item.userState->updatedAt, base::Time::FromUnix(testing::kFolderPlexLastViewedAt));
    } else {
      EXPECT_FALSE(item.userState);
    }
  }

  ASSERT_EQ(m->collections.size(), 2u);
  EXPECT_EQ(m->collections[0].kind, "collection");
  EXPECT_EQ(m->collections[0].name, "Fixture Favourites");
  EXPECT_EQ(m->collections[0].itemKeys, (std::vector<std::string>{"1001", "1002", "1003"}));
  EXPECT_EQ(m->collections[1].kind, "playlist");
  EXPECT_EQ(m->collections[1].name, "Fixture Mix");
  // The reverse of the collection's order, which shows that a playlist keeps its stored positions
  // and is not sorted by key.
  EXPECT_EQ(m->collections[1].itemKeys, (std::vector<std::string>{"1003", "1002", "1001"}));

  ASSERT_EQ(m->shares.size(), 1u);
  EXPECT_EQ(m->shares[0].email, "friend@example.com");
  EXPECT_EQ(m->shares[0].username, "friend");
  EXPECT_EQ(m->shares[0].libraryKeys, (std::vector<std::string>{"1"}));
}

TEST_F(FolderPlexTest, TheSameFolderGivesTheSameSnapshotAndNoShareUnlessAsked) {
  write("Heat (1995).mkv", 1200);
  auto first = snapshot({});
  auto second = snapshot({});
  ASSERT_TRUE(first && second);
  // The folder is listed afresh for each snapshot, so equal hashes show that the rows come out
  // alike from two separate walks.
  EXPECT_EQ(first->snapshotHash, second->snapshotHash);
  EXPECT_TRUE(first->shares.empty());
}

TEST_F(FolderPlexTest, AFolderWithoutFilmsIsRefused) {
  write("notes.txt", 10);
  // Two different refusals: the first folder exists but holds just a text file, the second does
  // not exist.
  for (const fs::path& folder : {media(), dir_ / "missing"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_FALSE(testing::FolderPlexLibrary(folder.string()));
  }
}

}  // namespace
}  // namespace folder_plex_test
}  // namespace orvane::migration
