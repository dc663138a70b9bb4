/*
 * Runs the Wikidata provider against a local fake of the MediaWiki API and checks both what it
 * returns and which requests it sends. A table of routes supplies the canned answers, and the
 * provider is built with its client and API address turned towards the fake. The title lookup is
 * followed through up to three requests: search, entities, genre labels. Counting the recorded
 * requests shows where a lookup stops early, so the record is cleared before each counted case.
 * The last two tests need no fake: they check the mode and input filters and the pure year and
 * genre helpers.
 */
#include "wikimedia/wikidata_provider.h"

#include <gtest/gtest.h>

#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::wikimedia {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace wikidata_provider {

using testing::FakeRoute;
using testing::FakeWikimedia;
using testing::paddedJSON;

constexpr char kAPI[] = "/w/api.php";

// A route takes its answer either from a fixture file or from an inline body; the rows in routes()
// fill one and leave the other empty. The status defaults to 200, so only failure rows state it.
FakeRoute searchRoute(std::string title, std::string file, std::string body = "",
                      int status = 200) {
  return {kAPI,
          {{"action", "wbsearchentities"}, {"search", std::move(title)}},
          std::move(file),
          std::move(body),
          status};
}
// The ids value is the whole "|"-joined batch of one request, in the order asked for. That is why
// the label request for two genres and the one for Q130232 alone need separate routes.
FakeRoute entitiesRoute(std::string ids, std::string file, std::string body = "",
                        int status = 200) {
  return {kAPI,
          {{"action", "wbgetentities"}, {"ids", std::move(ids)}},
          std::move(file),
          std::move(body),
          status};
}

// A search row is followed by the entity and label rows its hits lead to. "Big" and "Bigger" stand
// on the two sides of the size limit: exactly kWikidataMaxBytes and one byte more.
std::vector<FakeRoute> routes() {
  return {
      searchRoute("Harbour", "search_harbour.json"),
      entitiesRoute("Q1009|Q1001", "entities_harbour.json"),
      entitiesRoute("Q130232|Q471839", "labels_harbour_genres.json"),
      entitiesRoute("Q130232", "labels_harbour_genres.json"),
      searchRoute("Night Songs", "search_night_songs.json"),
      entitiesRoute("Q2001|Q2002|Q2003", "entities_night_songs.json"),
      entitiesRoute("Q1257444", "labels_night_songs_genres.json"),
      searchRoute("Malformed", "search_malformed.json"),
      entitiesRoute("Q3100", "entities_malformed.json"),
      searchRoute("Lost Labels", "", R"({"search":[{"id":"Q5001"}]})"),
      entitiesRoute("Q5001", "",
                    R"({"entities":{"Q5001":{"claims":{
                 "P31":[{"mainsnak":{"datavalue":{"value":{"id":"Q1259759"}}}}],
                 "P136":[{"mainsnak":{"datavalue":{"value":{"id":"Q5999"}}}}],
                 "P345":[{"mainsnak":{"datavalue":{"value":"tt5001"}}}]}}}})"),
      entitiesRoute("Q5999", "", "{}", 500),
      searchRoute("Nothing", "", R"({"search":[]})"),
      searchRoute("Error Document", "", R"({"error":{"code":"badvalue"}})"),
      searchRoute("Outage", "", "{}", 503),
      searchRoute("Big", "", paddedJSON(kWikidataMaxBytes)),
      searchRoute("Bigger", "", paddedJSON(kWikidataMaxBytes + 1)),
      entitiesRoute("Q4001", "entity_artist.json"),
      entitiesRoute("Q4002", "entity_many_images.json"),
      entitiesRoute("Q4003", "entity_no_claims.json"),
      entitiesRoute("Q4004", "", R"({"entities":{"Q4004":{"id":"Q4004","missing":""}}})"),
  };
}

// The option is a callback that edits the provider's record directly, replacing the client and the
// API address so that requests reach the fake. The fake has to stay alive while the provider is in
// use.
std::shared_ptr<const enrich::Provider> providerFor(const FakeWikimedia& fake) {
  return NewWikidataProvider({[&](wikidataProvider& p) {
    p.httpClient = FakeWikimedia::client(kWikidataTimeout);
    p.apiURL = fake.origin() + kAPI;
  }});
}

