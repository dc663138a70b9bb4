/*
 * Drives the iTunes provider through Enrich against a scripted HTTP service and checks the
 * outcome, the requests sent and what the pacer hears of them. Each provider is built by
 * NewITunesProvider with useFakeITunes, which points it at the test's service. Search routes go by
 * the exact term and lookup routes by the collection number, so input, term and answers have to
 * agree. The larger tests are tables of cases run in a loop, with a new service per case where the
 * answers differ. The answers come from fixture files or from the body builders below.
 */
#include "musicproviders/itunes_provider.h"

#include <gtest/gtest.h>

#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "enrich/tracklist.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_itunes.h"
#include "musicproviders/testing/outcome_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// The term the provider makes of itunesAlbum's defaults: the artist, one space, the title. A
// changed default needs the same change here, or the search route no longer matches.
constexpr std::string_view kTerm = "Marlow Reed Harbour Lights";

// An input that passes all of the provider's conditions: mode, entity type, title and artist are
// set and no identifier is present. Tests spoil one of these at a time, so a refusal can be traced
// to that one condition.
enrich::Input itunesAlbum(std::string title = "Harbour Lights",
                          std::string artist = "Marlow Reed") {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.album";
  in.title = std::move(title);
  in.attrs["artist"] = artist;
  return in;
}

