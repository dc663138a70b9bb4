/*
 * Runs the local enrichment stage over a real SQLite store with scripted providers, then checks
 * the rows, diagnostic events and provider calls that each job leaves behind. A test builds the
 * service and the stage with make(), inserts an entity, lets claim() enqueue it and take its job,
 * and passes that job to enrichOneByID. The store must be open before make(), and make() must come
 * before a claim, because the stage holds raw pointers to the store, service and ticker. Hooks
 * record events and queued online jobs under one mutex, since drain workers call them from their
 * own threads.
 */
#include "server/enrich/local_enrichment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/sqlite/testing/full_disk.h"
#include "enrich/pacing.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "httpclient/httpclient.h"
#include "server/enrich/online_gate.h"
#include "server/enrich/tv_batches.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using artwork::ArtworkHashContext;
using pipeline::encodeOnlineEnrichPayload;
using pipeline::EnrichLimiter;
using pipeline::enrichLimiterForMode;
using pipeline::EnrichService;
using pipeline::EnrichTicker;
using pipeline::JobWrites;
using pipeline::kErrEnrichTickerStopped;
using pipeline::LocalEnrichment;
using pipeline::OnlineEnrichJob;
using pipeline::onlineGateJob;
using pipeline::PassOutcome;
using pipeline::PrepareArtworkFunc;
using pipeline::ProviderCacheOptions;
using pipeline::tickerProviderWait;
using pipeline::tvBatchSatisfied;
using pipeline::tvShowExternalIDs;

namespace {

using base::Context;
using base::Error;
using testing::WaitUntil;

// A provider that answers from a script and counts its calls.
class ScriptedProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  // An answer of nullopt makes each call a miss, which is not an error. With wants false the
  // provider declines its input, so a test can give it a full answer and prove by the call count
  // that it was never asked.
  ScriptedProvider(std::string id, std::optional<enrich::Result> answer, bool wants = true)
      : id_(std::move(id)), answer_(std::move(answer)), wants_(wants) {}
  base::Result<enrich::Outcome> Enrich(const Context&, const enrich::Input& in) const override {
    // Enrich is const and may run on several drain workers at once, so the counter is a mutable
    // atomic and the inputs have their own mutex.
    ++calls_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inputs_.push_back(in);
    }
    if (!answer_) return enrich::NotFound();
    return enrich::Found(*answer_);
  }
  // Accepting each mode leaves the provider's id to decide how a pass treats it: "nfo" runs in the
  // local stage, while "musicbrainz" and "tmdb" are handled as network providers.
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }
  bool WantsInput(const enrich::Input&) const override { return wants_; }
  int calls() const { return calls_.load(); }
  // Returns a copy taken under the lock. Before the first call it is an empty Input, so a check on
  // a provider that was never asked fails on the compared value instead of reading past an empty
  // vector.
  enrich::Input lastInput() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_.empty() ? enrich::Input{} : inputs_.back();
  }

 private:
  std::string id_;
  std::optional<enrich::Result> answer_;
  bool wants_;
  mutable std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  mutable std::vector<enrich::Input> inputs_;
};

// A provider whose every call fails with the error it is given.
class FailingProvider final : public enrich::Provider {
 public:
  explicit FailingProvider(std::string id) : id_(std::move(id)) {}
  base::Result<enrich::Outcome> Enrich(const Context&, const enrich::Input&) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }
  // Changes the error for later calls, so one registered provider can serve several cases without
  // building the stage again. The lock pairs with the one in Enrich.
  void failWith(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  Error err_ = Error::New("failed");  // guarded by mu_
};

// The imdb identifier is the part the fixture's applyResult writes to external_ids, which is how
// tests see whether an apply landed. The result carries no artwork and no cast, and the staged
// tests depend on that gap to make the online gate ask for a job.
enrich::Result plotResult() {
  enrich::Result r;
  r.overview = "A lantern keeper on a northern island finds a message in a bottle.";
  r.genres = {"Drama"};
  r.externalIds = {{.provider = "imdb", .externalId = "tt0000001"}};
  r.identityLockSource = "nfo";
  return r;
}

// A scripted provider that runs a hook before it answers.
class FillingProvider : public ScriptedProvider {
 public:
  FillingProvider(std::string id, std::optional<enrich::Result> answer, std::function<void()> hook)
      : ScriptedProvider(std::move(id), std::move(answer)), hook_(std::move(hook)) {}
  base::Result<enrich::Outcome> Enrich(const Context& ctx, const enrich::Input& in) const override {
    // The hook runs before the answer is given, so its effect is in place before the job's unit is
    // written. The full-disk test depends on this order.
    hook_();
    return ScriptedProvider::Enrich(ctx, in);
  }

 private:
  std::function<void()> hook_;
};

struct LocalDiagEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

