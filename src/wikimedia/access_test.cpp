/*
 * Checks the claim readers and identifier checks directly on small JSON texts, and the fetchers
 * against a fake service that answers by path and query and records what it was sent. The reader
 * tests build their claims through the real entity decoder, so decoding and reading are covered
 * together. The fetch tests take a provider from the fake, run one call and then compare the
 * returned error or value with the recorded requests. Where one fake serves several runs whose
 * requests are counted, its record is cleared in between.
 */
#include "wikimedia/access.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "wikimedia/commons.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::wikimedia {
namespace {

using testing::FakeRoute;
using testing::FakeWikimedia;
using testing::paddedJSON;

// Any small JSON object; pad is the member the padded bodies carry.
struct anyDoc {
  std::string pad;
};
// The provider's fetchers are templates over the output type, so this overload next to anyDoc is
// what lets them decode into it. Several routes answer "{}", so a missing pad has to pass without
// an error.
base::Error ReadJSON(const base::JsonValue& v, anyDoc& out) {
  if (!v.is_object()) return base::Error::New("not an object");
  return base::ReadMember(v.get_object(), "pad", out.pad);
}

// Trailing slashes of the origins are dropped.
wikiProvider providerFor(const FakeWikimedia& fake) {
  wikiProvider p = fake.provider();
  // Wikipedia gets one extra slash, Commons two, and Wikidata keeps its origin as it is. A fetcher
  // that removed just one slash would ask Commons for "//exact" instead of "/exact".
  p.baseURL += "/";
  p.commonsBase += "//";
  return p;
}

// Takes a whole entity document and returns its claims of "P1", so a test must file its statements
// under that property or it gets an empty list. The result is a copy, because claimsOf returns a
// reference into the local entity.
wikidataClaims claimsFrom(std::string_view json) {
  wikidataEntity e;
  auto v = base::ParseJson(json);
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(ReadJSON(*v, e));
  return e.claimsOf("P1");
}

TEST(WikiEscapingTest, CommonsImageURL) {
  EXPECT_EQ(commonsImageURL("Night Songs poster.jpg"),
            "https://commons.wikimedia.org/wiki/Special:FilePath/Night_Songs_poster.jpg?width=1600");
  EXPECT_EQ(commonsImageURL("   "), "");
}

TEST(WikiIdentifierTest, OnlyTheServicesShapeIsKept) {
  struct Case {
    std::string_view in;
    bool item;
    std::string_view imdb;
    std::string_view mbid;
  };
  // Each row goes through all three checks, so an identifier of one service must also be refused
  // by the others. "Q42|Q1" matters because "|" joins identifiers in a label request. The last
  // UUID row has 36 characters, four hyphens and 32 hexadecimal digits, but the hyphens are in the
  // wrong places, so counting alone would not refuse it.
  const Case cases[] = {
      {"Q42", true, "", ""},
      {"Q0", false, "", ""},
      {"Q042", false, "", ""},
      {"q42", false, "", ""},
      {"Q", false, "", ""},
      {"Q42|Q1", false, "", ""},
      {"P31", false, "", ""},
      {"tt0112345", false, "tt0112345", ""},
      {"tt", false, "", ""},
      {"tt12/../x", false, "", ""},
      {" tt1", false, "", ""},
      {"nm0000001", false, "", ""},
      {"5B11F4CE-A62D-471E-81FC-A69A8278C7DA", false, "", "5b11f4ce-a62d-471e-81fc-a69a8278c7da"},
      {"5b11f4ce-a62d-471e-81fc-a69a8278c7d", false, "", ""},
      {"5b11f4ce-a62d-471e-81fc-a69a8278c7dg", false, "", ""},
      {"5b11f4cea62d-471e-81fc-a69a8278c7da-", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isWikidataItemID(c.in), c.item);
    EXPECT_EQ(imdbTitleID(c.in), c.imdb);
    EXPECT_EQ(musicBrainzID(c.in), c.mbid);
  }
  EXPECT_EQ(imdbNameID("nm0000001"), "nm0000001");
  // The checks neither trim nor change case for IMDb identifiers: "nm1 " and "NM1" are refused,
  // whereas a MusicBrainz identifier in upper case is accepted and lowered.
  for (std::string_view bad : {"nm", "tt0112345", "nm1 ", "nm1x", "NM1"}) {
    EXPECT_EQ(imdbNameID(bad), "") << bad;
  }
}

TEST(WikidataReadersTest, ClaimReaders) {
  auto strings = claimsFrom(R"({"claims":{"P1":[
    {"mainsnak":{"datavalue":{"value":" a.jpg "}}},
    {"mainsnak":{"datavalue":{"value":"A.JPG"}}},
    {"mainsnak":{"datavalue":{"value":7}}},
    {"mainsnak":{"snaktype":"novalue"}},
    {"mainsnak":{"datavalue":{"value":"b.jpg"}}}]}})");
  // "A.JPG" repeats the trimmed "a.jpg" when case is ignored, and the first spelling stays. The
  // number and the statement without a value are skipped without ending the reading.
  EXPECT_EQ(wikidataStringClaims(strings), (std::vector<std::string>{"a.jpg", "b.jpg"}));

  auto times = claimsFrom(R"({"claims":{"P1":[
    {"mainsnak":{"datavalue":{"value":"+1999"}}},
    {"mainsnak":{"datavalue":{"value":{"time":"+19"}}}},
    {"mainsnak":{"datavalue":{"value":{"time":" +1999-00-00T00:00:00Z "}}}}]}})");
  // The bare text "+1999" is no object, and "+19" leaves two characters, too few for a year, so
  // the third claim is used. It must be trimmed before the "+" is removed, since a space comes
  // first. The zero month and day stay in the result.
  EXPECT_EQ(firstWikidataTime(times), "1999-00-00");
  // Without its "+" the value "2001-05" has 7 characters, fewer than the 10 of a full date, so
  // only the year is returned.
  EXPECT_EQ(firstWikidataTime(claimsFrom(R"({"claims":{"P1":[
    {"mainsnak":{"datavalue":{"value":{"time":"+2001-05"}}}}]}})")),
            "2001");
  EXPECT_EQ(firstWikidataTime({}), "");

  auto items = claimsFrom(R"({"claims":{"P1":[
    {"mainsnak":{"datavalue":{"value":{"id":" Q5 "}}}},
    {"mainsnak":{"datavalue":{"value":{"numeric-id":42}}}},
    {"mainsnak":{"datavalue":{"value":{"numeric-id":0}}}},
    {"mainsnak":{"datavalue":{"value":{"id":"Q5"}}}},
    {"mainsnak":{"datavalue":{"value":{"id":"Q007"}}}},
    {"mainsnak":{"datavalue":{"value":"Q9"}}},
    {"mainsnak":{"datavalue":{"value":{"id":"Q8"}}}}]}})");
  EXPECT_EQ(wikidataEntityClaims(items, 0), (std::vector<std::string>{"Q5", "Q42", "Q8"}));
  // The limit counts accepted identifiers, in claim order: Q5 and the Q42 made from "numeric-id"
  // fill it.
  EXPECT_EQ(wikidataEntityClaims(items, 2), (std::vector<std::string>{"Q5", "Q42"}));
  // This reader ignores "numeric-id", so Q42 is absent here.
  EXPECT_EQ(wikidataEntityIDClaims(items), (std::vector<std::string>{"Q5", "Q8"}));

  std::string many = R"({"claims":{"P1":[)";
  // Sixty distinct items against a limit of 0 show that the default of 50 applies, not an
  // unlimited list.
  for (int i = 1; i <= 60; ++i) {
    many += (i > 1 ? "," : "") + std::string(R"({"mainsnak":{"datavalue":{"value":{"numeric-id":)") +
            std::to_string(i) + "}}}}";
  }
  many += "]}}";
  EXPECT_EQ(wikidataEntityClaims(claimsFrom(many), 0).size(), 50u);

  // Upper-casing has to come before the shape check, which refuses "q42"; it also makes " q42 "
  // and "Q42" the same entry.
  EXPECT_EQ(uniqueEntityIDs({" q42 ", "P31", "", "Q42", "Q7", "Q0"}),
            (std::vector<std::string>{"Q42", "Q7"}));
  // Labels are compared ignoring case, so two items labelled "Drama" and "drama" give one entry
  // with the first spelling.
  EXPECT_EQ(labelsForIDs({"Q1", "Q2", "Q3", "Q4"},
                         {{"Q1", " Drama "}, {"Q2", "drama"}, {"Q3", " "}, {"Q4", "Comedy"}}),
            (std::vector<std::string>{"Drama", "Comedy"}));

  std::map<std::string, wikidataLangValue> values{{"de", {"de", " Schlager "}},
                                                  {"en", {"en", "  "}}};
  EXPECT_EQ(wikidataEnglishValue(values), "Schlager");
  values["en"].value = " Pop ";
  EXPECT_EQ(wikidataEnglishValue(values), "Pop");
  EXPECT_EQ(wikidataEnglishValue({}), "");
}