// An identifier reduced to its kind and value; the remaining members keep their defaults, as the
// provider's decision to skip an input goes by the kind.
core::ExternalID itunesID(std::string provider, std::string value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

// A search answer of one album per (collectionId, artistName,
// collectionName) triple, in order.
std::string searchBody(const std::vector<std::tuple<int64_t, std::string, std::string>>& albums) {
  base::JsonArray results;
  for (const auto& [id, artist, name] : albums) {
    base::JsonObject album;
    album["wrapperType"] = "collection";
    // Written as a JSON number. The provider refuses a text here, as the "collectionId" case of
    // FailedAnswersAreErrors shows.
    album["collectionId"] = id;
    album["artistName"] = artist;
    album["collectionName"] = name;
    results.push_back(std::move(album));
  }
  base::JsonObject answer;
  // Counted before the next line moves the array away; after the move its size could no longer be
  // relied on.
  answer["resultCount"] = static_cast<int64_t>(results.size());
  answer["results"] = std::move(results);
  return base::SerializeJson(base::JsonValue(std::move(answer)));
}

// Starts from the usual search route of the term and puts its own body and status on it, so that a
// test can script answers no fixture file holds, refusals among them.
FakeRoute searchAnswer(std::string_view term, std::string body, int status = 200) {
  FakeRoute route = testing::iTunesSearchRoute(term, "");
  route.body = std::move(body);
  route.status = status;
  return route;
}

// The same for the song lookup of one collection. The number must be the one in the search answer,
// since the provider looks up the collection it matched.
FakeRoute lookupAnswer(int64_t id, std::string body, int status = 200) {
  FakeRoute route = testing::iTunesLookupRoute(id, "");
  route.body = std::move(body);
  route.status = status;
  return route;
}

// The whole path once: the search matches collection 1440, that number goes into the lookup, and
// the facts of the first answer and the songs of the second end up in one result.
TEST(ITunesProviderTest, FindsAnAlbumWithItsSongs) {
  FakeService fake({testing::iTunesSearchRoute(kTerm, "search.json"),
                    testing::iTunesLookupRoute(1440, "lookup.json")},
                   testing::fakeITunesOptions());
  auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
  EXPECT_EQ(provider->ID(), "itunes");

  // The attribute title wins over the entity's; zero-width characters and
  // surrounding space are removed from both texts.
  enrich::Input in = itunesAlbum("Something Else");
  // The U+200B stands right before a normal space, so it has to be removed and not turned into a
  // space: otherwise the term would hold two spaces and miss the route of kTerm.
  in.attrs["title"] = " Harbour\u200b Lights ";
  // Two other invisible characters, U+FEFF in front and U+2060 behind, here at the ends of the
  // text and mixed with ordinary space.
  in.attrs["artist"] = "\ufeffMarlow Reed\u2060 ";
  auto got = provider->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  // Only valid because found was asserted above; the result is dereferenced without another check.
  const enrich::Result& r = *got->result;

  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "itunes.album");
  EXPECT_EQ(r.externalIds[0].externalId, "1440");
  // The identifier comes without a link; the number alone names the album.
  EXPECT_TRUE(r.externalIds[0].url.empty());
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Alternative"}));
  EXPECT_EQ(r.year, 2019);
  ASSERT_EQ(r.artworkPaths.size(), 1u);
  EXPECT_EQ(r.artworkPaths[0].kind, core::kArtworkKindCover);
  EXPECT_EQ(r.artworkPaths[0].path,
            "https://is1-ssl.mzstatic.com/image/thumb/Music/1200x1200bb.jpg");
  EXPECT_EQ(r.artworkPaths[0].sourceLabel, "Apple Music");
  // Exactly one attribute, the tracklist: the provider adds no other attribute of its own.
  EXPECT_EQ(r.attrs.size(), 1u);

  // The collection's own entry and the video are no songs; a song without
  // a number counts the songs kept so far, and disc 0 is disc 1.
  const std::vector<enrich::MBTracklistEntry> want = {
      {1, 1, "Tide Tables", 201000, "50001", "itunes.track"},
      {1, 2, "Lantern Room", 184500, "50002", "itunes.track"},
      {2, 1, "Breakwater", 242250, "50003", "itunes.track"},
  };
  // Reads the attribute back with the helper that its consumers can use, so the stored form is
  // checked together with the values. An entry starts with disc and track: {2, 1, "Breakwater",
  // ...} is the first track of disc 2.
  EXPECT_EQ(enrich::tracklistFromAttrs(r.attrs), want);

  auto requests = fake.requests();
  // An assertion, because both elements are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The whole target is compared, so the order of the parameters, "+" for a space and the limits
  // (8 albums, 200 songs) are all fixed here. The lookup leads with its id and is not in
  // alphabetical order.
  EXPECT_EQ(requests[0].target, "/search?entity=album&limit=8&term=Marlow+Reed+Harbour+Lights");
  EXPECT_EQ(requests[1].target, "/lookup?id=1440&entity=song&limit=200");
  for (const auto& req : requests) {
    EXPECT_EQ(req.accept, "application/json");
    EXPECT_EQ(req.userAgent, enrich::kUserAgent);
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(ITunesProviderTest, OutOfScopeInputsSendNothing) {
  // Answers every path with an album whose name fits the default title ("Harbour" is the beginning
  // of "Harbour Lights"). A request sent by mistake would thus tend to show as a found album and
  // not only in the list of requests.
  FakeService fake(
      {FakeRoute{.path = "/", .body = searchBody({{1, "Marlow Reed", "Harbour"}}), .prefix = true}},
      testing::fakeITunesOptions());
  auto provider = NewITunesProvider({testing::useFakeITunes(fake)});

  // Puts an unrelated identifier first, so the provider must look through the whole list and not
  // just at its first entry. The kinds passed in below vary in case and outer space and still have
  // to be recognised.
  auto withID = [](std::string kind) {
    enrich::Input in = itunesAlbum();
    in.externalIds = {itunesID("discogs.master", "9"), itunesID(std::move(kind), "")};
    return in;
  };
  // Only the mode is changed. This input is also used below to show that WantsInput does not look
  // at the mode.
  enrich::Input otherMode = itunesAlbum();
  otherMode.modeId = "movies";
  enrich::Input track = itunesAlbum();
  track.entityType = "music.track";
  enrich::Input noArtist = itunesAlbum();
  noArtist.attrs.erase("artist");
  enrich::Input numberArtist = itunesAlbum();
  // A number is not taken as the text "7": an artist that is no text counts as missing, just like
  // the erased one above.
  numberArtist.attrs["artist"] = 7;
  const std::pair<std::string, enrich::Input> cases[] = {
      {"other mode", otherMode},
      {"track", track},
      {"Deezer album identifier", withID("deezer.album")},
      {"iTunes album identifier", withID(" iTunes.Album ")},
      {"release group identifier", withID("MusicBrainz.Release_Group")},
      {"no title", itunesAlbum(" ")},
      {"zero-width title", itunesAlbum("\u200b\u200c\u200d")},
      {"no artist", noArtist},
      {"artist not a text", numberArtist},
      {"zero-width artist", itunesAlbum("Harbour Lights", " \ufeff ")},
      // A key of nothing would fit every album of the artist.
      {"title without ASCII letters", itunesAlbum("\u6e2f\u306e\u706f")},
  };
  // One service serves all the cases, and its request list is checked once after the loop. A
  // request sent by any of them makes that last check fail.
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    auto got = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  EXPECT_TRUE(fake.requests().empty());

  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);
  // The filter is coarser than Enrich: it goes by the entity type alone and so accepts the other
  // mode and the blank title, which Enrich turned down in the loop above.
  EXPECT_TRUE(filter->WantsInput(otherMode));
  EXPECT_TRUE(filter->WantsInput(itunesAlbum(" ")));
  EXPECT_FALSE(filter->WantsInput(track));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
  // The provider offers neither of these two capabilities; pacing reaches it through the context
  // of the call instead. Adding either interface to the class makes these checks fail.
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider), nullptr);
}

