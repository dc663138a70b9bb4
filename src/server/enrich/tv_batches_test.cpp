/*
 * Checks the season batches end to end on the fixture's store: rows for a show, its seasons and
 * episodes are inserted, the batch code runs against a provider that answers from a table, and SQL
 * reads back what was left. The show tests start from runShow, which hands over just the show, so
 * its seasons and their current marks have to come from the store. What is asserted is which
 * attributes, verdicts, jobs and identifiers changed, and just as often which stayed untouched.
 * Pacing comes in where a test passes its own limiters, once with a clock that stands still to
 * hold a request back.
 */
#include "server/enrich/tv_batches.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "enrich/pacing.h"
#include "enrich/pipeline_helpers.h"
#include "enrich/provider_helpers.h"
#include "enrich/registry.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/reads/entity_reads.h"
#include "httpclient/httpclient.h"
#include "server/enrich/apply_test_fixture.h"
#include "server/enrich/rate_buckets.h"

namespace orvane::server {

using pipeline::applyTVEpisodeSummary;
using pipeline::PaceClock;
using pipeline::PaceTime;
using pipeline::ProviderLimiters;
using pipeline::tvBatchSatisfied;
using pipeline::TVBatchWrites;
using pipeline::TVEpisodeBatches;

namespace {

using testing::ApplyTest;

// A batch provider answering by a table: the season number (the input's
// "season" attribute) gives the episodes of the batch; a season not in the
// table is not found, one in failing is an error. Its requests go through
// the context's pacer, as an online provider's do. Told its service is
// unreachable, it tells the pacer a request failed to connect and answers
// that it found nothing, as a provider that hides a failed lookup does.
class TableBatchProvider : public enrich::Provider, public enrich::TVEpisodeBatchProvider {
 public:
  // A season may stand in both the table and failing; failing is looked at first, so it then gives
  // the error.
  TableBatchProvider(std::string id, std::map<int64_t, std::vector<enrich::TVEpisode>> seasons,
                     std::set<int64_t> failing = {})
      : id_(std::move(id)), seasons_(std::move(seasons)), failing_(std::move(failing)) {}

  // Finds nothing by itself, so whatever a test sees written from this provider came through its
  // batch call.
  base::Result<enrich::Outcome> Enrich(const base::Context&, const enrich::Input&) const override {
    return enrich::NotFound();
  }
  bool ForMode(std::string_view mode) const override { return mode == "tv"; }
  std::string ID() const override { return id_; }

  // The pacer is asked first, then the input is recorded, then the table is read. A request that
  // was cancelled while waiting or could not connect therefore leaves no entry in inputs().
  base::Result<enrich::Outcome> EnrichTVEpisodeBatch(const base::Context& ctx,
                                                     const enrich::Input& in) const override {
    // Without limiters the requests are not paced; this branch is then skipped and the table
    // answers directly.
    if (enrich::RequestPacer* pacer = enrich::RequestPacerOf(ctx)) {
      // May block until a slot is free. If the context ends meanwhile, the error goes back as a
      // failed answer, not as a miss.
      if (base::Error err = pacer->BeforeRequest(ctx)) return err;
      if (unreachable_.load()) {
        // The answer below looks like a real miss, so this report to the pacer is the sole trace
        // that the service was down.
        pacer->AfterFailure(base::Error::Wrapped(httpclient::kErrUnreachable, "connect refused"));
        return enrich::NotFound();
      }
    }
    {
      // The list changes inside a const method that one test runs on a second thread, hence the
      // mutable members and the lock.
      std::lock_guard lock(mu_);
      inputs_.push_back(in);
    }
    const int64_t season = enrich::attrInt(in.attrs, "season");
    if (failing_.contains(season)) return base::errorf("batch service down");
    auto it = seasons_.find(season);
    // With a table of seasons 1 and 2, a question about season 3 ends here.
    if (it == seasons_.end()) return enrich::NotFound();
    enrich::Result r;
    r.overview = "Season " + std::to_string(season);
    r.attrs["tvEpisodeBatchChecked"] = true;
    r.tvEpisodes = it->second;
    return enrich::Found(std::move(r));
  }

  // Hands out a copy made under the lock, so a caller can index it without holding anything.
  std::vector<enrich::Input> inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }
  void setUnreachable(bool unreachable) { unreachable_.store(unreachable); }

