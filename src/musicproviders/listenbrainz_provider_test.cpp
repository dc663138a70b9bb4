/*
 * Checks the ListenBrainz lookups, the choice of counts, the score, the failures and the pacing by
 * running the provider against a fake service instead of the public API. A test lists the routes
 * the fake answers, passes the fake in through a provider option, calls Enrich and compares the
 * outcome, often together with the requests the fake recorded. The small helpers supply the album
 * input, the statistics routes and the attribute reads. The score function is also called
 * directly, with no service behind it.
 */
#include "musicproviders/listenbrainz_provider.h"

#include <gtest/gtest.h>

#include <cmath>

#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "musicproviders/testing/fake_listenbrainz.h"
#include "musicproviders/testing/outcome_checks.h"
#include "musicproviders/testing/provider_checks.h"

namespace orvane::musicproviders {
namespace {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;
using testing::heldID;
using testing::musicInput;

// The two identifiers differ, so a request built from the wrong one would show in the recorded
// target.
constexpr std::string_view kGroup = "1c2b3a4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kRecording = "8f7e6d5c-4b3a-4291-8071-605f4e3d2c1b";

enrich::Input album() {
  return musicInput("music.album", {heldID("musicbrainz.release_group", kGroup)});
}

// Builds the path in the same form as the provider's request, with "release-group" or "recording"
// as the kind. The status is 200 unless a case asks for a failure.
FakeRoute statsBody(std::string_view kind, std::string_view id, std::string body,
                    int status = 200) {
  FakeRoute route;
  route.path = "/1/stats/" + std::string(kind) + "/" + std::string(id);
  route.body = std::move(body);
  route.status = status;
  return route;
}

// A missing attribute reads as -1, which the provider never reports as a count or score, so it
// can't be mistaken for a stored 0.
double attrNumber(const enrich::Result& r, std::string_view key) {
  auto it = r.attrs.find(key);
  return it == r.attrs.end() ? -1 : it->value().to_number<double>();
}

// Runs an album and then a track through the same provider. The album's counts come from a stored
// answer, while the track's answer holds nothing but the payload's listen_count, the last choice
// for listens.
TEST(ListenBrainzProviderTest, ReadsTheCountsOfAnAlbumOrATrack) {
  FakeService fake({testing::listenBrainzStatsRoute("release-group", kGroup, "stats.json"),
                    statsBody("recording", kRecording, R"({"payload":{"listen_count":7}})")},
                   testing::fakeListenBrainzOptions());
  auto provider = NewListenBrainzProvider({testing::useFakeListenBrainz(fake)});
  EXPECT_EQ(provider->ID(), "listenbrainz");
  auto bg = base::Context::Background();

  auto got = provider->Enrich(bg, album());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);
  const enrich::Result& r = *got->result;
  // The formula is written out again here instead of calling normalizePopularity, so a changed
  // weight or reference value makes the test fail. For 12,000 listens and 340 listeners it comes
  // to about 0.637.
  const double score =
      0.75 * std::log1p(12000.0) / std::log1p(1e6) + 0.25 * std::log1p(340.0) / std::log1p(1e5);
  EXPECT_EQ(attrNumber(r, "listenbrainz_listens"), 12000);
  EXPECT_EQ(attrNumber(r, "listenbrainz_users"), 340);
  EXPECT_DOUBLE_EQ(attrNumber(r, "popularity"), score);
  // The exact size also catches an attribute that is added without being expected here.
  EXPECT_EQ(r.attrs.size(), 3u);
  ASSERT_EQ(r.observations.size(), 3u);
  // Listed in the order in which Enrich appends the observations, because the loop compares them
  // by position.
  const std::pair<std::string_view, double> want[] = {
      {"listen_count", 12000}, {"user_count", 340}, {"score", score}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = r.observations[i];
    EXPECT_EQ(o.key, want[i].first);
    EXPECT_EQ(o.namespace_, "popularity");
    EXPECT_EQ(o.valueType, "number");
    // Must hold before the value is dereferenced on the next line.
    ASSERT_TRUE(o.numValue);
    EXPECT_DOUBLE_EQ(*o.numValue, want[i].second);
    EXPECT_EQ(o.confidence, 0.85);
    EXPECT_EQ(o.source, "listenbrainz");
    EXPECT_EQ(o.analyzerVersion, "listenbrainz/v1");
  }
  // The provider adds counts and a score only, no identifiers and no text.
  EXPECT_TRUE(r.externalIds.empty());
  EXPECT_TRUE(r.overview.empty());

