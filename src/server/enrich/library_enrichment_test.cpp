// Library enrichment queueing on a real catalogue file: which entities a
// library queues by mode and registry, the forced reset, and the album facts
// handed to album providers.
#include "server/enrich/library_enrichment.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/mode_provider.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using pipeline::LibraryEnrichment;

namespace {

using testing::ModeProvider;

// One recorded diagnostic event.
struct QueueingEvent {
  std::string kind;
  base::JsonObject fields;
};

// Each case works on its own catalogue file, seeded with plain SQL, while the hooks just count
// their calls and collect events. The dependencies capture the fixture and borrow its store, so a
// LibraryEnrichment made from them has to end with the test body.
class LibraryEnrichmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    // The ids are "lib-" plus the mode, the same id library() builds when it is given none.
    for (const char* mode : {"movies", "tv", "music"}) {
      exec(
          "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
          "VALUES(?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
          {std::string("lib-") + mode, mode, mode, mode});
    }
    // A second television library lets a file belong to the mode without belonging to lib-tv.
    exec(
        "INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib-tv2','tv2','tv','tv','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  }
  void TearDown() override {
    // The store is null when SetUp failed to open it, and TearDown still runs then.
    if (store_) (void)store_->Close();
  }

  // The registry hook reads registry_ at each call, so a later providers() also reaches an object
  // made earlier. A page of 0 selects the store's largest page.
  LibraryEnrichment::Deps deps(int64_t page = 0) {
    return LibraryEnrichment::Deps{
        .store = store_.get(),
        .registry = [this] { return registry_; },
        .wakeImportWorkers = [this] { ++wakes_; },
        .publishImportQueueProgress = [this](const base::Context&) { ++publishes_; },
        .recordDiagEvent =
            [this](std::string_view kind, bool, base::JsonObject fields) {
              std::lock_guard lock(mu_);
              events_.push_back({std::string(kind), std::move(fields)});
            },
        .fileBackedPage = page};
  }
  // A registry of the providers (identifier and the modes it serves).
  void providers(
      const std::vector<std::pair<std::string, std::set<std::string, std::less<>>>>& ps) {
    // The registry is filled first and then published as a pointer to const, so a change of
    // providers is a new registry, not an edit of the one in use.
    auto reg = std::make_shared<enrich::Registry>();
    for (const auto& [id, modes] : ps) reg->Register(std::make_shared<ModeProvider>(id, modes));
    registry_ = reg;
  }

  // A failed assertion here ends this helper and not the calling test, which goes on with the row
  // missing.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // Reads the first column of each row, with NULL as the text "NULL" so that it differs from an
  // empty value. The check is an EXPECT because a fatal assertion cannot be used in a function
  // that returns a value.
  std::vector<std::string> column(std::string_view q, const base::sqlite::Args& args = {}) {
    std::vector<std::string> out;
    base::Error err = store_->DB().Query(ctx_, q, args, [&](const base::sqlite::Row& row) {
      out.push_back(row.IsNull(0) ? "NULL" : row.Text(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << q << ": " << err.message();
    return out;
  }
  // The mode is the part of the type before the dot, "movies" for "movies.movie". The id doubles
  // as canonical and sort name.
  void entity(const std::string& id, const std::string& type, const std::string& attrs = "{}") {
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
        "updated_at) VALUES(?,?,?,?,?,?,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
        {id, type, id, id, type.substr(0, type.find('.')), attrs});
  }
  // The uri and the path are derived from the id, so distinct ids give distinct paths. The status
  // "missing" is what keeps a file's entity out of the selection.
  void file(const std::string& id, const std::string& library,
            const std::string& status = "scanned") {
    exec(
        "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
        "VALUES(?,?,?,?,100,'mkv',?)",
        {id, library, "file:///m/" + id, "/m/" + id, status});
  }
  void link(const std::string& fileId, const std::string& entityId, const std::string& role = "") {
    exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES(?,?,?)",
         {fileId, entityId, role});
  }
  // The row id is made of both ends and the type but not the role, so two edges that differ in
  // role alone would get the same id.
  void rel(const std::string& from, const std::string& to, const std::string& type,
           const std::string& role = "") {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,source,"
        "created_at) VALUES(?,?,?,?,?,'scan','2024-01-01T00:00:00Z')",
        {from + ">" + type + ">" + to, from, to, type, role});
  }
  // Fills the two fields the queueing reads: the id for the file links and the mode for providers
  // and derived types.
  static core::Library library(const std::string& mode, const std::string& id = "") {
    core::Library lib;
    lib.id = id.empty() ? "lib-" + mode : id;
    lib.modeId = mode;
    return lib;
  }

  // Answers a copy taken under the lock, so a test can inspect the events without holding it.
  std::vector<QueueingEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Declared before store_: members are destroyed in reverse order, so the store goes before its
  // directory.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<const enrich::Registry> registry_;
  int wakes_ = 0;
  int publishes_ = 0;
  std::mutex mu_;
  std::vector<QueueingEvent> events_;  // guarded by mu_
};

// The catalogue every choice below reads: a film library (3 files, 2 films,
// one film whose only file is missing), two television libraries and a
// music library.
TEST_F(LibraryEnrichmentTest, TheEntitiesALibraryQueuesByModeAndRegistry) {
  entity("film-a", "movies.movie");
  entity("film-b", "movies.movie");
  entity("film-gone", "movies.movie");
  // Tied to a film by a relationship alone. The movies mode has no derived types, so the decade
  // stays out even when a network provider is registered.
  entity("decade", "movies.decade");
  // Two versions of one film: the entity is linked twice and must be chosen once.
  file("f-a1", "lib-movies");
  file("f-a2", "lib-movies");
  file("f-b", "lib-movies");
  file("f-gone", "lib-movies", "missing");
  link("f-a1", "film-a", "version");
  link("f-a2", "film-a", "version");
  link("f-b", "film-b", "version");
  link("f-gone", "film-gone", "version");
  rel("film-a", "decade", "movies.in_decade");

  // Two episodes here, a show of another library with content, a show
  // without any.
  for (const char* id : {"ep-1", "ep-2", "ep-x"}) entity(id, "tv.episode");
  for (const char* id : {"season-1", "season-x"}) entity(id, "tv.season");
  // show-empty gets no season and no episode, so it has no content and appears in no expected
  // list.
  for (const char* id : {"show-1", "show-x", "show-empty"}) entity(id, "tv.show");
  file("f-ep1", "lib-tv");
  file("f-ep2", "lib-tv");
  // ep-x hangs on the other television library. It is not chosen for lib-tv, but its season and
  // show are, because derived types are read across the whole catalogue.
  file("f-epx", "lib-tv2");
  link("f-ep1", "ep-1");
  link("f-ep2", "ep-2");
  link("f-epx", "ep-x");
  rel("ep-1", "season-1", "tv.in_season");
  rel("ep-2", "season-1", "tv.in_season");
  rel("season-1", "show-1", "tv.in_show");
  rel("ep-x", "season-x", "tv.in_season");
  rel("season-x", "show-x", "tv.in_show");

  // An album with one present track by an artist, tagged with a genre.
  entity("album", "music.album");
  entity("artist", "music.artist");
  entity("genre", "music.genre");
  entity("track", "music.track");
  file("f-track", "lib-music");
  link("f-track", "track");
  // From the present file the track is reached, and from the track its album and its artist. The
  // track itself is linked to a file too, yet the selection skips file links for music.
  rel("album", "track", "music.has_track");
  rel("track", "artist", "music.by", "track_artist");
  rel("track", "genre", "music.genre");

  using Modes = std::set<std::string, std::less<>>;
  // nfo plays the local provider, which does not open the derived types; tmdb and musicbrainz play
  // the network ones, which do.
  const std::pair<std::string, Modes> nfo{"nfo", {"movies", "tv", "music"}};
  const std::pair<std::string, Modes> tmdb{"tmdb", {"movies", "tv"}};
  const std::pair<std::string, Modes> musicbrainz{"musicbrainz", {"music"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Modes>> providers;
    std::string mode;
    std::vector<std::string> want;
  };
  // The lists are compared in order: file-backed ids come first, then the derived types as
  // derivedEnrichTypes lists them, so shows stand before seasons and artists before albums.
  const std::vector<Case> cases = {
      {"films: exactly their file-backed entities", {nfo}, "movies", {"film-a", "film-b"}},
      {"films with a network provider: no derived type",
       {nfo, tmdb},
       "movies",
       {"film-a", "film-b"}},
      {"tv without a network provider", {nfo}, "tv", {"ep-1", "ep-2"}},
      {"tv with one: every show and season with content",
       {nfo, tmdb},
       "tv",
       {"ep-1", "ep-2", "show-1", "show-x", "season-1", "season-x"}},
      {"music without a network provider", {nfo}, "music", {}},
      {"music with one: artists, albums, genres, never tracks",
       {nfo, musicbrainz},
       "music",
       {"artist", "album", "genre"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    providers(c.providers);
    LibraryEnrichment le(deps());
    auto got = le.libraryEnrichmentEntityIDs(ctx_, registry_.get(), library(c.mode));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  // Queueing the film library queues those two and says so.
  providers({nfo});
  // The local provider is enough here: queueing asks for some provider of the mode, and a network
  // one matters just for the derived types.
  LibraryEnrichment le(deps());
  auto queued = le.enqueueLibraryEnrichment(ctx_, false, library("movies"));
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(*queued, 2);
  // film-gone has no row because its single file is missing, and an unforced call leaves the force
  // flag at 0.
  EXPECT_EQ(column("SELECT entity_id || ':' || status || ':' || force FROM enrich_queue "
                   "ORDER BY entity_id"),
            (std::vector<std::string>{"film-a:pending:0", "film-b:pending:0"}));
  // One wake and one publication for the call, not one per entity. The selections in the loop
  // above caused neither.
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(publishes_, 1);
}

TEST_F(LibraryEnrichmentTest, NothingIsQueuedWithoutAProviderForTheMode) {
  entity("film", "movies.movie");
  file("f", "lib-movies");
  link("f", "film");
  struct Case {
    std::string name;
    bool registry;
    std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> providers;
  };
  const std::vector<Case> cases = {
      {"no registry", false, {}},
      {"an empty registry", true, {}},
      {"no provider of the mode", true, {{"nfo", {"tv", "music"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the "no registry" case does not depend on its place in the
    // list.
    registry_ = nullptr;
    if (c.registry) providers(c.providers);
    LibraryEnrichment le(deps());
    // The call is forced, yet it ends at the provider check, before the selection and the reset.
    auto queued = le.enqueueLibraryEnrichment(ctx_, true, library("movies"));
    ASSERT_TRUE(queued) << queued.error().message();
    // Having no provider is a success with a count of 0, not an error.
    EXPECT_EQ(*queued, 0);
  }
  // Checked once after the loop: a row, a wake or a publication left by one of the cases would
  // show here.
  EXPECT_TRUE(column("SELECT entity_id FROM enrich_queue").empty());
  EXPECT_EQ(wakes_, 0);
  EXPECT_EQ(publishes_, 0);
}

TEST_F(LibraryEnrichmentTest, FileBackedEntitiesArePagedPastOnePage) {
  std::vector<std::string> want;
  for (int i = 0; i < 7; ++i) {
    // One digit each, so the order by text equals the numeric order in which want is built.
    const std::string id = "film-" + std::to_string(i);
    entity(id, "movies.movie");
    file("f-" + std::to_string(i), "lib-movies");
    link("f-" + std::to_string(i), id);
    want.push_back(id);
  }
  providers({{"nfo", {"movies"}}});
  // Pages of 2 and 7: the last page short, then exactly full (one more read
  // finds nothing).
  for (int64_t page : {2, 7, 3}) {
    SCOPED_TRACE(page);
    // Seven ids take four reads in pages of 2 (2, 2, 2, 1) and three in pages of 3 (3, 3, 1).
    LibraryEnrichment le(deps(page));
    auto got = le.libraryEnrichmentEntityIDs(ctx_, registry_.get(), library("movies"));
    ASSERT_TRUE(got) << got.error().message();
    // uniqueStrings would hide an id read twice, so what this proves about the page borders is
    // that no id is skipped and the order holds.
    EXPECT_EQ(*got, want);
  }
}

TEST_F(LibraryEnrichmentTest, ForcedReEnrichmentResetsTheFinishedJobsAndRerunsTheRunningOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "film-" + std::to_string(10 + i);
    entity(id, "movies.movie");
    file("f-" + id, "lib-movies");
    link("f-" + id, id);
    ids.push_back(id);
  }
  graph::EnrichQueues& q = store_->enrichQueues();
  // A base::Error is true when it holds an error, so ASSERT_FALSE means the enqueue succeeded.
  ASSERT_FALSE(q.EnqueueEnrichJobs(ctx_, ids, false));
  // One job runs; the other ten are completed.
  auto running = q.ClaimEnrichJobForWindowExcludingModes(ctx_, true, {});
  // Two things can go wrong: the claim fails, or it succeeds and finds no job. The message tells
  // them apart, and both must be ruled out before the job is read below.
  ASSERT_TRUE(running && *running) << (running ? "no job" : running.error().message());
  // The claimed job is no longer pending, so this leaves it running. The 3 attempts give the reset
  // something visible to clear.
  exec("UPDATE enrich_queue SET status='completed', attempts=3 WHERE status='pending'");

  providers({{"nfo", {"movies"}}});
  LibraryEnrichment le(deps());
  auto queued = le.enqueueLibraryEnrichment(ctx_, true, library("movies"));
  ASSERT_TRUE(queued) << queued.error().message();
  // The running film counts as chosen, hence 11 here against 10 jobs in the event.
  EXPECT_EQ(*queued, 11);

  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "enrich_reset");
  // Compared as text, which also fixes the order of the fields: library, mode, jobs.
  EXPECT_EQ(base::SerializeJson(got[0].fields),
            R"({"library":"lib-movies","mode":"movies","jobs":10})");
  // Grouping folds equal rows, so a single result means the ten finished jobs agree: pending
  // again, forced, and their attempts back from 3 to 0.
  EXPECT_EQ(column("SELECT status || ':' || force || ':' || attempts FROM enrich_queue "
                   "WHERE entity_id<>? GROUP BY 1",
                   {(*running)->entityId}),
            std::vector<std::string>{"pending:1:0"});
  // The running job is not interrupted. It keeps its status and carries the request for another
  // run until it ends.
  EXPECT_EQ(column("SELECT status || ':' || rerun_requested FROM enrich_queue WHERE entity_id=?",
                   {(*running)->entityId}),
            std::vector<std::string>{"running:1"});
  // The running job goes back to pending when it ends.
  ASSERT_FALSE(q.CompleteEnrichJob(ctx_, (*running)->id));
  EXPECT_EQ(column("SELECT status FROM enrich_queue WHERE entity_id=?", {(*running)->entityId}),
            std::vector<std::string>{"pending"});

  // Unforced, nothing is reset and no event is recorded.
  ASSERT_TRUE(le.enqueueLibraryEnrichment(ctx_, false, library("movies")));
  // Still the one event of the forced call.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(LibraryEnrichmentTest, AlbumTrackFacts) {
  struct Track {
    std::string attrs;
    double durationSec = 0;  // 0: none stored
  };
  struct Case {
    std::string name;
    std::vector<Track> tracks;
    std::string wantAttrs;  // the input's attributes afterwards
  };
  // The expected list is in disc and track order, not in the order of insertion. In the third case
  // "2a" and an empty disc read as 0 and become 1, "02" reads as 2, track 1.9 is cut to 1 and "x"
  // gives 0, so None (1, 0) comes before Bad (1, 1) and Two (2, 3). In the first case "opening!"
  // repeats the key of "Opening", so its 10 seconds are dropped with it and 181.5 seconds become
  // 181500.
  const std::vector<Case> cases = {
      {"a repeated disc, position and title key is kept once",
       {{R"({"title":"Opening","disc":1,"trackNo":1})", 181.5},
        {R"({"title":"Middle","disc":1,"trackNo":2})"},
        {R"({"title":"opening!","disc":1,"trackNo":1})", 10}},
       R"({"keep":true,"trackCount":2,"localAlbumTracks":[)"
       R"({"Disc":1,"Pos":1,"Title":"Opening","LengthMs":181500},)"
       R"({"Disc":1,"Pos":2,"Title":"Middle","LengthMs":0}]})"},
      {"no titles: every track counts and no list",
       {{R"({"disc":1,"trackNo":1})"}, {R"({"title":7,"trackNo":2})"}, {R"({"title":"  "})"}},
       R"({"keep":true,"trackCount":3})"},
      {"disc texts: digits only, else 0 and then 1",
       {{R"({"title":"Two","disc":"02","trackNo":"3"})"},
        {R"({"title":"Bad","disc":"2a","trackNo":1.9})"},
        {R"({"title":"None","disc":"","trackNo":"x"})"}},
       R"({"keep":true,"trackCount":3,"localAlbumTracks":[)"
       R"({"Disc":1,"Pos":0,"Title":"None","LengthMs":0},)"
       R"({"Disc":1,"Pos":1,"Title":"Bad","LengthMs":0},)"
       R"({"Disc":2,"Pos":3,"Title":"Two","LengthMs":0}]})"},
      {"an album without tracks is left alone", {}, R"({"keep":true})"},
  };
  // An empty registry will do, since the album facts are read from the store without asking for a
  // provider.
  providers({});
  LibraryEnrichment le(deps());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new album for each case keeps the tracks of earlier cases out of its count.
    const std::string album = "album-" + std::to_string(++n);
    entity(album, "music.album");
    int t = 0;
    for (const auto& track : c.tracks) {
      const std::string id = album + "-t" + std::to_string(++t);
      auto attrs = base::ParseJson(track.attrs);
      ASSERT_TRUE(attrs) << track.attrs;
      // The track belongs to the album through this attribute; no relationship row is written in
      // this test.
      attrs->as_object()["albumId"] = album;
      entity(id, "music.track", base::SerializeJson(*attrs));
      // Without a stored duration the read yields nothing usable, and the track is listed with a
      // LengthMs of 0.
      if (track.durationSec > 0) {
        exec(
            "INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,"
            "num_value,source,created_at) VALUES(?,'entity',?,'local.audio','duration_sec',"
            "'number',?,'local.audio','2024-01-01T00:00:00Z')",
            {id + "-d", id, track.durationSec});
      }
    }
    enrich::Input in{.entityId = album, .modeId = "music", .entityType = "music.album"};
    // Stands for an attribute the input already had, which must survive the call.
    in.attrs["keep"] = true;
    le.injectAlbumTrackCount(ctx_, in);
    base::JsonWriter w;
    w.ValueOrdered(in.attrs);
    // Also a comparison of text, so the existing attribute has to stay ahead of the added ones.
    EXPECT_EQ(w.str(), c.wantAttrs);
  }

  // Only albums with an id are touched.
  for (enrich::Input in : {enrich::Input{.entityId = "album-1", .entityType = "music.track"},
                           enrich::Input{.entityId = "", .entityType = "music.album"}}) {
    // album-1 has tracks by now, so the first input is turned away by its type alone and the
    // second by its empty id.
    le.injectAlbumTrackCount(ctx_, in);
    EXPECT_TRUE(in.attrs.empty());
  }
}

}  // namespace
}  // namespace orvane::server
