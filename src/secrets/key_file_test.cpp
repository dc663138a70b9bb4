#include "secrets/key_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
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

TEST_F(KeyFileTest, RefusesWhatIsNotAKeyFile) {
  fs::create_directories(root_ / "secret.key");
  EXPECT_FALSE(OpenKeyFile((root_ / "secret.key").string()));
  write(root_ / "target", std::string(32, 'k'));
  fs::create_symlink(root_ / "target", root_ / "link.key");
  EXPECT_FALSE(OpenKeyFile((root_ / "link.key").string()));
  EXPECT_FALSE(OpenKeyFile(""));
}

}  // namespace
}  // namespace orvane::secrets
