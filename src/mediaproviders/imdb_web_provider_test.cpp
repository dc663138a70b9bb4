/*
 * Runs the provider against a scripted local web service and checks both the results and the
 * requests it made, then feeds pages built in memory to the page-reading functions. A Site serves
 * a list of routes and points its provider at them, so a case states which pages exist and reads
 * back which paths were asked, in order. Expected values come from small builders and are compared
 * as whole lists or structs, so order and duplicates count. Most tests use a clock whose sleeps
 * end at once; the host-spacing test takes the system clock because it measures real time.
 */
#include "mediaproviders/imdb_web_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "enrich/pages.h"
#include "enrich/secure_client.h"
#include "enrich/testing/page_clock.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/testing/fake_imdb_web.h"
#include "mediaproviders/testing/fake_pages.h"

namespace orvane::mediaproviders {
namespace {
namespace imdbweb_test {

using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using httpclient::testing::FakeServiceOptions;
using mediaproviders::testing::pageBodyRoute;
using namespace std::chrono_literals;

// The HTML content type here is what lets fixture pages through: the provider reports a page that
// is not HTML as not found. A test that needs such a page names another type on its own route.
FakeServiceOptions pageOptions() {
  FakeServiceOptions options;
  options.testdata = "imdbweb";
  options.contentType = "text/html; charset=utf-8";
  return options;
}

// With prefix set, one route answers for addresses below path: "/title/" serves
// "/title/tt0200003/" as well as "/title/tt0300004/". Tests use that when the address asked
// matters and the page content does not.
FakeRoute fileRoute(std::string path, std::string file, bool prefix = false) {
  FakeRoute route;
  route.path = std::move(path);
  route.file = std::move(file);
  route.prefix = prefix;
  return route;
}

core::ExternalID heldID(std::string provider, std::string value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

// The lower-case title differs from the pages' "Glass Harbor", so a link matches it only through
// normalised comparison, and a caption shows whether it came from the page or from the input.
// Without ids the provider has to go through the find page; with a well-formed "imdb" id it goes
// straight to the title page.
enrich::Input film(std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "movies";
  in.entityType = "movies.movie";
  in.title = "glass harbor";
  in.year = 1998;
  in.externalIds = std::move(ids);
  return in;
}

// An empty show leaves the attribute out altogether instead of storing an empty one. A year of 0
// means no year, so Season 3 of Harbor Lights with year 0 is searched as "Harbor Lights Season 3".
enrich::Input season(std::string title, std::string show, int64_t year) {
  enrich::Input in;
  in.modeId = "tv";
  in.entityType = "tv.season";
  in.title = std::move(title);
  if (!show.empty()) in.attrs["show"] = show;
  in.year = year;
  return in;
}

// Sleeps end at once here: the spacing has a test of its own.
struct Site {
  // The cast to a reference throws std::bad_cast when the provider does not implement
  // ExactMetadataProvider, so a lost base class fails each test that builds a Site instead of
  // leaving a null pointer to be used later.
  explicit Site(std::vector<FakeRoute> routes)
      : fake(std::move(routes), pageOptions()),
        provider(NewIMDbWebProvider(
            {testing::useFakeIMDbWeb(fake, enrich::testing::instantPageClock())})),
        exact(dynamic_cast<const enrich::ExactMetadataProvider&>(*provider)) {}

  // The paths asked, in order; every request checked for its method and
  // headers.
  std::vector<std::string> paths() const {
    // The method and header checks run only when this is called, so a test that skips it leaves
    // them unchecked. A redirect shows up as two entries, one for each request, and the query
    // string is not part of the path.
    std::vector<std::string> out;
    for (const FakeRequest& r : fake.requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.userAgent, enrich::kUserAgent);
      EXPECT_EQ(r.accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
      out.push_back(r.path);
    }
    return out;
  }
  // The search text of the find request, "" when none was made.
  std::string findQuery() const {
    // Looks at the first find request only. The count checks before at() turn a missing parameter
    // into a failed expectation, where at() alone would throw and hide the rest of the test.
    for (const FakeRequest& r : fake.requests()) {
      if (r.path == "/find/") {
        EXPECT_EQ(r.query.size(), 2u);
        EXPECT_EQ(r.query.count("s") ? r.query.at("s") : "", "tt");
        return r.query.count("q") ? r.query.at("q") : "";
      }
    }
    return "";
  }
  // Gives the address as fetched from the fake service. Result links and raw payloads are expected
  // in this form, while identifier and person addresses are expected under the public site's
  // origin, so the two must not be swapped in an expectation.
  std::string url(std::string_view pathAndQuery) const {
    return fake.origin() + std::string(pathAndQuery);
  }

  // The declaration order matters: members are initialised in this order, provider is built from
  // fake, and exact refers into the object that provider owns. Destruction runs the other way, so
  // the provider is released before the service.
  FakeService fake;
  std::shared_ptr<const enrich::Provider> provider;
  const enrich::ExactMetadataProvider& exact;
};

// A clean miss is a successful call with found false and no result, as opposed to an error. The
// ASSERT leaves this helper alone, before got is dereferenced on an error; the calling test
// carries on.
void expectCleanMiss(const base::Result<enrich::Outcome>& got) {
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
  EXPECT_FALSE(got->result.has_value());
}

// The reference returned points into got, so a caller that reads the result must keep the outcome
// in a named variable. Passing a temporary is fine only when the return value is ignored. On
// failure the static empty result is returned, which keeps the reference valid and lets the
// remaining expectations report too.
const enrich::Result& foundResult(const base::Result<enrich::Outcome>& got) {
  static const enrich::Result kNone;
  EXPECT_TRUE(got) << got.error().message();
  if (!got) return kNone;
  EXPECT_TRUE(got->found);
  EXPECT_TRUE(got->result.has_value());
  return got->result ? *got->result : kNone;
}

// The origin is spelled out here instead of taken from kIMDbWebOrigin, so a change of that
// constant makes these tests fail. Kind "title" with "tt0100003" gives an address ending in
// "/title/tt0100003/"; people use kind "name".
core::ExternalID imdbID(std::string kind, std::string id) {
  core::ExternalID out;
  out.provider = "imdb";
  out.externalId = id;
  out.url = "https://www.imdb.com/" + kind + "/" + id + "/";
  return out;
}

// The name is expected twice, as the field and as the "name" attribute. An empty nameID stands for
// a person the page gives no identifier for, and then the list of external identifiers must be
// empty too.
enrich::RelatedEntity person(std::string name, std::string type, std::string rel, std::string role,
                             std::string nameID = "") {
  enrich::RelatedEntity e;
  e.name = name;
  e.entityType = std::move(type);
  e.relType = std::move(rel);
  e.role = std::move(role);
  e.source = "imdbweb";
  e.reverse = true;
  e.attrs["name"] = name;
  if (!nameID.empty()) e.externalIds.push_back(imdbID("name", nameID));
  return e;
}

// Credits, texts and artwork carry the display label "IMDb", while related persons and raw
// payloads carry the provider's ID "imdbweb".
enrich::Credit credit(std::string name, std::string role) {
  return enrich::Credit{.name = std::move(name), .role = std::move(role), .source = "IMDb"};
}

enrich::Art art(std::string kind, std::string path, std::string caption) {
  return enrich::Art{.kind = std::move(kind),
                     .path = std::move(path),
                     .caption = std::move(caption),
                     .sourceLabel = "IMDb"};
}

// A page holding the JSON-LD text ld (none when empty) and the meta tags.
std::string page(std::string_view ld, std::vector<std::pair<std::string, std::string>> meta = {},
                 std::string_view title = "") {
  // Values go in unescaped, so the caller writes them as they would stand in HTML: "Night &amp;
  // Ferry" for an ampersand, and no double quote inside a meta value, as it would end the
  // attribute. An empty ld leaves the script element out, which sends the reader to the meta tags.
  std::string out = "<html><head>";
  if (!title.empty()) out += "<title>" + std::string(title) + "</title>";
  for (const auto& [key, value] : meta) {
    out += "<meta property=\"" + key + "\" content=\"" + value + "\">";
  }
  if (!ld.empty()) out += "<script type=\"application/ld+json\">" + std::string(ld) + "</script>";
  return out + "</head><body></body></html>";
}

// Covers the longest route through the provider: no held identifier, a search, the choice of a
// link, and a title page with a full JSON-LD description. It is the one test that checks nearly
// every field of a result, raw payload included.
TEST(IMDbWebProviderTest, AFilmFoundByTitleGivesTheWholePage) {
  Site site({fileRoute("/find/", "find_glass_harbor.html"),
             fileRoute("/title/tt0100003/", "title_film.html")});
  auto got = site.provider->Enrich(base::Context::Background(), film());
  const enrich::Result& r = foundResult(got);

  EXPECT_EQ(site.paths(), (std::vector<std::string>{"/find/", "/title/tt0100003/"}));
  EXPECT_EQ(site.findQuery(), "glass harbor 1998");
  // The chosen link keeps its query string both in the request and in the addresses written into
  // the result. The identifier is still plain tt0100003, because it is read from a path segment.
  const std::string pageURL = site.url("/title/tt0100003/?ref_=fn_al_tt_3");

  EXPECT_EQ(r.overview, "A lighthouse keeper's daughter finds a ship that is not on any chart.");
  EXPECT_EQ(r.texts,
            (std::vector<enrich::TextBlock>{
                {.kind = "overview", .text = r.overview, .source = "IMDb", .url = pageURL}}));
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Drama", "Mystery"}));
  EXPECT_EQ(r.year, 1998);
  EXPECT_DOUBLE_EQ(r.rating, 8.7);  // "bestRating" 100 does not rescale it
  base::JsonObject attrs;
  attrs["releaseDate"] = "1998-04-17";
  attrs["contentRating"] = "PG-13";
  attrs["runtimeMinutes"] = 136;
  EXPECT_EQ(r.attrs, attrs);

  // Credits and related persons do not pair up one to one. Ada Quill is a credit without a related
  // person, and Ines Darrow, listed twice on the page, is one credit but two related entries:
  // repeats are merged in the credits and kept in the relations.
  EXPECT_EQ(r.people, (std::vector<enrich::Credit>{
                          credit("Mara Lindqvist", "director"),
                          credit("Oskar Vey", "writer"),
                          credit("Ada Quill", "writer"),
                          credit("Ines Darrow", "actor"),
                          credit("Pell Ardent", "actor"),
                      }));
  EXPECT_EQ(
      r.related,
      (std::vector<enrich::RelatedEntity>{
          person("Mara Lindqvist", "movies.director", "movies.directed", "director", "nm1234567"),
          person("Oskar Vey", "movies.writer", "movies.wrote", "writer", "nm0000002"),
          person("Ines Darrow", "movies.actor", "movies.acted_in", "actor", "nm0000003"),
          person("Pell Ardent", "movies.actor", "movies.acted_in", "actor"),
          person("Ines Darrow", "movies.actor", "movies.acted_in", "actor", "nm0000003"),
      }));
  // The first image is the poster and the later ones are backdrops. The caption is "Glass Harbor",
  // the page's own name, and not the input's "glass harbor".
  EXPECT_EQ(r.artworkPaths,
            (std::vector<enrich::Art>{
                art("poster", "https://images.example/glass-harbor-poster.jpg", "Glass Harbor"),
                art("backdrop", "https://images.example/glass-harbor-still-1.jpg", "Glass Harbor"),
                art("backdrop", "https://images.example/glass-harbor-still-2.jpg", "Glass Harbor"),
            }));
  // The identifier's address is the real site's, the link the fetched page.
  EXPECT_EQ(r.externalIds, (std::vector<core::ExternalID>{imdbID("title", "tt0100003")}));
  EXPECT_EQ(
      r.externalLinks,
      (std::vector<enrich::ExternalLink>{{.label = "IMDb", .url = pageURL, .provider = "imdb"}}));

  // Despite its name, bodyZstd holds the page text uncompressed at this point: a piece of the
  // JSON-LD is found in it as written, and both the byte count and the hash are taken over that
  // same text.
  ASSERT_EQ(r.rawPayloads.size(), 1u);
  const core::RawPayload& raw = r.rawPayloads[0];
  EXPECT_EQ(raw.source, "imdbweb");
  EXPECT_EQ(raw.requestKey, "GET " + pageURL);
  EXPECT_EQ(raw.urlRedacted, pageURL);
  // The service sends "text/html; charset=utf-8"; the payload keeps the media type without its
  // parameter.
  EXPECT_EQ(raw.contentType, "text/html");
  EXPECT_NE(raw.bodyZstd.find("\"name\": \"Glass Harbor\""), std::string::npos);
  EXPECT_EQ(raw.bytes, static_cast<int64_t>(raw.bodyZstd.size()));
  EXPECT_EQ(raw.sha256, base::HexLower(base::Sha256(raw.bodyZstd)));
}

// Reads one series page under both modes. The mode picks the prefix of the entity and relation
// types, and it also decides the role of a creator: "creator" under tv, "writer" under movies. The
// credits are the same either way.
TEST(IMDbWebProviderTest, SeriesCreatorsAndRepeatedActorsByMode) {
  struct Case {
    std::string mode, type;
    std::vector<enrich::RelatedEntity> related;
  } cases[] = {
      {"tv",
       "tv.show",
       {person("Oskar Vey", "tv.writer", "tv.wrote", "creator", "nm0000002"),
        person("Ines Darrow", "tv.actor", "tv.acted_in", "actor", "nm0000003"),
        person("Ines Darrow", "tv.actor", "tv.acted_in", "actor", "nm0000003")}},
      {"movies",
       "movies.movie",
       {person("Oskar Vey", "movies.writer", "movies.wrote", "writer", "nm0000002"),
        person("Ines Darrow", "movies.actor", "movies.acted_in", "actor", "nm0000003"),
        person("Ines Darrow", "movies.actor", "movies.acted_in", "actor", "nm0000003")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Site site({fileRoute("/title/tt0200001/", "title_series.html")});
    // The input still says 1998 while the result must say 2009, so this also shows that the year
    // comes from the page and is not copied from the input.
    enrich::Input in = film({heldID("imdb", "tt0200001")});
    in.modeId = c.mode;
    in.entityType = c.type;
    auto got = site.provider->Enrich(base::Context::Background(), in);
    const enrich::Result& r = foundResult(got);
    EXPECT_EQ(site.paths(), (std::vector<std::string>{"/title/tt0200001/"}));
    // The creator is a writer credit; the actor listed twice one credit.
    EXPECT_EQ(r.people, (std::vector<enrich::Credit>{credit("Oskar Vey", "writer"),
                                                     credit("Ines Darrow", "actor")}));
    EXPECT_EQ(r.related, c.related);
    EXPECT_EQ(r.year, 2009);  // from "dateCreated"
    base::JsonObject attrs;
    attrs["contentRating"] = "TV-14";
    EXPECT_EQ(r.attrs, attrs);
    EXPECT_TRUE(r.overview.empty());
    EXPECT_TRUE(r.texts.empty());
    EXPECT_TRUE(r.artworkPaths.empty());
  }
}

// White space and slashes are trimmed from the ends only, so " /tt0100003/ " is accepted while
// "tt12/x" keeps its inner slash and is refused. A refused value does not fail Enrich, which falls
// back to the search; EnrichExact has no such fallback and misses without a request.
TEST(IMDbWebProviderTest, HeldIdentifiersAreUsedOnlyInTheirShape) {
  struct Case {
    std::string id;
    std::vector<std::string> paths;     // asked by Enrich
    bool exact;                         // EnrichExact asks the same; else nothing
    std::vector<std::string> resultID;  // the title identifier found
  } cases[] = {
      // The case of the held identifier stays in the path; the result's
      // identifier comes from the page address and needs a lower-case "tt".
      {"TT0100003", {"/title/TT0100003/"}, true, {}},
      {"tt0100003", {"/title/tt0100003/"}, true, {"tt0100003"}},
      {" /tt0100003/ ", {"/title/tt0100003/"}, true, {"tt0100003"}},
      // Anything else is no identifier: a title search.
      {"nm7654321", {"/find/", "/title/tt0100003/"}, false, {"tt0100003"}},
      {"../x", {"/find/", "/title/tt0100003/"}, false, {"tt0100003"}},
      {"tt12/x", {"/find/", "/title/tt0100003/"}, false, {"tt0100003"}},
      {"tt", {"/find/", "/title/tt0100003/"}, false, {"tt0100003"}},
      {"https://www.imdb.com/title/tt0100003/",
       {"/find/", "/title/tt0100003/"},
       false,
       {"tt0100003"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // All three pages exist in every case, so a wrong choice of path is answered normally and
    // shows up in the list of paths instead of as a 404 error.
    Site site({fileRoute("/find/", "find_glass_harbor.html"),
               fileRoute("/title/tt0100003/", "title_film.html"),
               fileRoute("/title/TT0100003/", "title_film.html")});
    // The provider name is written "IMDb" here and "imdb" in the other tests; both must be found,
    // so the lookup ignores letter case.
    const enrich::Input in = film({heldID("IMDb", c.id)});
    auto got = site.provider->Enrich(base::Context::Background(), in);
    const enrich::Result& r = foundResult(got);
    EXPECT_EQ(site.paths(), c.paths);
    std::vector<std::string> ids;
    for (const auto& id : r.externalIds) ids.push_back(id.externalId);
    EXPECT_EQ(ids, c.resultID);

    // Without this, the list would still hold the requests of Enrich, and neither the equal-paths
    // check nor the no-request check below would say anything about EnrichExact.
    site.fake.clearRequests();
    auto exact = site.exact.EnrichExact(base::Context::Background(), in);
    if (c.exact) {
      EXPECT_EQ(foundResult(exact), r);
      EXPECT_EQ(site.paths(), c.paths);
    } else {
      expectCleanMiss(exact);
      EXPECT_TRUE(site.fake.requests().empty());
    }
  }
}

// An upper-case TT0100003 gives no result identifier when the page is served at that address. Here
// the site redirects to the lower-case address, and the identifier appears, which shows that the
// final address is read and not the one first asked. The link follows the final address as well.
TEST(IMDbWebProviderTest, TheIdentifierComesFromTheAddressAfterRedirects) {
  FakeRoute moved = pageBodyRoute("/title/TT0100003/", "", 301);
  moved.headers = {{"Location", "/title/tt0100003/"}};
  Site site({moved, fileRoute("/title/tt0100003/", "title_film.html")});
  auto got =
      site.provider->Enrich(base::Context::Background(), film({heldID("imdb", "TT0100003")}));
  const enrich::Result& r = foundResult(got);
  EXPECT_EQ(site.paths(), (std::vector<std::string>{"/title/TT0100003/", "/title/tt0100003/"}));
  EXPECT_EQ(r.externalIds, (std::vector<core::ExternalID>{imdbID("title", "tt0100003")}));
  ASSERT_EQ(r.externalLinks.size(), 1u);
  EXPECT_EQ(r.externalLinks[0].url, site.url("/title/tt0100003/"));
}

// The search text is show, title and year, with the show left out when the title already contains
// it in any letter case, and the year left out when it is 0. Links are compared with the title
// alone: "Harbor Lights Season 2 2009" is searched, but the link whose text is "Season 2" is
// chosen. A title of "!!!" normalises to nothing, so no text can match and the first link is
// taken.
TEST(IMDbWebProviderTest, SearchTextAndLinkChoice) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string findFile;
    std::string query;
    std::string titlePath;  // empty: no title link, not found
  } cases[] = {
      {"an exact normalised link text wins over earlier links", film(), "find_glass_harbor.html",
       "glass harbor 1998", "/title/tt0100003/"},
      {"a season is searched with its show, chosen by its own title",
       season("Season 2", "Harbor Lights", 2009), "find_harbor_lights.html",
       "Harbor Lights Season 2 2009", "/title/tt0200003/"},
      {"a title holding the show is not prefixed again",
       season("Harbor Lights: Season 2", "harbor lights", 2009), "find_harbor_lights.html",
       "Harbor Lights: Season 2 2009", "/title/tt0200002/"},
      {"without a matching text the first title link wins", season("Season 3", "Harbor Lights", 0),
       "find_harbor_lights.html", "Harbor Lights Season 3", "/title/tt0200001/"},
      {"a title that normalises to nothing takes the first link", season("!!!", "", 0),
       "find_harbor_lights.html", "!!!", "/title/tt0200001/"},
      {"a find page without title links", film(), "find_empty.html", "glass harbor 1998", ""},
      {"off-host links are skipped as if absent", film(), "find_off_host.html", "glass harbor 1998",
       ""},
      {"an off-host exact match loses to a link on the host", film(),
       "find_off_host_then_local.html", "glass harbor 1998", "/title/tt0300004/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every title address gets the same film page, whatever the case searches for. Only the path
    // asked tells which link was chosen.
    Site site({fileRoute("/find/", c.findFile), fileRoute("/title/", "title_film.html", true)});
    auto got = site.provider->Enrich(base::Context::Background(), c.in);
    EXPECT_EQ(site.findQuery(), c.query);
    if (c.titlePath.empty()) {
      // A find page without a usable link is a miss and not an error, and the single path shows
      // that no title request followed.
      expectCleanMiss(got);
      EXPECT_EQ(site.paths(), (std::vector<std::string>{"/find/"}));
      continue;
    }
    foundResult(got);
    EXPECT_EQ(site.paths(), (std::vector<std::string>{"/find/", c.titlePath}));
  }
}

// The anchors of a find page as written on real pages: several candidates
// and "href" in one tag, capitals, an address across a ">", anchors left
// open, look-alike tags and character references.
TEST(IMDbWebProviderTest, TitleLinkAmongAwkwardAnchors) {
  // Relative links take their scheme and host from this address, and its own query must not leak
  // into them: "/title/tt1/" becomes the host followed by just that path. Links to another host
  // are dropped.
  const std::string findURL = "https://www.imdb.example/find/?q=x&s=tt";
  const std::string site = "https://www.imdb.example";
  struct Case {
    std::string name;
    std::string body;
    std::string title;
    std::string want;
  };
  // Two cases turn on where an anchor ends. With tt8 left open, its text runs to the first close
  // and reads "Other Glass Harbor"; tt9 is swallowed by it, nothing matches, and tt8 wins as the
  // first kept link. With tt11 never closed, the anchor is passed over although its text would
  // match, so tt10 wins.
  const Case cases[] = {
      {"the tag's last href that leads to a title counts",
       R"(<a href="/title/tt1/" data-href="/name/nm1/">Glass Harbor</a>)", "Glass Harbor",
       site + "/title/tt1/"},
      {"a later href in the tag wins over an earlier one",
       R"(<a href="/title/tt2/" data-href="/title/tt3/?ref_=x">Glass Harbor</a>)", "Glass Harbor",
       site + "/title/tt3/?ref_=x"},
      {"no digit after tt is no title link",
       R"(<a href="/title/ttx/">Glass Harbor</a><a href="/title/tt4/">Other</a>)",
       "Glass Harbor", site + "/title/tt4/"},
      {"capitals, spaces and single quotes",
       "<A\nHREF = '/TITLE/TT5/'>Glass<BR>Harbor</A>", "Glass Harbor", site + "/TITLE/TT5/"},
      {"a look-alike tag is no anchor",
       R"(<abbr href="/title/tt6/">Glass Harbor</abbr><a href="/title/tt7/">Other</a>)",
       "Glass Harbor", site + "/title/tt7/"},
      {"an anchor left open holds the next one's text",
       R"(<a href="/title/tt8/">Other <a href="/title/tt9/">Glass Harbor</a>)", "Glass Harbor",
       site + "/title/tt8/"},
      {"an anchor without a close is passed over",
       R"(<a href="/title/tt10/">Other</a><a href="/title/tt11/">Glass Harbor)", "Glass Harbor",
       site + "/title/tt10/"},
      {"character references spell the title",
       R"(<a href="/title/tt12/">Other</a><a href="/title/tt13/">&#71;lass&nbsp;Harbor</a>)",
       "Glass Harbor", site + "/title/tt13/"},
      {"an exact text off the host does not end the search",
       R"(<a href="/title/tt14/">Other</a><a href="https://elsewhere.example/title/tt15/">)"
       R"(Glass Harbor</a><a href="/title/tt16/">Glass Harbor</a>)",
       "Glass Harbor", site + "/title/tt16/"},
      {"a title anchor inside another tag's attribute",
       R"(<img alt="<a href='/title/tt17/'>x</a>"><a href="/title/tt18/">Glass Harbor</a>)",
       "Glass Harbor", site + "/title/tt18/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bestIMDbTitleLink(c.body, findURL, c.title), c.want);
  }
}

// Two checks are told apart here. WantsInput looks at the trimmed entity type only, so it accepts
// a movies.movie in mode "music" or with a blank title; Enrich and EnrichExact check the mode and
// the title as well and must miss.
TEST(IMDbWebProviderTest, InputsOutsideItsKindsAskNothing) {
  Site site({fileRoute("/find/", "find_glass_harbor.html"),
             fileRoute("/title/", "title_film.html", true)});
  const auto& filter = dynamic_cast<const enrich::InputFilter&>(*site.provider);
  EXPECT_EQ(site.provider->ID(), "imdbweb");
  for (std::string_view mode : {"movies", "tv"}) EXPECT_TRUE(site.provider->ForMode(mode));
  // Modes are compared exactly, without trimming or folding of letter case, unlike the entity
  // type, where surrounding spaces are allowed.
  for (std::string_view mode : {"music", "Movies", "tv ", "games", ""}) {
    EXPECT_FALSE(site.provider->ForMode(mode)) << mode;
  }

  struct Case {
    std::string mode, type, title;
    bool wanted;  // by WantsInput, which looks at the type alone
  } cases[] = {
      {"tv", "tv.episode", "Pilot", false},
      {"tv", "tv.person", "Ines Darrow", false},
      {"music", "movies.movie", "Glass", true},
      {"movies", " movies.movie ", "  ", true},
      {"Movies", "movies.movie", "Glass", true},
      {"games", "tv.show", "Glass", true},
      {"movies", "movies.collection", "Glass", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.type + "/" + c.title);
    // The held identifier is well formed and its page is served, so a call that got past the
    // checks would make a request. The misses below therefore come from the mode, type or title
    // and not from a lack of data.
    enrich::Input in = film({heldID("imdb", "tt0100003")});
    in.modeId = c.mode;
    in.entityType = c.type;
    in.title = c.title;
    EXPECT_EQ(filter.WantsInput(in), c.wanted);
    expectCleanMiss(site.provider->Enrich(base::Context::Background(), in));
    expectCleanMiss(site.exact.EnrichExact(base::Context::Background(), in));
  }
  // The loop shares one site, so this single check covers both calls of all cases. It has to stand
  // before the served input below, which does make requests.
  EXPECT_TRUE(site.fake.requests().empty());

  // A trimmed type is served.
  enrich::Input spaced = film();
  // The mode stays "movies" while the type is a tv one: each has to be acceptable by itself, but
  // they need not agree.
  spaced.entityType = " tv.show ";
  EXPECT_TRUE(filter.WantsInput(spaced));
  foundResult(site.provider->Enrich(base::Context::Background(), spaced));
}

// The fetcher's error must come back with its identity and its exact message, and the paths show
// at which request the call stopped. The missing title page is simply not routed, which the
// service answers with 404. On size, the title page is 13 bytes over the limit (the two tags
// around a full-size filler) and the find page is over by a single byte.
TEST(IMDbWebProviderTest, FailedFetchesEndTheCallWithTheirError) {
  struct Case {
    std::string name;
    std::vector<FakeRoute> routes;
    std::vector<core::ExternalID> ids;
    const base::Error* want;
    std::string message;
    std::vector<std::string> paths;
  } cases[] = {
      {"the find page refused",
       {pageBodyRoute("/find/", "busy", 503)},
       {},
       &enrich::kErrStructuredWebStatus,
       "structured web http status 503",
       {"/find/"}},
      {"the title page missing",
       {fileRoute("/find/", "find_glass_harbor.html")},
       {},
       &enrich::kErrStructuredWebStatus,
       "structured web http status 404",
       {"/find/", "/title/tt0100003/"}},
      {"a title page over 3 MiB",
       {pageBodyRoute("/title/tt0100003/",
                      "<html>" + std::string(enrich::kStructuredWebMaxBytes, ' ') + "</html>")},
       {heldID("imdb", "tt0100003")},
       &enrich::kErrStructuredWebTooLarge,
       "structured web response too large",
       {"/title/tt0100003/"}},
      {"a find page over 3 MiB",
       {pageBodyRoute("/find/", std::string(enrich::kStructuredWebMaxBytes + 1, 'a'))},
       {},
       &enrich::kErrStructuredWebTooLarge,
       "structured web response too large",
       {"/find/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.routes);
    auto got = site.provider->Enrich(base::Context::Background(), film(c.ids));
    // Leaves the whole test on an unexpected success, since the lines below read an error that
    // would not exist.
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(site.paths(), c.paths);
  }

  // An ended context ends the call before any request.
  Site site({fileRoute("/title/", "title_film.html", true)});
  // The context is cancelled before the call, although the identifier is known and its page is
  // served. So the empty request list shows that the context is checked ahead of the fetch, and
  // the error must be the cancellation itself.
  auto cancelled = base::WithCancel(base::Context::Background());
  cancelled.cancel();
  auto got = site.provider->Enrich(cancelled.ctx, film({heldID("imdb", "tt0100003")}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  EXPECT_TRUE(site.fake.requests().empty());
}

// Each body that is refused for its content type or its bytes ends the call without an error. The
// JSON find page holds a matching title anchor and the plain-text page holds a description tag, so
// reading them anyway would give a second request or a found result and fail the case.
TEST(IMDbWebProviderTest, AnswersThatAreNotHTMLAreCleanMisses) {
  // The length is needed because a string built from the bare literal would stop at the NUL and
  // hold just "<html>". It is 6 characters, the NUL and 7 more, 14 in all.
  const std::string nul = std::string("<html>\0</html>", 14);
  struct Case {
    std::string name;
    std::vector<FakeRoute> routes;
    std::vector<core::ExternalID> ids;
    std::vector<std::string> paths;
  } cases[] = {
      {"a find page in JSON",
       {pageBodyRoute("/find/", R"({"html": "<a href='/title/tt0100003/'>Glass Harbor</a>"})", 200,
                      "application/json"),
        fileRoute("/title/", "title_film.html", true)},
       {},
       {"/find/"}},
      {"a title page that is a picture",
       {pageBodyRoute("/title/tt0100003/", "\x89PNG\r\n", 200, "image/png")},
       {heldID("imdb", "tt0100003")},
       {"/title/tt0100003/"}},
      {"a title page holding a NUL byte",
       {pageBodyRoute("/title/tt0100003/", nul)},
       {heldID("imdb", "tt0100003")},
       {"/title/tt0100003/"}},
      {"a found title page that is plain text",
       {fileRoute("/find/", "find_glass_harbor.html"),
        pageBodyRoute("/title/tt0100003/", "<meta property=\"og:description\" content=\"x\">", 200,
                      "text/plain")},
       {},
       {"/find/", "/title/tt0100003/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.routes);
    expectCleanMiss(site.provider->Enrich(base::Context::Background(), film(c.ids)));
    EXPECT_EQ(site.paths(), c.paths);
  }
}

// Makes real requests with real waiting, so the test lasts at least one kPageHostDelay. It checks
// that the find page and the title page, both on one host, are spaced apart within a single call.
TEST(IMDbWebProviderTest, TheTitleRequestWaitsForItsHostSlot) {
  FakeService fake({fileRoute("/find/", "find_glass_harbor.html"),
                    fileRoute("/title/tt0100003/", "title_film.html")},
                   pageOptions());
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> nows;
  enrich::PageClock clock = enrich::SystemPageClock();
  // Replaces only the reading of the time and keeps the system clock's sleep, so the wait stays
  // real. The lambda holds references to mu and nows, which is why they are declared before the
  // provider and outlive it.
  clock.now = [&] {
    const auto t = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    nows.push_back(t);
    return t;
  };
  auto provider = NewIMDbWebProvider({testing::useFakeIMDbWeb(fake, clock)});
  foundResult(provider->Enrich(base::Context::Background(), film()));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/title/tt0100003/");
  std::lock_guard lock(mu);
  ASSERT_FALSE(nows.empty());
  // Measured from the first clock reading and not from the first arrival. An arrival comes some
  // time after its request was released, so a slow first request followed by a quick second one
  // could put the two arrivals less than the delay apart and fail the test for no reason.
  EXPECT_GE(requests[1].arrivedAt, nows.front() + enrich::kPageHostDelay);
}

// TVSeason is not one of the types read as a title, so that object's genre, date and actor must
// not reach the result. The caption is the first there is of og:title, the page's title element
// and the input's title. A closing " - IMDb" is cut, so "Night Ferry (1995) - IMDb" gives "Night
// Ferry (1995)", while "Night Ferry - IMDb Pro" stays whole.
TEST(IMDbWebPageTest, PagesWithoutAUsableDescriptionAreReadFromMetaTags) {
  const std::string url = "https://www.imdb.com/title/tt0400001/";
  struct Case {
    std::string name;
    std::string body;
    std::string overview;
    std::vector<enrich::Art> art;
  } cases[] = {
      {"a season's JSON-LD is not a title's",
       page(R"({"@type": "TVSeason", "name": "Season 2", "genre": "Drama",
                "datePublished": "2010", "actor": {"@type": "Person", "name": "Ines Darrow"}})",
            {{"og:title", "Harbor Lights (2009) - Season 2 - IMDb"},
             {"og:description", " The second season. "},
             {"og:image", "https://images.example/s2.jpg"}}),
       "The second season.",
       {art("poster", "https://images.example/s2.jpg", "Harbor Lights (2009) - Season 2")}},
      {"JSON-LD that does not decode",
       page(R"({"@type": "Movie", "name": "Night Ferry", "genre": ["Thriller"],)",
            {{"og:title", "Night Ferry (1995) - IMDb"},
             {"og:image", "https://images.example/night-ferry.jpg"}}),
       "",
       {art("poster", "https://images.example/night-ferry.jpg", "Night Ferry (1995)")}},
      {"only the exact IMDb suffix is cut",
       page("", {{"og:title", "Night Ferry - IMDb Pro"}, {"og:image", "https://i.example/a.jpg"}}),
       "",
       {art("poster", "https://i.example/a.jpg", "Night Ferry - IMDb Pro")}},
      {"the page title captions without og:title",
       page("", {{"og:image", "https://i.example/a.jpg"}}, "Night &amp; Ferry"),
       "",
       {art("poster", "https://i.example/a.jpg", "Night & Ferry")}},
      {"the input title captions last",
       page("", {{"og:image", "https://i.example/a.jpg"}}),
       "",
       {art("poster", "https://i.example/a.jpg", "glass harbor")}},
      {"no image, no poster", page("", {{"og:description", "Only words."}}), "Only words.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const enrich::Result r = imdbResultFromHTML(c.body, url, film());
    EXPECT_EQ(r.overview, c.overview);
    EXPECT_EQ(r.texts.size(), c.overview.empty() ? 0u : 1u);
    EXPECT_EQ(r.artworkPaths, c.art);
    EXPECT_TRUE(r.genres.empty());
    EXPECT_TRUE(r.people.empty());
    EXPECT_TRUE(r.related.empty());
    // The input has the year 1998; the result stays at 0 because the meta tags give none and the
    // input's year is not carried over.
    EXPECT_EQ(r.year, 0);
    EXPECT_EQ(r.rating, 0);
    EXPECT_TRUE(r.attrs.empty());
    // The identifier comes from the page address passed in, so it is present even when the page
    // itself could not be read for details.
    EXPECT_EQ(r.externalIds, (std::vector<core::ExternalID>{imdbID("title", "tt0400001")}));
    EXPECT_EQ(r.externalLinks.size(), 1u);
    EXPECT_EQ(r.rawPayloads.size(), 1u);
  }
}

TEST(IMDbWebPageTest, FixturePagesFallBackToMetaTags) {
  // The same fallback through the site: a season page and a page whose
  // JSON-LD is cut off.
  struct Case {
    std::string file;
    std::string overview;
    enrich::Art poster;
  } cases[] = {
      {"title_season.html", "The second season moves the story to the mainland.",
       art("poster", "https://images.example/harbor-lights-s2.jpg",
           "Harbor Lights (2009) - Season 2")},
      {"title_broken_ld.html", "A ferry that crosses only after midnight.",
       art("poster", "https://images.example/night-ferry.jpg", "Night Ferry (1995)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Site site({fileRoute("/title/tt0400001/", c.file)});
    enrich::Input in = season("Season 2", "Harbor Lights", 0);
    // Only the title page is routed, so a search would end in a 404 error. The held identifier
    // takes the season straight to its page.
    in.externalIds = {heldID("imdb", "tt0400001")};
    auto got = site.provider->Enrich(base::Context::Background(), in);
    const enrich::Result& r = foundResult(got);
    EXPECT_EQ(r.overview, c.overview);
    EXPECT_EQ(r.artworkPaths, (std::vector<enrich::Art>{c.poster}));
    EXPECT_TRUE(r.genres.empty());
    EXPECT_TRUE(r.people.empty());
    EXPECT_EQ(r.year, 0);
    EXPECT_EQ(r.externalIds, (std::vector<core::ExternalID>{imdbID("title", "tt0400001")}));
  }
}

// Shows how the fields fall back on each other. A datePublished of "soon" is kept as the
// releaseDate text but yields no year, so the year is taken from dateCreated, 1999. A dateCreated
// alone gives a year and no releaseDate. "PT45M" gives 45 minutes, while "PT10S" holds no full
// minute and gives no attribute, just as an empty contentRating gives none.
TEST(IMDbWebPageTest, DescriptionDetails) {
  const std::string url = "https://www.imdb.com/title/tt0500001/";
  struct Case {
    std::string name;
    std::string body;
    std::vector<enrich::Art> art;
    // The defaults mean "the page gives none", so a case lists values only as far as it needs
    // them. The cases are filled by position, so a field added between these would shift the
    // values in the cases below.
    double rating = 0;
    int64_t year = 0;
    base::JsonObject attrs{};
  } cases[] = {
      {"three images: a poster and two backdrops, og:image unused",
       page(R"({"@type": "Movie", "name": "Tern",
                "image": ["https://i.example/1.jpg", "https://i.example/2.jpg", "https://i.example/3.jpg"]})",
            {{"og:image", "https://i.example/og.jpg"}}),
       {art("poster", "https://i.example/1.jpg", "Tern"),
        art("backdrop", "https://i.example/2.jpg", "Tern"),
        art("backdrop", "https://i.example/3.jpg", "Tern")}},
      {"no image: og:image, captioned with the headline",
       page(R"({"@type": "Movie", "headline": " Tern ", "dateCreated": "2001"})",
            {{"og:image", "https://i.example/og.jpg"}, {"og:title", "Other - IMDb"}}),
       {art("poster", "https://i.example/og.jpg", "Tern")},
       0,
       2001},
      {"og:title captions a description without a name",
       page(R"({"@type": "TVEpisode", "image": "https://i.example/1.jpg"})",
            {{"og:title", "Tern (2003) - IMDb"}}),
       {art("poster", "https://i.example/1.jpg", "Tern (2003)")}},
      {"a numeric rating, a bestRating of 100 ignored",
       page(R"({"@type": "Movie", "aggregateRating": {"ratingValue": 7.25, "bestRating": 100}})"),
       {},
       7.25},
      {"a rating that is not an object, unreadable dates",
       page(R"({"@type": "Movie", "aggregateRating": "9", "datePublished": "soon",
                "dateCreated": "1999-02-03"})"),
       {},
       0,
       1999,
       {{"releaseDate", "soon"}}},
      {"a duration without a release date or rating",
       page(R"({"@type": "Movie", "duration": "PT45M", "contentRating": ""})"),
       {},
       0,
       0,
       {{"runtimeMinutes", 45}}},
      {"a duration of no minutes gives no attribute",
       page(R"({"@type": "Movie", "name": "Tern", "duration": "PT10S"})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const enrich::Result r = imdbResultFromHTML(c.body, url, film());
    EXPECT_EQ(r.artworkPaths, c.art);
    EXPECT_DOUBLE_EQ(r.rating, c.rating);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.attrs, c.attrs);
    EXPECT_EQ(r.externalIds, (std::vector<core::ExternalID>{imdbID("title", "tt0500001")}));
  }
}

// Only web addresses become artwork: a relative or local one would pass
// for a poster the entity already has. og:image stands in whenever no
// JSON-LD image is left.
TEST(IMDbWebPageTest, OnlyWebAddressesBecomeArtwork) {
  const std::string url = "https://www.imdb.com/title/tt0500001/";
  struct Case {
    std::string name;
    std::string body;
    // Filtering comes before the roles are given out. In the mixed case two of three images are
    // dropped, so the third becomes the poster and the remaining thumbnailUrl address a backdrop;
    // og:image is not used because something was left. The scheme is matched in any letter case,
    // and the address is kept as written, "HTTPS" included.
    std::vector<enrich::Art> art;
  } cases[] = {
      {"a relative og:image without JSON-LD",
       page("", {{"og:title", "Tern - IMDb"}, {"og:image", "/images/tern.jpg"}}),
       {}},
      {"a relative og:image under a description without images",
       page(R"({"@type": "Movie", "name": "Tern"})", {{"og:image", "images/tern.jpg"}}),
       {}},
      {"a local JSON-LD image leaves og:image as the poster",
       page(R"({"@type": "Movie", "name": "Tern", "image": "file:///x.jpg"})",
            {{"og:image", "https://i.example/og.jpg"}}),
       {art("poster", "https://i.example/og.jpg", "Tern")}},
      {"a mix keeps the web addresses, the first as the poster",
       page(R"({"@type": "Movie", "name": "Tern",
                "image": ["file:///x.jpg", "/images/1.jpg", "HTTPS://i.example/2.jpg"],
                "thumbnailUrl": ["data:image/png;base64,AAAA", "http://i.example/3.jpg"]})",
            {{"og:image", "https://i.example/og.jpg"}}),
       {art("poster", "HTTPS://i.example/2.jpg", "Tern"),
        art("backdrop", "http://i.example/3.jpg", "Tern")}},
      {"nothing left anywhere",
       page(R"({"@type": "Movie", "name": "Tern", "image": ["file:///x.jpg", "//"]})",
            {{"og:image", "file:///og.jpg"}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imdbResultFromHTML(c.body, url, film()).artworkPaths, c.art);
  }
}

// Enrich would refuse the mode "music", so the page reader is called directly. Without a served
// mode there is no prefix for entity and relation types, and the related list must stay empty
// while the credits are still filled.
TEST(IMDbWebPageTest, PeopleOutsideTheServedModesAreCreditsOnly) {
  enrich::Input in = film();
  in.modeId = "music";
  // The actor list mixes shapes on purpose: a plain string is taken as the name, a person whose
  // name is blank is skipped, and the number 7 is taken as the text "7".
  const enrich::Result r = imdbResultFromHTML(
      page(R"({"@type": "Movie", "director": {"@type": "Person", "name": "Mara Lindqvist"},
               "actor": ["Pell Ardent", {"@type": "Person", "name": " "}, 7]})"),
      "https://www.imdb.com/title/tt0600001/", in);
  EXPECT_EQ(r.people,
            (std::vector<enrich::Credit>{credit("Mara Lindqvist", "director"),
                                         credit("Pell Ardent", "actor"), credit("7", "actor")}));
  EXPECT_TRUE(r.related.empty());
}

// The prefix is tested on whole path segments from the left, so "title" is no match for "tt" and
// "name" none for "nm". Unlike a held identifier, a segment needs no digits here: "/tt/" gives
// "tt". An upper-case "TT0100003" does not match, a path without a host still works, and an
// address that does not parse gives empty for both.
TEST(IMDbWebPageTest, IdentifiersFromAddresses) {
  struct Case {
    std::string url;
    std::string title, name;
  } cases[] = {
      {"https://www.imdb.com/name/nm1234567/?ref_=tt_cl", "", "nm1234567"},
      {"https://www.imdb.com/title/tt0100003/?ref_=fn_al_tt_3", "tt0100003", ""},
      {"https://www.imdb.com/de/title/tt0100003/fullcredits/nm5/", "tt0100003", "nm5"},
      {"https://www.imdb.com/title/TT0100003/", "", ""},
      {"https://www.imdb.com/tt/", "tt", ""},
      {"https://www.imdb.com/t/n", "", ""},
      {"/name/nm42", "", "nm42"},
      {"https://[bad/title/tt1/", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(imdbTitleIDFromURL(c.url), c.title);
    EXPECT_EQ(imdbNameIDFromURL(c.url), c.name);
  }
}

}  // namespace imdbweb_test
}  // namespace
}  // namespace orvane::mediaproviders
