// Metadata maintenance: the window on a Europe/Berlin clock (the spring
// forward day included), the reading of the stored configuration, and the
// passes over a real catalogue: the nightly window drained batch by batch,
// the work each kind of candidate becomes, the artwork audit's cursor, the
// queueing of every incomplete entity in chunks, candidates of modes
// without providers, and the busy rule.
#include "server/maintenance/metadata_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "enrich/provider.h"
#include "enrich/registry.h"
#include "graph/scan/group_commit.h"
#include "graph/queues/file_queues.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/artwork/artwork_store.h"
#include "server/enrich/presentation_rebuild.h"
#include "server/testing/berlin_zone.h"
#include "server/testing/held_registry.h"
#include "server/testing/mode_provider.h"
#include "server/testing/owned_entities.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using artwork::ArtworkStore;
using artwork::ArtworkStoreDeps;
using maintenance::kCredentialBackfillLimit;
using maintenance::kErrScheduledTaskNoWork;
using maintenance::kIgnoreAgeBackfillLimit;
using maintenance::MetadataMaintenance;
using maintenance::MetadataMaintenanceDeps;
using maintenance::metadataMaintenanceInWindow;
using maintenance::MetadataMaintenancePass;
using maintenance::MetadataMaintenanceView;
using maintenance::metadataMaintenanceWindowKey;
using maintenance::MissingMetadataQueued;
using maintenance::nextMetadataMaintenanceWindow;
using maintenance::ranMetadataMaintenanceWindow;
using maintenance::ScheduledMetadataMaintenance;
using pipeline::kErrMetadataMaintenanceRunning;
using scan::ScanClock;
using scan::ScanTimer;
using schedule::MaintenanceConfig;
using schedule::maintenanceConfigFrom;
using schedule::validateMetadataMaintenanceConfig;

namespace {
namespace mmt {

using namespace std::chrono_literals;

// One zone object serves the whole suite. The maintenance objects keep a bare pointer to it, so it
// has static lifetime and outlives every fixture.
const testing::BerlinZone kBerlin;

// A wall-clock time in Berlin, 2026.
base::Time berlin(int month, int day, int hour, int minute = 0) {
  // Times are given by the Berlin clock, so the offset changes with the season: berlin(3, 10, 3)
  // is 02:00 UTC in winter time, while berlin(3, 29, 7) is 05:00 UTC in summer time.
  return base::CivilInZone({2026, month, day, hour, minute, 0}, kBerlin);
}
// Stored settings and view fields are texts, so expected times are put in the same trimmed UTC
// form and compared as strings; berlin(3, 10, 3) gives "2026-03-10T02:00:00Z".
std::string utc(base::Time t) { return base::FormatTrimmedTime(t); }

// A clock the test sets.
class SetClock final : public ScanClock {
 public:
  explicit SetClock(base::Time t) : t_(t) {}
  base::Time Now() override {
    // The lock lets a test move the clock while a pass on another thread may be reading it, as
    // OnePassAtATime does.
    std::lock_guard lock(mu_);
    return t_;
  }
  void set(base::Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  std::unique_ptr<ScanTimer> AfterFunc(base::Duration, std::function<void()>) override {
    // A non-fatal failure is used because gtest's fatal ones return void, which does not compile
    // in a function that returns a pointer.
    ADD_FAILURE() << "metadata maintenance sets no timer";
    return nullptr;
  }

 private:
  std::mutex mu_;
  base::Time t_;
};

}  // namespace mmt

// --- the window ---

TEST(MetadataMaintenanceWindowTest, BerlinWindowCases) {
  using mmt::berlin;
  using mmt::kBerlin;
  // The hours are those of the Berlin clock; the start hour belongs to the window and the end hour
  // does not.
  struct InWindow {
    const char* name;
    int64_t start, end;
    base::Time t;
    bool in;
  };
  // Only the hour decides, not the minutes. In the wrapping window 22-2, 01:59 has hour 1, which
  // is below 2 and so inside; 02:00 has hour 2, which is neither at least 22 nor below 2. On the
  // spring day 00:59 UTC is still winter time, hour 1, and so before a 2 o'clock start.
  const InWindow inCases[] = {
      {"22-2 at 23:30", 22, 2, berlin(3, 5, 23, 30), true},
      {"22-2 at 01:59", 22, 2, berlin(3, 6, 1, 59), true},
      {"22-2 at 02:00", 22, 2, berlin(3, 6, 2), false},
      {"3-6 at 02:59", 3, 6, berlin(3, 10, 2, 59), false},
      {"3-6 at 05:59", 3, 6, berlin(3, 10, 5, 59), true},
      // On 29 March 02:00 becomes 03:00: 01:30 UTC shows 03:30.
      {"spring day, 01:30 UTC is 03:30", 3, 6, base::Time::FromCivil({2026, 3, 29, 1, 30, 0}),
       true},
      {"spring day, 00:59 UTC is 01:59", 2, 6, base::Time::FromCivil({2026, 3, 29, 0, 59, 0}),
       false},
  };
  for (const InWindow& c : inCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metadataMaintenanceInWindow(c.t, c.start, c.end, kBerlin), c.in);
  }

  // The key names a whole window by one date, so two times on different calendar days can share
  // it.
  struct Key {
    const char* name;
    int64_t start, end;
    base::Time t;
    const char* want;
  };
  // In 22-2, 01:00 on 6 March has an hour below the end, so the key steps back to 5 March; in 3-6
  // nothing wraps and 01:00 keeps its own date. Stepping back must work on the zone's date: 23:30
  // UTC on 31 March is 1 April in Berlin, and the window 22-4 takes it back to 31 March.
  const Key keyCases[] = {
      {"22-2, evening", 22, 2, berlin(3, 5, 23, 30), "2026-03-05"},
      {"22-2, after midnight belongs to the evening before", 22, 2, berlin(3, 6, 1), "2026-03-05"},
      {"22-2, the next evening", 22, 2, berlin(3, 6, 22), "2026-03-06"},
      {"3-6, early hours are today's", 3, 6, berlin(3, 6, 1), "2026-03-06"},
      // 23:30 UTC on 31 March is 01:30 in Berlin on 1 April.
      {"the zone's date, not UTC's", 3, 6, base::Time::FromCivil({2026, 3, 31, 23, 30, 0}),
       "2026-04-01"},
      {"a month's first early hours wrap to its previous month", 22, 4,
       base::Time::FromCivil({2026, 3, 31, 23, 30, 0}), "2026-03-31"},
  };
  for (const Key& c : keyCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metadataMaintenanceWindowKey(c.t, c.start, c.end, kBerlin), c.want);
  }

