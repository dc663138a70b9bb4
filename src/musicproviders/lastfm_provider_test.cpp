/*
 * Runs the Last.fm provider against a fake service that records its requests, and compares both
 * what Enrich returns and what was asked. The small builders make an artist, album or track input,
 * an option points the provider at the fake, and the flattening helpers reduce a result to pairs
 * that compare with one equality check. A fake has to stay alive while its provider is called; the
 * transport test breaks this on purpose to get an unreachable origin. Where the answer itself is
 * the subject, a catch-all route serves a body written in the test, and elsewhere a route tied to
 * one service method serves a stored answer. The last tests call the tag, picture and name helpers
 * directly, then cover TLS and pacing.
 */
#include "musicproviders/lastfm_provider.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_lastfm.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace lastfm_cases {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using httpclient::testing::FakeValues;
using testing::musicInput;

// A key that needs escaping; its "k3y" must never show in an error.
constexpr std::string_view kKey = "lf k3y/+=";
// The identifier the stored artist answer is expected to yield. The corrected-name cases paste it
// into their own bodies too, for albums as well as artists, since there only its presence or
// absence matters.
constexpr std::string_view kArtistMBID = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";
// Expected from the stored album answer, where it must be linked as a release group and not as an
// artist.
constexpr std::string_view kGroupMBID = "1c2b3a4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// The title stays as musicInput sets it. The corrected-name cases rely on it matching "Harbour
// Lights", so a change to that default would turn their expected identifier into an empty one.
enrich::Input artist() { return musicInput("music.artist", {}); }

// The artist is a parameter so that a case can pass a misspelt name ("Harbor Lights") or a blank
// one while the title stays "Tidewater".
enrich::Input album(std::string_view artistName = "Harbour Lights") {
  enrich::Input in = musicInput("music.album", {});
  in.title = "Tidewater";
  in.attrs["artist"] = artistName;
  return in;
}

// Sets no "title" attribute, so a lookup falls back to the entity's title. Tests of the attribute
// add it themselves.
enrich::Input track() {
  enrich::Input in = musicInput("music.track", {});
  in.title = "Undertow";
  in.attrs["artist"] = "Harbour Lights";
  return in;
}

// Every request answers body, whatever it asks.
FakeRoute anyCall(std::string body, int status = 200) {
  // The path "/" taken as a prefix matches whatever path is requested, so the base's "/2.0" part
  // needs no mention here.
  FakeRoute route;
  route.path = "/";
  route.prefix = true;
  route.body = std::move(body);
  route.status = status;
  return route;
}

// The result provider finds for in; a test failure (and an empty result)
// when it fails or finds nothing.
enrich::Result foundResult(const enrich::Provider& provider, const enrich::Input& in) {
  // The returned value can be an error, a success that found nothing, or a success with a result.
  // The two checks below rule out the first two before the result is dereferenced. They use
  // ADD_FAILURE because an ASSERT macro cannot be used in a function that returns a value.
  auto got = provider.Enrich(base::Context::Background(), in);
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return {};
  }
  if (!got->found || !got->result) {
    ADD_FAILURE() << "nothing found";
    return {};
  }
  return *got->result;
}

// Keeps the order of the pictures, so comparing the pairs also checks that the largest comes
// first. Other fields, such as the source label, are dropped and need their own check.
std::vector<std::pair<std::string, std::string>> kindsAndPaths(
    const std::vector<enrich::Art>& art) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : art) out.emplace_back(a.kind, a.path);
  return out;
}

// Leaves out each identifier's URL; tests that care about it compare it separately.
std::vector<std::pair<std::string, std::string>> idsOf(const std::vector<core::ExternalID>& ids) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) out.emplace_back(id.provider, id.externalId);
  return out;
}

// The first MusicBrainz identifier, or an empty text when there is none, so that "identifier
// withheld" can be tested by comparing with "".
std::string mbid(const enrich::Result& r) {
  for (const auto& id : r.externalIds) {
    if (id.provider == "musicbrainz") return id.externalId;
  }
  return "";
}

std::string img(std::string_view name) { return "https://lastfm.example/i/" + std::string(name); }

