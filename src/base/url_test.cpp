/*
 * Checks the URL wrapper through its public names only: the parts of parsed texts, resolution and
 * changes, and query pairs. Expected values are literal texts, so they also fix which accessors
 * keep escapes and which decode them.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::base {
namespace {

TEST(UrlTest, PartsOfParsedTexts) {
  // Parsing keeps the text as written: "HTTPS" stays in capitals and only the decoded host turns
  // %41 into "A". A port that is just ":" reads as "", and a file URL has an empty host that still
  // counts as a name.
  const struct {
    std::string text;
    bool reference;  // parsed as a reference rather than a URI
    std::string scheme, encodedHost, host, port, encodedPath, path, query;
    UrlHostKind kind;
    bool userinfo, fragment;
  } cases[] = {
      {"HTTPS://Ex%41mple.org:8443/a%20b?x=1#top", false, "HTTPS", "Ex%41mple.org", "ExAmple.org",
       "8443", "/a%20b", "/a b", "x=1", UrlHostKind::kName, false, true},
      {"http://u@[::1]/", false, "http", "[::1]", "[::1]", "", "/", "/", "", UrlHostKind::kIPv6,
       true, false},
      {"http://10.0.0.1:/", false, "http", "10.0.0.1", "10.0.0.1", "", "/", "/", "",
       UrlHostKind::kIPv4, false, false},
      {"file:///srv/x.nfo", false, "file", "", "", "", "/srv/x.nfo", "/srv/x.nfo", "",
       UrlHostKind::kName, false, false},
      {"/wiki/A_b?c", true, "", "", "", "", "/wiki/A_b", "/wiki/A_b", "c", UrlHostKind::kNone,
       false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto u = tc.reference ? Url::ParseReference(tc.text) : Url::Parse(tc.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Text(), tc.text);
    EXPECT_EQ(u->Scheme(), tc.scheme);
    EXPECT_EQ(u->EncodedHost(), tc.encodedHost);
    EXPECT_EQ(u->Host(), tc.host);
    EXPECT_EQ(u->Port(), tc.port);
    EXPECT_EQ(u->EncodedPath(), tc.encodedPath);
    EXPECT_EQ(u->Path(), tc.path);
    EXPECT_EQ(u->EncodedQuery(), tc.query);
    EXPECT_EQ(u->HostKind(), tc.kind);
    EXPECT_EQ(u->HasUserinfo(), tc.userinfo);
    EXPECT_EQ(u->HasFragment(), tc.fragment);
  }
  // The host keeps its written form "0:0::1", while HostIPv6 shortens the address to "::1".
  auto v6 = Url::Parse("http://[0:0::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->HostIPv6(), "::1");
  EXPECT_EQ(v6->PortNumber(), 8080);
  EXPECT_EQ(v6->EncodedHostAndPort(), "[0:0::1]:8080");

  // In order: no text, no scheme, a raw space in the host, and an escape that is not hexadecimal.
  for (std::string_view bad : {"", "no scheme", "http://a b/", "http://x/%zz"}) {
    SCOPED_TRACE(bad);
    auto u = Url::Parse(bad);
    ASSERT_FALSE(u);
    EXPECT_FALSE(u.error().message().empty());
  }
  EXPECT_FALSE(Url::ParseAbsolute("https://x/#f"));
  // Origin form starts with a path, so a full URI is refused.
  EXPECT_FALSE(Url::ParseTarget("http://x/"));
}

TEST(UrlTest, ResolveAndChange) {
  auto base = Url::Parse("https://a.example/x/y?q");
  auto ref = Url::ParseReference("../z#f");
  ASSERT_TRUE(base && ref);
  auto joined = Url::Resolve(*base, *ref);
  ASSERT_TRUE(joined);
  // "../z" replaces the last segment "y" and then climbs out of "/x/", giving "/z". The base's
  // query is dropped and the fragment comes from the reference.
  EXPECT_EQ(joined->Text(), "https://a.example/z#f");

  Url u = *joined;
  u.SetScheme("http");
  u.SetEncodedHost("b.example");
  u.SetEncodedPath("/z.sig");
  u.RemoveFragment();
  EXPECT_EQ(u.Text(), "http://b.example/z.sig");
  EXPECT_EQ(joined->Text(), "https://a.example/z#f");  // the copy is its own
}

TEST(ParseQueryTest, PairsDecodedWithPlusAsSpace) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty text is valid and gives an empty list, unlike malformed text, which gives nullopt.
  // Repeated names are kept as separate pairs in their order, and a raw space is refused even
  // though "+" stands for one.
  const struct {
    std::string text;
    std::optional<Pairs> want;
  } cases[] = {
      {"", Pairs{}},
      {"a=1&b", Pairs{{"a", "1"}, {"b", ""}}},
      {"q=a+b%2Bc&q=%41", Pairs{{"q", "a b+c"}, {"q", "A"}}},
      {"x=%zz", std::nullopt},
      {"x=a b", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseQuery(tc.text), tc.want);
  }
}

}  // namespace
}  // namespace orvane::base