  // One row checks two functions on the same input: ran is the answer of
  // ranMetadataMaintenanceWindow, want the UTC text of the next pass.
  struct Next {
    const char* name;
    int64_t start, end;
    base::Time now;
    std::string lastRun;
    std::string want;
    bool ran;
  };
  // For 22-2 at 01:00 on 6 March, now and the pass at 23:30 both have the key 2026-03-05, so the
  // window is used up; the start hour of 6 March is still ahead, so the next pass is that same
  // evening at 22:00, not a day later. With last night's pass in 3-6 the keys differ (9 and 10
  // March), so the answer is now itself. An unreadable last run counts as none, which lets a pass
  // run instead of blocking it.
  const Next nextCases[] = {
      {"3-6 at 02:00, no pass", 3, 6, berlin(3, 10, 2), "", mmt::utc(berlin(3, 10, 3)), false},
      {"3-6 at 07:00", 3, 6, berlin(3, 10, 7), "", mmt::utc(berlin(3, 11, 3)), false},
      {"3-6 at 04:00, a pass at 03:10", 3, 6, berlin(3, 10, 4), mmt::utc(berlin(3, 10, 3, 10)),
       mmt::utc(berlin(3, 11, 3)), true},
      {"3-6 at 04:00, a pass in its own zone's text", 3, 6, berlin(3, 10, 4),
       " 2026-03-10T03:10:00.5+01:00 ", mmt::utc(berlin(3, 11, 3)), true},
      {"3-6 at 04:00, last night's pass", 3, 6, berlin(3, 10, 4), mmt::utc(berlin(3, 9, 3, 10)),
       mmt::utc(berlin(3, 10, 4)), false},
      {"3-6 at 04:00, unreadable last run", 3, 6, berlin(3, 10, 4), "yesterday",
       mmt::utc(berlin(3, 10, 4)), false},
      {"22-2 at 01:00, a pass at 23:30", 22, 2, berlin(3, 6, 1), mmt::utc(berlin(3, 5, 23, 30)),
       mmt::utc(berlin(3, 6, 22)), true},
      // The spring forward day: 02:00 does not exist; the start moves to
      // 03:00 summer time, 01:00 UTC.
      {"spring day, before a 2 o'clock start", 2, 5, berlin(3, 29, 1, 30), "",
       "2026-03-29T01:00:00Z", false},
      {"spring day, inside after the gap", 2, 5, base::Time::FromCivil({2026, 3, 29, 1, 30, 0}), "",
       "2026-03-29T01:30:00Z", false},
      {"spring day, ran before midnight in a wrapping window", 22, 4,
       base::Time::FromCivil({2026, 3, 29, 1, 30, 0}), mmt::utc(berlin(3, 28, 23)),
       "2026-03-29T20:00:00Z", true},
      {"spring day, after the window: tomorrow in summer time", 3, 6, berlin(3, 29, 7), "",
       "2026-03-30T01:00:00Z", false},
  };
  for (const Next& c : nextCases) {
    SCOPED_TRACE(c.name);
    // The two answers have to agree: inside the window, a pass already made must push the next one
    // past now, and no pass made must give now.
    EXPECT_EQ(ranMetadataMaintenanceWindow(c.lastRun, c.now, c.start, c.end, kBerlin), c.ran);
    EXPECT_EQ(mmt::utc(nextMetadataMaintenanceWindow(c.now, c.start, c.end, c.lastRun, kBerlin)),
              c.want);
  }
}

// --- the configuration ---

TEST(MetadataMaintenanceConfigTest, StoredSettingsReadAsTheOwnerMeantThem) {
  // The settings are raw stored texts by key; a key that is left out stands for a setting the
  // owner has not stored.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    MaintenanceConfig want;
  };
  const MaintenanceConfig defaults;
  // Builds the expected configuration from the defaults, so a case names just the fields that
  // differ and the remaining compared fields are still checked against their defaults.
  auto with = [](auto change) {
    MaintenanceConfig c;
    change(c);
    return c;
  };
  // Two kinds of bad input are told apart. Text that does not parse ("seven") costs that one field
  // its value, while numbers that parse but break a rule (batch 5001, equal hours 4 and 4) discard
  // the whole configuration, valid hours included. The enabled word counts just when the mode is
  // missing or blank: with the unknown mode "weekly", "no" does not switch maintenance off.
  const Case cases[] = {
      {"nothing stored", {}, defaults},
      {"batch size above the limit returns everything to the defaults",
       {{"metadata_maintenance_batch_size", "5001"},
        {"metadata_maintenance_start_hour", "22"},
        {"metadata_maintenance_end_hour", "2"}},
       defaults},
      {"mode trimmed and lower-cased",
       {{"metadata_maintenance_mode", "Continuous "}},
       with([](MaintenanceConfig& c) { c.mode = "continuous"; })},
      {"an unknown mode gives the default mode",
       {{"metadata_maintenance_mode", "weekly"}, {"metadata_maintenance_enabled", "no"}},
       defaults},
      {"no mode and enabled no",
       {{"metadata_maintenance_enabled", " no "}},
       with([](MaintenanceConfig& c) { c.mode = "off"; })},
      {"a blank mode and enabled off",
       {{"metadata_maintenance_mode", "  "}, {"metadata_maintenance_enabled", "Disabled"}},
       with([](MaintenanceConfig& c) { c.mode = "off"; })},
      {"enabled without a meaning keeps the default",
       {{"metadata_maintenance_enabled", "maybe"}},
       defaults},
      {"the fill flag's words",
       {{"metadata_fill_missing_only", "OFF"}},
       with([](MaintenanceConfig& c) { c.fillMissingOnly = false; })},
      {"numbers trimmed; one that does not parse keeps its default",
       {{"metadata_maintenance_start_hour", " 22 "},
        {"metadata_maintenance_end_hour", "2"},
        {"metadata_maintenance_batch_size", "25"},
        {"metadata_refresh_days", "seven"},
        {"missing_artwork_retry_days", "90"}},
       with([](MaintenanceConfig& c) {
         // An end below the start is valid and means a window that wraps midnight. The batch of 25
         // and the retry of 90 days are the ends of their allowed ranges and must be accepted.
         c.startHour = 22;
         c.endHour = 2;
         c.batchSize = 25;
         c.missingArtworkRetryDays = 90;
       })},
      {"equal hours return to the defaults",
       {{"metadata_maintenance_start_hour", "4"}, {"metadata_maintenance_end_hour", "4"}},
       defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are compared one by one below, so a failure shows which field was read wrongly.
    const MaintenanceConfig got = maintenanceConfigFrom(c.settings);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.fillMissingOnly, c.want.fillMissingOnly);
    EXPECT_EQ(got.startHour, c.want.startHour);
    EXPECT_EQ(got.endHour, c.want.endHour);
    EXPECT_EQ(got.batchSize, c.want.batchSize);
    EXPECT_EQ(got.refreshDays, c.want.refreshDays);
    EXPECT_EQ(got.missingArtworkRetryDays, c.want.missingArtworkRetryDays);
  }
}

