/*
 * Checks the Discogs provider from end to end against a fake HTTP service, and its identifier
 * parser and text cleaner directly. A typical case builds an input with dgInput or albumSearch,
 * starts a FakeService with chosen routes, points a provider at it through an option and calls
 * Enrich. It then compares both the result and the requests the fake recorded, so a superfluous
 * request fails a test as surely as a wrong field. Held identifiers lead straight to a lookup,
 * while titles lead to a search followed by a lookup, which needs a token. No state is shared
 * between tests; each one builds its own fake and providers.
 */
#include "musicproviders/discogs_provider.h"

#include <gtest/gtest.h>

#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_discogs.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace discogs_provider {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::bodyRoute;

// Must stay a text that cannot turn up by chance: the search and failure tests look for it in
// request targets and error messages and expect not to find it.
constexpr std::string_view kToken = "s3cret-token";

// Values go in unchanged, with blanks, letter case and empty parts as given, because several cases
// depend on the provider tidying them up. An empty value with a filled url is a valid combination.
core::ExternalID dgID(std::string provider, std::string value, std::string url = "") {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  id.url = std::move(url);
  return id;
}

// The mode is fixed to music; a case for another mode has to overwrite modeId afterwards, as
// WhichInputsItWants does.
enrich::Input dgInput(std::string type, std::string title, std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = std::move(type);
  in.title = std::move(title);
  in.externalIds = std::move(ids);
  return in;
}

// The title is padded on purpose: the search test expects the query to carry "Harbour Lights"
// without the blanks. An empty artist leaves the attribute out altogether instead of storing an
// empty string.
enrich::Input albumSearch(std::string artist = "Some Artist") {
  enrich::Input in = dgInput("music.album", " Harbour Lights ");
  if (!artist.empty()) in.attrs["artist"] = artist;
  return in;
}

// Every route of the fixtures: release 249504 (master 1000), master 1000,
// artist 4321 and both searches.
std::vector<FakeRoute> fixtureRoutes() {
  return {testing::discogsRoute("/releases/249504", "release.json"),
          testing::discogsRoute("/masters/1000", "master.json"),
          testing::discogsRoute("/artists/4321", "artist.json"),
          testing::discogsSearchRoute("artist", "search_artist.json"),
          testing::discogsSearchRoute("release", "search_release.json")};
}

// Collects paths without their queries, in the order sent, so a search appears simply as
// "/database/search" whatever it asked for.
std::vector<std::string> targets(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.path);
  return out;
}

// Flattens each identifier to "provider=value url", so that one comparison covers order, number,
// value and URL. An identifier without a URL would end in a blank.
std::vector<std::string> idKinds(const enrich::Result& r) {
  std::vector<std::string> out;
  for (const auto& id : r.externalIds)
    out.push_back(id.provider + "=" + id.externalId + " " + id.url);
  return out;
}