TEST(WikidataReadersTest, EntityDocumentAcceptsEmptyListsForEmptyMaps) {
  wikidataEntityData doc;
  ASSERT_FALSE(base::FromJSON(
      R"({"entities":{"Q1":{"labels":[],"descriptions":[],"claims":[],"sitelinks":{"enwiki":{"title":"One"}}}}})",
      doc));
  ASSERT_EQ(doc.entities.count("Q1"), 1u);
  EXPECT_TRUE(doc.entities["Q1"].claims.empty());
  EXPECT_EQ(doc.entities["Q1"].sitelinks["enwiki"].title, "One");
  // An object is refused where a property's list of claims belongs; the leniency for empty maps
  // works only in the other direction, with a list in place of a map.
  EXPECT_TRUE(base::FromJSON(R"({"entities":{"Q1":{"claims":{"P31":{}}}}})", doc));
}

TEST(WikiFetchTest, BodyLimitsStatusesAndHeaders) {
  FakeWikimedia fake({
      {"/exact", {}, "", paddedJSON(kWikiMaxBytes)},
      {"/over", {}, "", paddedJSON(kWikiMaxBytes + 1)},
      {"/gone", {}, "", "{}", 404},
      {"/broken", {}, "", "{\"pad\":"},
  });
  auto p = providerFor(fake);
  struct Case {
    std::string path;
    std::string want;  // the error's message; empty: decoded
  };
  const Case cases[] = {
      {"/exact", ""},
      {"/over", "response too large"},
      {"/gone", "http status 404"},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    for (std::string_view service : {"wikipedia", "wikidata", "commons"}) {
      SCOPED_TRACE(c.path + " " + std::string(service));
      anyDoc out;
      base::Error err = service == "wikipedia" ? p.getJSON(ctx, c.path, {}, out)
                        : service == "wikidata" ? p.getWikidataJSON(ctx, c.path, out)
                                                : p.getCommonsJSON(ctx, c.path, {}, out);
      if (c.want.empty()) {
        EXPECT_FALSE(err) << err.message();
        // The wrapper {"pad":""} takes 10 bytes, so a body of exactly 1048576 bytes carries
        // 1048566 characters of padding. Checking the length shows that the body at the limit
        // arrives whole.
        EXPECT_EQ(out.pad.size(), static_cast<std::size_t>(kWikiMaxBytes) - 10);
      } else {
        EXPECT_EQ(err.message(), std::string(service) + " " + c.want);
      }
    }
  }
  anyDoc out;
  // The status is fine and the body is cut off, so the error has to come from decoding.
  EXPECT_TRUE(p.getJSON(ctx, "/broken", {}, out));

  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].userAgent, std::string(enrich::kUserAgent));
  EXPECT_EQ(reqs[0].accept, "application/json");
}

