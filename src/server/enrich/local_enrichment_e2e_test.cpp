// A new user's first hour, through the real routes: a films folder with one
// film and its movie.nfo and a series folder with a tvshow.nfo and one
// episode become libraries, are scanned with import workers running, and the
// film's page then shows what its sidecar says; the owner re-enriches the
// library by force and queues the people without a photo.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "mode/movies/movies.h"
#include "mode/tv/tv.h"
#include "server/live/live_hub.h"
#include "server/testing/console.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/route_import_run.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::WaitUntil;
using testing::HubPhase;
using testing::member;
using testing::strings;

// What the film's sidecar says. Its title is also the one the file's name
// gives (a film's sidecar never renames it: only an episode's title is
// taken from a provider); everything else the page shows can only come
// from the sidecar.
constexpr std::string_view kFilmTitle = "Arrival";
constexpr std::string_view kFilmPlot =
    "A linguist is recruited by the military to talk with the visitors whose ships have "
    "landed around the world.";
constexpr std::string_view kFilmIMDb = "tt2543164";
constexpr std::string_view kFilmActor = "Amy Adams";
constexpr std::string_view kFilmCharacter = "Louise Banks";
constexpr std::string_view kFilmDirector = "Denis Villeneuve";

std::string filmSidecar() {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<movie>
  <title>{}</title>
  <year>2016</year>
  <plot>{}</plot>
  <genre>Science Fiction</genre>
  <genre>Drama</genre>
  <actor><name>{}</name><role>{}</role><order>0</order></actor>
  <director>{}</director>
  <uniqueid type="imdb" default="true">{}</uniqueid>
</movie>
)",
                     kFilmTitle, kFilmPlot, kFilmActor, kFilmCharacter, kFilmDirector, kFilmIMDb);
}

constexpr std::string_view kShowSidecar = R"(<?xml version="1.0" encoding="UTF-8"?>
<tvshow>
  <title>Harbor Lights</title>
  <plot>A lighthouse keeper's family through the seasons of a small harbour town.</plot>
  <genre>Drama</genre>
</tvshow>
)";

class LocalEnrichmentE2ETest : public testing::RouteImportRunTest {
 protected:
  void SetUp() override {
    RouteImportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    registry_.Register(mode::movies::NewMode());
    registry_.Register(mode::tv::NewMode());

    const fs::path film = dir_ / "films" / "Arrival (2016)";
    fs::create_directories(film);
    std::ofstream(film / "Arrival (2016).mkv", std::ios::binary) << "not a real video";
    std::ofstream(film / "movie.nfo", std::ios::binary) << filmSidecar();

    const fs::path show = dir_ / "series" / "Harbor Lights";
    fs::create_directories(show / "Season 01");
    std::ofstream(show / "tvshow.nfo", std::ios::binary) << kShowSidecar;
    std::ofstream(show / "Season 01" / "Harbor Lights - S01E01 - Pilot.mkv", std::ios::binary)
        << "not a real video";

    startServer(&phases_);
    // The start-up maintenance force-queues the catalogue's incomplete
    // entities 2 s in; a re-run of the film's job at a moment of its own
    // choosing would race the re-enrichment's reset.
    LibraryScanTestPeer::stopScheduledTasks(*server_);
    handler_ = testing::AsConsole(server_->Handler());
  }

  // The status of the entity's enrichment job, "" while it has none.
  std::string jobStatus(const std::string& entityId) {
    const auto s = texts("SELECT status FROM enrich_queue WHERE entity_id = '" + entityId + "'");
    return s.empty() ? "" : s[0];
  }

  bool waitJobCompleted(const std::string& entityId) {
    return WaitUntil([&] { return jobStatus(entityId) == "completed"; });
  }

  // The film library scanned and its film's enrichment job completed; the
  // film's id, or "" (with the failure added) when the job never completed.
  std::string enrichedFilm() {
    films_ = addAndScan("movies", "films");
    const std::string film = onlyEntity("movies.movie");
    if (film.empty()) return "";
    if (!waitJobCompleted(film)) {
      ADD_FAILURE() << "the film's job: \"" << jobStatus(film) << "\"";
      return "";
    }
    return film;
  }

  std::string films_;
};

