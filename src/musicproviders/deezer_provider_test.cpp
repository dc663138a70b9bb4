#include "musicproviders/deezer_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "enrich/pacing.h"
#include "enrich/testing/recording_pacer.h"
#include "enrich/tracklist.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_deezer.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::bodyRoute;

// Stores both strings exactly as given and leaves url unset, so a test can hand over untidy
// identifiers such as "Deezer.Artist" with " 27 " and see how the provider normalizes them.
core::ExternalID dzID(std::string provider, std::string value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::move(value);
  return id;
}

// Mode and entity type are the pair that Enrich accepts for artists. Tests for refused input start
// from this and change one field, so the changed field is what causes the refusal.
enrich::Input dzArtist(std::string name, std::vector<core::ExternalID> ids = {}) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.artist";
  in.title = std::move(name);
  in.externalIds = std::move(ids);
  return in;
}

// Takes the title first and the artist second, the reverse of dzFielded and dzFree; both are
// strings, so a swap still compiles. The input title differs from the attribute on purpose: a
// lookup that read the wrong one would send a query the tests do not expect.
enrich::Input dzAlbum(std::string title, std::string artist) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.album";
  in.title = "ignored when the attribute is set";
  in.attrs["title"] = title;
  in.attrs["artist"] = artist;
  return in;
}

// The album search answered with body for the fielded query of title and
// artist.
FakeRoute dzFielded(std::string_view artist, std::string_view title, std::string body,
                    int status = 200) {
  // The query carries the full credit in quotes: artist "Main" and title "Blue" give artist:"Main"
  // album:"Blue". Searches also send a limit, which is checked on the recorded requests and not
  // listed here.
  FakeRoute route = bodyRoute("/search/album", std::move(body), status);
  route.query = {
      {"q", "artist:\"" + std::string(artist) + "\" album:\"" + std::string(title) + "\""}};
  return route;
}

// The unfielded fallback query joins artist and title with one blank and no quotes, as in "Main
// Blue". It shares its path with dzFielded, so the text of q is what tells the two searches apart.
FakeRoute dzFree(std::string_view artist, std::string_view title, std::string body,
                 int status = 200) {
  FakeRoute route = bodyRoute("/search/album", std::move(body), status);
  route.query = {{"q", std::string(artist) + " " + std::string(title)}};
  return route;
}

// Gives one "path q=value" string for each request, in the order recorded. Other parameters such
// as limit are left out, so a test that cares about them must read fake.requests() itself.
std::vector<std::string> targets(const FakeService& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    out.push_back(r.path + " q=" + [&] {
      // Detail requests carry no q, so it is looked up with find. They come out with an empty
      // value, as "/album/9 q=", which is the form the expected lists use.
      auto it = r.query.find("q");
      return it == r.query.end() ? std::string() : it->second;
    }());
  return out;
}

// Puts kind, path and label of each picture into one string, so a single comparison also fixes the
// number and order of pictures. Album covers go through it too, and a result without artwork gives
// an empty string.
std::string photos(const enrich::Result& r) {
  std::string out;
  for (const auto& a : r.artworkPaths) out += a.kind + ":" + a.path + "|" + a.sourceLabel + ";";
  return out;
}

