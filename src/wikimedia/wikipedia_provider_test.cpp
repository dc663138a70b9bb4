/*
 * Checks the title rules, the text cleaning and whole lookups of the Wikipedia provider against a
 * fake server that answers from a table of routes. The tests of single functions come first. The
 * provider tests then build a fake from a route table, put its record into a provider, run a
 * lookup and compare both the result and the requests the fake recorded. Request counts matter as
 * much as results here, since they show where a lookup stopped. Each test makes its own fake, so
 * recorded requests don't leak from one test to the next.
 */
#include "wikimedia/wikipedia_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "wikimedia/testing/fake_wikimedia.h"
#include "wikimedia/testing/lookup_cases.h"

namespace orvane::wikimedia {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace wikipedia_provider {

using testing::FakeRoute;
using testing::FakeWikimedia;

// Searches, article texts and label batches share this path, so their routes can be told apart by
// query parameters alone.
constexpr char kAPI[] = "/w/api.php";
constexpr char kSummary[] = "/api/rest_v1/page/summary/";

// The title stays unescaped, because routes are matched on the decoded path; the escaped form is
// checked separately in the film test.
FakeRoute summaryRoute(std::string title, std::string body, int status = 200) {
  return {kSummary + title, {}, "", std::move(body), status};
}
// The phrase must be exactly what wikiSearchQuery builds, type word included ("Harbour film"), or
// the search finds no answer here. Parameters not named in the route, such as srlimit, don't
// prevent a match.
FakeRoute searchRoute(std::string phrase, std::string body) {
  return {kAPI, {{"list", "search"}, {"srsearch", std::move(phrase)}}, "", std::move(body)};
}
// The title here is the one from the summary, with spaces and parentheses. A route whose pages are
// empty stands for an article without text, in which case the lookup falls back on the summary's
// extract.
FakeRoute extractRoute(std::string title, std::string body) {
  return {kAPI, {{"prop", "extracts"}, {"titles", std::move(title)}}, "", std::move(body)};
}

// The table shared by most provider tests. Bodies holding a title that ends in a parenthesis use
// the j delimiter, because the parenthesis and quote in "Harbour (1995 film)" would otherwise end
// the raw string early. The \n inside the bodies are JSON escapes, turned into line breaks by the
// JSON parser. Changing a route here can change the request counts expected further down.
std::vector<FakeRoute> routes() {
  return {
      searchRoute(
          "Harbour film",
          R"j({"query":{"search":[{"title":"Harbour Lights"},{"title":"Harbour (1995 film)"}]}})j"),
      summaryRoute(
          "Harbour (1995 film)",
          R"j({"title":"Harbour (1995 film)","type":"standard","extract":"Harbour is a 1995 film.",
                       "wikibase_item":"Q1001","thumbnail":{"source":"https://upload.example/h.jpg"}})j"),
      extractRoute(
          "Harbour (1995 film)",
          R"({"query":{"pages":{"1":{"extract":"Harbour is a 1995 drama film.\n\n\n== Plot ==\nA harbour.\n== References ==\nx"}}}})"),
      {"/wiki/Special:EntityData/Q1001.json", {}, "wikipedia_entity_harbour.json"},
      {kAPI,
       {{"action", "wbgetentities"}, {"ids", "Q5001|Q5002|Q5003"}},
       "",
       R"({"entities":{"Q5001":{"labels":{"en":{"language":"en","value":"Ann Director"}}},
                       "Q5002":{"labels":{}},
                       "Q5003":{"labels":{"en":{"language":"en","value":"Bay Pictures"}}}}})"},
      searchRoute("The The musician", R"({"query":{"search":[{"title":"The The"}]}})"),
      summaryRoute("The The", R"({"title":"The The","type":"standard","extract":"x"})", 404),
      searchRoute("Mercury film", R"({"query":{"search":[{"title":"Mercury"}]}})"),
      summaryRoute(
          "Mercury",
          R"({"title":"Mercury","type":"Disambiguation","extract":"Mercury may refer to"})"),
      searchRoute("Foo (TV series)", R"({"query":{"search":[{"title":"Foo TV series"}]}})"),
      summaryRoute("Foo TV series",
                   R"({"title":"Foo TV series","type":"standard","extract":"A show."})"),
      searchRoute("Bar (TV series)",
                  R"({"query":{"search":[{"title":"Other"},{"title":"Bar TV series"}]}})"),
      searchRoute("Outage film", "{}"),
      summaryRoute("Lanterns",
                   R"({"title":"Lanterns","type":"standard","description":"English rock band",
                                  "extract":"Lanterns are a band formed in the town of Springfield, Ohio in 1998."})"),
      extractRoute("Lanterns", R"({"query":{"pages":{}}})"),
      {"/wiki/Special:EntityData/Q42.json",
       {},
       "",
       R"({"entities":{"Q42":{"sitelinks":{"enwiki":{"title":"Lanterns"}}}}})"},
      {"/wiki/Special:EntityData/Q43.json", {}, "", "{}", 503},
      summaryRoute(
          "Night Songs",
          R"({"title":"Night Songs","type":"standard","extract":"An album.","wikibase_item":"Q007"})"),
  };
}