class LocalEnrichmentTest : public ::testing::Test {
 protected:
  // Opens the store and its batch writer but builds no stage, because each test chooses its own
  // providers and worker counts through make(). A derived fixture has to call this first, as
  // make() needs both objects.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), Context::Background());
  }
  void TearDown() override {
    local_.reset();
    // Stopping the service comes before the batcher and store go away, since the service was given
    // raw pointers to both. An Error tests true when it holds a failure, so EXPECT_FALSE on Close,
    // here and on other calls below, means success. The store is null when SetUp could not open
    // it.
    if (service_) service_->Stop();
    service_.reset();
    batcher_.reset();
    if (store_) EXPECT_FALSE(store_->Close());
  }

  // The stage over the registry of providers, with `local` local workers
  // in all and `importWorkers` of them import-worker lanes.
  void make(std::vector<std::shared_ptr<const enrich::Provider>> providers, int64_t local = 1,
            int64_t importWorkers = 0) {
    // The registry is filled while still mutable and then published as a pointer to const. The
    // stage gets it through a lambda that reads registry_ on each call, so it sees whatever the
    // fixture holds at that moment.
    auto registry = std::make_shared<enrich::Registry>();
    for (auto& p : providers) registry->Register(p);
    registry_ = registry;
    // The service is created before the Deps that take its address. A test that calls make() a
    // second time must first drop local_ and stop the old service, as the drain test does, or the
    // old stage would keep a pointer to a destroyed service.
    service_ = std::make_unique<EnrichService>(EnrichService::Services{
        .store = store_.get(), .writes = batcher_.get(), .localConcurrency = local});
    // The worker counts choose the path. With importWorkers at 0 the pass is the legacy one and
    // calls network providers itself, paced by ticker_; with at least one import worker and a
    // network provider in the mode it is the staged one, which leaves them to the online stage.
    // Hooks not set here stay empty and do nothing.
    LocalEnrichment::Deps d{
        .store = store_.get(),
        .service = service_.get(),
        .registry = [this] { return registry_; },
        .importWorkers = importWorkers,
        .importWakeQueue = importWorkers > 0,
        .ticker = ticker_.get(),
        .cache = ProviderCacheOptions{.store = store_.get()},
        .artwork = ArtworkHashContext{.store = store_.get()},
        .applyResult = [this](const Context& c, graph::ScanWriter& w, const enrich::Result& r,
                              const core::Entity& e, const PrepareArtworkFunc&) -> Error {
          // The count goes up before the refusal, so applied_ counts attempts, including one whose
          // unit is then rolled back.
          ++applied_;
          // The apply runs after the unit's evidence steps, so refusing here fails a transaction
          // that already holds writes. That is what lets a test see a rollback and not merely an
          // absence of work.
          if (failApply_) return Error::New("apply refused");
          // A write of the apply, so that a rolled-back unit shows.
          core::ExternalID id = r.externalIds.empty() ? core::ExternalID{} : r.externalIds[0];
          // The provider's result names just the provider and the identifier, so the row has to be
          // tied to the job's entity before it is written.
          id.entityId = e.id;
          if (!id.provider.empty()) return w.AddExternalID(id);
          (void)c;
          return Error();
        },
        .onlineGate = [this](const Context& c, const enrich::Registry& reg,
                             const enrich::Result* local, bool found, bool force,
                             const enrich::Input& in) {
          // This calls the real gate rule on the test store, so the staged tests check the actual
          // coverage decision and not a scripted one.
          return onlineGateJob(c, store_.get(), &reg, local, found, force, in);
        },
        .onlineQueued =
            [this](const Context&, const OnlineEnrichJob& job) {
              // Drain workers may call the hooks while the test thread reads the lists, so each
              // access takes mu_.
              std::lock_guard<std::mutex> lock(mu_);
              onlineQueued_.push_back(job.entity.id);
            },
        .recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back({std::string(kind), urgent, std::move(fields)});
        }};
    local_ = std::make_unique<LocalEnrichment>(std::move(d));
  }

  // A failed ASSERT returns from this helper alone. The test is marked as failed but goes on to
  // its next statement.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(Context::Background(), q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // Joins the row's columns with "|" and spells a null as NULL, so a status of ok with no error
  // reads "ok|NULL". The text "<no row>" stays when the query finds nothing, which lets a test
  // expect absence as a plain string; any other query error is added as a failure.
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string line = "<no row>";
    Error err = store_->DB().QueryRow(Context::Background(), q, args,
                                      [&](const base::sqlite::Row& row) {
                                        line.clear();
                                        for (int i = 0; i < row.ColumnCount(); ++i) {
                                          if (i) line += "|";
                                          line += row.IsNull(i) ? "NULL" : row.Text(i);
                                        }
                                        return Error();
                                      });
    if (err && !base::Is(err, base::sqlite::kErrNoRows)) ADD_FAILURE() << err.message();
    return line;
  }
  // The mode comes from the type's prefix: "movies.movie" has its dot at position 6, giving
  // "movies". The id also serves as canonical name and sort name, so a test that cares about the
  // title sets it in attrs.
  void entity(const std::string& id, const std::string& type, const std::string& attrs = "{}",
              const std::string& description = "") {
    const std::string mode = type.substr(0, type.find('.'));
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
        "created_at,updated_at) VALUES(?,?,?,?,?,?,?,'2024-01-01T00:00:00Z',"
        "'2024-01-01T00:00:00Z')",
        {id, type, id, id, description, mode, attrs});
  }
  // Queues the entity and claims its job as a worker would.
  graph::EnrichQueueJob claim(const std::string& entityId, bool force = false) {
    // The queue should hold no other due job when this is called, because the claim takes
    // whichever job is due and the check on entityId would then fail. The returned job is already
    // marked running, and completing or failing it is left to what the test does next.
    EXPECT_FALSE(store_->enrichQueues().EnqueueEnrichJobs(Context::Background(), {entityId}, force));
    auto got = local_->claimJob(Context::Background(), true, {});
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) {
      ADD_FAILURE() << "no job claimed";
      return {};
    }
    EXPECT_EQ((*got)->entityId, entityId);
    return **got;
  }
  // Returns copies, so the caller can inspect them without the lock while workers go on recording.
  std::vector<LocalDiagEvent> events(std::string_view kind) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<LocalDiagEvent> out;
    for (const LocalDiagEvent& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The statuses of the last timings event, provider:status(:reason).
  std::vector<std::string> timings() {
    // Reads the newest pass alone, so call it straight after the job of interest. A provider that
    // was asked and answered gives "nfo:found"; one served from the stored result gives
    // "nfo:cache_hit:cached_result". With no pass recorded yet the list is empty.
    auto all = events("enrich_provider_timings");
    if (all.empty()) return {};
    std::vector<std::string> out;
    for (const auto& v : all.back().fields.at("providers").as_array()) {
      const auto& o = v.as_object();
      std::string line = std::string(o.at("provider").as_string()) + ":" +
                         std::string(o.at("status").as_string());
      if (o.contains("reason")) line += ":" + std::string(o.at("reason").as_string());
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the store
  // whose database file lives in it, and the ticker outlives the stage that points to it.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<graph::MetadataWriteBatcher> batcher_;
  std::unique_ptr<EnrichService> service_;
  // A tick each millisecond keeps the legacy pass quick while it still goes through the real
  // ticker wait. A test that needs another interval replaces this before make(), which copies the
  // raw pointer.
  std::unique_ptr<EnrichTicker> ticker_ = std::make_unique<EnrichTicker>(std::chrono::milliseconds(1));
  std::shared_ptr<const enrich::Registry> registry_;
  std::unique_ptr<LocalEnrichment> local_;
  std::atomic<int> applied_{0};
  // A plain bool is enough because the tests that set it run the job on their own thread.
  bool failApply_ = false;
  std::mutex mu_;
  std::vector<LocalDiagEvent> events_;
  std::vector<std::string> onlineQueued_;  // guarded by mu_
};

TEST_F(LocalEnrichmentTest, FoundResultLandsWithItsJobInOneUnit) {
  auto nfo = std::make_shared<ScriptedProvider>("nfo", plotResult());
  make({nfo});
  entity("m1", "movies.movie", R"({"title":"The Lantern","year":1999})");
  // A look while nothing is due takes no lock.
  const int64_t idle = store_->writerLockStats().takes;
  auto none = local_->claimJob(Context::Background(), true, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(store_->writerLockStats().takes, idle);
  const graph::EnrichQueueJob job = claim("m1");
  // Read after the claim, so the claim's own lock take is not counted against the job.
  const int64_t before = store_->writerLockStats().takes;
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
  // Evidence, ledger row, presentation source, apply, verdict and
  // completion: one lock take for all of them, and one for the identity
  // claims the batch writer records after its commit.
  EXPECT_LE(store_->writerLockStats().takes - before, 2);
  EXPECT_EQ(nfo->calls(), 1);
  EXPECT_EQ(nfo->lastInput().title, "The Lantern");
  EXPECT_EQ(nfo->lastInput().year, 1999);
  EXPECT_EQ(applied_.load(), 1);
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE id=?", {job.id}), "completed");
  EXPECT_EQ(one("SELECT status, last_error FROM entity_enrich WHERE entity_id='m1' AND "
                "source='registry'"),
            "ok|NULL");
  EXPECT_EQ(one("SELECT status, result_payload_id IS NOT NULL FROM enrich_provider_state WHERE "
                "entity_id='m1' AND provider='nfo'"),
            "ok|1");
  EXPECT_EQ(one("SELECT external_id FROM external_ids WHERE entity_id='m1' AND provider='imdb'"),
            "tt0000001");
  EXPECT_EQ(one("SELECT count(*) FROM entity_presentation_sources WHERE entity_id='m1' AND "
                "source='nfo'"),
            "1");
  auto done = events("enrich_entity");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("status").as_string(), "ok");
  EXPECT_FALSE(done[0].urgent);

  // The identifier it applied changes the provider's input: asked again.
  const graph::EnrichQueueJob again = claim("m1", /*force=*/true);
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), again));
  EXPECT_EQ(nfo->calls(), 2);
  EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:found"}));
  // With the input unchanged, the stored result is reused without a call
  // and applied again.
  const graph::EnrichQueueJob third = claim("m1", /*force=*/true);
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), third));
  EXPECT_EQ(nfo->calls(), 2);
  EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:cache_hit:cached_result"}));
  // A cache hit saves the provider call but not the apply: three jobs made two calls and three
  // applies. The presentation source is replaced and not added, so one row remains after all
  // three.
  EXPECT_EQ(applied_.load(), 3);
  EXPECT_EQ(one("SELECT count(*) FROM entity_presentation_sources WHERE entity_id='m1'"), "1");
}