// Which search result is the album: the first by the artist whose name
// fits the title.
TEST(ITunesProviderTest, ChoosesTheFirstFittingAlbumOfTheArtist) {
  struct Case {
    std::string name;
    std::string title;
    // In the order of the answer, which decides: in "first fitting wins" album 7 "Harbour Lights
    // (Deluxe)" is taken, although album 8 after it has exactly the searched name.
    std::vector<std::tuple<int64_t, std::string, std::string>> albums;
    int64_t want;  // 0: nothing found
  };
  // The endings come off in a fixed order, " - Single" before " - EP". "Harbour Lights - EP -
  // Single" first becomes "Harbour Lights - EP", then "Harbour Lights", which begins "Harbour
  // Lights Deluxe". "Harbour Lights - Single - EP" does not end in " - Single", so only " - EP"
  // goes; the remaining "Harbour Lights - Single" neither contains the title nor is its beginning.
  const Case cases[] = {
      {"same name", "Harbour Lights", {{7, "Marlow Reed", "Harbour Lights"}}, 7},
      // The searched title is longer than the name, so only a name without
      // its endings is the beginning of the title.
      {"single", "Harbour Lights Deluxe", {{7, "Marlow Reed", "Harbour Lights - Single"}}, 7},
      {"EP", "Harbour Lights Deluxe", {{7, "Marlow Reed", "Harbour Lights - EP"}}, 7},
      {"EP then single",
       "Harbour Lights Deluxe",
       {{7, "Marlow Reed", "Harbour Lights - EP - Single"}},
       7},
      {"single then EP loses only the EP",
       "Harbour Lights Deluxe",
       {{7, "Marlow Reed", "Harbour Lights - Single - EP"}},
       0},
      {"volume number after the title",
       "Harbour Lights",
       {{7, "Marlow Reed", "Harbour Lights, Vol. 2"}},
       7},
      {"title with an edition note",
       "Harbour Lights (Anniversary Edition)",
       {{7, "Marlow Reed", "Harbour Lights"}},
       7},
      {"artist by its key", "Harbour Lights", {{7, " MARLOW\tReed", "Harbour Lights"}}, 7},
      {"other artist skipped",
       "Harbour Lights",
       {{5, "Marlow Reeds", "Harbour Lights"}, {7, "Marlow Reed", "Harbour Lights"}},
       7},
      {"no collection identifier skipped",
       "Harbour Lights",
       {{0, "Marlow Reed", "Harbour Lights"}, {7, "Marlow Reed", "Harbour Lights"}},
       7},
      {"first fitting wins",
       "Harbour Lights",
       {{4, "Marlow Reed", "Tide Tables"},
        {7, "Marlow Reed", "Harbour Lights (Deluxe)"},
        {8, "Marlow Reed", "Harbour Lights"}},
       7},
      // A name of no ASCII letters has an empty key, which fits nothing.
      {"name without ASCII letters",
       "Harbour Lights",
       {{5, "Marlow Reed", "\u6e2f\u306e\u706f"}, {7, "Marlow Reed", "Harbour Lights"}},
       7},
      {"name of only a suffix", "Harbour Lights", {{5, "Marlow Reed", " - Single"}}, 0},
      {"other title", "Harbour Lights", {{7, "Marlow Reed", "Lantern Room"}}, 0},
      {"no results", "Harbour Lights", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The term is put together as the provider does it, from artist and title. Where nothing is to
    // be found, the lookup route is for number 0 and must stay unused.
    FakeService fake({searchAnswer("Marlow Reed " + c.title, searchBody(c.albums)),
                      lookupAnswer(c.want, R"({"results":[]})")},
                     testing::fakeITunesOptions());
    auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
    auto got = provider->Enrich(base::Context::Background(), itunesAlbum(c.title));
    ASSERT_TRUE(got) << got.error().message();
    // Asserted, since the checks after the branch read the result.
    ASSERT_EQ(got->found, c.want != 0);
    if (c.want == 0) {
      // Without a match there is no lookup, and as the artist is a single name there is no second
      // search either: one request in all.
      EXPECT_EQ(fake.requests().size(), 1u);
      continue;
    }
    ASSERT_EQ(got->result->externalIds.size(), 1u);
    EXPECT_EQ(got->result->externalIds[0].externalId, std::to_string(c.want));
    // An empty song list leaves the attribute out altogether, and the album still counts as found.
    EXPECT_EQ(got->result->attrs.count(enrich::kTracklistAttr), 0u);
  }
}

// A credit of several artists is searched again by its first artist when
// the whole credit finds nothing.
TEST(ITunesProviderTest, SearchesAgainByThePrimaryArtist) {
  // What a search by "Marlow Reed" alone brings. It is scripted in each case, so whether it was
  // asked for is seen only from the terms.
  const std::string found = searchBody({{7, "Marlow Reed", "Harbour Lights"}});
  struct Case {
    std::string name;
    std::string artist;
    FakeRoute first;
    // All the searches expected, in order; a needless second search fails the case as much as a
    // missing one.
    std::vector<std::string> wantTerms;
    bool found;
  };
  // Both "feat." and "&" end the first artist's name: "Marlow Reed & Ana Vale" is searched whole
  // and then as "Marlow Reed". A 404 for the whole credit counts as nothing found and does not
  // stop the second search.
  const Case cases[] = {
      {"nothing by the credit",
       "Marlow Reed feat. Ana Vale",
       searchAnswer("Marlow Reed feat. Ana Vale Harbour Lights", searchBody({})),
       {"Marlow Reed feat. Ana Vale Harbour Lights", std::string(kTerm)},
       true},
      {"credit answered 404",
       "Marlow Reed & Ana Vale",
       searchAnswer("Marlow Reed & Ana Vale Harbour Lights", "{}", 404),
       {"Marlow Reed & Ana Vale Harbour Lights", std::string(kTerm)},
       true},
      {"album of the credit found first",
       "Marlow Reed, Ana Vale",
       searchAnswer("Marlow Reed, Ana Vale Harbour Lights",
                    searchBody({{7, "Marlow Reed, Ana Vale", "Harbour Lights"}})),
       {"Marlow Reed, Ana Vale Harbour Lights"},
       true},
      {"a single artist is searched once",
       "Ana Vale",
       searchAnswer("Ana Vale Harbour Lights", searchBody({})),
       {"Ana Vale Harbour Lights"},
       false},
      {"a separator at the start is passed over",
       ", Ana Vale",
       searchAnswer(", Ana Vale Harbour Lights", searchBody({})),
       {", Ana Vale Harbour Lights"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.first, searchAnswer(kTerm, found), lookupAnswer(7, R"({"results":[]})")},
                     testing::fakeITunesOptions());
    auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
    auto got =
        provider->Enrich(base::Context::Background(), itunesAlbum("Harbour Lights", c.artist));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->found, c.found);
    std::vector<std::string> terms;
    for (const auto& req : fake.requests()) {
      // The lookup carries no "term", so at() must be kept to search requests. The query is
      // compared in decoded form, with plain spaces and "&".
      if (req.path == "/search") terms.push_back(req.query.at("term"));
    }
    EXPECT_EQ(terms, c.wantTerms);
  }
}

