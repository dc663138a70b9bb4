// Helpers of the reference index tests: a scratch folder, and the check
// that a failed build left a store's status as it was.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dumpingest/refstore.h"

namespace orvane::dumpingest::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "refindex_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A store whose build failed reports what it reported before the build,
// and the build left no temporary index behind.
inline void ExpectUnchangedAfterFailure(const std::string& indexPath, const Status& got,
                                        const Status& before) {
  EXPECT_FALSE(std::filesystem::exists(indexPath + ".tmp"));
  EXPECT_EQ(got.state, before.state);
  EXPECT_EQ(got.ready, before.ready);
  EXPECT_EQ(got.schema, before.schema);
  EXPECT_EQ(got.sourceVersion, before.sourceVersion);
  EXPECT_EQ(got.rowCounts, before.rowCounts);
  ASSERT_EQ(got.lastBuilt.has_value(), before.lastBuilt.has_value());
  if (got.lastBuilt) {
    EXPECT_EQ(got.lastBuilt->Unix(), before.lastBuilt->Unix());
  }
}

}  // namespace orvane::dumpingest::testing