TEST_F(LocalEnrichmentTest, FailedUnitRollsBackTheWholeJob) {
  make({std::make_shared<ScriptedProvider>("nfo", plotResult())});
  entity("m1", "movies.movie");
  const graph::EnrichQueueJob job = claim("m1");
  failApply_ = true;
  Error err = local_->enrichOneByID(Context::Background(), job);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "apply refused");
  // Nothing of the job is stored; the job is still the caller's to fail.
  EXPECT_EQ(one("SELECT count(*) FROM enrich_provider_state WHERE entity_id='m1'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM raw_payloads"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM entity_presentation_sources WHERE entity_id='m1'"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM entity_enrich WHERE entity_id='m1'"), "0");
  // The claim was committed in an earlier unit, so its running status survives the rollback; the
  // completion was part of the failed unit and went with the rest.
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE id=?", {job.id}), "running");
}

TEST_F(LocalEnrichmentTest, JobsWithNothingToDoCompleteWithTheirVerdicts) {
  auto nfo = std::make_shared<ScriptedProvider>("nfo", std::nullopt);
  make({nfo});
  entity("gone", "movies.movie");
  entity("track", "music.track");
  exec("INSERT INTO external_ids(id,entity_id,provider,external_id) "
       "VALUES('x1','track','musicbrainz.recording','rec-1')");
  entity("season", "tv.season");
  entity("done", "tv.season", R"({"tvSeasonBatchStatus":"ok"})");
  // Described and pictured: covered with an identity, enriched without one.
  for (const char* id : {"described", "unidentified"}) {
    entity(id, "music.album", "{}",
           "An album whose notes run well past fifty characters of plain text.");
    exec("INSERT INTO artwork(id,entity_id,kind,uri,source_uri,source,perceptual_hash,"
         "materialized) VALUES(?,?,'cover','/x/cover.jpg','/x/cover.jpg','sidecar',"
         "'00000000000000ff',1)",
         {std::string("art-") + id, id});
  }
  exec("INSERT INTO external_ids(id,entity_id,provider,external_id) "
       "VALUES('x2','described','musicbrainz.release_group','rg-1')");

  // The calls column is a running total, because all cases share one provider. The order of the
  // cases therefore matters: the first four never reach it, "unidentified" makes the first call
  // and "season" the second. Inserting a case in between shifts the counts of those after it.
  struct Case {
    std::string entity;
    bool deleteFirst;
    std::string verdict;  // "<no row>" when none
    std::string event;    // "" when none
    int calls;            // provider calls after the job
  };
  const Case cases[] = {
      {"gone", true, "<no row>", "", 0},
      {"track", false, "ok", "identity_skip", 0},
      {"done", false, "ok", "batch_skip", 0},
      {"described", false, "<no row>", "", 0},
      {"unidentified", false, "not_found", "not_found", 1},
      {"season", false, "not_found", "not_found", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const graph::EnrichQueueJob job = claim(c.entity);
    // The entity goes after its job was claimed, so the job meets a missing row. That is not an
    // error for enrichOneByID, and it leaves neither a verdict nor an event.
    if (c.deleteFirst) exec("DELETE FROM entities WHERE id=?", {c.entity});
    const std::size_t eventsBefore = events("enrich_entity").size();
    ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
    if (!c.deleteFirst) {
      EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE id=?", {job.id}), "completed");
    }
    EXPECT_EQ(one("SELECT status FROM entity_enrich WHERE entity_id=? AND source='registry'",
                  {c.entity}),
              c.verdict);
    auto after = events("enrich_entity");
    if (c.event.empty()) {
      EXPECT_EQ(after.size(), eventsBefore);
    } else {
      ASSERT_EQ(after.size(), eventsBefore + 1);
      EXPECT_EQ(after.back().fields.at("status").as_string(), c.event);
    }
    EXPECT_EQ(nfo->calls(), c.calls);
  }
  // A season for which the pass found nothing is marked in its attrs. The batch rules tested at
  // the end accept this value for a season just as they accept "ok", which is the mark that made
  // "done" skip its providers above.
  EXPECT_EQ(one("SELECT json_extract(attrs,'$.tvSeasonBatchStatus') FROM entities WHERE "
                "id='season'"),
            "parent_not_found");
  EXPECT_EQ(applied_.load(), 0);
}

TEST_F(LocalEnrichmentTest, LegacyPassTimingsInRegistryOrder) {
  // The providers are registered as musicbrainz, localmusic, nfo, yet the expected timings list
  // nfo first and musicbrainz last. This order matters, since the network provider is to receive
  // what the local one found. The declining provider holds a full answer, so a call made by
  // mistake would show.
  auto nfo = std::make_shared<ScriptedProvider>("nfo", plotResult());
  auto declines = std::make_shared<ScriptedProvider>("localmusic", plotResult(), /*wants=*/false);
  auto net = std::make_shared<ScriptedProvider>("musicbrainz", std::nullopt);
  make({net, declines, nfo});
  entity("m1", "movies.movie");
  const graph::EnrichQueueJob job = claim("m1");
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
  EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:found", "localmusic:filtered:input_filter",
                                                 "musicbrainz:miss"}));
  EXPECT_EQ(declines->calls(), 0);
  // The network provider saw what the local one found.
  EXPECT_EQ(net->lastInput().externalIds.size(), 1u);
  // A provider that declines the input was never asked, so it gets a timing entry but no ledger
  // row.
  EXPECT_EQ(one("SELECT count(*) FROM enrich_provider_state WHERE entity_id='m1' AND "
                "provider='localmusic'"),
            "0");
}

