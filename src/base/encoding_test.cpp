/*
 * Runs tables of inputs through the hex and percent decoders; a wanted value of nullopt means that
 * the whole text must be refused.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::base {
namespace {

TEST(HexDigitValueTest, DigitsOfEitherCaseAndNothingElse) {
  // '/', ':', '@' and '`' are the ASCII neighbours of the ranges '0' to '9', 'A' to 'F' and 'a' to
  // 'f', so they catch a bound that is off by one.
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
               {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(1, tc.c));
    EXPECT_EQ(HexDigitValue(tc.c), tc.want);
  }
}

TEST(DecodeHexTest, PairsOfDigitsOrNothing) {
  // The NUL byte is built with a count, since a plain literal would end there. "414" must fail
  // although its first pair is good.
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},          {"41", std::string("A")}, {"0aFf", std::string("\x0a\xff")},
      {"00", std::string(1, '\0')}, {"4", std::nullopt},      {"414", std::nullopt},
      {"4g", std::nullopt},         {" 41", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(DecodeHex(tc.in), tc.want);
  }
}

TEST(PercentDecodeTest, EscapesPlusAndBadEscapes) {
  const PercentDecoding strict{};
  const PercentDecoding form{.plusIsSpace = true};
  // plusIsSpace stays off here, so in "100%+%41" the first '%' and the '+' are kept and only "%41"
  // is decoded, giving "100%+A".
  const PercentDecoding lenient{.keepBadEscapes = true};
  const struct {
    std::string in;
    PercentDecoding how;
    std::optional<std::string> want;
  } cases[] = {
      {"", strict, std::string()},
      {"a%2fb%2Fc", strict, std::string("a/b/c")},
      {"%00x", strict, std::string("\0x", 2)},
      {"%C3%A9", strict, std::string("é")},
      {"a+b", strict, std::string("a+b")},
      {"a+b%2B", form, std::string("a b+")},
      {"%", strict, std::nullopt},
      {"%4", strict, std::nullopt},
      {"x%4g", strict, std::nullopt},
      {"%zz%41", form, std::nullopt},
      {"%", lenient, std::string("%")},
      {"%4", lenient, std::string("%4")},
      {"%%41", lenient, std::string("%A")},
      {"100%+%41", lenient, std::string("100%+A")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(PercentDecode(tc.in, tc.how), tc.want);
  }
}

}  // namespace
}  // namespace orvane::base
