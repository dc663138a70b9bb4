/*
 * Runs the AcoustID provider against a fake HTTP service and checks both what it answers and what
 * it sends. A test sets up routes, makes a provider that an option points at the fake, calls
 * Enrich and then reads the recorded requests. Inputs the provider declines must leave that record
 * empty, and the others must produce exactly one request. The failure tests also search the error
 * text for the client key, which must not appear in it.
 */
#include "musicproviders/acoustid_provider.h"

#include <gtest/gtest.h>

#include "enrich/pacing.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_acoustid.h"
#include "musicproviders/testing/outcome_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeAnswer;
using httpclient::testing::FakeRequest;
using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// Error texts are searched for this value, so it has to be a string that would not turn up in a
// message by chance.
constexpr std::string_view kKey = "Zq7Rk2Lm";
// Serves only as an identifier a track already holds, so it need not match anything the fake
// answers.
constexpr std::string_view kRec = "0f3e2d1c-ba98-4765-8432-10fedcba9876";

// The defaults do double duty: the blanks around the fingerprint test the trimming, and 215.5 lies
// right on the rounding edge. Attributes passed in replace both defaults instead of adding to
// them.
enrich::Input track(base::JsonObject attrs = {{"chromaprint", " AQADtEmRJEqS "},
                                              {"chromaprint_duration_sec", 215.5}}) {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.track";
  in.title = "Harbour Lights";
  in.attrs = std::move(attrs);
  return in;
}

// Answers on the lookup path with a fixed body, for tests where the content of the answer matters
// and not that of the request.
FakeRoute lookupBody(std::string body, int status = 200) {
  FakeRoute route;
  route.path = std::string(kAcoustIDLookupPath);
  route.body = std::move(body);
  route.status = status;
  return route;
}

// Goes through the public factory, so key trimming and option handling are exercised along with
// the lookup.
std::shared_ptr<const enrich::Provider> providerFor(const FakeService& fake,
                                                    std::string_view key = kKey) {
  return NewAcoustIDProvider(key, {testing::useFakeAcoustID(fake)});
}

// Follows one successful lookup from end to end: the identifiers and the observation that come
// back, the exact request that went out, and the pacing bucket the provider names.
TEST(AcoustIDProviderTest, LooksUpTheFingerprintByAFormPost) {
  FakeService fake({testing::acoustidLookupRoute("lookup.json")}, testing::fakeAcoustIDOptions());
  // The padded key must reach the service trimmed, which the body comparison further down
  // confirms.
  auto provider = providerFor(fake, "  " + std::string(kKey) + " ");
  EXPECT_EQ(provider->ID(), "acoustid");

  auto got = provider->Enrich(base::Context::Background(), track());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // Fatal, because both entries are indexed below. The recording comes first and the AcoustID
  // track second.
  ASSERT_EQ(r.externalIds.size(), 2u);
  EXPECT_EQ(r.externalIds[0].provider, "musicbrainz.recording");
  EXPECT_EQ(r.externalIds[0].externalId, testing::kFakeAcoustIDRecording);
  EXPECT_EQ(r.externalIds[0].url,
            "https://musicbrainz.org/recording/" + std::string(testing::kFakeAcoustIDRecording));
  EXPECT_EQ(r.externalIds[1].provider, "acoustid");
  EXPECT_EQ(r.externalIds[1].externalId, testing::kFakeAcoustIDTrack);
  EXPECT_EQ(r.externalIds[1].url,
            "https://acoustid.org/track/" + std::string(testing::kFakeAcoustIDTrack));
  ASSERT_EQ(r.observations.size(), 1u);
  const auto& o = r.observations[0];
  EXPECT_EQ(o.namespace_, "acoustid");
  EXPECT_EQ(o.key, "recording_mbid");
  EXPECT_EQ(o.valueType, "text");
  EXPECT_EQ(o.textValue, testing::kFakeAcoustIDRecording);
  // The score of the winning result in lookup.json, passed on as the confidence without scaling.
  EXPECT_DOUBLE_EQ(o.confidence, 0.93);
  EXPECT_EQ(o.source, "acoustid");
  EXPECT_EQ(o.analyzerVersion, "acoustid/v2");
  // The match is reported through identifiers and an observation only; the track's attributes are
  // not echoed back.
  EXPECT_TRUE(r.attrs.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  // The key is in the body only, never in the address.
  EXPECT_EQ(req.target, kAcoustIDLookupPath);
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.accept, "application/json");
  EXPECT_EQ(req.userAgent, enrich::kUserAgent);
  // Compared as one string, which pins the order of the fields as well as their values: 215.5 has
  // become 216, and key and fingerprint have lost their blanks.
  EXPECT_EQ(req.body, "client=" + std::string(kKey) +
                          "&duration=216&fingerprint=AQADtEmRJEqS&format=json&meta=recordings");

  // The pacing bucket it names.
  const auto* limited = enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider);
  // The capability is looked up on the plain Provider reference, as a caller without knowledge of
  // the concrete class has to do it.
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->RateLimit().key, "acoustid");
  EXPECT_EQ(limited->RateLimit().spacing, kAcoustIDSpacing);
}

