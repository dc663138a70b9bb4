/*
 * Checks CleanSlashPath against a table of exact results for relative, rooted and empty paths.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(PathTest, CleanSlashPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"Album/CD 1/../CD 2", "Album/CD 2"},
  };
  // Rows cover both fates of "..": "a/../b" pops a, while "../a" has nothing to pop and keeps it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanSlashPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