// A network provider's failure is kept in its ledger, unless its service
// could not be reached: that says nothing about the entity.
TEST_F(LocalEnrichmentTest, AnUnreachableServiceLeavesNoProviderErrorInTheLedger) {
  auto nfo = std::make_shared<ScriptedProvider>("nfo", std::nullopt);
  auto net = std::make_shared<FailingProvider>("musicbrainz");
  make({nfo, net});
  struct Case {
    std::string name;
    Error err;
    std::string wantTiming;
    std::string wantLedgerRows;
  };
  const std::vector<Case> cases = {
      {"an answer of the service", Error::New("musicbrainz http status 500"), "musicbrainz:error",
       "1"},
      {"a request its bucket refused for an outage", enrich::kErrServiceUnreachable,
       "musicbrainz:error:service_unreachable", "0"},
      {"a request that could not connect",
       Error::Wrapped(httpclient::kErrUnreachable, "connection refused"),
       "musicbrainz:error:service_unreachable", "0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One provider and one stage serve all the cases, while each case gets a fresh entity (m1, m2,
    // m3), so a ledger row from one cannot be counted in the next. In all three the job itself
    // still succeeds: a provider's failure ends neither the pass nor the job.
    net->failWith(c.err);
    const std::string id = "m" + std::to_string(++n);
    entity(id, "movies.movie");
    const graph::EnrichQueueJob job = claim(id);
    ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
    EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:miss", c.wantTiming}));
    EXPECT_EQ(one("SELECT count(*) FROM enrich_provider_state WHERE entity_id=? AND "
                  "provider='musicbrainz'",
                  {id}),
              c.wantLedgerRows);
  }
}

TEST_F(LocalEnrichmentTest, TrackWithARecordingSkipsTheNetworkOnlyWhenForced) {
  auto nfo = std::make_shared<ScriptedProvider>("nfo", std::nullopt);
  auto net = std::make_shared<ScriptedProvider>("musicbrainz", plotResult());
  make({nfo, net});
  entity("t1", "music.track");
  exec("INSERT INTO external_ids(id,entity_id,provider,external_id) "
       "VALUES('x1','t1','musicbrainz.recording','rec-1')");
  // Without force, a track with a recording identifier ends as identity_skip before any provider
  // runs, as the verdict test shows. Forcing it gets the local provider asked again, while the
  // network provider is still passed over and its ready answer never fetched.
  const graph::EnrichQueueJob job = claim("t1", /*force=*/true);
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
  EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:miss",
                                                 "musicbrainz:skipped:existing_track_identity"}));
  EXPECT_EQ(net->calls(), 0);
  EXPECT_FALSE(nfo->lastInput().attrs.contains("chromaprint"));
}

