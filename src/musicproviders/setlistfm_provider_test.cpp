/*
 * Runs the setlist.fm provider against a fake HTTP service and checks both the shows it answers
 * and the requests it sends. A test typically sets up routes, builds the provider with an option
 * that directs it to the fake, calls Enrich and then reads the requests the fake recorded. Inputs
 * outside the provider's scope must leave that record empty. Shows are compared as serialized
 * JSON, and the date conversion is tested directly, without a service.
 */
#include "musicproviders/setlistfm_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/secure_client.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_setlistfm.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {
// The cases' own names, apart from the neighbouring test files' in a
// compiler batch.
namespace setlistfm_cases {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::heldID;
using testing::musicInput;

// Has to be a well-formed UUID, since the provider turns other identifiers away before sending a
// request.
constexpr std::string_view kArtist = "b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d";
// A second valid UUID, so that the request path tells which of two identifiers was chosen.
constexpr std::string_view kOtherArtist = "0f0e0d0c-0b0a-4909-8807-060504030201";
// Holds characters that URL encoding would change, so the header check shows that the key is sent
// exactly as given. Its first part is plain letters, digits and a hyphen, which encoding leaves
// alone; a search for that part would find the key in a URL in either form.
constexpr std::string_view kKey = "s3cret-key+with/odd=chars";

enrich::Input artist() {
  return musicInput("music.artist", {heldID("musicbrainz.artist", kArtist)});
}

// The path without its query: it is compared with a request's path as it is, and with the full
// target after "?p=1" is added.
std::string setlistsPath(std::string_view id) {
  return "/rest/1.0/artist/" + std::string(id) + "/setlists";
}

// The artist's setlists answered with body (and status).
FakeRoute setlistsBody(std::string body, int status = 200) {
  FakeRoute route;
  route.path = setlistsPath(kArtist);
  route.body = std::move(body);
  route.status = status;
  return route;
}

// The shows of a found answer, as JSON text.
std::string showsOf(const base::Result<enrich::Outcome>& got) {
  if (!got) return "error: " + got.error().message();
  if (!got->found) return "not found";
  return base::SerializeJson(got->result->attrs.at("shows"));
}

// Parses and serializes again, so expected text can be spaced and wrapped freely. Text that does
// not parse gives a message that matches no list of shows, so a slip in a test fails visibly.
std::string json(std::string_view text) {
  auto v = base::ParseJson(text);
  return v ? base::SerializeJson(*v) : "bad JSON in the test";
}

TEST(SetlistFMProviderTest, ShowsOfAnArtistInTheAnswersOrder) {
  FakeService fake({testing::setlistFMArtistRoute(kArtist, "setlists.json")},
                   testing::fakeSetlistFMOptions());
  // The padded key and the extra slashes test the clean-up: the header must carry the bare key and
  // the path a single slash before "artist". Options run in order, so the second adds its slashes
  // to the base as the first one left it.
  auto provider = NewSetlistFMProvider(
      std::string(" ") + std::string(kKey) + "\t",
      {testing::useFakeSetlistFM(fake), [](setlistFMProvider& p) { p.baseURL += "//"; }});
  EXPECT_EQ(provider->ID(), "setlistfm");

  auto got = provider->Enrich(base::Context::Background(), artist());
  // Fatal checks, because the lines below look into the result.
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  // The second show's date is not in the service's form and stays as it
  // is, its script address is dropped; the third show is empty.
  EXPECT_EQ(showsOf(got), json(R"([
    {"date":"2019-11-05","venue":"Royal Albert Hall","city":"London",
     "country":"United Kingdom","countryCode":"GB","tour":"Autumn Tides Tour",
     "url":"https://www.setlist.fm/setlist/the-harbour-lights/2019/royal-albert-hall-london-england-63de4613.html"},
    {"date":"2019-10-30","venue":"Paradiso","city":"Amsterdam","country":"Netherlands",
     "countryCode":"NL"}])"));
  const enrich::Result& r = *got->result;
  // The provider answers the shows and nothing else, not even an identifier or link for the
  // artist.
  EXPECT_EQ(r.attrs.size(), 1u);
  EXPECT_TRUE(r.externalIds.empty());
  EXPECT_TRUE(r.externalLinks.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The whole target is compared, so a doubled slash or another query parameter would fail here.
  EXPECT_EQ(requests[0].target, setlistsPath(kArtist) + "?p=1");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[0].header("X-Api-Key"), kKey);
  EXPECT_EQ(requests[0].target.find("s3cret"), std::string::npos);
}

// Which identifier is asked for: the artist identifier before the bare
// MusicBrainz one, for artists and composers alike.
TEST(SetlistFMProviderTest, LooksUpTheFirstArtistIdentifier) {
  struct Case {
    std::string name;
    enrich::Input in;
    std::string_view wantID;
  };
  const Case cases[] = {
      {"artist identifier first",
       musicInput("music.artist",
                  {heldID("musicbrainz", kOtherArtist), heldID("musicbrainz.artist", kArtist)}),
       kArtist},
      {"composer with only the bare identifier",
       musicInput("music.composer",
                  {heldID("MusicBrainz", std::string(" ") + std::string(kOtherArtist))}),
       kOtherArtist},
      {"a blank artist identifier is passed over",
       musicInput("music.artist",
                  {heldID("musicbrainz.artist", " "), heldID("musicbrainz", kArtist)}),
       kArtist},
  };
  // Each case has its own fake, so the count of one request belongs to that case alone. The route
  // matches by prefix and answers whatever path is asked for; a wrong choice of identifier
  // therefore shows up in the path comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(
        {FakeRoute{
            .path = "/", .body = R"({"setlist":[{"eventDate":"01-02-2003"}]})", .prefix = true}},
        testing::fakeSetlistFMOptions());
    auto provider = NewSetlistFMProvider(kKey, {testing::useFakeSetlistFM(fake)});
    // The factory returns the general provider type, so the filter is reached through a capability
    // lookup.
    EXPECT_TRUE(enrich::CapabilityOf<enrich::InputFilter>(*provider)->WantsInput(c.in));
    auto got = provider->Enrich(base::Context::Background(), c.in);
    // The date also passes through the conversion: "01-02-2003", day first, becomes "2003-02-01".
    EXPECT_EQ(showsOf(got), json(R"([{"date":"2003-02-01"}])"));
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, setlistsPath(c.wantID));
  }
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(SetlistFMProviderTest, OutOfScopeInputsSendNothing) {
  // Answers any path with a usable show, so an input that slipped through would be found and
  // recorded, and not hidden behind a 404.
  FakeService fake(
      {FakeRoute{
          .path = "/", .body = R"({"setlist":[{"eventDate":"01-02-2003"}]})", .prefix = true}},
      testing::fakeSetlistFMOptions());
  auto provider = NewSetlistFMProvider(kKey, {testing::useFakeSetlistFM(fake)});
  // A key of blanks is trimmed to nothing, which must count as having no key.
  auto keyless = NewSetlistFMProvider("  ", {testing::useFakeSetlistFM(fake)});

  // Differs from the accepted input in the mode alone, so the refusal can come only from the mode.
  enrich::Input otherMode = artist();
  otherMode.modeId = "movies";
  struct Case {
    std::string name;
    const enrich::Provider* provider;
    enrich::Input in;
  };
  // The cases vary one condition at a time: entity type, mode, key, and then the identifier. The
  // release-group case holds a valid UUID under a kind that is not consulted. The last three have
  // the right kind but a value that is not a UUID, including ones that would alter the request
  // path.
  const Case cases[] = {
      {"album", provider.get(), musicInput("music.album", {heldID("musicbrainz.artist", kArtist)})},
      {"track", provider.get(), musicInput("music.track", {heldID("musicbrainz", kArtist)})},
      {"other mode", provider.get(), otherMode},
      {"no key", keyless.get(), artist()},
      {"no identifier", provider.get(), musicInput("music.artist", {})},
      {"only a release-group identifier", provider.get(),
       musicInput("music.artist", {heldID("musicbrainz.release_group", kArtist)})},
      {"path climbing identifier", provider.get(),
       musicInput("music.artist", {heldID("musicbrainz.artist", "..")})},
      {"identifier with a slash", provider.get(),
       musicInput("music.artist", {heldID("musicbrainz.artist", std::string(kArtist) + "/x")})},
      {"not a UUID", provider.get(), musicInput("music.composer", {heldID("musicbrainz", "42")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(enrich::CapabilityOf<enrich::InputFilter>(*c.provider)->WantsInput(c.in));
    // Enrich is called even though the filter said no: it has to refuse by itself, as a plain "not
    // found" and not as an error.
    auto got = c.provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // Both providers use the same fake, so one check after the loop covers all the cases.
  EXPECT_TRUE(fake.requests().empty());
  // The counterpart to the refusals: the same provider accepts a proper artist, so the cases above
  // did not pass merely because the filter rejects everything.
  EXPECT_TRUE(enrich::CapabilityOf<enrich::InputFilter>(*provider)->WantsInput(artist()));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
  EXPECT_FALSE(keyless->ForMode("music"));
}

TEST(SetlistFMProviderTest, SetlistDate) {
  // Texts that are not exactly two, two and four digits joined by hyphens come back trimmed only.
  // "5-11-2019" is one character short, "05/11/2019" has other separators and "0a-11-2019" has a
  // letter among its digits. A date already in year-first form has ten characters too, but no
  // hyphen at index 2.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"05-11-2019", "2019-11-05"},   {" 23-08-1999\t", "1999-08-23"},
      {"2019-11-05", "2019-11-05"},   {" 2019-11-05 ", "2019-11-05"},
      {"5-11-2019", "5-11-2019"},     {"05/11/2019", "05/11/2019"},
      {"05-11-19", "05-11-19"},       {"0a-11-2019", "0a-11-2019"},
      {"05-11-2019x", "05-11-2019x"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(setlistDate(in), want);
  }
}

// 35 setlists of which every seventh is empty: the first 20 that hold a
// value, in order.
std::string manySetlists() {
  std::string body = R"({"setlist":[)";
  for (int i = 0; i < 35; ++i) {
    if (i > 0) body += ",";
    // True for 3, 10, 17, 24 and 31, which leaves 30 setlists with a value, more than the limit of
    // 20.
    if (i % 7 == 3) {
      body += R"({"venue":{"name":" "}})";
    } else {
      body += R"({"venue":{"name":"Hall )" + std::to_string(i) + R"("}})";
    }
  }
  return body + "]}";
}

std::string firstTwentyHalls() {
  std::string want = "[";
  int taken = 0;
  // Runs until 20 halls are taken, not for 20 setlists. Skipping 3, 10 and 17 makes "Hall 22" the
  // last one, so a provider that counted the empty setlists towards its limit would stop too early
  // and fail.
  for (int i = 0; taken < 20; ++i) {
    if (i % 7 == 3) continue;
    if (taken++ > 0) want += ",";
    want += R"({"venue":"Hall )" + std::to_string(i) + R"("})";
  }
  return json(want + "]");
}

TEST(SetlistFMProviderTest, ShowsOfTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the shows' JSON, or "not found"
  };
  const Case cases[] = {
      {"35 setlists give the first 20 with a value", manySetlists(), firstTwentyHalls()},
      {"country code upper case, tour alone", R"({"setlist":[
         {"venue":{"city":{"country":{"code":" gb "}}}},{"tour":{"name":" Winter "}}]})",
       json(R"([{"countryCode":"GB"},{"tour":"Winter"}])")},
      {"only web addresses", R"({"setlist":[{"url":" http://www.setlist.fm/a.html "},
         {"url":"HTTPS://www.setlist.fm/b.html"},{"url":"ftp://x/y"},
         {"url":"/setlist/c.html"}]})",
       json(R"([{"url":"http://www.setlist.fm/a.html"},{"url":"HTTPS://www.setlist.fm/b.html"}])")},
      {"members of no interest", R"({"setlist":[{"id":"1","info":"x","artist":{"name":"A"},
         "venue":{"id":"2","city":{"state":"S","coords":{"lat":1}}}}]})",
       "not found"},
      {"no setlist member", R"({"type":"setlists","total":0})", "not found"},
      {"null setlists", R"({"setlist":null})", "not found"},
      {"empty list", R"({"setlist":[]})", "not found"},
      {"null members", R"({"setlist":[{"venue":null,"tour":null,"eventDate":null,
         "url":null},{"venue":{"name":"Hall","city":null}}]})",
       json(R"([{"venue":"Hall"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({setlistsBody(c.body)}, testing::fakeSetlistFMOptions());
    auto provider = NewSetlistFMProvider(kKey, {testing::useFakeSetlistFM(fake)});
    // showsOf turns all three outcomes into text, so an unexpected error appears in the comparison
    // with its message.
    EXPECT_EQ(showsOf(provider->Enrich(base::Context::Background(), artist())), c.want);
  }
}

