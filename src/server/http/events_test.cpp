/*
 * Checks that access tokens are cut out of plain text and out of a whole formatted event.
 */
#include "server/http/events.h"

#include <gtest/gtest.h>

namespace orvane::server {

using http::formatEvent;
using http::redactAccessTokens;

namespace {

// A value ends at "&" or a space, and the text around it stays. With nothing after the "=" there
// is no value to replace, so that text comes back unchanged.
TEST(Events, AccessTokensNeverReachTheLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/stream/e1?access_token=abc123", "/stream/e1?access_token=[redacted]"},
      {"/p?a=1&access_token=abc&b=2", "/p?a=1&access_token=[redacted]&b=2"},
      {"x access_token=t1 y access_token=t2",
       "x access_token=[redacted] y access_token=[redacted]"},
      {"no token here", "no token here"},
      {"access_token=", "access_token="},
  };
  for (const auto& c : cases) EXPECT_EQ(redactAccessTokens(c.in), c.want) << c.in;

  // Redaction runs over the finished JSON text, so a token inside any field is caught.
  base::JsonObject fields;
  fields["message"] = "GET http://nas:8770/stream/e1?access_token=s3cret failed";
  const std::string line = formatEvent("playback_client", std::move(fields));
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(line.find("access_token=[redacted]"), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane::server
