#include "base/html_entities.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(HTMLEntitiesTest, NamedReferencesOfTheWholeList) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&AMP;&QUOT;", "&\""},  // the capitalised aliases
      {"&eacute;&Eacute;", "\xC3\xA9\xC3\x89"},
      {"&hellip;&mdash;&rsquo;", "\xE2\x80\xA6\xE2\x80\x94\xE2\x80\x99"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},  // the longest name
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},            // two code points
      {"&fjlig;", "fj"},
      {"&ThickSpace;", "\xE2\x81\x9F\xE2\x80\x8A"},
      {"&nbsp;", "\xC2\xA0"},
      {"&Nbsp;&amp", "&Nbsp;&amp"},  // names are case-sensitive and need their ";"
      {"&#34;&#x22;&#X27;", "\"\"'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UnescapeHTML(c.in), c.want);
  }
  EXPECT_EQ(LookupHTMLEntity("unknownname").first, 0U);
  EXPECT_EQ(LookupHTMLEntity("zwnj").first, 0x200CU);
  EXPECT_EQ(LookupHTMLEntity("AElig").first, 0xC6U);  // the first row of the table
}

}  // namespace
}  // namespace orvane::base