// The mode is the part of the type before the first dot, so "movies.movie" gives "movies"; a type
// without a dot would be its own mode. A year of 0 stands for no year, which lets the cases supply
// it through attrs instead.
enrich::Input input(std::string type, std::string title, int64_t year = 0,
                    base::JsonObject attrs = {}) {
  enrich::Input in;
  in.entityType = std::move(type);
  in.modeId = in.entityType.substr(0, in.entityType.find('.'));
  in.title = std::move(title);
  in.year = year;
  in.attrs = std::move(attrs);
  return in;
}

// The order of the result is kept, so comparing the lists also checks that the Wikidata identifier
// comes before the IMDb one.
std::vector<std::string> idsOf(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& id : r.externalIds) out.push_back(id.provider + ":" + id.externalId);
  return out;
}

// Covers lookups that end without an error, whether or not they find anything. "Not found" is an
// ordinary outcome here, not a failure.
TEST(WikidataProviderTest, OrdinaryLookup) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  // genres and ids are compared only when found is true; requests is checked for each case, found
  // or not.
  struct Case {
    std::string name;
    enrich::Input in;
    bool found;
    std::vector<std::string> genres;
    std::vector<std::string> ids;
    std::size_t requests;
  };
  // For "Harbour" with 1995 the provider searches, asks for Q1009 and Q1001 together, settles on
  // Q1001 and then fetches two genre labels: three requests. With 1971 it settles on Q1009, which
  // leads to no genre request, so two suffice. With 2003 neither item fits, and the lookup stops
  // after the entities. A failed label request, as in "Lost Labels", costs the genres but not the
  // identifiers.
  const Case cases[] = {
      {"film within a year: the second hit, three requests",
       input("movies.movie", "Harbour", 1995),
       true,
       {"drama", "science fiction"},
       {"wikidata:Q1001", "imdb:tt0112345"},
       3},
      {"year from the attribute as a number: the first hit, no genre request",
       input("movies.movie", "Harbour", 0, {{"year", 1971.0}}),
       true,
       {},
       {"wikidata:Q1009", "imdb:tt0067000"},
       2},
      {"title and year attributes as text",
       input("movies.movie", "Harbour (1995 film)", 0, {{"title", " Harbour "}, {"year", "1995"}}),
       true,
       {"drama", "science fiction"},
       {"wikidata:Q1001", "imdb:tt0112345"},
       3},
      {"no hit within a year", input("movies.movie", "Harbour", 2003), false, {}, {}, 2},
      {"series: the film item is passed over",
       input("tv.show", "Night Songs", 2011),
       true,
       {"mystery"},
       {"wikidata:Q2002", "imdb:tt0200002"},
       3},
      {"film without a year: the first film item",
       input("movies.movie", "Night Songs"),
       true,
       {"drama"},
       {"wikidata:Q2001", "imdb:tt0200001"},
       3},
      {"malformed identifiers dropped", input("movies.movie", "Malformed"), false, {}, {}, 2},
      {"failed genre labels: the IMDb identifier alone",
       input("tv.show", "Lost Labels"),
       true,
       {},
       {"wikidata:Q5001", "imdb:tt5001"},
       3},
      {"no hits", input("movies.movie", "Nothing"), false, {}, {}, 1},
      {"an error document counts as no hits",
       input("movies.movie", "Error Document"),
       false,
       {},
       {},
       1},
      {"an answer of exactly 4 MiB is read", input("movies.movie", "Big"), false, {}, {}, 1},
      {"an album: no request", input("music.album", "Harbour"), false, {}, {}, 0},
      {"a season: no request", input("tv.season", "Harbour"), false, {}, {}, 0},
      {"a blank title: no request", input("movies.movie", "  "), false, {}, {}, 0},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all cases, so its record is emptied first; otherwise the count would
    // include the requests of earlier cases.
    fake.clearRequests();
    auto out = provider->Enrich(ctx, c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->found, c.found);
    EXPECT_EQ(fake.requests().size(), c.requests);
    // A lookup that found nothing has no result to look into, so the case ends before the pointer
    // is followed.
    if (!c.found) continue;
    EXPECT_EQ(out->result->genres, c.genres);
    EXPECT_EQ(idsOf(*out->result), c.ids);
  }

  // The malformed answer's request for entities asked only for the item
  // of the right shape, and no genre request followed.
  fake.clearRequests();
  ASSERT_TRUE(provider->Enrich(ctx, input("movies.movie", "Malformed")).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].query.at("ids"), "Q3100");
  // Requests are recorded in the order sent: index 0 is the search, index 1 the entities, index 2
  // the genre labels.
  EXPECT_EQ(reqs[0].query.at("limit"), "7");
  EXPECT_EQ(reqs[0].userAgent, std::string(enrich::kUserAgent));

  fake.clearRequests();
  ASSERT_TRUE(provider->Enrich(ctx, input("movies.movie", "Harbour", 1995)).ok());
  reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The entity request needs claims for type, year and identifiers; the genre request asks for
  // labels alone, which keeps that answer small.
  EXPECT_EQ(reqs[1].query.at("props"), "claims|labels");
  EXPECT_EQ(reqs[2].query.at("props"), "labels");
  auto out = provider->Enrich(ctx, input("movies.movie", "Harbour", 1995));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->result->externalIds[0].url, "https://www.wikidata.org/wiki/Q1001");
  EXPECT_EQ(out->result->externalIds[1].url, "https://www.imdb.com/title/tt0112345/");
}

