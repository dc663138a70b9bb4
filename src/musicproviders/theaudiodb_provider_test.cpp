/*
 * Runs the provider against a local fake HTTP service that answers with canned JSON, then checks
 * both the outcome and the requests the fake recorded. Names and titles go through Enrich, which
 * searches and matches the answer by name; identifiers go through the exact lookup capability,
 * which takes the first record answered. The helpers build inputs and catch-all routes whose
 * default names agree with each other, so a test varies just the part it is about. Further tests
 * cover failures, the key option and pacing, and the last two call the splitting and artwork
 * helpers directly without a service.
 */
#include "musicproviders/theaudiodb_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_theaudiodb.h"
#include "musicproviders/testing/outcome_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using httpclient::testing::FakeValues;

// Only has to come back unchanged in a request target; no route or canned record depends on its
// value.
constexpr std::string_view kArtistMBID = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";

// The provider name and the value are stored as given, so tests can pass odd case and surrounding
// blanks to see how the lookup handles them.
core::ExternalID tadbID(std::string provider, std::string_view value) {
  core::ExternalID id;
  id.provider = std::move(provider);
  id.externalId = std::string(value);
  return id;
}

// The default title equals the artist name in most of the canned answers, so a test that changes
// only the answer still gets past the name match.
enrich::Input tadbArtistInput(std::string title = "Harbour Lights") {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.artist";
  in.title = std::move(title);
  return in;
}

enrich::Input tadbAlbumInput(std::string title = "Tidewater",
                             std::string artist = "Harbour Lights") {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.album";
  in.title = std::move(title);
  // An empty artist leaves the attribute out altogether instead of storing an empty string; the
  // out-of-scope test relies on this for its album without an artist.
  if (!artist.empty()) in.attrs["artist"] = artist;
  return in;
}

// Any request of the API under the default key answered with body.
FakeRoute tadbAnyEndpoint(std::string body, int status = 200) {
  FakeRoute route;
  // Prefix matching lets one route serve the search and the lookup endpoints alike. A test that
  // cares which endpoint was called has to check the recorded target itself.
  route.path = testing::theAudioDBPath("/");
  route.prefix = true;
  route.body = std::move(body);
  route.status = status;
  return route;
}

// Sets no key, so requests carry the default one, which is the 123 segment in the expected
// targets.
std::shared_ptr<const enrich::Provider> tadbProvider(const FakeService& fake) {
  return NewTheAudioDBProvider({testing::useFakeTheAudioDB(fake)});
}

// Exact lookup is not called on the Provider interface itself but reached as a capability of it,
// which every provider built here is expected to have.
const enrich::ExactMetadataProvider& tadbExact(const enrich::Provider& p) {
  const auto* e = enrich::CapabilityOf<enrich::ExactMetadataProvider>(p);
  EXPECT_NE(e, nullptr);
  return *e;
}

// Absent and non-string attributes come back as two different markers, so a table can state
// "<absent>" as its expected value and a wrong type still shows up as a mismatch.
std::string tadbAttrText(const enrich::Result& r, std::string_view key) {
  auto it = r.attrs.find(key);
  if (it == r.attrs.end()) return "<absent>";
  return it->value().is_string() ? std::string(it->value().get_string()) : "<not text>";
}

// A missing attribute and one that is not an array both read as an empty list. The callers compare
// with non-empty lists, so either case fails their check.
std::vector<std::string> tadbAttrList(const enrich::Result& r, std::string_view key) {
  std::vector<std::string> out;
  auto it = r.attrs.find(key);
  if (it == r.attrs.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) out.emplace_back(v.get_string());
  return out;
}

// Tests compare whole vectors of these, so the order of the artwork counts as well as its content.
enrich::Art tadbArt(std::string_view kind, std::string path) {
  enrich::Art a;
  a.kind = std::string(kind);
  a.path = std::move(path);
  a.sourceLabel = "TheAudioDB";
  return a;
}

