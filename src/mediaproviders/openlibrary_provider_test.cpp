/*
 * Runs the provider against a fake service and checks both what comes back and what was sent. A
 * test sets the fake's routes, builds an input with book(), passes the option that points the
 * provider at the fake, calls Enrich and compares the outcome and the recorded requests. The
 * recorded requests pile up for the life of one fake, so a count covers every lookup made on it
 * since it was built or last cleared. Table cases mostly build a fake of their own for that
 * reason, and where one is shared the test expects no request at all.
 */
#include "mediaproviders/openlibrary_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/testing/fake_openlibrary.h"

namespace orvane::mediaproviders {
namespace {
namespace openlibrary_test {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// Repeats the provider's field list, which is private to its source file. A member added to the
// search there has to be added here too, or the query comparison fails.
constexpr std::string_view kFields =
    "key,title,author_name,author_key,first_publish_year,cover_i,publisher,subject,isbn";

// The defaults suit most cases: wanted author, year 2004, and blanks around title and author so
// that the query check also proves the trimming.
enrich::Input book(std::string title = "  The Lantern Keeper ", std::string author = " Ada Marsh ",
                   int64_t year = 2004) {
  enrich::Input in;
  in.modeId = "audiobooks";
  in.entityType = "audiobooks.book";
  in.title = std::move(title);
  in.year = year;
  // An empty author leaves the attribute out altogether, which is how a case asks for a search
  // without the author parameter and without the author bonus.
  if (!author.empty()) in.attrs["author"] = author;
  return in;
}

// One search document; members left at their empty value are not written.
struct Doc {
  // Written even when empty: the provider then reads an empty key, the state in which any later
  // document replaces this one.
  std::string key;
  std::string title;
  std::vector<std::string> authors{};
  // 0 is left out of the JSON and read back as 0, so the document gets neither the 30 for the
  // wanted year nor the 5 off for another.
  int64_t year = 0;
};

base::JsonArray jsonList(const std::vector<std::string>& values) {
  return base::JsonArray(values.begin(), values.end());
}

std::string searchBody(const std::vector<Doc>& docs) {
  base::JsonArray list;
  for (const auto& d : docs) {
    base::JsonObject doc;
    doc["key"] = d.key;
    doc["title"] = d.title;
    if (!d.authors.empty()) doc["author_name"] = jsonList(d.authors);
    if (d.year != 0) doc["first_publish_year"] = d.year;
    list.push_back(std::move(doc));
  }
  base::JsonObject answer;
  answer["docs"] = std::move(list);
  return base::SerializeJson(base::JsonValue(std::move(answer)));
}

// Every search answered with body (status), whatever its query.
FakeRoute searchAnswer(std::string body, int status = 200) {
  FakeRoute route;
  route.path = "/search.json";
  route.body = std::move(body);
  route.status = status;
  return route;
}

// Takes the route of the work from the shared helper and replaces its body and status, so that a
// case can state the answer inline.
FakeRoute workAnswer(std::string_view workId, std::string body, int status = 200) {
  FakeRoute route = testing::openLibraryWorkRoute(workId, "");
  route.body = std::move(body);
  route.status = status;
  return route;
}

// One enrichment of in by a provider pointed at fake.
base::Result<enrich::Outcome> lookUp(const FakeService& fake, const enrich::Input& in) {
  // Each call builds a provider of its own. The temporary pointer lives until the end of the full
  // expression, so the provider outlasts the call made on it. The background context carries no
  // pacer of the test's.
  return NewOpenLibraryProvider({testing::useFakeOpenLibrary(fake)})
      ->Enrich(base::Context::Background(), in);
}

std::vector<std::string> paths(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& req : fake.requests()) out.push_back(req.path);
  return out;
}

// A failed ASSERT returns from this helper, not from the test that called it. A caller that goes
// on to read the error must check the result again first.
void expectError(const base::Result<enrich::Outcome>& got, std::string_view want) {
  ASSERT_FALSE(got) << "no error; found " << got->found;
  EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
}

// The address defaults to empty because ISBN identifiers carry none; the provider sets one for the
// work identifier alone.
core::ExternalID externalID(std::string provider, std::string value, std::string url = "") {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  id.url = std::move(url);
  return id;
}

// Spells out the entity the provider builds for an author instead of sharing its code, so a change
// of any of these values there shows up as a failure here. The name is needed twice, as the
// entity's name and as an attribute, hence the copies.
enrich::RelatedEntity author(std::string name) {
  enrich::RelatedEntity e;
  e.name = name;
  e.entityType = "audiobooks.author";
  e.relType = "audiobooks.wrote";
  e.role = "author";
  e.source = "openlibrary";
  e.reverse = true;
  e.attrs["name"] = name;
  return e;
}

enrich::Art cover(std::string path, std::string caption) {
  enrich::Art art;
  art.kind = std::string(core::kArtworkKindCover);
  art.path = std::move(path);
  art.caption = std::move(caption);
  art.sourceLabel = "OpenLibrary";
  return art;
}

// The whole path in one go: search, choice, mapping of the document, then the merge of its work.
// The expected result is written out in full, so a field filled by mistake fails as well as one
// left empty.
TEST(OpenLibraryProviderTest, FindsABookAndAddsItsWork) {
  FakeService fake(
      {testing::openLibrarySearchRoute("The Lantern Keeper", "Ada Marsh", "search.json"),
       testing::openLibraryWorkRoute("OL101W", "work_OL101W.json")},
      testing::fakeOpenLibraryOptions());
  auto provider = NewOpenLibraryProvider({testing::useFakeOpenLibrary(fake)});
  EXPECT_EQ(provider->ID(), "openlibrary");

  auto got = provider->Enrich(base::Context::Background(), book());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);

