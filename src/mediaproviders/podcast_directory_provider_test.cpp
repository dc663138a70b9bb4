/*
 * Runs the provider against a loopback service and checks both the mapped result and the requests
 * that reached the service. The helpers build an input, a canned answer or an expected value, and
 * the tests pass them through a provider whose option points at the fake. Each test, and each case
 * of the tests that loop over answers, has a FakeService of its own, so a request count covers
 * just the calls made on that one. Answers come either from the search.json test file or from JSON
 * put together in place.
 */
#include "mediaproviders/podcast_directory_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "enrich/pacing.h"
#include "enrich/secure_client.h"
#include "enrich/testing/recording_pacer.h"
#include "httpclient/testing/fake_service.h"
#include "mediaproviders/testing/fake_podcast_directory.h"

namespace orvane::mediaproviders {
namespace {
namespace podcastdir_test {

using httpclient::testing::FakeRoute;
using httpclient::testing::FakeService;

// The default title is padded on purpose: the search is expected to carry "Night+Shift+Radio", so
// a test using the default also depends on the title being trimmed before it is sent and scored.
enrich::Input show(std::string title = " Night Shift Radio  ") {
  enrich::Input in;
  in.modeId = "podcasts";
  in.entityType = "podcasts.podcast";
  in.title = std::move(title);
  return in;
}

// Every search answered with body (status), whatever its query.
FakeRoute searchAnswer(std::string body, int status = 200) {
  FakeRoute route;
  route.path = "/search";
  route.body = std::move(body);
  route.status = status;
  return route;
}

// An empty list still gives a well-formed answer, with a resultCount of 0 and "results" as an
// empty array, which is how the "no results" case is made.
std::string resultsBody(const std::vector<base::JsonObject>& items) {
  base::JsonObject answer;
  answer["resultCount"] = static_cast<int64_t>(items.size());
  answer["results"] = base::JsonArray(items.begin(), items.end());
  return base::SerializeJson(base::JsonValue(std::move(answer)));
}

// An id of 0 stands for a show without an identifier; the member is still written, with the value
// 0, and not left out.
base::JsonObject item(int64_t id, std::string name) {
  base::JsonObject out;
  out["collectionId"] = id;
  out["collectionName"] = std::move(name);
  return out;
}

// One enrichment of in by a provider pointed at fake.
base::Result<enrich::Outcome> lookUp(const FakeService& fake, const enrich::Input& in) {
  // The temporary provider lives until the end of the full expression, so it outlasts the Enrich
  // call, and no provider state carries over from one lookup to the next.
  return NewPodcastDirectoryProvider({testing::useFakePodcastDirectory(fake)})
      ->Enrich(base::Context::Background(), in);
}

// ASSERT_FALSE leaves this helper alone, not the test that called it. A caller that goes on to
// read got.error() must therefore check got again itself.
void expectError(const base::Result<enrich::Outcome>& got, std::string_view want) {
  ASSERT_FALSE(got) << "no error; found " << got->found;
  EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
}

// The name is copied and not moved because it is needed twice, as the entity's name and as its
// "name" attribute; the other strings are used once and can be moved.
enrich::RelatedEntity related(std::string name, std::string type, std::string rel, std::string role,
                              bool reverse) {
  enrich::RelatedEntity e;
  e.name = name;
  e.entityType = std::move(type);
  e.relType = std::move(rel);
  e.role = std::move(role);
  e.source = "podcastdirectory";
  e.reverse = reverse;
  e.attrs["name"] = name;
  return e;
}

TEST(PodcastDirectoryProviderTest, FindsAShow) {
  FakeService fake({testing::podcastDirectorySearchRoute("Night Shift Radio", "search.json")},
                   testing::fakePodcastDirectoryOptions());
  auto provider = NewPodcastDirectoryProvider({testing::useFakePodcastDirectory(fake)});
  EXPECT_EQ(provider->ID(), "podcastdirectory");

  auto got = provider->Enrich(base::Context::Background(), show());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->found);