// A failing route for the search of "Outage film".
std::vector<FakeRoute> withOutage() {
  // The table already answers "Outage film" with an empty object and status 200. The failing route
  // has to stand before it, since the earlier of two matching routes wins.
  auto r = routes();
  r.insert(r.begin(), FakeRoute{kAPI, {{"srsearch", "Outage film"}}, "", "{}", 503});
  return r;
}

// The option overwrites the whole record, so the default client, origins and User-Agent are
// replaced by those of the fake. An option placed before this one would lose its effect.
std::shared_ptr<const enrich::Provider> providerFor(const FakeWikimedia& fake) {
  return NewWikipediaProvider({[&](wikiProvider& p) {
    auto f = fake.provider();
    p = f;
  }});
}

// Attributes and external identifiers stay empty; a test that needs them adds them to the returned
// input.
enrich::Input input(std::string mode, std::string type, std::string title) {
  enrich::Input in;
  in.modeId = std::move(mode);
  in.entityType = std::move(type);
  in.title = std::move(title);
  return in;
}

TEST(WikipediaTitles, ComparableFormsAndMatches) {
  // The outermost opening and closing parentheses each leave one space, so the space already
  // before "(1995 film)" makes three in total. Nested pairs go with the outer one, a closing
  // parenthesis without an opening one stays, and an unclosed one drops the rest of the text.
  EXPECT_EQ(wikiTitleWithoutParentheticals("Harbour (1995 film)"), "Harbour   ");
  EXPECT_EQ(wikiTitleWithoutParentheticals("a (b (c) d) e) f"), "a    e) f");
  EXPECT_EQ(wikiTitleWithoutParentheticals("open (rest"), "open  ");
  // Leading articles are removed repeatedly, so nothing remains of "The The". An empty comparable
  // form matches nothing, not even itself, as the last row of the table below shows.
  EXPECT_EQ(wikiComparableTitle("The The"), "");
  EXPECT_EQ(wikiComparableTitle("A The  Matrix: Reloaded"), "matrix reloaded");
  struct Row {
    std::string input, hit;
    bool close, top;
  };
  // The two rules differ in the third row: "TV series" as extra words fails the close match but
  // passes the looser rule for a top hit. "Fighters" is part of a different name and fails both.
  for (const auto& row : std::vector<Row>{
           {"Harbour", "Harbour (1995 film)", true, true},
           {"The Harbour", "Harbour", true, true},
           {"Foo", "Foo TV series", false, true},
           {"Foo", "Foo Fighters", false, false},
           {"Foo Bar", "Foo", false, false},
           {"The The", "The The", false, false},
       }) {
    SCOPED_TRACE(row.input + " / " + row.hit);
    EXPECT_EQ(wikiCloseTitleMatch(row.input, row.hit), row.close);
    EXPECT_EQ(wikiHighTopHitMatch(row.input, row.hit), row.top);
  }
  // The looser rule applies to the first hit alone: the same title is accepted in first place and
  // refused in second. A blank first hit doesn't end the search, and the second hit then passes by
  // the close match, returned with its parenthetical intact.
  EXPECT_EQ(bestWikiSearchResult({"Foo TV series"}, "Foo"), "Foo TV series");
  EXPECT_EQ(bestWikiSearchResult({"Other", "Foo TV series"}, "Foo"), std::nullopt);
  EXPECT_EQ(bestWikiSearchResult({"  ", "Harbour (1995 film)"}, "Harbour"), "Harbour (1995 film)");
  EXPECT_EQ(bestWikiSearchResult({"The The"}, "The The"), std::nullopt);
}