// Varies genre, date and picture of one matching album. It is found in every case, since its
// identifier alone is enough; a fact that can't be used is left out without an error.
TEST(ITunesProviderTest, FactsOfTheAlbum) {
  struct Case {
    std::string name;
    std::string genre;
    std::string date;
    std::string artwork;
    std::vector<std::string> wantGenres;
    int64_t wantYear;
    std::string wantArt;  // empty: no cover
  };
  // The year is read from the first four characters and must be above 1900: "1901-05-01" gives
  // 1901, "1900" gives 0, "199" is too short and "c. 1999" starts with "c. 1", which is no number.
  // The last case holds both "//" and the size text, so neither of them is enough to pass for a
  // web address.
  const Case cases[] = {
      {"all given",
       "Jazz",
       "1901-05-01",
       "http://a.example/x/100x100bb-100x100bb.jpg",
       {"Jazz"},
       1901,
       "http://a.example/x/1200x1200bb-100x100bb.jpg"},
      {"blank genre, year 1900, art without size",
       " ",
       "1900",
       "https://a.example/cover.png",
       {},
       0,
       "https://a.example/cover.png"},
      {"short date", "Jazz", "199", "", {"Jazz"}, 0, ""},
      {"date not a number", "Jazz", "c. 1999", "", {"Jazz"}, 0, ""},
      {"local file art dropped", "Jazz", "2001", "file:///etc/passwd", {"Jazz"}, 2001, ""},
      {"art of another scheme dropped",
       "Jazz",
       "2001",
       "javascript:alert(1)//100x100bb",
       {"Jazz"},
       2001,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::JsonObject album;
    album["collectionId"] = 7;
    album["artistName"] = "Marlow Reed";
    album["collectionName"] = "Harbour Lights";
    album["primaryGenreName"] = c.genre;
    album["releaseDate"] = c.date;
    album["artworkUrl100"] = c.artwork;
    base::JsonObject answer;
    answer["results"] = base::JsonArray{album};
    // The lookup returns just the collection's own entry, which is not a song, so the check at the
    // end expects no attributes.
    FakeService fake({searchAnswer(kTerm, base::SerializeJson(base::JsonValue(std::move(answer)))),
                      lookupAnswer(7, R"({"results":[{"wrapperType":"collection"}]})")},
                     testing::fakeITunesOptions());
    auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
    auto got = provider->Enrich(base::Context::Background(), itunesAlbum());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const enrich::Result& r = *got->result;
    EXPECT_EQ(r.genres, c.wantGenres);
    EXPECT_EQ(r.year, c.wantYear);
    if (c.wantArt.empty()) {
      EXPECT_TRUE(r.artworkPaths.empty());
    } else {
      ASSERT_EQ(r.artworkPaths.size(), 1u);
      EXPECT_EQ(r.artworkPaths[0].path, c.wantArt);
    }
    EXPECT_TRUE(r.attrs.empty());
  }
}

// Checks the helper by itself: outer space is trimmed, only the first "100x100bb" is replaced, and
// a URL with another size is kept as it is.
TEST(ITunesProviderTest, HighResolutionArtwork) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" https://a.example/100x100bb.jpg ", "https://a.example/1200x1200bb.jpg"},
      {"https://a.example/100x100bb/100x100bb.jpg", "https://a.example/1200x1200bb/100x100bb.jpg"},
      {"https://a.example/600x600bb.jpg", "https://a.example/600x600bb.jpg"},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(itunesHighResArt(url), want) << url;
}

