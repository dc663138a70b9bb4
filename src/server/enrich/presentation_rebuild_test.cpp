// The presentation rebuild on a real catalogue and the real apply writer:
// the marker and the cursor, the rows it skips for good, the resume after a
// stop, the units a page is written in, a season's episode projections and
// the prune of legacy values with the follow-up pass.
#include "server/enrich/presentation_rebuild.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "enrich/pipeline_helpers.h"
#include "genres/genre_taxonomy.h"
#include "server/enrich/enrich_test_fixture.h"
#include "server/enrich/genre_replay.h"
#include "server/enrich/provider_evidence.h"

namespace orvane::server::testing {

using pipeline::activePresentationProviderIDs;
using pipeline::EnrichWriteFunc;
using pipeline::kErrMetadataMaintenanceRunning;
using pipeline::kPresentationRebuildCursorEntity;
using pipeline::kPresentationRebuildCursorProvider;
using pipeline::kPresentationRebuildMarker;
using pipeline::kProviderResultParserVersion;
using pipeline::PresentationRebuildDeps;
using pipeline::ProjectionDeps;
using pipeline::providerByID;
using pipeline::ProviderPresentationRebuild;
using pipeline::ProviderPresentationRebuildStats;
using pipeline::ProviderProjection;
using pipeline::providerReplayProjections;
using pipeline::runProviderPresentationRebuild;

namespace {

// A provider serving only its modes, with a version when one is given.
class ModeProvider : public NamedProvider, public enrich::VersionedProvider {
 public:
  // The id is kept exactly as given, blanks and capitals included, so that tests can pass " TMDb "
  // and show that matching works on the normalised form.
  ModeProvider(std::string id, std::vector<std::string> modes, std::string version = "")
      : NamedProvider(std::move(id)), modes_(std::move(modes)), version_(std::move(version)) {}
  // An exact match on the mode's name: a provider given no modes serves nothing.
  bool ForMode(std::string_view mode) const override {
    return std::find(modes_.begin(), modes_.end(), mode) != modes_.end();
  }
  // An empty version goes with rows stamped kVersion1, while "2" needs rows stamped
  // "provider-cache.v1:2"; ObsoleteRowsAreSkippedForGood holds both sides of this.
  std::string ProviderVersion() const override { return version_; }

 private:
  std::vector<std::string> modes_;
  std::string version_;
};

// The order of the list matters: the expectations take it as the provider order of each mode, from
// which priorities and the first match of providerByID follow. The list comes by value so that its
// pointers can be moved out.
std::shared_ptr<const enrich::Registry> registryOf(
    std::vector<std::shared_ptr<const enrich::Provider>> providers) {
  auto reg = std::make_shared<enrich::Registry>();
  for (auto& p : providers) reg->Register(std::move(p));
  return reg;
}

// The registry of most cases: TMDb for films and series, MusicBrainz for
// music, Wikipedia for every active mode.
std::shared_ptr<const enrich::Registry> defaultRegistry() {
  // For "tv" this gives TMDb, then Wikipedia, so TMDb's projections carry priority 2, which
  // SeasonReplaysItsEpisodeBatch expects. Reordering the list changes that number.
  return registryOf(
      {std::make_shared<ModeProvider>("tmdb", std::vector<std::string>{"movies", "tv"}),
       std::make_shared<ModeProvider>("musicbrainz", std::vector<std::string>{"music"}),
       std::make_shared<ModeProvider>("wikipedia",
                                      std::vector<std::string>{"music", "movies", "tv"})});
}

// The version that cached() stamps on a row by default. It is current for a provider without a
// version of its own and out of date for one whose version is "2".
constexpr std::string_view kVersion1 = "provider-cache.v1:1";

// Wires the rebuild's hooks to counters and lists, so a test can see how many units ran, make a
// chosen one fail, and read which entities were refreshed and which follow-up passes were asked
// for. The units that do not fail run on the fixture's real writer.
class PresentationRebuildTest : public EnrichUnitTest {
 protected:
  void SetUp() override {
    EnrichUnitTest::SetUp();
    deps_.store = &store();
    // Reads registry_ at each call, so a test can swap or clear the registry after the set-up and
    // the next run sees it.
    deps_.registry = [this] { return registry_; };
    // Units count from 1, so failUnit_ at 0 matches none. The failing unit is refused before its
    // function runs, hence nothing of it reaches the catalogue, the cursor included.
    deps_.runWrite = [this](const base::Context&, EnrichWriteFunc fn) -> base::Error {
      ++units_;
      if (failUnit_ == units_) return base::errorf("unit {} failed", units_);
      return runWriterUnit(std::move(fn));
    };
    // Repeated ids are kept, so the list's size is the sum over all committed units rather than
    // the number of distinct entities.
    deps_.projection.refreshBrowse = [this](const base::Context&,
                                            const std::vector<std::string>& ids) {
      refreshed_.insert(refreshed_.end(), ids.begin(), ids.end());
    };
    // Stays at 0 through a presentation rebuild, whereas the music genre replay, which shares this
    // hook, must raise it.
    deps_.projection.invalidateMetadataFinalization = [this] { ++invalidated_; };
    deps_.metadataMaintenance = [this](const base::Context&, std::string_view trigger,
                                       bool ignoreAge) {
      // The ignore-age flag is folded into the recorded text, so one comparison checks trigger,
      // flag and number of passes together: "presentation_rebuild ignore-age".
      followUps_.push_back(std::string(trigger) + (ignoreAge ? " ignore-age" : ""));
      return followUpErr_;
    };
  }