TEST_F(LocalEnrichmentE2ETest, AScannedFilmShowsWhatItsSidecarSays) {
  const std::string film = enrichedFilm();
  ASSERT_FALSE(film.empty());
  addAndScan("tv", "series");
  const std::string episode = onlyEntity("tv.episode");
  EXPECT_TRUE(waitJobCompleted(episode)) << "the episode's job: \"" << jobStatus(episode) << "\"";

  ResponseRecorder w = call("GET", "/api/entities/" + film);
  ASSERT_EQ(w.code(), 200) << w.body();
  SCOPED_TRACE(w.body());
  const base::JsonValue page = json(w);
  ASSERT_TRUE(page.is_object());
  const auto& o = page.as_object();
  const auto& entity = o.at("entity").as_object();
  const auto& presentation = o.at("presentation").as_object();
  EXPECT_EQ(member(presentation, "title"), kFilmTitle);
  EXPECT_EQ(member(entity, "description"), kFilmPlot);
  EXPECT_EQ(member(presentation, "overview"), kFilmPlot);

  const auto genres = strings(presentation.if_contains("genres"));
  for (const char* genre : {"Science Fiction", "Drama"}) {
    EXPECT_NE(std::find(genres.begin(), genres.end(), genre), genres.end()) << genre;
  }

  // The cast with the actor's part, and the director.
  bool actor = false, director = false;
  if (const auto* people = presentation.if_contains("people"); people && people->is_array()) {
    for (const auto& item : people->as_array()) {
      if (!item.is_object()) continue;
      const auto& p = item.as_object();
      const std::string name = member(p, "name");
      const std::string part = member(p, "character") + " " + member(p, "role");
      if (name == kFilmActor && part.find(kFilmCharacter) != std::string::npos) actor = true;
      if (name == kFilmDirector) director = true;
    }
  }
  EXPECT_TRUE(actor) << kFilmActor << " as " << kFilmCharacter;
  EXPECT_TRUE(director) << kFilmDirector;

  bool imdb = false;
  for (const auto& item : o.at("externalIds").as_array()) {
    const auto& id = item.as_object();
    if (member(id, "provider") == "imdb" && member(id, "externalId") == kFilmIMDb) imdb = true;
  }
  EXPECT_TRUE(imdb) << "imdb " << kFilmIMDb;

  // The page does not show the identity lock; the catalogue keeps it.
  EXPECT_EQ(texts("SELECT source FROM identity_locks WHERE entity_id = '" + film + "'"),
            std::vector<std::string>{"nfo"});
}

TEST_F(LocalEnrichmentE2ETest, AForcedReEnrichmentQueuesTheLibraryAgain) {
  LogCapture log;
  const std::string film = enrichedFilm();
  ASSERT_FALSE(film.empty());

  ResponseRecorder w = call("POST", "/api/libraries/" + films_ + "/enrich?force=1");
  ASSERT_EQ(w.code(), 202) << w.body();
  auto logged = [&](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.find(R"("kind":")" + std::string(kind) + R"(")") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  // The run ends with one of the two events.
  ASSERT_TRUE(WaitUntil(
      [&] { return !logged("reenrich_done").empty() || !logged("reenrich_error").empty(); }));
  ASSERT_EQ(logged("reenrich_done").size(), 1u)
      << ::testing::PrintToString(logged("reenrich_error"));
  // The run's "queued" record counts the one film (a request that waits in
  // the hub is also "queued", with nothing found).
  std::vector<HubPhase> queued = phases_.of(films_, "queued");
  std::erase_if(queued, [](const HubPhase& p) { return p.found == 0; });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].found, 1);
  // The completed job was put back for a forced run, and runs again.
  const auto resets = logged("enrich_reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_NE(resets[0].find(R"("jobs":1)"), std::string::npos) << resets[0];
  EXPECT_TRUE(waitJobCompleted(film)) << "the film's job: \"" << jobStatus(film) << "\"";
}

TEST_F(LocalEnrichmentE2ETest, TheBackfillQueuesThePeopleWithoutAPhoto) {
  ASSERT_FALSE(enrichedFilm().empty());
  // The film's credits made its people; none has a photo.
  const auto people = texts(
      "SELECT id FROM entities WHERE type LIKE '%.actor' OR type LIKE '%.director' OR "
      "type LIKE '%.writer' OR type LIKE '%.composer' OR type LIKE '%.cinematographer' OR "
      "type LIKE '%.producer'");
  ASSERT_GE(people.size(), 2u) << "the actor and the director";
  const std::string n = std::to_string(people.size());

  struct Case {
    const char* query;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"?scope=people", 202, R"({"scope":"people","queued":)" + n + "}"},
      {"?scope=PEOPLE", 202, R"({"scope":"PEOPLE","queued":)" + n + "}"},
      {"?scope=%20people%20", 202, R"({"scope":"people","queued":)" + n + "}"},
      {"?scope=artists", 400, R"({"error":"unknown enrich backfill scope \"artists\""})"},
      {"", 400, R"({"error":"scope required"})"},
      {"?scope=%20", 400, R"({"error":"scope required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w = call("POST", std::string("/api/enrich/backfill") + c.query);
    EXPECT_EQ(w.code(), c.code) << w.body();
    std::string body = w.body();
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.body);
  }
  // The people were queued as forced jobs.
  for (const std::string& id : people) {
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM enrich_queue WHERE force = 1 AND entity_id = '" + id + "'"), 1)
        << id;
  }
}

}  // namespace
}  // namespace orvane::server
