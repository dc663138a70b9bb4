#include "testsupport/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::testsupport {
namespace paths_test {
namespace {

namespace fs = std::filesystem;

class SourceDirAboveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path make(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

// A build folder inside the clone, one outside it (found through its
// cache), and a binary under neither.
TEST_F(SourceDirAboveTest, FindsTheTreeTheBuildWasConfiguredFrom) {
  write("clone/CMakeLists.txt", "");
  make("clone/testdata");
  EXPECT_EQ(SourceDirAbove(make("clone/build-x/src/pkg")), root_ / "clone");

  write("out/build/CMakeCache.txt",
        "# cache\nCMAKE_HOME_DIRECTORY:INTERNAL=" + (root_ / "clone").string() + "\nX:BOOL=ON\n");
  EXPECT_EQ(SourceDirAbove(make("out/build/src/pkg")), root_ / "clone");

  // A folder with testdata/ but no CMakeLists.txt is no source tree.
  make("stray/testdata");
  EXPECT_EQ(SourceDirAbove(make("stray/bin")).string().find(root_.string()), std::string::npos);
}

// The tests' own data: ctest names it, and the tree found from the binary
// holds the same folder.
TEST(TestdataDirTest, NamesTheSourceTreesTestdata) {
  EXPECT_TRUE(fs::exists(Testdata("tunnel/fake-cloudflared.sh"))) << TestdataDir();
  EXPECT_TRUE(fs::exists(SourceDir() / "web/index.html")) << SourceDir();
  const fs::path found = SourceDirAbove(ExecutableDir());
  ASSERT_FALSE(found.empty()) << ExecutableDir();
  EXPECT_TRUE(fs::equivalent(found / "testdata", TestdataDir()));
}

}  // namespace
}  // namespace paths_test
}  // namespace orvane::testsupport