// Every service's fetch asks the call's pacer before the request and tells
// it the answer, also one refused by status; a request the pacer refuses is
// not sent.
TEST(WikiFetchTest, FetchesGoThroughTheCallsPacer) {
  FakeWikimedia fake({
      {"/ok", {}, "", "{}"},
      {"/busy", {}, "", "{}", 429, {{"Retry-After", "5"}}},
  });
  auto p = providerFor(fake);
  struct Case {
    std::string name;
    std::string path;
    base::Error refusal;
    std::vector<std::string> wantEvents;
    std::string wantError;  // after "<service> "; empty: none
  };
  // An "after" event holds the status and then the Retry-After value, hence the trailing space
  // when the answer has none. The last row leaves wantError empty although an error is expected,
  // because the refusal itself is compared.
  const Case cases[] = {
      {"answered", "/ok", {}, {"before", "after 200 "}, ""},
      {"refused by the service", "/busy", {}, {"before", "after 429 5"}, "http status 429"},
      {"refused by the pacer", "/ok", enrich::kErrPaceBeyondDeadline, {"before"}, ""},
  };
  for (const auto& c : cases) {
    for (std::string_view service : {"wikipedia", "wikidata", "commons"}) {
      SCOPED_TRACE(c.name + " " + std::string(service));
      enrich::testing::EventLog log;
      // The pacer travels in the context, so one provider serves all runs while each run has its
      // own pacer and log.
      auto ctx = enrich::WithRequestPacer(
          base::Context::Background(),
          std::make_shared<enrich::testing::RecordingPacer>(log, c.refusal));
      fake.clearRequests();
      anyDoc out;
      base::Error err = service == "wikipedia" ? p.getJSON(ctx, c.path, {}, out)
                        : service == "wikidata" ? p.getWikidataJSON(ctx, c.path, out)
                                                : p.getCommonsJSON(ctx, c.path, {}, out);
      EXPECT_EQ(log.events(), c.wantEvents);
      if (c.refusal) {
        EXPECT_TRUE(base::Is(err, c.refusal)) << err.message();
        EXPECT_TRUE(fake.requests().empty());
      } else if (c.wantError.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(fake.requests().size(), 1u);
      } else {
        EXPECT_EQ(err.message(), std::string(service) + " " + c.wantError);
      }
    }
  }
}

