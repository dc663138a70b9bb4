#include "tray/version.h"

#include <gtest/gtest.h>

#include "selfupdate/selfupdate.h"

namespace orvane::tray {
namespace {

// The tray judges a server's -version answer by the rule the server's
// self-update uses to tell a release from a development build.
TEST(VersionTest, ReleaseRuleAgreesWithSelfUpdate) {
  struct Case {
    const char* text;
    bool release;
  } cases[] = {
      {"0.1.0", true},
      {"1", true},
      {"v2.0", true},
      {" 3.4 ", true},
      {"-0.1", true},
      {"+1.2", true},
      {"dev", false},
      {"", false},
      {"0.1.0-dirty", false},
      {"1.-1", false},
      {"1.2.x", false},
      {"v", false},
      {"vv1", false},
      {"1..2", false},
      {"1.", false},
      {".1", false},
      {"V1.0", false},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"1 .2", false},
      {"\t1.2\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isReleaseVersion(c.text), c.release);
    EXPECT_EQ(selfupdate::IsReleaseVersion(c.text), c.release);
  }
}

// Staged versions are plain digits and dots: no "v", blank, sign or suffix.
TEST(VersionTest, StagedVersionRule) {
  struct Case {
    const char* text;
    std::vector<uint64_t> want;  // empty: not a staged version
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"10", {10}},
      {"0.01", {0, 1}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616", {}},
      {"v1.2", {}},
      {"1.2-beta", {}},
      {"1..2", {}},
      {"1.", {}},
      {"", {}},
      {" 1.2", {}},
      {"+1", {}},
      {"1.2a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseStagedVersion(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(VersionTest, ComparesNumbersWithMissingComponentsAsZero) {
  struct Case {
    std::vector<uint64_t> a, b;
    int want;
  } cases[] = {
      {{1, 10, 0}, {1, 9, 9}, 1},
      {{1, 2}, {1, 2, 0}, 0},
      {{1, 2, 0, 1}, {1, 2}, 1},
      {{0, 9}, {1}, -1},
      {{18446744073709551615ull}, {18446744073709551614ull}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace orvane::tray