TEST(WikipediaTitles, FromLinksAndValues) {
  struct Row {
    std::string raw;
    bool host;
    std::string want;
  };
  // With a required host, the English site passes in any letter case, in its mobile form and with
  // a port, while the German site and a bare title give nothing. Without it, a bare title is taken
  // with underscores as spaces, but one with a colon is refused.
  for (const auto& row : std::vector<Row>{
           {"https://en.wikipedia.org/wiki/Night_Songs", true, "Night Songs"},
           {"https://EN.m.wikipedia.org:443/wiki/Caf%C3%A9_Society", true, "Café Society"},
           {"https://de.wikipedia.org/wiki/Night_Songs", true, ""},
           {"Night_Songs", false, "Night Songs"},
           {"Night Songs", false, "Night Songs"},
           {"Night_Songs", true, ""},
           {"Night: Songs", false, ""},
           {"Night Songs: Live", false, ""},
           {"  ", false, ""},
       }) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(wikipediaTitleFromRaw(row.raw, row.host), row.want);
  }
  // The first entry's provider name matches despite its capital and spaces, but its French link
  // rules it out. Its externalId "Autre" isn't used instead, which the second check proves once
  // the usable entry is gone.
  std::vector<core::ExternalID> ids(2);
  ids[0].provider = " Wikipedia ";
  ids[0].url = "https://fr.wikipedia.org/wiki/Autre";
  ids[0].externalId = "Autre";
  ids[1].provider = "wikipedia";
  ids[1].externalId = "Night_Songs";
  EXPECT_EQ(wikipediaTitleFromExternalIDs(ids), "Night Songs");
  ids.pop_back();
  EXPECT_EQ(wikipediaTitleFromExternalIDs(ids), "");
}

TEST(WikipediaText, SearchPhrases) {
  struct Row {
    std::string mode, type, title, attr, value, want;
  };
  // An album gets its artist but no type word, and an issue puts the series before its number. The
  // last two rows, an unknown type and a blank title, give an empty phrase, for which the provider
  // sends no request.
  for (const auto& row : std::vector<Row>{
           {"music", "music.album", "Night Songs", "artist", "Lanterns", "Night Songs Lanterns"},
           {"comics", "comics.issue", "1", "series", "Saga", "Saga 1 comic"},
           {"tv", "tv.network", "Channel", "", "", "Channel television network company"},
           {"tv", " tv.actor ", "Ann", "", "", "Ann television actor writer"},
           {"movies", "movies.movie", " Harbour ", "", "", "Harbour film"},
           {"audiobooks", "audiobooks.book", "Dune", "author", "Herbert", "Dune Herbert book"},
           {"music", "music.artist", "Lanterns", "", "", "Lanterns musician"},
           {"core", "core.thing", "X", "", "", ""},
           {"movies", "movies.movie", "  ", "", "", ""},
       }) {
    SCOPED_TRACE(row.want);
    auto in = input(row.mode, row.type, row.title);
    // Rows without an attribute skip this, since operator[] would otherwise add an entry under an
    // empty key.
    if (!row.attr.empty()) in.attrs[row.attr] = row.value;
    EXPECT_EQ(wikiSearchQuery(in), row.want);
  }
}

