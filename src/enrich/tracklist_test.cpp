/*
 * Checks the JSON text of single entries, the round trip of a list through an attribute map, and
 * the attribute forms that give no tracklist. The round trip is done twice, once with the value as
 * built and once after serializing and parsing it.
 */
#include "enrich/tracklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::enrich {
namespace {

TEST(TracklistTest, JsonFormAndItsRoundTrip) {
  const std::vector<MBTracklistEntry> entries = {
      {.disc = 1, .pos = 2, .title = "Two", .lengthMs = 200000, .recMbid = "r2"},
      {.disc = 2,
       .pos = 1,
       .title = "Other",
       .lengthMs = 0,
       .recMbid = "9",
       .provider = "deezer.track"}};
  // The whole text is compared, so the member names and their order are fixed here, as is the
  // absence of "provider" when it is empty.
  EXPECT_EQ(base::ToJSON(entries[0]), R"({"disc":1,"pos":2,"title":"Two","ms":200000,"rid":"r2"})");
  EXPECT_EQ(base::ToJSON(entries[1]),
            R"({"disc":2,"pos":1,"title":"Other","ms":0,"rid":"9","provider":"deezer.track"})");

  base::JsonObject attrs;
  attrs[kTracklistAttr] = tracklistValue(entries);
  EXPECT_EQ(tracklistFromAttrs(attrs), entries);
  // The same list read back from stored JSON text.
  auto stored = base::ParseJson(base::SerializeJson(attrs[kTracklistAttr]));
  // An assertion, because stored is dereferenced below.
  ASSERT_TRUE(stored);
  base::JsonObject again;
  again[kTracklistAttr] = *stored;
  EXPECT_EQ(tracklistFromAttrs(again), entries);
}

TEST(TracklistTest, WhatReadsAsNoTracklist) {
  // In the sixth row a valid entry comes before "x", yet the result must be empty: a list is read
  // whole or not at all.
  const char* cases[] = {
      R"({})",
      R"({"mbTracklist":null})",
      R"({"mbTracklist":[]})",
      R"({"mbTracklist":"1-1"})",
      R"({"mbTracklist":{"disc":1}})",
      R"({"mbTracklist":[{"disc":1,"pos":1,"rid":"a"},"x"]})",
      R"({"mbTracklist":[{"disc":"one","pos":1}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto v = base::ParseJson(text);
    ASSERT_TRUE(v);
    EXPECT_TRUE(tracklistFromAttrs(v->get_object()).empty());
  }
}

}  // namespace
}  // namespace orvane::enrich