  // The mixed-case provider name and the space before the identifier must both be tolerated; the
  // target checked below holds the identifier without the space.
  auto track = provider->Enrich(
      bg, musicInput("music.track",
                  {heldID("MusicBrainz.Recording", std::string(" ") + std::string(kRecording))}));
  ASSERT_TRUE(track) << track.error().message();
  ASSERT_TRUE(track->found);
  EXPECT_EQ(attrNumber(*track->result, "listenbrainz_listens"), 7);

  auto requests = fake.requests();
  // Two calls, two requests, recorded in the order of the calls.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/1/stats/release-group/" + std::string(kGroup));
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
  EXPECT_EQ(requests[1].target, "/1/stats/recording/" + std::string(kRecording));
}

// Inputs that are not looked up: no request, nothing found, no error.
TEST(ListenBrainzProviderTest, OutOfScopeInputsSendNothing) {
  // The prefix route answers whatever path is asked with a positive count. An input that wrongly
  // got through would thus come back as found, besides leaving a recorded request.
  FakeService fake({FakeRoute{.path = "/", .body = R"({"total_listen_count":5})", .prefix = true}},
                   testing::fakeListenBrainzOptions());
  auto provider = NewListenBrainzProvider({testing::useFakeListenBrainz(fake)});
  // The factory returns a plain Provider, so the filter has to be looked up as a capability of the
  // same object.
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  struct Case {
    std::string name;
    enrich::Input in;
  };
  // Kept out of the table because Enrich goes by the entity type alone; only WantsInput turns
  // another mode away.
  enrich::Input otherMode = album();
  otherMode.modeId = "movies";
  // The order matters, since the filter checks below pick cases by index. In the second case the
  // blank identifier comes first and hides the valid one behind it.
  const Case cases[] = {
      {"no identifier", musicInput("music.album", {})},
      {"first MusicBrainz identifier empty",
       musicInput("music.album",
               {heldID("musicbrainz", " "), heldID("musicbrainz.release_group", kGroup)})},
      {"path climbing identifier",
       musicInput("music.album", {heldID("musicbrainz.release_group", "../x")})},
      {"identifier with a slash",
       musicInput("music.track", {heldID("musicbrainz.recording", std::string(kRecording) + "/x")})},
      {"not a UUID", musicInput("music.track", {heldID("musicbrainz", "12345")})},
      {"album with only a recording",
       musicInput("music.album", {heldID("musicbrainz.recording", kRecording)})},
      {"artist", musicInput("music.artist", {heldID("musicbrainz", kGroup)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = provider->Enrich(base::Context::Background(), c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // Checked once after the loop, so it covers the whole table.
  EXPECT_TRUE(fake.requests().empty());

  // The filter: albums and tracks of music that hold their identifier.
  EXPECT_TRUE(filter->WantsInput(album()));
  // The general provider name "musicbrainz" is accepted for a track as well as the specific one.
  EXPECT_TRUE(filter->WantsInput(musicInput("music.track", {heldID("musicbrainz", kRecording)})));
  EXPECT_FALSE(filter->WantsInput(otherMode));
  // Indexes 1, 5 and 6 are the blank first identifier, the album with only a recording and the
  // artist. A case inserted before them shifts these numbers.
  EXPECT_FALSE(filter->WantsInput(cases[1].in));
  EXPECT_FALSE(filter->WantsInput(cases[5].in));
  EXPECT_FALSE(filter->WantsInput(cases[6].in));
  EXPECT_TRUE(provider->ForMode("music"));
  EXPECT_FALSE(provider->ForMode("movies"));
}

// Pins the ranking of the count members and the edge values. In the case with users in two places
// the payload has no total_user_count, so the top-level 2 is taken before the payload's user_count
// of 4, and the score is about 0.154.
TEST(ListenBrainzProviderTest, CountsOfTheAnswer) {
  struct Case {
    std::string name;
    std::string body;
    bool found;
    double listens;
    double users;
    double score;
  };
  const Case cases[] = {
      {"top-level listens only", R"({"total_listen_count":50})", true, 50, 0,
       std::log1p(50.0) / std::log1p(1e6)},
      {"payload listen_count when the total is 0",
       R"({"payload":{"total_listen_count":0,"listen_count":7}})", true, 7, 0,
       std::log1p(7.0) / std::log1p(1e6)},
      {"payload total first", R"({"payload":{"total_listen_count":3},"total_listen_count":9})",
       true, 3, 0, std::log1p(3.0) / std::log1p(1e6)},
      {"users from the top level, then the payload",
       R"({"payload":{"total_listen_count":10,"user_count":4},"total_user_count":2})", true, 10, 2,
       0.75 * std::log1p(10.0) / std::log1p(1e6) + 0.25 * std::log1p(2.0) / std::log1p(1e5)},
      {"millions clamp to 1", R"({"payload":{"total_listen_count":5000000}})", true, 5e6, 0, 1},
      {"listeners only", R"({"payload":{"user_count":5}})", true, 0, 5,
       0.25 * std::log1p(5.0) / std::log1p(1e5)},
      {"no counts", R"({"payload":{}})", false, 0, 0, 0},
      {"negative counts", R"({"total_listen_count":-4,"total_user_count":-1})", false, 0, 0, 0},
      {"null payload", R"({"payload":null})", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, because the cases all answer the same path with different bodies.
    FakeService fake({statsBody("release-group", kGroup, c.body)},
                     testing::fakeListenBrainzOptions());
    auto provider = NewListenBrainzProvider({testing::useFakeListenBrainz(fake)});
    auto got = provider->Enrich(base::Context::Background(), album());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->found, c.found);
    // An outcome that is not found has no counts to compare.
    if (!c.found) continue;
    EXPECT_EQ(attrNumber(*got->result, "listenbrainz_listens"), c.listens);
    EXPECT_EQ(attrNumber(*got->result, "listenbrainz_users"), c.users);
    EXPECT_DOUBLE_EQ(attrNumber(*got->result, "popularity"), c.score);
  }
}

// Covers the reference points and both ends of the range: 999 listens are halfway to a million on
// the logarithmic scale, a billion of each is cut to 1, and no counts at all give 0 rather than a
// division problem.
TEST(ListenBrainzProviderTest, NormalizePopularity) {
  EXPECT_DOUBLE_EQ(normalizePopularity(1e6, 0), 1);
  EXPECT_NEAR(normalizePopularity(999, 0), 0.5, 0.001);
  EXPECT_NEAR(normalizePopularity(10000, 100), 0.600, 0.001);
  EXPECT_NEAR(normalizePopularity(0, 5), 0.039, 0.001);
  EXPECT_NEAR(normalizePopularity(50, 0), 0.285, 0.001);
  EXPECT_DOUBLE_EQ(normalizePopularity(1e9, 1e9), 1);
  EXPECT_DOUBLE_EQ(normalizePopularity(0, 0), 0);
}

// A 404 is nothing found; every other failure is an error the job retries.
TEST(ListenBrainzProviderTest, AnswersThatAreNotCounts) {
  struct Case {
    std::string name;
    FakeRoute route;
    std::string wantError;  // empty: not found without error
  };
  // The padding alone is 1,048,576 bytes, exactly the limit; the JSON around it adds 10 more, so
  // the body is just too large.
  const std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"("})";
  const Case cases[] = {
      {"404", statsBody("release-group", kGroup, R"({"error":"no stats"})", 404), ""},
      {"429", statsBody("release-group", kGroup, "{}", 429), "listenbrainz http status 429"},
      {"500", statsBody("release-group", kGroup, "{}", 500), "listenbrainz http status 500"},
      {"too large", statsBody("release-group", kGroup, big), "listenbrainz response too large"},
      {"not JSON", statsBody("release-group", kGroup, "<html>"), "json:"},
      {"count of the wrong type",
       statsBody("release-group", kGroup, R"({"total_listen_count":"9"})"), "total_listen_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({c.route}, testing::fakeListenBrainzOptions());
    auto provider = NewListenBrainzProvider({testing::useFakeListenBrainz(fake)});
    auto got = provider->Enrich(base::Context::Background(), album());
    testing::expectNothingOrError(got, c.wantError);
    // Exactly one request even after a failure: the provider does not try again by itself.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// The request goes through the call's pacer, which sees the refusal.
TEST(ListenBrainzProviderTest, RequestsAreTakenThroughThePacer) {
  // The Retry-After value of 12 has to reach the pacer together with the status, as the event
  // "after 429 12" shows.
  FakeRoute refused = statsBody("release-group", kGroup, "{}", 429);
  refused.headers = {{"Retry-After", "12"}};
  FakeService fake({refused}, testing::fakeListenBrainzOptions());
  auto provider = NewListenBrainzProvider({testing::useFakeListenBrainz(fake)});
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, album());
  ASSERT_FALSE(got);
  // The pacer is asked before the request is sent and told the answer afterwards.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 429 12"}));

  // A pacer that refuses the slot: its error, and nothing sent.
  fake.clearRequests();
  // The record of requests was cleared just above, so the final check sees only what this second
  // call sends.
  auto refusing = enrich::WithRequestPacer(
      base::Context::Background(),
      std::make_shared<enrich::testing::RecordingPacer>(log, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refusing, album());
  ASSERT_FALSE(none);
  // The pacer's own error must stay recognisable after passing through Enrich.
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace orvane::musicproviders
