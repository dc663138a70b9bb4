/*
 * Pins down how the import queue is reported and how often its progress is announced. The first
 * tests feed fixed clock times to the window and decoration functions, which need no database. A
 * store-backed fixture then opens a catalogue for each test and checks the states and notices that
 * importQueueStats derives from queued rows. On top of it, a progress fixture joins a fake clock
 * to a recording hub: a test calls Publish, moves the clock, and reads which events reached the
 * hub and when. The clock stands still between calls of Advance, so exact instants can be
 * compared.
 */
#include "server/import/import_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "graph/browse/browse_index.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using import::decorateAnalysisQueueProgress;
using import::ImportQueueProgress;
using import::importQueueStats;
using import::kLocalMatchingAvailable;
using import::nextMaintenanceWindowStart;
using scan::ScanClock;
using schedule::MaintenanceConfig;
using schedule::maintenanceWindowContains;
using schedule::scheduledTaskAllowsWindowedWork;
using schedule::scheduledTaskAllowsWindowedWorkWith;

namespace {

using namespace std::chrono_literals;

// A time on one fixed day at an offset of 3600 seconds, so at(3) formats as
// 2026-03-10T03:00:00+01:00 whatever zone the machine is in. The expected strings below depend on
// this day and offset.
base::Time at(int hour, int minute = 0) {
  return base::Time::FromCivil({2026, 3, 10, hour, minute, 0}, 0, 3600);
}

TEST(MaintenanceWindowTest, HoursInsideWindow) {
  // The start hour belongs to the window and the end hour does not: 3 to 6 holds 3 but not 6. A
  // start after the end wraps past midnight, so 22 to 2 holds 22, 23, 0 and 1 but not 2. Equal
  // hours, as in 5 to 5, mean the whole day.
  struct Case {
    int64_t start, end;
    int hour;
    bool inside;
  } cases[] = {{22, 2, 22, true}, {22, 2, 23, true}, {22, 2, 0, true}, {22, 2, 1, true},
               {22, 2, 2, false}, {22, 2, 12, false}, {3, 6, 3, true},  {3, 6, 6, false},
               {3, 6, 2, false},  {5, 5, 0, true},   {5, 5, 17, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << "-" << c.end << " @" << c.hour);
    EXPECT_EQ(maintenanceWindowContains(c.start, c.end, c.hour), c.inside);
  }
}

TEST(MaintenanceWindowTest, NextWindowStart) {
  // The result lies strictly after the given time. From 05:00 the 3 o'clock start has passed, so
  // the next day's is given; from 02:00 it is still ahead on the same day; at 03:00 exactly it is
  // again the next day's.
  EXPECT_EQ(nextMaintenanceWindowStart(at(5), 3).FormatRFC3339(), "2026-03-11T03:00:00+01:00");
  EXPECT_EQ(nextMaintenanceWindowStart(at(2), 3).FormatRFC3339(), "2026-03-10T03:00:00+01:00");
  EXPECT_EQ(nextMaintenanceWindowStart(at(3), 3).FormatRFC3339(), "2026-03-11T03:00:00+01:00");
}

TEST(WindowedWorkGateTest, ModesAndTasks) {
  MaintenanceConfig scheduled;  // "scheduled", 3 to 6
  MaintenanceConfig continuous;
  continuous.mode = "continuous";
  MaintenanceConfig off;
  off.mode = "off";
  // The two tasks differ when maintenance is off: bulk analysis still runs, while metadata
  // enrichment is refused even at 4, an hour inside the window. A task that is not windowed work,
  // such as cache_sweep, is refused inside the window as well, and so is an empty name.
  struct Case {
    const MaintenanceConfig* c;
    std::string task;
    int hour;
    bool allowed;
  } cases[] = {
      {&scheduled, "bulk_analysis", 4, true},        {&scheduled, "bulk_analysis", 12, false},
      {&scheduled, "metadata_enrichment", 3, true},  {&scheduled, "metadata_enrichment", 6, false},
      {&continuous, "bulk_analysis", 12, true},      {&continuous, "metadata_enrichment", 12, true},
      {&off, "bulk_analysis", 12, true},             {&off, "metadata_enrichment", 4, false},
      {&scheduled, "cache_sweep", 4, false},         {&scheduled, "", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c->mode << " " << c.task << " @" << c.hour);
    EXPECT_EQ(scheduledTaskAllowsWindowedWorkWith(*c.c, c.task, at(c.hour)), c.allowed);
  }
  // With no store to read the settings from, the gate stays shut, even at an hour at which the
  // default settings would let bulk analysis run.
  EXPECT_FALSE(scheduledTaskAllowsWindowedWork(base::Context::Background(), nullptr,
                                               "bulk_analysis", at(4)));
}

// The order of the stages matters: the decoration test reads music analysis at index 0 and probes
// at index 1.
core::QueueProgress analysis(int64_t musicPending, int64_t musicRunning, int64_t probePending) {
  core::QueueProgress p;
  p.stages = {{.key = "audio_features", .label = "Audio features", .pending = musicPending,
               .running = musicRunning},
              {.key = "media_probe", .label = "Media inspection", .pending = probePending}};
  return p;
}

TEST(AnalysisDecorationTest, States) {
  MaintenanceConfig c;  // window 3 to 6
  // The window and the analyser hold back music analysis, not probes. With 4 music jobs and 2
  // probes at 12 o'clock, the music stage is scheduled or unavailable, yet the probes make the
  // whole queue active. A running music job makes its stage active outside the window, but without
  // the analyser the stage stays unavailable even then.
  struct Case {
    std::string name;
    core::QueueProgress p;
    int hour;
    bool analyser;
    std::string state, nextRunAt, musicState, probeState;
  } cases[] = {
      {"empty", analysis(0, 0, 0), 12, false, "complete", "", "complete", "complete"},
      {"music waits without analyser", analysis(4, 0, 0), 12, false, "unavailable", "",
       "unavailable", "complete"},
      {"music inside window without analyser", analysis(4, 0, 0), 4, false, "unavailable", "",
       "unavailable", "complete"},
      {"running music without analyser", analysis(4, 1, 0), 12, false, "unavailable", "",
       "unavailable", "complete"},
      {"probes beside music without analyser", analysis(4, 0, 2), 12, false, "active", "",
       "unavailable", "active"},
      {"music outside window", analysis(4, 0, 0), 12, true, "scheduled",
       "2026-03-11T03:00:00+01:00", "scheduled", "complete"},
      {"music inside window", analysis(4, 0, 0), 4, true, "active", "", "active", "complete"},
      {"probes outside window", analysis(4, 0, 2), 12, true, "active", "", "scheduled", "active"},
      {"running music outside window", analysis(4, 1, 0), 12, true, "active", "", "active",
       "complete"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A leftover value shows that the decoration clears the next run itself: the cases that expect
    // an empty string would fail if it set the field for scheduled queues alone.
    k.p.nextRunAt = "stale";
    decorateAnalysisQueueProgress(k.p, c, at(k.hour), k.analyser);
    EXPECT_EQ(k.p.state, k.state);
    EXPECT_EQ(k.p.nextRunAt, k.nextRunAt);
    // Fatal on a mismatch, because the lines after it index both stages.
    ASSERT_EQ(k.p.stages.size(), 2u);
    EXPECT_EQ(k.p.stages[0].state, k.musicState);
    EXPECT_EQ(k.p.stages[1].state, k.probeState);
    // A stage that is not waiting for the window must not promise a next run.
    if (k.musicState != "scheduled") EXPECT_EQ(k.p.stages[0].nextRunAt, "");
  }
}

TEST(ImportQueueStatsTest, NoCatalogueGivesZeroes) {
  // A missing store is not an error here: the call succeeds with default statistics.
  auto stats = importQueueStats(base::Context::Background(), nullptr, at(4), false, {});
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, graph::ImportQueueStats{});
}

// A real catalogue in a temporary folder.
class ImportQueueStatsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fresh id in the folder name keeps tests that run at the same time from opening each
    // other's database.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-stats-" + base::NewID());
    std::filesystem::create_directories(dir_);
    auto s = graph::OpenTestStore((dir_ / "library.db").string());
    // A fatal failure leaves SetUp before store_ is set, which is why TearDown checks the pointer
    // first.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store is closed and destroyed before its folder goes, so that no open database file is
    // left in a folder being deleted.
    if (store_) (void)store_->Close();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  // Owned by the fixture and lent out as a raw pointer. Objects that borrow it are locals of a
  // test body, so they are gone before TearDown closes it.
  std::unique_ptr<graph::Store> store_;
  const base::Context ctx_ = base::Context::Background();
};