  // The exact name (80) beats the earlier show containing it (30); the
  // later show of the same name stays behind.
  const std::string view = "https://podcasts.apple.com/us/podcast/night-shift-radio/id7301?uo=4";
  enrich::Result want;
  want.genres = {"Comedy", "Podcasts"};
  // The one artist name yields three entries: the host among the people, a reversed host relation
  // and a forward network relation. The lists are compared in order, so the host relation must
  // come before the network.
  want.people = {{"Juno Pell", "host", "", "Apple Podcasts"}};
  want.related = {
      related("Juno Pell", "podcasts.host", "podcasts.hosts", "host", true),
      related("Juno Pell", "podcasts.network", "podcasts.in_network", "network", false)};
  want.attrs["feedUrl"] = "https://feeds.nightshift.example/rss";
  want.attrs["episodeCount"] = 212;
  want.attrs["latestReleaseDate"] = "2024-11-02T10:00:00Z";
  want.externalLinks = {{"Podcast feed", "https://feeds.nightshift.example/rss", "feed"},
                        {"Apple Podcasts", view, "applepodcasts"}};
  enrich::Art art;
  art.kind = std::string(core::kArtworkKindCover);
  art.path = "https://is1-ssl.mzstatic.com/image/thumb/Podcasts/600x600bb.jpg";
  art.caption = "Night Shift Radio";
  art.sourceLabel = "Apple Podcasts";
  want.artworkPaths = {art};
  core::ExternalID id;
  id.provider = "applepodcasts";
  id.externalId = "7301";
  id.url = view;
  want.externalIds = {id};
  // The JSON comparison shows both results as readable text when they differ; the next line
  // compares the structs themselves, so a difference the text does not show still fails.
  EXPECT_EQ(base::ToJSON(*got->result), base::ToJSON(want));
  EXPECT_EQ(*got->result, want);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The whole target is compared as one string, which fixes the order of the parameters (by name),
  // the limit of 8, and the encoding of spaces as plus signs.
  EXPECT_EQ(requests[0].target,
            "/search?entity=podcast&limit=8&media=podcast&term=Night+Shift+Radio");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].userAgent, enrich::kUserAgent);
}

TEST(PodcastDirectoryProviderTest, InputsOutOfScopeSendNothing) {
  // The answer holds an exact match, so an input that slipped past the filter would come back as
  // found as well as leave a recorded request.
  FakeService fake({searchAnswer(resultsBody({item(7, "Night Shift Radio")}))},
                   testing::fakePodcastDirectoryOptions());
  auto provider = NewPodcastDirectoryProvider({testing::useFakePodcastDirectory(fake)});
  const auto* filter = enrich::CapabilityOf<enrich::InputFilter>(*provider);
  ASSERT_NE(filter, nullptr);

  enrich::Input otherMode = show();
  otherMode.modeId = "audiobooks";
  enrich::Input episode = show();
  episode.entityType = "podcasts.episode";
  const std::pair<std::string, enrich::Input> cases[] = {
      {"blank title", show("  ")},
      {"other mode", otherMode},
      {"other entity type", episode},
  };
  // Each input differs from the accepted show() in one field, so a refusal can be put down to that
  // field. Enrich must refuse it as well, with a successful "not found" and not an error.
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(filter->WantsInput(in));
    auto got = provider->Enrich(base::Context::Background(), in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }
  // The fake is shared by the three cases, so this one check after the loop covers them all.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(filter->WantsInput(show()));

  EXPECT_TRUE(provider->ForMode("podcasts"));
  EXPECT_FALSE(provider->ForMode("audiobooks"));
  // The class implements Provider and InputFilter alone; asking for another capability must give
  // null, and adding such a base class would fail here.
  EXPECT_EQ(enrich::CapabilityOf<enrich::ExactMetadataProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::RateLimitedProvider>(*provider), nullptr);
  EXPECT_EQ(enrich::CapabilityOf<enrich::VersionedProvider>(*provider), nullptr);
}