TEST(DeezerProviderTest, ArtistSearchAnswersTheMostFollowedNameMatch) {
  FakeService fake({testing::deezerSearchRoute("artist", "Daft Punk", "artist_search.json"),
                    testing::deezerRecordRoute("/artist/27/related", "related_27.json")},
                   testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  EXPECT_EQ(provider->ID(), "deezer");

  // The blanks around the name must be gone before the request is built: the route and the check
  // of q below both expect the bare "Daft Punk".
  auto got = provider->Enrich(base::Context::Background(), dzArtist("  Daft Punk "));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // picture_xl and picture_big name the same picture: one photo.
  EXPECT_EQ(photos(r), "photo:https://cdn.test/images/artist/dp/1000x1000.jpg|Deezer;");
  EXPECT_EQ(r.attrs.at("popularity").as_int64(), 4000);
  EXPECT_EQ(r.attrs.at("albumCount").as_int64(), 34);
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "deezer.artist");
  EXPECT_EQ(r.externalIds[0].externalId, "27");
  EXPECT_EQ(r.externalIds[0].url, std::string(kDeezerSiteOrigin) + "/artist/27");

  // Eight usable related artists in order: a blank picture or an empty
  // name is skipped, a missing or non-web picture leaves the image empty,
  // picture_xl stands in for an empty picture_big.
  const auto& similar = r.attrs.at("similar").as_array();
  const std::pair<std::string_view, std::string_view> want[] = {
      {"Justice", "https://cdn.test/r/1.jpg"},
      {"Cassius", ""},
      {"Local", ""},
      {"Air", "https://cdn.test/r/6xl.jpg"},
      {"Phoenix", "https://cdn.test/r/7.jpg"},
      {"Modjo", "https://cdn.test/r/8.jpg"},
      {"Stardust", "https://cdn.test/r/9.jpg"},
      {"Breakbot", "https://cdn.test/r/10.jpg"},
  };
  // Must stop the test on a mismatch, because the loop below uses the index of similar to read
  // want and would run past its end if similar were longer.
  ASSERT_EQ(similar.size(), std::size(want));
  for (std::size_t i = 0; i < similar.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& entry = similar[i].as_object();
    EXPECT_EQ(entry.at("name").as_string(), want[i].first);
    EXPECT_EQ(entry.at("image").as_string(), want[i].second);
    // Exactly name and image: a further member in an entry fails here even when both values are
    // right.
    EXPECT_EQ(entry.size(), 2u);
  }

  // The order is forced by the data: the identifier 27 in the second path comes out of the answer
  // to the first request.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/search/artist");
  EXPECT_EQ(requests[0].query.at("q"), "Daft Punk");
  EXPECT_EQ(requests[0].query.at("limit"), "8");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[1].path, "/artist/27/related");
  // Twelve are asked for although at most kDeezerMaxRelated, eight, are kept. Up to four unusable
  // entries can thus be skipped without shortening the list.
  EXPECT_EQ(requests[1].query.at("limit"), "12");
  EXPECT_EQ(requests[1].userAgent, enrich::kUserAgent);
}

TEST(DeezerProviderTest, PickArtistByNameKeyAndFans) {
  // Sets just the members the choice depends on, plus the identifier that shows which entry won.
  // Pictures and album count stay at their defaults.
  auto artist = [](int64_t id, std::string name, int64_t fans) {
    deezerArtist a;
    a.id = id;
    a.name = std::move(name);
    a.nbFan = fans;
    return a;
  };
  struct Case {
    std::string name;
    std::vector<deezerArtist> artists;
    std::string query;
    // Zero can stand for "none" because the listed artists all have positive identifiers.
    int64_t want;  // 0: none
  };
  // Names are compared by key before fans are counted. In the second case "Other" has 99 fans but
  // the wrong key, so it drops out; entries 2 and 3 then tie at 9 and the earlier one, 2, is kept.
  // In the first case "Air" and "AIR" share a key and 9 beats 5. The blank name case shows that
  // two empty keys do not count as equal.
  const Case cases[] = {
      {"more fans wins", {artist(1, "Air", 5), artist(2, "AIR", 9)}, "air", 2},
      {"equal fans keep the earlier",
       {artist(1, "Other", 99), artist(2, "Air", 9), artist(3, "air", 9)},
       "Air",
       2},
      {"white space runs are one space",
       {artist(4, "Boards  of Canada", 1)},
       " boards of canada",
       4},
      {"no name match", {artist(1, "Airbag", 5)}, "Air", 0},
      {"blank name never matches", {artist(1, " ", 5)}, "  ", 0},
      {"nothing listed", {}, "Air", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickDeezerArtist(c.artists, c.query);
    EXPECT_EQ(got ? got->id : 0, c.want);
  }
}

TEST(DeezerProviderTest, BlankImages) {
  // The first two lack a real path segment after "artist/", the third has "ab12" there. An empty
  // URL is not blank in this sense, and the difference matters for related artists: a blank
  // picture drops the entry, whereas a missing one keeps it with an empty image.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://cdn.test/images/artist//500x500.jpg", true},
      {"https://cdn.test/images/artist/ /500x500.jpg", true},
      {"https://cdn.test/images/artist/ab12/500x500.jpg", false},
      {"", false},
  };
  for (const auto& [url, blank] : cases) EXPECT_EQ(isDeezerBlankImage(url), blank) << url;
}

