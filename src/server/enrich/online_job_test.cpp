// The online job record on a real catalogue: its stage, its durable
// payload, the job built from the catalogue (input, flags, baseline), the
// entity test, the identifier refresh, the stale record and the coverage
// test.
#include "server/enrich/online_job.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/enrich/enrich_test_fixture.h"
#include "server/enrich/online_test_fixture.h"
#include "server/enrich/provider_cache.h"

namespace orvane::server::testing {

using pipeline::checkOnlineEnrichPayload;
using pipeline::encodeOnlineEnrichPayload;
using pipeline::kErrInvalidOnlineEnrichPayload;
using pipeline::onlineCoverageComplete;
using pipeline::OnlineEnqueue;
using pipeline::onlineEnqueueFor;
using pipeline::OnlineEnrichJob;
using pipeline::OnlineJobs;
using pipeline::onlineJobStage;
using pipeline::ProviderCache;
using pipeline::ProviderCacheDecision;
using pipeline::ProviderCacheOptions;

namespace {

// The two descriptions sit on either side of the limit at which a description counts as useful: 50
// code points fall short, 51 pass. The tests below use k51 wherever hasDescription should come out
// true and k50 where it should stay false.
const std::string k50(50, 'd');
const std::string k51 = "\xc3\xa9" + std::string(50, 'd');  // 51 code points, 52 bytes

// Each row satisfies conditions of later stages as well where it can, so the order of the checks
// is tested and not just each condition. The first row has identity, art and description, which
// would give "extras" for a movie, yet the track type decides first.
TEST(OnlineJobStageTest, FirstMatchingRowWins) {
  const auto imdb = ids({{"imdb", "tt1"}});
  struct Case {
    std::string name, type;
    std::vector<core::ExternalID> ids;
    bool art, description;
    std::string key, label;
  };
  // What counts as a useful identity depends on more than an identifier being there: a bare
  // "musicbrainz" value does not identify a movie, nor does an "imdb" value of one space. The
  // plug-in type passes the identity check without any identifier and so falls through to the art
  // and description checks.
  const Case cases[] = {
      {"track, even identified and complete", "music.track", ids({{"musicbrainz.recording", "r"}}),
       true, true, "track_identity", "Track identity"},
      {"no useful identity", "movies.movie", ids({{"musicbrainz", "x"}}), true, true,
       "fallback_identity", "Online fallback identity"},
      {"blank identifier value", "movies.movie", ids({{"imdb", " "}}), false, false,
       "fallback_identity", "Online fallback identity"},
      {"art and description", "movies.movie", imdb, true, true, "extras", "Online extras"},
      {"art alone", "movies.movie", imdb, true, false, "bios", "Bios and reviews"},
      {"description alone", "movies.movie", imdb, false, true, "artwork", "Artwork"},
      {"neither", "movies.movie", imdb, false, false, "artwork_bios", "Artwork and bios"},
      {"plug-in mode without identifiers", "plugin.thing", {}, false, false, "artwork_bios",
       "Artwork and bios"},
  };
  // The flags are set by hand because the stage depends on the job record alone; no catalogue is
  // involved in this test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnlineEnrichJob job = jobOf({.type = c.type, .ids = c.ids});
    job.hasArt = c.art;
    job.hasDescription = c.description;
    EXPECT_EQ(onlineJobStage(job), std::make_pair(c.key, c.label));
  }
}

TEST(OnlineEnrichPayloadTest, EncodedAndChecked) {
  EXPECT_EQ(encodeOnlineEnrichPayload("artwork", "Artwork"),
            R"({"version":2,"stageKey":"artwork","stageLabel":"Artwork"})");
  // Empty stage members are left out, not written as empty strings, so the smallest payload holds
  // the version alone.
  EXPECT_EQ(encodeOnlineEnrichPayload("", ""), R"({"version":2})");

  struct Case {
    std::string payload;
    std::string error;  // "" when valid
  };
  // A payload without a version is reported as version 0, so it is refused like an unknown
  // version. A version given as a string, a numeric stage key or an array at the top level are
  // decode faults instead.
  const Case cases[] = {
      {R"({"version":2,"stageKey":"artwork","stageLabel":"Artwork"})", ""},
      {R"({"version":1,"stageKey":"extras"})", ""},
      {R"({"version":3,"stageKey":"artwork"})",
       "invalid online enrich payload: unsupported version 3"},
      {R"({"stageKey":"artwork"})", "invalid online enrich payload: unsupported version 0"},
      {"not json", "invalid online enrich payload: json: "},
      {R"({"version":"2"})", "invalid online enrich payload: "},
      {R"({"version":2,"stageKey":7})", "invalid online enrich payload: "},
      {"[2]", "invalid online enrich payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const base::Error err = checkOnlineEnrichPayload(c.payload);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // The message alone would not prove the wrapping: callers tell a payload fault from a read
    // error with base::Is, so the identity of the error is checked for every invalid row.
    EXPECT_TRUE(base::Is(err, kErrInvalidOnlineEnrichPayload));
    // An expected text that ends in ": " is a prefix, since the wording of the decode error after
    // it is not fixed here. The size check makes sure that something does follow. The other texts
    // are compared whole.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
      EXPECT_GT(err.message().size(), c.error.size()) << "the decode error follows";
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(OnlineEnqueueTest, StageComputedOnlyWhenTheJobHasNone) {
  // With an identity and art but no description, the computed stage is "bios".
  OnlineEnrichJob job = jobOf({.type = "movies.movie", .ids = ids({{"imdb", "tt1"}})});
  job.entity.id = "m1";
  job.hasArt = true;
  job.force = true;
  OnlineEnqueue q = onlineEnqueueFor(job);
  EXPECT_EQ(q.entityId, "m1");
  EXPECT_TRUE(q.force);
  EXPECT_EQ(q.stageKey, "bios");
  EXPECT_EQ(q.stageLabel, "Bios and reviews");
  EXPECT_EQ(q.payloadJSON, encodeOnlineEnrichPayload("bios", "Bios and reviews"));

  // The flags still say "bios" here, so getting "extras" back shows that a stage already set on
  // the job is kept and also goes into the payload.
  job.stageKey = "extras";
  job.stageLabel = "Online extras";
  q = onlineEnqueueFor(job);
  EXPECT_EQ(q.stageKey, "extras");
  EXPECT_EQ(q.payloadJSON, encodeOnlineEnrichPayload("extras", "Online extras"));
}

TEST(OnlineCoverageTest, IdentityArtworkDescriptionAndCredits) {
  // Partial results, each closing one gap: a poster for missing artwork, a cast for missing
  // credits, a track identifier for missing identity. The last one, everything, must cover a movie
  // whose job brings nothing at all.
  enrich::Result poster;
  poster.artworkPaths = {{.kind = "poster", .path = "https://img.example.com/p.jpg"}};
  enrich::Result cast;
  cast.people = {{.name = "Ann", .role = "actor"}};
  const enrich::Result trackId{.externalIds = ids({{"deezer.track", "9"}})};
  enrich::Result everything = poster;
  everything.people = cast.people;
  everything.overview = k51;
  everything.externalIds = ids({{"tmdb", "603"}});

  struct Case {
    std::string name, type;
    std::vector<core::ExternalID> ids;
    bool art, description, credits;
    const enrich::Result* result;
    bool covered;
  };
  // Rows come in pairs that differ in one part, so a failure points at that part. The movie
  // without credits is not covered, for instance, while the same movie with the result's cast is;
  // the album passes without credits because its type does not need them.
  const Case cases[] = {
      {"track with a recording id alone", "music.track", ids({{"musicbrainz.recording", "r"}}),
       false, false, false, nullptr, true},
      {"track without identity", "music.track", {}, true, true, true, nullptr, false},
      {"track identified by the result", "music.track", {}, false, false, false,
       &trackId, true},
      {"movie from the flags", "movies.movie", ids({{"imdb", "tt1"}}), true, true, true, nullptr,
       true},
      {"movie without credits", "movies.movie", ids({{"imdb", "tt1"}}), true, true, false,
       nullptr, false},
      {"movie with the result's cast", "movies.movie", ids({{"imdb", "tt1"}}), true, true, false,
       &cast, true},
      {"movie without art", "movies.movie", ids({{"imdb", "tt1"}}), false, true, true, nullptr,
       false},
      {"movie with the result's poster", "movies.movie", ids({{"imdb", "tt1"}}), false, true, true,
       &poster, true},
      {"movie from the result alone", "movies.movie", {}, false, false, false, &everything, true},
      {"movie without identity", "movies.movie", {}, true, true, true, nullptr, false},
      {"album needs no credits", "music.album", ids({{"musicbrainz.release_group", "rg"}}), true,
       true, false, nullptr, true},
      {"album's poster is not its cover", "music.album", ids({{"musicbrainz.release_group", "rg"}}),
       false, true, false, &poster, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identity is looked for in the job's and the result's identifiers together, so rows with an
    // empty identifier list can pass only through the result.
    OnlineEnrichJob job = jobOf({.type = c.type, .ids = c.ids});
    job.hasArt = c.art;
    job.hasDescription = c.description;
    job.hasCredits = c.credits;
    EXPECT_EQ(onlineCoverageComplete(c.result, job), c.covered);
  }

  // Description: 50 code points are not useful, 51 are (counted as code
  // points, not bytes).
  for (const auto& [overview, covered] :
       {std::pair{k50, false}, std::pair{k51, true}, std::pair{"  " + k50 + "  ", false}}) {
    // The padded text is 54 characters long but holds only 50 that count, so surrounding spaces
    // must not lift a short description over the limit.
    SCOPED_TRACE(overview);
    // Identity and art are given and an album needs no credits, which leaves the description as
    // the one part that decides.
    OnlineEnrichJob job = jobOf({.type = "music.album", .ids = ids({{"deezer.album", "1"}})});
    job.hasArt = true;
    const enrich::Result r{.overview = overview};
    EXPECT_EQ(onlineCoverageComplete(&r, job), covered);
  }
}

// Gives each test a fresh catalogue, provider cache and event list. The helpers write rows
// straight into the tables, so a test controls exactly what the job is built from.
class OnlineJobsTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    // The registry is empty because no provider is run here; the tests only check that the job
    // carries this very pointer.
    registry_ = std::make_shared<enrich::Registry>();
    // The cache works on the same store as the jobs, so an answer stored through it is found again
    // when a job's baseline is built.
    cache_ = std::make_unique<ProviderCache>(ProviderCacheOptions{.store = &store()});
  }
  // Every call makes a new OnlineJobs, which is enough because it keeps no state between calls.
  // Its hooks capture the fixture, so it must not outlive the test.
  OnlineJobs jobs(std::function<void(const base::Context&, enrich::Input&)> inject = {}) {
    return OnlineJobs(OnlineJobs::Deps{
        .store = &store(),
        .cache = cache_.get(),
        .registry = [this] { return registry_; },
        .injectAlbumTrackCount = std::move(inject),
        .recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject f) {
          events_.push_back({std::string(kind), urgent, std::move(f)});
        }});
  }
  // Unwraps both layers, the read's result and the optional job. On failure it returns an empty
  // job after recording the fault, so the caller's own expectations still run and may fail as
  // well.
  OnlineEnrichJob built(std::string_view id, bool force = false) {
    auto got = jobs().currentOnlineEnrichJob(ctx(), id, force);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) {
      ADD_FAILURE() << "no job for " << id;
      return {};
    }
    return std::move(**got);
  }
  // The row id joins entity, kind and value, so one entity can hold several identifiers without a
  // clash of ids.
  void externalID(const std::string& entity, const std::string& kind, const std::string& value) {
    exec("INSERT INTO external_ids(id,entity_id,provider,external_id) VALUES(?,?,?,?)",
         {entity + kind + value, entity, kind, value});
  }
  // The row id is made of entity and kind, which allows one picture of each kind per entity. The
  // materialized flag is the caller's choice because it decides whether the picture counts as
  // artwork the entity has.
  void artwork(const std::string& entity, const std::string& kind, bool materialized) {
    exec("INSERT INTO artwork(id,entity_id,kind,uri,source_uri,source,materialized) "
         "VALUES(?,?,?,'/x/a.jpg','/x/a.jpg','sidecar',?)",
         {entity + kind, entity, kind, materialized ? 1 : 0});
  }
  // A fingerprint is two observations, the text and its duration, in different value columns. Both
  // rows are needed for the input to get both attributes.
  void fingerprint(const std::string& track, const std::string& text, double seconds) {
    exec("INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,"
         "text_value,source,created_at) VALUES(?,'entity',?,'local.audio','chromaprint','text',"
         "?,'local.audio','2024-01-01T00:00:00Z')",
         {track + "-fp", track, text});
    exec("INSERT INTO observations(id,subject_type,subject_id,namespace,key,value_type,"
         "num_value,source,created_at) VALUES(?,'entity',?,'local.audio',"
         "'chromaprint_duration_sec','number',?,'local.audio','2024-01-01T00:00:00Z')",
         {track + "-fpd", track, seconds});
  }
  // Stores an answer of the sidecar reader for the entity, as the local
  // pass would.
  void storeNfoAnswer(const std::string& entityId, const enrich::Result& r) {
    const NamedProvider nfo("nfo");
    const enrich::Input in = input(entityId, "movies.movie");
    // Recording an answer takes the decision of an earlier lookup, so the lookup comes first, with
    // all four needs set. The input is built as a movie's, so this helper fits movie entities
    // only.
    const ProviderCacheDecision d =
        cache_->Lookup(ctx(), &nfo, {true, true, true, true}, in, false, runner());
    auto ref = cache_->RecordProviderAnswer(ctx(), runner(), &nfo, &r, true, {}, d, in);
    ASSERT_TRUE(ref) << ref.error().message();
  }

  // One recorded diagnostic event, copied out of the hook's arguments so that a test can compare
  // it after the call.
  struct Event {
    std::string kind;
    bool urgent;
    base::JsonObject fields;
  };
  std::shared_ptr<const enrich::Registry> registry_;
  std::unique_ptr<ProviderCache> cache_;
  std::vector<Event> events_;
};

TEST_F(OnlineJobsTest, BuiltFromThePresentCatalogue) {
  // Title, mode and year are stored untidy on purpose: the job must trim " The Lantern " and "
  // movies " and cut 1999.7 down to 1999.
  entity("m1", "movies.movie",
         R"({"title":" The Lantern ","year":1999.7,"cast":["Ann Lee"],"genres":["Drama"]})");
  exec("UPDATE entities SET mode_id=' movies ', description=? WHERE id='m1'", {k51});
  externalID("m1", "imdb", "tt1");
  artwork("m1", "poster", true);
  exec("INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
       "VALUES('lib','Films','movies','movies','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  // The file reaches the job through its link row in file_entities; the directory expected below
  // is the part of the path before the file name.
  exec("INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
       "VALUES('f1','lib','file:///m/lantern/film.mkv','/m/lantern/film.mkv',100,'mkv',"
       "'scanned')");
  exec("INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','m1','')");
  // The sidecar answer carries studios and nothing else, so a studio in the baseline can only come
  // from the cache, while the overview and genres can only come from the entity itself.
  enrich::Result nfo;
  nfo.studios = {"Harbour Films"};
  storeNfoAnswer("m1", nfo);

  const OnlineEnrichJob job = built("m1");
  EXPECT_EQ(job.entity.id, "m1");
  EXPECT_EQ(job.input.entityId, "m1");
  EXPECT_EQ(job.input.modeId, "movies");
  EXPECT_EQ(job.input.entityType, "movies.movie");
  EXPECT_EQ(job.input.title, "The Lantern");
  EXPECT_EQ(job.input.year, 1999);
  EXPECT_EQ(job.input.attrs, job.entity.attrs);
  ASSERT_EQ(job.input.externalIds.size(), 1u);
  EXPECT_EQ(job.input.externalIds[0].externalId, "tt1");
  EXPECT_EQ(job.input.filePath, "/m/lantern/film.mkv");
  EXPECT_EQ(job.input.dirPath, "/m/lantern");
  EXPECT_TRUE(job.hasArt);
  EXPECT_TRUE(job.hasDescription);
  // The cast attribute is the only credit stored for this movie, so it is what sets the flag.
  EXPECT_TRUE(job.hasCredits);
  EXPECT_TRUE(job.localFound);
  EXPECT_FALSE(job.force);
  EXPECT_EQ(job.reg, registry_);
  EXPECT_EQ(job.stageKey, "extras");
  EXPECT_EQ(job.stageLabel, "Online extras");
  // The baseline merges two sources, the cached sidecar answer and what the entity already shows.
  // The forced job further down separates them again.
  ASSERT_NE(job.baseline, nullptr);
  EXPECT_EQ(job.baseline->studios, std::vector<std::string>{"Harbour Films"});
  EXPECT_EQ(job.baseline->overview, k51) << "the presentation joins the baseline";
  EXPECT_EQ(job.baseline->genres, std::vector<std::string>{"Drama"});

  // Forced: the cached sidecar answer stays, the presentation does not.
  const OnlineEnrichJob forced = built("m1", /*force=*/true);
  EXPECT_TRUE(forced.force);
  ASSERT_NE(forced.baseline, nullptr);
  EXPECT_EQ(forced.baseline->studios, std::vector<std::string>{"Harbour Films"});
  EXPECT_EQ(forced.baseline->overview, "");
  EXPECT_TRUE(forced.baseline->genres.empty());
}

TEST_F(OnlineJobsTest, FlagsAndStageFromWhatIsStored) {
  // An album with a described entity and a cover that is not materialised.
  entity("a1", "music.album", R"({"name":"Tides"})");
  exec("UPDATE entities SET description=? WHERE id='a1'", {k51});
  externalID("a1", "musicbrainz.release_group", "rg-1");
  artwork("a1", "cover", false);
  artwork("a1", "poster", true);  // materialised, but not an album's primary kind
  // Nothing useful at all.
  entity("a2", "music.album");
  exec("UPDATE entities SET description=? WHERE id='a2'", {k50});

  // The cover fails for not being materialised and the poster for being the wrong kind, so hasArt
  // stays false although two artwork rows exist. Identity plus description without art then gives
  // the "artwork" stage.
  const OnlineEnrichJob album = built("a1");
  EXPECT_EQ(album.input.title, "Tides");
  EXPECT_FALSE(album.hasArt);
  EXPECT_TRUE(album.hasDescription);
  EXPECT_FALSE(album.hasCredits);
  EXPECT_TRUE(album.localFound);
  EXPECT_EQ(album.stageKey, "artwork");

  // A description of 50 code points is the only thing stored, which counts as nothing useful:
  // neither flag is set and the missing identity decides the stage.
  const OnlineEnrichJob bare = built("a2");
  EXPECT_FALSE(bare.hasDescription);
  EXPECT_FALSE(bare.localFound);
  EXPECT_EQ(bare.stageKey, "fallback_identity");
}

TEST_F(OnlineJobsTest, TrackFingerprintOnlyWithoutARecording) {
  entity("t1", "music.track", R"({"title":"Song"})");
  fingerprint("t1", " AQADtE ", 241.5);
  // The second track has a recording identifier, so its fingerprint is left out of the input even
  // though the observations are there.
  entity("t2", "music.track");
  fingerprint("t2", "AQADzz", 100);
  externalID("t2", "musicbrainz.recording", "rec-2");

  const OnlineEnrichJob track = built("t1");
  ASSERT_TRUE(track.input.attrs.contains("chromaprint"));
  // The stored text has a space on each side; the input gets it trimmed, next to the attributes
  // the entity already had.
  EXPECT_EQ(track.input.attrs.at("chromaprint").as_string(), "AQADtE");
  EXPECT_DOUBLE_EQ(track.input.attrs.at("chromaprint_duration_sec").to_number<double>(), 241.5);
  EXPECT_EQ(track.input.attrs.at("title").as_string(), "Song");
  EXPECT_FALSE(track.entity.attrs.contains("chromaprint")) << "the entity's map is unchanged";
  EXPECT_EQ(track.stageKey, "track_identity");

  const OnlineEnrichJob identified = built("t2");
  EXPECT_FALSE(identified.input.attrs.contains("chromaprint"));
}

TEST_F(OnlineJobsTest, AlbumTrackCountHookCompletesTheInput) {
  entity("a1", "music.album");
  auto got = jobs([](const base::Context&, enrich::Input& in) {
               in.attrs["trackCount"] = 11;
             }).currentOnlineEnrichJob(ctx(), "a1", false);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->input.attrs.at("trackCount").as_int64(), 11);
  // The hook writes into the input's own attribute map, so the entity record in the job keeps what
  // was read from the catalogue.
  EXPECT_FALSE((*got)->entity.attrs.contains("trackCount"));
}

TEST_F(OnlineJobsTest, PayloadCheckedBeforeTheBuild) {
  entity("m1", "movies.movie");
  exec("UPDATE entities SET description=? WHERE id='m1'", {k51});
  externalID("m1", "imdb", "tt1");
  // The stored stage is not used: the stage is computed afresh.
  auto v1 = jobs().currentOnlineEnrichJobFromPayload(
      ctx(), "m1", R"({"version":1,"stageKey":"extras","stageLabel":"Online extras"})", false);
  ASSERT_TRUE(v1) << v1.error().message();
  ASSERT_TRUE(*v1);
  // The entity has an identifier and a description but no art, so the fresh stage is "artwork" and
  // not the payload's "extras".
  EXPECT_EQ((*v1)->stageKey, "artwork");

  // The entity exists, so the error can only come from the payload check.
  auto v3 = jobs().currentOnlineEnrichJobFromPayload(ctx(), "m1", R"({"version":3})", false);
  ASSERT_FALSE(v3);
  EXPECT_TRUE(base::Is(v3.error(), kErrInvalidOnlineEnrichPayload));
  EXPECT_EQ(v3.error().message(), "invalid online enrich payload: unsupported version 3");

  // A valid payload for an entity that is gone is an empty answer without an error, which lets the
  // caller tell it from a payload it must refuse.
  auto missing = jobs().currentOnlineEnrichJobFromPayload(ctx(), "gone", R"({"version":2})", false);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
}

TEST_F(OnlineJobsTest, StaleWhenDeletedOrRetyped) {
  entity("m1", "movies.movie");
  const OnlineEnrichJob job = built("m1");
  EXPECT_TRUE(jobs().onlineEnrichJobEntityExists(ctx(), job));

  // A blank identifier is never a match, and neither is a job tested without a store, as the last
  // case shows.
  OnlineEnrichJob blank = job;
  blank.entity.id = "  ";
  EXPECT_FALSE(jobs().onlineEnrichJobEntityExists(ctx(), blank));

  // The row is still there but its type differs from the one the job was built with. That makes
  // the job as stale as a deletion does, since its input was made for the old type.
  exec("UPDATE entities SET type='tv.show' WHERE id='m1'");
  EXPECT_FALSE(jobs().onlineEnrichJobEntityExists(ctx(), job));
  exec("DELETE FROM entities WHERE id='m1'");
  EXPECT_FALSE(jobs().onlineEnrichJobEntityExists(ctx(), job));
  EXPECT_FALSE(OnlineJobs(OnlineJobs::Deps{}).onlineEnrichJobEntityExists(ctx(), job));

  jobs().recordStaleOnlineEnrichJob(3, "before_apply", job);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, "enrich_entity");
  EXPECT_FALSE(events_[0].urgent);
  // The whole object is compared, so a missing or an extra field fails the test too. The fields
  // come from the job record, as the entity's row has been deleted by now.
  base::JsonObject want{{"entity", "m1"},
                        {"type", "movies.movie"},
                        {"mode", "movies"},
                        {"title", "m1"},
                        {"force", false},
                        {"status", "online_stale_entity"},
                        {"pipeline", "online"},
                        {"worker", 3},
                        {"phase", "before_apply"}};
  EXPECT_EQ(events_[0].fields, want);
}