TEST(PodcastDirectoryProviderTest, ChoosesTheShowByTitle) {
  struct Case {
    std::string name;
    std::vector<base::JsonObject> items;
    int64_t want;  // 0: not found
  };
  // Scores are against "Night Shift Radio". In the first case the names score 30, 30 and 80, so
  // the third wins although its case and punctuation differ. A show with id 0 does not hold its
  // place: with scores of 80 (id 0) and then 30, the second is chosen. "Day Shift" takes that
  // place too, but stays under the minimum of 20, so nothing is found.
  const Case cases[] = {
      {"exact name over earlier containing ones",
       {item(1, "Night Shift Radio Hour"), item(2, "The Night Shift Radio Show"),
        item(3, "night-shift: RADIO!")},
       3},
      {"a containing name alone", {item(1, "Night Shift Radio Hour")}, 1},
      {"the first of equal scores",
       {item(1, "Night Shift Radio"), item(2, "Night Shift Radio")},
       1},
      {"a name that does not contain the title", {item(1, "Night Shift")}, 0},
      {"the chosen show without an identifier", {item(0, "Night Shift Radio")}, 0},
      {"any show replaces one without an identifier",
       {item(0, "Night Shift Radio"), item(2, "Night Shift Radio Hour")},
       2},
      {"a low score after one without an identifier is still too low",
       {item(0, "Night Shift Radio"), item(2, "Day Shift")},
       0},
      {"no results", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({searchAnswer(resultsBody(c.items))}, testing::fakePodcastDirectoryOptions());
    auto got = lookUp(fake, show());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fake.requests().size(), 1u);
    // This has to be an ASSERT: the lines below read got->result, which is only meaningful when a
    // show was found.
    ASSERT_EQ(got->found, c.want != 0);
    if (c.want == 0) continue;
    ASSERT_EQ(got->result->externalIds.size(), 1u);
    // The identifier arrives as a JSON number and leaves as decimal text.
    EXPECT_EQ(got->result->externalIds[0].externalId, std::to_string(c.want));
  }
}