TEST_F(LocalEnrichmentTest, CanceledTickWaitEndsThePass) {
  // With an hour between ticks, the canceled context is the one thing that can end the wait. The
  // ticker is replaced before make(), which hands its address to the stage.
  ticker_ = std::make_unique<EnrichTicker>(std::chrono::hours(1));
  auto net = std::make_shared<ScriptedProvider>("musicbrainz", plotResult());
  auto later = std::make_shared<ScriptedProvider>("discogs", plotResult());
  make({net, later});
  auto cancel = base::WithCancel(Context::Background());
  cancel.cancel();
  JobWrites writes;
  // The input is built by hand, with no entity row and no claimed job. That works because the pass
  // writes nothing itself; it gathers its writes for a unit that is not run here. The empty filter
  // lets it consider both providers.
  enrich::Input in{.entityId = "m1", .modeId = "movies", .entityType = "movies.movie"};
  PassOutcome out = local_->enrichEntityProviders(cancel.ctx, false, *registry_, {},
                                                  tickerProviderWait(ticker_.get()), "legacy",
                                                  in, writes);
  EXPECT_FALSE(out.found);
  // The pass ends at the first failed wait, so discogs has no timing entry at all, not even a
  // canceled one.
  EXPECT_EQ(timings(), (std::vector<std::string>{"musicbrainz:canceled:context_done"}));
  EXPECT_EQ(net->calls(), 0);
  EXPECT_EQ(later->calls(), 0);
}