// Covers the fallbacks for each attribute and the rounding of the duration. A blank "chromaprint"
// gives way to "fingerprint", and a "chromaprint_duration_sec" of 0 gives way to "duration_sec",
// even when that is text.
TEST(AcoustIDProviderTest, FingerprintAndDurationOfTheInput) {
  struct Case {
    std::string name;
    base::JsonObject attrs;
    std::string fingerprint;
    std::string duration;  // the form's; empty: no lookup
  };
  const Case cases[] = {
      {"blank chromaprint, fingerprint set",
       {{"chromaprint", "  "},
        {"fingerprint", "AQAB+/x y"},
        {"chromaprint_duration_sec", 0},
        {"duration_sec", "215.5"}},
       "AQAB%2B%2Fx+y",
       "216"},
      {"rounded down", {{"chromaprint", "AQAC"}, {"duration_sec", 215.49}}, "AQAC", "215"},
      {"chromaprint duration first",
       {{"chromaprint", "AQAD"}, {"chromaprint_duration_sec", int64_t{30}}, {"duration_sec", 99}},
       "AQAD",
       "30"},
      {"huge duration",
       {{"chromaprint", "AQAF"}, {"duration_sec", 1e300}},
       "AQAF",
       "1000000000000000"},
      {"no duration", {{"chromaprint", "AQAE"}, {"duration_sec", "abc"}}, "", ""},
      {"negative duration", {{"chromaprint", "AQAE"}, {"duration_sec", -3}}, "", ""},
      {"no fingerprint", {{"fingerprint", " "}, {"duration_sec", 100}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake has no match to offer, so every case ends as not found; what tells them apart is
    // whether a request was made and what it held.
    FakeService fake({lookupBody(R"({"status":"ok","results":[]})")},
                     testing::fakeAcoustIDOptions());
    auto provider = providerFor(fake);
    const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
    ASSERT_NE(filter, nullptr);
    // The filter and Enrich have to agree: it accepts exactly the inputs for which a request is
    // seen below.
    EXPECT_EQ(filter->WantsInput(track(c.attrs)), !c.duration.empty());
    auto got = provider->Enrich(base::Context::Background(), track(c.attrs));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    auto requests = fake.requests();
    // Without a usable fingerprint and duration nothing may be sent, and there is no request left
    // to inspect.
    if (c.duration.empty()) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    // The expected fingerprint is already form-encoded: "AQAB+/x y" travels as "AQAB%2B%2Fx+y", so
    // a plus sign in a fingerprint is not mistaken for a blank.
    EXPECT_EQ(requests[0].body, "client=" + std::string(kKey) + "&duration=" + c.duration +
                                    "&fingerprint=" + c.fingerprint +
                                    "&format=json&meta=recordings");
    EXPECT_EQ(requests[0].form.at("client"), kKey);
  }
}

// Tracks that are not looked up: nothing found, nothing sent.
TEST(AcoustIDProviderTest, InputsItDoesNotLookUp) {
  // This fake would answer with a match, so a not-found below can only come from the provider
  // declining the input.
  FakeService fake({testing::acoustidLookupRoute("lookup.json")}, testing::fakeAcoustIDOptions());
  auto provider = providerFor(fake);
  // A key of blanks counts as none, and the provider is still created.
  auto keyless = providerFor(fake, "  ");
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  const auto* keylessFilter = enrich::CapabilityOf<enrich::InputFilter>(*keyless);

  // Builds a track that would be looked up but for the identifier it already holds, under a
  // provider name the case chooses.
  auto withID = [](std::string provider) {
    enrich::Input in = track();
    core::ExternalID id;
    id.provider = std::move(provider);
    id.externalId = std::string(kRec);
    in.externalIds.push_back(id);
    return in;
  };
  enrich::Input album = track();
  album.entityType = "music.album";
  enrich::Input movie = track();
  movie.modeId = "movies";
  struct Case {
    std::string name;
    const enrich::Provider* provider;
    enrich::Input in;
  };
  // The two identifier cases vary letter case and surrounding blanks, which must not hide an
  // identifier the track already has.
  const Case cases[] = {
      {"held musicbrainz identifier", provider.get(), withID("MusicBrainz")},
      {"held recording identifier", provider.get(), withID(" musicbrainz.RECORDING ")},
      {"album", provider.get(), album},
      {"no key", keyless.get(), track()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
    // Asked for the same input as Enrich, so that the two cannot drift apart unnoticed.
    EXPECT_FALSE(enrich::CapabilityOf<enrich::InputFilter>(*c.provider)->WantsInput(c.in));
  }
  // All cases share the fake, so this one check covers them together. It has to come before
  // anything that would send a request; the filter calls below send none.
  EXPECT_TRUE(fake.requests().empty());
  // The other mode is tested on the filter and on ForMode only, because Enrich itself does not
  // look at the mode.
  EXPECT_FALSE(filter->WantsInput(movie));
  EXPECT_TRUE(filter->WantsInput(track()));
  // A release identifier names something other than the recording, so it does not stop the lookup.
  EXPECT_TRUE(filter->WantsInput(withID("musicbrainz.release")));
  EXPECT_FALSE(keylessFilter->WantsInput(track()));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
  EXPECT_FALSE(keyless->ForMode("music"));
}

TEST(AcoustIDProviderTest, ChoosesTheBestResult) {
  struct Case {
    std::string name;
    std::string body;
    std::string recording;  // empty: not found
    // Empty for a winner whose own identifier is blank; the recording is then expected as the only
    // identifier.
    std::string track;
    double score;
  };
  const Case cases[] = {
      {"a result without recordings does not win",
       R"({"status":"ok","results":[{"id":"t1","score":0.9},{"id":"t2","score":0.6,"recordings":[{"id":"r2"}]}]})",
       "r2", "t2", 0.6},
      {"below 0.55 never wins",
       R"({"status":"ok","results":[{"id":"t1","score":0.5,"recordings":[{"id":"r1"}]}]})", "", "",
       0},
      {"0.55 may win",
       R"({"status":"ok","results":[{"id":"t1","score":0.55,"recordings":[{"id":"r1"}]}]})", "r1",
       "t1", 0.55},
      {"equal scores keep the first",
       R"({"status":"ok","results":[{"id":"t1","score":0.8,"recordings":[{"id":"r1"}]},{"id":"t2","score":0.8,"recordings":[{"id":"r2"}]}]})",
       "r1", "t1", 0.8},
      {"a higher score later wins",
       R"({"status":"ok","results":[{"id":"t1","score":0.7,"recordings":[{"id":"r1"}]},{"id":"t2","score":0.95,"recordings":[{"id":"r2"}]}]})",
       "r2", "t2", 0.95},
      {"blank recordings are passed over",
       R"({"status":"ok","results":[{"id":" t1 ","score":0.9,"recordings":[{"id":"  "},{"id":" r1 "}]}]})",
       "r1", "t1", 0.9},
      {"status in upper case",
       R"({"status":"OK","results":[{"id":"t1","score":0.9,"recordings":[{"id":"r1"}]}]})", "r1",
       "t1", 0.9},
      {"winner without its own id",
       R"({"status":"ok","results":[{"id":" ","score":0.9,"recordings":[{"id":"r1"}]}]})", "r1", "",
       0.9},
      {"status error",
       R"({"status":"error","results":[{"id":"t1","score":0.9,"recordings":[{"id":"r1"}]}]})", "",
       "", 0},
      {"no results", R"({"status":"ok","results":[]})", "", "", 0},
      {"no status", R"({"results":[{"id":"t1","score":0.9,"recordings":[{"id":"r1"}]}]})", "", "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({lookupBody(c.body)}, testing::fakeAcoustIDOptions());
    auto got = providerFor(fake)->Enrich(base::Context::Background(), track());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->found, !c.recording.empty());
    // For a not-found case the score and track in the table carry no meaning and are not compared.
    if (!got->found) continue;
    const enrich::Result& r = *got->result;
    // Two identifiers normally, one when the winning result has no usable identifier of its own.
    ASSERT_EQ(r.externalIds.size(), c.track.empty() ? 1u : 2u);
    EXPECT_EQ(r.externalIds[0].externalId, c.recording);
    if (!c.track.empty()) {
      EXPECT_EQ(r.externalIds[1].externalId, c.track);
    }
    ASSERT_EQ(r.observations.size(), 1u);
    EXPECT_EQ(r.observations[0].textValue, c.recording);
    EXPECT_DOUBLE_EQ(r.observations[0].confidence, c.score);
  }
}

// A 404 is nothing found; every other failure is an error the job retries.
TEST(AcoustIDProviderTest, FailedAnswers) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // The padding alone is 1 MiB, and the JSON around it adds 10 bytes, so the body is valid but
  // 1048586 bytes long, just past the limit of 1048576.
  const std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"("})";
  const Case cases[] = {
      {"404", lookupBody("{}", 404), ""},
      {"503", lookupBody("{}", 503), "acoustid http status 503"},
      {"429", lookupBody("{}", 429), "acoustid http status 429"},
      {"400", lookupBody(R"({"status":"error"})", 400), "acoustid http status 400"},
      {"too large", lookupBody(big), "acoustid response too large"},
      {"not JSON", lookupBody("<html>"), "json:"},
      {"score of the wrong type", lookupBody(R"({"status":"ok","results":[{"score":"0.9"}]})"),
       "score"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeAcoustIDOptions());
    auto got = providerFor(fake)->Enrich(base::Context::Background(), track());
    testing::expectNothingOrError(got, c.wantError);
    // One request even after a 429 or 503: the provider does not try again by itself.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Whatever the service sends back, the key does not reach an error's text:
// not even through an address the service names with the key in it.
TEST(AcoustIDProviderTest, TheKeyNeverShowsInAnError) {
  // Makes a route that sends the client key back to the provider, in the body and on request also
  // in a redirect address, which gives an error two places to pick it up from.
  const auto echo = [](int status, bool redirect) {
    FakeRoute route = lookupBody("");
    route.respond = [status, redirect](const FakeRequest& req) {
      FakeAnswer a;
      a.status = status;
      // Taken from the request just received, so the echo holds the key as it was really sent. The
      // count guards the access to a form without that field.
      const std::string key = req.form.count("client") ? req.form.at("client") : "";
      a.body = R"({"status":"error","error":{"message":"invalid key )" + key + R"("}})";
      if (redirect)
        a.headers = {{"Location", "http://localhost:1/lookup/" + key + "?client=" + key}};
      return a;
    };
    return route;
  };
  struct Case {
    std::string name;
    FakeRoute route;
  };
  const Case cases[] = {
      {"refusal echoing the key", echo(400, false)},
      {"redirect to another host naming the key", echo(307, true)},
      {"malformed answer after the key",
       [] {
         FakeRoute r = lookupBody("");
         r.respond = [](const FakeRequest& req) {
           // The text breaks off right after the key, where a decoding error that quotes its
           // surroundings would show it.
           return FakeAnswer{.status = 200,
                             .body = "{\"status\":\"" + req.form.at("client") + "\" x"};
         };
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeAcoustIDOptions());
    auto got = providerFor(fake)->Enrich(base::Context::Background(), track());
    ASSERT_FALSE(got);
    // The message is printed on failure, so the place where the key slipped through can be seen at
    // once.
    EXPECT_EQ(got.error().message().find(kKey), std::string::npos) << got.error().message();
    // The fake must have been reached exactly once; otherwise the error could stem from something
    // that never saw the key.
    ASSERT_EQ(fake.requests().size(), 1u);
  }
  // A service that cannot be reached: the transport error names no key.
  auto unreachable = NewAcoustIDProvider(kKey, {[](acoustidProvider& p) {
                                           // The key is put into the address on purpose, which the
                                           // provider itself does not do. A transport error that
                                           // names the address it could not reach would then
                                           // contain it.
                                           p.baseURL =
                                               "http://127.0.0.1:1/v2/lookup?" + std::string(kKey);
                                         }});
  auto got = unreachable->Enrich(base::Context::Background(), track());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find(kKey), std::string::npos) << got.error().message();
}

// The request goes through the call's pacer, which sees the refusal and its
// Retry-After.
TEST(AcoustIDProviderTest, RequestsAreTakenThroughThePacer) {
  FakeRoute refused = lookupBody("{}", 429);
  // Thirty seconds, which has to arrive at the pacer together with the status.
  refused.headers = {{"Retry-After", "30"}};
  FakeService fake({refused}, testing::fakeAcoustIDOptions());
  enrich::testing::EventLog log;
  // The pacer travels in the context of the call, not in the provider, so the provider is built
  // here just as in the other tests.
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = providerFor(fake)->Enrich(ctx, track());
  ASSERT_FALSE(got);
  // One "before" and one "after" show that the single request was announced to the pacer and its
  // outcome reported back. The second event holds the status 429 and the 30 from Retry-After, even
  // though the call itself ends in an error.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 429 30"}));
}

}  // namespace
}  // namespace orvane::musicproviders
