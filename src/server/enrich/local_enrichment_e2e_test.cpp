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
#include "server/http/live_hub.h"
#include "server/testing/console.h"
#include "server/testing/import_run.h"
#include "server/testing/library_scan_peer.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::MakeRequest;
using testing::ResponseRecorder;
using testing::WaitUntil;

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

// One phase a library's scan-hub record went through.
struct HubPhase {
  std::string libraryId;
  std::string phase;
  int64_t found = 0;
};

// The live hub of these tests: keeps every scan-hub record it is given.
class ScanPhaseRecorder final : public LiveHub {
 public:
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    if (topic != "scan" || !data.is_object()) return;
    const auto& o = data.as_object();
    HubPhase p;
    if (const auto* v = o.if_contains("libraryId"); v != nullptr && v->is_string()) {
      p.libraryId = v->as_string();
    }
    if (const auto* v = o.if_contains("phase"); v != nullptr && v->is_string()) {
      p.phase = v->as_string();
    }
    if (const auto* v = o.if_contains("found"); v != nullptr && v->is_number()) {
      p.found = v->to_number<int64_t>();
    }
    std::lock_guard lock(mu_);
    phases_.push_back(std::move(p));
  }
  void CloseAll() override {}

  // The records of the library with that phase.
  std::vector<HubPhase> of(const std::string& libraryId, std::string_view phase) const {
    std::lock_guard lock(mu_);
    std::vector<HubPhase> out;
    for (const HubPhase& p : phases_) {
      if (p.libraryId == libraryId && p.phase == phase) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<HubPhase> phases_;  // guarded by mu_
};

class LocalEnrichmentE2ETest : public testing::ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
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

  ResponseRecorder call(const char* method, const std::string& target, std::string body = "") {
    ResponseRecorder w;
    auto r = MakeRequest(method, target, std::move(body));
    handler_(w, r);
    return w;
  }

  static base::JsonValue json(const ResponseRecorder& w) {
    auto parsed = base::ParseJson(w.body());
    EXPECT_TRUE(parsed) << w.body();
    return parsed ? *parsed : base::JsonValue();
  }

  // Creates the library of modeId over dir_/folder and scans it, both
  // through their routes, and waits for the scan's "done"; the library's
  // id.
  std::string addAndScan(const std::string& modeId, const std::string& folder) {
    base::JsonObject body{{"name", folder}, {"modeId", modeId}, {"type", modeId}};
    body["folders"] = base::JsonArray{(dir_ / folder).string()};
    ResponseRecorder made = call("POST", "/api/libraries", base::SerializeJson(body));
    EXPECT_EQ(made.code(), 201) << made.body();
    const base::JsonValue lib = json(made);
    const auto* id = lib.is_object() ? lib.as_object().if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      ADD_FAILURE() << "no library id in " << made.body();
      return "";
    }
    const std::string libraryId(id->as_string());
    ResponseRecorder scan = call("POST", "/api/libraries/" + libraryId + "/scan");
    EXPECT_EQ(scan.code(), 202) << scan.body();
    EXPECT_TRUE(WaitUntil([&] { return !phases_.of(libraryId, "done").empty(); }))
        << "the scan of " << folder << " never ended";
    return libraryId;
  }

  std::string onlyEntity(const std::string& type) {
    const auto ids = texts("SELECT id FROM entities WHERE type = '" + type + "'");
    EXPECT_EQ(ids.size(), 1u) << type;
    return ids.empty() ? "" : ids[0];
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

  ScanPhaseRecorder phases_;  // outlives the server (the base's TearDown ends it)
  Handler handler_;
  std::string films_;
};

std::vector<std::string> strings(const base::JsonValue* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

std::string member(const base::JsonObject& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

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