 private:
  std::string id_;
  std::map<int64_t, std::vector<enrich::TVEpisode>> seasons_;
  std::set<int64_t> failing_;
  std::atomic<bool> unreachable_{false};
  mutable std::mutex mu_;
  mutable std::vector<enrich::Input> inputs_;
};

// Episodes first..last of a season, each with an IMDb id and an air date.
std::vector<enrich::TVEpisode> episodes(int64_t season, int64_t first, int64_t last) {
  std::vector<enrich::TVEpisode> out;
  for (int64_t n = first; n <= last; ++n) {
    enrich::TVEpisode e;
    e.season = season;
    e.episode = n;
    e.title = "Episode " + std::to_string(n);
    e.airDate = "2019-05-01";
    // Season 2, episode 2 gives 9000000 + 2000 + 2, so "tt9002002". Identifiers stay distinct
    // while a season has fewer than 1000 episodes; the largest here has 600.
    e.externalIds = {{.provider = "imdb", .externalId = "tt" + std::to_string(9000000 + season * 1000 + n)}};
    out.push_back(std::move(e));
  }
  return out;
}

// A pace clock that stands still and tells when a sleep began; its sleeps
// end only with their context.
class WaitingPaceClock : public PaceClock {
 public:
  PaceTime Now() const override { return now_; }
  // A time already reached, the present moment included, returns at once and does not count as a
  // sleep. That way a request with a free slot does not wake waitForSleep.
  base::Error SleepUntil(const base::Context& ctx, PaceTime until) const override {
    if (until <= now_) return base::Error();
    {
      std::lock_guard lock(mu_);
      // Set under the lock and before blocking below; otherwise the waiting test could miss the
      // sleep and never cancel it.
      sleeping_ = true;
    }
    cv_.notify_all();
    // Time does not move on this clock, so the end of the context is the one way out, and the
    // answer is its error.
    ctx.Wait();
    return ctx.Err();
  }
  void waitForSleep() const {
    std::unique_lock lock(mu_);
    // The flag is not reset, so a sleep that began before this call is seen as well.
    cv_.wait(lock, [&] { return sleeping_; });
  }

