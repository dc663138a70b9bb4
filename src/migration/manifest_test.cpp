#include "migration/manifest.h"

#include <gtest/gtest.h>

namespace orvane::migration {
namespace {

TEST(ManifestTest, DefaultsAreEmpty) {
  Manifest m;
  EXPECT_EQ(m.schemaVersion, 0);
  EXPECT_TRUE(m.snapshotAt.IsZero());
}

}  // namespace
}  // namespace orvane::migration
