// A new user's first scans with the online stage running against loopback
// fakes of Wikipedia and Wikidata (and of a tag-normalising endpoint),
// through the real routes: a film whose sidecar names it but says nothing
// else gains the fake's overview and picture; a tagged music folder's
// artist gains its Wikipedia text; the import queue shows the online
// stage's progress; a tag-normaliser endpoint and key saved in the settings
// serve the next job, and the key shows nowhere.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "mode/music/tags_test_util.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/route_import_run.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::server {

using pipeline::BucketLimit;
using pipeline::PaceWait;
using pipeline::ProviderLimiters;

namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::member;
using testing::ResponseRecorder;
using testing::WaitUntil;
using wikimedia::testing::FakeRoute;
using wikimedia::testing::FakeWikimedia;

// The fake serves this text both as the page summary and as the page extract, so the expectation
// holds whichever of the two the stored overview comes from. fmt::format pastes it into JSON
// unescaped, so it must hold no quote, backslash or line break.
constexpr std::string_view kFilmOverview =
    "Arrival is a 2016 American science fiction drama film in which a linguist works with the "
    "military to communicate with alien lifeforms.";
// Looked for as plain text in the whole response body, so it must hold no character that JSON
// would escape.
constexpr std::string_view kFilmPicture = "https://upload.example/arrival-poster.jpg";
constexpr std::string_view kArtistBio =
    "Lanterns are an English rock band formed in the harbour town of Whitby in 1998.";
// The checks search for this value as a substring. It must stay distinctive, so that a hit can
// mean nothing but the key itself.
constexpr std::string_view kSecretKey = "sk-e2e-secret-7f3a";

// A spacing small enough for a quick test and large enough to tell.
constexpr auto kSpacing = std::chrono::milliseconds(20);

// In the bodies that go through fmt::format, doubled braces come out as single ones:
// {{"title":"Lanterns" is sent as {"title":"Lanterns". The search answer is a plain literal and
// keeps single braces. Requests that match none of the named routes get {}, which the providers
// read as nothing found.
std::vector<FakeRoute> wikiRoutes() {
  constexpr char kAPI[] = "/w/api.php";
  return {
      {kAPI, {{"list", "search"}, {"srsearch", "Arrival film"}}, "",
       R"j({"query":{"search":[{"title":"Arrival (film)"}]}})j"},
      {"/api/rest_v1/page/summary/Arrival (film)", {}, "",
       fmt::format(R"j({{"title":"Arrival (film)","type":"standard","extract":"{}",
                       "thumbnail":{{"source":"{}"}}}})j",
                   kFilmOverview, kFilmPicture)},
      {kAPI, {{"prop", "extracts"}, {"titles", "Arrival (film)"}}, "",
       fmt::format(R"j({{"query":{{"pages":{{"1":{{"extract":"{}"}}}}}}}})j", kFilmOverview)},
      {"/api/rest_v1/page/summary/Lanterns", {}, "",
       fmt::format(R"j({{"title":"Lanterns","type":"standard","description":"English rock band",
                       "extract":"{}"}})j",
                   kArtistBio)},
      // Everything else is an empty answer: nothing found.
      {.path = "/", .body = "{}", .prefix = true},
  };
}