TEST(WikipediaText, CleaningAndBoilerplate) {
  // Both reference sections stand at the end, so they are removed one after the other until
  // "History" is the last section. The heading gains a blank line before it although the input has
  // none.
  EXPECT_EQ(cleanWikiExtract("\n\n  Lead line  \n\n\n\nMore\n== History ==\nOld\n"
                             "== References ==\nref\n\n== External links ==\nlink\n"),
            "Lead line\n\nMore\n\n== History ==\nOld");
  EXPECT_EQ(cleanWikiExtract("Text\n== See also ==\na\n== References ==\nb"), "Text");
  // "Discography" comes last and isn't a reference section, so trimming stops at once and the
  // "References" before it is kept.
  EXPECT_EQ(cleanWikiExtract("Text\n== References ==\nb\n== Discography ==\nc"),
            "Text\n\n== References ==\nb\n\n== Discography ==\nc");
  EXPECT_EQ(cleanWikiExtract("   \n "), "");
}

TEST(WikipediaText, MusicGroupDetails) {
  wikiSummaryResponse s;
  s.description = "American band";
  s.extract = "Lanterns are a band formed in the town of Springfield, Ohio in 1998.";
  enrich::Result r;
  // The overview is empty, so the facts can come from the summary alone. "the town of" is cut from
  // the place, and city and origin receive the same text.
  addWikipediaMusicArtistDetails("", "music.artist", r, s);
  EXPECT_EQ(r.attrs["artistType"], "Group");
  EXPECT_EQ(r.attrs["began"], "1998");
  EXPECT_EQ(r.attrs["city"], "Springfield, Ohio");
  EXPECT_EQ(r.attrs["origin"], "Springfield, Ohio");
  // The same summary adds nothing to an album, so the entity type decides before any text is
  // looked at for facts.
  enrich::Result album;
  addWikipediaMusicArtistDetails("", "music.album", album, s);
  EXPECT_TRUE(album.attrs.empty());
  // Commas at both ends, the words "the City of" and the doubled space go; what remains is the
  // bare place name.
  EXPECT_EQ(cleanFormationPlace(" , the City of  Leeds, "), "Leeds");
}

TEST(WikipediaText, OverviewIsTheLongerText) {
  FakeWikimedia fake({extractRoute("Same", R"({"query":{"pages":{"1":{"extract":"Bbbbb"}}}})"),
                      extractRoute("Longer", R"({"query":{"pages":{"1":{"extract":"Bbbbbb"}}}})")});
  auto p = fake.provider();
  // The summary's " Aaaaa " counts as 5 characters after trimming. An article of 5 doesn't replace
  // it, one of 6 does, and an article that can't be fetched leaves it in place. Untrimmed, its 7
  // characters would beat the 6.
  for (const auto& [title, want] : std::vector<std::pair<std::string, std::string>>{
           {"Same", "Aaaaa"}, {"Longer", "Bbbbbb"}, {"Missing", "Aaaaa"}}) {
    SCOPED_TRACE(title);
    wikiSummaryResponse s;
    s.title = title;
    s.type = "standard";
    s.extract = " Aaaaa ";
    auto r = wikiResultFromSummary(p, base::Context::Background(), "movies.movie", s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->overview, want);
  }
  // Without a title or text the summary makes no result, which callers must tell apart from a
  // result with few fields.
  wikiSummaryResponse empty;
  EXPECT_FALSE(wikiResultFromSummary(p, base::Context::Background(), "movies.movie", empty));
}

TEST(WikipediaProvider, ContractAndRefusals) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  ASSERT_TRUE(filter && exact);
  EXPECT_EQ(provider->ID(), "wikipedia");
  EXPECT_TRUE(provider->ForMode("audiobooks"));
  EXPECT_FALSE(provider->ForMode("core"));
  EXPECT_FALSE(filter->WantsInput(input("tv", "tv.episode", "x")));
  EXPECT_TRUE(filter->WantsInput(input("tv", "tv.show", "x")));
  auto ctx = base::Context::Background();
  // Enrich is called without asking WantsInput first, as a direct caller might. Genres, a blank
  // title and an unknown type must come back as "not found" and not as an error.
  for (const auto& in : {input("music", "music.genre", "Jazz"), input("core", "core.genre", "Jazz"),
                         input("movies", "movies.movie", "  "), input("core", "core.x", "A")}) {
    SCOPED_TRACE(in.entityType);
    auto got = provider->Enrich(ctx, in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    auto ex = exact->EnrichExact(ctx, in);
    ASSERT_TRUE(ex);
    EXPECT_FALSE(ex->found);
  }
  // The refusals are decided before any network use, by both the ordinary and the exact lookup.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(WikipediaProvider, MusicBrainzOptionSetsTheUserAgent) {
  FakeWikimedia fake(routes());
  // Options apply in order, so the one that replaces the record must come first; the MusicBrainz
  // one then sets the User-Agent on the fake's record. The spaces around the value are trimmed
  // before it is sent.
  auto provider = NewWikipediaProvider(
      {[&](wikiProvider& p) { p = fake.provider(); },
       enrich::MBOption([](enrich::mbProvider& m) { m.userAgent = " Tester/2.0 "; })});
  auto got =
      provider->Enrich(base::Context::Background(), input("music", "music.artist", "Lanterns"));
  ASSERT_TRUE(got && got->found);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& req : fake.requests()) EXPECT_EQ(req.userAgent, "Tester/2.0");
}