// A failure of the search itself is returned as an error with a fixed message, unlike the failed
// genre labels in OrdinaryLookup, which are swallowed.
TEST(WikidataProviderTest, ErrorsReachTheCaller) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  auto ctx = base::Context::Background();
  struct Case {
    std::string title;
    std::string want;
  };
  // "Bigger" is one byte past the limit; its counterpart "Big", exactly at the limit, passes in
  // OrdinaryLookup. Together they pin the boundary.
  const Case cases[] = {
      {"Outage", "wikidata http status 503"},
      {"Bigger", "wikidata response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto out = provider->Enrich(ctx, input("movies.movie", c.title));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

// Lookup by a held Wikidata identifier instead of a title. It is reached through a separate
// capability of the same provider object.
TEST(WikidataProviderTest, ExactLookup) {
  FakeWikimedia fake(routes());
  auto provider = providerFor(fake);
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  ASSERT_NE(exact, nullptr);
  // No title is set, so a result can come only from the identifier. The mode is a parameter of its
  // own because one case pairs an artist type with the mode "books".
  auto artist = [](std::string type, std::string id, std::string mode = "music") {
    enrich::Input in;
    in.modeId = std::move(mode);
    in.entityType = std::move(type);
    core::ExternalID e;
    e.provider = "wikidata";
    e.externalId = std::move(id);
    in.externalIds.push_back(e);
    return in;
  };
  auto ctx = base::Context::Background();

  // The blanks around the identifier must be trimmed: the result is expected to carry
  // "wikidata:Q4001" without them.
  auto out = exact->EnrichExact(ctx, artist("music.artist", " Q4001 "));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out->found);
  const auto& r = *out->result;
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  EXPECT_EQ(r.artworkPaths[0].path,
            "https://commons.wikimedia.org/wiki/Special:FilePath/"
            "The_Lanterns_live_2010.jpg?width=1600");
  // A slash and a question mark in a file name must be escaped as %2F and %3F, or they would split
  // the path or start the query string.
  EXPECT_EQ(r.artworkPaths[1].path,
            "https://commons.wikimedia.org/wiki/Special:FilePath/"
            "Lanterns%2Fbackstage%3F.jpg?width=1600");
  EXPECT_EQ(r.artworkPaths[0].kind, "photo");
  EXPECT_EQ(r.artworkPaths[0].sourceLabel, "Wikimedia Commons");
  EXPECT_EQ(idsOf(r), (std::vector<std::string>{
                          "wikidata:Q4001", "musicbrainz:5b11f4ce-a62d-471e-81fc-a69a8278c7da"}));
  EXPECT_EQ(r.externalIds[1].url,
            "https://musicbrainz.org/artist/5b11f4ce-a62d-471e-81fc-a69a8278c7da");
  ASSERT_EQ(r.externalLinks.size(), 1u);
  EXPECT_EQ(r.externalLinks[0].url, "https://thelanterns.example.com");
  EXPECT_EQ(r.externalLinks[0].provider, "official");
  EXPECT_TRUE(r.genres.empty());
  // One request brings images, identifiers, link and texts together; no separate search or label
  // request is made.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].query.at("props"), "claims|labels|descriptions");

  struct Case {
    std::string name;
    enrich::Input in;
    bool found;
    std::size_t photos;
    std::size_t requests;
  };
  // Q4004 is answered with a "missing" marker and must count as not found, not as an error. The
  // last three cases are turned away before any request is sent.
  const Case cases[] = {
      {"at most eight images", artist("music.composer", "Q4002"), true, 8, 1},
      {"an item without claims", artist("music.artist", "Q4003"), false, 0, 1},
      {"an unknown item", artist("music.artist", "Q4004"), false, 0, 1},
      {"a blank identifier: no request", artist("music.artist", "  "), false, 0, 0},
      {"an album: no request", artist("music.album", "Q4001"), false, 0, 0},
      {"another mode: no request", artist("music.artist", "Q4001", "books"), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    auto got = exact->EnrichExact(ctx, c.in);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->found, c.found);
    if (c.found) EXPECT_EQ(got->result->artworkPaths.size(), c.photos);
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

// Uses the provider with its default settings; nothing here sends a request.
TEST(WikidataProviderTest, ModesAndInputFilter) {
  auto provider = NewWikidataProvider();
  EXPECT_EQ(provider->ID(), "wikidata");
  for (std::string_view mode : {"movies", "tv", "music"}) EXPECT_TRUE(provider->ForMode(mode));
  // Mode names are compared with case: "Movies" is refused although "movies" is accepted.
  for (std::string_view mode : {"books", "Movies", ""}) EXPECT_FALSE(provider->ForMode(mode));

  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);
  struct Case {
    std::string type;
    std::string wikidata;  // the held identifier; empty: none
    bool want;
  };
  // Films and series are wanted without an identifier, since they can be looked up by title.
  // Artists and composers need a Wikidata identifier that is not blank, and an album is refused
  // even with one.
  const Case cases[] = {
      {"movies.movie", "", true},    {"tv.show", "", true},        {"tv.season", "", false},
      {"music.album", "Q1", false},  {"music.artist", "Q1", true}, {"music.composer", "Q1", true},
      {"music.artist", "  ", false}, {"music.artist", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.wikidata);
    enrich::Input in;
    in.entityType = c.type;
    // An empty string leaves the list empty, while "  " is added as a held but blank identifier,
    // so both ways of having none are tried.
    if (!c.wikidata.empty()) {
      core::ExternalID e;
      e.provider = "wikidata";
      e.externalId = c.wikidata;
      in.externalIds.push_back(e);
    }
    EXPECT_EQ(filter->WantsInput(in), c.want);
  }
}

TEST(WikidataProviderTest, YearTestAndGenreCleaning) {
  // ReadJSON returns an error object that is true on failure, hence EXPECT_FALSE for a successful
  // read.
  auto entity = [](std::string json) {
    wikidataEntity e;
    auto v = base::ParseJson(json);
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(ReadJSON(*v, e));
    return e;
  };
  // Builds one claim member as JSON text without the outer braces, so that two can be joined by a
  // comma within the same claims object.
  auto time = [](std::string property, std::string t) {
    return "\"" + property + R"(":[{"mainsnak":{"datavalue":{"value":{"time":")" + t + "\"}}}}]";
  };
  struct Case {
    std::string claims;
    bool want;
  };
  // Each row is tested against 1999 with one year of tolerance: 2000 and 1998 pass, 2001 and 1997
  // do not. One fitting date out of P577 and P571 is enough, as 2005 with 1999 shows. Month and
  // day may be "00", but a year with a letter in it does not count.
  const Case cases[] = {
      {time("P577", "+2000-03-01T00:00:00Z"), true},
      {time("P577", "+2001-01-01T00:00:00Z"), false},
      {time("P577", "+2001-01-01T00:00:00Z") + "," + time("P571", "+1997-01-01T00:00:00Z"), false},
      {time("P571", "+1998-00-00T00:00:00Z"), true},
      {time("P577", "+2005-01-01T00:00:00Z") + "," + time("P571", "+1999-01-01T00:00:00Z"), true},
      {time("P577", "+19x9-01-01T00:00:00Z"), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    EXPECT_EQ(wikidataYearMatches(entity("{\"claims\":{" + c.claims + "}}"), 1999), c.want);
  }

  // At most one trailing word or phrase is removed, so "action film film" becomes "action film",
  // and a label that is nothing but "film" stays whole. The ending is matched without regard to
  // case, while the rest keeps its own: " Crime MOVIE " gives "Crime".
  const std::pair<std::string, std::string> labels[] = {
      {"drama film", "drama"},
      {"science fiction films", "science fiction"},
      {"comedy television series", "comedy"},
      {"Western genre", "Western"},
      {"film", "film"},
      {"action film film", "action film"},
      {" Crime MOVIE ", "Crime"},
      {"documentary television programme", "documentary"},
  };
  for (const auto& [in, want] : labels) EXPECT_EQ(cleanWikidataGenre(in), want) << in;
}

}  // namespace wikidata_provider
}  // namespace
}  // namespace orvane::wikimedia
