#include "graph/testing/test_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/paths.h"

namespace orvane::graph {
namespace test_store_test {
namespace {

namespace fs = std::filesystem;

// Run by the case below in processes of their own.
TEST(TestStoreTest, DISABLED_OpensANewCatalogue) {
  std::string dir = (fs::temp_directory_path() / "orvane-test-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto store = OpenTestStore(dir + "/library.db");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE((*store)->Close());
  fs::remove_all(dir);
}

// The exit status of this binary running the case above with cache as the
// test cache.
int runChild(const std::string& cache) {
  const std::string binary = (testsupport::ExecutableDir() / "orvane_graph_test").string();
  const std::string env = "ORVANE_TEST_CACHE_DIR=" + cache;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(const_cast<char*>(env.c_str()));
    ::unsetenv("ORVANE_CASE_RESULTS");
    ::unsetenv("ORVANE_CASE_OUTPUT");
    ::execl(binary.c_str(), binary.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=TestStoreTest.DISABLED_OpensANewCatalogue",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<fs::path> templatesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "catalogues", ec)) out.push_back(e.path());
  return out;
}

// The first process of the binary leaves its migrated template in the test
// cache; the next copies it rather than migrating again.
TEST(TestStoreTest, TheBinarysProcessesShareOneTemplateThroughTheTestCache) {
  std::string cache = (fs::temp_directory_path() / "orvane-test-cache-XXXXXX").string();
  ASSERT_NE(::mkdtemp(cache.data()), nullptr);
  ASSERT_EQ(runChild(cache), 0);
  const std::vector<fs::path> first = templatesIn(cache);
  ASSERT_EQ(first.size(), 1u);
  const auto made = fs::last_write_time(first[0]);
  ASSERT_EQ(runChild(cache), 0);
  const std::vector<fs::path> second = templatesIn(cache);
  ASSERT_EQ(second, first);
  EXPECT_EQ(fs::last_write_time(second[0]), made);
  fs::remove_all(cache);
}

}  // namespace
}  // namespace test_store_test
}  // namespace orvane::graph
