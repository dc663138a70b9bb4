#include "mediaproviders/page_anchors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enrich/provider_helpers.h"
#include "enrich/schema.h"

namespace orvane::mediaproviders {
namespace {
namespace anchors_test {

using Anchors = std::vector<std::pair<std::string, std::string>>;

Anchors read(std::string_view body, const std::function<bool(std::string_view)>& wanted) {
  Anchors out;
  forEachPageAnchor(body, wanted, [&](const PageAnchor& a) {
    out.emplace_back(a.href, a.inner);
    return true;
  });
  return out;
}

// The anchor pattern with the address part addressPattern.
std::unique_ptr<const re2::RE2> anchorPattern(const std::string& addressPattern) {
  return std::unique_ptr<const re2::RE2>(enrich::compilePagePattern(
      (R"re((?is)<a\b[^>]*href\s*=\s*["'])re" + addressPattern + R"re(["'][^>]*>(.*?)</a>)re")
          .c_str()));
}

// What re finds in body, each match consumed before the next search.
Anchors matched(std::string_view body, const re2::RE2& re) {
  Anchors out;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece href, inner;
  while (RE2::FindAndConsume(&input, re, &href, &inner)) {
    out.emplace_back(std::string(href.data(), href.size()), std::string(inner.data(), inner.size()));
  }
  return out;
}

// Pieces of pages that lead the reader astray: tags and attributes in
// capitals, several "href" in one tag, addresses across a ">", quotes of
// the other kind, anchors without a close, look-alike tags, references.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> all = {
      R"(<a href="/t/1/">One</a>)",
      R"(<A HREF='/T/2'>Two</A>)",
      R"(<a href="/t/3/" data-href="/x/3">Three</a>)",
      R"(<a href="/x/4" data-href="/t/4/">Four</a>)",
      R"(<a  href = "/t/5/"  class=x>Fi<b>ve</b></a>)",
      "<a\nhref=\"/t/6/\"\n>Six</a >",
      R"(<abbr href="/t/7/">Seven</abbr>)",
      R"(<a-x href="/t/8/">Eight</a>)",
      R"(<a href="/y>/t/9/">Nine</a>)",
      R"(<a href="/t/10/'>Ten</a>)",
      R"(<a href='/t/11/"x'>Eleven</a>)",
      R"(<a href="/t/12/">Twelve <a href="/t/13/">Thirteen</a>)",
      R"(<a href=/t/14/>Fourteen</a>)",
      R"(<a href="">Empty</a>)",
      R"(<a title="<a href='/t/15/'>">Fifteen</a>)",
      R"(<a href="/t/16/">&#83;ixteen &amp; more</a>)",
      R"(<a href="/t/17/>Seventeen</a>)",
      R"(<a href="/t/18/">Eighteen)",
      R"(<a href="/t/19/" )",
      R"(<a)",
      R"(</a>)",
      R"(<p>plain</p>)",
      "<a href=\"/t/20/\">\xff\xfeT\xc3\xa9</a>",
  };
  return all;
}

TEST(PageAnchorsTest, ReadsWhatTheAnchorPatternMatches) {
  const std::vector<std::pair<std::function<bool(std::string_view)>, std::string>> shapes = {
      {[](std::string_view) { return true; }, R"re(([^"']*))re"},
      {[](std::string_view h) { return findFolded(h, "/t/") != std::string_view::npos; },
       R"re(([^"']*/t/[^"']*))re"},
  };
  // Every piece alone, and every ordered pair and triple of pieces.
  std::vector<std::string> bodies;
  const auto& p = pieces();
  for (const auto& a : p) {
    bodies.push_back(a);
    for (const auto& b : p) {
      bodies.push_back(a + b);
      for (const auto& c : p) bodies.push_back(a + b + c);
    }
  }
  for (const auto& [wanted, address] : shapes) {
    const auto re = anchorPattern(address);
    for (const auto& body : bodies) {
      ASSERT_EQ(read(body, wanted), matched(body, *re)) << address << " over " << body;
    }
  }
}

TEST(PageAnchorsTest, FoldedSearchAndTitleKeys) {
  EXPECT_EQ(findFolded("/A/Title/TT1", "/title/tt"), 2u);
  EXPECT_EQ(findFolded("/title/tt1/title/tt2", "/title/tt", 1), 10u);
  EXPECT_EQ(findFolded("/titl", "/title/"), std::string_view::npos);
  struct Case {
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"  Star   Harbour!! ", "star harbour"},
      {"Star<b>Harbour</b>", "star harbour"},
      {"&#83;tar &amp; Harbour", "star harbour"},
      {"Star\xc2\xa0Harbour", "star harbour"},
      {"<img src=x.png>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(anchorTitleKey(c.html), c.want);
    EXPECT_EQ(anchorTitleKey(c.html), enrich::normalizeTitle(enrich::cleanHTMLText(c.html)));
  }
}

}  // namespace anchors_test
}  // namespace
}  // namespace orvane::mediaproviders