// The request's query values besides the key, format and autocorrection,
// which every request carries.
FakeValues lookupValues(const httpclient::testing::FakeRequest& req) {
  // Works on a copy, so erasing the shared values leaves the recorded request as it was. A missing
  // key reads as an empty text through operator[] and fails its expectation instead of throwing.
  // Callers compare the whole remainder, so an unexpected extra parameter fails the test as well.
  FakeValues values = req.query;
  EXPECT_EQ(values["api_key"], kKey);
  EXPECT_EQ(values["format"], "json");
  EXPECT_EQ(values["autocorrect"], "1");
  values.erase("api_key");
  values.erase("format");
  values.erase("autocorrect");
  return values;
}

TEST(LastFMProviderTest, ArtistInfo) {
  // The route names the artist it expects without padding, while the input below has spaces around
  // it: the title has to be trimmed before it is sent.
  FakeService fake(
      {testing::lastFMMethodRoute("artist.getInfo", {{"artist", "Harbour Lights"}}, "artist.json")},
      testing::fakeLastFMOptions());
  // The key is padded with spaces and a newline. The exact request target checked at the end shows
  // that the padding is gone while the space inside the key is kept.
  auto provider = NewLastFMProvider(std::string("  ") + std::string(kKey) + "\n",
                                    {testing::useFakeLastFM(fake)});
  EXPECT_EQ(provider->ID(), "lastfm");

  enrich::Input in = artist();
  in.title = "  Harbour Lights ";
  const enrich::Result r = foundResult(*provider, in);
  const std::string page = "https://www.last.fm/music/Harbour+Lights";

  EXPECT_EQ(r.overview, "Harbour Lights are a dream pop duo from the coast.");
  ASSERT_EQ(r.texts.size(), 1u);
  // The biography appears twice, as the overview and as a "bio" text block that credits Last.fm
  // and carries the artist's page.
  EXPECT_EQ(r.texts[0], (enrich::TextBlock{"bio", r.overview, "Last.fm", page, ""}));
  EXPECT_EQ(r.genres, (std::vector<std::string>{"Dream Pop", "shoegaze"}));
  // The counts stay texts, as the quotes show; turning them into numbers would change the
  // attributes a consumer reads.
  EXPECT_EQ(base::SerializeJson(r.attrs), R"({"listeners":"48213","playcount":"1022334"})");
  EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{{"Last.fm", page, "lastfm"}}));
  // The size is asserted before indexing, since a shorter list would otherwise be read out of
  // bounds. The order counts too: the page comes first, then the MusicBrainz identifier.
  ASSERT_EQ(r.externalIds.size(), 2u);
  EXPECT_EQ(r.externalIds[0].provider, "lastfm");
  // The Last.fm identifier is the page address itself, so the identifier and its URL are the same
  // text.
  EXPECT_EQ(r.externalIds[0].externalId, page);
  EXPECT_EQ(r.externalIds[0].url, page);
  EXPECT_EQ(r.externalIds[1].provider, "musicbrainz");
  EXPECT_EQ(r.externalIds[1].externalId, kArtistMBID);
  EXPECT_EQ(r.externalIds[1].url, "https://musicbrainz.org/artist/" + std::string(kArtistMBID));
  // Largest first; the blank and the file: pictures are left out.
  const std::vector<std::pair<std::string, std::string>> wantArt = {
      {"poster", img("300x300/hl.png")},
      {"poster", img("174s/hl.png")},
      {"poster", img("64s/hl.png")},
      {"poster", img("34s/hl.png")}};
  EXPECT_EQ(kindsAndPaths(r.artworkPaths), wantArt);
  for (const auto& art : r.artworkPaths) EXPECT_TRUE(art.sourceLabel.empty());

  // The blank-named similar artist is skipped; names stay as listed.
  ASSERT_EQ(r.related.size(), 2u);
  const enrich::RelatedEntity& first = r.related[0];
  EXPECT_EQ(first.name, "Low Tide Choir");
  EXPECT_EQ(first.entityType, "music.artist");
  EXPECT_EQ(first.relType, "similar");
  EXPECT_EQ(first.source, "lastfm");
  EXPECT_TRUE(first.role.empty());
  EXPECT_FALSE(first.reverse);
  EXPECT_EQ(idsOf(first.externalIds), (std::vector<std::pair<std::string, std::string>>{
                                          {"lastfm", "https://www.last.fm/music/Low+Tide+Choir"}}));
  EXPECT_EQ(kindsAndPaths(first.artworkPaths),
            (std::vector<std::pair<std::string, std::string>>{{"poster", img("300x300/ltc.png")}}));
  // The second similar artist has neither a page nor a usable picture and is still listed, with
  // both lists empty. Its surrounding spaces show that related names are not trimmed.
  EXPECT_EQ(r.related[1].name, " Pier Nine ");
  EXPECT_TRUE(r.related[1].externalIds.empty());
  EXPECT_TRUE(r.related[1].artworkPaths.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The full target is compared, not just the decoded values, because decoding would hide an
  // escaping error. In the key "lf k3y/+=" the space becomes "+", and "/", "+" and "=" become %2F,
  // %2B and %3D; a bare "+" would be decoded as a space.
  EXPECT_EQ(requests[0].method, "GET");
  // The values in byte order of their keys, the trimmed key escaped.
  EXPECT_EQ(requests[0].target,
            "/2.0/?api_key=lf+k3y%2F%2B%3D&artist=Harbour+Lights&autocorrect=1&format=json"
            "&method=artist.getInfo");
  EXPECT_EQ(lookupValues(requests[0]),
            (FakeValues{{"artist", "Harbour Lights"}, {"method", "artist.getInfo"}}));
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(LastFMProviderTest, AlbumInfo) {
  FakeService fake(
      {testing::lastFMMethodRoute(
          "album.getInfo", {{"artist", "Harbour Lights"}, {"album", "Tidewater"}}, "album.json")},
      testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});

  const enrich::Result r = foundResult(*provider, album());
  const std::string page = "https://www.last.fm/music/Harbour+Lights/Tidewater";
  // The content is blank, so the summary is the review.
  EXPECT_EQ(r.overview, "Their second album.");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], (enrich::TextBlock{"review", "Their second album.", "Last.fm", page, ""}));
  EXPECT_EQ(r.genres, (std::vector<std::string>{"dream pop", "2019"}));
  EXPECT_TRUE(r.attrs.empty());
  EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{{"Last.fm", page, "lastfm"}}));
  EXPECT_EQ(idsOf(r.externalIds), (std::vector<std::pair<std::string, std::string>>{
                                      {"lastfm", page}, {"musicbrainz", std::string(kGroupMBID)}}));
  // The kind of entity picks the path of the MusicBrainz link: an artist's identifier goes under
  // "artist", an album's under "release-group".
  EXPECT_EQ(r.externalIds[1].url,
            "https://musicbrainz.org/release-group/" + std::string(kGroupMBID));
  // An album's pictures have the kind "cover" where an artist's have "poster"; the order is again
  // from the largest down.
  EXPECT_EQ(kindsAndPaths(r.artworkPaths),
            (std::vector<std::pair<std::string, std::string>>{{"cover", img("300x300/tw.png")},
                                                              {"cover", img("34s/tw.png")}}));
  EXPECT_TRUE(r.related.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lookupValues(requests[0]), (FakeValues{{"album", "Tidewater"},
                                                   {"artist", "Harbour Lights"},
                                                   {"method", "album.getInfo"}}));
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(LastFMProviderTest, TrackTopTags) {
  // The route sets no conditions on the artist or track, so a wrong lookup would still be
  // answered. The check of the recorded values below is what proves that the right track was asked
  // for.
  FakeService fake({testing::lastFMMethodRoute("track.getTopTags", {}, "toptags.json")},
                   testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});

  // The attribute "title" is asked for, not the entity's title.
  enrich::Input in = track();
  // The two titles differ, so the recorded request shows which one was used. The attribute is
  // padded as well, and has to arrive as "Undertow".
  in.title = "Undertow (Remastered)";
  in.attrs["title"] = " Undertow ";
  const enrich::Result r = foundResult(*provider, in);
  // Numbers and numeric texts weigh their value; a missing count, a word
  // and a boolean weigh 0 and are still listed; repeats are kept.
  const std::string want =
      R"([{"tag":"Dream Pop","weight":1E2},{"tag":"ambient","weight":3.7E1},)"
      R"({"tag":"dream pop","weight":1.25E1},{"tag":"seen live","weight":0E0},)"
      R"({"tag":"chill","weight":0E0},{"tag":"night","weight":0E0}])";
  // The weighted tags are the sole attribute: a track gains no listener or play counts.
  ASSERT_EQ(r.attrs.size(), 1u);
  ASSERT_TRUE(r.attrs.contains("folksonomy"));
  // Weights are written as floating-point numbers in exponent form: 1E2 is 100, 3.7E1 is 37 and
  // 1.25E1 is 12.5.
  EXPECT_EQ(base::SerializeJson(r.attrs.at("folksonomy")), want);
  // Genres fold repeats regardless of letter case and keep the first spelling. "dream pop"
  // therefore disappears behind "Dream Pop", and six weighted tags give five genres.
  EXPECT_EQ(r.genres,
            (std::vector<std::string>{"Dream Pop", "ambient", "seen live", "chill", "night"}));
  ASSERT_EQ(r.observations.size(), 1u);
  core::Observation wantObs;
  wantObs.namespace_ = "tags";
  wantObs.key = "lastfm_top_tags";
  wantObs.valueType = "json";
  // The observation carries the same JSON text as the attribute. Both are compared with one
  // expected string, so the two cannot drift apart unnoticed.
  wantObs.jsonValue = base::RawJson{want};
  wantObs.confidence = 0.7;
  wantObs.source = "lastfm";
  wantObs.analyzerVersion = "lastfm/v1";
  EXPECT_EQ(r.observations[0], wantObs);
  EXPECT_TRUE(r.externalIds.empty());
  EXPECT_TRUE(r.overview.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lookupValues(requests[0]), (FakeValues{{"artist", "Harbour Lights"},
                                                   {"method", "track.getTopTags"},
                                                   {"track", "Undertow"}}));

  // Without the attribute the trimmed title is asked for.
  fake.clearRequests();
  // This input has no "title" attribute. The record of requests was cleared first, so the count of
  // one below belongs to this call alone.
  enrich::Input plain = track();
  plain.title = " Undertow  ";
  ASSERT_TRUE(provider->Enrich(base::Context::Background(), plain));
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query.at("track"), "Undertow");
}