// Each case starts from fresh defaults, which must themselves be valid, and breaks them through
// its change function; the message of the first broken rule is the result.
TEST(MetadataMaintenanceConfigTest, ValidationNamesTheFirstInvalidField) {
  struct Case {
    const char* name;
    std::function<void(MaintenanceConfig&)> change;
    const char* want;  // empty: valid
  };
  // The numbers lie just outside their ranges: 24 below 25, 366 above 365, 0 below 1, -1 below 0.
  // An end hour of 3 is invalid because the default start hour is 3 as well.
  const Case cases[] = {
      {"defaults", [](MaintenanceConfig&) {}, ""},
      {"mode, before the hours",
       [](MaintenanceConfig& c) {
         // Both fields are invalid on purpose; getting the message about the mode shows that it is
         // checked before the hours.
         c.mode = "weekly";
         c.startHour = 30;
       },
       "metadata maintenance mode must be off, continuous, or scheduled"},
      {"an hour", [](MaintenanceConfig& c) { c.endHour = -1; },
       "maintenance hours must be between 0 and 23"},
      {"equal hours", [](MaintenanceConfig& c) { c.endHour = 3; },
       "maintenance start and end hours must differ"},
      {"batch", [](MaintenanceConfig& c) { c.batchSize = 24; },
       "metadata batch size must be between 25 and 5000"},
      {"refresh age", [](MaintenanceConfig& c) { c.refreshDays = 366; },
       "metadata refresh age must be between 7 and 365 days"},
      {"artwork retry", [](MaintenanceConfig& c) { c.missingArtworkRetryDays = 0; },
       "missing artwork retry must be between 1 and 90 days"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaintenanceConfig config;
    c.change(config);
    // A valid configuration gives an error with an empty message, which is why the case with the
    // defaults wants "".
    EXPECT_EQ(validateMetadataMaintenanceConfig(config).message(), c.want);
  }
}

// --- the passes ---

class MetadataMaintenancePassTest : public ::testing::Test {
 protected:
  // The order matters: the batch writer borrows the store, and make() lends both to the
  // maintenance object, so each must exist before the next is built.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    // Queue stamps one millisecond apart, from the test's morning on.
    store_->fileQueues().SetQueueClock(
        [this] { return mmt::berlin(3, 10, 0).Add(std::chrono::milliseconds(queueTicks_++)); });
    registry_ = std::make_shared<enrich::Registry>();
    // Movies and music have a provider and games have none. The tests with game entities rely on
    // this gap to show that such candidates are left out.
    registry_->Register(std::make_shared<testing::ModeProvider>(
        "tmdb", std::set<std::string, std::less<>>{"movies", "music"}));
    // The writer is given its own background context, so something attached to a caller's context,
    // such as a statement fault, does not come with it.
    writes_ =
        std::make_unique<graph::MetadataWriteBatcher>(store_.get(), base::Context::Background());
    make();
  }
  void TearDown() override {
    // Taken down in the reverse order of borrowing: the maintenance object holds pointers to the
    // writer and the store, and the writer holds one to the store, which can be closed once both
    // are gone.
    maintenance_.reset();
    writes_.reset();
    (void)store_->Close();
  }

  // The maintenance object over the catalogue; artworks may be null.
  void make(ArtworkStore* artworks = nullptr) {
    // The old object goes first, so its destructor has stopped its background tasks before a
    // successor works on the same store.
    maintenance_.reset();
    MetadataMaintenanceDeps d;
    d.store = store_.get();
    // This is null once a test has reset writes_, and the new object then writes through the
    // store's own transactions.
    d.writes = writes_.get();
    d.artworks = artworks;
    d.registry = [this]() -> std::shared_ptr<const enrich::Registry> { return registry_; };
    d.scanActive = [this] { return scanActive_.load(); };
    d.invalidateMetadataFinalization = [this] { ++invalidated_; };
    d.wakeImportWorkers = [this] { ++importWakes_; };
    // The id is copied into a string because the view is only sure to be valid during the call.
    // The lock is needed because the callback may come from a thread other than the test's.
    d.wakeScheduledTask = [this](std::string_view id) {
      std::lock_guard lock(mu_);
      taskWakes_.emplace_back(id);
    };
    // The recorded events also tell the scheduled test whether an attempt became a pass, so they
    // are kept in the order they arrive.
    d.recordDiagEvent = [this](std::string_view kind, bool, base::JsonObject fields) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(kind), std::move(fields)});
    };
    d.clock = &clock_;
    d.zone = &mmt::kBerlin;
    maintenance_ = std::make_unique<MetadataMaintenance>(std::move(d));
  }

  MetadataMaintenance& mm() { return *maintenance_; }
  const base::Context& ctx() const { return ctx_; }

  // A failed ASSERT leaves this helper and not the calling test, which goes on with the failure
  // recorded; the SQL is printed to show which statement it was.
  void exec(const std::string& sql, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(ctx_, sql, args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << sql;
  }
  int64_t count(const std::string& sql, const base::sqlite::Args& args = {}) {
    // Starting at -1 keeps a failed query, or one without a row, from passing as a count of zero.
    int64_t n = -1;
    base::Error err = store_->DB().QueryRow(ctx_, sql, args, [&](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message() << "\n" << sql;
    return n;
  }
  // The values come in the order of the rows, so a caller that compares whole vectors needs an
  // ORDER BY.
  std::vector<int64_t> column(const std::string& sql) {
    std::vector<int64_t> out;
    base::Error err = store_->DB().Query(ctx_, sql, {}, [&](const base::sqlite::Row& r) {
      out.push_back(r.Int(0));
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  void setSettings(const std::map<std::string, std::string>& values) {
    ASSERT_FALSE(store_->settings().SetSettings(ctx_, values));
  }
  // A key that was never written reads as empty text without an error; tests use this to show that
  // a pass did not store its setting.
  std::string setting(std::string_view key) {
    auto v = store_->settings().GetSetting(ctx_, key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : std::string();
  }

  // What the refresh worker leaves of the pending refresh jobs: completed,
  // each entity marked as just tried.
  void drainRefreshJobs(base::Time at) {
    // This insert has to come before the update below, since it finds its entities by their
    // pending jobs. The fresh fetched_at keeps an entity from being picked again by the next pass
    // although it is still incomplete. A film drained twice has its one row updated rather than
    // violating the key.
    exec(
        "INSERT INTO entity_enrich(entity_id, source, fetched_at, status) "
        "SELECT entity_id, 'metadata_refresh', ?, 'partial' FROM metadata_refresh_queue "
        "WHERE status = 'pending' ON CONFLICT(entity_id, source) DO UPDATE SET "
        "fetched_at = excluded.fetched_at",
        {base::FormatNineTime(at)});
    // With no job pending any more, the queue stops holding back the next scheduled pass.
    exec("UPDATE metadata_refresh_queue SET status = 'completed' WHERE status = 'pending'");
  }

  // Returns a copy, so the caller can look at it without the lock. It must not be called with mu_
  // held: the mutex is not recursive and the thread would block on itself.
  std::vector<std::string> eventKinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }

  struct event {
    std::string kind;
    base::JsonObject fields;
  };

  // Members are destroyed in reverse order, so the directory, declared first, is removed after
  // everything that may have files open in it.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  // Atomic because the store asks its queue clock from whichever thread writes. Each reading gives
  // a new millisecond, so jobs stamped by separate readings can be told apart.
  std::atomic<int64_t> queueTicks_{0};
  std::shared_ptr<enrich::Registry> registry_;
  std::unique_ptr<graph::MetadataWriteBatcher> writes_;
  // Noon lies outside the default window 3-6, so a test of the scheduled task must set the clock
  // first.
  mmt::SetClock clock_{mmt::berlin(3, 10, 12)};
  std::atomic<bool> scanActive_{false};
  std::atomic<int> invalidated_{0};
  std::atomic<int> importWakes_{0};
  std::mutex mu_;
  std::vector<std::string> taskWakes_;  // guarded by mu_
  std::vector<event> events_;           // guarded by mu_
  // Declared after the clock, the counters and the recorded lists, which it reaches by pointer or
  // through its callbacks, so it is destroyed before them.
  std::unique_ptr<MetadataMaintenance> maintenance_;
  const base::Context ctx_ = base::Context::Background();
};

// 1,000 films missing pictures and descriptions, a 3-6 window, batches of
// 250: each pass waits for the work of the one before to drain; the fifth
// finds nothing and is the window's receipt; nothing runs outside.
TEST_F(MetadataMaintenancePassTest, ScheduledPassesDrainTheWindowBatchByBatch) {
  // The films get identities but no pictures or descriptions, which makes them refresh jobs;
  // without an identity they would go to the enrichment queue instead.
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 1000);
  testing::AddIdentities(*store_, "film-");
  struct Step {
    const char* name;
    base::Time at;
    bool drainFirst;
    // This is true in two different situations: no pass ran, or a pass filled its whole batch and
    // more may be left.
    bool noWork;          // the task answers kErrScheduledTaskNoWork
    int64_t queuedAfter;  // refresh jobs pending afterwards
  };
  using mmt::berlin;
  // Four full passes of 250 use up the 1,000 films, and each answers that it had no work so that
  // the task loop comes back. At 03:05 the last jobs are drained, the pass queues 0 of 250 and so
  // ends without error. At 03:01 nothing runs because the 250 jobs are still due, and 06:00 is
  // outside because the end hour does not count.
  const Step steps[] = {
      {"before the window", berlin(3, 10, 2, 59), false, true, 0},
      {"first pass", berlin(3, 10, 3), false, true, 250},
      {"the queue has not drained", berlin(3, 10, 3, 1), false, true, 250},
      {"second pass after the drain", berlin(3, 10, 3, 2), true, true, 250},
      {"third pass", berlin(3, 10, 3, 3), true, true, 250},
      {"fourth pass", berlin(3, 10, 3, 4), true, true, 250},
      {"a short pass is the receipt", berlin(3, 10, 3, 5), true, false, 0},
      {"after the window", berlin(3, 10, 6), false, true, 0},
  };
  int passes = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Draining comes before the writer lock is sampled, since its own two writes would otherwise
    // be counted as the pass's.
    if (s.drainFirst) drainRefreshJobs(s.at);
    clock_.set(s.at);
    const int64_t takes = store_->writerLockStats().takes;
    const int before = static_cast<int>(eventKinds().size());
    base::Error err = mm().runScheduledMetadataMaintenanceTask(ctx());
    EXPECT_EQ(err.Is(kErrScheduledTaskNoWork), s.noWork) << err.message();
    if (!s.noWork) EXPECT_FALSE(err) << err.message();
    // An attempt that is turned away records no event, so a longer list means that a pass really
    // ran.
    const bool ran = static_cast<int>(eventKinds().size()) > before;
    if (ran) {
      ++passes;
      // The queueing is one batch of the writer, not a write per entity.
      EXPECT_LE(store_->writerLockStats().takes - takes, 3);
      // The setting holds the time of the pass, and full passes write it too; what marks the
      // window as finished for the task loop is the missing error, not this setting.
      EXPECT_EQ(setting("metadata_maintenance_last_run_at"), mmt::utc(s.at));
    }
    EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE status = 'pending' "
                    "AND respect_window = 1 AND refresh_all = 0"),
              s.queuedAfter);
  }
  EXPECT_EQ(passes, 5);
  // Four batches of 250 make 1,000 jobs; 1,000 distinct entities therefore mean that no film was
  // queued twice at the cost of another.
  EXPECT_EQ(count("SELECT count(DISTINCT entity_id) FROM entity_enrich"), 1000);
  // The view is taken at 07:00, after the window closed, so the next pass is the start hour of the
  // following day. The last queued count is 0 because the fifth, empty pass replaced the record of
  // the fourth.
  const MetadataMaintenanceView v = mm().metadataMaintenanceView(ctx(), berlin(3, 10, 7));
  EXPECT_EQ(v.lastQueued, 0);
  EXPECT_EQ(v.lastStartedAt, mmt::utc(berlin(3, 10, 3, 5)));
  EXPECT_EQ(v.nextRunAt, mmt::utc(berlin(3, 11, 3)));
  // Taken only now, after the last call of eventKinds(), which locks the same mutex.
  std::lock_guard lock(mu_);
  // One wake for each pass that queued jobs; the fifth queued none and must not wake the refresh
  // task.
  EXPECT_EQ(std::count(taskWakes_.begin(), taskWakes_.end(), "metadata_refresh"), 4);
}

// A batch larger than a slice is queued whole, a slice per writer-lock take
// (so that no take holds the lock for the whole batch), the pass's settings
// with the last.
TEST_F(MetadataMaintenancePassTest, ALargeBatchQueuesInSlices) {
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 600);
  testing::AddIdentities(*store_, "film-");
  setSettings({{"metadata_maintenance_batch_size", "600"}});
  // 600 jobs in slices of at most 250 need three takes (250, 250 and 100). The check below is a
  // lower bound, so further writes of the pass do not disturb it.
  const int64_t takes = store_->writerLockStats().takes;
  MetadataMaintenancePass pass =
      mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 4));
  ASSERT_FALSE(pass.err) << pass.err.message();
  EXPECT_EQ(pass.run.queued, 600);
  EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE status = 'pending'"), 600);
  EXPECT_GE(store_->writerLockStats().takes - takes, 3) << "slices of at most 250";
  EXPECT_EQ(setting("metadata_maintenance_last_run_at"), mmt::utc(mmt::berlin(3, 10, 4)));
}

