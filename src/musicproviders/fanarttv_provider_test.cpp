/*
 * Runs the fanart.tv provider against a fake HTTP service and checks both what it sends and what
 * it makes of the answers. A typical case builds a FakeService from canned routes, points a
 * provider at it through the useFakeFanartTV option, calls Enrich with a small music input and
 * then reads the requests the fake recorded. The recorded requests matter as much as the outcome,
 * since an input out of scope and an answer without artwork both come back as not found and differ
 * only in whether something was sent. The fake is declared before the provider in each test, so it
 * outlives the provider that talks to it.
 */
#include "musicproviders/fanarttv_provider.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <filesystem>

#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_fanarttv.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace fanart_cases {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::bodyRoute;
using testing::heldID;
using testing::musicInput;

// The three identifiers differ, so a recorded path shows which of them was looked up. The two
// group identifiers contain hex letters, which gives the letter-case test something to change.
constexpr std::string_view kArtist = "5b11f4ce-a62d-471e-81fc-a69a8278c7da";
constexpr std::string_view kGroup = "1c2b3a4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kOtherGroup = "0f0e0d0c-0b0a-4909-8807-060504030201";
// The "+", "/" and "=" have to be escaped in a query string; a bare "+" would be read back as a
// space by form decoding. The leading "k3y" needs no escaping, so a search for it finds the key in
// raw and in escaped form alike.
constexpr std::string_view kKey = "k3y+with/odd=chars";

enrich::Input artist() {
  return musicInput("music.artist", {heldID("musicbrainz.artist", kArtist)});
}
enrich::Input album() {
  return musicInput("music.album", {heldID("musicbrainz.release_group", kGroup)});
}

// Every request answers body, whatever its path.
FakeRoute anyPath(std::string body, int status = 200) {
  FakeRoute route = bodyRoute("/", std::move(body), status);
  // Widens the "/" route to the paths below it, so a request for the wrong identifier still gets
  // an answer and the test fails on the recorded path instead.
  route.prefix = true;
  return route;
}

// Keeps the answer's order and its duplicates, so comparing with a wanted list checks order and
// count as well as content. The labels and credits are dropped here and need their own check.
std::vector<std::pair<std::string, std::string>> kindsAndPaths(const enrich::Result& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& art : r.artworkPaths) out.emplace_back(art.kind, art.path);
  return out;
}

constexpr std::string_view kAssets = "https://assets.fanart.tv/fanart/music/";

std::string asset(std::string_view name) { return std::string(kAssets) + std::string(name); }

TEST(FanartTVProviderTest, ArtistArtworkInItsOrder) {
  FakeService fake({testing::fanartArtistRoute(kArtist, "artist.json")},
                   testing::fakeFanartTVOptions());
  // The blank before the key and the tab after it must be gone from the query checked below.
  auto provider = NewFanartTVProvider(std::string(" ") + std::string(kKey) + "\t",
                                      {testing::useFakeFanartTV(fake)});
  EXPECT_EQ(provider->ID(), "fanarttv");

  auto got = provider->Enrich(base::Context::Background(), artist());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // The blank thumb and the file: banner are left out; the album entries
  // of an artist answer are not read.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"photo", asset("thumb-1.jpg")},
      {"fanart", asset("background-1.jpg")},
      {"logo", asset("logo.png")},
      {"logo", asset("hdlogo.png")},
      {"banner", "http://assets.fanart.tv/fanart/music/banner.jpg"},
  };
  EXPECT_EQ(kindsAndPaths(r), want);
  for (const auto& art : r.artworkPaths) {
    EXPECT_EQ(art.sourceLabel, "fanart.tv");
    EXPECT_TRUE(art.caption.empty() && art.date.empty() && art.author.empty() &&
                art.license.empty());
  }
  // A result holding the same artwork and nothing else must equal the answer, so a title, genre or
  // identifier filled in by the provider would fail here without being listed.
  enrich::Result artworkOnly;
  artworkOnly.artworkPaths = r.artworkPaths;
  EXPECT_EQ(r, artworkOnly);

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v3/music/" + std::string(kArtist));
  // The trimmed key, escaped as a query value.
  EXPECT_EQ(requests[0].target,
            "/v3/music/" + std::string(kArtist) + "?api_key=k3y%2Bwith%2Fodd%3Dchars");
  // The target above shows the raw escaping and this the decoded value; together they rule out a
  // key that is escaped twice or not at all.
  EXPECT_EQ(requests[0].query, (httpclient::testing::FakeValues{{"api_key", std::string(kKey)}}));
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(FanartTVProviderTest, AlbumArtworkOfTheRequestedEntryOnly) {
  FakeService fake({testing::fanartAlbumRoute(kGroup, "album.json")},
                   testing::fakeFanartTVOptions());
  auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
  // The factory returns a plain enrich::Provider, so EnrichExact is reached through a capability
  // lookup. The pointer is not owning and is good only while the provider lives.
  const auto* exact = enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider);
  ASSERT_NE(exact, nullptr);

  // Both entry points must give the same artwork for the same input, in the same order.
  for (bool viaExact : {false, true}) {
    SCOPED_TRACE(viaExact ? "EnrichExact" : "Enrich");
    auto got = viaExact ? exact->EnrichExact(base::Context::Background(), album())
                        : provider->Enrich(base::Context::Background(), album());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    const std::vector<std::pair<std::string, std::string>> want = {{"cover", asset("cover.jpg")},
                                                                   {"clearart", asset("cd.png")}};
    EXPECT_EQ(kindsAndPaths(*got->result), want);
  }
  auto requests = fake.requests();
  // One request for each of the two calls: the second is not served from a remembered answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v3/music/albums/" + std::string(kGroup));
}