 private:
  const PaceTime now_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool sleeping_ = false;
};

// Builds the rows a batch run reads and offers short SQL readers for what it wrote. The readers
// answer "" for a missing value, so "nothing was recorded" can be compared like any other text.
class TVBatchTest : public ApplyTest {
 protected:
  // A show with seasons of the given episode counts; season n is "s<n>",
  // its episodes "s<n>e<k>" with the attribute episode k.
  core::Entity addShow(const std::vector<int64_t>& episodeCounts) {
    core::Entity show = add("show", "tv.show", "The Show", R"({"title":"The Show","year":2018})");
    // Stored as plain "tmdb"; the seasons' inputs are expected to carry it as "tmdb.tv".
    addID("show", "tmdb", "55");
    for (std::size_t i = 0; i < episodeCounts.size(); ++i) {
      const int64_t n = static_cast<int64_t>(i) + 1;
      const std::string season = "s" + std::to_string(n);
      // Kept in order, so seasons_[0] is "s1". These are copies from before the run and do not
      // show marks written later.
      seasons_.push_back(add(season, "tv.season", "Season " + std::to_string(n),
                             R"({"season":)" + std::to_string(n) + "}"));
      // Edges point from child to parent: season to show here, episode to season in addEpisode.
      edge(season, "show", "tv.in_show");
      for (int64_t k = 1; k <= episodeCounts[i]; ++k) {
        addEpisode(season, k);
      }
    }
    return show;
  }
  // Given attributes replace the default entirely, so a test can leave out the episode number or
  // add a year of its own.
  core::Entity addEpisode(const std::string& season, int64_t k, std::string attrs = "") {
    const std::string id = season + "e" + std::to_string(k);
    if (attrs.empty()) attrs = R"({"episode":)" + std::to_string(k) + "}";
    char name[48];
    // The number is padded to four digits so that names sort as numbers do: "0010" comes after
    // "0009". A longer name would be cut at the buffer's size.
    std::snprintf(name, sizeof name, "%s Episode %04lld", season.c_str(),
                  static_cast<long long>(k));
    core::Entity e = add(id, "tv.episode", name, attrs);
    edge(id, season, "tv.in_season");
    return e;
  }
  void edge(const std::string& from, const std::string& to, const std::string& kind) {
    exec("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,source,confidence,"
         "created_at) VALUES(?,?,?,?,'scan',1,'2024-01-01T00:00:00Z')",
         {from + ">" + to, from, to, kind});
  }
  // Gives the entities a job that a season's unit can complete; the tests expect a job nobody
  // touched to read "pending".
  void enqueue(const std::vector<std::string>& ids) {
    ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), ids, false));
  }

  // applyResult stays empty, so the combined result, such as its overview "Season 1", is not
  // applied to the season. Marks, identifiers, verdicts and jobs are written regardless. The
  // limiters are borrowed and must outlive the returned object.
  TVEpisodeBatches batches(ProviderLimiters* limiters = nullptr) {
    return TVEpisodeBatches(
        TVEpisodeBatches::Deps{.store = &store(), .service = &service(), .limiters = limiters});
  }
  // Providers are registered in the order given, which is the order a season's batch asks them in.
  static std::shared_ptr<enrich::Registry> registryOf(
      std::vector<std::shared_ptr<const enrich::Provider>> providers) {
    auto r = std::make_shared<enrich::Registry>();
    for (auto& p : providers) r->Register(std::move(p));
    return r;
  }
  void runShow(const core::Entity& show, const enrich::Registry& registry,
               const TVEpisodeBatches& b, const base::Context& c) {
    // The result must be present for anything to run, but an empty one is enough: the show's
    // identifiers then come from its stored rows alone.
    enrich::Result showResult;
    b.applyTVEpisodeBatchesFromParent(c, &showResult, &registry, false, show);
  }
  void runShow(const core::Entity& show, const enrich::Registry& registry) {
    runShow(show, registry, batches(), ctx());
  }

  // A missing attribute and a JSON null both read as "", and numbers come back as text, so season
  // 1 compares equal to "1".
  std::string attr(const std::string& id, const std::string& key) {
    return one("SELECT COALESCE(json_extract(attrs,'$." + key + "'),'') FROM entities WHERE id=?",
               {id});
  }
  // The aggregate gives one row even when the entity has no verdict. With several verdicts the
  // greatest text wins, so "ok" would hide a "not_found".
  std::string verdict(const std::string& id) {
    return one("SELECT COALESCE(MAX(status),'') FROM entity_enrich WHERE entity_id=?", {id});
  }
  std::string job(const std::string& id) {
    // "pending" sorts after "completed", so a job still open shows even beside a completed one.
    return one("SELECT COALESCE(MAX(status),'') FROM enrich_queue WHERE entity_id=?", {id});
  }
  std::string ids(const std::string& id) {
    // Joins the rows as "provider:id" with commas, for example "imdb:tt9002002"; the inner query
    // sorts by provider to keep the text stable.
    return one(
        "SELECT COALESCE(group_concat(provider||':'||external_id,','),'') FROM "
        "(SELECT provider,external_id FROM external_ids WHERE entity_id=? ORDER BY provider)",
        {id});
  }

  std::vector<core::Entity> seasons_;
};

// Season 3 is missing from the table, so one run covers both kinds of unit: two seasons with a
// find and one answered without.
TEST_F(TVBatchTest, ThreeSeasonsTwoFoundEachSeasonOneUnit) {
  const core::Entity show = addShow({2, 2, 2});
  enqueue({"s1", "s2", "s3", "s1e1", "s2e2"});
  auto provider = std::make_shared<TableBatchProvider>(
      "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{
                     {1, episodes(1, 1, 2)}, {2, episodes(2, 1, 2)}});
  auto registry = registryOf({provider});
  // Read after the rows and jobs are in place, so the difference counts the run alone.
  const int64_t takesBefore = store().writerLockStats().takes;
  runShow(show, *registry);
  const int64_t takes = store().writerLockStats().takes - takesBefore;

  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s2", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s3", "tvSeasonBatchStatus"), "not_found");
  EXPECT_EQ(verdict("s1"), "ok");
  EXPECT_EQ(verdict("s3"), "not_found");
  // The job of s3 is completed too, because a clear "not found" settles the season. The episode
  // jobs close together with their season's unit.
  for (const char* id : {"s1", "s2", "s3", "s1e1", "s2e2"}) EXPECT_EQ(job(id), "completed") << id;
  EXPECT_EQ(attr("s2e2", "tvEpisodeBatchStatus"), "ok");
  EXPECT_EQ(attr("s2e2", "tvEpisodeBatchParentId"), "s2");
  EXPECT_EQ(attr("s2e2", "tvEpisodeBatchSource"), "enrich");
  EXPECT_EQ(ids("s2e2"), "imdb:tt9002002");
  EXPECT_EQ(verdict("s2e2"), "ok");
  // A season without a find leaves its episodes unmarked, so their own jobs can still ask for
  // them.
  EXPECT_EQ(attr("s3e1", "tvEpisodeBatchStatus"), "");
  EXPECT_LE(takes, 3) << "one writer-lock take per season at most";

  // The batch input names the show, its year and its passed-on identifiers.
  const std::vector<enrich::Input> inputs = provider->inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(enrich::stringAttr(inputs[0].attrs, "show"), "The Show");
  EXPECT_EQ(inputs[0].year, 2018);
  EXPECT_EQ(inputs[0].entityType, "tv.season");
  ASSERT_EQ(inputs[0].externalIds.size(), 1u);
  // The season has no identifiers of its own here, so the single entry is the show's "tmdb" 55
  // under its new kind.
  EXPECT_EQ(inputs[0].externalIds[0].provider, "tmdb.tv");
  EXPECT_EQ(inputs[0].externalIds[0].externalId, "55");
}