TEST_F(LocalEnrichmentTest, DrainAddsWorkersUpToTheLocalTotal) {
  struct Case {
    int64_t local, importWorkers;
    bool drains;
  };
  // The drain adds the configured local total less the import lanes: 8 - 4 gives four workers,
  // while 4 - 4 leaves none, so no drain starts and no event is recorded.
  for (const Case& c : {Case{8, 4, true}, Case{4, 4, false}}) {
    SCOPED_TRACE(c.local);
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    // The stage is dropped and the service stopped before make() replaces them, as the second
    // round builds both again over the same store. The events were cleared above so that each
    // round counts its own.
    local_.reset();
    if (service_) service_->Stop();
    make({std::make_shared<ScriptedProvider>("nfo", std::nullopt)}, c.local, c.importWorkers);
    local_->startEnrichLocalDrain(Context::Background());
    local_->startEnrichLocalDrain(Context::Background());  // a running drain: nothing more
    if (!c.drains) {
      EXPECT_TRUE(events("enrich_pipeline").empty());
      continue;
    }
    // The queue is empty: every worker ends after its first claim.
    ASSERT_TRUE(WaitUntil([&] { return events("enrich_pipeline").size() >= 2; }));
    service_->Stop();  // waits for the watcher too
    auto got = events("enrich_pipeline");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fields.at("event").as_string(), "drain_start");
    EXPECT_EQ(got[0].fields.at("workers").as_int64(), 4);
    EXPECT_EQ(got[0].fields.at("configured_concurrency").as_int64(), 8);
    EXPECT_EQ(got[1].fields.at("event").as_string(), "drain_stop");
    EXPECT_EQ(local_->drainRunning(), 0);
  }
}

TEST_F(LocalEnrichmentTest, DrainWorkersRunTheQueuedJobs) {
  make({std::make_shared<ScriptedProvider>("nfo", plotResult())}, 5, 1);
  for (int i = 0; i < 20; ++i) entity("m" + std::to_string(i), "movies.movie");
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("m" + std::to_string(i));
  // All twenty jobs are queued before the drain starts, because a worker ends as soon as a claim
  // finds nothing due. A total of 5 with 1 import lane gives four workers to share them.
  ASSERT_FALSE(store_->enrichQueues().EnqueueEnrichJobs(Context::Background(), ids, false));
  local_->startEnrichLocalDrain(Context::Background());
  ASSERT_TRUE(WaitUntil([&] { return events("enrich_pipeline").size() >= 2; }));
  EXPECT_EQ(one("SELECT count(*) FROM enrich_queue WHERE status='completed'"), "20");
  EXPECT_EQ(local_->drainCompleted(), 20);
  EXPECT_EQ(local_->drainFailed(), 0);
}

// The disk fills while a drain worker's job runs: the job's unit is
// refused, the worker stops, and the job is neither failed nor left running.
// Once space returns the next claim gives it back (pending, its attempt
// counted, the fault as its last error), and the next drain completes it.
TEST_F(LocalEnrichmentTest, AJobTheFullDiskRefusesIsGivenBackAndTheNextDrainCompletesIt) {
  // The batcher points to the store, so it goes before the store closes and is rebuilt after the
  // store reopens. The reopening happens with the disk helper already in place over the directory.
  batcher_.reset();
  ASSERT_FALSE(store_->Close());
  base::sqlite::testing::FullDisk disk(dir_.path());
  auto reopened = graph::OpenTestStore((dir_.path() / "library.db").string());
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), Context::Background());
  std::atomic<bool> filled{false};
  // Two local workers less one import lane leave a single drain worker. Its provider fills the
  // disk on the first call alone, since exchange returns true from then on, so the second drain's
  // call leaves the disk free and the job can be written.
  make({std::make_shared<FillingProvider>("nfo", plotResult(),
                                          [&] {
                                            if (!filled.exchange(true)) disk.Fill();
                                          })},
       2, 1);
  entity("m1", "movies.movie");
  ASSERT_FALSE(store_->enrichQueues().EnqueueEnrichJobs(Context::Background(), {"m1"}, false));
  const std::string row = "SELECT status, attempts, last_error FROM enrich_queue WHERE entity_id='m1'";
  // Clearing the events makes the wait for two mean this drain's start and stop. Otherwise the
  // second call would find the first drain's pair and return before its own work was done.
  auto drain = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    local_->startEnrichLocalDrain(Context::Background());
    return WaitUntil([&] { return events("enrich_pipeline").size() >= 2; });
  };

  ASSERT_TRUE(drain());
  ASSERT_TRUE(filled);
  // The claim was written while there was space, hence running with one attempt. The release waits
  // in memory, because the full disk would refuse that write too.
  EXPECT_EQ(one(row), "running|1|NULL");
  EXPECT_EQ(local_->drainFailed(), 0);
  EXPECT_TRUE(events("enrich_error").empty()) << "the full disk was counted as the job's failure";

  disk.Free();
  // A claim that takes nothing (the films are being scanned) still gives it back.
  auto none = local_->claimJob(Context::Background(), true, {"movies"});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // Giving the job back keeps the attempt already counted. The next claim raises it to 2, and the
  // completion clears the last error, which gives "completed|2|NULL" below.
  EXPECT_EQ(one(row), "pending|1|database or disk is full");

  ASSERT_TRUE(drain());
  EXPECT_EQ(one(row), "completed|2|NULL");
  EXPECT_EQ(local_->drainCompleted(), 1);
  EXPECT_EQ(local_->drainFailed(), 0);
}