// The search answer of the artist Harbour Lights (identifier 7) with the
// further JSON members given.
base::Result<enrich::Outcome> tadbSearchArtistWith(const std::string& members) {
  // The members follow a trailing comma, so they must be non-empty and have no comma at either
  // end. The identifier makes the record count as found even when the members under test yield
  // nothing, such as a link that is dropped.
  FakeService fake({tadbAnyEndpoint(R"({"artists":[{"idArtist":"7","strArtist":"Harbour Lights",)" +
                                    members + "}]}")},
                   testing::fakeTheAudioDBOptions());
  return tadbProvider(fake)->Enrich(base::Context::Background(), tadbArtistInput());
}

TEST(TheAudioDBProviderTest, ArtistSearchReadsTheWholeRecord) {
  // The route is tied to the query value "Harbour Lights", which lets the first call below miss
  // and the second one hit.
  FakeService fake(
      {testing::theAudioDBRoute("/search.php", {{"s", "Harbour Lights"}}, "artist.json")},
      testing::fakeTheAudioDBOptions());
  auto provider = tadbProvider(fake);
  EXPECT_EQ(provider->ID(), "theaudiodb");

  auto got = provider->Enrich(base::Context::Background(), tadbArtistInput("  harbour   LIGHTS "));
  // The query is the trimmed title as given; matching is by the name key.
  ASSERT_TRUE(got) << got.error().message();
  // The query goes out with its inner spaces and capitals untouched, so it misses the route. A
  // miss is reported as nothing found, not as an error, although the name key would have matched
  // the record.
  EXPECT_FALSE(got->found);
  // Forgets the request of the first call, so that the count of one further down speaks for the
  // second call alone.
  fake.clearRequests();

  got = provider->Enrich(base::Context::Background(), tadbArtistInput(" Harbour Lights "));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // The biography appears twice in the result, as the overview and as a text block that also names
  // its kind and source.
  EXPECT_EQ(r.overview, "A folk band from the coast.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "bio");
  EXPECT_EQ(r.texts[0].text, "A folk band from the coast.");
  EXPECT_EQ(r.texts[0].source, "TheAudioDB");
  EXPECT_TRUE(r.texts[0].url.empty());
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Folk", "Rock", "Indie"}));
  EXPECT_EQ(tadbAttrList(r, "styles"), (std::vector<std::string>{"Singer-Songwriter"}));
  EXPECT_EQ(tadbAttrList(r, "moods"), (std::vector<std::string>{"Calm", "Reflective"}));
  EXPECT_EQ(tadbAttrText(r, "country"), "Ireland");
  EXPECT_EQ(tadbAttrText(r, "began"), "1998");
  EXPECT_EQ(tadbAttrText(r, "ended"), "2015");
  // The five are styles, moods, country, began and ended. Checking the total catches an attribute
  // added by mistake, which the single checks above would not notice.
  EXPECT_EQ(r.attrs.size(), 5u);
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].provider, "theaudiodb");
  EXPECT_EQ(r.externalIds[0].externalId, "111239");
  EXPECT_EQ(r.externalIds[0].url, "https://www.theaudiodb.com/artist/111239");
  // The file:// fanart is dropped; the empty and null ones add nothing.
  const std::string img = "https://r2.theaudiodb.com/images/artist/";
  // The comparison fixes the order too: the photo comes first, and the wide image is listed as
  // fanart ahead of the fanart proper.
  EXPECT_EQ(r.artworkPaths, (std::vector<enrich::Art>{
                                tadbArt("photo", img + "thumb/hl.jpg"),
                                tadbArt("fanart", img + "wide/hl.jpg"),
                                tadbArt("fanart", img + "fanart/hl1.jpg"),
                                tadbArt("banner", img + "banner/hl.jpg"),
                                tadbArt("logo", img + "logo/hl.png"),
                                tadbArt("clearart", img + "clearart/hl.png"),
                            }));
  ASSERT_EQ(r.externalLinks.size(), 3u);
  EXPECT_EQ(r.externalLinks[0].url, "https://www.harbourlights.example.com");
  EXPECT_EQ(r.externalLinks[0].provider, "official");
  EXPECT_EQ(r.externalLinks[1].url, "https://facebook.com/harbourlights");
  EXPECT_EQ(r.externalLinks[1].provider, "facebook");
  // The record gives a bare handle here, so the expected address comes from the helper shared by
  // the providers and not from a literal.
  EXPECT_EQ(r.externalLinks[2].url, enrich::twitterURL("harbourlights"));
  EXPECT_EQ(r.externalLinks[2].provider, "twitter");

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The surrounding blanks of the title are gone, and the inner space is written as a plus sign.
  EXPECT_EQ(requests[0].target, "/api/v1/json/123/search.php?s=Harbour+Lights");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(TheAudioDBProviderTest, ArtistNameMatching) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantID;  // empty: not found
  };
  // Case and repeated spaces are ignored, but the whole name must agree: "harbour  lights" fits,
  // while "Harbour" and "Harbour Lights Band" do not. When two records fit, the first wins, even
  // if neither is spelled exactly like the title. A record that fits but holds only its name
  // counts as nothing found.
  const Case cases[] = {
      {"first of two loose matches",
       R"({"artists":[{"idArtist":"1","strArtist":"harbour  lights"},)"
       R"({"idArtist":"2","strArtist":"HARBOUR LIGHTS"}]})",
       "1"},
      {"exact match after another artist",
       R"({"artists":[{"idArtist":"1","strArtist":"Harbour"},)"
       R"({"idArtist":"2","strArtist":"Harbour Lights"}]})",
       "2"},
      {"extra word", R"({"artists":[{"idArtist":"1","strArtist":"Harbour Lights Band"}]})", ""},
      {"null list", R"({"artists":null})", ""},
      {"no list", R"({})", ""},
      {"match that carries nothing", R"({"artists":[{"strArtist":"Harbour Lights"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({tadbAnyEndpoint(c.body)}, testing::fakeTheAudioDBOptions());
    auto got = tadbProvider(fake)->Enrich(base::Context::Background(), tadbArtistInput());
    ASSERT_TRUE(got) << got.error().message();
    // Fatal on purpose: the result is read below only when something was found, so a wrong flag
    // must stop the test here.
    ASSERT_EQ(got->found, !c.wantID.empty());
    if (!got->found) continue;
    ASSERT_EQ(got->result->externalIds.size(), 1u);
    EXPECT_EQ(got->result->externalIds[0].externalId, c.wantID);
  }
}