  // The second document (title contained 30, author 60, year 30) beats the
  // exact title of another author and year (80 - 5).
  enrich::Result want;
  // The document's first twelve subjects (one repeat dropped), then the
  // work's first twelve without the one repeating a document subject.
  want.genres = {"Fiction", "Lighthouses", "Sea stories", "Maine", "Families", "Grief",
                 "Storms",  "Islands",     "Keepers",     "Coast", "Memory",   "Ghosts",
                 "Tides",   "Letters",     "Fog",         "Ships", "Rescue",   "Sisters",
                 "Harbors", "Nights",      "Lamps",       "Bells"};
  want.year = 2004;
  // Authors come before publishers, in document order. addCredit drops a credit equal to one
  // already there, so the repeated author stands here once, while the list of related entities
  // below keeps both.
  want.people = {{"Ada Marsh", "author", "", "OpenLibrary"},
                 {"Tom Reed", "author", "", "OpenLibrary"},
                 {"Harbor House", "publisher", "", "OpenLibrary"},
                 {"Quill Press", "publisher", "", "OpenLibrary"}};
  // Every non-blank author entry, repeats included.
  want.related = {author("Ada Marsh"), author("Ada Marsh"), author("Tom Reed")};
  want.labels = {"Harbor House", "Quill Press"};
  // Cleaned of blanks and repeats, unlike the related entities, which are made from each non-blank
  // entry as it comes.
  want.attrs["authors"] = jsonList({"Ada Marsh", "Tom Reed"});
  want.attrs["publishers"] = jsonList({"Harbor House", "Quill Press"});
  // Of the first six entries; of the first three as identifiers.
  want.attrs["isbns"] =
      jsonList({"9780000000011", "9780000000028", "9780000000035", "9780000000042"});
  // The document's cover; the work's is only a stand-in.
  want.artworkPaths = {
      cover("https://covers.openlibrary.org/b/id/8801-L.jpg", "The Lantern Keeper: A Novel")};
  // The work identifier is pushed first, then the ISBNs. That loop skips blank entries but keeps
  // repeats, so three entries giving two identifiers means one of the three was blank.
  want.externalIds = {externalID("openlibrary", "OL101W", "https://openlibrary.org/works/OL101W"),
                      externalID("isbn", "9780000000011"), externalID("isbn", "9780000000028")};
  want.externalLinks = {{"OpenLibrary", "https://openlibrary.org/works/OL101W", "openlibrary"}};
  // The merge stores the description in two places, as the overview and as a text block with the
  // source label. Both have to change together.
  want.overview = "A keeper & her light, one long winter.";
  want.texts = {{"overview", "A keeper & her light, one long winter.", "OpenLibrary", "", ""}};
  // The JSON texts show a readable difference when the results are not the same; the comparison
  // after it uses the result's own equality.
  EXPECT_EQ(base::ToJSON(*got->result), base::ToJSON(want));
  EXPECT_EQ(*got->result, want);