// A slice that fails leaves the slices before it queued, counted and
// announced, and the pass's settings unwritten.
TEST_F(MetadataMaintenancePassTest, AFailingSliceKeepsTheSlicesBeforeIt) {
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 600);
  testing::AddIdentities(*store_, "film-");
  setSettings({{"metadata_maintenance_batch_size", "600"}});
  // Without the batch writer each slice is a transaction of the store run
  // on the caller's context, which carries the fault.
  writes_.reset();
  // The object from SetUp still holds the pointer to the writer that was just destroyed, so it has
  // to be replaced before any call is made on it.
  make();
  std::atomic<int> refreshInserts{0};
  // The function sees each statement run on this context and lets through whatever is not an
  // insert of a refresh job, so reads and other writes of the pass work as usual.
  const base::Context faulty = base::sqlite::WithStatementFault(ctx(), [&](std::string_view sql) {
    if (sql.find("INSERT INTO metadata_refresh_queue") == std::string_view::npos) {
      return base::Error();
    }
    // Jobs are inserted one statement each. The first slice makes inserts 1 to 250 and commits;
    // insert 251, the first of the second slice, fails, and that slice's transaction leaves
    // nothing behind.
    return ++refreshInserts > 250 ? base::Error::New("disk is full") : base::Error();
  });
  MetadataMaintenancePass pass =
      mm().runMetadataMaintenanceAt(faulty, "manual", false, mmt::berlin(3, 10, 4));
  ASSERT_TRUE(pass.err);
  // The text is searched for rather than compared whole, so context added around the cause does
  // not break the test.
  EXPECT_NE(pass.err.message().find("disk is full"), std::string::npos) << pass.err.message();
  EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE status = 'pending'"), 250);
  EXPECT_EQ(pass.run.queued, 250);
  // A failed pass still becomes the last run, so the view reports the 250 jobs that are really in
  // the queue.
  EXPECT_EQ(mm().metadataMaintenanceView(ctx(), mmt::berlin(3, 10, 5)).lastQueued, 250);
  // The setting goes with the last slice, which was not reached. The window therefore does not
  // count as used, and a scheduled pass may still run in it.
  EXPECT_EQ(setting("metadata_maintenance_last_run_at"), "");
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count(taskWakes_.begin(), taskWakes_.end(), "metadata_refresh"), 1);
}