TEST(WikiFetchTest, PathsQueriesOriginsAndUserAgent) {
  FakeWikimedia fake({{"/wiki/Special:EntityData/AC/DC? x.json", {}, "", "{}"},
                      {"/w/api.php", {{"titles", "File:A b.jpg"}}, "", "{}"}});
  auto p = providerFor(fake);
  applyWikiOption(p, enrich::MBOption([](enrich::mbProvider& mb) { mb.userAgent = "  "; }));
  // Calling an empty std::function throws, so both overloads must test for one before the call.
  applyWikiOption(p, enrich::MBOption());
  applyWikiOption(p, wikiOption());
  EXPECT_EQ(p.effectiveUserAgent(), std::string(enrich::kUserAgent));
  applyWikiOption(p, enrich::MBOption([](enrich::mbProvider& mb) { mb.userAgent = " MB/2 "; }));
  EXPECT_EQ(p.effectiveUserAgent(), "MB/2");

  auto ctx = base::Context::Background();
  anyDoc out;
  // The title is escaped by the caller: a raw "/" would start another path segment and a raw "?"
  // the query. Query values, as in the Commons call below, are passed unescaped and encoded by the
  // fetcher.
  EXPECT_FALSE(p.getWikidataJSON(
      ctx, "/wiki/Special:EntityData/" + enrich::escapePathSegment("AC/DC? x") + ".json", out));
  EXPECT_FALSE(p.getCommonsJSON(ctx, "/w/api.php", {{"titles", "File:A b.jpg"}}, out));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].userAgent, "MB/2");
  EXPECT_EQ(reqs[0].target, "/wiki/Special:EntityData/AC%2FDC%3F%20x.json");
  EXPECT_EQ(reqs[1].query.at("titles"), "File:A b.jpg");
}

TEST(WikidataLabelsTest, BatchesOfFiftyAndFailedBatchesSkipped) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 120; ++i) ids.push_back("Q" + std::to_string(i));
  auto joined = [&](int from, int to) {
    std::string s;
    // The bounds count from 1 and ids from 0, so joined(1, 3) gives "Q1|Q2|Q3", the form in which
    // a batch is sent.
    for (int i = from; i <= to; ++i) s += (i > from ? "|" : "") + ids[i - 1];
    return s;
  };
  FakeWikimedia fake({
      {"/w/api.php", {{"ids", joined(1, 50)}}, "", R"({"entities":{"Q1":{"labels":{"en":{"value":" One "}}},"Q2":{"labels":{"en":{"value":" "}}},"Q3":{"labels":{"de":{"value":"Drei"}}}}})"},
      {"/w/api.php", {{"ids", joined(51, 100)}}, "", "{}", 500},
      {"/w/api.php", {{"ids", joined(101, 120)}, {"action", "wbgetentities"}, {"props", "labels"}, {"languages", "en"}, {"format", "json"}}, "", R"({"entities":{"Q120":{"labels":{"en":{"value":"Last"}}}}})"},
  });
  auto p = providerFor(fake);
  auto ctx = base::Context::Background();
  auto labels = p.wikidataLabels(ctx, ids);
  // Q1 is trimmed, Q2 is dropped as blank, and Q3 has only a German label, which is not used as a
  // substitute. Q51 to Q100 are missing because their batch answered 500, yet Q120 from the batch
  // after it is there.
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"Q1", "One"}, {"Q120", "Last"}}));
  auto reqs = fake.requests();
  // The 120 identifiers make batches of 50, 50 and 20; exactly three requests also means that the
  // failed one is not repeated.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query.at("ids"), joined(1, 50));
  EXPECT_EQ(reqs[2].query.at("ids"), joined(101, 120));

  fake.clearRequests();
  EXPECT_TRUE(p.wikidataLabels(ctx, {}).empty());
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace orvane::wikimedia