TEST(DeezerProviderTest, ExactLookupReadsTheArtistByItsIdentifier) {
  // Artist 40 answers with status 200 but identifier 0, which the provider must treat as no
  // artist. The empty related list for 27 is a valid answer, unlike the failing ones tested
  // further down.
  FakeService fake(
      {testing::deezerRecordRoute("/artist/27", "artist_27.json"),
       bodyRoute("/artist/27/related", R"({"data":[]})"), bodyRoute("/artist/40", R"({"id":0})")},
      testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  // The factory returns the plain Provider interface, so the exact lookup has to be reached
  // through CapabilityOf. The result is a raw pointer into the same object: provider must outlive
  // it.
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  ASSERT_NE(exact, nullptr);
  auto bg = base::Context::Background();

  // The first list shows that "deezer.artist" wins over "deezer" even when listed later, and that
  // its name is matched without regard to case and its value trimmed: 27 is read, not 99. In the
  // second list the blank "deezer.artist" value is passed over and "deezer" supplies the number.
  for (const auto& ids : {std::vector{dzID("deezer", "99"), dzID("Deezer.Artist", " 27 ")},
                          std::vector{dzID("deezer.artist", " "), dzID("deezer", "27")}}) {
    auto got = exact->EnrichExact(bg, dzArtist("", ids));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    // The blank picture_xl gives no photo; the related answer lists none.
    EXPECT_EQ(photos(*got->result), "photo:https://cdn.test/images/artist/dp/500x500.jpg|Deezer;");
    EXPECT_EQ(got->result->externalIds.at(0).externalId, "27");
    // An empty related list leaves the attribute out altogether, so readers of the result must
    // test for it before using it.
    EXPECT_FALSE(got->result->attrs.contains("similar"));
  }
  EXPECT_EQ(fake.requests().at(0).path, "/artist/27");
  EXPECT_EQ(fake.requests().at(0).userAgent, enrich::kUserAgent);

  // Unlike the inputs below, 40 is a valid identifier, so a request is sent; it is the answer's
  // identifier of 0 that makes this not found.
  auto zero = exact->EnrichExact(bg, dzArtist("", {dzID("deezer.artist", "40")}));
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_FALSE(zero->found);

  // Without a positive decimal identifier, or for other entities: nothing
  // found and nothing sent.
  const std::size_t before = fake.requests().size();
  // Both this input and otherMode carry a valid artist identifier, so what stops them is the
  // entity type in one and the mode in the other.
  enrich::Input album = dzAlbum("Discovery", "Daft Punk");
  album.externalIds = {dzID("deezer.artist", "27")};
  enrich::Input otherMode = dzArtist("", {dzID("deezer.artist", "27")});
  otherMode.modeId = "movies";
  // Each identifier breaks one rule: "27x" has trailing text, "-27" a sign, "0" is not positive,
  // and "deezer.album" names a different kind of record even though its number would do.
  for (const auto& in :
       {dzArtist("", {dzID("deezer.artist", "27x")}), dzArtist("", {dzID("deezer.artist", "-27")}),
        dzArtist("", {dzID("deezer.artist", "0")}), dzArtist("", {dzID("deezer.album", "27")}),
        album, otherMode}) {
    auto got = exact->EnrichExact(bg, in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  EXPECT_EQ(fake.requests().size(), before);
}

TEST(DeezerProviderTest, AlbumLookupAnswersTheFirstMatchingHit) {
  FakeService fake({testing::deezerSearchRoute("album", "artist:\"Daft Punk\" album:\"Discovery\"",
                                               "album_search.json"),
                    testing::deezerRecordRoute("/album/302127", "album_302127.json")},
                   testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});

  // U+200B and U+2060 are invisible characters that plain ASCII trimming would leave in place.
  // They must be stripped along with the blanks, or q would differ from the route's artist:"Daft
  // Punk" album:"Discovery".
  enrich::Input in = dzAlbum("\u200BDiscovery ", " Daft Punk\u2060");
  auto got = provider->Enrich(base::Context::Background(), in);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "deezer.album");
  EXPECT_EQ(r.externalIds[0].externalId, "302127");
  EXPECT_EQ(r.externalIds[0].url, std::string(kDeezerSiteOrigin) + "/album/302127");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Electro", "Dance"}));
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Parlophone"}));
  EXPECT_EQ(r.year, 2001);
  EXPECT_EQ(photos(r), "cover:https://cdn.test/images/cover/d/1000x1000.jpg|Deezer;");
  // The track list is the sole attribute of an album; genres, labels and year travel in their own
  // members of the result.
  EXPECT_EQ(r.attrs.size(), 1u);

  // The track with id 0 is skipped but keeps its place.
  auto tracks = enrich::tracklistFromAttrs(r.attrs);
  const std::vector<enrich::MBTracklistEntry> want = {
      {1, 1, "One More Time", 320000, "3135553", "deezer.track"},
      {1, 3, "Aerodynamic", 212000, "3135554", "deezer.track"},
      {1, 4, "Digital Love", 301000, "3135555", "deezer.track"},
  };
  EXPECT_EQ(tracks, want);

  auto requests = fake.requests();
  // One search and one detail request: the fielded search had a match, so the free search was not
  // needed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.at("limit"), "8");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[1].path, "/album/302127");
}

TEST(DeezerProviderTest, AlbumDetailYearsCoversAndTracks) {
  struct Case {
    std::string name;
    std::string detail;
    int64_t year;
    std::size_t covers;
    bool tracklist;
  };
  // An unusable value empties its own member and nothing else, so the album is found in each case.
  // Zero stands for no year. The limit lies between 1900, which is refused, and 1901, which is
  // taken even as a bare year without month and day. A cover whose URL is not a web address is
  // dropped.
  const Case cases[] = {
      {"year 1900 is none", R"({"id":9,"release_date":"1900-01-01"})", 0, 0, false},
      {"year 1901", R"({"id":9,"release_date":"1901"})", 1901, 0, false},
      {"short date", R"({"id":9,"release_date":"199"})", 0, 0, false},
      {"not digits", R"({"id":9,"release_date":"19x9-01-01"})", 0, 0, false},
      {"local cover dropped", R"({"id":9,"cover_xl":"file:///etc/passwd"})", 0, 0, false},
      {"only id 0 tracks", R"({"id":9,"tracks":{"data":[{"id":0,"title":"x"}]}})", 0, 0, false},
      {"one track", R"({"id":9,"tracks":{"data":[{"id":4,"title":"x"}]}})", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search is for artist "A" while the hit says "a". Matching ignores case, so each case
    // gets as far as the detail answer under test.
    FakeService fake(
        {dzFielded("A", "T", R"({"data":[{"id":9,"title":"T","artist":{"name":"a"}}]})"),
         bodyRoute("/album/9", c.detail)},
        testing::fakeDeezerOptions());
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    auto got = provider->Enrich(base::Context::Background(), dzAlbum("T", "A"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_EQ(got->result->year, c.year);
    EXPECT_EQ(got->result->artworkPaths.size(), c.covers);
    // A list in which no track is usable gives no attribute at all, not an empty track list.
    EXPECT_EQ(got->result->attrs.contains(enrich::kTracklistAttr), c.tracklist);
  }
}

// Which searches an album lookup sends, and what it finds.
TEST(DeezerProviderTest, AlbumSearchOrder) {
  // The answers differ in what the lookup does next: an empty list moves it on to the following
  // search, whereas a matching hit leads straight to the detail request for 9.
  const std::string empty = R"({"data":[]})";
  const std::string hit = R"({"data":[{"id":9,"title":"Blue","artist":{"name":"Main"}}]})";
  const std::string detail = R"({"id":9,"title":"Blue"})";
  struct Case {
    std::string name;
    std::string artist;
    std::vector<FakeRoute> routes;
    std::vector<std::string> want;  // the searches sent, in order
    bool found;
    // Checked when found is false; an empty text then means not found without an error.
    std::string wantError;
  };
  // The order is fielded then free search with the full credit, then a fielded search with the
  // main artist, "Main" out of "Main feat. Guest". An error ends the lookup at once: in the
  // failing cases a later route holds a hit, yet it must not be asked. The "MAIN" case lists a hit
  // by another artist, so the answer is not empty and no free search follows; nor is there a
  // second credit to try.
  const Case cases[] = {
      {"free search after an empty fielded answer",
       "Main",
       {dzFielded("Main", "Blue", empty), dzFree("Main", "Blue", hit)},
       {"/search/album q=artist:\"Main\" album:\"Blue\"", "/search/album q=Main Blue",
        "/album/9 q="},
       true,
       ""},
      {"a failed fielded search asks nothing more",
       "Main",
       {dzFielded("Main", "Blue", "{}", 500), dzFree("Main", "Blue", hit)},
       {"/search/album q=artist:\"Main\" album:\"Blue\""},
       false,
       "deezer http status 500"},
      {"a failed free search is an error",
       "Main feat. Guest",
       {dzFielded("Main feat. Guest", "Blue", empty), dzFree("Main feat. Guest", "Blue", "{}", 503),
        dzFielded("Main", "Blue", hit)},
       {"/search/album q=artist:\"Main feat. Guest\" album:\"Blue\"",
        "/search/album q=Main feat. Guest Blue"},
       false,
       "deezer http status 503"},
      {"the main artist of a credit after the full credit",
       "Main feat. Guest",
       {dzFielded("Main feat. Guest", "Blue", empty), dzFree("Main feat. Guest", "Blue", empty),
        dzFielded("Main", "Blue", hit)},
       {"/search/album q=artist:\"Main feat. Guest\" album:\"Blue\"",
        "/search/album q=Main feat. Guest Blue", "/search/album q=artist:\"Main\" album:\"Blue\"",
        "/album/9 q="},
       true,
       ""},
      {"no second search for a credit differing only by case",
       "MAIN",
       {dzFielded("MAIN", "Blue",
                  R"({"data":[{"id":9,"title":"Blue","artist":{"name":"Other"}}]})")},
       {"/search/album q=artist:\"MAIN\" album:\"Blue\""},
       false,
       ""},
      {"a fielded hit needs no free search",
       "main",
       {dzFielded("main", "Blue", hit)},
       {"/search/album q=artist:\"main\" album:\"Blue\"", "/album/9 q="},
       true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the routes are copied before the common detail route is added and
    // the whole list is moved into the service.
    std::vector<FakeRoute> routes = c.routes;
    routes.push_back(bodyRoute("/album/9", detail));
    FakeService fake(std::move(routes), testing::fakeDeezerOptions());
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    auto got = provider->Enrich(base::Context::Background(), dzAlbum("Blue", c.artist));
    if (c.found) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->found);
    } else {
      testing::expectNothingOrError(got, c.wantError);
    }
    // Compared for failing cases as well, since that is where it shows that nothing was sent after
    // the error.
    EXPECT_EQ(targets(fake), c.want);
  }
}

// Hits whose keys do not match are not taken; a title or artist whose
// comparison key is empty (another script) matches nothing.
TEST(DeezerProviderTest, AlbumHitsMustMatchBothKeys) {
  struct Case {
    std::string name;
    std::string title;
    std::string artist;
    std::string hits;
  };
  // In the first two cases the artist matches and the wanted title has an empty key, so the
  // refusal rests on the title alone: an empty key must not act as a wildcard. "Mains" against
  // "Main" shows that a shared beginning is not enough.
  const Case cases[] = {
      {"title in another script", "東京", "Main",
       R"({"data":[{"id":9,"title":"Anything","artist":{"name":"Main"}}]})"},
      {"title of punctuation only", "?!", "Main",
       R"({"data":[{"id":9,"title":"Anything","artist":{"name":"Main"}}]})"},
      {"other artist", "Blue", "Main",
       R"({"data":[{"id":9,"title":"Blue","artist":{"name":"Mains"}}]})"},
      {"other title", "Blue", "Main",
       R"({"data":[{"id":9,"title":"Red","artist":{"name":"Main"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({dzFielded(c.artist, c.title, c.hits), bodyRoute("/album/9", R"({"id":9})")},
                     testing::fakeDeezerOptions());
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    testing::expectNothingOrError(
        provider->Enrich(base::Context::Background(), dzAlbum(c.title, c.artist)), "");
    // The detail route exists and would answer, so a wrongly accepted hit would show up here as a
    // request for it.
    for (const auto& r : fake.requests()) EXPECT_NE(r.path, "/album/9");
  }
}

// Failed answers of each request are errors; a 404 or an empty answer is
// not found.
TEST(DeezerProviderTest, FailedAnswers) {
  const std::string hit = R"({"data":[{"id":9,"title":"Blue","artist":{"name":"Main"}}]})";
  const std::string artists = R"({"data":[{"id":27,"name":"Main"}]})";
  const std::string refusal =
      R"({"error":{"type":"Exception","message":"Quota limit exceeded","code":4}})";
  struct Case {
    std::string name;
    std::string failing;  // "artist", "exact" or "album"
    std::string body;
    int status;
    std::string wantError;  // empty: not found, no error
  };
  // Error objects arrive with status 200, so the body has to be examined even when the status is
  // good; an error object without a code reads as code 0. The expected texts are fragments of the
  // message. The oversized body is 1,048,576 blanks plus the 11 bytes of {"data":[]}, valid JSON
  // throughout, so what fails is the size limit and not the parser.
  const Case cases[] = {
      {"artist search 500", "artist", "{}", 500, "deezer http status 500"},
      {"artist search 429", "artist", "{}", 429, "deezer http status 429"},
      {"artist search 403", "artist", "{}", 403, "deezer http status 403"},
      {"artist search 404", "artist", "{}", 404, ""},
      {"artist search error object", "artist", refusal, 200, "deezer api error 4: quota limit"},
      {"artist search malformed", "artist", "{\"data\":[", 200, "json"},
      {"artist search empty", "artist", R"({"data":[]})", 200, ""},
      {"artist search too large", "artist",
       std::string(static_cast<std::size_t>(kDeezerMaxBytes), ' ') + R"({"data":[]})", 200,
       "deezer response too large"},
      {"exact 500", "exact", "{}", 500, "deezer http status 500"},
      {"exact 404", "exact", "{}", 404, ""},
      {"exact error object", "exact", R"({"error":{"type":"DataException","code":800}})", 200,
       "deezer api error 800"},
      {"exact error object without a code", "exact", R"({"error":{}})", 200, "deezer api error 0"},
      {"album search 429", "search", "{}", 429, "deezer http status 429"},
      {"album search 403", "search", "{}", 403, "deezer http status 403"},
      {"album search error object", "search", refusal, 200, "deezer api error 4"},
      {"album search 404", "search", "{}", 404, ""},
      {"album detail 500", "album", "{}", 500, "deezer http status 500"},
      {"album detail 429", "album", "{}", 429, "deezer http status 429"},
      {"album detail 404", "album", "{}", 404, ""},
      {"album detail error object", "album", refusal, 200, "deezer api error 4"},
      {"album detail wrong type", "album", R"({"id":"nine"})", 200, "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeRoute> routes;
    // Adds the route in either case and swaps in the failing body and status when the key equals
    // c.failing. The keys are "artist", "exact", "search" and "album"; the other three routes keep
    // their good answers, so the failure can come from one request alone.
    auto pick = [&](std::string_view which, FakeRoute ok) {
      if (c.failing == which) {
        ok.body = c.body;
        ok.status = c.status;
      }
      routes.push_back(std::move(ok));
    };
    pick("artist", bodyRoute("/search/artist", artists));
    pick("exact", bodyRoute("/artist/27", R"({"id":27,"name":"Main"})"));
    pick("search", dzFielded("Main", "Blue", hit));
    pick("album", bodyRoute("/album/9", R"({"id":9})"));
    FakeService fake(std::move(routes), testing::fakeDeezerOptions());
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
    auto bg = base::Context::Background();
    // A Result needs a value to start from, and one of the branches below replaces it. The strings
    // there must stay in step with those in the cases: an unmatched one would leave this not found
    // in place, which a case expecting no error would accept.
    base::Result<enrich::Outcome> got = enrich::NotFound();
    if (c.failing == "artist") got = provider->Enrich(bg, dzArtist("Main"));
    if (c.failing == "exact") got = exact->EnrichExact(bg, dzArtist("", {dzID("deezer", "27")}));
    // The detail request is reached through a search hit, so both failures start from the same
    // album lookup.
    if (c.failing == "search" || c.failing == "album") {
      got = provider->Enrich(bg, dzAlbum("Blue", "Main"));
    }
    testing::expectNothingOrError(got, c.wantError);
    // The message may carry the status or the API's text but not the host that was dialled.
    if (!got) {
      EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos);
    }
  }
}

// A failing related-artists answer only leaves "similar" out.
TEST(DeezerProviderTest, FailedRelatedArtistsLeaveTheArtistFound) {
  // Covers three kinds of failure: 500 and 404 come with a well-formed body, while 200 is paired
  // with "[", a truncated answer that fails in decoding.
  for (int status : {500, 404, 200}) {
    SCOPED_TRACE(status);
    FakeService fake({bodyRoute("/artist/27", R"({"id":27,"name":"Main"})"),
                      bodyRoute("/artist/27/related", status == 200 ? "[" : "{}", status)},
                     testing::fakeDeezerOptions());
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    auto got = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider)->EnrichExact(
        base::Context::Background(), dzArtist("", {dzID("deezer", "27")}));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_FALSE(got->result->attrs.contains("similar"));
    // The artist record has no "nb_fan", which reads as 0; the attribute is still written.
    EXPECT_EQ(got->result->attrs.at("popularity").as_int64(), 0);
  }
}

TEST(DeezerProviderTest, OutOfScopeInputsSendNothing) {
  // The prefix route answers each path with an empty list, and an empty list also means not found.
  // The outcomes alone therefore could not reveal a stray request; the check that none was
  // recorded does.
  FakeService fake({FakeRoute{.path = "/", .body = R"({"data":[]})", .prefix = true}},
                   testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  enrich::Input otherMode = dzArtist("Air");
  otherMode.modeId = "movies";
  enrich::Input track = dzArtist("Air");
  track.entityType = "music.track";
  enrich::Input groupIdentified = dzAlbum("Blue", "Main");
  // The name of the identifier is enough to stop the lookup, compared trimmed and without regard
  // to case; its value is empty here and still counts.
  groupIdentified.externalIds = {dzID(" MusicBrainz.Release_Group ", "")};
  enrich::Input deezerIdentified = dzAlbum("Blue", "Main");
  deezerIdentified.externalIds = {dzID("deezer.album", "9")};
  enrich::Input noArtist = dzAlbum("Blue", " \u200B");
  // The title has two sources, so both the attribute and the input's own title must be blank
  // before an album counts as untitled.
  enrich::Input noTitle = dzAlbum("", "Main");
  noTitle.title = " ";
  for (const auto& in :
       {otherMode, track, dzArtist("  "), groupIdentified, deezerIdentified, noArtist, noTitle}) {
    testing::expectNothingOrError(provider->Enrich(base::Context::Background(), in), "");
  }
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
  // The filter goes by entity type alone, so it accepts inputs that Enrich then answers as not
  // found without a request: an empty title, another mode, an album already identified. A true
  // answer does not promise a lookup.
  EXPECT_TRUE(filter->WantsInput(dzArtist("")));
  EXPECT_TRUE(filter->WantsInput(otherMode));
  EXPECT_TRUE(filter->WantsInput(groupIdentified));
  EXPECT_FALSE(filter->WantsInput(track));
}

// The album title falls back to the input's title.
TEST(DeezerProviderTest, AlbumTitleFallsBackToTheInputTitle) {
  // Both searches answer empty, so both get sent and each shows the title it was built from.
  FakeService fake(
      {dzFielded("Main", "Blue", R"({"data":[]})"), dzFree("Main", "Blue", R"({"data":[]})")},
      testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  enrich::Input in = dzAlbum("", "Main");
  // The fallback title is trimmed like the attribute would be: the queries below hold "Blue"
  // without blanks.
  in.title = " Blue ";
  testing::expectNothingOrError(provider->Enrich(base::Context::Background(), in), "");
  EXPECT_EQ(targets(fake),
            (std::vector<std::string>{"/search/album q=artist:\"Main\" album:\"Blue\"",
                                      "/search/album q=Main Blue"}));
}

TEST(DeezerProviderTest, EveryRequestWaitsForThePacer) {
  // Three requests in a row: an empty fielded answer, a free search with a hit, and a detail
  // request that fails with 429.
  FakeService fake(
      {dzFielded("Main", "Blue", R"({"data":[]})"),
       dzFree("Main", "Blue", R"({"data":[{"id":9,"title":"Blue","artist":{"name":"Main"}}]})"),
       bodyRoute("/album/9", R"({"id":9})", 429)},
      testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  enrich::testing::EventLog log;
  // The pacer travels in the context and not in the provider, which is why the same provider can
  // be called again below with a different one.
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, dzAlbum("Blue", "Main"));
  testing::expectNothingOrError(got, "deezer http status 429");
  // Strict pairs show that a request is reported back before the next one waits its turn. The
  // failed 429 is reported too, so the pacer learns of a refusal by the API even though the lookup
  // ends in an error.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 200 ", "before", "after 200 ",
                                                    "before", "after 429 "}));

  // A refusing pacer: its error, nothing sent.
  const std::size_t sent = fake.requests().size();
  auto refused = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refused, dzArtist("Main"));
  ASSERT_FALSE(none);
  // The pacer's error must keep its identity on the way up, so that callers can test for it with
  // Is.
  EXPECT_TRUE(none.error().Is(enrich::kErrPaceBeyondDeadline));
  EXPECT_EQ(fake.requests().size(), sent);
}

TEST(DeezerProviderTest, StandInOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / "fake-deezer-XXXXXX";
  // mkdtemp replaces the X characters in place and needs a writable buffer, hence the string copy.
  // Afterwards tmpl holds the name of the directory really created, and the later uses rely on
  // that.
  std::string tmpl = dir.string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The inner block ends the service and the provider before the directory given to
    // MakeSelfSignedCert is removed.
    auto options = testing::fakeDeezerOptions();
    options.tls = httpclient::testing::MakeSelfSignedCert(tmpl);
    // There is no route for the related artists; the artist is still found, because that request
    // can fail without failing the lookup.
    FakeService fake({testing::deezerRecordRoute("/artist/27", "artist_27.json")}, options);
    // Makes sure the exchange below really runs over TLS and does not pass on a plain connection.
    ASSERT_TRUE(fake.origin().starts_with("https://"));
    auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
    auto got = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider)->EnrichExact(
        base::Context::Background(), dzArtist("", {dzID("deezer.artist", "27")}));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->found);
  }
  std::filesystem::remove_all(tmpl);
}