// A 404 is nothing; every other failure is an error the job retries, in
// the provider's own words (no address).
TEST(ITunesProviderTest, FailedAnswersAreErrors) {
  const std::string fits = searchBody({{7, "Marlow Reed", "Harbour Lights"}});
  // Valid JSON with an empty result list, so without the size check it would read as "nothing
  // found" and not as an error. The padding alone is exactly 2 MiB (2,097,152 bytes); the 23
  // characters around it carry the answer past the limit.
  const std::string big = R"({"results":[],"pad":")" + std::string(2 << 20, 'x') + R"("})";
  struct Case {
    std::string name;
    FakeRoute search;
    FakeRoute lookup;
    // May be just a telling part of the message, such as "json:" for a decoding error or the name
    // of the offending member.
    std::string wantError;  // empty: no error
    bool found;
  };
  // The two requests treat a 404 differently in effect: in the search it means no album, in the
  // lookup an album without songs. Any other failure of the lookup fails the whole call, even
  // though the album was already matched, so a retry can still bring the songs.
  const Case cases[] = {
      {"search 404", searchAnswer(kTerm, "{}", 404), lookupAnswer(7, "{}"), "", false},
      {"search 500", searchAnswer(kTerm, "{}", 500), lookupAnswer(7, "{}"),
       "itunes http status 500", false},
      {"search 429", searchAnswer(kTerm, "{}", 429), lookupAnswer(7, "{}"),
       "itunes http status 429", false},
      {"search 403", searchAnswer(kTerm, "{}", 403), lookupAnswer(7, "{}"),
       "itunes http status 403", false},
      {"search too large", searchAnswer(kTerm, big), lookupAnswer(7, "{}"),
       "itunes response too large", false},
      {"search not JSON", searchAnswer(kTerm, "<html>"), lookupAnswer(7, "{}"), "json:", false},
      {"search member of the wrong type",
       searchAnswer(kTerm, R"({"results":[{"collectionId":"7"}]})"), lookupAnswer(7, "{}"),
       "collectionId", false},
      {"lookup 404", searchAnswer(kTerm, fits), lookupAnswer(7, "{}", 404), "", true},
      {"lookup 500", searchAnswer(kTerm, fits), lookupAnswer(7, "{}", 500),
       "itunes http status 500", false},
      {"lookup 429", searchAnswer(kTerm, fits), lookupAnswer(7, "{}", 429),
       "itunes http status 429", false},
      {"lookup not JSON", searchAnswer(kTerm, fits), lookupAnswer(7, "[1"), "json:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.search, c.lookup}, testing::fakeITunesOptions());
    auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
    auto got = provider->Enrich(base::Context::Background(), itunesAlbum());
    if (!c.wantError.empty()) {
      testing::expectNothingOrError(got, c.wantError);
      // The message must show neither the service's origin nor the path asked for, which an error
      // passed on from the client could contain.
      EXPECT_EQ(got.error().message().find(fake.origin()), std::string::npos);
      EXPECT_EQ(got.error().message().find("/search"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->found, c.found);
    if (c.found) {
      // The found case here is the lookup answered by 404: the album stands, but it has no
      // tracklist.
      EXPECT_TRUE(got->result->attrs.empty());
    }
  }
}

// Each request waits for the call's pacer, which sees every answer.
TEST(ITunesProviderTest, EveryRequestIsTakenThroughThePacer) {
  FakeService fake({testing::iTunesSearchRoute(kTerm, "search.json"),
                    testing::iTunesLookupRoute(1440, "lookup.json")},
                   testing::fakeITunesOptions());
  auto provider = NewITunesProvider({testing::useFakeITunes(fake)});
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, itunesAlbum());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  // One "before" and "after" pair per request, in turn, so search and lookup each take a slot of
  // their own. The text behind the status is the Retry-After, blank for these answers.
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"before", "after 200 ", "before", "after 200 "}));

  // A refused search: the pacer hears the refusal and its Retry-After.
  FakeRoute refused = searchAnswer(kTerm, "{}", 429);
  refused.headers = {{"Retry-After", "30"}};
  FakeService busy({refused}, testing::fakeITunesOptions());
  auto busyProvider = NewITunesProvider({testing::useFakeITunes(busy)});
  enrich::testing::EventLog busyLog;
  auto busyCtx = enrich::WithRequestPacer(
      base::Context::Background(), std::make_shared<enrich::testing::RecordingPacer>(busyLog));
  EXPECT_FALSE(busyProvider->Enrich(busyCtx, itunesAlbum()));
  // A single pair: the refusal ends the call, with no repeat of the search and no lookup.
  EXPECT_EQ(busyLog.events(), (std::vector<std::string>{"before", "after 429 30"}));

  // A pacer that refuses the slot: its error, and nothing sent.
  fake.clearRequests();
  // The provider and service of the first part are used again. Their requests were cleared just
  // before, so the empty list expected below speaks of this call alone.
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refusing, itunesAlbum());
  ASSERT_FALSE(none);
  // Compared by identity and not by text: callers can still recognise the pacer's error after it
  // has passed through the provider.
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace orvane::musicproviders
