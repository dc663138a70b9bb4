/*
 * Runs OpenKeyFile against real files and checks the outcome on disk as well as the returned
 * sealer. Each test works in a folder of its own, which SetUp makes and TearDown removes with
 * everything in it. The refusal tests put a bad file in place, expect an error, and in the size
 * and mode cases read the file back to show it is unchanged.
 */
#include "secrets/key_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/crypto.h"

namespace orvane::secrets {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvane-keyfile-" + base::NewID());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
  // stray special bit fails a comparison too. If stat fails, the test is marked failed and the
  // zeroed struct gives 0.
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes an owner-only file, as a key file must be.
  static void write(const fs::path& p, const std::string& bytes) {
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the mode changes and before OpenKeyFile reads it.
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, fs::perms(0600), fs::perm_options::replace);
  }

  fs::path root_;
};

TEST_F(KeyFileTest, MakesAnOwnerOnlyKeyAndFolderAndReopensTheSameKey) {
  const fs::path dir = root_ / "data";
  const fs::path key = dir / "secret.key";
  auto first = OpenKeyFile(key.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(key), 0600u);
  const std::string bytes = contents(key);
  EXPECT_EQ(bytes.size(), 32u);
  // Only the key is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  auto sealed = (*first)->Seal("discogs-token");
  ASSERT_TRUE(sealed);
  // The second sealer can open what the first one sealed only if both hold the same key, so this
  // covers the read path against the create path.
  auto again = OpenKeyFile(key.string());
  ASSERT_TRUE(again) << again.error().message();
  auto opened = (*again)->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "discogs-token");
  EXPECT_EQ(contents(key), bytes);
}

TEST_F(KeyFileTest, AnExistingFolderKeepsItsMode) {
  fs::permissions(root_, fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(OpenKeyFile((root_ / "secret.key").string()));
  EXPECT_EQ(modeOf(root_), 0755u);
  EXPECT_EQ(modeOf(root_ / "secret.key"), 0600u);
}

TEST_F(KeyFileTest, TwoKeyFilesHoldDifferentKeys) {
  auto a = OpenKeyFile((root_ / "a.key").string());
  auto b = OpenKeyFile((root_ / "b.key").string());
  ASSERT_TRUE(a && b);
  auto sealed = (*a)->Seal("x");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE((*b)->Open(*sealed));
}

TEST_F(KeyFileTest, RefusesAndKeepsAKeyFileOfTheWrongSize) {
  // 0 and 31 bytes end early and count as too short. 33 and 64 both stop at 33 bytes read, one
  // past a key, and count as too long.
  for (const std::string& bytes :
       {std::string(), std::string(31, 'k'), std::string(33, 'k'), std::string(64, 'k')}) {
    SCOPED_TRACE(bytes.size());
    const fs::path key = root_ / "secret.key";
    write(key, bytes);
    auto opened = OpenKeyFile(key.string());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find(key.string()), std::string::npos)
        << opened.error().message();
    // Never silently replaced: the stored secrets would be lost with it.
    EXPECT_EQ(contents(key), bytes);
  }
}

TEST_F(KeyFileTest, SaysWhetherItMadeTheKey) {
  const fs::path key = root_ / "secret.key";
  bool created = false;
  ASSERT_TRUE(OpenKeyFile(key.string(), &created));
  EXPECT_TRUE(created);
  // created is still true from the first call, so the false below shows that OpenKeyFile resets
  // it.
  ASSERT_TRUE(OpenKeyFile(key.string(), &created));
  EXPECT_FALSE(created);
}

TEST_F(KeyFileTest, RefusesAKeyFileThatGroupOrOthersCanReach) {
  const fs::path key = root_ / "secret.key";
  const std::string bytes(32, 'k');
  // Each mode has a bit within 077, even 0610, where group execute alone leaves 010.
  for (unsigned mode : {0640u, 0604u, 0644u, 0660u, 0620u, 0602u, 0610u}) {
    SCOPED_TRACE(mode);
    write(key, bytes);
    fs::permissions(key, fs::perms(mode), fs::perm_options::replace);
    bool created = true;
    auto opened = OpenKeyFile(key.string(), &created);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(created);
    EXPECT_NE(opened.error().message().find(key.string() + ": mode 0" + fmt::format("{:o}", mode) +
                                            " gives group or others access"),
              std::string::npos)
        << opened.error().message();
    // Left exactly as it was: neither replaced nor quietly tightened.
    EXPECT_EQ(contents(key), bytes);
    EXPECT_EQ(modeOf(key), mode);
  }
  // Owner read is enough, since an existing key is opened read-only: 0400 & 077 is 0.
  for (unsigned mode : {0600u, 0400u}) {
    SCOPED_TRACE(mode);
    write(key, bytes);
    fs::permissions(key, fs::perms(mode), fs::perm_options::replace);
    EXPECT_TRUE(OpenKeyFile(key.string()));
  }
}

TEST_F(KeyFileTest, RefusesWhatIsNotAKeyFile) {
  // A directory can be opened for reading, so it is the regular-file check that refuses it.
  fs::create_directories(root_ / "secret.key");
  EXPECT_FALSE(OpenKeyFile((root_ / "secret.key").string()));
  write(root_ / "target", std::string(32, 'k'));
  // The target would pass as a key file; the link is refused because O_NOFOLLOW makes the open
  // fail, with an error other than ENOENT, so no key is created.
  fs::create_symlink(root_ / "target", root_ / "link.key");
  EXPECT_FALSE(OpenKeyFile((root_ / "link.key").string()));
  EXPECT_FALSE(OpenKeyFile(""));
}

}  // namespace
}  // namespace orvane::secrets