// Which identifier is asked for: artists take the artist identifier first;
// albums never ask by the artist's.
TEST(FanartTVProviderTest, TheIdentifierLookedUp) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string wantPath;  // empty: no request
  };
  const std::string artistPath = "/v3/music/" + std::string(kArtist);
  const std::string albumPath = "/v3/music/albums/" + std::string(kGroup);
  // The first case writes its provider as "MusicBrainz.Artist". If the lookup minded letter case,
  // it would fall through to the plain identifier and the path would end in kGroup instead of
  // kArtist. The blank value in the second case must likewise count as absent and not stop the
  // search.
  const Case cases[] = {
      {"artist with an artist and a plain identifier",
       musicInput("music.artist",
                  {heldID("musicbrainz", kGroup), heldID("MusicBrainz.Artist", kArtist)}),
       artistPath},
      {"artist whose artist identifier is blank",
       musicInput("music.artist",
                  {heldID("musicbrainz.artist", " "), heldID("musicbrainz", kArtist)}),
       artistPath},
      {"album with only a plain identifier",
       musicInput("music.album", {heldID("musicbrainz", kGroup)}), albumPath},
      {"album with an artist identifier beside its release group",
       musicInput("music.album", {heldID("musicbrainz.artist", kArtist),
                                  heldID("musicbrainz.release_group", kGroup)}),
       albumPath},
      {"release group before the plain identifier",
       musicInput("music.album", {heldID("musicbrainz", kOtherGroup),
                                  heldID("musicbrainz.release_group", kGroup)}),
       albumPath},
      {"album with only an artist identifier",
       musicInput("music.album", {heldID("musicbrainz.artist", kArtist)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body suits an artist only. For the album cases it holds no album entry, which is still
    // no error, so those cases judge the request path and leave the outcome alone.
    FakeService fake({anyPath(R"({"artistthumb":[{"url":"https://a.example/x.jpg"}]})")},
                     testing::fakeFanartTVOptions());
    auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
    const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
    ASSERT_NE(filter, nullptr);
    // The filter and Enrich must agree: an input is wanted exactly when a request would be sent
    // for it.
    EXPECT_EQ(filter->WantsInput(c.in), !c.wantPath.empty());
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    auto requests = fake.requests();
    if (c.wantPath.empty()) {
      EXPECT_FALSE(got->found);
      EXPECT_TRUE(requests.empty());
      // Nothing was sent, so there is no first request for the checks below to read.
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.wantPath);
  }
}

// Inputs that are not looked up: nothing found, no error, no request.
TEST(FanartTVProviderTest, OutOfScopeInputsSendNothing) {
  // The fake would answer usable artist artwork to any path, so an artist input that slipped
  // through would be found and not merely counted as a request.
  FakeService fake({anyPath(R"({"artistthumb":[{"url":"https://a.example/x.jpg"}]})")},
                   testing::fakeFanartTVOptions());
  auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
  // A key of blanks is trimmed to an empty one, which leaves this provider without a key.
  auto keyless = NewFanartTVProvider("  ", {testing::useFakeFanartTV(fake)});
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  const auto* keylessFilter = enrich::CapabilityOf<enrich::InputFilter>(*keyless);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(keylessFilter, nullptr);

  // Entity type and identifier stay valid and only the mode changes, so the mode alone must turn
  // this input down.
  enrich::Input otherMode = artist();
  otherMode.modeId = "movies";
  struct Case {
    std::string name;
    enrich::Input in;
  };
  // The last two values would change the request path if they were appended to it: one climbs with
  // "..", the other adds a segment after a valid UUID. The whole value has to be a UUID, not just
  // its beginning.
  const Case cases[] = {
      {"track with MusicBrainz identifiers",
       musicInput("music.track",
                  {heldID("musicbrainz.artist", kArtist), heldID("musicbrainz", kGroup)})},
      {"composer", musicInput("music.composer", {heldID("musicbrainz.artist", kArtist)})},
      {"another mode", otherMode},
      {"no identifier", musicInput("music.artist", {})},
      {"only other services", musicInput("music.album", {heldID("discogs.master", "123")})},
      {"not a UUID", musicInput("music.artist", {heldID("musicbrainz.artist", "../../v3/x")})},
      {"UUID with more after it",
       musicInput("music.album", {heldID("musicbrainz", std::string(kGroup) + "/x")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enrich is called even though the filter says no, because it must turn the input down by
    // itself as well.
    EXPECT_FALSE(filter->WantsInput(c.in));
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // Without a key nothing is wanted or asked, in any mode.
  EXPECT_TRUE(filter->WantsInput(artist()));
  EXPECT_FALSE(keylessFilter->WantsInput(artist()));
  auto none = keyless->Enrich(base::Context::Background(), artist());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->found);
  // Both providers share this fake, so one check at the end covers all the calls above.
  EXPECT_TRUE(fake.requests().empty());

  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
  EXPECT_FALSE(keyless->ForMode("music"));
}

// Answers that hold nothing usable are not found; a failed status is an
// error that names only the service and the code.
TEST(FanartTVProviderTest, AnswersWithoutArtwork) {
  struct Case {
    std::string name;
    enrich::Input in;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  const std::string artistPath = "/v3/music/" + std::string(kArtist);
  const std::string albumPath = "/v3/music/albums/" + std::string(kGroup);
  // Exactly 2,097,152 bytes (2 << 20) of JSON. The case one byte over appends a space, which
  // leaves the JSON valid, so only the size can cause its refusal.
  const std::string atLimit = wikimedia::testing::paddedJSON(kFanartTVMaxBytes);
  // Three kinds of answer are told apart. A 404, or a well-formed answer with nothing usable in
  // it, is not found; another failed status, an oversized body or a malformed one is an error. An
  // absent or null member counts as nothing, while a list of the wrong type is malformed.
  const Case cases[] = {
      {"404", artist(), bodyRoute(artistPath, R"({"status":"error"})", 404), ""},
      {"500", artist(), bodyRoute(artistPath, "{}", 500), "fanart.tv http status 500"},
      {"429", album(), bodyRoute(albumPath, "{}", 429), "fanart.tv http status 429"},
      {"403", artist(), bodyRoute(artistPath, "{}", 403), "fanart.tv http status 403"},
      {"body of exactly the limit", artist(), bodyRoute(artistPath, atLimit), ""},
      {"one byte over the limit", artist(), bodyRoute(artistPath, atLimit + " "),
       "fanart.tv response too large"},
      {"not JSON", artist(), bodyRoute(artistPath, "<html>"), "json:"},
      {"album answer not JSON", album(), bodyRoute(albumPath, "<html>"), "json:"},
      {"list of the wrong type", artist(), bodyRoute(artistPath, R"({"musiclogo":"x"})"),
       "musiclogo"},
      {"all lists empty", artist(),
       bodyRoute(artistPath, R"({"artistthumb":[],"artistbackground":[],"musiclogo":[],)"
                             R"("hdmusiclogo":[],"artistbanner":[]})"),
       ""},
      {"only blank and non-web URLs", artist(),
       bodyRoute(artistPath, R"({"artistthumb":[{"url":" "},{"url":"file:///etc/passwd"}],)"
                             R"j("musiclogo":[{"url":"javascript:alert(1)"},{}]})j"),
       ""},
      {"album answer without the requested entry", album(),
       bodyRoute(albumPath, std::string(R"({"albums":{")") + std::string(kOtherGroup) +
                                R"(":{"albumcover":[{"url":"https://a.example/c.jpg"}]}}})"),
       ""},
      {"album answer without albums", album(), bodyRoute(albumPath, R"({"name":"x"})"), ""},
      {"requested entry null", album(),
       bodyRoute(albumPath, std::string(R"({"albums":{")") + std::string(kGroup) + R"(":null}})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeFanartTVOptions());
    auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
    auto got = provider->Enrich(base::Context::Background(), c.in);
    testing::expectNothingOrError(got, c.wantError);
    if (!got) {
      // Neither the key nor the request URL may reach an error message, which may end up in logs.
      // "/v3" stands for the URL here, since the service path starts with it.
      EXPECT_EQ(got.error().message().find("k3y"), std::string::npos) << got.error().message();
      EXPECT_EQ(got.error().message().find("/v3"), std::string::npos) << got.error().message();
    }
    // One request in the failing cases too: a 429 or 500 is not retried within the call.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The album entry is picked by its identifier whatever the letter case of
// either, and a malformed neighbour entry is not read.
TEST(FanartTVProviderTest, AlbumEntryMatchedIgnoringCase) {
  std::string upper(kGroup);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The malformed entry comes first, so code that decoded the entries in turn would fail before
  // reaching the wanted one. The route below is registered under the lower-case identifier; only
  // the key inside the answer is in upper case.
  const std::string body = std::string(R"({"albums":{")") + std::string(kOtherGroup) +
                           R"(":"not an entry",")" + upper +
                           R"(":{"cdart":[{"url":"https://a.example/cd.png"}]}}})";
  FakeService fake({bodyRoute("/v3/music/albums/" + std::string(kGroup), body)},
                   testing::fakeFanartTVOptions());
  auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
  auto got = provider->Enrich(base::Context::Background(), album());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"clearart", "https://a.example/cd.png"}};
  EXPECT_EQ(kindsAndPaths(*got->result), want);
}

// The provider reaches the service over TLS through its guarded client.
TEST(FanartTVProviderTest, ServiceOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / "fake-fanarttv-XXXXXX";
  // mkdtemp overwrites the trailing X characters in place and so needs a writable buffer.
  // Afterwards tmpl names the real directory, while dir still holds the pattern.
  std::string tmpl = dir.string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    auto options = testing::fakeFanartTVOptions();
    options.tls = httpclient::testing::MakeSelfSignedCert(tmpl);
    FakeService fake({testing::fanartAlbumRoute(kGroup, "album.json")}, options);
    // Makes sure the fake really speaks TLS; over plain http the rest would pass without testing
    // anything new.
    ASSERT_TRUE(fake.origin().starts_with("https://"));
    auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
    auto got = provider->Enrich(base::Context::Background(), album());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    EXPECT_EQ(got->result->artworkPaths.size(), 2u);
  }
  // Comes after the inner block, whose end has already destroyed the provider and the service that
  // used the certificate made in this directory.
  std::filesystem::remove_all(tmpl);
}

// The request goes through the call's pacer, which sees the refusal.
TEST(FanartTVProviderTest, RequestsAreTakenThroughThePacer) {
  // The refusal carries both a status and a waiting time, and the expected "after 429 30" shows
  // that the pacer was told of both.
  FakeRoute refused = bodyRoute("/v3/music/" + std::string(kArtist), "{}", 429);
  refused.headers = {{"Retry-After", "30"}};
  FakeService fake({refused}, testing::fakeFanartTVOptions());
  auto provider = NewFanartTVProvider(kKey, {testing::useFakeFanartTV(fake)});
  testing::expectRequestsPaced(*provider, artist(), fake, "after 429 30");
}

}  // namespace fanart_cases
}  // namespace
}  // namespace orvane::musicproviders