// Waiting catalogue-matching jobs that no worker runs are unavailable work
// with a notice; an empty queue has neither.
TEST_F(ImportQueueStatsStoreTest, WaitingMatchingJobsAreUnavailable) {
  auto idle = importQueueStats(ctx_, store_.get(), at(12), false, {});
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(idle->enrich.state, "");
  // Looks for the one code instead of expecting an empty list, so notices on other subjects do not
  // break the test.
  for (const auto& n : idle->notices) EXPECT_NE(n.code, "catalog_matching_unavailable");

  ASSERT_TRUE(store_->DB().Exec(ctx_,
                                "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
                                "VALUES('a1','music.album','A','2024','2024')"));
  // The queue calls return an error that tests false on success, hence ASSERT_FALSE here and
  // ASSERT_TRUE for calls that return a result.
  ASSERT_FALSE(store_->enrichQueues().EnqueueEnrichJobs(ctx_, {"a1"}, false));
  auto waiting = importQueueStats(ctx_, store_.get(), at(12), false, {});
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_EQ(waiting->enrich.pending, 1);
  // Whether matching can run is fixed at build time, so the expected state and the notice count
  // below both follow that constant.
  EXPECT_EQ(waiting->enrich.state, kLocalMatchingAvailable ? "" : "unavailable");
  int notices = 0;
  for (const auto& n : waiting->notices) {
    if (n.code == "catalog_matching_unavailable") ++notices;
  }
  EXPECT_EQ(notices, kLocalMatchingAvailable ? 0 : 1);
}