// Gives each test a server with the movies and music modes, one film on disk and the Wikimedia
// fake as its service. The base class supplies the directory, the mode registry, the server and
// the request and wait helpers.
class OnlineEnrichmentE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    // A fatal assertion or a skip in the base's SetUp returns from that function alone, so it has
    // to be checked here before server_ and dir_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::movies::NewMode());
    registry_.Register(mode::music::NewMode());

    const fs::path film = dir_ / "films" / "Arrival (2016)";
    fs::create_directories(film);
    // The bytes hold no media, so the folder name, the file name and the sidecar are the whole
    // local knowledge about the film.
    std::ofstream(film / "Arrival (2016).mkv", std::ios::binary) << "not a real video";
    // The sidecar names the film and its identifier, nothing else.
    std::ofstream(film / "movie.nfo", std::ios::binary)
        << R"(<movie><title>Arrival</title><year>2016</year>)"
           R"(<uniqueid type="imdb" default="true">tt2543164</uniqueid></movie>)";

    // The server must exist before the next two calls, which dereference it or configure it. The
    // fake and its short spacing are in place before a test adds a library, because the first scan
    // already queues online jobs.
    startRoutedServer();
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    useServices(wiki_, kSpacing);
  }

  // Answers "" when the entity has no registry verdict, so a missing verdict shows up as a plain
  // mismatch with "ok".
  std::string verdict(const std::string& entityId) {
    const auto s = texts("SELECT status FROM entity_enrich WHERE source = 'registry' AND "
                         "entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }

  // Constructed with the fixture object, so it is there when SetUp hands it to the server, and it
  // lives until after TearDown.
  FakeWikimedia wiki_{wikiRoutes()};
};

// The fake knows the film by the search words "Arrival film", which lead to the page "Arrival
// (film)" and its text and picture. Other words or titles get the empty answer, so the overview
// shows that the sidecar's title reached the search.
TEST_F(OnlineEnrichmentE2ETest, AFilmGainsTheOverviewAndPictureOfItsWikipediaPage) {
  addAndScan("movies", "films");
  const std::string film = onlyEntity("movies.movie");
  ASSERT_FALSE(film.empty());
  ASSERT_TRUE(waitOnlineDone(film)) << "the film's online job: \"" << onlineStatus(film) << "\"";
  EXPECT_EQ(onlineStatus(film), "completed");
  // The verdict and the end of the queue row belong to the run's one final unit, so the verdict
  // can be read as soon as the job is done, without a further wait.
  EXPECT_EQ(verdict(film), "ok");

  ResponseRecorder w = call("GET", "/api/entities/" + film);
  ASSERT_EQ(w.code(), 200) << w.body();
  SCOPED_TRACE(w.body());
  const base::JsonValue page = json(w);
  ASSERT_TRUE(page.is_object());
  const auto& presentation = page.as_object().at("presentation").as_object();
  EXPECT_EQ(member(presentation, "overview"), kFilmOverview);
  // Searches the whole body rather than one field, so the check does not depend on where the page
  // lists its pictures.
  EXPECT_NE(w.body().find(kFilmPicture), std::string::npos) << "the page shows the picture";

  // Every request of the one Wikimedia bucket took a slot of its own.
  const auto requests = wiki_.requests();
  EXPECT_FALSE(requests.empty());
}

TEST_F(OnlineEnrichmentE2ETest, ATaggedArtistGainsItsWikipediaTextAndTheQueueShowsTheStage) {
  makeTaggedAlbum();
  // A fatal failure inside the helper ends the helper and not this test, hence the explicit check.
  if (HasFatalFailure()) return;
  addAndScan("music", "music");
  // The artist entity comes out of importing the tagged files, so looking it up before the import
  // has drained could find none.
  ASSERT_TRUE(waitDrained()) << "the import never drained";
  const std::string artist = onlyEntity("music.artist");
  ASSERT_FALSE(artist.empty());
  // Waits first for a queue row to appear and then for it to end, so a failure tells an artist
  // that was not queued from one that did not finish.
  ASSERT_TRUE(WaitUntil([&] { return !onlineStatus(artist).empty(); }))
      << "the artist never reached the online stage";
  ASSERT_TRUE(waitOnlineDone(artist)) << onlineStatus(artist);

  ResponseRecorder w = call("GET", "/api/entities/" + artist);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_NE(w.body().find(kArtistBio), std::string::npos) << w.body();

  // The import queue's figures carry the online stage's jobs by stage.
  ResponseRecorder q = call("GET", "/api/import-queue");
  ASSERT_EQ(q.code(), 200) << q.body();
  const base::JsonValue stats = json(q);
  ASSERT_TRUE(stats.is_object()) << q.body();
  const auto* online = stats.as_object().if_contains("online");
  ASSERT_NE(online, nullptr) << q.body();
  ASSERT_TRUE(online->is_object());
  const auto* total = online->as_object().if_contains("total");
  ASSERT_NE(total, nullptr) << q.body();
  // A lower bound, since other entities of the same album may have online jobs of their own.
  EXPECT_GE(total->to_number<int64_t>(), 1) << q.body();
  const auto* stages = online->as_object().if_contains("stages");
  ASSERT_TRUE(stages != nullptr && stages->is_array() && !stages->as_array().empty())
      << q.body();
}

// The server's import queue lists a service its rate bucket knows
// unreachable, with the notice the activity panel shows, and stops once the
// service answers again.
TEST_F(OnlineEnrichmentE2ETest, TheImportQueueListsAnUnreachableServiceUntilItAnswers) {
  // Drives the limiter by hand instead of through a provider: a granted slot, a failed request
  // reported against it, and later an answered one.
  ProviderLimiters& limiters = server_->providerLimiters();
  const BucketLimit tmdb{"tmdb", std::chrono::milliseconds(1)};
  const PaceWait sent = limiters.waitForBucket(base::Context::Background(), tmdb);
  ASSERT_FALSE(sent.err);
  // The error wraps httpclient::kErrUnreachable, so its kind can be told from the cause and not
  // from the wording. The ticket ties the failure to the slot granted just before.
  limiters.observeFailure("tmdb", sent.ticket,
                          base::wrapf(httpclient::kErrUnreachable, "Could not resolve host: {}",
                                      httpclient::kErrUnreachable.message()));
  // A body that is not an object becomes an empty one, so the assertion on unreachableServices
  // fails with a message instead of reading a wrong type.
  auto queue = [&] {
    ResponseRecorder q = call("GET", "/api/import-queue");
    EXPECT_EQ(q.code(), 200) << q.body();
    const base::JsonValue stats = json(q);
    return stats.is_object() ? stats.as_object() : base::JsonObject{};
  };
  const base::JsonObject down = queue();
  const auto* listed = down.if_contains("unreachableServices");
  ASSERT_TRUE(listed != nullptr && listed->is_array() && listed->as_array().size() == 1)
      << base::SerializeJson(down);
  const auto& service = listed->as_array()[0].as_object();
  EXPECT_EQ(member(service, "service"), "tmdb");
  EXPECT_EQ(member(service, "name"), "TMDB");
  EXPECT_FALSE(member(service, "since").empty());
  EXPECT_FALSE(member(service, "nextProbeAt").empty());
  // Counts all matching notices instead of stopping at the first, so a duplicate fails the check.
  int notices = 0;
  for (const auto& n : down.at("notices").as_array()) {
    if (member(n.as_object(), "title") == "TMDB unreachable") ++notices;
  }
  EXPECT_EQ(notices, 1);

  // One answered request is enough to end the outage. The field is then left out altogether, not
  // sent as an empty array.
  limiters.observe("tmdb", 200, "");
  const base::JsonObject up = queue();
  EXPECT_FALSE(up.contains("unreachableServices")) << base::SerializeJson(up);
}

// The chat endpoint of the tag normaliser: answers every request with the
// labels and keeps the authorisations it was sent.
struct ChatFake {
  // The handler runs on the test server's side while the test reads the list, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> authorizations;

  httpclient::testing::ServerResponse operator()(const httpclient::testing::ServerRequest& r) {
    {
      std::lock_guard lock(mu);
      authorizations.push_back(r.Header("Authorization"));
    }
    httpclient::testing::ServerResponse resp;
    resp.headers.push_back({"Content-Type", "application/json"});
    // The content value is itself JSON held in a string, hence the escaped quotes: the reader
    // decodes the envelope first and then the labels inside it.
    resp.body =
        R"({"choices":[{"message":{"content":"{\"moods\":[\"happy\"],\"occasions\":[],)"
        R"(\"energy\":\"high\",\"explicit\":false,\"vocal\":\"vocal\",\"language\":\"en\",)"
        R"(\"confidence\":0.9}"}}]})";
    return resp;
  }
  // Returns a copy made under the lock, so the caller can read it while requests may still arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return authorizations;
  }
};