TEST(WikipediaProvider, OrdinaryLookup) {
  FakeWikimedia fake(withOutage());
  auto provider = providerFor(fake);
  // The last number in a row is its request count. "The The" costs a direct summary, answered with
  // 404, and a search whose hit can't match. "Mercury" is refused although its type is written
  // with a capital. "Foo" passes as top hit, but its summary title then fails the close match;
  // "Bar" stops after the search because its hit stands second.
  testing::expectLookups(
      fake,
      {
          {"film in second hit", input("movies", "movies.movie", "Harbour"), true, "", 6},
          {"the the never matched", input("music", "music.artist", "The The"), false, "", 2},
          {"disambiguation refused", input("movies", "movies.movie", "Mercury"), false, "", 2},
          {"top hit needs a close summary title", input("tv", "tv.show", "Foo"), false, "", 2},
          {"top hit rule only in first place", input("tv", "tv.show", "Bar"), false, "", 1},
          {"search failure", input("movies", "movies.movie", "Outage"), false,
           "wikipedia http status 503", 1},
      },
      [&](const enrich::Input& in) { return provider->Enrich(base::Context::Background(), in); });
}

TEST(WikipediaProvider, FilmResultWithWikidataFacts) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  auto got =
      provider->Enrich(base::Context::Background(), input("movies", "movies.movie", "Harbour"));
  ASSERT_TRUE(got && got->found);
  const auto& r = *got->result;
  // The article is longer than the summary's one sentence, so it becomes the overview, without its
  // "References" section.
  EXPECT_EQ(r.overview, "Harbour is a 1995 drama film.\n\n== Plot ==\nA harbour.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "overview");
  EXPECT_EQ(r.texts[0].source, "Wikipedia");
  ASSERT_GE(r.artworkPaths.size(), 1u);
  EXPECT_EQ(r.artworkPaths[0].kind, "thumbnail");
  EXPECT_EQ(r.artworkPaths[0].caption, "Harbour (1995 film)");
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].url, "https://www.wikidata.org/wiki/Q1001");
  // Wikidata: one poster (its metadata request fails and leaves it bare),
  // the release date as inception, a director and a studio; the unnamed
  // writer is left out.
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  EXPECT_EQ(r.artworkPaths[1].kind, "poster");
  EXPECT_EQ(r.artworkPaths[1].sourceLabel, "Wikimedia Commons");
  EXPECT_EQ(r.attrs.at("inception"), "1995-03-01");
  // Three items are asked for by label, but the one whose labels are empty gives no relation,
  // leaving the director and the studio.
  ASSERT_EQ(r.related.size(), 2u);
  EXPECT_EQ(r.related[0].relType, "movies.directed");
  EXPECT_TRUE(r.related[0].reverse);
  EXPECT_EQ(r.related[1].entityType, "movies.studio");
  ASSERT_EQ(r.people.size(), 1u);
  EXPECT_EQ(r.people[0], (enrich::Credit{"Ann Director", "director", "", "Wikidata"}));
  EXPECT_EQ(r.studios, std::vector<std::string>{"Bay Pictures"});
  // search, summary, article, entity, image metadata, labels
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].path, "/api/rest_v1/page/summary/Harbour (1995 film)");
  // The path above is the decoded form. The raw target shows that spaces and parentheses are
  // escaped, so the title stays one path segment.
  EXPECT_NE(reqs[1].target.find("Harbour%20%281995%20film%29"), std::string::npos);
  EXPECT_EQ(reqs[0].query.at("srlimit"), "5");
}