// A 404 is nothing found; every other failure is an error the job retries,
// whose text names neither the address nor the key.
TEST(SetlistFMProviderTest, AnswersThatAreNotShows) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // The filler alone is 2 << 20 = 2097152 bytes, exactly the limit, and the JSON around it takes
  // the body over. The text is well-formed, so the expected error can come only from its size.
  const std::string big = R"({"setlist":[],"pad":")" + std::string(2 << 20, 'x') + R"("})";
  // The status and size cases expect the provider's own wording. The decoding cases name only a
  // piece of the message, such as the member at fault.
  const Case cases[] = {
      {"404", setlistsBody(R"({"code":404,"message":"not found"})", 404), ""},
      {"401 refused key", setlistsBody("{}", 401), "setlist.fm http status 401"},
      {"403", setlistsBody("{}", 403), "setlist.fm http status 403"},
      {"429 spent quota", setlistsBody("{}", 429), "setlist.fm http status 429"},
      {"500", setlistsBody("{}", 500), "setlist.fm http status 500"},
      {"too large", setlistsBody(big), "setlist.fm response too large"},
      {"not JSON", setlistsBody("<html>"), "json:"},
      {"setlists not a list", setlistsBody(R"({"setlist":{"eventDate":"x"}})"), "setlist"},
      {"venue name of the wrong type", setlistsBody(R"({"setlist":[{"venue":{"name":7}}]})"),
       "name"},
      {"answer not an object", setlistsBody("[]"), "json:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeSetlistFMOptions());
    auto provider = NewSetlistFMProvider(kKey, {testing::useFakeSetlistFM(fake)});
    auto got = provider->Enrich(base::Context::Background(), artist());
    testing::expectNothingOrError(got, c.wantError);
    // The 404 case holds a value and no error, so the message may be read only here. Neither the
    // key nor the fake's host may appear in it.
    if (!got) {
      EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
      EXPECT_EQ(got.error().message().find("127.0.0.1"), std::string::npos);
    }
    // Failures are not repeated within a call: one request goes out whatever the answer.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The request goes through the call's pacer, which sees the refusal.
TEST(SetlistFMProviderTest, RequestsAreTakenThroughThePacer) {
  FakeRoute refused = setlistsBody("{}", 429);
  // Gives the refusal a waiting time that can be recognised again in the expected text below.
  refused.headers = {{"Retry-After", "3600"}};
  FakeService fake({refused}, testing::fakeSetlistFMOptions());
  auto provider = NewSetlistFMProvider(kKey, {testing::useFakeSetlistFM(fake)});
  // The expected text pairs the status with the Retry-After value, so the check needs both to have
  // reached the pacer, even though Enrich itself reports the 429 as an error.
  testing::expectRequestsPaced(*provider, artist(), fake, "after 429 3600");
}

}  // namespace setlistfm_cases
}  // namespace
}  // namespace orvane::musicproviders