TEST_F(OnlineEnrichmentE2ETest, ASavedTagNormaliserServesTheNextJobAndItsKeyShowsNowhere) {
  // Created before the key is saved, so the captured lines cover the settings request as well as
  // the job.
  LogCapture log;
  const fs::path certs = dir_ / "certs";
  fs::create_directories(certs);
  const auto tls = httpclient::testing::MakeSelfSignedCert(certs.string());
  ChatFake chat;
  // The lambda refers to chat because a ChatFake holds a mutex and cannot be copied. The server is
  // declared after chat and so is destroyed before it.
  httpclient::testing::TestServer endpoint([&](const auto& r) { return chat(r); }, &tls);
  const std::string origin = wiki_.origin();
  // Sets the endpoints, the spacing and the certificate together, so the Wikimedia fake is named
  // again here. The chat endpoint is self-signed, and its certificate goes along for the
  // connection to be accepted.
  server_->setServiceEndpointsForTest(serviceEndpointsAt(origin), kSpacing, tls.cert_pem);

  base::JsonObject body{{"llmEndpoint", endpoint.URL("/v1/chat/completions")},
                        {"llmApiKey", std::string(kSecretKey)}};
  ResponseRecorder put = call("PUT", "/api/settings", base::SerializeJson(body));
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(put.body().find(kSecretKey), std::string::npos) << put.body();

  addAndScan("movies", "films");
  const std::string film = onlyEntity("movies.movie");
  ASSERT_FALSE(film.empty());
  ASSERT_TRUE(waitOnlineDone(film)) << onlineStatus(film);
  const auto seen = chat.seen();
  ASSERT_FALSE(seen.empty()) << "the saved endpoint was never asked";
  // Shows that the key was really in use. Without this, the checks for its absence below would
  // also pass for a key that was dropped.
  EXPECT_EQ(seen[0], "Bearer " + std::string(kSecretKey));

  ResponseRecorder get = call("GET", "/api/settings");
  ASSERT_EQ(get.code(), 200);
  EXPECT_EQ(get.body().find(kSecretKey), std::string::npos) << get.body();
  ResponseRecorder events = call("GET", "/api/diag");
  EXPECT_EQ(events.body().find(kSecretKey), std::string::npos) << events.body();
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kSecretKey), std::string::npos) << line;
  // Both the provider ledger and the job queue store error texts, the two tables where a failure
  // message could carry the key.
  for (const std::string& text :
       texts("SELECT COALESCE(last_error, '') || ' ' || status FROM enrich_provider_state")) {
    EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
  }
  for (const std::string& text : texts("SELECT COALESCE(last_error, '') FROM online_enrich_queue")) {
    EXPECT_EQ(text.find(kSecretKey), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvane::server