TEST(DiscogsProviderTest, ReleaseByHeldIdentifier) {
  FakeService fake(fixtureRoutes(), testing::fakeDiscogsOptions());
  // The token is empty here: looking up a held identifier must work without one.
  auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  EXPECT_EQ(provider->ID(), "discogs");
  EXPECT_EQ(enrich::CapabilityOf<enrich::VersionedProvider>(*provider)->ProviderVersion(), "2");
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  ASSERT_NE(exact, nullptr);

  // No value, the release in the URL.
  auto in =
      dgInput("music.album", "Harbour Lights",
              {dgID("Discogs_Release", "", "https://www.discogs.com/release/249504-Some-Title")});
  auto got = provider->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  const std::string page = "https://www.discogs.com/release/249504-Some-Title";
  // Expected both as the overview and as the fact text, with the markup already resolved; "label
  // 123" is the form the CleanText cases produce from "[l123]".
  const std::string notes = "Great album by Some Artist on label 123.\nRecorded at the studio.";
  EXPECT_EQ(r.overview, notes);
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0],
            (enrich::TextBlock{.kind = "fact", .text = notes, .source = "Discogs", .url = page}));
  // Genres and styles come together without repeats by letter case: the styles attribute below
  // lists "rock", yet the genres hold only "Rock", and "Ambient" appears once. The attribute keeps
  // the styles in their own spelling.
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Rock", "Electronic", "Ambient"}));
  EXPECT_EQ(base::ToJSON(r.attrs.at("styles")), R"(["Ambient","rock"])");
  EXPECT_EQ(base::ToJSON(r.attrs.at("formats")), R"(["Vinyl","CD"])");
  EXPECT_EQ(r.attrs.at("released").as_string(), "1999-05-01");
  EXPECT_DOUBLE_EQ(r.rating, 4.25);
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Tide Records"}));
  // The same artist without a role in both lists is one performer; the
  // producer role is a second credit.
  EXPECT_EQ(r.people, (std::vector<enrich::Credit>{
                          {.name = "Some Artist", .role = "performer", .source = "discogs"},
                          {.name = "Some Artist", .role = "producer", .source = "discogs"}}));
  // The secondary image's uri is blank: its resource_url; a file: path is
  // dropped.
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  EXPECT_EQ(r.artworkPaths[0], (enrich::Art{.kind = "cover",
                                            .path = "https://i.discogs.com/front.jpg",
                                            .sourceLabel = "Discogs"}));
  EXPECT_EQ(r.artworkPaths[1], (enrich::Art{.kind = "backdrop",
                                            .path = "https://i.discogs.com/back.jpg",
                                            .sourceLabel = "Discogs"}));
  EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{
                                 {.label = "Discogs", .url = page, .provider = "discogs"}}));
  // The identifier looked up comes first and carries the page from the answer; the master the
  // release names comes second. Code that reads externalIds.at(0), as the search test does, relies
  // on this order.
  EXPECT_EQ(idKinds(r),
            (std::vector<std::string>{"discogs.release=249504 " + page,
                                      "discogs.master=1000 https://www.discogs.com/master/1000"}));
  // The provider fills in only provider, value and URL; the entry's own id and the entity it
  // belongs to are left blank.
  EXPECT_TRUE(r.externalIds[0].id.empty());
  EXPECT_TRUE(r.externalIds[0].entityId.empty());

  // EnrichExact answers the same; no token is needed for either.
  auto same = exact->EnrichExact(base::Context::Background(), in);
  ASSERT_TRUE(same) << same.error().message();
  ASSERT_TRUE(same->found);
  // Compares the whole result, so a field filled by only one of the two entry points would show up
  // here.
  EXPECT_EQ(*same->result, r);

  auto requests = fake.requests();
  // One request for each of the two calls. The master is reported from the release's answer
  // without being fetched, and the second call asks the service again instead of reusing the first
  // answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/releases/249504");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[0].header("Authorization"), "");
}

// The short form "m1000" selects master 1000. Its answer supplies the main release, 249504, and
// the second request fetches that release, which provides the result.
TEST(DiscogsProviderTest, MasterLooksUpItsMainRelease) {
  FakeService fake(fixtureRoutes(), testing::fakeDiscogsOptions());
  auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  enrich::testing::EventLog log;
  // The pacer travels in the context, not in the provider. Its log shows the status and then the
  // Retry-After value, so "after 200 " with a trailing blank stands for an answer without that
  // header.
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));

  auto got =
      provider->Enrich(ctx, dgInput("music.album", "Harbour Lights", {dgID("discogs", "m1000")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"/masters/1000", "/releases/249504"}));
  // Each of the two requests waits for its slot.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 200 "}));
  // The release already named the master: one entry, with the URL it gave.
  EXPECT_EQ(idKinds(*got->result),
            (std::vector<std::string>{
                "discogs.release=249504 https://www.discogs.com/release/249504-Some-Title",
                "discogs.master=1000 https://www.discogs.com/master/1000"}));
}