// What each kind of candidate becomes, for a scheduled pass that includes
// complete entities and for the owner's pass that ignores age.
TEST_F(MetadataMaintenancePassTest, EachCandidateBecomesItsWork) {
  // Sixty characters are enough for a text to count as a description, so the entities that get it
  // are not missing one.
  const std::string longText(60, 'd');
  testing::AddOwnedEntities(*store_, "noid-", "movies.movie", 1);
  testing::AddOwnedEntities(*store_, "noart-", "movies.movie", 1);
  testing::AddOwnedEntities(*store_, "old-", "movies.movie", 1);
  testing::AddOwnedEntities(*store_, "game-", "games.game", 1);
  // The "noid-" film gets no identity on purpose: it is the candidate that has to go to the
  // enrichment queue.
  testing::AddIdentities(*store_, "noart-");
  testing::AddIdentities(*store_, "old-");
  exec("UPDATE entities SET description = ? WHERE id IN ('noart-00000001', 'old-00000001')",
       {longText});
  // With this poster, an identity and a description the old film misses nothing; age alone can
  // make it a candidate.
  exec(
      "INSERT INTO artwork(id, entity_id, kind, uri, materialized) "
      "VALUES ('poster-old', 'old-00000001', 'poster', '/art/old.jpg', 1)");
  // 20 January is 49 days before the pass on 10 March, which is past the default refresh age.
  exec(
      "INSERT INTO entity_enrich(entity_id, source, fetched_at, status) "
      "VALUES ('old-00000001', 'metadata_refresh', ?, 'ok')",
      {base::FormatNineTime(mmt::berlin(1, 20, 12))});
  // An album that misses only its rating: it owns a track with a file, has
  // a Discogs release, its cover and a description.
  exec(
      "INSERT INTO entities(id, type, canonical_name, mode_id, description, attrs, created_at, "
      "updated_at) VALUES ('album-1', 'music.album', 'Album', 'music', ?1, '{\"rating\":0}', "
      "?2, ?2), ('track-1', 'music.track', 'Track', 'music', NULL, NULL, ?2, ?2)",
      {longText, base::FormatSecondsTime(mmt::berlin(1, 1, 0))});
  // The album has no file of its own. It counts as owned through this relationship: album to
  // track, and track to the file inserted below.
  exec(
      "INSERT INTO relationships(id, from_entity_id, to_entity_id, rel_type, role, source, "
      "confidence, created_at) VALUES ('rel-1', 'album-1', 'track-1', 'music.has_track', '', "
      "'scan', 1, '2026-01-01T00:00:00Z')");
  exec(
      "INSERT INTO files(id, library_id, uri, path, extension, scan_status) VALUES "
      "('file-track-1', 'owned-test-library', 'file:///owned/track-1', '/owned/track-1', 'flac', "
      "'scanned')");
  exec(
      "INSERT INTO file_entities(file_id, entity_id, role) VALUES ('file-track-1', 'track-1', '')");
  exec(
      "INSERT INTO external_ids(id, entity_id, provider, external_id) "
      "VALUES ('x-album', 'album-1', 'discogs', 'release/7')");
  exec(
      "INSERT INTO artwork(id, entity_id, kind, uri, materialized) "
      "VALUES ('cover-album', 'album-1', 'cover', '/art/album.jpg', 1)");
  // Complete entities become candidates just because of this setting; without it the old film
  // would not appear in the runs below.
  setSettings({{"metadata_fill_missing_only", "false"}});

  struct Want {
    const char* entity;
    const char* queue;  // "enrich", "refresh" or "" (nothing)
    bool refreshAll;
    bool respectWindow;
  };
  // The four counters are those of the pass as a whole, counted over the candidates and not per
  // queue.
  struct Run {
    const char* name;
    std::string trigger;
    bool ignoreAge;
    std::vector<Want> wants;
    int64_t missingIdentity, missingArtwork, missingDescription, missingRating;
  };
  // The film without an identity also lacks a picture and a description, so it adds to three
  // counters: identity 1, description 1, and artwork 2 together with the "noart-" film. The rating
  // count of 1 is the album. The old film misses nothing and the game has no provider, so neither
  // is counted. Ignoring age turns the refresh of the "noart-" film into a full one and frees the
  // jobs from the window.
  const Run runs[] = {
      {"scheduled, complete entities included",
       "scheduled",
       false,
       {{"noid-00000001", "enrich", false, true},
        {"noart-00000001", "refresh", false, true},
        {"old-00000001", "refresh", true, true},
        {"album-1", "refresh", true, true},
        {"game-00000001", "", false, false}},
       1,
       2,
       1,
       1},
      {"the owner's pass ignoring age",
       "manual",
       true,
       {{"noid-00000001", "enrich", false, false},
        {"noart-00000001", "refresh", true, false},
        {"old-00000001", "refresh", true, false},
        {"album-1", "refresh", true, false},
        {"game-00000001", "", false, false}},
       1,
       2,
       1,
       1},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    // The runs share one catalogue, so both queues are emptied first; otherwise jobs of the
    // scheduled run would be counted for the owner's run.
    exec("DELETE FROM enrich_queue");
    exec("DELETE FROM metadata_refresh_queue");
    MetadataMaintenancePass pass =
        mm().runMetadataMaintenanceAt(ctx(), run.trigger, run.ignoreAge, mmt::berlin(3, 10, 4));
    ASSERT_FALSE(pass.err) << pass.err.message();
    EXPECT_EQ(pass.run.trigger, run.trigger);
    EXPECT_EQ(pass.run.missingIdentity, run.missingIdentity);
    EXPECT_EQ(pass.run.missingArtwork, run.missingArtwork);
    EXPECT_EQ(pass.run.missingDescription, run.missingDescription);
    EXPECT_EQ(pass.run.missingRating, run.missingRating);
    // Each candidate becomes one row in one of the two queues, so the rows together must equal the
    // number the pass reports.
    EXPECT_EQ(pass.run.queued, count("SELECT count(*) FROM enrich_queue") +
                                   count("SELECT count(*) FROM metadata_refresh_queue"));
    for (const Want& w : run.wants) {
      SCOPED_TRACE(w.entity);
      // Jobs for entities without an identity are expected to be forced in both runs; whether they
      // keep to the window depends on the run.
      const int64_t enrich = count(
          "SELECT count(*) FROM enrich_queue WHERE entity_id = ? AND force = 1 AND "
          "respect_window = ?",
          {std::string(w.entity), int64_t{w.respectWindow}});
      const int64_t refresh = count(
          "SELECT count(*) FROM metadata_refresh_queue WHERE entity_id = ? AND refresh_all = ? "
          "AND respect_window = ?",
          {std::string(w.entity), int64_t{w.refreshAll}, int64_t{w.respectWindow}});
      EXPECT_EQ(enrich, std::string_view(w.queue) == "enrich" ? 1 : 0);
      EXPECT_EQ(refresh, std::string_view(w.queue) == "refresh" ? 1 : 0);
    }
  }
  // The merely old film is left alone once complete entities are not
  // included (the default).
  setSettings({{"metadata_fill_missing_only", ""}});
  exec("DELETE FROM metadata_refresh_queue");
  exec("DELETE FROM enrich_queue");
  MetadataMaintenancePass pass =
      mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 4));
  ASSERT_FALSE(pass.err) << pass.err.message();
  EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE entity_id = 'old-00000001'"),
            0);
}

