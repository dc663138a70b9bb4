/*
 * Pins down both base64 decoders with tables of input and expected result, where nullopt means the
 * text must be refused. The URL-safe encoder is also checked by a round trip through its decoder.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::base {
namespace {

// The refused rows cover leftover bits ("YR==", "YWJ="), missing or excess padding, padding before
// the end, a space and a URL-safe character.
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

TEST(Base64Test, URLSafeWithoutPadding) {
  // Every byte value, so both alphabet ends ("-" and "_") appear.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  // The lengths reach each remainder modulo 3, and so each size of final group, as well as the
  // empty input.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 256}) {
    SCOPED_TRACE(n);
    std::string bytes = all.substr(0, n);
    std::string text = EncodeBase64URL(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(DecodeBase64URLStrict(text), bytes);
  }
  // The bits 111110 111111 1111, filled up with 00, are 62, 63 and 60: '-', '_' and '8'.
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");

  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xfb\xff"},
      {"YQ==", std::nullopt},  // padding
      {"YWI=", std::nullopt},
      {"YR", std::nullopt},  // bits beyond the last byte
      {"YWJ", std::nullopt},
      {"Y", std::nullopt},  // a lone character holds no byte
      {"YWJjZ", std::nullopt},
      {"+/8", std::nullopt},  // the standard alphabet's last two
      {"YW\nJj", std::nullopt},
      {"YW Jj", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeBase64URLStrict(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvane::base