// The members of the chosen show, each alone.
TEST(PodcastDirectoryProviderTest, MapsTheShowMembers) {
  struct Case {
    std::string name;
    // Spliced in after a comma and before the closing brace, so it must not be empty and must have
    // no comma at either end.
    std::string members;  // JSON members after the identifier and name
    // Returns nothing, as the ASSERT macros require; a failed one ends this check only, and the
    // loop goes on to the next case.
    std::function<void(const enrich::Result&)> check;
  };
  // Two entries use the R"j( form because their text contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  const Case cases[] = {
      {"genres cleaned, the primary first",
       R"("primaryGenreName":"Comedy","genres":["Comedy","comedy ","Podcasts"," "])",
       [](const enrich::Result& r) {
         // Five values go in, the primary "Comedy" and then the four of the list. The repeated
         // "Comedy" and "comedy " count as duplicates once trimmed and compared without case, and
         // the blank is dropped, leaving two.
         EXPECT_EQ(r.genres, (std::vector<std::string>{"Comedy", "Podcasts"}));
       }},
      {"the 100-pixel cover when the large one is blank",
       R"("artworkUrl600":"  ","artworkUrl100":" https://img.example/100.jpg ")",
       [](const enrich::Result& r) {
         ASSERT_EQ(r.artworkPaths.size(), 1u);
         // The address is trimmed, while the caption below keeps the spaces of the show's name as
         // received.
         EXPECT_EQ(r.artworkPaths[0].path, "https://img.example/100.jpg");
         EXPECT_EQ(r.artworkPaths[0].caption, " Night Shift Radio ");
       }},
      {"no cover of another scheme",
       R"j("artworkUrl600":"javascript:alert(1)","artworkUrl100":"file:///etc/passwd")j",
       [](const enrich::Result& r) { EXPECT_TRUE(r.artworkPaths.empty()); }},
      {"a web cover after one of another scheme",
       R"("artworkUrl600":"/etc/passwd","artworkUrl100":"https://img.example/100.jpg")",
       [](const enrich::Result& r) {
         ASSERT_EQ(r.artworkPaths.size(), 1u);
         EXPECT_EQ(r.artworkPaths[0].path, "https://img.example/100.jpg");
       }},
      {"no episode count of 0; dates and feeds as received",
       R"("trackCount":0,"releaseDate":" soon ","feedUrl":"HTTP://Feeds.example/A B")",
       [](const enrich::Result& r) {
         // The whole map is compared, so an "episodeCount" of 0 would show up as an extra member.
         // The upper-case "HTTP" scheme is accepted, and the address keeps its spelling.
         base::JsonObject want;
         want["latestReleaseDate"] = " soon ";
         want["feedUrl"] = "HTTP://Feeds.example/A B";
         EXPECT_EQ(r.attrs, want);
         EXPECT_EQ(r.externalLinks, (std::vector<enrich::ExternalLink>{
                                        {"Podcast feed", "HTTP://Feeds.example/A B", "feed"}}));
       }},
      {"no host without an artist", R"("artistName":"","trackCount":3)",
       [](const enrich::Result& r) {
         // An empty artist removes the person and both relations together, but leaves the episode
         // count alone.
         EXPECT_TRUE(r.people.empty());
         EXPECT_TRUE(r.related.empty());
         EXPECT_EQ(r.attrs.at("episodeCount"), base::JsonValue(3));
       }},
      {"the artist as received", R"("artistName":" Juno Pell ")",
       [](const enrich::Result& r) {
         ASSERT_EQ(r.people.size(), 1u);
         EXPECT_EQ(r.people[0].name, " Juno Pell ");
         ASSERT_EQ(r.related.size(), 2u);
         EXPECT_EQ(r.related[1].name, " Juno Pell ");
       }},
      {"a feed of another scheme is dropped", R"j("feedUrl":"javascript:fetch('//evil.example')")j",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.attrs.empty());
         EXPECT_TRUE(r.externalLinks.empty());
         // Searching the serialised result catches the address in whatever field it might have
         // ended up, not just the two checked above.
         EXPECT_EQ(base::ToJSON(r).find("evil"), std::string::npos);
       }},
      {"a show page of another scheme is dropped",
       R"("collectionViewUrl":"ftp://evil.example/show")",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.externalLinks.empty());
         ASSERT_EQ(r.externalIds.size(), 1u);
         // Only the address is dropped; the identifier itself stays and the show is still found.
         EXPECT_EQ(r.externalIds[0].externalId, "7");
         EXPECT_TRUE(r.externalIds[0].url.empty());
         EXPECT_EQ(base::ToJSON(r).find("evil"), std::string::npos);
       }},
      {"nothing but the identifier: no attribute map",
       R"("feedUrl":"","releaseDate":"","genres":[])",
       [](const enrich::Result& r) {
         EXPECT_TRUE(r.attrs.empty());
         EXPECT_TRUE(r.genres.empty());
         ASSERT_EQ(r.externalIds.size(), 1u);
         EXPECT_TRUE(r.externalIds[0].url.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(
        {searchAnswer(R"({"results":[{"collectionId":7,"collectionName":" Night Shift Radio ",)" +
                      c.members + "}]}")},
        testing::fakePodcastDirectoryOptions());
    auto got = lookUp(fake, show());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->found);
    c.check(*got->result);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Every failure of the search is an error, never a miss, and names no
// address.
TEST(PodcastDirectoryProviderTest, FailedSearchesAreErrors) {
  const std::string prefix = R"({"results":[],"pad":")";
  const std::string suffix = R"("})";
  // The prefix takes 21 bytes and the suffix 2, so the padding is 1048576 - 23 = 1048553
  // characters and the body lands exactly on the limit.
  const std::size_t padding = (1u << 20) - prefix.size() - suffix.size();
  const std::string exact = prefix + std::string(padding, 'x') + suffix;
  ASSERT_EQ(exact.size(), 1048576u);
  // One more padding character makes 1048577 bytes, still valid JSON, so size alone can be the
  // reason it fails.
  const std::string over = prefix + std::string(padding + 1, 'x') + suffix;

  // A body of exactly 1 MiB is read and decoded.
  {
    FakeService fake({searchAnswer(exact)}, testing::fakePodcastDirectoryOptions());
    auto got = lookUp(fake, show());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->found);
  }

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string wantError;
  };
  // wantError is a part of the message, not all of it. The status cases carry a valid "{}" body,
  // so the status is what fails them; the wrongly typed members answer 200, and their message must
  // name the member.
  const Case cases[] = {
      {"404", "{}", 404, "podcast directory http status 404"},
      {"500", "{}", 500, "podcast directory http status 500"},
      {"403", "{}", 403, "podcast directory http status 403"},
      {"one byte over 1 MiB", over, 200, "podcast directory response too large"},
      {"not JSON", "<html>busy</html>", 200, "json:"},
      {"answer not an object", R"([{"collectionId":7}])", 200, "not an object"},
      {"results not a list", R"({"results":{"collectionId":7}})", 200, "results"},
      {"identifier as text", R"({"results":[{"collectionId":"7"}]})", 200, "collectionId"},
      {"genres as text", R"({"results":[{"collectionId":7,"genres":"Comedy"}]})", 200, "genres"},
      {"feed as number", R"({"results":[{"collectionId":7,"feedUrl":1}]})", 200, "feedUrl"},
      {"episode count as fraction", R"({"results":[{"collectionId":7,"trackCount":2.5}]})", 200,
       "trackCount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake({searchAnswer(c.body, c.status)}, testing::fakePodcastDirectoryOptions());
    auto got = lookUp(fake, show());
    expectError(got, c.wantError);
    // Without an error there is nothing to read below; expectError has already recorded the
    // failure.
    if (got) continue;
    EXPECT_EQ(got.error().message().find(fake.origin()), std::string::npos);
    EXPECT_EQ(got.error().message().find("/search"), std::string::npos);
  }
}

