/*
 * Checks header lists, request query and path lookups, and status phrases against fixed
 * expectations. The header tests compare the raw field list as well as the lookups, so a change in
 * order or spelling shows even when the lookups still agree. The bulk add is held to what
 * one-by-one adding gives, and query parsing runs through a table of raw strings with the pairs
 * they must yield.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/http.h"

namespace orvane::server {

using http::Headers;
using http::Request;
using http::StatusText;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HeadersTest, NamesAreCaseInsensitiveAndValuesKeepOrder) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("content-type", "text/plain");
  h.Add("VARY", "Accept");
  EXPECT_EQ(h.Get("vary"), "Origin");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_TRUE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("X-Missing"), "");
  EXPECT_FALSE(h.Has("X-Missing"));

  h.Set("Vary", "Range");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Range"}));
  // Set replaces in place, keeping the field's position and first spelling.
  EXPECT_EQ(h.fields(), (Pairs{{"Vary", "Range"}, {"content-type", "text/plain"}}));

  // Set appends a name that is not there yet, and Del matches in any case, so the stored
  // "content-type" goes.
  h.Set("X-New", "1");
  h.Del("CONTENT-TYPE");
  EXPECT_EQ(h.fields(), (Pairs{{"Vary", "Range"}, {"X-New", "1"}}));
}

TEST(HeadersTest, AddAllGivesWhatAddingEachFieldGives) {
  // Names repeat in mixed case, next to each other and apart. The third list, added to an empty
  // object, must leave "a", "b", "c" under X-Tag; added to the filled one, "before" comes first.
  const std::vector<Pairs> cases = {
      {},
      {{"Host", "h"}},
      {{"X-Tag", "a"}, {"x-tag", "b"}, {"Accept", "*/*"}, {"X-TAG", "c"}},
      {{"cookie", "a=1"}, {"Cookie", "b=2"}, {"COOKIE", "c=3"}, {"Host", "h"}},
      {{"X-A", "1"}, {"X-a", ""}, {"x-b", "2"}, {"X-B", "3"}, {"x-A", "4"}},
  };
  for (const Pairs& fields : cases) {
    for (bool startsFilled : {false, true}) {
      SCOPED_TRACE(::testing::Message() << fields.size() << " fields, filled " << startsFilled);
      Headers each, all;
      if (startsFilled) {
        for (Headers* h : {&each, &all}) {
          h->Add("x-tag", "before");
          h->Add("Vary", "Origin");
        }
      }
      for (const auto& [name, value] : fields) each.Add(name, value);
      all.AddAll(fields);
      EXPECT_EQ(all.fields(), each.fields());
      EXPECT_EQ(all.Values("X-Tag"), each.Values("X-Tag"));
      EXPECT_EQ(all.Get("x-a"), each.Get("x-a"));
    }
  }
}

TEST(RequestTest, QueryValuesAreDecodedAndMalformedPairsDropped) {
  struct Case {
    std::string rawQuery;
    Pairs want;
  };
  // A pair with a broken escape or a semicolon is dropped alone: of "bad=%zz&ok=1&trunc=%4" only
  // ok stays. The first '=' splits, so "eq=a=b" gives the value "a=b".
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"q=hello+world&x=%2Fpath%3F", {{"q", "hello world"}, {"x", "/path?"}}},
      {"name=caf%C3%A9", {{"name", "caf\xC3\xA9"}}},
      {"flag&empty=&=v", {{"flag", ""}, {"empty", ""}, {"", "v"}}},
      {"a=1&&a=2", {{"a", "1"}, {"a", "2"}}},
      {"bad=%zz&ok=1&trunc=%4", {{"ok", "1"}}},
      {"semi=1;x=2&ok=y", {{"ok", "y"}}},
      {"eq=a=b", {{"eq", "a=b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.QueryValues(), c.want);
  }
}

TEST(RequestTest, QueryValueTakesTheFirstAndHasQuerySeesEmptyValues) {
  Request r;
  r.rawQuery = "limit=10&limit=20&all&sort=title%20asc";
  EXPECT_EQ(r.QueryValue("limit"), "10");
  EXPECT_EQ(r.QueryValue("sort"), "title asc");
  EXPECT_EQ(r.QueryValue("missing"), "");
  // Without '=' the value is empty, which QueryValue alone cannot tell from a missing name.
  EXPECT_TRUE(r.HasQuery("all"));
  EXPECT_FALSE(r.HasQuery("missing"));

  r.pathValues["id"] = "42";
  EXPECT_EQ(r.PathValue("id"), "42");
  EXPECT_EQ(r.PathValue("other"), "");
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(501), "Not Implemented");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace orvane::server