TEST_F(OnlineJobsTest, RefreshAddsStoredIdentifiersAfterTheJobsOwn) {
  entity("a1", "music.album");
  externalID("a1", "deezer.album", "d1");
  OnlineEnrichJob job = built("a1");
  // This identifier exists only in the job, as one found during a run would; the refresh must keep
  // it and leave it in front.
  job.input.externalIds.insert(job.input.externalIds.begin(),
                               {.provider = "itunes.album", .externalId = "i1"});
  // Added after the job was built, so only the refresh can bring it in. The deezer.album row is
  // both stored and in the job already and must appear once.
  externalID("a1", "musicbrainz.release_group", "rg-1");

  jobs().refreshOnlineEnrichJobExternalIDs(ctx(), job);
  std::vector<std::string> got;
  for (const auto& id : job.input.externalIds) got.push_back(id.provider + "=" + id.externalId);
  EXPECT_EQ(got, (std::vector<std::string>{"itunes.album=i1", "deezer.album=d1",
                                           "musicbrainz.release_group=rg-1"}));

  // Without a store nothing changes.
  OnlineEnrichJob untouched = job;
  OnlineJobs(OnlineJobs::Deps{}).refreshOnlineEnrichJobExternalIDs(ctx(), untouched);
  EXPECT_EQ(untouched.input.externalIds, job.input.externalIds);
}

// A deleted or unknown entity is an ordinary outcome for a queue, so it must be distinguishable
// from a failed read.
TEST_F(OnlineJobsTest, MissingEntityIsNoJobAndNoError) {
  auto got = jobs().currentOnlineEnrichJob(ctx(), "nobody", false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace orvane::server::testing
