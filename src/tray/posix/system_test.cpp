#include "tray/posix/system.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::tray::posix {
namespace system_test {

TEST(PosixSystemTest, ReportsThisProcess) {
  PosixSystem sys;
  // Larger than one getrandom call gives without blocking (256 bytes).
  std::array<uint8_t, 600> a{};
  std::array<uint8_t, 600> b{};
  ASSERT_TRUE(sys.randomBytes(a));
  ASSERT_TRUE(sys.randomBytes(b));
  EXPECT_NE(a, b);
  // The tail is filled too, not only the first call's share.
  EXPECT_FALSE(std::all_of(a.end() - 32, a.end(), [](uint8_t v) { return v == 0; }));

  EXPECT_EQ(sys.processId(), static_cast<uint32_t>(::getpid()));

  ::setenv("TRAY_POSIX_SYSTEM_TEST", "a=b", 1);
  EXPECT_THAT(sys.environment(), ::testing::Contains("TRAY_POSIX_SYSTEM_TEST=a=b"));
  ::unsetenv("TRAY_POSIX_SYSTEM_TEST");
}

}  // namespace system_test
}  // namespace orvane::tray::posix