TEST_F(TVBatchTest, ASeasonABatchAnsweredIsNotAskedAgain) {
  const core::Entity show = addShow({1, 1});
  // Changes the stored row after the show was built; the run must read the mark from the store to
  // notice it.
  exec("UPDATE entities SET attrs=json_set(attrs,'$.tvSeasonBatchStatus','ok') WHERE id='s1'");
  auto provider = std::make_shared<TableBatchProvider>(
      "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 1)},
                                                                   {2, episodes(2, 1, 1)}});
  runShow(show, *registryOf({provider}));
  ASSERT_EQ(provider->inputs().size(), 1u);
  EXPECT_EQ(provider->inputs()[0].entityId, "s2");
  // The table does have an answer for season 1, so the missing mark shows that the season was
  // skipped and not merely unmatched.
  EXPECT_EQ(attr("s1e1", "tvEpisodeBatchStatus"), "");
  EXPECT_EQ(attr("s2e1", "tvEpisodeBatchStatus"), "ok");
}

// Season 1 is found and season 2 fails in the same run: the failure must not undo what season 1
// already wrote, nor close the job of season 2.
TEST_F(TVBatchTest, NetworkFailureLeavesTheSeasonToALaterPass) {
  const core::Entity show = addShow({1, 1});
  enqueue({"s1", "s2"});
  // "tmdb" counts as a network provider: its failure is no verdict.
  auto provider = std::make_shared<TableBatchProvider>(
      "tmdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 1)}},
      std::set<int64_t>{2});
  runShow(show, *registryOf({provider}));
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s2", "tvSeasonBatchStatus"), "");
  EXPECT_EQ(verdict("s2"), "");
  EXPECT_EQ(job("s2"), "pending");
}

// Nothing found while the service could not be reached is no miss: the
// season stays unmarked until a later pass reaches it.
TEST_F(TVBatchTest, AnUnreachableServiceLeavesTheSeasonToALaterPass) {
  const core::Entity show = addShow({1});
  enqueue({"s1"});
  // Needed for the provider to get a pacer at all; without one the empty table would answer a
  // plain miss and s1 would be marked "not_found".
  ProviderLimiters limiters;
  auto provider = std::make_shared<TableBatchProvider>(
      "tmdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{});
  provider->setUnreachable(true);
  auto registry = registryOf({provider});
  runShow(show, *registry, batches(&limiters), ctx());
  // Makes sure the failed connection was really noted; the checks below would also pass if the run
  // had done nothing.
  EXPECT_FALSE(limiters.outages().empty());
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "");
  EXPECT_EQ(verdict("s1"), "");
  EXPECT_EQ(job("s1"), "pending");
}

// With no batch asked there is no answer to record, so the season must not end up as "not_found".
TEST_F(TVBatchTest, NoBatchProviderMarksNothing) {
  const core::Entity show = addShow({1});
  runShow(show, *registryOf({std::make_shared<testing::NamedProvider>("tmdb")}));
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "");
  EXPECT_EQ(verdict("s1"), "");
}

