/*
 * Checks in two steps how stored link attributes become the list an answer shows. The reading step
 * is tested alone on mixed and non-list values; the cleaning step is run on an in-memory detail
 * whose attributes are then inspected, so no store is needed. Between them the cases tell apart a
 * list that is rewritten, one that is emptied and one that is left untouched.
 */
#include "server/routes/external_links.h"

#include <gtest/gtest.h>

#include <string>

#include "graph/reads/reads.h"

namespace orvane::server {

using routes::attrExternalLinks;
using routes::ensureExternalLinks;

namespace {

// Text that does not parse marks the test as failed but lets it run on with a default value, since
// EXPECT does not stop it.
base::JsonValue parse(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::JsonValue();
}

// The second attribute, "year", is there to show that replacing the links leaves its neighbours
// alone.
graph::EntityDetail detailWithLinks(base::JsonValue links) {
  graph::EntityDetail d;
  d.entity.id = "e1";
  d.entity.attrs["externalLinks"] = std::move(links);
  d.entity.attrs["year"] = 1999;
  return d;
}

TEST(AttrExternalLinksTest, ReadsObjectsOfAList) {
  auto value = parse(R"([
    {"label": "Home", "url": "https://band.com", "provider": "official"},
    "https://not-an-object.com",
    {"label": 7, "url": "https://x.com/band", "extra": true},
    {"label": "No address"},
    null
  ])");
  // Five elements give three records: the bare text and the null are skipped, while the object
  // without a url is kept, because judging addresses is left to the cleaning.
  std::vector<enrich::ExternalLink> want = {
      {"Home", "https://band.com", "official"},
      {"", "https://x.com/band", ""},
      {"No address", "", ""},
  };
  EXPECT_EQ(attrExternalLinks(&value), want);
  for (const char* other : {R"("https://band.com")", R"({"url": "https://band.com"})", "null"}) {
    SCOPED_TRACE(other);
    auto v = parse(other);
    EXPECT_TRUE(attrExternalLinks(&v).empty());
  }
  EXPECT_TRUE(attrExternalLinks(nullptr).empty());
}

TEST(EnsureExternalLinksTest, KeepsTheFirstSixteenCleanedLinks) {
  base::JsonArray links;
  // Twenty distinct links pass the limit by four, so the last one kept is "Site 15"; the slash at
  // the end of each address is gone afterwards, which shows that cleaning ran as well.
  for (int i = 0; i < 20; i++) {
    links.push_back(base::JsonObject{{"label", "Site " + std::to_string(i)},
                                     {"url", "https://site" + std::to_string(i) + ".com/"},
                                     {"provider", "official"}});
  }
  auto d = detailWithLinks(links);
  ensureExternalLinks(&d);
  const auto& got = d.entity.attrs.at("externalLinks").as_array();
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(base::SerializeJson(got[0]),
            R"({"label":"Site 0","url":"https://site0.com","provider":"official"})");
  EXPECT_EQ(got[15].as_object().at("label").as_string(), "Site 15");
  EXPECT_EQ(d.entity.attrs.at("year").as_int64(), 1999);
}

// The key stays with an empty list instead of being removed, because the links read were not empty
// but the cleaned ones are.
TEST(EnsureExternalLinksTest, AllInvalidGivesAnEmptyList) {
  auto d = detailWithLinks(parse(R"([
    {"label": "FTP", "url": "ftp://band.com"},
    {"label": "LAN", "url": "http://192.168.1.2/"},
    {"label": "None"}
  ])"));
  ensureExternalLinks(&d);
  EXPECT_EQ(base::SerializeJson(d.entity.attrs.at("externalLinks")), "[]");
}

TEST(EnsureExternalLinksTest, CleanOrLinklessAttributesStayAsTheyAre) {
  // Already clean: the stored value is kept, members the cleaning would not
  // write included.
  const char* clean =
      R"([{"label":"Discogs","url":"https://www.discogs.com/artist/1","provider":"discogs","note":"kept"}])";
  // Holds no link records: nothing to clean.
  const char* noLinks = R"(["https://band.com", 3])";
  for (const char* stored : {clean, noLinks, R"("https://band.com")", "[]"}) {
    SCOPED_TRACE(stored);
    auto d = detailWithLinks(parse(stored));
    ensureExternalLinks(&d);
    EXPECT_EQ(d.entity.attrs.at("externalLinks"), parse(stored));
  }

  // Relabelled or de-duplicated: replaced.
  auto d = detailWithLinks(parse(R"([
    {"label": "", "url": "HTTPS://WWW.IMDB.COM/name/nm1/", "provider": "IMDB "},
    {"label": "Again", "url": "https://www.imdb.com/name/nm1"}
  ])"));
  // Both addresses clean to the same one, so the first record stays, with its empty label filled
  // in, and "Again" is dropped.
  ensureExternalLinks(&d);
  EXPECT_EQ(base::SerializeJson(d.entity.attrs.at("externalLinks")),
            R"([{"label":"IMDb","url":"https://www.imdb.com/name/nm1","provider":"imdb"}])");

  ensureExternalLinks(nullptr);
  graph::EntityDetail bare;
  ensureExternalLinks(&bare);
  EXPECT_TRUE(bare.entity.attrs.empty());
}

}  // namespace
}  // namespace orvane::server