// The staged pass: a local provider that finds something and a network
// provider the online stage runs, with one import worker lane.
class StagedLocalEnrichmentTest : public LocalEnrichmentTest {
 protected:
  void SetUp() override {
    LocalEnrichmentTest::SetUp();
    nfo_ = std::make_shared<ScriptedProvider>("nfo", plotResult());
    net_ = std::make_shared<ScriptedProvider>("tmdb", plotResult());
    // The tmdb provider and the import lane together select the staged path. One local worker less
    // one import lane leaves no drain workers, so nothing else claims the jobs and the tests run
    // them on their own thread.
    make({nfo_, net_}, /*local=*/1, /*importWorkers=*/1);
  }
  // A film with a cast, a pictured poster and a description: covered once
  // the sidecar gives it an identity.
  void coveredFilm(const std::string& id) {
    // The cast, the poster and the description are what a bare film lacks: one inserted without
    // them gets an online job in the tests around this. The identity is left out here, as the
    // scripted sidecar supplies the imdb identifier during the pass.
    entity(id, "movies.movie", R"({"cast":["Ann Lee"]})",
           "A lantern keeper on a northern island finds a message in a bottle.");
    exec("INSERT INTO artwork(id,entity_id,kind,uri,source_uri,source,perceptual_hash,"
         "materialized) VALUES(?,?,'poster','/x/poster.jpg','/x/poster.jpg','sidecar',"
         "'00000000000000ff',1)",
         {"art-" + id, id});
  }
  std::vector<std::string> queued() {
    std::lock_guard<std::mutex> lock(mu_);
    return onlineQueued_;
  }
  // Gives status, stage and force in one string, so "pending|artwork|0" is an unforced job waiting
  // at the artwork stage.
  std::string onlineRow(const std::string& entityId) {
    return one("SELECT status, stage_key, force FROM online_enrich_queue WHERE entity_id=?",
               {entityId});
  }
  std::string verdict(const std::string& entityId) {
    return one("SELECT status FROM entity_enrich WHERE entity_id=? AND source='registry'",
               {entityId});
  }

  std::shared_ptr<ScriptedProvider> nfo_, net_;
};

TEST_F(StagedLocalEnrichmentTest, EntityShortOfCoverageQueuesItsOnlineJobInTheJobsUnit) {
  // The sidecar gives an identity and a description; artwork and a cast
  // are still missing.
  entity("m1", "movies.movie");
  const graph::EnrichQueueJob job = claim("m1");
  const int64_t before = store_->writerLockStats().takes;
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
  // The online job, the evidence, the apply and the completion: one lock
  // take, and one for the identity claims after the commit.
  EXPECT_LE(store_->writerLockStats().takes - before, 2);
  EXPECT_EQ(onlineRow("m1"), "pending|artwork|0");
  EXPECT_EQ(verdict("m1"), "<no row>") << "the online stage gives the verdict";
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE id=?", {job.id}), "completed");
  EXPECT_EQ(queued(), std::vector<std::string>{"m1"});
  EXPECT_EQ(net_->calls(), 0);
  EXPECT_EQ(timings(), (std::vector<std::string>{"nfo:found", "tmdb:deferred:online_pipeline"}));
  auto done = events("enrich_entity");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("status").as_string(), "online_pending");
  EXPECT_EQ(done[0].fields.at("pipeline").as_string(), "local");

  // A unit that fails takes the online job back with everything else.
  entity("m2", "movies.movie");
  const graph::EnrichQueueJob failing = claim("m2");
  failApply_ = true;
  ASSERT_TRUE(local_->enrichOneByID(Context::Background(), failing));
  EXPECT_EQ(onlineRow("m2"), "<no row>");
  // The onlineQueued hook runs after a commit, so the unit that failed for m2 never reached it and
  // the list still holds m1 alone.
  EXPECT_EQ(queued(), std::vector<std::string>{"m1"});
}

TEST_F(StagedLocalEnrichmentTest, CoveredEntityQueuesNothingAndGetsItsVerdict) {
  coveredFilm("m1");
  const graph::EnrichQueueJob job = claim("m1");
  ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
  EXPECT_EQ(nfo_->calls(), 1);
  EXPECT_EQ(onlineRow("m1"), "<no row>");
  EXPECT_EQ(verdict("m1"), "ok");
  EXPECT_TRUE(queued().empty());
  auto done = events("enrich_entity");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields.at("status").as_string(), "ok");
}