// Two episodes came back, but none with a positive number to match by. The season gets "empty",
// which tvBatchSatisfied does not accept, and its episodes stay unmarked.
TEST_F(TVBatchTest, EpisodesNumberedZeroLeaveTheSeasonEmptyAndOpen) {
  const core::Entity show = addShow({2});
  std::vector<enrich::TVEpisode> zero = episodes(1, 1, 2);
  for (enrich::TVEpisode& e : zero) e.episode = 0;
  runShow(show, *registryOf({std::make_shared<TableBatchProvider>(
                    "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, zero}})}));
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "empty");
  EXPECT_EQ(attr("s1e1", "tvEpisodeBatchStatus"), "");
  // Read again from the store, as the copy in seasons_ predates the mark.
  auto read = store().reads().Entity(ctx(), "s1");
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE(tvBatchSatisfied(**read)) << "an empty season is tried again";
}

TEST_F(TVBatchTest, EpisodesBeyondTheBatchAreNotFound) {
  const core::Entity show = addShow({10});
  // These attributes hold no "episode", so nothing can match, although the name ends in "Episode
  // 0011".
  addEpisode("s1", 11, R"({"title":"Unnumbered"})");
  runShow(show, *registryOf({std::make_shared<TableBatchProvider>(
                    "batchdb",
                    std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 8)}})}));
  for (int k = 1; k <= 8; ++k) {
    const std::string id = "s1e" + std::to_string(k);
    EXPECT_EQ(attr(id, "tvEpisodeBatchStatus"), "ok") << id;
    // The episodes were added without a season number, so this value was written by the batch.
    EXPECT_EQ(attr(id, "season"), "1") << id;
    EXPECT_EQ(attr(id, "episode"), std::to_string(k)) << id;
  }
  EXPECT_EQ(ids("s1e8"), "imdb:tt9001008");
  // Episodes 9 and 10 lie past the batch's last number 8, and 11 has no number; the outcome is the
  // same for the three.
  for (const char* id : {"s1e9", "s1e10", "s1e11"}) {
    EXPECT_EQ(attr(id, "tvEpisodeBatchStatus"), "not_found") << id;
    EXPECT_EQ(verdict(id), "not_found") << id;
    EXPECT_EQ(ids(id), "") << id;
  }
}