// Last.fm corrects misspelt names, so its answer may be about another
// artist or album: the MusicBrainz identifier is taken only when the
// answer's names are the wanted ones (letter case and spacing aside), while
// the rest of the answer still counts.
TEST(LastFMProviderTest, CorrectedNamesKeepTheirIdentifierOut) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string body;
    bool wantMBID;
  };
  const std::string id(kArtistMBID);
  // The name is pasted into the JSON without escaping, so a case's name must not hold a quote or a
  // backslash.
  auto artistAnswer = [&](std::string_view name) {
    return std::string(R"({"artist":{"name":")") + std::string(name) + R"(","mbid":")" + id +
           R"(","url":"https://www.last.fm/music/x"}})";
  };
  // An album answer names both the album and its artist, and both must match: one corrected name
  // is enough to withhold the identifier.
  auto albumAnswer = [&](std::string_view name, std::string_view by) {
    return std::string(R"({"album":{"name":")") + std::string(name) + R"(","artist":")" +
           std::string(by) + R"(","mbid":")" + id + R"(","url":"https://www.last.fm/music/x/y"}})";
  };
  enrich::Input spaced = artist();
  // Differs from the answer's "Harbour Lights" in letter case and in its run of three spaces. Both
  // are folded by the name key, so this counts as the same artist, while "Harbor Lights" differs
  // by a letter and does not.
  spaced.title = "harbour   LIGHTS";
  const Case cases[] = {
      {"artist as asked", artist(), artistAnswer("Harbour Lights"), true},
      {"artist differing in case and spacing", spaced, artistAnswer("Harbour Lights"), true},
      {"artist corrected into another", artist(), artistAnswer("Harbor Lights"), false},
      {"album as asked", album(), albumAnswer("Tidewater", "Harbour Lights"), true},
      {"album whose artist was corrected", album("Harbor Lights"),
       albumAnswer("Tidewater", "Harbour Lights"), false},
      {"album whose title was corrected", album(), albumAnswer("Tide Water", "Harbour Lights"),
       false},
      {"album answer without its artist", album(),
       R"({"album":{"name":"Tidewater","mbid":")" + id + R"(","url":"https://www.last.fm/a"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own service because the route's body is fixed when the service is built.
    FakeService fake({anyCall(c.body)}, testing::fakeLastFMOptions());
    auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
    const enrich::Result r = foundResult(*provider, c.in);
    // The wanted value is the full identifier or an empty text, so a withheld identifier and a
    // wrong one both show up as a mismatch.
    EXPECT_EQ(mbid(r), c.wantMBID ? id : "");
    // The Last.fm page is the answer's whichever artist it is about.
    ASSERT_FALSE(r.externalIds.empty());
    EXPECT_EQ(r.externalIds[0].provider, "lastfm");
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(LastFMProviderTest, OutOfScopeInputsSendNothing) {
  // The body is a complete artist that would be found. An input that slipped through would
  // therefore show up in the outcome as well as in the request count.
  FakeService fake({anyCall(R"({"artist":{"name":"x","url":"https://www.last.fm/x"}})")},
                   testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
  // A key of nothing but white space is trimmed to an empty one, which leaves the provider without
  // a key.
  auto keyless = NewLastFMProvider(" \t ", {testing::useFakeLastFM(fake)});
  // The factory returns a plain Provider, so the input filter has to be looked up as a capability.
  // The result points into the provider, which must outlive it.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  const auto* keylessFilter = enrich::CapabilityOf<enrich::InputFilter>(*keyless);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(keylessFilter, nullptr);

  struct Case {
    std::string name;
    enrich::Input in;
    bool wanted;  // what WantsInput says
  };
  enrich::Input otherMode = artist();
  otherMode.modeId = "movies";
  enrich::Input blankTitle = artist();
  blankTitle.title = "   ";
  enrich::Input blankTrackTitle = track();
  blankTrackTitle.title = " ";
  // The attribute alone would name the track, yet the input is refused: the entity's own title
  // must be non-blank before the attribute is looked at.
  blankTrackTitle.attrs["title"] = "Undertow";
  enrich::Input albumNoArtist = album();
  albumNoArtist.attrs.erase("artist");
  enrich::Input albumBlankArtist = album(" ");
  enrich::Input trackNumberArtist = track();
  // A number instead of a text. It counts as having no artist and is neither converted to "7" nor
  // reported as an error.
  trackNumberArtist.attrs["artist"] = 7;
  // WantsInput judges the mode, type and title but not the artist. The last three cases are
  // therefore wanted and yet end in Enrich without a request.
  const Case cases[] = {
      {"other mode", otherMode, false},
      {"other type", musicInput("music.composer", {}), false},
      {"blank title", blankTitle, false},
      {"track with a blank title but a title attribute", blankTrackTitle, false},
      {"album without an artist", albumNoArtist, true},
      {"album with a blank artist", albumBlankArtist, true},
      {"track whose artist is not a text", trackNumberArtist, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->Enrich(base::Context::Background(), c.in);
    testing::expectNothingOrError(got, "");
    EXPECT_EQ(filter->WantsInput(c.in), c.wanted);
  }
  // One service is shared by the whole loop, so this single check covers every case above, and the
  // keyless provider's calls are checked the same way further down.
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(filter->WantsInput(artist()));
  EXPECT_TRUE(filter->WantsInput(album()));
  EXPECT_TRUE(filter->WantsInput(track()));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));

  // Without a key nothing is wanted or asked.
  for (const auto& in : {artist(), album(), track()}) {
    EXPECT_FALSE(keylessFilter->WantsInput(in));
    testing::expectNothingOrError(keyless->Enrich(base::Context::Background(), in), "");
  }
  EXPECT_FALSE(keyless->ForMode("music"));
  EXPECT_TRUE(fake.requests().empty());
}

// A 404, the service's "not found" error and an answer without a named
// record are nothing found; every other failure is an error that names only
// the service and the code, never the key or the URL.
TEST(LastFMProviderTest, AnswersThatFindNothingOrFail) {
  struct Case {
    std::string name;
    enrich::Input in;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // kLastFMMaxBytes is 2 << 20, or 2097152 bytes. A body of that size must still be read, and the
  // space appended in the next case makes it 2097153 bytes, which must be refused. The extra byte
  // is white space, so its size is what makes it fail and not its syntax.
  const std::string atLimit = wikimedia::testing::paddedJSON(kLastFMMaxBytes);
  // The status is judged before the body. Error 10 in a 403 is reported as "http status 403",
  // while the same error in a 200 becomes "api error 10". A name alone does not make an artist
  // found either: with its other members empty or blank there is nothing to add.
  const Case cases[] = {
      {"404", artist(), anyCall(R"({"error":6,"message":"not found"})", 404), ""},
      {"500", artist(), anyCall("{}", 500), "lastfm http status 500"},
      {"429", album(), anyCall("{}", 429), "lastfm http status 429"},
      {"403, a refused key", track(), anyCall(R"({"error":10,"message":"Invalid API key"})", 403),
       "lastfm http status 403"},
      {"not-found error in a 200", artist(),
       anyCall(R"({"error":6,"message":"The artist you supplied could not be found"})"), ""},
      {"refused key in a 200", artist(), anyCall(R"({"error":10,"message":"Invalid API key"})"),
       "lastfm api error 10"},
      {"refused rate in a 200", track(), anyCall(R"({"error":29,"message":"Rate Limit Exceded"})"),
       "lastfm api error 29: rate limit exceeded"},
      {"body of exactly the limit", artist(), anyCall(atLimit), ""},
      {"one byte over the limit", artist(), anyCall(atLimit + " "), "lastfm response too large"},
      {"not JSON", artist(), anyCall("<html>"), "json:"},
      {"member of the wrong type", album(), anyCall(R"({"album":{"name":"T","url":5}})"), "url"},
      {"artist without a name", artist(),
       anyCall(R"({"artist":{"name":" ","url":"https://www.last.fm/x"}})"), ""},
      {"album without a name", album(),
       anyCall(R"({"album":{"url":"https://www.last.fm/x","mbid":"m"}})"), ""},
      {"artist with a name and nothing else", artist(),
       anyCall(R"({"artist":{"name":"Harbour Lights","url":"","mbid":"","image":[],)"
               R"("tags":{"tag":[{"name":" "}]},"similar":{"artist":[]},"bio":{"summary":" "}}})"),
       ""},
      {"track whose tags have no names", track(),
       anyCall(R"({"toptags":{"tag":[{"name":" ","count":9},{"count":3}]}})"), ""},
      {"track without tags", track(), anyCall(R"({"toptags":{"tag":[]}})"), ""},
      {"empty object", track(), anyCall("{}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeLastFMOptions());
    auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
    auto got = provider->Enrich(base::Context::Background(), c.in);
    testing::expectNothingOrError(got, c.wantError);
    // The message exists only on a failure. "k3y" has no character that needs escaping, so it
    // would show up in both the plain and the escaped key.
    if (!got) {
      EXPECT_EQ(got.error().message().find("k3y"), std::string::npos) << got.error().message();
      EXPECT_EQ(got.error().message().find("/2.0"), std::string::npos) << got.error().message();
    }
    // Exactly one request also means that a 429 or a 500 is not tried again within the call.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// A service that cannot be reached: the transport's error, which quotes
// neither the key nor the query.
TEST(LastFMProviderTest, TransportErrorHoldsNoKey) {
  std::string origin;
  // Declared outside the block so that the client and the address survive the service they were
  // made from.
  std::shared_ptr<httpclient::Client> client;
  {
    // The service ends with this block. The address it leaves behind is well formed but has
    // nothing of this test answering on it, which is what produces the transport error.
    FakeService gone({}, testing::fakeLastFMOptions());
    origin = gone.origin();
    // Takes the provider's usual time-out and a same-host redirect policy, so the failing request
    // goes through a client set up much like the real one.
    client =
        gone.client(enrich::SecureClientOptions(kLastFMTimeout, enrich::SameHostRedirectPolicy));
  }
  // The option sets both the client and the base. The base has to include "/2.0", since the
  // provider takes it as the complete service base.
  auto provider = NewLastFMProvider(kKey, {[&](lastFMProvider& p) {
                                      p.httpClient = client;
                                      p.baseURL = origin + "/2.0";
                                    }});
  auto got = provider->Enrich(base::Context::Background(), artist());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("k3y"), std::string::npos) << got.error().message();
  // The parameter's name is searched for as well as its value: finding it would mean that the
  // query had been quoted, even with the key masked.
  EXPECT_EQ(got.error().message().find("api_key"), std::string::npos) << got.error().message();
}

// A call whose context has ended fails with the context's error.
TEST(LastFMProviderTest, CancelledCallFailsWithItsContext) {
  // The route would answer with a full artist, so a failure can come from the context alone.
  FakeService fake({testing::lastFMMethodRoute("artist.getInfo", {}, "artist.json")},
                   testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
  auto cancelable = base::WithCancel(base::Context::Background());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  cancelable.cancel();
  auto got = provider->Enrich(cancelable.ctx, artist());
  ASSERT_FALSE(got);
  // Matches the error by identity and not by its text, so callers can tell a cancelled call from a
  // failing service.
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message().find("k3y"), std::string::npos) << got.error().message();
}

// An artist whose tags have no names is still found by its other content;
// the biography's content wins over its summary.
TEST(LastFMProviderTest, WhatAnArtistIsFoundBy) {
  struct Case {
    std::string name;
    std::string artist;  // the members of the answer's artist besides its name
    std::string wantOverview;
    std::size_t wantGenres;
  };
  // Each case leaves one kind of content, and any of them is enough for the artist to be found. An
  // overview is trimmed (" Short. " gives "Short."), blank content falls back to the summary, and
  // "folk" with "FOLK" counts as one genre.
  const Case cases[] = {
      {"blank tags but a page", R"("tags":{"tag":[{"name":" "}]},"url":"https://www.last.fm/x")",
       "", 0},
      {"only counts", R"("stats":{"listeners":"3","playcount":""})", "", 0},
      {"only a summary", R"("bio":{"summary":" Short. ","content":" "})", "Short.", 0},
      {"summary and content", R"("bio":{"summary":"Short.","content":"Long."})", "Long.", 0},
      {"only tags", R"("tags":{"tag":[{"name":"folk"},{"name":"FOLK"}]})", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({anyCall(R"({"artist":{"name":"Harbour Lights",)" + c.artist + "}}")},
                     testing::fakeLastFMOptions());
    auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
    const enrich::Result r = foundResult(*provider, artist());
    EXPECT_EQ(r.overview, c.wantOverview);
    // Without a biography there must be no text block at all, not one with an empty text.
    EXPECT_EQ(r.texts.size(), c.wantOverview.empty() ? 0u : 1u);
    EXPECT_EQ(r.genres.size(), c.wantGenres);
  }
}

// Pages and pictures that are not http or https addresses are not kept:
// no link, no identifier, no text URL, no artwork.
TEST(LastFMProviderTest, OnlyWebAddressesAreKept) {
  const std::string body =
      R"j({"artist":{"name":"Harbour Lights","url":"javascript:alert(1)",)j"
      R"("bio":{"content":"Duo."},"image":[{"#text":"data:image/png;base64,AAAA"},)"
      R"({"#text":"HTTPS://lastfm.example/i/ok.png"}],)"
      R"("similar":{"artist":[{"name":"Pier Nine","url":"file:///etc/passwd",)"
      R"("image":[{"#text":"https://lastfm.example/i/p9.png"},{"#text":"ftp://x/y.png"}]}]}}})";
  FakeService fake({anyCall(body)}, testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
  const enrich::Result r = foundResult(*provider, artist());
  EXPECT_TRUE(r.externalLinks.empty());
  EXPECT_TRUE(r.externalIds.empty());
  // The biography survives although its page was refused: a bad address removes itself and not the
  // content it belonged to.
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_TRUE(r.texts[0].url.empty());
  EXPECT_EQ(kindsAndPaths(r.artworkPaths), (std::vector<std::pair<std::string, std::string>>{
                                               {"poster", "HTTPS://lastfm.example/i/ok.png"}}));
  // The similar artist is likewise kept by its name and its one web picture, without an identifier
  // from its "file:" page.
  ASSERT_EQ(r.related.size(), 1u);
  EXPECT_TRUE(r.related[0].externalIds.empty());
  EXPECT_EQ(kindsAndPaths(r.related[0].artworkPaths),
            (std::vector<std::pair<std::string, std::string>>{
                {"poster", "https://lastfm.example/i/p9.png"}}));
}

// The service writes an empty record as "" and a list of one as that entry
// alone; both read as what they stand for.
TEST(LastFMProviderTest, EmptyAndSingleEntryMembers) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string body;
    std::vector<std::string> wantGenres;
    std::size_t wantArt;
  };
  // The first case covers "" in place of an object, for the tags and the wiki, and a lone picture
  // object in place of a list. The other two do the same for a lone tag, and the artist case for a
  // lone similar artist too. A strict reader would reject these answers as members of the wrong
  // type.
  const Case cases[] = {
      {"album with tags and wiki as empty texts",
       album(),
       R"({"album":{"name":"Tidewater","tags":"","wiki":"","url":"https://www.last.fm/a",)"
       R"("image":{"#text":"https://lastfm.example/i/one.png"}}})",
       {},
       1},
      {"artist with one tag and one similar artist",
       artist(),
       R"({"artist":{"name":"Harbour Lights","tags":{"tag":{"name":"folk"}},"similar":)"
       R"({"artist":{"name":"Pier Nine"}},"stats":"","bio":""}})",
       {"folk"},
       0},
      {"track with one tag",
       track(),
       R"({"toptags":{"tag":{"name":"folk","count":"4"}}})",
       {"folk"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({anyCall(c.body)}, testing::fakeLastFMOptions());
    auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
    const enrich::Result r = foundResult(*provider, c.in);
    EXPECT_EQ(r.genres, c.wantGenres);
    EXPECT_EQ(r.artworkPaths.size(), c.wantArt);
  }
}

TEST(LastFMProviderTest, WeightedTagsAndImages) {
  // One count of each kind: a number, a padded numeric text, a word, null, a boolean and a
  // negative number. They weigh 7, 2.5, 0, 0, 0 and -1, so a negative count is not raised to 0.
  auto parsed = base::ParseJson(R"([7, " 2.5 ", "x", null, true, -1])");
  ASSERT_TRUE(parsed);
  std::vector<lastFMTag> tags;
  for (const auto& count : parsed->as_array()) tags.push_back({"t", count});
  // A blank name drops the tag even with a count of 5: the name decides whether a tag is listed,
  // never the weight.
  tags.push_back({" ", base::JsonValue(5)});
  EXPECT_EQ(base::SerializeJson(weightedTagsFromLastFM(tags)),
            R"([{"tag":"t","weight":7E0},{"tag":"t","weight":2.5E0},{"tag":"t","weight":0E0},)"
            R"({"tag":"t","weight":0E0},{"tag":"t","weight":0E0},{"tag":"t","weight":-1E0}])");
  EXPECT_TRUE(weightedTagsFromLastFM({{" ", base::JsonValue(1)}}).empty());
  EXPECT_TRUE(weightedTagsFromLastFM({}).empty());

  EXPECT_EQ(lastFMImages({{"https://a/s"}, {" "}, {"http://a/m"}, {" https://a/l "}}),
            (std::vector<std::string>{"https://a/l", "http://a/m", "https://a/s"}));
  EXPECT_TRUE(lastFMImages({}).empty());

  // Leading space, a tab, a doubled space and letter case are all folded on both sides before
  // comparing.
  EXPECT_TRUE(lastFMSameName(" harbour\tLights", "Harbour  Lights"));
  EXPECT_FALSE(lastFMSameName("Harbor Lights", "Harbour Lights"));
  // Both names reduce to an empty key, which would be equal. They must not match, or an answer
  // without a name would pass for a wanted name that is blank.
  EXPECT_FALSE(lastFMSameName("", " "));
}

// The provider reaches the service over TLS through its guarded client.
TEST(LastFMProviderTest, ServiceOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / "fake-lastfm-XXXXXX";
  std::string tmpl = dir.string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards tmpl
  // holds the path of the directory that was created.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The inner block ends the service before the directory that was handed to the certificate
    // maker is removed.
    auto options = testing::fakeLastFMOptions();
    options.tls = httpclient::testing::MakeSelfSignedCert(tmpl);
    FakeService fake({testing::lastFMMethodRoute("album.getInfo", {}, "album.json")}, options);
    // Makes sure that the fake really serves TLS; over plain http the rest would pass without
    // testing anything new.
    ASSERT_TRUE(fake.origin().starts_with("https://"));
    auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
    const enrich::Result r = foundResult(*provider, album());
    EXPECT_EQ(r.artworkPaths.size(), 2u);
  }
  std::filesystem::remove_all(tmpl);
}

// The request goes through the call's pacer, which sees the refusal.
TEST(LastFMProviderTest, RequestsAreTakenThroughThePacer) {
  // The refusal carries a Retry-After of 20, and the expected "after 429 20" shows that both the
  // status and that delay reach the pacer.
  FakeRoute refused = anyCall("{}", 429);
  refused.headers = {{"Retry-After", "20"}};
  FakeService fake({refused}, testing::fakeLastFMOptions());
  auto provider = NewLastFMProvider(kKey, {testing::useFakeLastFM(fake)});
  testing::expectRequestsPaced(*provider, track(), fake, "after 429 20");
}

}  // namespace lastfm_cases
}  // namespace
}  // namespace orvane::musicproviders