// A waiting music analysis job runs only where ffmpeg resolved: without it
// the job's stage is unavailable work and the notice says why; with it
// neither.
TEST_F(ImportQueueStatsStoreTest, MusicAnalysisWaitsOnlyWithoutTheAnalyser) {
  auto library = store_->libraries().CreateLibrary(ctx_, {.name = "Music", .modeId = "music",
                                                          .type = "music"});
  ASSERT_TRUE(library) << library.error().message();
  core::File file{.libraryId = library->id,
                  .uri = "file:///music/a.flac",
                  .path = "/music/a.flac",
                  .size = 10,
                  .extension = "flac",
                  .scanStatus = std::string(core::kScanStatusScanned)};
  auto fileId = store_->catalog().UpsertFile(file);
  ASSERT_TRUE(fileId) << fileId.error().message();
  // The job carries the id that UpsertFile returned, so the file has to be stored first.
  ASSERT_FALSE(store_->fileQueues().EnqueueAnalysisJob(
      ctx_, {.modeId = "music", .reason = "import", .file = file, .fileId = *fileId}));

  // Both rounds read the same queued job; nothing but the analyser flag differs. The pending count
  // of 1 in each round also shows that reading the statistics does not use the job up.
  for (bool analyser : {false, true}) {
    SCOPED_TRACE(analyser);
    auto stats = importQueueStats(ctx_, store_.get(), at(12), analyser, {});
    ASSERT_TRUE(stats) << stats.error().message();
    ASSERT_EQ(stats->analysis.stages.size(), 1u);
    EXPECT_EQ(stats->analysis.stages[0].key, "audio_features");
    EXPECT_EQ(stats->analysis.stages[0].pending, 1);
    // With the analyser present the test rules out "unavailable" and leaves the exact state open;
    // the message prints the state found.
    EXPECT_EQ(stats->analysis.stages[0].state == "unavailable", !analyser)
        << stats->analysis.stages[0].state;
    std::vector<graph::ImportQueueNotice> notices;
    for (const auto& n : stats->notices) {
      if (n.code == "audio_analysis_unavailable") notices.push_back(n);
    }
    if (analyser) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].title, "Audio analysis is not available in this build");
      EXPECT_EQ(notices[0].detail, "Music analysis jobs stay queued until it is.");
      EXPECT_EQ(notices[0].severity, "info");
    }
  }
}