  const auto requests = fake.requests();
  // Must stop the test on a mismatch, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/search.json");
  // Author and title arrive without the blanks that book() puts around them.
  EXPECT_EQ(requests[0].query, (httpclient::testing::FakeValues{{"author", "Ada Marsh"},
                                                                {"fields", std::string(kFields)},
                                                                {"limit", "8"},
                                                                {"title", "The Lantern Keeper"}}));
  // Keys in sorted order.
  EXPECT_TRUE(requests[0].target.starts_with("/search.json?author=Ada+Marsh&fields=key%2Ctitle"))
      << requests[0].target;
  // The work address is the key plus ".json", with no query.
  EXPECT_EQ(requests[1].target, "/works/OL101W.json");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.accept, "application/json");
    EXPECT_EQ(req.userAgent, enrich::kUserAgent);
  }
}

TEST(OpenLibraryProviderTest, InputsOutOfScopeSendNothing) {
  FakeService fake({searchAnswer(searchBody({{"/works/OL1W", "The Lantern Keeper"}}))},
                   testing::fakeOpenLibraryOptions());
  auto provider = NewOpenLibraryProvider({testing::useFakeOpenLibrary(fake)});
  // The provider is held by its base type, so the filter has to be found through the capability
  // lookup. Callers can then ask it whether an input is wanted before they call Enrich.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  // Each refused input differs from a wanted one in a single respect, so each of the three
  // conditions of WantsInput is tested alone.
  enrich::Input otherMode = book();
  otherMode.modeId = "podcasts";
  enrich::Input author = book();
  author.entityType = "audiobooks.author";
  struct Case {
    std::string name;
    enrich::Input in;
    bool wanted;
  };
  const Case cases[] = {
      {"a book", book(), true},
      {"blank title", book(" \t "), false},
      {"other mode", otherMode, false},
      {"other entity type", author, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter->WantsInput(c.in), c.wanted);
    // The wanted input is not looked up, because its search would be recorded and break the check
    // below that the shared fake received nothing.
    if (c.wanted) continue;
    // Enrich applies WantsInput itself, so a caller that skips the filter gets a plain miss and
    // not an error.
    auto got = lookUp(fake, c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(provider->ForMode("audiobooks"));
  EXPECT_FALSE(provider->ForMode("podcasts"));
  // The mode is compared exactly, letter case included.
  EXPECT_FALSE(provider->ForMode("Audiobooks"));
  // The class derives from the provider and input filter interfaces and from no other, so the
  // remaining capabilities must be absent.
  EXPECT_EQ(enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::TVEpisodeBatchProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::VersionedProvider>(*provider), nullptr);

  // An ended context: its error, before any request.
  auto ended = base::WithCancel(base::Context::Background());
  // The input has to be a wanted one here: Enrich checks the input before the context, and a
  // refused input would be reported as not found even with an ended context.
  ended.cancel();
  auto got = provider->Enrich(ended.ctx, book());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  EXPECT_TRUE(fake.requests().empty());
}

// The document chosen by title, author and year; its work is the only
// other request.
TEST(OpenLibraryProviderTest, ChoosesTheDocumentByTitleAuthorAndYear) {
  struct Case {
    std::string name;
    enrich::Input in;
    // In the order the search returns them, which decides between equal scores.
    std::vector<Doc> docs;
    std::string want;  // the chosen work identifier; empty: not found
  };
  // An equal title scores 80, a contained one 30, an unrelated one 0. In the case of the bonus
  // counted once, the first document gets 0 + 60 = 60 and the second 80 + 30 = 110; counted twice,
  // the first would win with 120. A keyless first document scores 80 + 60 + 30 = 170 and still
  // gives way to the next, whose own score, 30 or 0, is then held against the minimum of 20. A key
  // of one blank is not empty, so it keeps its place and is refused after the choice.
  const Case cases[] = {
      {"contained title, author and year (120) over an exact title (80 - 5)",
       book(),
       {{"/works/OL1W", "The Lantern Keeper", {"Bram Holt"}, 1990},
        {"/works/OL2W", "The Lantern Keeper Returns", {"Ada Marsh"}, 2004}},
       "OL2W"},
      {"author alone (60)", book(), {{"/works/OL2W", "Salt Roads", {"Ada Marsh"}}}, "OL2W"},
      {"author alone with another year (55)",
       book(),
       {{"/works/OL2W", "Salt Roads", {"Ada Marsh"}, 1999}},
       "OL2W"},
      {"author compared by its key",
       book("The Lantern Keeper", "ADA   marsh"),
       {{"/works/OL2W", "Salt Roads", {"  Ada Marsh "}}},
       "OL2W"},
      {"without an author attribute no author bonus",
       book("The Lantern Keeper", ""),
       {{"/works/OL2W", "Salt Roads", {"Ada Marsh"}}},
       ""},
      {"author bonus counted once",
       book(),
       {{"/works/OL1W", "Salt Roads", {"Ada Marsh", "Ada Marsh"}},
        {"/works/OL2W", "The Lantern Keeper", {"Bram Holt"}, 2004}},
       "OL2W"},
      {"contained title with another year (25)",
       book(),
       {{"/works/OL2W", "The Lantern Keeper Returns", {"Bram Holt"}, 1999}},
       "OL2W"},
      {"the year alone (30)", book(), {{"/works/OL2W", "Salt Roads", {}, 2004}}, "OL2W"},
      {"nothing shared with another year (-5)",
       book(),
       {{"/works/OL2W", "Salt Roads", {"Bram Holt"}, 1999}},
       ""},
      {"nothing shared (0)", book(), {{"/works/OL2W", "Salt Roads", {"Bram Holt"}}}, ""},
      {"a document without a year keeps its score",
       book(),
       {{"/works/OL1W", "The Lantern Keeper Returns", {}, 1999},
        {"/works/OL2W", "The Lantern Keeper Again", {}, 0}},
       "OL2W"},
      {"input year 0 adjusts nothing: the earlier of equals",
       book("The Lantern Keeper", "", 0),
       {{"/works/OL1W", "The Lantern Keeper Returns", {}, 1999},
        {"/works/OL2W", "The Lantern Keeper Again", {}, 2004}},
       "OL1W"},
      {"the earlier of equal scores",
       book(),
       {{"/works/OL1W", "The Lantern Keeper", {"Ada Marsh"}, 2004},
        {"/works/OL2W", "The Lantern Keeper", {"Ada Marsh"}, 2004}},
       "OL1W"},
      {"any document replaces one without a key",
       book(),
       {{"", "The Lantern Keeper", {"Ada Marsh"}, 2004},
        {"/works/OL2W", "The Lantern Keeper Returns", {}, 0}},
       "OL2W"},
      {"a low score after a keyless document is still too low",
       book(),
       {{"", "The Lantern Keeper", {"Ada Marsh"}, 2004}, {"/works/OL2W", "Salt Roads", {}, 0}},
       ""},
      {"a blank key chosen", book(), {{" ", "The Lantern Keeper", {"Ada Marsh"}, 2004}}, ""},
      {"no documents", book(), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({searchAnswer(searchBody(c.docs))}, testing::fakeOpenLibraryOptions());
    auto got = lookUp(fake, c.in);
    ASSERT_TRUE(got) << got.error().message();
    const auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    // The parameter is left out when the input has no author, not sent empty.
    EXPECT_EQ(requests[0].query.count("author"), c.in.attrs.contains("author") ? 1u : 0u);
    if (c.want.empty()) {
      EXPECT_FALSE(got->found);
      // A miss is decided from the search alone, before any work is requested.
      EXPECT_EQ(requests.size(), 1u);
      continue;
    }
    // The work answers 404, which leaves the document's result: found,
    // since its link is always there.
    ASSERT_TRUE(got->found);
    ASSERT_FALSE(got->result->externalIds.empty());
    // The first identifier is the work's, since the provider adds it ahead of any ISBN.
    EXPECT_EQ(got->result->externalIds[0].externalId, c.want);
    EXPECT_EQ(paths(fake),
              (std::vector<std::string>{"/search.json", "/works/" + c.want + ".json"}));
  }
}

// Only a work key of the service's shape is requested, linked and stored;
// with any other key the rest of the document stands.
TEST(OpenLibraryProviderTest, OnlyWorkKeysOfTheServiceShapeAreUsed) {
  struct Case {
    std::string key;
    bool used;
  };
  // The key is appended straight to the origin, so a leading "@" would turn the origin's host into
  // the user part of another address. The other refused keys fail on the prefix, on a character
  // that is not a letter or digit, or, for "/works/", on having nothing after the prefix. Keys are
  // not trimmed, so a blank at either end refuses them too.
  const Case cases[] = {
      {"/works/OL101W", true},
      {"@evil.example/x", false},
      {"/works/OL1W/../../authors/x", false},
      {"/works/OL1W?x=1", false},
      {"/works/OL1W ", false},
      {" /works/OL1W", false},
      {"/works/", false},
      {"/authors/OL1A", false},
      {"OL101W", false},
      {"//evil.example/works/OL1W", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    base::JsonObject doc;
    doc["key"] = c.key;
    doc["title"] = "The Lantern Keeper";
    // Gives the result something to hold when the key is refused; without it the lookup would end
    // as not found and the mapping could not be checked.
    doc["subject"] = jsonList({"Fiction"});
    base::JsonObject answer;
    answer["docs"] = base::JsonArray{doc};
    FakeRoute work;
    // Answers any path the search route does not, so a request built from a refused key would
    // succeed and show up in the paths and the overview.
    work.path = "/";
    work.prefix = true;
    work.body = R"({"description":"From the work."})";
    FakeService fake({searchAnswer(base::SerializeJson(base::JsonValue(std::move(answer)))), work},
                     testing::fakeOpenLibraryOptions());
    auto got = lookUp(fake, book());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const enrich::Result& r = *got->result;
    EXPECT_EQ(r.genres, (std::vector<std::string>{"Fiction"}));
    if (c.used) {
      EXPECT_EQ(paths(fake), (std::vector<std::string>{"/search.json", c.key + ".json"}));
      EXPECT_EQ(r.externalIds,
                (std::vector<core::ExternalID>{
                    externalID("openlibrary", "OL101W", "https://openlibrary.org/works/OL101W")}));
      EXPECT_EQ(r.externalLinks.size(), 1u);
      EXPECT_EQ(r.overview, "From the work.");
      continue;
    }
    EXPECT_EQ(paths(fake), (std::vector<std::string>{"/search.json"}));
    EXPECT_TRUE(r.externalIds.empty());
    EXPECT_TRUE(r.externalLinks.empty());
    EXPECT_TRUE(r.overview.empty());
    // Searches the whole serialized result, so the key is caught in whatever field it might land.
    // The second search catches a part of it, such as the host alone.
    const std::string stored = base::ToJSON(r);
    EXPECT_EQ(stored.find(c.key), std::string::npos) << stored;
    EXPECT_EQ(stored.find("evil"), std::string::npos) << stored;
  }

  // With an unusable key and nothing else the document holds nothing.
  FakeService empty({searchAnswer(searchBody({{"@evil.example/x", "The Lantern Keeper"}}))},
                    testing::fakeOpenLibraryOptions());
  // Without author and year the equal title alone scores 80, so the document is chosen. Its title
  // is not a part of the result, which therefore holds nothing, and the lookup ends as a miss.
  auto got = lookUp(empty, book("The Lantern Keeper", "", 0));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
  EXPECT_EQ(empty.requests().size(), 1u);
}

// The members of a document other than its key, each alone.
TEST(OpenLibraryProviderTest, MapsTheDocumentMembers) {
  struct Case {
    std::string name;
    std::string members;  // JSON members after the key and title
    // Run on the result of a lookup that was found; the work request of these cases answers 404
    // and adds nothing.
    std::function<void(const enrich::Result&)> check;
  };
  const Case cases[] = {
      {"only blank publishers", R"("publisher":[" ",""])",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.labels.empty());
         EXPECT_TRUE(r.people.empty());
         // The provider tests the raw publisher list here, so a list of blanks still stores the
         // attribute, as an empty list. Authors and ISBNs are tested after cleaning and store
         // none.
         ASSERT_TRUE(r.attrs.contains("publishers"));
         EXPECT_EQ(r.attrs.at("publishers"), base::JsonValue(base::JsonArray{}));
         EXPECT_EQ(r.attrs.size(), 1u);
       }},
      {"the first eight publishers",
       R"("publisher":["P1","P2","P3","P4","P5","P6","P7","P8","P9"])",
       [](const enrich::Result& r) {
         // The list is cut to eight entries before it is cleaned, so blanks or repeats among the
         // first eight are not made up from later ones.
         EXPECT_EQ(r.labels,
                   (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
         EXPECT_EQ(r.people.size(), 8u);
       }},
      {"a publisher also an author is credited twice",
       R"("author_name":["Ada Marsh"],"publisher":["Ada Marsh"])",
       [](const enrich::Result& r) {
         EXPECT_EQ(r.people,
                   (std::vector<enrich::Credit>{{"Ada Marsh", "author", "", "OpenLibrary"},
                                                {"Ada Marsh", "publisher", "", "OpenLibrary"}}));
       }},
      {"blank authors", R"("author_name":[" ",""],"first_publish_year":1999)",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.people.empty());
         EXPECT_TRUE(r.related.empty());
         EXPECT_FALSE(r.attrs.contains("authors"));
       }},
      {"nothing but the key: no attribute map", R"("cover_i":0,"isbn":[" "],"subject":[])",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.attrs.empty());
         EXPECT_TRUE(r.artworkPaths.empty());
         // The work identifier alone is enough for the document to count as found.
         EXPECT_EQ(r.externalIds.size(), 1u);
         EXPECT_EQ(r.year, 0);
         EXPECT_TRUE(r.genres.empty());
       }},
      {"ISBN identifiers of the first three entries, repeats kept",
       R"("isbn":[" 111 ","111","","222"])",
       [](const enrich::Result& r) {
         // The first three entries are " 111 ", "111" and "": two identifiers with the same value
         // after trimming, the blank skipped, and "222" out of reach as the fourth.
         EXPECT_EQ(r.externalIds,
                   (std::vector<core::ExternalID>{
                       externalID("openlibrary", "OL1W", "https://openlibrary.org/works/OL1W"),
                       externalID("isbn", "111"), externalID("isbn", "111")}));
         // The attribute looks at the first six entries and drops repeats, so it has "222" and a
         // single "111".
         EXPECT_EQ(r.attrs.at("isbns"), base::JsonValue(jsonList({"111", "222"})));
       }},
      {"the cover captioned with the title as received", R"("cover_i":12)",
       [](const enrich::Result& r) {
         EXPECT_EQ(r.artworkPaths,
                   (std::vector<enrich::Art>{cover("https://covers.openlibrary.org/b/id/12-L.jpg",
                                                   " The Lantern Keeper ")}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is joined from raw JSON text, which allows members that searchBody does not
    // write.
    FakeService fake(
        {searchAnswer(R"({"docs":[{"key":"/works/OL1W","title":" The Lantern Keeper ",)" +
                      c.members + "}]}")},
        testing::fakeOpenLibraryOptions());
    // No author and year 0 leave the score to the title, so the authors and years in the cases
    // cannot affect the choice.
    auto got = lookUp(fake, book("The Lantern Keeper", "", 0));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    c.check(*got->result);
  }
}

// What the work adds, and that a failed work request adds nothing.
TEST(OpenLibraryProviderTest, MergesTheWork) {
  // The document has subjects but no cover, since the merge takes a cover from the work just when
  // the document gave none.
  const std::string search = R"({"docs":[{"key":"/works/OL1W","title":"The Lantern Keeper",)"
                             R"("subject":["Fiction","Sea stories"]}]})";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string overview;
    std::vector<std::string> genres;
    std::string coverPath;  // empty: no artwork
  };
  const std::vector<std::string> docGenres = {"Fiction", "Sea stories"};
  // The thirteen subjects are cut to "FICTION" and S1 to S11 before repeats are dropped, so S12 is
  // lost and does not fill the place of "FICTION". In the wrong type case the description is read
  // before the covers fail, yet nothing is merged, because the provider merges a work that decoded
  // without error and no other.
  const Case cases[] = {
      {"description text trimmed, not unescaped", R"({"description":"  Dark &amp; stormy.  "})",
       200, "Dark &amp; stormy.", docGenres, ""},
      {"description object unescaped",
       R"({"description":{"type":"/type/text","value":" Dark &amp; stormy. "}})", 200,
       "Dark & stormy.", docGenres, ""},
      {"description object without value", R"({"description":{"type":"/type/text"}})", 200, "",
       docGenres, ""},
      {"description of another type", R"({"description":["x"]})", 200, "", docGenres, ""},
      {"subjects: at most twelve, repeats of any case dropped",
       R"({"subjects":["FICTION","S1","S2","S3","S4","S5","S6","S7","S8","S9","S10","S11","S12"]})",
       200,
       "",
       {"Fiction", "Sea stories", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10",
        "S11"},
       ""},
      {"the first positive cover", R"({"covers":[0,-3,7702,7703]})", 200, "", docGenres,
       "https://covers.openlibrary.org/b/id/7702-L.jpg"},
      {"no positive cover", R"({"covers":[0,-1]})", 200, "", docGenres, ""},
      {"work 404", R"({"description":"x"})", 404, "", docGenres, ""},
      {"work 500", R"({"description":"x"})", 500, "", docGenres, ""},
      {"work not JSON", R"(<html>x</html>)", 200, "", docGenres, ""},
      {"work member of the wrong type", R"({"description":"x","covers":["7702"]})", 200, "",
       docGenres, ""},
      {"work not an object", R"(["x"])", 200, "", docGenres, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({searchAnswer(search), workAnswer("OL1W", c.body, c.status)},
                     testing::fakeOpenLibraryOptions());
    auto got = lookUp(fake, book());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const enrich::Result& r = *got->result;
    EXPECT_EQ(r.overview, c.overview);
    if (c.overview.empty()) {
      EXPECT_TRUE(r.texts.empty());
    } else {
      EXPECT_EQ(r.texts,
                (std::vector<enrich::TextBlock>{{"overview", c.overview, "OpenLibrary", "", ""}}));
    }
    EXPECT_EQ(r.genres, c.genres);
    if (c.coverPath.empty()) {
      EXPECT_TRUE(r.artworkPaths.empty());
    } else {
      // The work's cover has no caption.
      EXPECT_EQ(r.artworkPaths, (std::vector<enrich::Art>{cover(c.coverPath, "")}));
    }
    // The search and one try of the work, whether or not that try succeeds.
    EXPECT_EQ(fake.requests().size(), 2u);
  }
}

// Every failure of the search is an error, never a miss, and names no
// address.
TEST(OpenLibraryProviderTest, FailedSearchesAreErrors) {
  // The "pad" member is one the decoder does not look at, so it can stretch the body to an exact
  // size without changing its meaning.
  const std::string prefix = R"({"docs":[],"pad":")";
  const std::string suffix = R"("})";
  // The frame takes 18 + 2 characters, which leaves 2097152 - 20 = 2097132 for the padding.
  const std::size_t padding = (2u << 20) - prefix.size() - suffix.size();
  const std::string exact = prefix + std::string(padding, 'x') + suffix;
  ASSERT_EQ(exact.size(), 2097152u);
  const std::string over = prefix + std::string(padding + 1, 'x') + suffix;

  // A body of exactly 2 MiB is read and decoded.
  {
    FakeService fake({searchAnswer(exact)}, testing::fakeOpenLibraryOptions());
    auto got = lookUp(fake, book());
    ASSERT_TRUE(got) << got.error().message();
    // Not found instead of an error shows that the body was decoded and its empty list of
    // documents reached the choice.
    EXPECT_FALSE(got->found);
  }

  struct Case {
    std::string name;
    FakeRoute search;
    std::string wantError;
  };
  // A 404 is worded by getJSON, which gets no body for it. For a member of the wrong type the
  // expected text is the member's name, so the error has to tell which one was refused.
  const Case cases[] = {
      {"404", searchAnswer("{}", 404), "openlibrary http status 404"},
      {"500", searchAnswer("{}", 500), "openlibrary http status 500"},
      {"429", searchAnswer("{}", 429), "openlibrary http status 429"},
      {"one byte over 2 MiB", searchAnswer(over), "openlibrary response too large"},
      {"not JSON", searchAnswer("<html><body>busy</body></html>"), "json:"},
      {"truncated JSON", searchAnswer(R"({"docs":[{"key":"/works/OL1W")"), "json:"},
      {"answer not an object", searchAnswer("[]"), "not an object"},
      {"docs not a list", searchAnswer(R"({"docs":{}})"), "docs"},
      {"year as text",
       searchAnswer(R"({"docs":[{"key":"/works/OL1W","first_publish_year":"2004"}]})"),
       "first_publish_year"},
      {"title as number", searchAnswer(R"({"docs":[{"key":"/works/OL1W","title":5}]})"), "title"},
      {"authors as text", searchAnswer(R"({"docs":[{"key":"/works/OL1W","author_name":"Ada"}]})"),
       "author_name"},
      {"author keys of numbers",
       searchAnswer(R"({"docs":[{"key":"/works/OL1W","author_key":[1]}]})"), "author_key"},
      {"cover as fraction", searchAnswer(R"({"docs":[{"key":"/works/OL1W","cover_i":1.5}]})"),
       "cover_i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The work route is there so that a lookup going on after a failed search would get an answer
    // and be counted as a second request.
    FakeService fake({c.search, workAnswer("OL1W", "{}")}, testing::fakeOpenLibraryOptions());
    auto got = lookUp(fake, book());
    expectError(got, c.wantError);
    // Needed because expectError returns here even when it fails, and the lines below read an
    // error that a successful result does not have.
    if (got) continue;
    EXPECT_EQ(got.error().message().find(fake.origin()), std::string::npos);
    EXPECT_EQ(got.error().message().find("/search.json"), std::string::npos);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Both requests wait for the call's pacer, which sees every answer.
TEST(OpenLibraryProviderTest, EveryRequestGoesThroughThePacer) {
  // The work answers 503, so the pacer has to be told of a failed answer that the lookup itself
  // ignores.
  FakeService fake(
      {testing::openLibrarySearchRoute("The Lantern Keeper", "Ada Marsh", "search.json"),
       workAnswer("OL101W", "{}", 503)},
      testing::fakeOpenLibraryOptions());
  auto provider = NewOpenLibraryProvider({testing::useFakeOpenLibrary(fake)});
  enrich::testing::EventLog log;
  // The pacer travels in the context of the call, not in the provider, so the same provider serves
  // the refusing pacer below.
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, book());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  // The second "before" comes after the first answer: the work is not requested until the search
  // has been answered.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 503 "}));

  // A pacer that refuses the slot: its error, and nothing sent.
  fake.clearRequests();
  enrich::testing::EventLog refusedLog;
  auto refusing = enrich::WithRequestPacer(base::Context::Background(),
                                           std::make_shared<enrich::testing::RecordingPacer>(
                                               refusedLog, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refusing, book());
  // The refusal meets the search, whose errors are returned to the caller; on the work request it
  // would have been ignored.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace openlibrary_test
}  // namespace
}  // namespace orvane::mediaproviders