TEST(WikipediaProvider, ArtistDirectSummaryAndExactLookup) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  auto got =
      provider->Enrich(base::Context::Background(), input("music", "music.artist", "Lanterns"));
  ASSERT_TRUE(got && got->found);
  EXPECT_EQ(got->result->texts.at(0).kind, "bio");
  EXPECT_EQ(got->result->attrs.at("began"), "1998");
  // No search is sent, because the page named like the artist is accepted directly. Its summary
  // names no Wikidata item, so no entity request follows either.
  EXPECT_EQ(fake.requests().size(), 2u);  // summary, article

  // No route exists for the title "ignored", so a found result proves that the item led to the
  // page.
  auto withItem = [](std::string item) {
    auto in = input("music", "music.artist", "ignored");
    core::ExternalID id;
    id.provider = "wikidata";
    id.externalId = std::move(item);
    in.externalIds.push_back(id);
    return in;
  };
  // A usable item costs its entity document, which gives the title, then the summary and the
  // article. Identifiers of the wrong shape, a small "q" or a zero, are refused before any
  // request. An outage of the entity document is reported as an error and not as "not found".
  testing::expectLookups(
      fake,
      {
          {"item sitelink", withItem("Q42"), true, "", 3},
          {"malformed item", withItem("q42"), false, "", 0},
          {"zero item", withItem("Q0"), false, "", 0},
          {"entity outage", withItem("Q43"), false, "wikidata http status 503", 1},
      },
      [&](const enrich::Input& in) { return exact->EnrichExact(base::Context::Background(), in); });
}

// The summary names "Q007", whose leading zeros break the identifier's shape. The page is still a
// result, but the item gives neither an external identifier nor an entity request.
TEST(WikipediaProvider, MalformedItemIsDropped) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  auto in = input("music", "music.album", "ignored");
  core::ExternalID id;
  id.provider = "wikipedia";
  id.url = "https://en.wikipedia.org/wiki/Night_Songs";
  in.externalIds.push_back(id);
  auto got = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider)->EnrichExact(
      base::Context::Background(), in);
  ASSERT_TRUE(got && got->found);
  EXPECT_TRUE(got->result->externalIds.empty());
  for (const auto& req : fake.requests()) EXPECT_EQ(req.path.find("EntityData"), std::string::npos);
}

// The value is inserted as it is, so it must already be JSON: an object from itemRef, or a string
// with its own quotes.
std::string claim(const std::string& value) {
  return R"({"mainsnak":{"datavalue":{"value":)" + value + "}}}";
}

// An item with claims of property made of n values from make(i).
std::string claimList(int n, const std::function<std::string(int)>& make) {
  // The comma goes before each claim but the first, so n = 0 would give a valid empty array.
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + claim(make(i));
  return out + "]";
}

std::string itemRef(int n) { return R"({"id":"Q)" + std::to_string(n) + R"("})"; }

