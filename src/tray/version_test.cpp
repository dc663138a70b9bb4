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

}  // namespace
}  // namespace orvane::tray