TEST_F(TVBatchTest, EpisodeYearFromTheAirDate) {
  struct Case {
    std::string airDate;
    std::string ownAttrs;
    std::string wantYear;
  };
  // A stored year of 0 counts as no year and is replaced, while 2005 stays. Spaces around the date
  // are ignored; "19" and "20x9-01-01" give no year, so the attribute stays absent.
  const Case cases[] = {
      {"2019-05-01", R"({"episode":1,"year":0})", "2019"},
      {"2019", R"({"episode":1})", "2019"},
      {"2019-05", R"({"episode":1})", "2019"},
      {"  1999 ", R"({"episode":1})", "1999"},
      {"", R"({"episode":1})", ""},
      {"19", R"({"episode":1})", ""},
      {"20x9-01-01", R"({"episode":1})", ""},
      {"2019-05-01", R"({"episode":1,"year":2005})", "2005"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new season for each case keeps the identifiers apart: "season0e1", "season1e1" and so on.
    const std::string season = "season" + std::to_string(i);
    const core::Entity s = add(season, "tv.season", season, R"({"season":1})");
    const core::Entity ep = addEpisode(season, 1, c.ownAttrs);
    enrich::TVEpisode batch;
    batch.episode = 1;
    batch.airDate = c.airDate;
    ASSERT_FALSE(runWriterUnit([&](const base::Context&, graph::ScanWriter& w) {
      // The identifiers and verdict collected here are dropped with the unit; this test looks at
      // the attribute patch alone.
      TVBatchWrites writes;
      return applyTVEpisodeSummary(w, s.id, ep, batch, writes);
    }));
    EXPECT_EQ(attr(ep.id, "year"), c.wantYear) << "air date '" << c.airDate << "'";
    ++i;
  }
}

// The provider knows three episodes and the season's own result two. Episode 3 ending as
// "not_found" shows that the result was used and the provider's table was not.
TEST_F(TVBatchTest, SeasonResultWithItsBatchIsDistributedWithoutAnotherCall) {
  addShow({3});
  auto provider = std::make_shared<TableBatchProvider>(
      "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 3)}});
  enrich::Result seasonResult;
  seasonResult.attrs["tvEpisodeBatchChecked"] = true;
  seasonResult.tvEpisodes = episodes(1, 1, 2);
  // The temporary registry lives until the end of this statement, so the raw pointer stays valid
  // throughout the call.
  batches().applyTVEpisodeBatchesFromParent(ctx(), &seasonResult, registryOf({provider}).get(),
                                            false, seasons_[0]);
  EXPECT_TRUE(provider->inputs().empty());
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s1e2", "tvEpisodeBatchStatus"), "ok");
  EXPECT_EQ(attr("s1e3", "tvEpisodeBatchStatus"), "not_found");
}

TEST_F(TVBatchTest, PacedOrWithoutResultDoesNothing) {
  const core::Entity show = addShow({1});
  auto provider = std::make_shared<TableBatchProvider>(
      "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 1)}});
  auto registry = registryOf({provider});
  enrich::Result r;
  // Result and registry are given, so pacing alone stops this call; in the next one it is the
  // missing result.
  batches().applyTVEpisodeBatchesFromParent(ctx(), &r, registry.get(), /*paced=*/true, show);
  batches().applyTVEpisodeBatchesFromParent(ctx(), nullptr, registry.get(), false, show);
  EXPECT_TRUE(provider->inputs().empty());
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "");
}

TEST_F(TVBatchTest, CancelledWhileWaitingForASlotRecordsNothing) {
  const core::Entity show = addShow({1, 1});
  enqueue({"s1", "s2"});
  WaitingPaceClock clock;
  ProviderLimiters limiters(ProviderLimiters::Options{.clock = &clock});
  // The first season takes the bucket's slot; the second waits for the next.
  auto provider = std::make_shared<TableBatchProvider>(
      "tmdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 1)},
                                                                {2, episodes(2, 1, 1)}});
  auto registry = registryOf({provider});
  // A child context is cancelled so that the fixture's own stays usable for the reads at the end.
  auto child = base::WithCancel(ctx());
  const TVEpisodeBatches b = batches(&limiters);
  std::thread run([&] { runShow(show, *registry, b, child.ctx); });
  // Cancelling before the sleep began could stop season 1 as well. Once the second request sleeps,
  // season 1 has been fetched and written.
  clock.waitForSleep();
  child.cancel();
  // The run must be over before the store is read, and before the clock, limiters and batches it
  // uses go away.
  run.join();
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s2", "tvSeasonBatchStatus"), "");
  EXPECT_EQ(verdict("s2"), "");
  EXPECT_EQ(job("s2"), "pending");
}

TEST_F(TVBatchTest, SixHundredEpisodesAllMatched) {
  const core::Entity show = addShow({600});
  runShow(show, *registryOf({std::make_shared<TableBatchProvider>(
                    "batchdb",
                    std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 600)}})}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE type='tv.episode' AND "
                  "json_extract(attrs,'$.tvEpisodeBatchStatus')='ok'"),
            600);
  // The pattern "s1e%" leaves out the verdict of the season itself, which is stored under "s1".
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_enrich WHERE status='ok' AND entity_id LIKE 's1e%'"),
            600);
}

TEST_F(TVBatchTest, FailingVerdictWriteUndoesTheSeasonUntilALaterPass) {
  const core::Entity show = addShow({2});
  enqueue({"s1", "s1e1"});
  // Refuses the season's verdict only. Verdicts are written after the entity patches, so the
  // attributes found empty below had been written in the unit and were rolled back.
  exec("CREATE TRIGGER fail_verdict BEFORE INSERT ON entity_enrich "
       "WHEN NEW.entity_id='s1' BEGIN SELECT RAISE(ABORT,'verdict refused'); END");
  auto registry = registryOf({std::make_shared<TableBatchProvider>(
      "batchdb", std::map<int64_t, std::vector<enrich::TVEpisode>>{{1, episodes(1, 1, 2)}})});
  runShow(show, *registry);
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "");
  EXPECT_EQ(attr("s1e1", "tvEpisodeBatchStatus"), "");
  EXPECT_EQ(ids("s1e1"), "");
  // The trigger would have let this episode's verdict through; it is missing because season and
  // episodes share one unit.
  EXPECT_EQ(verdict("s1e1"), "");
  EXPECT_EQ(job("s1"), "pending");
  EXPECT_EQ(job("s1e1"), "pending");

  exec("DROP TRIGGER fail_verdict");
  // Nothing is reset by hand: the season carries no mark after the failure, so the same call asks
  // for it again and now completes it.
  runShow(show, *registry);
  EXPECT_EQ(attr("s1", "tvSeasonBatchStatus"), "ok");
  EXPECT_EQ(attr("s1e1", "tvEpisodeBatchStatus"), "ok");
  EXPECT_EQ(job("s1"), "completed");
}

}  // namespace
}  // namespace orvane::server