// Due provider retries count only for the active providers given.
TEST_F(ImportQueueStatsStoreTest, DueRetriesOfTheActiveProviders) {
  ASSERT_TRUE(store_->DB().Exec(ctx_,
                                "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) "
                                "VALUES('a1','music.album','A','2024','2024')"));
  // The retry was due at 2 o'clock and the statistics are read for 12, so the time condition is
  // met and the provider list alone decides the count.
  ASSERT_FALSE(store_->enrichQueues().PutProviderEnrichState(
      ctx_, {.entityId = "a1",
             .provider = "wikipedia",
             .inputHash = "h",
             .providerVersion = "provider-cache.v1:1",
             .status = "error",
             .attemptedAt = at(1),
             .nextAttemptAt = at(2),
             .attempts = 1,
             .lastError = "wikipedia http status 503"}));
  // The row belongs to wikipedia: an empty list counts 0, wikidata alone counts 0, and a list
  // holding both counts 1.
  for (const auto& [providers, due] : std::vector<std::pair<std::vector<std::string>, int64_t>>{
           {{}, 0}, {{"wikidata"}, 0}, {{"wikidata", "wikipedia"}, 1}}) {
    auto stats = importQueueStats(ctx_, store_.get(), at(12), false, providers);
    ASSERT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats->providerRetriesDue, due);
    bool notice = false;
    for (const auto& n : stats->notices) notice = notice || n.code == "provider_retries_due";
    EXPECT_EQ(notice, due > 0);
  }
}

// A hub that records the time of every "queue" event and the data of every
// "catalog" event; while held, a "queue" publication waits inside Publish
// until the test lets it go.
class RecordingHub final : public LiveHub {
 public:
  explicit RecordingHub(ScanClock& clock) : clock_(clock) {}
  void Publish(std::string_view topic, const base::JsonValue& data) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Catalogue events return before the count and the hold, so entered_ counts "queue" events
    // alone and a held hub still takes catalogue events.
    if (topic == "catalog") {
      catalog_.push_back(data);
      return;
    }
    EXPECT_EQ(topic, "queue");
    // Counted before the wait, so that waitEntered can see a publication that is being held.
    ++entered_;
    cv_.notify_all();
    // Waiting on the condition releases mu_, which lets the test call hold, times or waitEntered
    // while the publisher is stuck here. The time below is therefore read after the release.
    cv_.wait(lock, [&] { return !held_; });
    times_.push_back(clock_.Now());
  }
  void CloseAll() override {}

  // Returns a copy made under the lock, so a test can inspect it while another thread publishes.
  std::vector<base::Time> times() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_;
  }
  std::vector<base::JsonValue> catalog() {
    std::lock_guard<std::mutex> lock(mu_);
    return catalog_;
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = on;
    // Without this wake-up a held publisher would go on sleeping after hold(false).
    cv_.notify_all();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count runs from the hub's construction, so an event sent before hold(true) is included:
    // waiting for 2 means the first event plus the held one. The time limit turns a lost event
    // into a failure instead of a hang.
    EXPECT_TRUE(cv_.wait_for(lock, testing::kPatience, [&] { return entered_ >= n; }))
        << "only " << entered_ << " of " << n << " events entered the hub";
  }

 private:
  ScanClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Time> times_;  // guarded by mu_
  std::vector<base::JsonValue> catalog_;  // guarded by mu_
  int entered_ = 0;                // guarded by mu_
  bool held_ = false;              // guarded by mu_
};