  // An "ok" state row of provider for entity whose stored result is body.
  void cached(const std::string& entityId, const std::string& provider, const std::string& body,
              std::string_view parser = kProviderResultParserVersion,
              std::string_view version = kVersion1) {
    // One id for each pair of entity and provider, such as "p-m1-tmdb"; it serves as the payload's
    // request key too and links the two rows written below.
    const std::string payload = "p-" + entityId + "-" + provider;
    // The body is bound as the plain JSON bytes without compressing them, and the rebuild reads it
    // in that form. A body such as "{not json" can therefore be stored as it stands to test the
    // decoding.
    exec(
        "INSERT INTO raw_payloads(id,source,request_key,method,fetched_at,body_zstd,"
        "parser_version) VALUES(?,?,?,'ENRICH','2024-01-01T00:00:00Z',?,?)",
        {payload, provider, payload, base::sqlite::Blob{body}, std::string(parser)});
    // The status is fixed to 'ok' because only successful rows are replayed. Parser version and
    // provider version sit in different tables, the first with the payload and the second here, so
    // each can be made stale alone.
    exec(
        "INSERT INTO enrich_provider_state(entity_id,provider,input_hash,provider_version,status,"
        "result_payload_id,attempted_at,attempts) VALUES(?,?,'h',?,'ok',?,"
        "'2024-01-01T00:00:00Z',1)",
        {entityId, provider, std::string(version), payload});
  }
  static std::string described(const std::string& overview) {
    return base::ToJSON(enrich::Result{.overview = overview});
  }
  // For "tv.in_season" the episode is the from side and the season the to side. The id leaves out
  // the type, so two edges of different types between the same pair would share an id.
  void edge(const std::string& from, const std::string& to, const std::string& type) {
    exec(
        "INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,confidence,"
        "created_at) VALUES(?,?,?,?,'scan',1,'2024-01-01T00:00:00Z')",
        {"r-" + from + "-" + to, from, to, type});
  }
  // A missing row gives NULL from the inner select and so "<unset>", while a row holding an empty
  // string would give "". Expecting "<unset>" for a cleared cursor therefore demands that no value
  // is left, not just an empty one.
  std::string setting(std::string_view key) {
    return one("SELECT COALESCE((SELECT value FROM settings WHERE key=?),'<unset>')",
               {std::string(key)});
  }
  // A NULL description and an empty one both read as "", so a pruned description compares equal to
  // one that was never set.
  std::string description(const std::string& id) {
    return one("SELECT COALESCE(description,'') FROM entities WHERE id=?", {id});
  }
  // The inner select fixes the order before the names are joined. An entity without sources gives
  // "", as group_concat answers NULL over no rows.
  std::string sources(const std::string& id) {
    return one(
        "SELECT COALESCE(group_concat(source,','),'') FROM (SELECT source FROM "
        "entity_presentation_sources WHERE entity_id=? ORDER BY source)",
        {id});
  }

  // Calls the rebuild itself, without the completion line and the follow-up pass that
  // runProviderPresentationRebuild adds. It uses deps_ as it stands, so a changed page size counts
  // from the next call.
  ProviderPresentationRebuild rebuild() {
    return rebuildProviderPresentationFromCache(ctx(), deps_);
  }