// An option that removes the client leaves the provider its own guarded
// one, shared by concurrent calls: it refuses the loopback stand-in, which
// shows it was made and used.
TEST(DeezerProviderTest, ClientMadeWhenAnOptionRemovedIt) {
  FakeService fake({FakeRoute{.path = "/", .body = R"({"data":[]})", .prefix = true}},
                   testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider(
      {testing::useFakeDeezer(fake), [](deezerProvider& p) { p.httpClient = nullptr; }});
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread can write its own slot
  // without a lock.
  std::vector<base::Error> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = provider->Enrich(base::Context::Background(), dzArtist("Main"));
      // A success is stored as an empty error, which does not match kErrDialRefused and so fails
      // the check below.
      errors[i] = got ? base::Error() : got.error();
    });
  }
  // Joining comes before the errors are read, so the writes of the threads are complete by then;
  // destroying a thread that is still joinable would also end the program.
  for (auto& t : threads) t.join();
  for (const auto& err : errors) EXPECT_TRUE(err.Is(httpclient::kErrDialRefused)) << err.message();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(DeezerProviderTest, CancelledArtistSearchSendsNothing) {
  FakeService fake({FakeRoute{.path = "/", .body = R"({"data":[]})", .prefix = true}},
                   testing::fakeDeezerOptions());
  auto provider = NewDeezerProvider({testing::useFakeDeezer(fake)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the result does not depend on timing. The lookup must report the
  // cancellation as an error and not as an artist that was not found.
  cancel();
  auto got = provider->Enrich(ctx, dzArtist("Main"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kErrCanceled)) << got.error().message();
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace orvane::musicproviders