// Adds a fake clock and a recording hub to the real store. The hub keeps a reference to the clock,
// so clock_ must stay declared before hub_.
class ImportQueueProgressTest : public ImportQueueStatsStoreTest {
 protected:
  // A new album with a matching job queued for it: a change of the
  // statistics.
  void queueJob() {
    // The counter gives a1, a2 and so on, so repeated calls in one test add distinct albums.
    const std::string id = "a" + std::to_string(++albums_);
    ASSERT_TRUE(store_->DB().Exec(
        ctx_,
        "INSERT INTO entities(id,type,canonical_name,created_at,updated_at) VALUES(?,"
        "'music.album','A','2024','2024')",
        {id}));
    ASSERT_FALSE(store_->enrichQueues().EnqueueEnrichJobs(ctx_, {id}, false));
  }

  const base::Time start_ = at(12);
  testing::FakeScanClock clock_{start_};
  RecordingHub hub_{clock_};
  int albums_ = 0;
};

// Covers the rate limit: the first call publishes at once, calls within the next 250 ms merge into
// one event at the end of that interval, and after a quiet spell a call publishes at once again.
TEST_F(ImportQueueProgressTest, BurstGivesOneEventAtOnceAndOneTrailingEvent) {
  ImportQueueProgress progress(store_.get(), &hub_, clock_, false);
  for (int i = 0; i < 100; ++i) {
    progress.Publish(ctx_);
    // Falls 25 ms after the first event, which therefore did not include this job. Unchanged
    // statistics would not be sent a second time.
    if (i == 50) queueJob();  // the trailing event has news
    clock_.Advance(500us);    // 100 publications within 50 ms
  }
  EXPECT_EQ(hub_.times(), std::vector<base::Time>{start_});
  clock_.Advance(199ms);  // 249 ms after the first
  EXPECT_EQ(hub_.times().size(), 1u);
  clock_.Advance(1ms);
  // The interval is measured from the first event, not from the last call: the last of the 100
  // calls came at 49.5 ms, yet the trailing event is due at 250 ms.
  EXPECT_EQ(hub_.times(), (std::vector<base::Time>{start_, start_.Add(250ms)}));
  clock_.Advance(5s);
  EXPECT_EQ(hub_.times().size(), 2u);
  // The trailing event must not leave another timer behind once the burst is over.
  EXPECT_EQ(clock_.pending(), 0u);

  // Quiet for longer than the interval: the next one goes out at once.
  queueJob();
  progress.Publish(ctx_);
  EXPECT_EQ(hub_.times().size(), 3u);
  EXPECT_EQ(hub_.times().back(), clock_.Now());
}

TEST_F(ImportQueueProgressTest, StopTimerDropsThePendingTrailingEvent) {
  ImportQueueProgress progress(store_.get(), &hub_, clock_, false);
  progress.Publish(ctx_);
  queueJob();
  // The second call falls inside the interval, so it sets a timer instead of publishing; the
  // pending count of 1 confirms it.
  progress.Publish(ctx_);
  EXPECT_EQ(clock_.pending(), 1u);
  progress.StopTimer();
  EXPECT_EQ(clock_.pending(), 0u);
  clock_.Advance(1s);
  EXPECT_EQ(hub_.times().size(), 1u);
  // Without a catalogue or hub nothing is published and no timer starts.
  ImportQueueProgress none(nullptr, &hub_, clock_, false);
  none.Publish(ctx_);
  // The second call matters: with a catalogue it would be the one to start a timer.
  none.Publish(ctx_);
  EXPECT_EQ(clock_.pending(), 0u);
  EXPECT_EQ(hub_.times().size(), 1u);
}