// The audit checks one page of materialised pictures per pass: a full page
// moves the cursor on, the next pass goes on after it, a short page resets
// the cursor.
TEST_F(MetadataMaintenancePassTest, ArtworkAuditCursorAdvancesAndResets) {
  const std::filesystem::path cache = dir_.path() / "artwork";
  // Opening a file for writing does not create its directories, so they must exist before the
  // pictures are written.
  std::filesystem::create_directories(cache / "catalog");
  ArtworkStore artworks(ArtworkStoreDeps{.store = store_.get(), .artworkCacheDir = cache.string()});
  make(&artworks);
  // The batch size is also the length of an audit page, and 25, the smallest allowed, lets 30 rows
  // make one full page and one short one.
  setSettings({{"metadata_maintenance_batch_size", "25"}});
  exec(
      "INSERT INTO entities(id, type, canonical_name, mode_id, created_at, updated_at) "
      "VALUES ('pictured', 'movies.movie', 'Pictured', 'movies', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  // 30 materialised rows; the files of the odd ones are gone.
  exec(
      "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 30) "
      "INSERT INTO artwork(id, entity_id, kind, uri, materialized) SELECT printf('art-%02d', i), "
      "'pictured', 'poster', ?1 || printf('/catalog/%02d.jpg', i), 1 FROM seq",
      {cache.string()});
  // Files exist for the even numbers, 15 of them. The name is padded to two digits to match the
  // printf pattern of the rows' uri.
  for (int i = 2; i <= 30; i += 2) {
    std::ofstream(cache / "catalog" / (std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg"))
        << "jpeg";
  }
  struct Step {
    const char* name;
    int64_t checked, repaired;
    const char* cursorAfter;
  };
  // Rows 1 to 25 hold 13 odd numbers, so 13 are repaired and the cursor stops at art-25. Rows 26
  // to 30 hold two, 27 and 29; five rows are fewer than 25, so the cursor is cleared. Repaired
  // rows are no longer materialised, which leaves 15 for the third round, again a short page.
  // Padded ids keep text order and number order the same.
  const Step steps[] = {
      {"a full page moves the cursor to its last row", 25, 13, "art-25"},
      {"the next page starts after it and is short", 5, 2, ""},
      {"a new round over the rows still materialised", 15, 0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    MetadataMaintenancePass pass =
        mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 12));
    ASSERT_FALSE(pass.err) << pass.err.message();
    EXPECT_EQ(pass.run.artworkCacheChecked, s.checked);
    EXPECT_EQ(pass.run.artworkCacheRepaired, s.repaired);
    EXPECT_EQ(setting("metadata_artwork_audit_cursor"), s.cursorAfter);
  }
  EXPECT_EQ(count("SELECT count(*) FROM artwork WHERE materialized = 1"), 15);
}

// 12,000 incomplete films are queued in chunks of 5,000, 5,000 and 2,000;
// a limit stops it short.
TEST_F(MetadataMaintenancePassTest, EveryIncompleteEntityQueuesInChunks) {
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 12000);
  testing::AddIdentities(*store_, "film-");
  struct Case {
    const char* name;
    int64_t limit;
    // The expected size of each chunk in the order queued; empty when nothing is queued, since
    // grouping no rows gives no groups.
    std::vector<int64_t> chunks;
  };
  const Case cases[] = {
      {"no limit to speak of", kIgnoreAgeBackfillLimit, {5000, 5000, 2000}},
      {"a limit below one chunk", 1000, {1000}},
      {"a limit below one", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM metadata_refresh_queue");
    // The counter runs on through the cases, so each case compares with its value at the start.
    const int wakes = importWakes_.load();
    MissingMetadataQueued q = mm().enqueueMissingMetadataNow(ctx(), c.limit);
    ASSERT_FALSE(q.err) << q.err.message();
    int64_t total = 0;
    for (int64_t n : c.chunks) total += n;
    EXPECT_EQ(q.queued, total);
    // Each chunk is stamped by one reading of the queue clock.
    EXPECT_EQ(column("SELECT count(*) FROM metadata_refresh_queue WHERE refresh_all = 0 AND "
                     "respect_window = 0 GROUP BY created_at ORDER BY created_at"),
              c.chunks);
    // The wake comes once for the whole call, not once per chunk, and not at all when nothing was
    // queued.
    EXPECT_EQ(importWakes_.load() - wakes, total > 0 ? 1 : 0);
  }
}

// Games have no provider here. Though 6,000 of them miss more than the
// films and so come first, neither the pass nor the queueing of every
// incomplete entity gives them a place: the films are queued.
TEST_F(MetadataMaintenancePassTest, ProviderlessCandidatesLeaveTheirPlacesToOthers) {
  // 6,000 games are more than one chunk of 5,000 and more than the limit of 1,000. If providerless
  // entities were dropped only after the query, the first chunk would hold nothing but games and
  // no film would be queued.
  testing::AddOwnedEntities(*store_, "game-", "games.game", 6000);
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 30);
  testing::AddIdentities(*store_, "film-");

  MissingMetadataQueued q = mm().enqueueMissingMetadataNow(ctx(), kCredentialBackfillLimit);
  ASSERT_FALSE(q.err) << q.err.message();
  EXPECT_EQ(q.queued, 30);

  // The films' jobs from the first half are removed so that the pass has to find and queue the 30
  // films by itself.
  exec("DELETE FROM metadata_refresh_queue");
  MetadataMaintenancePass pass =
      mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 12));
  ASSERT_FALSE(pass.err) << pass.err.message();
  EXPECT_EQ(pass.run.queued, 30);
  // The games lack an identity too, but they are filtered out before the counting, so the record
  // does not report gaps that no provider could fill.
  EXPECT_EQ(pass.run.missingIdentity, 0);
  EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE entity_id LIKE 'film-%'"), 30);
  EXPECT_EQ(count("SELECT count(*) FROM enrich_queue"), 0);
}