TEST(PodcastDirectoryProviderTest, TheRequestGoesThroughThePacerAndTheContext) {
  FakeService fake({testing::podcastDirectorySearchRoute("Night Shift Radio", "search.json")},
                   testing::fakePodcastDirectoryOptions());
  auto provider = NewPodcastDirectoryProvider({testing::useFakePodcastDirectory(fake)});
  enrich::testing::EventLog log;
  auto ctx = enrich::WithRequestPacer(base::Context::Background(),
                                      std::make_shared<enrich::testing::RecordingPacer>(log));
  auto got = provider->Enrich(ctx, show());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->found);
  // One "before" and one "after" mean the pacer was asked once for the single request and was told
  // its status, 200.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"before", "after 200 "}));

  // A pacer that refuses the slot: its error, and nothing sent.
  fake.clearRequests();
  enrich::testing::EventLog refusedLog;
  auto refusing = enrich::WithRequestPacer(base::Context::Background(),
                                           std::make_shared<enrich::testing::RecordingPacer>(
                                               refusedLog, enrich::kErrPaceBeyondDeadline));
  auto none = provider->Enrich(refusing, show());
  ASSERT_FALSE(none);
  // The pacer's own error must still be recognisable to the caller, so it is matched by identity
  // and not by its text.
  EXPECT_TRUE(base::Is(none.error(), enrich::kErrPaceBeyondDeadline));

  // An ended context fails through the request itself.
  auto ended = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the provider never sees this context alive.
  ended.cancel();
  auto cancelled = provider->Enrich(ended.ctx, show());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled)) << cancelled.error().message();
  // Covers both the refused and the cancelled call, since the requests of the first lookup were
  // cleared before them.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace podcastdir_test
}  // namespace
}  // namespace orvane::mediaproviders