// How the master and its main release answer.
TEST(DiscogsProviderTest, MasterAnswers) {
  struct Case {
    std::string name;
    std::vector<FakeRoute> routes;
    std::vector<std::string> wantIDs;  // empty: see wantError
    std::string wantError;             // empty with no IDs: not found
  };
  // Traces the two steps for master 77. In the first case main_release is 5, release 5 names no
  // master, and so 77 is added after it with the master's own uri. A main_release of 0 means there
  // is none and ends the lookup. In the "gone" cases no route exists for the path asked for, and
  // the expected outcome is not found without error, whereas a 500 for the release comes through
  // as an error.
  const Case cases[] = {
      {"main release without a master of its own",
       {bodyRoute("/masters/77",
                  R"({"main_release":5,"uri":"https://www.discogs.com/master/77-X"})"),
        bodyRoute("/releases/5", R"({"title":"X"})")},
       {"discogs.release=5 https://www.discogs.com/release/5",
        "discogs.master=77 https://www.discogs.com/master/77-X"},
       ""},
      {"no main release", {bodyRoute("/masters/77", R"({"id":77,"main_release":0})")}, {}, ""},
      {"main release gone", {bodyRoute("/masters/77", R"({"main_release":5})")}, {}, ""},
      {"main release fails",
       {bodyRoute("/masters/77", R"({"main_release":5})"), bodyRoute("/releases/5", "{}", 500)},
       {},
       "discogs http status 500"},
      {"master gone", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the routes of one case from answering the requests of the
    // next.
    FakeService fake(c.routes, testing::fakeDiscogsOptions());
    auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
    auto got = provider->Enrich(base::Context::Background(),
                                dgInput("music.album", "X", {dgID("discogs.master", "77")}));
    // The list of identifiers is tested first: wantError counts only when wantIDs is empty, so a
    // case that fills in both would never have its error checked.
    if (c.wantIDs.empty()) {
      testing::expectNothingOrError(got, c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_EQ(idKinds(*got->result), c.wantIDs);
  }
}

// The bare number 4321 has no kind of its own. On a composer it is read as an artist; the same
// number on an album would be a release, as the ExactIdentifiers cases show.
TEST(DiscogsProviderTest, ArtistByHeldIdentifier) {
  FakeService fake(fixtureRoutes(), testing::fakeDiscogsOptions());
  auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  auto got = provider->Enrich(base::Context::Background(),
                              dgInput("music.composer", "S. Artist", {dgID("discogs", "4321")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  const std::string page = "https://www.discogs.com/artist/4321-Some-Artist";
  // Cleaned text again: "master 1000" is what the cleaner makes of a master reference.
  EXPECT_EQ(r.overview, "Composer from the coast. See master 1000.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "bio");
  EXPECT_EQ(r.texts[0].url, page);
  // The display name differs from the entity's title: it joins the aliases.
  EXPECT_EQ(r.aliases, (std::vector<std::string>{"S. Artist", "Some Artiste", "Some Artist"}));
  // Each link is reduced to "url provider" to check order and classification together: the
  // artist's own sites come first, labelled by what they are, and the Discogs page closes the
  // list.
  std::vector<std::string> links;
  for (const auto& l : r.externalLinks) links.push_back(l.url + " " + l.provider);
  EXPECT_EQ(links, (std::vector<std::string>{"https://www.some-artist.example.com official",
                                             "https://en.wikipedia.org/wiki/Some_Artist wikipedia",
                                             page + " discogs"}));
  ASSERT_EQ(r.artworkPaths.size(), 2u);
  EXPECT_EQ(r.artworkPaths[0], (enrich::Art{.kind = "photo",
                                            .path = "https://i.discogs.com/portrait.jpg",
                                            .caption = "Some Artist",
                                            .sourceLabel = "Discogs"}));
  EXPECT_EQ(r.artworkPaths[1].kind, "fanart");
  EXPECT_EQ(idKinds(r), (std::vector<std::string>{"discogs.artist=4321 " + page}));
  // A held identifier settles the lookup with one request and no search, although the title could
  // have been searched for.
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"/artists/4321"}));

  // The same name in another case is no alias.
  auto named = provider->Enrich(base::Context::Background(),
                                dgInput("music.artist", "some artist", {dgID("discogs", "4321")}));
  ASSERT_TRUE(named) << named.error().message();
  // Only the title differs from the first call. "Some Artist" equals "some artist" apart from case
  // and drops out, while the other two names remain in their order.
  EXPECT_EQ(named->result->aliases, (std::vector<std::string>{"S. Artist", "Some Artiste"}));
}

// A bare answer still gives the identifier and the built page link; a page
// address that is not http(s) is neither a link nor an identifier URL.
TEST(DiscogsProviderTest, SparseAnswersKeepTheRequestedIdentifier) {
  // The second body needs the raw string delimiter j: it contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. The first uri is padded with blanks, so
  // trimming alone must not make it acceptable.
  FakeService fake({bodyRoute("/releases/9", R"({"uri":" data:text/html,x "})"),
                    bodyRoute("/artists/8", R"j({"uri":"javascript:alert(1)"})j")},
                   testing::fakeDiscogsOptions());
  auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  auto rel = provider->Enrich(base::Context::Background(),
                              dgInput("music.album", "X", {dgID("discogs.release", "9")}));
  ASSERT_TRUE(rel) << rel.error().message();
  ASSERT_TRUE(rel->found);
  EXPECT_EQ(idKinds(*rel->result),
            (std::vector<std::string>{"discogs.release=9 https://www.discogs.com/release/9"}));
  // Releases and artists differ here. The release gets no link when its page address is refused,
  // although its identifier carries the built URL; the artist below gets both.
  EXPECT_TRUE(rel->result->externalLinks.empty());
  EXPECT_TRUE(rel->result->attrs.empty());

  // The fallback name is the title; a page address that is not http(s) is
  // replaced by the built one.
  auto art = provider->Enrich(base::Context::Background(),
                              dgInput("music.artist", "Someone", {dgID("discogs.artist", "8")}));
  ASSERT_TRUE(art) << art.error().message();
  ASSERT_TRUE(art->found);
  EXPECT_EQ(idKinds(*art->result),
            (std::vector<std::string>{"discogs.artist=8 https://www.discogs.com/artist/8"}));
  EXPECT_EQ(
      art->result->externalLinks,
      (std::vector<enrich::ExternalLink>{
          {.label = "Discogs", .url = "https://www.discogs.com/artist/8", .provider = "discogs"}}));
  // The answer has no name, so the title stands in for it and, being equal to itself, adds no
  // alias.
  EXPECT_TRUE(art->result->aliases.empty());
}

TEST(DiscogsProviderTest, SearchesWithAToken) {
  FakeService fake(fixtureRoutes(), testing::fakeDiscogsOptions());
  // The blanks around the token are there for the header check at the end, which expects it
  // without them.
  auto provider = NewDiscogsProvider(std::string("  ") + std::string(kToken) + " ",
                                     {testing::useFakeDiscogs(fake)});

  // There is no identifier on this input, so the provider has to search first and then look up the
  // best match.
  auto artist =
      provider->Enrich(base::Context::Background(), dgInput("music.artist", "Some Artist"));
  ASSERT_TRUE(artist) << artist.error().message();
  ASSERT_TRUE(artist->found);
  // Of the two equal best results the first is taken; the partial match
  // before them scores lower.
  EXPECT_EQ(artist->result->externalIds.at(0).externalId, "4321");

  auto album = provider->Enrich(base::Context::Background(), albumSearch());
  ASSERT_TRUE(album) << album.error().message();
  ASSERT_TRUE(album->found);
  EXPECT_EQ(album->result->externalIds.at(0).externalId, "249504");

  // Four requests for two calls: search and artist, then search and release. The indexes below
  // rely on that order.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/database/search");
  // The artist's name goes into the general q parameter, whereas the album search further down
  // splits artist and title into parameters of their own. Both ask for at most five results.
  EXPECT_EQ(requests[0].query, (httpclient::testing::FakeValues{
                                   {"per_page", "5"}, {"q", "Some Artist"}, {"type", "artist"}}));
  EXPECT_EQ(requests[1].path, "/artists/4321");
  EXPECT_EQ(requests[2].query, (httpclient::testing::FakeValues{{"artist", "Some Artist"},
                                                                {"per_page", "5"},
                                                                {"release_title", "Harbour Lights"},
                                                                {"type", "release"}}));
  // Pins the encoded form as well: blanks become plus signs and the parameters stand in
  // alphabetical order.
  EXPECT_EQ(
      requests[2].target,
      "/database/search?artist=Some+Artist&per_page=5&release_title=Harbour+Lights&type=release");
  EXPECT_EQ(requests[3].path, "/releases/249504");
  // The token travels in the header only, trimmed.
  for (const auto& req : requests) {
    // The lookups by number carry the token too, not just the searches that require it.
    EXPECT_EQ(req.header("Authorization"), "Discogs token=" + std::string(kToken));
    EXPECT_EQ(req.target.find(kToken), std::string::npos) << req.target;
    // Also rejects a token parameter with some other value, which the search for the token's text
    // would miss.
    EXPECT_EQ(req.query.count("token"), 0u);
  }
}

// Searches that find nothing to look up: not found after the one search.
TEST(DiscogsProviderTest, SearchesWithoutAMatch) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string body;
  };
  // Each body is a search answer that must not lead to a lookup. In "best artist without
  // identifier" the entry titled "Nobody" matches but has no id; the search then ends instead of
  // falling back to number 4. In "the artist's other album" the artist agrees and the album title
  // does not, and agreement on the artist alone is not enough.
  const Case cases[] = {
      {"no artists", dgInput("music.artist", "Nobody"), R"({"results":[]})"},
      {"no results member", dgInput("music.artist", "Nobody"), "{}"},
      {"no artist scores", dgInput("music.artist", "Nobody"),
       R"({"results":[{"id":3,"title":"Someone Else"},{"id":4,"title":"Another"}]})"},
      {"best artist without identifier", dgInput("music.artist", "Nobody"),
       R"({"results":[{"title":"Nobody"},{"id":4,"title":"Another"}]})"},
      {"no release scores", albumSearch("Some Artist"),
       R"({"results":[{"id":3,"title":"Other - Songs"}]})"},
      {"title in another script", albumSearch("Some Artist"),
       R"({"results":[{"id":3,"title":"Ветер"}]})"},
      {"the artist's other album", albumSearch("Some Artist"),
       R"({"results":[{"id":3,"title":"Some Artist - Night Songs"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the search is routed. A lookup attempted in spite of the poor match would still be
    // recorded and would make the list of paths below too long.
    FakeService fake({bodyRoute("/database/search", c.body)}, testing::fakeDiscogsOptions());
    auto provider = NewDiscogsProvider(kToken, {testing::useFakeDiscogs(fake)});
    auto got = provider->Enrich(base::Context::Background(), c.in);
    testing::expectNothingOrError(got, "");
    EXPECT_EQ(targets(fake), (std::vector<std::string>{"/database/search"}));
  }
}

// A 404 of any request is nothing found; every other refusal is an error
// that names the status and never the token.
TEST(DiscogsProviderTest, FailedAnswers) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::vector<FakeRoute> routes;
    std::string wantError;  // empty: not found without error
  };
  // Shared by the release cases: a held identifier, so the first request is already the lookup
  // that fails.
  const auto release = dgInput("music.album", "X", {dgID("discogs.release", "5")});
  // 2 << 20 is 2097152, so the notes alone take 2 MiB, which is expected to exceed the size the
  // provider accepts. The body is otherwise valid JSON, so only its size can cause the error.
  const std::string big = R"({"notes":")" + std::string(2 << 20, 'x') + R"("})";
  // The same statuses are tried at different steps, because each step must treat them alike. For
  // "artist 404 after the search" the search finds 4321 but no artist route exists, and the result
  // is not found. An id given as the string "5" is an error and is not converted to a number.
  const Case cases[] = {
      {"release 404", release, {bodyRoute("/releases/5", "{}", 404)}, ""},
      {"release 500", release, {bodyRoute("/releases/5", "{}", 500)}, "discogs http status 500"},
      {"release 429", release, {bodyRoute("/releases/5", "{}", 429)}, "discogs http status 429"},
      {"release 403", release, {bodyRoute("/releases/5", "{}", 403)}, "discogs http status 403"},
      {"release 503", release, {bodyRoute("/releases/5", "{}", 503)}, "discogs http status 503"},
      {"release too large", release, {bodyRoute("/releases/5", big)}, "discogs response too large"},
      {"release not JSON", release, {bodyRoute("/releases/5", "<html>")}, "json"},
      {"release id of the wrong type", release, {bodyRoute("/releases/5", R"({"id":"5"})")}, "id"},
      {"search 404",
       dgInput("music.artist", "Some Artist"),
       {bodyRoute("/database/search", "{}", 404)},
       ""},
      {"search 429",
       dgInput("music.artist", "Some Artist"),
       {bodyRoute("/database/search", "{}", 429)},
       "discogs http status 429"},
      {"search 403",
       albumSearch(),
       {bodyRoute("/database/search", "{}", 403)},
       "discogs http status 403"},
      {"artist 404 after the search",
       dgInput("music.artist", "Some Artist"),
       {testing::discogsSearchRoute("artist", "search_artist.json")},
       ""},
      {"artist 500 after the search",
       dgInput("music.artist", "Some Artist"),
       {testing::discogsSearchRoute("artist", "search_artist.json"),
        bodyRoute("/artists/4321", "{}", 500)},
       "discogs http status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(c.routes, testing::fakeDiscogsOptions());
    // A token is passed even for the release lookups that could do without it, so that there is
    // something the error messages could give away.
    auto provider = NewDiscogsProvider(kToken, {testing::useFakeDiscogs(fake)});
    auto got = provider->Enrich(base::Context::Background(), c.in);
    testing::expectNothingOrError(got, c.wantError);
    // A not-found outcome is still a value, so only a real failure has a message to examine. It
    // must contain neither the token nor the address of the server that was called.
    if (!got) {
      EXPECT_EQ(got.error().message().find(kToken), std::string::npos);
      EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos);
    }
  }
}

TEST(DiscogsProviderTest, RequestsAreTakenThroughThePacer) {
  FakeRoute refused = bodyRoute("/releases/5", "{}", 429);
  // The header is set on the route afterwards so that the pacer has a waiting time to see: "30"
  // has to reappear in its log.
  refused.headers = {{"Retry-After", "30"}};
  FakeService fake({refused}, testing::fakeDiscogsOptions());
  auto provider = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  const auto in = dgInput("music.album", "X", {dgID("discogs.release", "5")});
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  ASSERT_FALSE(provider->Enrich(ctx, in));
  // The pacer hears of the refusal, status and waiting time included, even though Enrich itself
  // returns an error.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 429 30"}));

  // Forgets the request of the first half; otherwise the final check for no requests could not
  // hold.
  fake.clearRequests();
  // A pacer given an error refuses the slot. The provider must ask it before sending, and must
  // give up when it says no.
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refusing, in);
  ASSERT_FALSE(none);
  // Compared by identity with base::Is and not by message, so callers can tell a pacing refusal
  // from a failed request.
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

// The spacing depends on whether there is a token: 1100 ms allows about 54 requests a minute, 2600
// ms about 23. A token of blanks counts as none and gets the slower pace.
TEST(DiscogsProviderTest, RateLimitFollowsTheToken) {
  auto withToken = NewDiscogsProvider(kToken);
  auto without = NewDiscogsProvider("  ");
  const auto* a = enrich::CapabilityOf<enrich::RateLimitedProvider>(*withToken);
  const auto* b = enrich::CapabilityOf<enrich::RateLimitedProvider>(*without);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->RateLimit().key, "api.discogs.com");
  EXPECT_EQ(a->RateLimit().spacing, std::chrono::milliseconds(1100));
  EXPECT_EQ(b->RateLimit().spacing, std::chrono::milliseconds(2600));

  // The key follows the configured base address, reduced to its host in lower case: scheme, port
  // 8443 and the closing slash all disappear. Differently written addresses of one host therefore
  // share a key.
  auto elsewhere = NewDiscogsProvider(
      "", {[](discogsProvider& p) { p.baseURL = "HTTPS://Mirror.Example.org:8443/"; }});
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*elsewhere)->RateLimit().key,
            "mirror.example.org");
}

