#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::base {
namespace {

TEST(Base64Test, StrictDecoding) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YW\r\nJj", "abc"},
      {"YR==", std::nullopt},
      {"YWJ=", std::nullopt},
      {"YQ", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW Jj", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::DecodeBase64Strict(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