TEST(WikipediaFacts, LimitsAndLabelBatches) {
  // A series with 70 cast members (64 taken) and 10 directors (all taken):
  // 74 identifiers in two label batches of 50 and 24. An artist with 10
  // images and 3 categories: 8 image lookups and 2 category lookups.
  std::string labels = R"({"entities":{)";
  // One body answers both label batches, so it names 100 people, more than the 74 asked for; the
  // surplus must not show up in the results.
  for (int i = 6000; i < 6100; ++i) {
    labels += (i > 6000 ? "," : "") + std::string(R"("Q)") + std::to_string(i) +
              R"(":{"labels":{"en":{"language":"en","value":"Person )" + std::to_string(i) +
              R"("}}})";
  }
  labels += "}}";
  // Cast members are numbered from 6000 to 6069 and directors from 6070 to 6079. The ranges must
  // not overlap, or repeated identifiers could change the expected 74.
  std::string show = R"({"entities":{"Q7001":{"claims":{"P161":)" +
                     claimList(70, [](int i) { return itemRef(6000 + i); }) + R"(,"P57":)" +
                     claimList(10, [](int i) { return itemRef(6070 + i); }) + "}}}}";
  std::string artist =
      R"({"entities":{"Q7002":{"claims":{"P18":)" +
      claimList(10, [](int i) { return "\"Pic " + std::to_string(i) + ".jpg\""; }) + R"(,"P373":)" +
      claimList(3, [](int i) { return "\"Cat " + std::to_string(i) + "\""; }) + R"(,"P740":)" +
      claimList(1, [](int) { return itemRef(6001); }) + R"(,"P495":)" +
      claimList(1, [](int) { return itemRef(6002); }) + "}}}}";
  // The label route gives no "ids", so it matches each batch. Image and category requests have no
  // route and fail, which tests the limits without needing picture data.
  FakeWikimedia fake({
      summaryRoute(
          "Long Show",
          R"({"title":"Long Show","type":"standard","extract":"A show.","wikibase_item":"Q7001"})"),
      summaryRoute(
          "Big Band",
          R"({"title":"Big Band","type":"standard","extract":"A band.","wikibase_item":"Q7002"})"),
      {"/wiki/Special:EntityData/Q7001.json", {}, "", show},
      {"/wiki/Special:EntityData/Q7002.json", {}, "", artist},
      {kAPI, {{"action", "wbgetentities"}}, "", labels},
  });
  auto provider = providerFor(fake);
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  // Clearing first keeps the counts of the series out of those of the artist. The lambda returns a
  // value, so it can't use ASSERT, which returns without one; a failed lookup gives an empty
  // result instead.
  auto lookup = [&](std::string mode, std::string type, std::string title) {
    fake.clearRequests();
    auto in = input(std::move(mode), std::move(type), "x");
    core::ExternalID id;
    id.provider = "wikipedia";
    id.externalId = std::move(title);
    in.externalIds.push_back(id);
    auto got = exact->EnrichExact(base::Context::Background(), in);
    EXPECT_TRUE(got && got->found);
    return got && got->result ? *got->result : enrich::Result{};
  };
  // Returns one number per matching request, in the order sent: the identifiers in "ids", counted
  // as separators plus one, or 0 without that parameter. The length is thus the number of
  // requests.
  auto count = [&](std::string_view key, std::string_view value) {
    std::vector<std::size_t> sizes;
    for (const auto& r : fake.requests()) {
      auto it = r.query.find(std::string(key));
      if (it == r.query.end() || it->second != value) continue;
      auto ids = r.query.find("ids");
      sizes.push_back(
          ids == r.query.end() ? 0 : std::count(ids->second.begin(), ids->second.end(), '|') + 1);
    }
    return sizes;
  };

  auto series = lookup("tv", "tv.show", "Long Show");
  EXPECT_EQ(count("action", "wbgetentities"), (std::vector<std::size_t>{50, 24}));
  EXPECT_EQ(series.related.size(), 74u);
  EXPECT_EQ(series.people.size(), 74u);
  EXPECT_EQ(series.related.front().role, "director");
  // Directors come first and the cast follows, cut after 64 members: 6000 + 63 is the last one
  // taken.
  EXPECT_EQ(series.related.back().name, "Person 6063");

  auto band = lookup("music", "music.artist", "Big Band");
  // The category requests ask for image information too, so they count beside the 8 lookups of
  // single pictures.
  EXPECT_EQ(count("prop", "imageinfo").size(), 8u + 2u);
  EXPECT_EQ(count("generator", "categorymembers").size(), 2u);
  EXPECT_EQ(count("action", "wbgetentities"), (std::vector<std::size_t>{2}));
  EXPECT_EQ(band.attrs.at("origin"), "Person 6001, Person 6002");
  // The failed metadata lookups leave the 8 pictures in the result, while the unanswered
  // categories add none.
  EXPECT_EQ(band.artworkPaths.size(), 8u);
  EXPECT_EQ(band.artworkPaths.front().kind, "photo");
}

}  // namespace wikipedia_provider
}  // namespace
}  // namespace orvane::wikimedia