TEST(DiscogsProviderTest, WhichInputsItWants) {
  // This route answers any path with an empty object, so a request sent by mistake would succeed
  // quietly. The check for no requests near the end is what catches it.
  FakeService fake({FakeRoute{.path = "/", .body = "{}", .prefix = true}},
                   testing::fakeDiscogsOptions());
  auto withToken = NewDiscogsProvider(kToken, {testing::useFakeDiscogs(fake)});
  auto without = NewDiscogsProvider("", {testing::useFakeDiscogs(fake)});
  struct Case {
    std::string name;
    enrich::Input in;
    bool wantWithToken;
    bool wantWithout;
  };
  // Has a usable identifier, so nothing but the mode can be the reason for turning it down.
  enrich::Input otherMode = dgInput("music.album", "X", {dgID("discogs", "5")});
  otherMode.modeId = "movies";
  // An identifier that fits the type is enough without a token, even with an empty title; a title
  // alone is enough only with one. An artist identifier on an album does not fit, so that case is
  // judged by its title: wanted with a token, not without. A track is refused in spite of its
  // identifier. The later checks use cases[4], so the order of this list matters.
  const Case cases[] = {
      {"album with a release", dgInput("music.album", "X", {dgID("discogs", "5")}), true, true},
      {"album titled only", dgInput("music.album", "X"), true, false},
      {"album without artist attribute", albumSearch(""), true, false},
      {"blank title", dgInput("music.artist", "  "), false, false},
      {"artist identifier on an album", dgInput("music.album", "X", {dgID("discogs.artist", "5")}),
       true, false},
      {"composer with an identifier", dgInput("music.composer", "", {dgID("discogs", "4321")}),
       true, true},
      {"track", dgInput("music.track", "X", {dgID("discogs", "5")}), false, false},
      {"other mode", otherMode, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WantsInput is a first sieve and may say yes to an input for which Enrich then sends nothing,
    // such as an album without an artist.
    EXPECT_EQ(enrich::CapabilityOf<enrich::InputFilter>(*withToken)->WantsInput(c.in),
              c.wantWithToken);
    EXPECT_EQ(enrich::CapabilityOf<enrich::InputFilter>(*without)->WantsInput(c.in), c.wantWithout);
  }

  // Wanted or not, these send nothing: no artist to search an album by, no
  // token, an identifier of the wrong kind, another mode.
  const enrich::Input silent[] = {albumSearch(""), dgInput("music.track", "X"), otherMode};
  for (const auto& in : silent) {
    auto got = withToken->Enrich(base::Context::Background(), in);
    testing::expectNothingOrError(got, "");
  }
  // Without a token only a fitting identifier could lead to a request. The first input has none,
  // and the second, cases[4], has one for an artist on an album. EnrichExact must decline them
  // just as Enrich does.
  for (const auto& in : {dgInput("music.album", "X"), cases[4].in}) {
    testing::expectNothingOrError(without->Enrich(base::Context::Background(), in), "");
    testing::expectNothingOrError(
        enrich::CapabilityOf<enrich::ExactMetadataProvider>(*without)->EnrichExact(
            base::Context::Background(), in),
        "");
  }
  // Both providers use the one fake, so this covers every call made above, including those to
  // WantsInput.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(withToken->ForMode("music"));
  EXPECT_FALSE(withToken->ForMode("movies"));
}

// Calls the parser directly, with no service or provider involved. std::nullopt means that no
// identifier fits the entity's type, which leaves the provider with the title search.
TEST(DiscogsProviderTest, ExactIdentifiers) {
  struct Case {
    std::string name;
    std::string type;
    std::vector<core::ExternalID> ids;
    std::optional<DiscogsRef> want;
  };
  using K = DiscogsKind;
  // The kind comes from the provider name first, then from a prefix or path word, and for a bare
  // number from the entity's type. So "discogs.master" with a release URL ending in 55 gives
  // master 55, and a number in the value, 10, beats the one in the URL. A release wins over a
  // master even when listed after it. The path word must stand alone: "prereleases/5" is not
  // release 5. Zero and a 20-digit number are rejected, not cut down.
  const Case cases[] = {
      {"short master", "music.album", {dgID("discogs", "m123")}, DiscogsRef{K::master, 123}},
      {"short release upper case",
       "music.album",
       {dgID("discogs", " R77 ")},
       DiscogsRef{K::release, 77}},
      {"release URL under a loose provider",
       "music.album",
       {dgID(" Discogs_Release ", "", "https://www.discogs.com/release/249504-Some-Title")},
       DiscogsRef{K::release, 249504}},
      {"master provider wins over a release URL",
       "music.album",
       {dgID("discogs.master", "", "https://www.discogs.com/release/55")},
       DiscogsRef{K::master, 55}},
      {"first master number kept",
       "music.album",
       {dgID("discogs.master", "10", "https://www.discogs.com/release/55")},
       DiscogsRef{K::master, 10}},
      {"release before master",
       "music.album",
       {dgID("discogs.master", "10"), dgID("discogs.release", "20")},
       DiscogsRef{K::release, 20}},
      {"plural path word",
       "music.album",
       {dgID("discogs", "/masters/8?x=1")},
       DiscogsRef{K::master, 8}},
      {"bare number on an album",
       "music.album",
       {dgID("discogs", "4321")},
       DiscogsRef{K::release, 4321}},
      {"bare number on a composer",
       "music.composer",
       {dgID("discogs", "4321")},
       DiscogsRef{K::artist, 4321}},
      {"artist page",
       "music.artist",
       {dgID("discogs-artist", "https://www.discogs.com/artist/9-X")},
       DiscogsRef{K::artist, 9}},
      {"artist identifier on an album", "music.album", {dgID("discogs.artist", "5")}, std::nullopt},
      {"release on an artist", "music.artist", {dgID("discogs", "r5")}, std::nullopt},
      {"zero", "music.album", {dgID("discogs", "0")}, std::nullopt},
      {"no digits", "music.album", {dgID("discogs", "release/abc")}, std::nullopt},
      {"path word glued", "music.album", {dgID("discogs", "prereleases/5")}, std::nullopt},
      {"number beyond 64 bits",
       "music.album",
       {dgID("discogs", "r99999999999999999999")},
       std::nullopt},
      {"other service", "music.album", {dgID("musicbrainz", "r5")}, std::nullopt},
      {"label kind unknown", "music.album", {dgID("discogs.label", "5")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title is the same throughout and has no influence; only the type and the identifiers
    // decide.
    EXPECT_EQ(discogsExactID(dgInput(c.type, "X", c.ids)), c.want);
  }
}

// The cleaner turns Discogs markup into plain text, and its output ends up in overviews and text
// blocks.
TEST(DiscogsProviderTest, CleanText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A link with text keeps the text, while one that is never closed is replaced by its address.
  // References with a number become words in either letter case, so "[L4]" gives "label 4", but
  // the unknown "[x5]" stays as written. A lone carriage return counts as a line break, runs of
  // blanks and tabs shrink to one blank, and blanks beside a break vanish: "a\t\t b  \r c" becomes
  // "a b", break, "c". Three breaks in a row shrink to two, leaving a single empty line.
  const Case cases[] = {
      {"[b]Great[/b] album by [a=Some Artist] on [l123].",
       "Great album by Some Artist on label 123."},
      {"See [url=target]this page[/url]", "See this page"},
      {"See [URL=https://x.example]\nthis\n[/url] and [url=https://y.example]",
       "See\nthis\nand https://y.example"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"  \n\nOne\r\n\r\n\r\nTwo\n\n", "One\n\nTwo"},
      {"[A1] [R2] [m3] [L4] [x5]", "artist 1 release 2 master 3 label 4 [x5]"},
      {"[quote=Someone]Said[/quote] [i]so[/i] [spoiler]end[/spoiler] [code]x[/code]",
       "Said so end x"},
      {"a\t\t b  \r c", "a b\nc"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The input serves as the case's label, since these cases have no names.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanDiscogsText(c.in), c.want);
  }
}

}  // namespace discogs_provider
}  // namespace
}  // namespace orvane::musicproviders