TEST_F(StagedLocalEnrichmentTest, FinishedOnlineJobIsRevivedOnlyWhenForced) {
  struct Case {
    std::string prior;  // the online job's status before the local job
    bool force;
    std::string row, verdict;
    bool queued;
  };
  // Each film lacks artwork, so the gate asks for a job in all four cases and the queue decides. A
  // finished or failed job is left alone unless forced, and the local job then gives the verdict
  // itself. A job still pending counts as taken, so the verdict is left to the online stage.
  const Case cases[] = {
      {"completed", false, "completed|artwork|0", "ok", false},
      {"failed", false, "failed|artwork|0", "ok", false},
      {"completed", true, "pending|artwork|1", "<no row>", true},
      {"pending", false, "pending|artwork|0", "<no row>", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prior + (c.force ? " forced" : ""));
    const std::string id = "m" + std::to_string(++n);
    entity(id, "movies.movie");
    auto first = store_->enrichQueues().EnqueueOnlineEnrichJobWithStage(
        Context::Background(), id, encodeOnlineEnrichPayload("artwork", "Artwork"), "artwork",
        "Artwork", false);
    // The first test is for an error, the second for whether the queue took the job; both must
    // hold for there to be a row to update.
    ASSERT_TRUE(first && *first);
    // The prior status is written straight into the row, so the case needs no run of the online
    // stage.
    exec("UPDATE online_enrich_queue SET status=? WHERE entity_id=?", {c.prior, id});
    // The list of queued entities grows across the cases, so each case compares sizes from before
    // and after its own job.
    const std::size_t before = queued().size();
    const graph::EnrichQueueJob job = claim(id, c.force);
    ASSERT_FALSE(local_->enrichOneByID(Context::Background(), job));
    EXPECT_EQ(onlineRow(id), c.row);
    EXPECT_EQ(verdict(id), c.verdict);
    EXPECT_EQ(queued().size() - before, c.queued ? 1u : 0u);
    EXPECT_EQ(events("enrich_entity").back().fields.at("status").as_string(),
              c.queued ? "online_pending" : "ok");
  }
}

TEST(EnrichTickerTest, EachTickReleasesOneWaiter) {
  EnrichTicker ticker(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ticker.Wait(Context::Background()));
  auto cancel = base::WithCancel(Context::Background());
  EnrichTicker slow(std::chrono::hours(1));
  std::thread t([&] { cancel.cancel(); });
  // The cancel may arrive before or during the wait, and both must end it with the same error, as
  // no tick is due for an hour.
  EXPECT_TRUE(base::Is(slow.Wait(cancel.ctx), base::kErrCanceled));
  t.join();
  slow.Stop();
  // A stopped ticker answers at once with its own error, even under a context that is never
  // canceled, so a waiter cannot hang on it.
  EXPECT_TRUE(base::Is(slow.Wait(Context::Background()), kErrEnrichTickerStopped));
  // A limiter without the server's ticker makes its own and stops it.
  EnrichLimiter own = enrichLimiterForMode(true, nullptr);
  ASSERT_NE(own.ticker, nullptr);
  own.release();
  EXPECT_TRUE(base::Is(own.ticker->Wait(Context::Background()), kErrEnrichTickerStopped));
  // A mode without network providers gets no ticker even when the server has one. With network
  // providers the server's ticker is passed through as it is, not copied.
  EXPECT_EQ(enrichLimiterForMode(false, &ticker).ticker, nullptr);
  EXPECT_EQ(enrichLimiterForMode(true, &ticker).ticker, &ticker);
}

TEST(TVBatchRulesTest, ShowIdentifiersAndBatchMarks) {
  const std::vector<core::ExternalID> ids = {{.provider = "imdb", .externalId = "tt1"},
                                             {.provider = " TMDB ", .externalId = "55"},
                                             {.provider = "musicbrainz", .externalId = "x"},
                                             {.provider = "tmdb.tv", .externalId = "56"}};
  // Four identifiers go in and three come out, in their order. " TMDB " is trimmed, matched
  // without regard to case and renamed "tmdb.tv", the musicbrainz one is dropped, and 56 is kept
  // beside 55 although both now share a provider.
  const auto got = tvShowExternalIDs(ids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].provider, "imdb");
  EXPECT_EQ(got[1].provider, "tmdb.tv");
  EXPECT_EQ(got[1].externalId, "55");
  EXPECT_EQ(got[2].externalId, "56");

  struct Case {
    std::string type, attrs;
    bool satisfied;
  };
  // The mark must be a string and is trimmed before it is compared, so " ok " counts and the
  // number 1 does not. The accepted values depend on the type: "parent_not_found" settles a season
  // but not an episode, and a show is not settled by a season's mark.
  const Case cases[] = {
      {"tv.season", R"({"tvSeasonBatchStatus":" ok "})", true},
      {"tv.season", R"({"tvSeasonBatchStatus":"parent_not_found"})", true},
      {"tv.season", R"({"tvSeasonBatchStatus":"empty"})", false},
      {"tv.season", R"({"tvSeasonBatchStatus":1})", false},
      {"tv.episode", R"({"tvEpisodeBatchStatus":"not_found"})", true},
      {"tv.episode", R"({"tvEpisodeBatchStatus":"parent_not_found"})", false},
      {"tv.show", R"({"tvSeasonBatchStatus":"ok"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    core::Entity e{.type = c.type};
    e.attrs = base::ParseJson(c.attrs)->as_object();
    EXPECT_EQ(tvBatchSatisfied(e), c.satisfied);
  }
}

}  // namespace
}  // namespace orvane::server