// The workers stop the timer before the catalogue closes: a trailing event
// already on its way must be finished when StopTimer returns, and one whose
// timer fired but did not start publishing must not start afterwards.
TEST_F(ImportQueueProgressTest, StopTimerWaitsForATrailingEventUnderWay) {
  ImportQueueProgress progress(store_.get(), &hub_, clock_, false);
  progress.Publish(ctx_);
  queueJob();
  progress.Publish(ctx_);
  // Set after the first publication, which would otherwise block the test's own thread inside the
  // hub.
  hub_.hold(true);
  // Advancing the clock runs the trailing event, which stays inside the held hub, so it needs a
  // thread of its own.
  std::thread timerTask([&] { clock_.Advance(250ms); });
  hub_.waitEntered(2);  // the trailing event waits inside the hub

  std::mutex mu;
  std::vector<std::string> order;
  std::thread stopper([&] {
    progress.StopTimer();
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("stopped");
  });
  // StopTimer waits for the trailing event (or, were it wrong, returned
  // early); a correct one cannot return before the release.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    // The first condition shows StopTimer blocked as intended. The second ends the wait when it
    // returned too early, so that the order check below reports the failure.
    return progress.stopsWaitingForTest() == 1 || !order.empty();
  })) << "StopTimer neither waited for the trailing event nor returned";
  {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the hub is let go. The other way round, a correct StopTimer could add
    // "stopped" first and the test would fail by chance.
    order.push_back("released");
  }
  hub_.hold(false);
  // Both threads are joined before order is read, so the comparison needs no lock.
  stopper.join();
  timerTask.join();
  EXPECT_EQ(order, (std::vector<std::string>{"released", "stopped"}));
  EXPECT_EQ(hub_.times().size(), 2u);
}

// Background work that changes nothing (a retry put off again) publishes
// nothing new: a "queue" event goes out when the statistics changed, a
// "catalog" event, naming the snapshot version, when the catalogue did.
TEST_F(ImportQueueProgressTest, EventsGoOutOnlyWhenWhatTheySayChanged) {
  ImportQueueProgress progress(store_.get(), &hub_, clock_, false);
  auto publish = [&] {
    progress.Publish(ctx_);
    clock_.Advance(1s);  // past the interval: no event waits for a timer
  };
  auto versions = [&] {
    std::vector<std::string> out;
    for (const auto& v : hub_.catalog()) out.emplace_back(v.as_object().at("version").as_string());
    return out;
  };
  publish();
  // Nothing has been announced yet, so the first call sends both kinds of event.
  ASSERT_EQ(hub_.times().size(), 1u);
  ASSERT_EQ(versions().size(), 1u);
  for (int i = 0; i < 5; ++i) publish();
  EXPECT_EQ(hub_.times().size(), 1u) << "unchanged statistics went out again";
  EXPECT_EQ(versions().size(), 1u) << "an unchanged catalogue was announced again";

  // A change of the catalogue's snapshot (its revision moves, as when an
  // album appears) changes no statistics; a job queued changes the
  // statistics, not the snapshot.
  ASSERT_TRUE(store_->DB().Exec(ctx_, "UPDATE hydrate_revision SET revision=revision+1"));
  publish();
  ASSERT_EQ(versions().size(), 2u) << "the changed catalogue was not announced";
  EXPECT_EQ(hub_.times().size(), 1u);
  queueJob();
  publish();
  // The repeated call checks that the new job is announced once, not at each publication.
  publish();
  EXPECT_EQ(hub_.times().size(), 2u);
  EXPECT_EQ(versions().size(), 2u) << "a queued job announced a catalogue change";

  // The version announced is the one the snapshot route answers.
  auto now = store_->browse().HydrateVersionStatus(ctx_);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(versions().back(), now->version);
  // Guards against a constant version string, which would satisfy the comparison above by itself.
  EXPECT_NE(versions().front(), versions().back());
  EXPECT_EQ(hub_.catalog().back().as_object().at("count").to_number<int64_t>(), now->count);
}

}  // namespace
}  // namespace orvane::server