  std::shared_ptr<const enrich::Registry> registry_ = defaultRegistry();
  PresentationRebuildDeps deps_;
  // Runs on across several rebuilds in one test unless the test resets it, so failUnit_ must be
  // set relative to it after a first run.
  int units_ = 0;
  int failUnit_ = 0;  // the unit (from 1) that fails; 0: none
  std::vector<std::string> refreshed_;
  int invalidated_ = 0;
  std::vector<std::string> followUps_;
  // The answer of the follow-up hook; by default no error, meaning the pass started.
  base::Error followUpErr_;
};

// Gives the film both a legacy description, which the prune would clear, and a replayable row,
// which would replace it. The text surviving unchanged shows that neither step ran.
TEST_F(PresentationRebuildTest, CompleteMarkerReadsNothing) {
  entity("m1", "movies.movie");
  exec("UPDATE entities SET description='Legacy text' WHERE id='m1'");
  cached("m1", "tmdb", described("From TMDb"));
  exec("INSERT INTO settings(key,value,updated_at) VALUES(?, 'complete', '2024-01-01T00:00:00Z')",
       {std::string(kPresentationRebuildMarker)});
  registry_ = nullptr;  // the marker is read first: no registry is needed

  LogCapture log;
  ProviderPresentationRebuild run = rebuild();
  EXPECT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.stats, ProviderPresentationRebuildStats{});
  // The logging entry point must be silent as well: a run that read no row and pruned nothing
  // writes no completion line and starts no follow-up.
  EXPECT_FALSE(runProviderPresentationRebuild(ctx(), deps_));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(followUps_.empty());
  EXPECT_EQ(units_, 0);
  EXPECT_EQ(description("m1"), "Legacy text");
  EXPECT_EQ(sources("m1"), "");
}

// Covers the prune and the follow-up pass alone: with no cached rows, whatever is logged or
// started comes from the pruned values.
TEST_F(PresentationRebuildTest, EmptyCacheSetsTheMarkerAndPrunesLegacyValues) {
  // One film loses its description and its "rating", which makes one description and one attribute
  // but a single entity, since entities are counted once however many values they lose.
  const std::string completion =
      "provider presentation rebuild complete: 0 valid cached result(s), 0 obsolete result(s) "
      "skipped, 0 entity projection(s) refreshed; pruned 1 description(s), 1 stale "
      "attribute(s), and 0 unowned artwork row(s) across 1 entity(s)";
  const struct {
    std::string name;
    bool legacy;
    base::Error followUp;
    std::vector<std::string> wantLog;
  } cases[] = {
      {"nothing to prune", false, {}, {}},
      {"legacy values", true, {}, {completion}},
      {"follow-up already running", true, kErrMetadataMaintenanceRunning, {completion}},
      {"follow-up failed",
       true,
       base::errorf("queue locked"),
       {completion, "provider presentation rebuild follow-up: queue locked"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a catalogue of its own state: the marker cleared, one
    // film, with legacy values when the case has them.
    exec("DELETE FROM settings");
    followUps_.clear();
    followUpErr_ = c.followUp;
    // A new film for each case. The earlier films stay in the catalogue but their legacy values
    // are gone by then, so the figures of a case are those of its own film.
    const std::string id = "m" + std::to_string(++n);
    entity(id, "movies.movie", c.legacy ? R"({"rating":7,"runtime":90})" : "{}");
    if (c.legacy) exec("UPDATE entities SET description='Legacy text' WHERE id=?", {id});

    LogCapture log;
    // No error is expected in any case, not even when the follow-up pass fails: that failure is
    // logged, and the rebuild still counts as done.
    ASSERT_FALSE(runProviderPresentationRebuild(ctx(), deps_));
    EXPECT_EQ(log.lines(), c.wantLog);
    // The hook is called in the "already running" case too; the refusal is its answer, and the
    // only difference from a real failure is the missing log line.
    EXPECT_EQ(followUps_, c.legacy ? std::vector<std::string>{"presentation_rebuild ignore-age"}
                                   : std::vector<std::string>{});
    // Complete in the follow-up failure case as well, so a failed pass does not make the next
    // start replay the cache.
    EXPECT_EQ(setting(kPresentationRebuildMarker), "complete");
    EXPECT_EQ(setting(kPresentationRebuildCursorEntity), "<unset>");
    EXPECT_EQ(description(id), "");
    // Only the listed legacy keys go.
    EXPECT_EQ(one("SELECT json_extract(attrs,'$.rating'),json_extract(attrs,'$.runtime') FROM "
                  "entities WHERE id=?",
                  {id}),
              c.legacy ? "NULL|90" : "NULL|NULL");
  }
}

TEST_F(PresentationRebuildTest, ObsoleteRowsAreSkippedForGood) {
  // " TMDb " must match the rows' "tmdb" through normalisation. "fanart" has version "2", so the
  // same provider yields one stale row (m5) and one current row (m7).
  registry_ = registryOf(
      {std::make_shared<ModeProvider>(" TMDb ", std::vector<std::string>{"movies"}),
       std::make_shared<ModeProvider>("musicbrainz", std::vector<std::string>{"music"}),
       std::make_shared<ModeProvider>("fanart", std::vector<std::string>{"movies"}, "2")});
  // Each stale case differs from a replayable row in one respect, so it can fall under only one
  // skip count.
  const struct {
    std::string name, entity, type, mode, provider, body, parser, version;
    bool replayed;
  } cases[] = {
      {"current row", "m1", "movies.movie", "movies", "tmdb", described("Replayed"),
       std::string(kProviderResultParserVersion), std::string(kVersion1), true},
      {"older parser version", "m2", "movies.movie", "movies", "tmdb", described("x"),
       "r1.provider-result", std::string(kVersion1), false},
      {"provider no longer registered", "m3", "movies.movie", "movies", "omdb", described("x"),
       std::string(kProviderResultParserVersion), std::string(kVersion1), false},
      {"provider no longer serving the mode", "m4", "movies.movie", "movies", "musicbrainz",
       described("x"), std::string(kProviderResultParserVersion), std::string(kVersion1), false},
      {"provider version changed", "m5", "movies.movie", "movies", "fanart", described("x"),
       std::string(kProviderResultParserVersion), std::string(kVersion1), false},
      {"payload that does not decode", "m6", "movies.movie", "movies", "tmdb", "{not json",
       std::string(kProviderResultParserVersion), std::string(kVersion1), false},
      {"mode from the type", "a1", "music.album", "", "musicbrainz", described("Album text"),
       std::string(kProviderResultParserVersion), std::string(kVersion1), true},
      {"current version", "m7", "movies.movie", "movies", "fanart", described("Fanart text"),
       std::string(kProviderResultParserVersion), "provider-cache.v1:2", true},
  };
  for (const auto& c : cases) {
    entity(c.entity, c.type);
    // NULLIF turns the empty mode of the album into NULL, which leaves the rebuild to derive
    // "music" from the type "music.album".
    exec("UPDATE entities SET mode_id=NULLIF(?,'') WHERE id=?", {c.mode, c.entity});
    cached(c.entity, c.provider, c.body, c.parser, c.version);
  }

  ProviderPresentationRebuild run = rebuild();
  ASSERT_FALSE(run.err) << run.err.message();
  // Replayed are m1, a1 and m7. Skipped are m2 for the parser, m3 and m4 for the provider, m5 for
  // the version and m6 for the payload. 3 + 1 + 2 + 1 + 1 gives the 8 rows, so no row is lost or
  // counted twice.
  EXPECT_EQ(run.stats, (ProviderPresentationRebuildStats{.rows = 8,
                                                         .replayed = 3,
                                                         .skippedParser = 1,
                                                         .skippedProvider = 2,
                                                         .skippedVersion = 1,
                                                         .skippedDecode = 1,
                                                         .refreshed = 3}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sources(c.entity), c.replayed ? enrich::normalizeProviderID(c.provider) : "");
  }
  EXPECT_EQ(description("m1"), "Replayed");
  // The album's mode came from its type: MusicBrainz is the music mode's
  // only provider.
  EXPECT_EQ(one("SELECT priority FROM entity_presentation_sources WHERE entity_id='a1'"), "1");
  EXPECT_EQ(invalidated_, 0) << "the replay leaves the music finalisation alone";
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state"), "8") << "rows stay in the cache";
  // Skipped rows do not hold back the marker. They stay in the cache, but no later rebuild looks
  // at them again.
  EXPECT_EQ(setting(kPresentationRebuildMarker), "complete");
}

TEST_F(PresentationRebuildTest, StopAfterThirdPageResumesAtTheFourth) {
  // Two rows a page make four pages of eight films: m1 and m2, m3 and m4, m5 and m6, m7 and m8.
  // Two projections are far below the 25 of a unit, so unit and page numbers agree.
  deps_.pageSize = 2;
  for (int i = 1; i <= 8; ++i) {
    const std::string id = "m" + std::to_string(i);
    entity(id, "movies.movie");
    cached(id, "tmdb", described("Film " + std::to_string(i)));
  }
  failUnit_ = 4;  // each page is one unit: the fourth page's fails

  LogCapture log;
  ProviderPresentationRebuild first = rebuild();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err.message(), "unit 4 failed");
  // All 8 rows count because the fourth page was read before its unit failed: the figure tells
  // what was read, not what was stored.
  EXPECT_EQ(first.stats.rows, 8);
  // The cursor names the last row of the third page, the last one committed whole. m7 and m8 lie
  // behind it and have not been written.
  EXPECT_EQ(setting(kPresentationRebuildCursorEntity), "m6");
  EXPECT_EQ(setting(kPresentationRebuildCursorProvider), "tmdb");
  EXPECT_EQ(setting(kPresentationRebuildMarker), "<unset>");
  EXPECT_EQ(description("m6"), "Film 6");
  EXPECT_EQ(description("m7"), "");

  // The error is the caller's to log; no follow-up starts.
  failUnit_ = units_ + 1;
  // units_ stood at 4, so this run fails at unit 5, its first. The cursor stays at m6 and the next
  // run again has m7 and m8 to do.
  base::Error err = runProviderPresentationRebuild(ctx(), deps_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(followUps_.empty());

  failUnit_ = 0;
  ProviderPresentationRebuild second = rebuild();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.stats.rows, 2) << "only the rows after the cursor are read again";
  EXPECT_EQ(second.stats.replayed, 2);
  EXPECT_EQ(description("m8"), "Film 8");
  EXPECT_EQ(setting(kPresentationRebuildMarker), "complete");
  // The cursor must go along with the setting of the marker; it has a meaning only while a rebuild
  // is unfinished.
  EXPECT_EQ(setting(kPresentationRebuildCursorEntity), "<unset>");
  EXPECT_EQ(setting(kPresentationRebuildCursorProvider), "<unset>");
}

// The page holds 31 rows but 61 projections, as the season's row brings 31 by itself. This
// separates the limit on rows in a page from the limit on projections in a unit.
TEST_F(PresentationRebuildTest, PageUnitsKeepTheCursorBehindTheProjections) {
  // 30 films and a season of 30 episodes in one page: units of 25 and 5
  // films, then the season's 31 projections together, with the cursor.
  for (int i = 0; i < 30; ++i) {
    // The leading zero keeps text order equal to number order, f00 to f29, and "s1" sorts after
    // them all, so the season is the page's last group.
    const std::string id = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    entity(id, "movies.movie");
    cached(id, "tmdb", described("Film " + std::to_string(i)));
  }
  entity("s1", "tv.season");
  // The "tvEpisodeBatchChecked" attribute marks the result as holding the season's episode batch;
  // without it the episodes listed below would not be replayed from this row.
  enrich::Result season{.overview = "Season", .attrs = {{"tvEpisodeBatchChecked", true}}};
  for (int e = 1; e <= 30; ++e) {
    const std::string id = "s1e" + std::to_string(e);
    // The batch is matched to the episodes by this "episode" attribute, not by the ids, so each
    // number must agree with an entry in tvEpisodes.
    entity(id, "tv.episode", R"({"episode":)" + std::to_string(e) + "}");
    edge(id, "s1", "tv.in_season");
    season.tvEpisodes.push_back({.season = 1, .episode = e, .overview = "Ep " + std::to_string(e)});
  }
  cached("s1", "tmdb", base::ToJSON(season));

  // The third unit is the season's: 5 films and 31 projections would make 36, above 25, so it
  // cannot join the second unit. It exceeds the limit alone too, which is allowed because a row's
  // group is never split.
  failUnit_ = 3;
  ProviderPresentationRebuild first = rebuild();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(units_, 3);
  EXPECT_EQ(description("f29"), "Film 29") << "the first two units committed";
  EXPECT_EQ(description("s1e30"), "");
  EXPECT_EQ(setting(kPresentationRebuildCursorEntity), "<unset>")
      << "the cursor comes with the page's last unit";

  // Both the counter and the list start afresh, so that the figures below describe the second run
  // alone.
  failUnit_ = 0;
  units_ = 0;
  refreshed_.clear();
  ProviderPresentationRebuild second = rebuild();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(units_, 3);
  // With no cursor stored, the whole page is read again, including the 30 films whose units had
  // committed. Replaying them is harmless, since a projection replaces the one before it.
  EXPECT_EQ(second.stats.rows, 31);
  EXPECT_EQ(description("s1e30"), "Ep 30");
  // 30 films, the season and its 30 episodes make 61. The films count again although the first run
  // had already written the same text.
  EXPECT_EQ(second.stats.refreshed, 61) << "every entity a unit met counts";
  EXPECT_EQ(refreshed_.size(), 61u) << "each committed unit's entities are refreshed";
}

// Checks the projections first by calling the function directly, then their effect on the
// catalogue through a whole rebuild.
TEST_F(PresentationRebuildTest, SeasonReplaysItsEpisodeBatch) {
  entity("s1", "tv.season");
  entity("ep1", "tv.episode", R"({"episode":1})");
  entity("ep2", "tv.episode", R"({"episode":2})");
  // The number is stored as 3.0 on purpose: a whole number written as a real must still find the
  // batch's entry for episode 3.
  entity("ep3", "tv.episode", R"({"episode":3.0,"title":"Third"})");
  entity("x1", "tv.extra");
  // The extra hangs on the season by the same kind of edge as the episodes, so only its type keeps
  // it out of the projections.
  for (const char* ep : {"ep1", "ep2", "ep3", "x1"}) edge(ep, "s1", "tv.in_season");
  // The batch has entries for episodes 1 and 3 and none for 2, so ep2 gets a withdrawal. The entry
  // numbered 0 matches no episode and must leave no trace.
  const enrich::Result season{
      .overview = "The season",
      .artworkPaths = {{.kind = "poster", .path = "https://img.example.com/s1.jpg"}},
      .tvEpisodes = {{.season = 1, .episode = 1, .title = " Pilot ", .overview = "First"},
                     {.season = 1, .episode = 3, .overview = "Third one", .runtime = 42},
                     {.season = 1, .episode = 0, .overview = "Ignored"}},
      .attrs = {{"tvEpisodeBatchChecked", true}}};

  const ModeProvider tmdb("tmdb", {"tv"});
  ProjectionDeps deps;
  deps.registry = [this] { return registry_; };
  auto projections =
      providerReplayProjections(ctx(), store(), deps, tmdb, season, input("s1", "tv.season"));
  ASSERT_TRUE(projections) << projections.error().message();
  std::vector<std::string> got;
  for (const ProviderProjection& p : *projections) {
    // Each line reads entity, state, number of candidates, priority. "ep1 current 2 2" stands for
    // a title and an overview at priority 2; ep3 also has two, its overview and its runtime.
    got.push_back(p.projection.entityId + (p.projection.current ? " current " : " withdrawn ") +
                  std::to_string(p.projection.candidates.size()) + " " +
                  std::to_string(p.projection.priority));
    EXPECT_TRUE(p.artwork.empty()) << "no artwork rows to write";
  }
  // TMDb is the first of two "tv" providers.
  EXPECT_EQ(got, (std::vector<std::string>{"s1 current 1 2", "ep1 current 2 2", "ep2 withdrawn 0 2",
                                           "ep3 current 2 2"}));
  // The season's picture is still named in the projection, although no artwork row is carried for
  // writing: these keys decide whether stored pictures are re-attributed or pruned.
  EXPECT_EQ(projections->front().projection.artwork.size(), 1u);

  // ep2 had this provider's projection from an earlier batch: the replay
  // withdraws it.
  cached("ep2", "tmdb", described("Old overview"));
  // "ep2" sorts before "s1", so the episode's own old row is replayed first and the season's batch
  // then withdraws it. In the opposite order the old overview would come back.
  cached("s1", "tmdb", base::ToJSON(season));
  ProviderPresentationRebuild run = rebuild();
  ASSERT_FALSE(run.err) << run.err.message();
  EXPECT_EQ(run.stats.rows, 2);
  EXPECT_EQ(description("s1"), "The season");
  // The batch's " Pilot " has been trimmed on its way into the title.
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.title') FROM entities WHERE id='ep1'"),
            "First|Pilot");
  EXPECT_EQ(description("ep2"), "");
  EXPECT_EQ(sources("ep2"), "");
  EXPECT_EQ(one("SELECT description,json_extract(attrs,'$.runtime') FROM entities WHERE id='ep3'"),
            "Third one|42");
  EXPECT_EQ(one("SELECT COUNT(*) FROM artwork"), "0") << "the replay stores no pictures";
}

// Four pictures, each decided by a different rule: a1 has no owner, a2 is selected, a3 is claimed
// by a current projection and a4 comes from a source the prune does not list.
TEST_F(PresentationRebuildTest, PruneDeletesUnownedWikimediaArtworkUnlessSelected) {
  entity("m1", "movies.movie");
  entity("m2", "movies.movie");
  entity("m3", "movies.movie");
  const struct {
    std::string id, entity, source;
  } art[] = {{"a1", "m1", "wikimedia"},
             {"a2", "m2", "wikimedia"},
             {"a3", "m3", "wikimedia"},
             {"a4", "m1", "sidecar"}};
  for (const auto& a : art) {
    // source_uri repeats uri, and for a3 it is the very path the cached result below names, which
    // is how the projection claims the picture.
    exec("INSERT INTO artwork(id,entity_id,kind,uri,source,source_uri) VALUES(?,?,'poster',?,?,?)",
         {a.id, a.entity, "https://img.example.com/" + a.id + ".jpg", a.source,
          "https://img.example.com/" + a.id + ".jpg"});
  }
  // m2's picture is the owner's choice; m3 has a current "wikimedia"
  // projection that names its picture.
  exec(
      "INSERT INTO artwork_selections(entity_id,slot,artwork_id,source,updated_at) "
      "VALUES('m2','poster','a2','user','2024-01-01T00:00:00Z')");
  registry_ =
      registryOf({std::make_shared<ModeProvider>("wikimedia", std::vector<std::string>{"movies"})});
  cached("m3", "wikimedia",
         base::ToJSON(enrich::Result{
             .overview = "From Commons",
             .artworkPaths = {{.kind = "poster", .path = "https://img.example.com/a3.jpg"}}}));

  ProviderPresentationRebuild run = rebuild();
  ASSERT_FALSE(run.err) << run.err.message();
  // Only a1 goes. "sidecar" is neither an active provider nor one of the further artwork sources,
  // so a4 stays although no projection names it.
  EXPECT_EQ(one("SELECT group_concat(id,',') FROM (SELECT id FROM artwork ORDER BY id)"),
            "a2,a3,a4");
  EXPECT_EQ(run.stats.prunedArtwork, 1);
  EXPECT_EQ(run.stats.prunedEntities, 1);
}

TEST_F(PresentationRebuildTest, MissingDependenciesAreErrors) {
  entity("m1", "movies.movie");
  cached("m1", "tmdb", described("x"));
  const struct {
    std::string name;
    std::function<void(PresentationRebuildDeps&)> change;
    std::string want;
  } cases[] = {
      {"no registry", [](PresentationRebuildDeps& d) { d.registry = nullptr; },
       "provider presentation rebuild: enrichment registry unavailable"},
      {"registry gives none",
       [](PresentationRebuildDeps& d) { d.registry = [] { return nullptr; }; },
       "provider presentation rebuild: enrichment registry unavailable"},
      {"no writer", [](PresentationRebuildDeps& d) { d.runWrite = nullptr; },
       "provider presentation rebuild: apply writer unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that what one case removes is back for the next. Its hooks
    // still point at this fixture.
    PresentationRebuildDeps deps = deps_;
    c.change(deps);
    ProviderPresentationRebuild run = rebuildProviderPresentationFromCache(ctx(), deps);
    EXPECT_EQ(run.err.message(), c.want);
    // The marker must stay unset after such an error; otherwise the cached row would never be
    // replayed once the dependency is there.
    EXPECT_EQ(setting(kPresentationRebuildMarker), "<unset>");
  }
  // Without a store there is nothing to rebuild.
  PresentationRebuildDeps none = deps_;
  // A missing store is no error, unlike a missing registry or writer: there is no catalogue that
  // could need the rebuild.
  none.store = nullptr;
  ProviderPresentationRebuild run = rebuildProviderPresentationFromCache(ctx(), none);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.stats, ProviderPresentationRebuildStats{});
}

TEST(PresentationRebuildProvidersTest, LookupAndActiveIDs) {
  // "tmdb" and "TMDB" share one normalised ID but differ in version, which tells them apart in the
  // lookup. The blank ID normalises to nothing, and "x-only" serves a mode outside the active
  // ones.
  auto reg = registryOf(
      {std::make_shared<ModeProvider>(" Wikipedia ", std::vector<std::string>{"music", "movies"}),
       std::make_shared<ModeProvider>("tmdb", std::vector<std::string>{"movies", "tv"}),
       std::make_shared<ModeProvider>("TMDB", std::vector<std::string>{"movies"}, "2"),
       std::make_shared<ModeProvider>(" ", std::vector<std::string>{"games"}),
       std::make_shared<ModeProvider>("x-only", std::vector<std::string>{"elsewhere"})});

  auto found = providerByID(reg.get(), "movies", " TMDB ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID(), "tmdb") << "the first in the mode's order";
  // The lookup is bound to the mode: the same provider that answers for "movies" is not found for
  // "music".
  EXPECT_EQ(providerByID(reg.get(), "music", "tmdb"), nullptr);
  // Lookup works for any mode the provider serves, active or not; only the list of active IDs
  // below leaves "x-only" out.
  EXPECT_EQ(providerByID(reg.get(), "elsewhere", "x-only")->ID(), "x-only");
  EXPECT_EQ(providerByID(nullptr, "movies", "tmdb"), nullptr);

  // Both spellings of TMDb give one entry, and the result is sorted, not in the order of
  // registration, which had Wikipedia first.
  EXPECT_EQ(activePresentationProviderIDs(reg.get()),
            (std::vector<std::string>{"tmdb", "wikipedia"}));
  EXPECT_TRUE(activePresentationProviderIDs(nullptr).empty());
}

// The one-time replay of stored music genres, on the same catalogue and
// writer as the rebuild, with the real genre taxonomy.
class MusicGenreReplayTest : public PresentationRebuildTest {
 protected:
  // The parent's set-up must come first, because the hooks are copied from deps_. The copies still
  // reach this fixture's counters, so units_, failUnit_ and invalidated_ work for the genre replay
  // too.
  void SetUp() override {
    PresentationRebuildTest::SetUp();
    replay_.store = deps_.store;
    replay_.registry = deps_.registry;
    replay_.runWrite = deps_.runWrite;
    replay_.projection = deps_.projection;
    // Set on the replay's own copy of the projection; deps_ keeps none, so the inherited helpers
    // still run the rebuild without genre cleaning.
    replay_.projection.cleanGenres = [this](std::string_view mode,
                                            const std::vector<std::string>& names) {
      return genres::cleanGenreNames(names, mode, taxonomy_.lookups());
    };
    replay_.taxonomy = taxonomy_.lookups();
  }

  static std::string genred(std::vector<std::string> names) {
    return base::ToJSON(enrich::Result{.genres = std::move(names)});
  }
  // The entity's "music.genre" edges as "genre name|confidence", sorted.
  std::string genreEdges(const std::string& id) {
    return one(
        "SELECT COALESCE(group_concat(x,','),'') FROM (SELECT g.canonical_name||'|'||r.confidence "
        "AS x FROM relationships r JOIN entities g ON g.id=r.to_entity_id WHERE "
        "r.from_entity_id=? AND r.rel_type='music.genre' ORDER BY 1)",
        {id});
  }
  std::string subgenreEdges() {
    // Reads child>parent: "EDM>Club/Dance" is an edge from EDM to Club/Dance. It covers the whole
    // catalogue rather than one entity.
    return one(
        "SELECT COALESCE(group_concat(x,','),'') FROM (SELECT c.canonical_name||'>'||"
        "p.canonical_name AS x FROM relationships r JOIN entities c ON c.id=r.from_entity_id "
        "JOIN entities p ON p.id=r.to_entity_id WHERE r.rel_type='music.subgenre_of' ORDER BY 1)");
  }

  const genres::MusicGenreTaxonomy taxonomy_;
  pipeline::MusicGenreReplayDeps replay_;
};

TEST_F(MusicGenreReplayTest, AppliesStoredMusicGenresOnce) {
  entity("al1", "music.album");
  entity("al2", "music.album");
  entity("al3", "music.album");
  entity("m1", "movies.movie");
  cached("al1", "musicbrainz", genred({"hip hop", "Drum & Bass", "Seen Live"}));
  // "rap" resolves to the same genre as MusicBrainz's "hip hop", so the two share one edge.
  // Wikipedia ranks after MusicBrainz for music: its "Trap (EDM)" gets an edge, yet the presented
  // genres below are MusicBrainz's alone.
  cached("al1", "wikipedia", genred({"rap", "Trap (EDM)"}));
  cached("al2", "musicbrainz", genred({"belgian"}));             // resolves to nothing
  cached("al3", "musicbrainz", genred({"jazz"}), "old-parser");  // another parser's
  cached("m1", "tmdb", genred({"Drama"}));                       // not music

  LogCapture log;
  auto run = pipeline::replayProviderMusicGenres(ctx(), replay_);
  ASSERT_TRUE(run) << run.error().message();
  // All 5 cached rows are read, but only al1's two are replayed. al2's name resolves to nothing,
  // al3 has another parser version and m1 is a film, which leaves one entity in one unit.
  EXPECT_EQ(*run,
            (pipeline::MusicGenreReplayStats{.rows = 5, .replayed = 2, .entities = 1, .units = 1}));
  EXPECT_EQ(genreEdges("al1"), "Jungle/Drum'n'Bass|0.85,Rap|0.85,Trap (EDM)|0.85");
  // The parents are created up to the top genre although al1 has no edge to them: Trap (EDM)
  // brings in EDM, Club/Dance and Electronic.
  EXPECT_EQ(subgenreEdges(),
            "Club/Dance>Electronic,EDM>Club/Dance,Jungle/Drum'n'Bass>Electronic,Trap (EDM)>EDM");
  // The presented genres come from the replayed projections.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.genres') FROM entities WHERE id='al1'"),
            R"(["Rap","Jungle/Drum'n'Bass"])");
  EXPECT_EQ(genreEdges("al2") + genreEdges("al3"), "");
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE from_entity_id='m1'"), "0");
  EXPECT_EQ(setting(pipeline::kMusicGenreReplayMarker), "complete");
  EXPECT_GT(invalidated_, 0);

  // Once complete, a second run reads nothing and writes nothing.
  const int unitsBefore = units_;
  auto again = pipeline::replayProviderMusicGenres(ctx(), replay_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, pipeline::MusicGenreReplayStats{});
  EXPECT_EQ(units_, unitsBefore);
  // Rap, Jungle/Drum'n'Bass, Trap (EDM), EDM, Club/Dance and Electronic: the three genres of al1
  // and the three parents, with no doubles after the second run.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE type='music.genre'"), "6");
}

// Units carry at most kMusicGenreReplayUnitEntities entities; a failed
// unit leaves the marker unset, and the next run applies everything.
TEST_F(MusicGenreReplayTest, BoundedUnitsAndARunAfterAFailure) {
  // One entity more than a unit holds, the smallest number that needs two units; the second then
  // carries a single album.
  const int n = static_cast<int>(pipeline::kMusicGenreReplayUnitEntities) + 1;
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("al{:04}", i);
    entity(id, "music.album");
    cached(id, "musicbrainz", genred({"Gabba"}));
  }
  failUnit_ = 2;
  auto failed = pipeline::replayProviderMusicGenres(ctx(), replay_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unit 2 failed");
  EXPECT_EQ(setting(pipeline::kMusicGenreReplayMarker), "<unset>");
  // The first unit stays committed after the second fails, so all albums but one have their edge.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE rel_type='music.genre'"),
            std::to_string(n - 1));

