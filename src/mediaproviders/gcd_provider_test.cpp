/*
 * Runs the Grand Comics Database provider against a fake web service and checks its free helper
 * functions on literal text. A provider case gives the fake its routes, points a new provider at
 * it through an option, calls Enrich and compares both the outcome and the fake's request log,
 * since which pages were asked for matters as much as what was read. Loops that check the log for
 * each case clear it before the call, so the requests seen belong to that case alone. The helpers
 * that choose an address, a search link or an identifier need no fake and are checked with tables
 * of input and wanted text. Outcomes fall into three groups kept apart throughout: found with a
 * result, not found without an error, and an error from the fetcher.
 */
#include "mediaproviders/gcd_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "enrich/pages.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/testing/page_clock.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/testing/fake_gcd.h"
#include "mediaproviders/testing/fake_pages.h"
#include "testsupport/paths.h"

namespace orvane::mediaproviders {
namespace {
namespace gcd_test {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using mediaproviders::testing::pageBodyRoute;
using testing::fakeGCDOptions;
using testing::gcdPageRoute;
using testing::useFakeGCD;
// No case here is about the spacing between the search and the page: the
// fetcher's sleeps end at once.
using enrich::testing::instantPageClock;

// The readable name expected as the source of text blocks and covers and as the label of the link.
// Related entities, raw payloads and identifiers carry the short "gcd" instead, so the two are not
// interchangeable in the expectations below.
constexpr std::string_view kLabel = "Grand Comics Database";

// The value goes in exactly as given, blanks and slashes included, because trimming and refusing
// it is what the cases are about. The second argument is for cases on the identifier's kind, such
// as "GCD" (accepted) and "gcd.issue" (not this provider's).
core::ExternalID heldGCD(std::string value, std::string provider = "gcd") {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

// Leaves the attributes empty, so an issue built here has no "series" and is searched by its title
// alone; a case that needs a series adds it afterwards. Type and title are not trimmed, which lets
// cases pass "comics.series " or " \t ".
enrich::Input comicsInput(std::string type, std::string title,
                          std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "comics";
  in.entityType = std::move(type);
  in.title = std::move(title);
  in.externalIds = std::move(ids);
  return in;
}

// Binary mode keeps the bytes as they are on disk, which the raw payload comparison depends on. A
// file that cannot be opened gives empty text and no error, so a caller has to check for that
// itself.
std::string fixture(std::string_view name) {
  std::ifstream in(testsupport::TestdataDir() / "gcd" / std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing attribute and an empty list both come back as an empty vector. A test that must tell
// them apart also looks at the size of the attribute map, as the series and the meta tag cases do.
std::vector<std::string> attrList(const enrich::Result& r, std::string_view key) {
  std::vector<std::string> out;
  auto it = r.attrs.find(key);
  if (it == r.attrs.end()) return out;
  for (const auto& v : it->value().as_array()) out.emplace_back(v.as_string());
  return out;
}

// Keeps the order of the covers, so comparing with a list also checks which cover comes first.
std::vector<std::string> artPaths(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& a : r.artworkPaths) out.push_back(a.path);
  return out;
}

// Gives the paths in the order the requests arrived, without their queries: a search for any title
// shows as "/searchNew/". Tests that care about the query compare the request's target or query
// instead.
std::vector<std::string> paths(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& req : fake.requests()) out.push_back(req.path);
  return out;
}

// Expectations compare whole credits, so the empty character and the fixed source are checked for
// each person too, not just the name and role.
enrich::Credit credit(std::string name, std::string role) {
  return enrich::Credit{.name = std::move(name),
                        .role = std::move(role),
                        .character = "",
                        .source = "Grand Comics Database"};
}

// Checks what the provider agrees to serve, and that input it declines costs no request even when
// Enrich is called on it directly.
TEST(GCDProviderTest, ServesComicSeriesAndIssuesWithATitle) {
  // Any request at all shows up in the fake's log.
  FakeService fake({gcdPageRoute("/", "search_series.html")}, fakeGCDOptions());
  auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
  EXPECT_EQ(provider->ID(), "gcd");
  EXPECT_TRUE(provider->ForMode("comics"));
  // The mode is compared exactly: capitals or one trailing blank are enough to refuse it, and so
  // is empty text.
  for (std::string_view mode : {"Comics", "comics ", "games", "books", ""}) {
    SCOPED_TRACE(mode);
    EXPECT_FALSE(provider->ForMode(mode));
  }
  // The filter is looked up through the provider's general interface, as a caller holding only an
  // enrich::Provider would do it. A null answer would mean that the capability is not offered, so
  // the test stops there before using it.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  EXPECT_TRUE(filter->WantsInput(comicsInput("comics.series", "Star Patrol")));
  // A padded title is accepted, since only a title with nothing but blanks is refused. The mode
  // and type get no such tolerance, as the cases below show.
  EXPECT_TRUE(filter->WantsInput(comicsInput("comics.issue", " #5 ")));

  enrich::Input otherMode = comicsInput("comics.series", "Star Patrol");
  otherMode.modeId = "books";
  enrich::Input paddedMode = comicsInput("comics.series", "Star Patrol");
  paddedMode.modeId = " comics";
  struct Case {
    std::string name;
    enrich::Input in;
  };
  // Each entry breaks one condition and leaves the others met, so a failure points at the
  // condition that was dropped. The last one also holds a usable identifier: knowing the page
  // address does not make up for a blank title.
  const Case cases[] = {
      {"another mode", otherMode},
      {"mode with a blank", paddedMode},
      {"character", comicsInput("comics.character", "Ace")},
      {"type with a blank", comicsInput("comics.series ", "Star Patrol")},
      {"type in capitals", comicsInput("Comics.Issue", "#5")},
      {"blank title", comicsInput("comics.series", " \t ")},
      {"blank title with an identifier", comicsInput("comics.issue", "", {heldGCD("12345")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(filter->WantsInput(c.in));
    // WantsInput has just refused this input, yet Enrich is called all the same: it must apply the
    // filter itself and answer with a miss that has no error and no result, and must not rely on
    // its caller having asked first.
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(got->result.has_value());
  }
  // Checked once after the loop, with the log never cleared in this test, so it covers the calls
  // of all the cases together.
  EXPECT_TRUE(fake.requests().empty());
}

// Calling an empty std::function throws, so the empty options placed before and between the real
// ones show that they are skipped and do not stop the later ones from running.
TEST(GCDProviderTest, OptionsRunInOrderOverTheDefaults) {
  std::string sawBase;
  bool sawFetcher = false;
  std::vector<int> order;
  auto provider = NewGCDProvider({
      GCDOption{},
      [&](gcdProvider& p) {
        // The defaults are recorded from inside the option, the one place where a test can see the
        // record before the provider takes it over. This shows that the public origin and a
        // fetcher are already set when options run, so an option may adjust them as well as
        // replace them.
        sawBase = p.baseURL;
        sawFetcher = p.web != nullptr;
        order.push_back(1);
      },
      GCDOption{},
      [&](gcdProvider&) { order.push_back(2); },
  });
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(sawBase, kGCDOrigin);
  EXPECT_TRUE(sawFetcher);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Follows one complete series page through the provider and checks the result field by field. The
// held number 678 gives the address directly, so no search takes place.
TEST(GCDProviderTest, ReadsTheDescriptionOfASeriesPage) {
  FakeService fake({gcdPageRoute("/series/678/", "series_678.html")}, fakeGCDOptions());
  auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
  auto got = provider->Enrich(base::Context::Background(),
                              comicsInput("comics.series", "Star Patrol", {heldGCD("678")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  // A reference into the outcome, valid as long as "got" lives; the checks that the call succeeded
  // and found something must come before it.
  const enrich::Result& r = *got->result;
  const std::string page = fake.origin() + "/series/678/";
  EXPECT_EQ(paths(fake), (std::vector<std::string>{"/series/678/"}));

  // The object's description wins over the meta tag, entity-decoded and
  // trimmed.
  const std::string overview = "A crew of misfit pilots & one very old ship.";
  EXPECT_EQ(r.overview, overview);
  // The text block repeats the overview and adds where it came from: the label and the page it was
  // read from.
  EXPECT_EQ(
      r.texts,
      (std::vector<enrich::TextBlock>{
          {.kind = "overview", .text = overview, .source = std::string(kLabel), .url = page}}));
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Science Fiction", "Adventure"}));
  // One writer for "author" and "writer" naming the same person; the same
  // person as artist and as cover artist twice.
  EXPECT_EQ(r.people,
            (std::vector<enrich::Credit>{
                credit("Dana Vell", "writer"), credit("Rio Marsh", "writer"),
                credit("Kit Ambrose", "artist"), credit("Lee Okafor", "artist"),
                credit("Kit Ambrose", "cover artist"), credit("Nimbus Comics", "publisher")}));

  // "ace" repeats "Ace" ignoring case: the first form is kept.
  EXPECT_EQ(attrList(r, "characters"), (std::vector<std::string>{"Ace", "Comet Girl"}));
  EXPECT_EQ(attrList(r, "storyArcs"), (std::vector<std::string>{"The Long Orbit", "Red Tide"}));
  EXPECT_EQ(attrList(r, "variants"), (std::vector<std::string>{"Star Patrol #1 Facsimile",
                                                               "Star Patrol #1 Newsstand Edition",
                                                               "Star Patrol #1 Direct Edition"}));
  // Three is the count of the lists just compared, so nothing else, such as genres or credits, may
  // be put among the attributes.
  EXPECT_EQ(r.attrs.size(), 3u);

  // Builds a related entity in full so that whole values can be compared. The name appears twice,
  // as the entity's own name and again under its "name" attribute. Type and relation are separate
  // arguments because they differ for story arcs: the type is "comics.storyarc" and the relation
  // "comics.story_arc", while a character uses "comics.character" for both.
  auto related = [](std::string name, std::string type, std::string rel, std::string role) {
    enrich::RelatedEntity e;
    e.name = name;
    e.entityType = std::move(type);
    e.relType = std::move(rel);
    e.role = std::move(role);
    e.source = "gcd";
    e.attrs["name"] = name;
    return e;
  };
  // Characters come before story arcs, and each group keeps the order and the removal of repeats
  // seen in its attribute list above.
  EXPECT_EQ(r.related,
            (std::vector<enrich::RelatedEntity>{
                related("Ace", "comics.character", "comics.character", "character"),
                related("Comet Girl", "comics.character", "comics.character", "character"),
                related("The Long Orbit", "comics.storyarc", "comics.story_arc", "story arc"),
                related("Red Tide", "comics.storyarc", "comics.story_arc", "story arc")}));

  // Every web image of the object, captioned with its name; the relative
  // one and the meta image are not used.
  ASSERT_EQ(r.artworkPaths.size(), 3u);
  EXPECT_EQ(artPaths(r), (std::vector<std::string>{"https://files1.comics.org/img/678/a.jpg",
                                                   "https://files1.comics.org/img/678/b.jpg",
                                                   "https://files1.comics.org/img/678/c.jpg"}));
  for (const auto& art : r.artworkPaths) {
    EXPECT_EQ(art.kind, core::kArtworkKindCover);
    EXPECT_EQ(art.caption, "Star Patrol");
    EXPECT_EQ(art.sourceLabel, kLabel);
  }

  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "gcd");
  EXPECT_EQ(r.externalIds[0].externalId, "678");
  EXPECT_EQ(r.externalIds[0].url, page);
  EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{
                                 {.label = std::string(kLabel), .url = page, .provider = "gcd"}}));
  const std::string body = fixture("series_678.html");
  // An unreadable fixture gives empty text; stopping here reports that directly and not as a
  // puzzling payload difference further down.
  ASSERT_FALSE(body.empty());
  ASSERT_EQ(r.rawPayloads.size(), 1u);
  EXPECT_EQ(r.rawPayloads[0], enrich::structuredRawPayload("gcd", page, "text/html", body));
  // Despite the field's name, the body in the result is the page exactly as it was served, not a
  // compressed form.
  EXPECT_EQ(r.rawPayloads[0].bodyZstd, body);
  // This page yields neither a year nor a rating, so both keep their zero value.
  EXPECT_EQ(r.year, 0);
  EXPECT_EQ(r.rating, 0);
}

// Pages without a description object of a known type, and one whose object
// gives no image: what the meta tags and the page give.
TEST(GCDProviderTest, FallsBackToTheMetaTags) {
  // The object's type, WebPage, is not one the provider reads, so its name, genre, description and
  // image must all be ignored. The overview then comes from the meta tag, and as there is no
  // "og:image" the page gives no cover, although the object names a web image.
  const std::string otherType = R"html(<html><head><title>Other :: GCD</title>
<meta property="og:title" content="Comet Girl #1">
<meta property="og:description" content="From the meta tags.">
<script type="application/ld+json">{"@type": "WebPage", "name": "Page", "genre": "Drama",
 "description": "Not the description", "image": "https://files1.comics.org/img/x.jpg"}</script>
</head></html>)html";
  // The type is written "book" in small letters and still counts, as the genre in the result
  // proves. Object and meta tags are mixed field by field: the overview and the cover come from
  // the meta tags because the object has neither, while the caption is the object's headline "Red
  // Tide" and not the meta title "Red Tide (meta)".
  const std::string objectWithoutImage = R"html(<html><head><title>Red Tide :: GCD</title>
<meta property="og:title" content="Red Tide (meta)">
<meta property="og:description" content="Meta overview.">
<meta property="og:image" content="https://files1.comics.org/img/77/og.jpg">
<script type="application/ld+json">{"@type": "book", "headline": "Red Tide",
 "genre": ["Horror"]}</script>
</head></html>)html";
  // With neither an object nor a meta title, the caption falls back to the title element. Its
  // outer blanks are removed but the " :: GCD" ending stays, giving "Lantern Lane #3 :: GCD".
  const std::string titleOnly =
      R"html(<html><head><title>  Lantern Lane #3 :: GCD </title>
<meta property="og:image" content="https://files1.comics.org/img/3/og.jpg"></head></html>)html";
  // A relative image address is dropped, not resolved against the page, so this page gives no
  // cover at all.
  const std::string relativeImage = R"html(<html><head>
<meta property="og:image" content="/img/3/og.jpg"></head></html>)html";
  const std::string bare = "<html><body><p>Nothing to read.</p></body></html>";

  FakeService fake(
      {
          gcdPageRoute("/issue/9001/", "issue_9001.html"),
          gcdPageRoute("/issue/4242/", "issue_broken_jsonld.html"),
          pageBodyRoute("/issue/11/", otherType),
          pageBodyRoute("/series/77/", objectWithoutImage),
          pageBodyRoute("/issue/3/", titleOnly),
          pageBodyRoute("/issue/4/", relativeImage),
          pageBodyRoute("/issue/5/", bare),
      },
      fakeGCDOptions());

  struct Case {
    std::string name;
    std::string type;
    std::string id;
    std::string overview;
    std::vector<std::string> covers;
    // Compared with each cover found, so the value has no effect in cases without covers; those
    // leave it empty.
    std::string caption;
    std::vector<std::string> genres;
  };
  const Case cases[] = {
      {"no JSON-LD",
       "comics.issue",
       "9001",
       "Ace meets the comet & lives to tell it.",
       {"https://files1.comics.org/img/9001/cover.jpg"},
       "Star Patrol #5",
       {}},
      {"JSON-LD that does not decode",
       "comics.issue",
       "4242",
       "The harbour lights go out.",
       {"https://files1.comics.org/img/4242/cover.jpg"},
       "Moon Harbor #2",
       {}},
      {"JSON-LD of another type", "comics.issue", "11", "From the meta tags.", {}, "", {}},
      {"object without an image: headline, meta image",
       "comics.series",
       "77",
       "Meta overview.",
       {"https://files1.comics.org/img/77/og.jpg"},
       "Red Tide",
       {"Horror"}},
      {"page title as caption",
       "comics.issue",
       "3",
       "",
       {"https://files1.comics.org/img/3/og.jpg"},
       "Lantern Lane #3 :: GCD",
       {}},
      {"relative meta image", "comics.issue", "4", "", {}, "", {}},
      {"bare page", "comics.issue", "5", "", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fetcher of its own: its one request waits for no earlier one.
    auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
    fake.clearRequests();
    auto got = provider->Enrich(base::Context::Background(),
                                comicsInput(c.type, "Input Title", {heldGCD(c.id)}));
    ASSERT_TRUE(got) << got.error().message();
    // A fetched page always counts as found: its link at least.
    ASSERT_TRUE(got->found);
    const enrich::Result& r = *got->result;
    // The address the provider has to build from the type and the number: "comics.series" with
    // "77" gives the fake's origin followed by "/series/77/".
    const std::string page =
        fake.origin() + (c.type == "comics.issue" ? "/issue/" : "/series/") + c.id + "/";
    EXPECT_EQ(r.overview, c.overview);
    // An empty overview must add no text block at all, not a block with empty text.
    EXPECT_EQ(r.texts.size(), c.overview.empty() ? 0u : 1u);
    EXPECT_EQ(artPaths(r), c.covers);
    for (const auto& art : r.artworkPaths) EXPECT_EQ(art.caption, c.caption);
    EXPECT_EQ(r.genres, c.genres);
    EXPECT_TRUE(r.people.empty());
    EXPECT_TRUE(r.related.empty());
    // No characters, story arcs or variants: no attributes at all.
    EXPECT_TRUE(r.attrs.empty());
    ASSERT_EQ(r.externalIds.size(), 1u);
    EXPECT_EQ(r.externalIds[0].externalId, c.id);
    ASSERT_EQ(r.externalLinks.size(), 1u);
    EXPECT_EQ(r.externalLinks[0].url, page);
    EXPECT_EQ(r.rawPayloads.size(), 1u);
  }
}

// Checks how a held value becomes a page address, or is refused, without any request. This is the
// gate that decides whether Enrich fetches a page at once or has to search.
TEST(GCDProviderTest, KnownPageAddresses) {
  const std::string site = "https://www.comics.org";
  struct Case {
    std::string name;
    std::string base;
    std::string type;
    std::vector<core::ExternalID> ids;
    // Empty text stands for "no usable identifier", which sends the provider to the search.
    std::string want;
  };
  const Case cases[] = {
      {"issue number", site, "comics.issue", {heldGCD("12345")}, site + "/issue/12345/"},
      {"series number between slashes",
       site,
       "comics.series",
       {heldGCD(" /678/ ")},
       site + "/series/678/"},
      {"base with a trailing slash",
       site + "//",
       "comics.issue",
       {heldGCD("5")},
       site + "/issue/5/"},
      {"kind in capitals", site, "comics.series", {heldGCD("9", "GCD")}, site + "/series/9/"},
      {"blank identifier passed over",
       site,
       "comics.series",
       {heldGCD("  "), heldGCD("10")},
       site + "/series/10/"},
      {"own https address",
       site,
       "comics.series",
       {heldGCD(site + "/series/678/covers/")},
       site + "/series/678/covers/"},
      {"own http address",
       site,
       "comics.issue",
       {heldGCD("http://www.comics.org/issue/7/")},
       "http://www.comics.org/issue/7/"},
      {"own host in capitals",
       site,
       "comics.issue",
       {heldGCD("HTTPS://WWW.Comics.ORG/issue/7/")},
       "HTTPS://WWW.Comics.ORG/issue/7/"},
      {"another host", site, "comics.issue", {heldGCD("https://elsewhere.example/issue/7/")}, ""},
      {"own host as user information",
       site,
       "comics.issue",
       {heldGCD("https://www.comics.org@elsewhere.example/issue/7/")},
       ""},
      {"own host as a prefix",
       site,
       "comics.issue",
       {heldGCD("https://www.comics.org.elsewhere.example/issue/7/")},
       ""},
      {"address without a host", site, "comics.issue", {heldGCD("https:///issue/7/")}, ""},
      {"letters after the number", site, "comics.issue", {heldGCD("12a")}, ""},
      {"a path", site, "comics.issue", {heldGCD("../../admin")}, ""},
      {"two numbers", site, "comics.issue", {heldGCD("12/34")}, ""},
      {"escaped digits", site, "comics.issue", {heldGCD("%31%32")}, ""},
      {"signed number", site, "comics.issue", {heldGCD("-5")}, ""},
      {"another scheme", site, "comics.issue", {heldGCD("javascript:alert(1)")}, ""},
      {"another service's kind", site, "comics.issue", {heldGCD("12", "gcd.issue")}, ""},
      {"none", site, "comics.issue", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gcdKnownPageURL(c.base, c.type, c.ids), c.want);
  }
}

TEST(GCDProviderTest, HeldIdentifiersFetchThePageAlone) {
  // One route answers any path with the same page. What differs between the cases, above all the
  // identifier in the result, must therefore come from the address and not from the page's
  // content.
  FakeRoute any;
  any.path = "/";
  any.prefix = true;
  any.file = "issue_9001.html";
  FakeService fake({any}, fakeGCDOptions());
  struct Case {
    std::string name;
    std::string type;
    std::string held;
    // The target includes the query, which shows that a held address is requested whole.
    std::string wantTarget;
    std::string wantID;
  };
  // The last case holds an address on the right host that ends in "issue" with no segment after
  // it. It is still fetched, because for an address only the host is checked, and the result then
  // has a link but no identifier.
  const Case cases[] = {
      {"issue number", "comics.issue", "12345", "/issue/12345/", "12345"},
      {"series number between slashes", "comics.series", "/678/", "/series/678/", "678"},
      {"own address", "comics.series", fake.origin() + "/series/678/covers/?page=2",
       "/series/678/covers/?page=2", "678"},
      {"own address ending in the kind", "comics.issue", fake.origin() + "/covers/issue",
       "/covers/issue", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fetcher of its own: its one request waits for no earlier one.
    auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
    fake.clearRequests();
    auto got =
        provider->Enrich(base::Context::Background(), comicsInput(c.type, "X", {heldGCD(c.held)}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const auto requests = fake.requests();
    // A single request means that no search came before the page and none followed it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.wantTarget);
    EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
    EXPECT_EQ(requests[0].accept,
              "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    const enrich::Result& r = *got->result;
    if (c.wantID.empty()) {
      EXPECT_TRUE(r.externalIds.empty());
    } else {
      ASSERT_EQ(r.externalIds.size(), 1u);
      EXPECT_EQ(r.externalIds[0].externalId, c.wantID);
    }
    ASSERT_EQ(r.externalLinks.size(), 1u);
    EXPECT_EQ(r.externalLinks[0].url, fake.origin() + c.wantTarget);
  }
}

// A held value that may not enter an address counts as none: no request
// goes anywhere but the search, and nothing of the held value is kept.
TEST(GCDProviderTest, RefusedIdentifiersSearchByTitle) {
  // This route would serve a good series page for any path below "/series/". A refused value that
  // was fetched after all would therefore come back as found and be noticed, and not be hidden
  // behind a missing page.
  FakeRoute page;
  page.path = "/series/";
  page.prefix = true;
  page.file = "series_678.html";
  FakeService fake({gcdPageRoute("/searchNew/", "search_none.html"), page}, fakeGCDOptions());
  // The fake's own port under another name for loopback: fetching it would
  // reach the fake.
  std::string port = fake.origin().substr(fake.origin().rfind(':'));
  // The port is cut at the last colon of the origin, since the first one belongs to the scheme: an
  // origin ending in ":8080" gives ":8080". The name localhost differs from the origin's host as
  // text, and that text comparison is what must refuse it.
  const std::string offHost = "http://localhost" + port + "/series/678/";
  // Starts with the complete, correct origin, but the "@" turns that host and port into user
  // information and makes localhost the real host. A check on the beginning of the address would
  // let it through.
  const std::string userInfo = fake.origin() + "@localhost" + port + "/series/678/";
  // The remaining values all hold the number 678 in some form, so code that picked digits out,
  // resolved the path or undid the escapes would arrive at an existing page.
  for (const std::string& held : {offHost, userInfo, std::string("678abc"), std::string("../678"),
                                  std::string("678/../../admin"), std::string("%36%37%38")}) {
    SCOPED_TRACE(held);
    auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
    fake.clearRequests();
    auto got = provider->Enrich(base::Context::Background(),
                                comicsInput("comics.series", "Star Patrol", {heldGCD(held)}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(got->result.has_value());
    const auto requests = fake.requests();
    // The one request is the search, and its query is the title alone. The search page has no
    // result links, so the call ends there as a miss.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/searchNew/");
    EXPECT_EQ(requests[0].query, (httpclient::testing::FakeValues{{"q", "Star Patrol"}}));
  }
}

TEST(GCDProviderTest, SearchesForTheTitle) {
  // The route limited to the query "Patrol" is listed before the general one for the same path,
  // which is there for the remaining searches.
  FakeService fake(
      {
          gcdPageRoute("/searchNew/", "search_series.html", {{"q", "Patrol"}}),
          gcdPageRoute("/searchNew/", "search_issue.html"),
          gcdPageRoute("/series/678/", "series_678.html"),
          gcdPageRoute("/issue/9001/", "issue_9001.html"),
      },
      fakeGCDOptions());
  auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});

  // Takes the input by value and returns the changed copy, so it can wrap comicsInput within the
  // table. The series is a JSON value and not a string so that a case can pass a number.
  auto withSeries = [](enrich::Input in, base::JsonValue series) {
    in.attrs["series"] = std::move(series);
    return in;
  };
  struct Case {
    std::string name;
    enrich::Input in;
    std::string wantSearch;  // the request target
    std::string wantPage;
  };
  // The search text is built from trimmed parts: " Star Patrol " and "Issue #5" join to "Star
  // Patrol Issue #5", written as "q=Star+Patrol+Issue+%235". The "#" has to be escaped, because
  // left as it is it would begin the fragment and cut the number off the query. For a series the
  // attribute plays no part, and a series that is not text (42) is treated as absent without an
  // error.
  const Case cases[] = {
      // The series page: the issue link and the off-host link are passed
      // over, the first series link containing the title wins over a later
      // exact one.
      {"series by its title alone",
       withSeries(comicsInput("comics.series", " Patrol "), "Ignored Name"), "/searchNew/?q=Patrol",
       "/series/678/"},
      {"issue after its series",
       withSeries(comicsInput("comics.issue", "Issue #5"), " Star Patrol "),
       "/searchNew/?q=Star+Patrol+Issue+%235", "/issue/9001/"},
      {"issue without a series", comicsInput("comics.issue", "Issue #5"),
       "/searchNew/?q=Issue+%235", "/issue/9001/"},
      {"issue whose series is not a text", withSeries(comicsInput("comics.issue", "Issue #5"), 42),
       "/searchNew/?q=Issue+%235", "/issue/9001/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const auto requests = fake.requests();
    // The order is fixed: the search is first, and the page it led to is second.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, c.wantSearch);
    EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
    EXPECT_EQ(requests[1].target, c.wantPage);
    ASSERT_EQ(got->result->externalLinks.size(), 1u);
    // The result links to the page that was read and never mentions the search address.
    EXPECT_EQ(got->result->externalLinks[0].url, fake.origin() + c.wantPage);
  }
}

TEST(GCDProviderTest, ChoosesTheSearchLink) {
  const std::string site = "https://www.comics.org";
  // Serves two purposes: relative links are resolved against it, and its host is the one a link
  // must stay on. The query has no influence on the choice.
  const std::string search = site + "/searchNew/?q=x";
  // Three anchors in a deliberate order: one of the other kind, then a series whose text merely
  // contains "Patrol" and is split by markup, then a series whose text is exactly "Patrol". Page
  // order, not closeness of the match, makes the second one win.
  const std::string listing =
      R"(<a href="/issue/9001/">Patrol Annual #1</a>
<a class="series" href="/series/678/">Star <b>Patrol</b> (1987 series)</a>
<a href="/series/679/">Patrol</a>)";
  struct Case {
    std::string name;
    std::string body;
    std::string title;
    std::string type;
    std::string want;
  };
  // Containment runs one way: the link text must contain the title. For "Patrol Annual 1" among
  // series, the text "Patrol" does not qualify, and the issue link that would match is of the
  // wrong kind, so the first series link, 678, is the fallback. The host check comes before both
  // the match and the fallback; otherwise a foreign link at the top of the page would be returned
  // whenever no text matched. An absolute link on the site's host is returned as written, capitals
  // included.
  const Case cases[] = {
      {"series: issue link skipped, first containing wins", listing, "Patrol", "comics.series",
       site + "/series/678/"},
      {"issue: series links skipped", listing, "Patrol", "comics.issue", site + "/issue/9001/"},
      {"no text matches: the first of the kind", listing, "Zebra", "comics.series",
       site + "/series/678/"},
      {"exact text later on", listing, "Patrol Annual 1", "comics.series", site + "/series/678/"},
      {"blank title: the first of the kind", listing, "", "comics.series", site + "/series/678/"},
      {"issue title without its series",
       R"(<a href="/issue/1/">Star Patrol #5</a><a href="/issue/2/">Star Patrol #6</a>)", "#6",
       "comics.issue", site + "/issue/2/"},
      {"off-host link skipped even when it matches",
       R"(<a href="https://elsewhere.example/series/555/">Patrol</a><a href="/series/679/">Other</a>)",
       "Patrol", "comics.series", site + "/series/679/"},
      {"off-host link not remembered as the first",
       R"(<a href="//elsewhere.example/series/555/">A</a><a href="/series/679/">B</a>)", "Zebra",
       "comics.series", site + "/series/679/"},
      {"only off-host links", R"(<a href="http://elsewhere.example/series/1/">Patrol</a>)",
       "Patrol", "comics.series", ""},
      {"own host in another case kept", R"(<a href="HTTPS://WWW.COMICS.ORG/series/7/">Patrol</a>)",
       "Patrol", "comics.series", "HTTPS://WWW.COMICS.ORG/series/7/"},
      {"anchor markup in capitals, single quotes, the kind in capitals",
       R"(<A class='x' HREF = '/SERIES/12'>Patrol</A>)", "Patrol", "comics.series",
       site + "/SERIES/12"},
      {"entities in the link and the text",
       R"(<a href="/series/12/?a=1&amp;b=2">Star &amp; Stripes</a>)", "Star & Stripes",
       "comics.series", site + "/series/12/?a=1&b=2"},
      {"text split over lines",
       "<a href=\"/series/3/\">Moon\n  <i>Harbor</i>\n</a><a href=\"/series/4/\">x</a>",
       "Moon Harbor", "comics.series", site + "/series/3/"},
      {"not a number", R"(<a href="/series/abc/">Patrol</a>)", "Patrol", "comics.series", ""},
      {"only other kinds", R"(<a href="/publisher/12/">Patrol</a>)", "Patrol", "comics.series", ""},
      {"no anchors", "<p>No results.</p>", "Patrol", "comics.series", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestGCDLink(c.body, search, c.title, c.type), c.want);
  }
}

// The anchors as written on real pages: several candidates and "href" in
// one tag, an address naming both kinds, capitals, an address across a
// ">", anchors left open, look-alike tags and character references.
TEST(GCDProviderTest, SearchLinkAmongAwkwardAnchors) {
  const std::string site = "https://www.comics.org";
  const std::string search = site + "/searchNew/?q=x";
  // Where a case has a second link reading "Other", that link is the fallback, so the wanted
  // address shows whether the awkward anchor was counted or passed over.
  struct Case {
    std::string name;
    std::string body;
    std::string title;
    std::string type;
    std::string want;
  };
  // Within a tag, the last "href" that names a result decides, and "data-href" takes part: series
  // 6 followed by issue 7 makes the tag an issue link, so a series search moves on to 8. Within an
  // address the last kind decides, so "/series/2/issue/3/" is an issue. An anchor's text runs to
  // the next closing tag: the open anchor for 12 reads "Star Patrol" and wins over 13, while 15
  // never closes and is not read. In the last case the foreign match is skipped and the search
  // goes on to 20 without settling for 18.
  const Case cases[] = {
      {"the tag's last href that leads to a result counts",
       R"(<a href="/series/1/" data-href="/publisher/1/">Patrol</a>)", "Patrol", "comics.series",
       site + "/series/1/"},
      {"an address's last kind decides it",
       R"(<a href="/series/2/issue/3/">Patrol</a><a href="/issue/4/series/5/">Patrol</a>)",
       "Patrol", "comics.series", site + "/issue/4/series/5/"},
      {"a later href of the other kind hides the tag's wanted one",
       R"(<a href="/series/6/" data-href="/issue/7/">Patrol</a><a href="/series/8/">Other</a>)",
       "Patrol", "comics.series", site + "/series/8/"},
      {"capitals, spaces and single quotes", "<A\nHREF = '/ISSUE/9'>Star <I>Patrol</I></A>",
       "Patrol", "comics.issue", site + "/ISSUE/9"},
      {"a look-alike tag is no anchor",
       R"(<abbr href="/series/10/">Patrol</abbr><a href="/series/11/">Other</a>)", "Patrol",
       "comics.series", site + "/series/11/"},
      {"an anchor left open holds the next one's text",
       R"(<a href="/series/12/">Star <a href="/series/13/">Patrol</a>)", "Patrol",
       "comics.series", site + "/series/12/"},
      {"an anchor without a close is passed over",
       R"(<a href="/series/14/">Other</a><a href="/series/15/">Patrol)", "Patrol",
       "comics.series", site + "/series/14/"},
      {"a character reference spells the title",
       R"(<a href="/series/16/">Other</a><a href="/series/17/">&#80;atrol</a>)", "Patrol",
       "comics.series", site + "/series/17/"},
      {"a containing text off the host does not end the search",
       R"(<a href="/series/18/">Other</a><a href="//elsewhere.example/series/19/">Patrol</a>)"
       R"(<a href="/series/20/">Star Patrol</a>)",
       "Patrol", "comics.series", site + "/series/20/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestGCDLink(c.body, search, c.title, c.type), c.want);
  }
}

TEST(GCDProviderTest, IdentifierOfAPageAddress) {
  struct Case {
    std::string url;
    std::string want;
  };
  // The first "series" or "issue" segment counts here, so "/issue/5/series/6/" gives 5, whereas
  // the search link choice goes by the last kind in an address. The segment must also match
  // exactly: "issues" and "Series" give nothing, although a search link may spell the kind in
  // capitals. The segment right after it is taken even when empty, so "/series//5/" gives empty
  // text and does not skip ahead to 5. Query and fragment are not part of the path, which leaves
  // "678" from "678?page=2#top".
  const Case cases[] = {
      {"https://www.comics.org/issue/12345/", "12345"},
      {"/issue/12345/", "12345"},
      {"https://www.comics.org/series/678/covers/", "678"},
      {"https://www.comics.org/series/678?page=2#top", "678"},
      {"https://www.comics.org/issue/5/series/6/", "5"},
      {"https://www.comics.org/covers/issue", ""},
      {"https://www.comics.org/series/", ""},
      {"https://www.comics.org/issues/5/", ""},
      {"https://www.comics.org/Series/5/", ""},
      {"https://www.comics.org/series//5/", ""},
      {"https://www.comics.org/", ""},
      {"http://[bad/series/5/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(gcdIDFromURL(c.url), c.want);
  }
}

// Makes a page of exactly "size" bytes that still reads as HTML, so that size is the one thing
// that can get it refused. The filling goes before the 14 bytes of the closing tags: for 100, the
// text is widened to 86 and the tags bring it to 100. The size must be at least 26, the length of
// the opening and closing tags together.
std::string paddedPage(std::size_t size) {
  std::string body = "<html><body>";
  body.resize(size - std::string_view("</body></html>").size(), ' ');
  body += "</body></html>";
  return body;
}

// Checks that a failing request ends the call with the fetcher's own error and that nothing
// further is requested, whichever of the two requests failed.
TEST(GCDProviderTest, FetchFailuresEndTheCall) {
  FakeRoute tooLarge;
  tooLarge.path = "/issue/2/";
  tooLarge.reply = [](const FakeRequest&) {
    // One byte over the limit, the smallest page that must be refused; the route at exactly the
    // limit below is its counterpart.
    return paddedPage(static_cast<std::size_t>(enrich::kStructuredWebMaxBytes) + 1);
  };
  // A copy of the route above, with the same oversized reply, moved to the search path and tied to
  // one query so that the other searches are not affected.
  FakeRoute searchTooLarge = tooLarge;
  searchTooLarge.path = "/searchNew/";
  searchTooLarge.query = {{"q", "Huge"}};
  FakeRoute atCap;
  atCap.path = "/issue/3/";
  atCap.reply = [](const FakeRequest&) {
    return paddedPage(static_cast<std::size_t>(enrich::kStructuredWebMaxBytes));
  };
  FakeRoute searchRefused = pageBodyRoute("/searchNew/", "busy", 500);
  searchRefused.query = {{"q", "Broken"}};
  // The two search routes with a query come before the general search route, which would also fit
  // their requests.
  FakeService fake(
      {
          searchRefused,
          searchTooLarge,
          gcdPageRoute("/searchNew/", "search_issue.html"),
          pageBodyRoute("/issue/9001/", "gone", 404),
          pageBodyRoute("/issue/6/", "busy", 503),
          tooLarge,
          atCap,
      },
      fakeGCDOptions());
  auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
  // The fake's host and port under a scheme the fetcher refuses.
  const std::string ftpBase = "ftp" + fake.origin().substr(fake.origin().find(':'));
  // The first colon ends the scheme, so cutting there and putting "ftp" in front changes nothing
  // but the scheme. Options run in order, so the one setting this base has to come after the one
  // that points the provider at the fake; the other way round the fake's origin would replace it.
  auto badBase = NewGCDProvider(
      {useFakeGCD(fake, instantPageClock()), [&](gcdProvider& p) { p.baseURL = ftpBase; }});
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before any call is made, so the case using this context must fail without a request
  // reaching the fake.
  cancel();

  struct Case {
    std::string name;
    // The table borrows the providers and contexts by plain pointer; they are locals declared
    // before it and outlive it. This is also why the background context has a variable of its own.
    const enrich::Provider* provider;
    const base::Context* ctx;
    enrich::Input in;
    std::string wantError;
    // Checked besides the message: callers can recognise the error by its identity, and the text
    // alone would not show that this still works after passing through the provider.
    base::Error wantIs;
    std::vector<std::string> wantPaths;
  };
  const base::Context background = base::Context::Background();
  // The wanted paths show where each call stopped. A failing search leaves one path, and a failing
  // page found by a search leaves two. A held page that fails leaves just its own path: the
  // provider does not try a search in its place, since an error is not the same as having no
  // identifier.
  const Case cases[] = {
      {"search refused",
       provider.get(),
       &background,
       comicsInput("comics.series", "Broken"),
       "structured web http status 500",
       enrich::kErrStructuredWebStatus,
       {"/searchNew/"}},
      {"search page too large",
       provider.get(),
       &background,
       comicsInput("comics.series", "Huge"),
       "structured web response too large",
       enrich::kErrStructuredWebTooLarge,
       {"/searchNew/"}},
      {"found page missing",
       provider.get(),
       &background,
       comicsInput("comics.issue", "#5"),
       "structured web http status 404",
       enrich::kErrStructuredWebStatus,
       {"/searchNew/", "/issue/9001/"}},
      {"held page refused",
       provider.get(),
       &background,
       comicsInput("comics.issue", "#6", {heldGCD("6")}),
       "structured web http status 503",
       enrich::kErrStructuredWebStatus,
       {"/issue/6/"}},
      {"held page too large",
       provider.get(),
       &background,
       comicsInput("comics.issue", "#2", {heldGCD("2")}),
       "structured web response too large",
       enrich::kErrStructuredWebTooLarge,
       {"/issue/2/"}},
      {"search address refused",
       badBase.get(),
       &background,
       comicsInput("comics.series", "Patrol"),
       "structured web url invalid",
       enrich::kErrStructuredWebURLInvalid,
       {}},
      {"held page address refused",
       badBase.get(),
       &background,
       comicsInput("comics.issue", "#6", {heldGCD("6")}),
       "structured web url invalid",
       enrich::kErrStructuredWebURLInvalid,
       {}},
      {"ended context",
       provider.get(),
       &ended,
       comicsInput("comics.series", "Patrol"),
       base::kErrCanceled.message(),
       base::kErrCanceled,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    auto got = c.provider->Enrich(*c.ctx, c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.wantError);
    EXPECT_TRUE(base::Is(got.error(), c.wantIs)) << got.error().message();
    EXPECT_EQ(paths(fake), c.wantPaths);
  }

  // A page of exactly the cap is read.
  auto full = provider->Enrich(background, comicsInput("comics.issue", "#3", {heldGCD("3")}));
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_TRUE(full->found);
  ASSERT_EQ(full->result->rawPayloads.size(), 1u);
  // The limit is inclusive, and the payload's byte count equals the full page, so nothing was cut
  // off at the end.
  EXPECT_EQ(full->result->rawPayloads[0].bytes, enrich::kStructuredWebMaxBytes);
}

// Answers that are not web pages, and search pages without a link of the
// wanted kind: nothing found, no error, and nothing fetched after them.
TEST(GCDProviderTest, PagesThatCannotBeReadAreCleanMisses) {
  // The body contains a series path on purpose: the answer is turned down for not being HTML, not
  // for lack of something that looks like a result.
  FakeRoute jsonSearch =
      pageBodyRoute("/searchNew/", R"({"results": ["/series/678/"]})", 200, "application/json");
  jsonSearch.query = {{"q", "As JSON"}};
  // The length is given because a string made from the literal alone would end at the NUL. The
  // anchor takes 28 bytes and the NUL is the 29th. The link would suit the search, so the NUL by
  // itself is what makes the page unreadable.
  FakeRoute nulSearch =
      pageBodyRoute("/searchNew/", std::string("<a href=\"/series/678/\">x</a>\0", 29));
  nulSearch.query = {{"q", "With NUL"}};
  // The link's text matches the title completely, so the kind is the sole reason to pass it over;
  // the fallback to the first link does not reach across kinds either.
  FakeRoute wrongKind =
      pageBodyRoute("/searchNew/", R"(<a href="/issue/9001/">Issues Only #1</a>)");
  wrongKind.query = {{"q", "Issues Only"}};
  FakeService fake(
      {
          jsonSearch,
          nulSearch,
          wrongKind,
          gcdPageRoute("/searchNew/", "search_none.html", {{"q", "Nothing"}}),
          gcdPageRoute("/searchNew/", "search_series.html"),
          pageBodyRoute("/series/678/", "\x89PNG\r\n", 200, "image/png"),
          pageBodyRoute("/issue/7/", "{\"name\": \"Star Patrol\"}", 200,
                        "application/json; charset=utf-8"),
          pageBodyRoute("/issue/8/", std::string("<html>\0</html>", 14)),
      },
      fakeGCDOptions());
  auto provider = NewGCDProvider({useFakeGCD(fake, instantPageClock())});
  struct Case {
    std::string name;
    enrich::Input in;
    std::vector<std::string> wantPaths;
  };
  // A page that was found or held but cannot be read ends the call as well: the provider neither
  // tries the next search link nor, for a held identifier, starts a search. The wanted paths
  // therefore stop at the unreadable page.
  const Case cases[] = {
      {"search page of another type", comicsInput("comics.series", "As JSON"), {"/searchNew/"}},
      {"search page with a NUL byte", comicsInput("comics.series", "With NUL"), {"/searchNew/"}},
      {"no link of the wanted kind", comicsInput("comics.series", "Issues Only"), {"/searchNew/"}},
      {"no result links", comicsInput("comics.issue", "Nothing"), {"/searchNew/"}},
      {"found page is an image",
       comicsInput("comics.series", "Patrol"),
       {"/searchNew/", "/series/678/"}},
      {"held page is JSON", comicsInput("comics.issue", "#7", {heldGCD("7")}), {"/issue/7/"}},
      {"held page with a NUL byte",
       comicsInput("comics.issue", "#8", {heldGCD("8")}),
       {"/issue/8/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    auto got = provider->Enrich(base::Context::Background(), c.in);
    // The difference from the failures above: the call itself succeeds, and the miss shows in
    // "found" being false and the result being absent.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_FALSE(got->result.has_value());
    EXPECT_EQ(paths(fake), c.wantPaths);
  }
}

}  // namespace gcd_test
}  // namespace
}  // namespace orvane::mediaproviders