// The scheduled pass waits while work of the queues runs or is due, and
// not for a job that waits for a later retry; nor while a scan runs or
// maintenance is off. The owner's pass runs in every case.
TEST_F(MetadataMaintenancePassTest, ScheduledPassWaitsOnlyForWorkThatIsDue) {
  testing::AddOwnedEntities(*store_, "film-", "movies.movie", 3);
  testing::AddIdentities(*store_, "film-");
  // This film carries the blocking job of a case. Its own prefix keeps it out of the counts over
  // "film-%".
  testing::AddOwnedEntities(*store_, "other-", "movies.movie", 1);
  // A pending job is due from its updated_at on, so tomorrow's time stands for a job that waits
  // for a retry.
  const std::string tomorrow = base::FormatNineTime(mmt::berlin(3, 11, 12));
  const std::string past = base::FormatNineTime(mmt::berlin(3, 9, 12));
  struct Case {
    const char* name;
    std::string setup;  // SQL run before the attempt
    std::map<std::string, std::string> settings;
    bool scan;
    bool ran;
  };
  // The running online job has the same updated_at of tomorrow as the one that blocks nothing; its
  // status alone makes the difference. The last case runs at noon and still passes, because the
  // continuous mode has no window.
  const Case cases[] = {
      {"a refresh job due tomorrow blocks nothing",
       "INSERT INTO metadata_refresh_queue(id, entity_id, status, created_at, updated_at) "
       "VALUES ('q', 'other-00000001', 'pending', '" +
           past + "', '" + tomorrow + "')",
       {},
       false,
       true},
      {"an online job due tomorrow blocks nothing",
       "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
       "updated_at) VALUES ('q', 'other-00000001', '{}', 'pending', '" +
           past + "', '" + tomorrow + "')",
       {},
       false,
       true},
      {"a due enrichment job",
       "INSERT INTO enrich_queue(id, entity_id, status, created_at, updated_at) "
       "VALUES ('q', 'other-00000001', 'pending', '" +
           past + "', '" + past + "')",
       {},
       false,
       false},
      {"a running online job",
       "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
       "updated_at) VALUES ('q', 'other-00000001', '{}', 'running', '" +
           past + "', '" + tomorrow + "')",
       {},
       false,
       false},
      {"a scan", "", {}, true, false},
      {"maintenance off", "", {{"metadata_maintenance_mode", "off"}}, false, false},
      {"continuous outside the window",
       "",
       {{"metadata_maintenance_mode", "continuous"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The jobs share the id 'q' and would collide or block later cases if they were left in place.
    for (const char* table : {"metadata_refresh_queue", "online_enrich_queue", "enrich_queue"}) {
      exec(std::string("DELETE FROM ") + table);
    }
    // The mode of the case before is blanked first, which gives the default scheduled mode to
    // cases that set none.
    setSettings({{"metadata_maintenance_mode", ""}});
    setSettings(c.settings);
    if (!c.setup.empty()) exec(c.setup);
    scanActive_ = c.scan;
    // Cases without settings run at 04:00, inside the window, so that a refusal comes from the
    // queue or the scan and not from the hour.
    const base::Time at = c.settings.empty() ? mmt::berlin(3, 10, 4) : mmt::berlin(3, 10, 12);
    ScheduledMetadataMaintenance attempt = mm().tryScheduledMetadataMaintenance(ctx(), at);
    ASSERT_FALSE(attempt.err) << attempt.err.message();
    EXPECT_EQ(attempt.ran, c.ran);
    // The handful of candidates is far below the batch size, so no attempt here can report a full
    // batch.
    EXPECT_FALSE(attempt.fullBatch);
    EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE entity_id LIKE 'film-%'"),
              c.ran ? 3 : 0);

    // Removes what the scheduled pass queued, so the count below belongs to the owner's pass. The
    // blocking job, the scan flag and the mode stay as they are, to show that none of them stops
    // it.
    exec("DELETE FROM metadata_refresh_queue WHERE entity_id LIKE 'film-%'");
    MetadataMaintenancePass manual =
        mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 12));
    ASSERT_FALSE(manual.err) << manual.err.message();
    EXPECT_EQ(count("SELECT count(*) FROM metadata_refresh_queue WHERE entity_id LIKE 'film-%'"),
              3);
  }
  scanActive_ = false;
}

