/*
 * Checks StatusText against a table of registered codes and of codes that must give an empty text,
 * such as 0, -1 and 299.
 */
#include "base/http_status.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

TEST(StatusTextTest, RegisteredCodesAndOthers) {
  const struct {
    int status;
    std::string_view want;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {206, "Partial Content"},
               {302, "Found"},
               {404, "Not Found"},
               {418, "I'm a teapot"},
               {503, "Service Unavailable"},
               {0, ""},
               {299, ""},
               {599, ""},
               {-1, ""}};
  for (const auto& tc : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which code failed.
    SCOPED_TRACE(std::to_string(tc.status));
    EXPECT_EQ(StatusText(tc.status), tc.want);
  }
}

}  // namespace
}  // namespace orvane::base