TEST(TheAudioDBProviderTest, AlbumSearchMatchesTheTitleKey) {
  // An album search needs two values, the artist as s and the album title as a.
  FakeService fake(
      {testing::theAudioDBRoute("/searchalbum.php", {{"s", "Harbour Lights"}, {"a", "Tidewater"}},
                                "album.json")},
      testing::fakeTheAudioDBOptions());
  auto provider = tadbProvider(fake);
  auto got = provider->Enrich(base::Context::Background(), tadbAlbumInput());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // The deluxe edition is passed over; "tidewater!" matches.
  ASSERT_EQ(r.externalIds.size(), 1u);
  EXPECT_EQ(r.externalIds[0].externalId, "2115887");
  EXPECT_EQ(r.externalIds[0].url, "https://www.theaudiodb.com/album/2115887");
  // A blank review gives way to the description, still as a review.
  EXPECT_EQ(r.overview, "The second album.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0].kind, "review");
  EXPECT_EQ(r.texts[0].source, "TheAudioDB");
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Folk"}));
  // Folk stays among the styles although it is also a genre; the two lists are not compared with
  // each other.
  EXPECT_EQ(tadbAttrList(r, "styles"), (std::vector<std::string>{"Acoustic", "Folk"}));
  EXPECT_EQ(tadbAttrList(r, "moods"), (std::vector<std::string>{"Sad"}));
  EXPECT_EQ(tadbAttrText(r, "releaseFormat"), "Album");
  EXPECT_EQ(r.year, 2004);
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Shoreline Records"}));
  // The javascript: disc art is dropped.
  const std::string img = "https://r2.theaudiodb.com/images/album/";
  // The front and the back image both get the kind "cover", and the front one comes first.
  EXPECT_EQ(r.artworkPaths, (std::vector<enrich::Art>{tadbArt("cover", img + "thumb/tw.jpg"),
                                                      tadbArt("cover", img + "back/tw.jpg")}));
  EXPECT_TRUE(r.externalLinks.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // In the target, a stands before s although the route lists them the other way round. The order
  // does not matter for choosing the route, but this check compares the text as sent.
  EXPECT_EQ(requests[0].target, "/api/v1/json/123/searchalbum.php?a=Tidewater&s=Harbour+Lights");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(TheAudioDBProviderTest, AlbumFields) {
  struct Case {
    std::string name;
    std::string album;  // the members of the one album, after strAlbum
    // Whether the members alone make the album worth reporting; a title by itself does not.
    bool found;
    int64_t year;
    std::string overview;
  };
  // The year is read from the first four characters, so "2004-05-01" gives 2004, while "204" is
  // too short and gives 0. That case adds an identifier so the album is still found and its zero
  // year can be seen. The year "0000" counts as no year, and with nothing else in the record the
  // album is not found. A review beats a description and is trimmed, and artwork is enough on its
  // own if its address is accepted.
  const Case cases[] = {
      {"year from a date", R"("intYearReleased":"2004-05-01")", true, 2004, ""},
      {"year too short", R"("intYearReleased":"204","idAlbum":"9")", true, 0, ""},
      {"year 0000", R"("intYearReleased":"0000")", false, 0, ""},
      {"review wins", R"("strReview":" Great. ","strDescriptionEN":"Plain.")", true, 0, "Great."},
      {"only a CD art", R"("strAlbumCDart":"https://x.example.com/cd.png")", true, 0, ""},
      {"only an unsafe cover", R"("strAlbumThumb":"file:///etc/passwd")", false, 0, ""},
      {"nothing but blanks", R"("strGenre":" , / ","strLabel":"  ")", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The album has no identifier unless a case supplies one; otherwise each record would count as
    // found and the found column would prove nothing.
    FakeService fake({tadbAnyEndpoint(R"({"album":[{"strAlbum":"Tidewater",)" + c.album + "}]}")},
                     testing::fakeTheAudioDBOptions());
    auto got = tadbProvider(fake)->Enrich(base::Context::Background(), tadbAlbumInput());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(got->result->year, c.year);
    EXPECT_EQ(got->result->overview, c.overview);
  }
}

TEST(TheAudioDBProviderTest, ArtistYears) {
  struct Case {
    std::string name;
    std::string members;
    std::string began;
    std::string ended;
  };
  // Each end takes the first value that is not blank: born before formed, and died before
  // disbanded. Empty, white space and null all fall through to the second member, and " 1990 " is
  // stored trimmed as "1990". The two ends are independent, so a start year without an end leaves
  // "ended" absent.
  const Case cases[] = {
      {"born wins", R"("intBornYear":"1970","intFormedYear":"1990")", "1970", "<absent>"},
      {"formed when born is empty", R"("intBornYear":"","intFormedYear":" 1990 ")", "1990",
       "<absent>"},
      {"white space counts as empty", R"("intBornYear":"  ","intDiedYear":" ")", "<absent>",
       "<absent>"},
      {"died wins", R"("intDiedYear":"2001","intDisbandedYear":"2010")", "<absent>", "2001"},
      {"disbanded when died is null", R"("intDiedYear":null,"intDisbandedYear":"2010")", "<absent>",
       "2010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tadbSearchArtistWith(c.members);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_EQ(tadbAttrText(*got->result, "began"), c.began);
    EXPECT_EQ(tadbAttrText(*got->result, "ended"), c.ended);
  }
}

TEST(TheAudioDBProviderTest, ArtistLinks) {
  struct Case {
    std::string name;
    std::string members;
    std::vector<std::string> urls;
  };
  // A site without a scheme gets https in front, and one with a file or javascript scheme is
  // dropped. The javascript case needs the x delimiter because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. For Twitter, a full
  // address is kept as it is, while a handle with a space gives no link.
  const Case cases[] = {
      {"site without a scheme", R"("strWebsite":"band.example.org")", {"https://band.example.org"}},
      {"file site dropped", R"("strWebsite":"file:///etc/passwd")", {}},
      {"javascript site dropped", R"x("strWebsite":"javascript:alert(1)")x", {}},
      {"twitter address kept",
       R"("strTwitter":"https://twitter.com/hl")",
       {"https://twitter.com/hl"}},
      {"twitter handle with a space dropped", R"("strTwitter":"harbour lights")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tadbSearchArtistWith(c.members);
    ASSERT_TRUE(got) << got.error().message();
    // The record is still found when its only link is dropped, because the helper always adds an
    // identifier.
    ASSERT_TRUE(got->found);
    std::vector<std::string> urls;
    for (const auto& l : got->result->externalLinks) urls.push_back(l.url);
    EXPECT_EQ(urls, c.urls);
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(TheAudioDBProviderTest, OutOfScopeInputsSendNothing) {
  // The answer holds an artist and an album that would match the default inputs. Finding nothing
  // therefore shows that no lookup was made, not that the answer was empty.
  FakeService fake({tadbAnyEndpoint(R"({"artists":[{"idArtist":"1","strArtist":"Harbour Lights"}],)"
                                    R"("album":[{"idAlbum":"2","strAlbum":"Tidewater"}]})")},
                   testing::fakeTheAudioDBOptions());
  auto provider = tadbProvider(fake);
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  enrich::Input otherMode = tadbArtistInput();
  otherMode.modeId = "movies";
  enrich::Input track = tadbArtistInput();
  track.entityType = "music.track";
  struct Case {
    std::string name;
    enrich::Input in;
    // What the filter says about the input. It can be true although Enrich finds nothing without
    // sending a request, as for the album without an artist and the one with an empty title key.
    bool wanted;
  };
  const Case cases[] = {
      {"other mode", otherMode, false},
      {"track", track, false},
      {"blank artist title", tadbArtistInput("  "), false},
      {"blank album title", tadbAlbumInput(" "), false},
      {"album without an artist", tadbAlbumInput("Tidewater", ""), true},
      // A title without ASCII letters or digits has an empty key.
      {"album title in another script", tadbAlbumInput("潮水"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    EXPECT_EQ(filter->WantsInput(c.in), c.wanted);
  }
  // Nothing clears the requests inside the loop, so this one check covers all the cases.
  EXPECT_TRUE(fake.requests().empty());

  // Counterparts to the refusals above: a filter that turned everything down would pass the table
  // but fail here.
  EXPECT_TRUE(filter->WantsInput(tadbArtistInput()));
  EXPECT_TRUE(filter->WantsInput(tadbAlbumInput()));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
}

// An album named only in another script does not match an album whose name
// has no ASCII letters or digits either.
TEST(TheAudioDBProviderTest, AlbumTitleWithoutAKeyMatchesNothing) {
  // Both titles reduce to an empty key, so comparing the keys alone would call them equal and
  // return the wrong album.
  FakeService fake({tadbAnyEndpoint(R"({"album":[{"idAlbum":"2","strAlbum":"海"}]})")},
                   testing::fakeTheAudioDBOptions());
  auto got = tadbProvider(fake)->Enrich(base::Context::Background(), tadbAlbumInput("潮水"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->found);
}

TEST(TheAudioDBProviderTest, ExactLookups) {
  // None of these names agrees with the title of an input, so a lookup that compared names would
  // come back empty. The second artist shows that the first record is the one taken.
  const std::string artists = R"({"artists":[{"idArtist":"1","strArtist":"First"},)"
                              R"({"idArtist":"2","strArtist":"Second"}]})";
  const std::string albums = R"({"album":[{"idAlbum":"31","strAlbum":"Other Name"}]})";
  struct Case {
    std::string name;
    enrich::Input in;
    std::string wantTarget;  // empty: no request and not found
  };
  // Works on its own copy of the input and replaces the type and the whole identifier list,
  // leaving mode and title as the helper set them.
  auto withIDs = [](enrich::Input in, std::string type, std::vector<core::ExternalID> ids) {
    in.entityType = std::move(type);
    in.externalIds = std::move(ids);
    return in;
  };
  enrich::Input otherMode =
      withIDs(tadbArtistInput(), "music.artist", {tadbID("theaudiodb", "111239")});
  otherMode.modeId = "movies";
  // The choice goes by kind of identifier, not by position in the list: the service's own
  // identifier wins although it stands second, and "musicbrainz.artist" wins over a plain
  // "musicbrainz" before it. Provider names are compared without regard to case, values are
  // trimmed, and blank ones are passed over. Composers use the artist endpoint. Albums are looked
  // up by the service's own identifier only, so a MusicBrainz one sends nothing.
  const Case cases[] = {
      {"artist by its own identifier first",
       withIDs(tadbArtistInput(), "music.artist",
               {tadbID("musicbrainz", kArtistMBID), tadbID("TheAudioDB", " 111239 ")}),
       "/api/v1/json/123/artist.php?i=111239"},
      {"artist by a plain MusicBrainz identifier",
       withIDs(tadbArtistInput(), "music.artist", {tadbID("musicbrainz", kArtistMBID)}),
       "/api/v1/json/123/artist-mb.php?i=" + std::string(kArtistMBID)},
      {"artist MusicBrainz artist kind before the plain one",
       withIDs(tadbArtistInput(), "music.artist",
               {tadbID("musicbrainz", "plain"), tadbID("musicbrainz.artist", kArtistMBID)}),
       "/api/v1/json/123/artist-mb.php?i=" + std::string(kArtistMBID)},
      {"blank identifiers skipped",
       withIDs(tadbArtistInput(), "music.artist",
               {tadbID("theaudiodb", " "), tadbID("musicbrainz", kArtistMBID)}),
       "/api/v1/json/123/artist-mb.php?i=" + std::string(kArtistMBID)},
      {"composer", withIDs(tadbArtistInput(), "music.composer", {tadbID("theaudiodb", "5")}),
       "/api/v1/json/123/artist.php?i=5"},
      {"album by its identifier, whatever its title",
       withIDs(tadbAlbumInput(), "music.album", {tadbID("theaudiodb", "31")}),
       "/api/v1/json/123/album.php?m=31"},
      {"album with only a MusicBrainz identifier",
       withIDs(tadbAlbumInput(), "music.album", {tadbID("musicbrainz", kArtistMBID)}), ""},
      {"artist without identifiers", withIDs(tadbArtistInput(), "music.artist", {}), ""},
      {"track", withIDs(tadbArtistInput(), "music.track", {tadbID("theaudiodb", "5")}), ""},
      {"other mode", otherMode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both routes match by prefix. The narrower one covers artist.php and artist-mb.php, and
    // album.php is left to the catch-all, so the kind of record returned shows which endpoint was
    // used.
    FakeRoute artistRoute = tadbAnyEndpoint(artists);
    artistRoute.path = testing::theAudioDBPath("/artist");
    FakeService fake({artistRoute, tadbAnyEndpoint(albums)}, testing::fakeTheAudioDBOptions());
    auto provider = tadbProvider(fake);
    auto got = tadbExact(*provider).EnrichExact(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    auto requests = fake.requests();
    // A case without a target must fail before the network, so the absence of requests is checked
    // as well as the empty outcome.
    if (c.wantTarget.empty()) {
      EXPECT_FALSE(got->found);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_TRUE(got->found);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.wantTarget);
    ASSERT_EQ(got->result->externalIds.size(), 1u);
    // The first record answered, without matching its name.
    EXPECT_EQ(got->result->externalIds[0].externalId,
              c.in.entityType == "music.album" ? "31" : "1");
  }
}

TEST(TheAudioDBProviderTest, ExactLookupOfAnEmptyAnswer) {
  // A null list under both names lets one route answer the artist and the album lookup.
  FakeService fake({tadbAnyEndpoint(R"({"artists":null,"album":null})")},
                   testing::fakeTheAudioDBOptions());
  auto provider = tadbProvider(fake);
  enrich::Input artist = tadbArtistInput();
  artist.externalIds = {tadbID("theaudiodb", "1")};
  enrich::Input album = tadbAlbumInput();
  album.externalIds = {tadbID("theaudiodb", "2")};
  for (const auto& in : {artist, album}) {
    auto got = tadbExact(*provider).EnrichExact(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // Two requests prove that both inputs were really looked up, and that the empty outcomes came
  // from the answers.
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A 404 is nothing found; every other failure is an error the job retries,
// named without the address or the key.
TEST(TheAudioDBProviderTest, AnswersThatAreNotRecords) {
  const std::string head = R"({"artists":[{"idArtist":"1","strArtist":"Harbour Lights","pad":")";
  const std::string tail = R"("}]})";
  // Builds a valid answer of exactly size bytes by filling the "pad" member with x. The size must
  // be at least that of head and tail together, since the unsigned subtraction would otherwise
  // wrap round.
  const auto padded = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: no error
    bool found;
  };
  // The 404 carries a matching artist, so finding nothing must come from the status and not from
  // the body. The size limit is inclusive: 2 << 20 is 2097152 bytes and is still read, while
  // 2097153 is refused. A list or member of the wrong type is an error naming that member, so the
  // numeric idArtist is not quietly turned into text.
  const Case cases[] = {
      {"404",
       tadbAnyEndpoint(R"({"artists":[{"idArtist":"1","strArtist":"Harbour Lights"}]})", 404), "",
       false},
      {"403", tadbAnyEndpoint("{}", 403), "theaudiodb http status 403", false},
      {"429", tadbAnyEndpoint("{}", 429), "theaudiodb http status 429", false},
      {"500", tadbAnyEndpoint("{}", 500), "theaudiodb http status 500", false},
      {"exactly 2 MiB", tadbAnyEndpoint(padded(2 << 20)), "", true},
      {"one byte more", tadbAnyEndpoint(padded((2 << 20) + 1)), "theaudiodb response too large",
       false},
      {"not JSON", tadbAnyEndpoint("<html>"), "json", false},
      {"list of the wrong type", tadbAnyEndpoint(R"({"artists":"none"})"), "artists", false},
      {"member of the wrong type",
       tadbAnyEndpoint(R"({"artists":[{"idArtist":1,"strArtist":"Harbour Lights"}]})"), "idArtist",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeTheAudioDBOptions());
    auto provider =
        NewTheAudioDBProvider({testing::useFakeTheAudioDB(fake), withTheAudioDBAPIKey(" 123 ")});
    auto got = provider->Enrich(base::Context::Background(), tadbArtistInput());
    // One request even for 429 and 500: the provider reports the failure and does not try again by
    // itself.
    EXPECT_EQ(fake.requests().size(), 1u);
    if (c.found) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->found);
      continue;
    }
    testing::expectNothingOrError(got, c.wantError);
    if (!got) {
      // Both halves of the address are checked, the host and the path that leads up to the key.
      EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos);
      EXPECT_EQ(got.error().message().find("/api/v1/json"), std::string::npos);
    }
  }
}

// Failures before any answer keep their identity, but their text names the
// service, not the address whose path holds the key.
TEST(TheAudioDBProviderTest, FailedRequestsDoNotShowTheKey) {
  // mkdtemp replaces the six X characters in place, so the real directory name ends up in tmpl and
  // not in dir. The later steps must therefore use tmpl.
  auto dir = std::filesystem::temp_directory_path() / "fake-theaudiodb-XXXXXX";
  std::string tmpl = dir.string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The inner block ends the life of the fake service before the directory made for its
    // certificate is removed.
    auto options = testing::fakeTheAudioDBOptions();
    options.tls = httpclient::testing::MakeSelfSignedCert(tmpl);
    FakeService fake({tadbAnyEndpoint("{}")}, options);
    auto useFake = testing::useFakeTheAudioDB(fake);
    // Plain HTTP to a TLS server: the connection fails.
    auto plain = [&](theAudioDBProvider& p) {
      useFake(p);
      p.baseURL = "http://" + p.baseURL.substr(std::string_view("https://").size());
    };
    // Uses a key that differs from the default, so that finding it in a message could not be a
    // coincidence.
    auto provider = NewTheAudioDBProvider({plain, withTheAudioDBAPIKey("90210")});
    auto canceled = base::WithCancel(base::Context::Background());
    // Cancelled before the call, so this case fails on its context and not on the connection.
    canceled.cancel();
    struct Case {
      std::string name;
      base::Context ctx;
      base::Error identity;
    };
    const Case cases[] = {
        {"transport", base::Context::Background(), httpclient::kErrTransport},
        {"canceled", canceled.ctx, base::kErrCanceled},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = provider->Enrich(c.ctx, tadbArtistInput());
      ASSERT_FALSE(got);
      const std::string& message = got.error().message();
      // Callers tell the failures apart by identity, so the error must still match the original
      // one after its text has been replaced.
      EXPECT_TRUE(base::Is(got.error(), c.identity)) << message;
      EXPECT_TRUE(message.starts_with("theaudiodb ")) << message;
      EXPECT_EQ(message.find("90210"), std::string::npos) << message;
      EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    }
  }
  std::filesystem::remove_all(tmpl);
}

TEST(TheAudioDBProviderTest, KeyOption) {
  // This route has no prefix flag and spells out the key, so a request under another key would
  // miss it and nothing would be found.
  FakeService fake({FakeRoute{.path = "/api/v1/json/5217/search.php",
                              .body = R"({"artists":[{"idArtist":"1","strArtist":"A"}]})"}},
                   testing::fakeTheAudioDBOptions());
  // Options apply in order. The first key is trimmed to 5217, and the blank one after it leaves
  // that key in place instead of clearing it or restoring the default.
  auto provider =
      NewTheAudioDBProvider({testing::useFakeTheAudioDB(fake), withTheAudioDBAPIKey(" 5217 "),
                             withTheAudioDBAPIKey("  ")});
  auto got = provider->Enrich(base::Context::Background(), tadbArtistInput("A"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/api/v1/json/5217/search.php");
}

// The request goes through the call's pacer, which sees the refusal.
TEST(TheAudioDBProviderTest, RequestsAreTakenThroughThePacer) {
  FakeRoute refused = tadbAnyEndpoint("{}", 429);
  // The pacer has to receive this value together with the status; it is the 30 in the expected
  // event.
  refused.headers = {{"Retry-After", "30"}};
  FakeService fake({refused}, testing::fakeTheAudioDBOptions());
  auto provider = tadbProvider(fake);
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, tadbAlbumInput());
  ASSERT_FALSE(got);
  // The slot is taken before the request goes out, and the answer is reported afterwards with its
  // status and waiting time. A refusal with 429 reaches the pacer even though Enrich itself
  // returns an error.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 429 30"}));

  // A pacer that refuses the slot: its error, and nothing sent.
  fake.clearRequests();
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  // Uses the exact lookup this time, so that search and lookup are both shown to go through the
  // pacer.
  enrich::Input byID = tadbArtistInput();
  byID.externalIds = {tadbID("theaudiodb", "1")};
  auto none = tadbExact(*provider).EnrichExact(refusing, byID);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(TheAudioDBProviderTest, SplitValues) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Slash, comma and semicolon all separate. Parts are trimmed, blank ones vanish, and a repeat
  // that differs only in case is dropped in favour of the first spelling, so the first text gives
  // Rock, Pop and Folk without the final "rock". The last case shows that this comparison also
  // covers letters outside ASCII.
  const Case cases[] = {
      {"Rock/Pop, Folk; rock", {"Rock", "Pop", "Folk"}},
      {" Jazz ", {"Jazz"}},
      {"a,,b;;/c/", {"a", "b", "c"}},
      {" , ; / ", {}},
      {"", {}},
      {"Électro/électro", {"Électro"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitTADBValues(c.text), c.want);
  }
}

TEST(TheAudioDBProviderTest, AppendArt) {
  // An entry already in the list must survive, since the helper appends and does not replace.
  std::vector<enrich::Art> got{tadbArt("poster", "https://kept.example.com/p.jpg")};
  // Of the seven addresses three are added. They are trimmed, and blank ones, the ftp address and
  // the bare path are left out. The scheme is recognised in capitals and kept as written. Repeats
  // are not removed, so 1.jpg appears twice.
  appendTADBArt(got, "fanart",
                {" https://a.example.com/1.jpg ", "", "  ", "HTTP://b.example.com/2.jpg",
                 "https://a.example.com/1.jpg", "ftp://c.example.com/3.jpg", "/etc/passwd"});
  EXPECT_EQ(got, (std::vector<enrich::Art>{tadbArt("poster", "https://kept.example.com/p.jpg"),
                                           tadbArt("fanart", "https://a.example.com/1.jpg"),
                                           tadbArt("fanart", "HTTP://b.example.com/2.jpg"),
                                           tadbArt("fanart", "https://a.example.com/1.jpg")}));
}

}  // namespace
}  // namespace orvane::musicproviders