  failUnit_ = 0;
  units_ = 0;
  auto run = pipeline::replayProviderMusicGenres(ctx(), replay_);
  ASSERT_TRUE(run) << run.error().message();
  // The replay starts from the beginning and counts all n entities again, not just the album that
  // was left over.
  EXPECT_EQ(run->entities, n);
  EXPECT_EQ(run->units, 2);
  EXPECT_EQ(units_, 2);
  // Applying the first unit's albums a second time adds no second edge, which is what makes the
  // full rerun harmless.
  EXPECT_EQ(one("SELECT COUNT(*) FROM relationships WHERE rel_type='music.genre'"),
            std::to_string(n));
  EXPECT_EQ(subgenreEdges(), "Gabba>Hardcore Techno,Hardcore Techno>Techno,Techno>Electronic");
  EXPECT_EQ(setting(pipeline::kMusicGenreReplayMarker), "complete");
}

// Without the taxonomy nothing is done and the marker stays unset; without
// a writer the replay says so.
TEST_F(MusicGenreReplayTest, NeedsTheTaxonomyAndTheWriter) {
  entity("al1", "music.album");
  cached("al1", "musicbrainz", genred({"hip hop"}));
  pipeline::MusicGenreReplayDeps none = replay_;
  // An empty taxonomy is a quiet success with zero figures, so a caller cannot tell it by the
  // error; the unset marker checked at the end is what lets a later run do the work.
  none.taxonomy = {};
  auto run = pipeline::replayProviderMusicGenres(ctx(), none);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(*run, pipeline::MusicGenreReplayStats{});
  // Starts again from replay_ to bring the taxonomy back, so that the writer is the only thing
  // missing in this part.
  none = replay_;
  none.runWrite = nullptr;
  run = pipeline::replayProviderMusicGenres(ctx(), none);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "music genre replay: apply writer unavailable");
  EXPECT_EQ(setting(pipeline::kMusicGenreReplayMarker), "<unset>");
  EXPECT_EQ(genreEdges("al1"), "");
}

}  // namespace
}  // namespace orvane::server::testing