// A second pass while one runs is refused, and the view shows the one that
// runs.
TEST_F(MetadataMaintenancePassTest, OnePassAtATime) {
  testing::HeldRegistry held;
  {
    // Built here rather than by make() because the registry must be the held one. Writer and
    // callbacks are left out: writes are then the store's own transactions, and empty functions
    // are not called.
    MetadataMaintenanceDeps d;
    d.store = store_.get();
    d.registry = held.source();
    d.clock = &clock_;
    d.zone = &mmt::kBerlin;
    maintenance_ = std::make_unique<MetadataMaintenance>(std::move(d));
  }
  std::thread first([&] {
    MetadataMaintenancePass p =
        mm().runMetadataMaintenanceAt(ctx(), "manual", false, mmt::berlin(3, 10, 12));
    EXPECT_FALSE(p.err) << p.err.message();
  });
  // Waits until the first pass is inside the registry call, by which time it is marked as running.
  // Without this the second call could win the race and be the one that runs.
  held.waitEntered();
  MetadataMaintenancePass second =
      mm().runMetadataMaintenanceAt(ctx(), "scheduled", false, mmt::berlin(3, 10, 12));
  EXPECT_TRUE(second.err.Is(kErrMetadataMaintenanceRunning));
  EXPECT_EQ(second.err.message(), "metadata maintenance is already running");
  // The view answers while the pass is held, since the mutex covers the run state and is not kept
  // for the length of the pass.
  EXPECT_TRUE(mm().metadataMaintenanceView(ctx(), mmt::berlin(3, 10, 12)).running);
  // The scheduled task meanwhile, in the window: no failure, it tries later.
  clock_.set(mmt::berlin(3, 10, 4));
  base::Error scheduled = mm().runScheduledMetadataMaintenanceTask(ctx());
  // At 04:00 the window would allow a pass, so this answer comes from the refusal, which the task
  // turns into "no work" instead of a failure.
  EXPECT_TRUE(scheduled.Is(kErrScheduledTaskNoWork)) << scheduled.message();
  // Set back before the release because the completion time is read from the clock when the pass
  // ends; the last check expects noon.
  clock_.set(mmt::berlin(3, 10, 12));
  held.release();
  // Joined before the view is read, so the pass has surely ended; destroying a thread that is
  // still joinable would end the program.
  first.join();
  const MetadataMaintenanceView v = mm().metadataMaintenanceView(ctx(), mmt::berlin(3, 10, 12));
  EXPECT_FALSE(v.running);
  // The two refused attempts must leave no trace in the record of the pass that ran.
  EXPECT_TRUE(v.lastError.empty()) << v.lastError;
  EXPECT_EQ(v.lastCompletedAt, mmt::utc(mmt::berlin(3, 10, 12)));
}

}  // namespace
}  // namespace orvane::server
