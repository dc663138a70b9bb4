/*
 * Runs both escapers over the same inputs, to show where a path segment and a query value differ.
 */
#include "playback/url_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvane::playback {
namespace {

TEST(URLText, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in, segment, query;
  };
  // The UTF-8 bytes C3 A9 are one character but two escapes, since encoding goes by byte.
  const Case cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25", "a+b%2Fc%3Fd%23e%25"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePathSegment(c.in), c.segment);
    EXPECT_EQ(escapeQueryValue(c.in), c.query);
  }
}

}  // namespace
}  // namespace orvane::playback
