/*
 * Tests the online run and its workers on a real store in a temporary directory, with scripted
 * providers or loopback HTTP ones. A test declares its providers, calls make(), inserts entities
 * by SQL and then runs a job directly, as a claimed row, or through the started workers. Results
 * are read back from the queue row, the verdict, the provider ledger and the recorded diagnostic
 * events. Time has several sources: clockSeconds_ drives the queue and the provider cache, a pace
 * clock drives the rate-limit slots, and waits and job limits run in real time.
 */
#include "server/enrich/online_enrichment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "enrich/pacing.h"
#include "enrich/registry.h"
#include "enrich/secure_client.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "httpclient/httpclient.h"
#include "httpclient/testing/test_server.h"
#include "server/import/import_queue.h"
#include "server/live/stream_events.h"
#include "server/testing/fake_scan_clock.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using artwork::ArtworkHashContext;
using http::Request;
using import::ImportQueueRoutes;
using live::DiagEventFunc;
using live::StreamEvents;
using pipeline::EnrichService;
using pipeline::limiterForProvider;
using pipeline::OnlineEnrichJob;
using pipeline::OnlineEnrichment;
using pipeline::OnlineJobs;
using pipeline::onlineProviderPriority;
using pipeline::onlineProviders;
using pipeline::OnlineRunAnswer;
using pipeline::PaceClock;
using pipeline::PaceTime;
using pipeline::PrepareArtworkFunc;
using pipeline::ProviderCacheOptions;
using pipeline::providerErrorRetryAfter;
using pipeline::ProviderLimiters;

namespace {

using base::Context;
using base::Error;
using testing::WaitUntil;

// What every fake provider of one test shares: the calls in flight, the
// order of call starts and ends, and a latch tests open.
struct CallBook {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;                 // guarded by mu
  int maxInFlight = 0;              // guarded by mu
  // Counts the calls that got past their pacing. FakeProvider::calls() counts on entry instead, so
  // a call refused its slot shows there and not here.
  int started = 0;                  // guarded by mu
  std::vector<std::string> events;  // "start:<id>", "end:<id>"; guarded by mu
  // Stays open once released. A test that runs several cases has to close it again itself.
  bool released = false;            // guarded by mu

  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // Waits until pred (mu held) or ctx ends; false when ctx ended first.
  bool waitFor(const Context& ctx, const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    // A condition that is never met ends the wait after kPatience, so a wrong run shows as a
    // failed expectation and not as a test that hangs.
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (!pred()) {
      if (ctx.Done() || std::chrono::steady_clock::now() >= until) return false;
      // Polls every 5 ms because the end of ctx does not notify cv; only changes of the book do.
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  int startedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return started;
  }
  int maxConcurrent() {
    std::lock_guard<std::mutex> lock(mu);
    return maxInFlight;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// How a fake provider behaves inside its call.
enum class Wait {
  kNone,    // answers at once
  kLatch,   // until the book's latch opens
  kFour,    // until four calls have started
  kCancel,  // until its context ends, then fails with the context's error
  kBrief,   // until another call starts or a short while passed
};

// A network provider answering from a script.
class FakeProvider : public enrich::Provider, public enrich::ExactMetadataProvider {
 public:
  // The fields take effect in the order pace, wait, fail, answer. A refused slot ends the call
  // before it counts as started, and a scripted failure wins over an answer that is set as well.
  struct Script {
    std::optional<enrich::Result> answer{};  // nothing: not found
    std::string fail{};                      // non-empty: the call fails with it
    Wait wait = Wait::kNone;
    bool pace = false;   // asks the context's pacer before its request
    std::string mode{};  // the one mode served; empty: every mode
  };

  FakeProvider(std::string id, CallBook& book, Script script)
      : id_(std::move(id)), book_(book), s_(std::move(script)) {}

  base::Result<enrich::Outcome> Enrich(const Context& ctx, const enrich::Input& in) const override {
    return call(ctx, in);
  }
  base::Result<enrich::Outcome> EnrichExact(const Context& ctx,
                                            const enrich::Input& in) const override {
    // Exact calls are counted here and again in call(), so calls() is the total of both kinds.
    ++exactCalls_;
    return call(ctx, in);
  }
  bool ForMode(std::string_view mode) const override { return s_.mode.empty() || mode == s_.mode; }
  std::string ID() const override { return id_; }

  int calls() const { return calls_.load(); }
  int exactCalls() const { return exactCalls_.load(); }
  std::vector<enrich::Input> inputs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_;
  }

 private:
  base::Result<enrich::Outcome> call(const Context& ctx, const enrich::Input& in) const {
    // Counted, and the input kept, before any pacing, so a call that was refused its slot still
    // leaves both behind.
    ++calls_;
    {
      std::lock_guard<std::mutex> lock(mu_);
      inputs_.push_back(in);
    }
    if (s_.pace) {
      // Without a pacer in the context the call goes on unpaced, as in the tests that set no
      // limiters.
      if (enrich::RequestPacer* pacer = enrich::RequestPacerOf(ctx)) {
        if (Error err = pacer->BeforeRequest(ctx)) return err;
        // The pacer hears of a 200 right after the grant, even when the script goes on to wait or
        // to fail the call.
        pacer->AfterResponse(200, "");
      }
    }
    int startedBefore = 0;
    {
      std::lock_guard<std::mutex> lock(book_.mu);
      // Keeps the count from before this call, which Wait::kBrief needs: the third call gets 2,
      // raises started to 3, and then waits for started to exceed 3, that is for a fourth call.
      startedBefore = book_.started++;
      ++book_.inFlight;
      book_.maxInFlight = std::max(book_.maxInFlight, book_.inFlight);
      book_.events.push_back("start:" + id_);
      // Wakes the calls waiting in kFour and kBrief, whose conditions depend on started.
      book_.cv.notify_all();
    }
    Error err;
    switch (s_.wait) {
      case Wait::kNone:
        break;
      // The wait's result is dropped: if the context ends first, the call still answers as
      // scripted. kCancel is the case that reports the context's error.
      case Wait::kLatch:
        (void)book_.waitFor(ctx, [&] { return book_.released; });
        break;
      case Wait::kFour:
        (void)book_.waitFor(ctx, [&] { return book_.started >= 4; });
        break;
      case Wait::kCancel:
        // Has no time limit of its own, so a test using it must have something that ends the
        // context: completed coverage, the job's limit or a stop of the service.
        ctx.Wait();
        err = ctx.Err();
        break;
      // Gives a run that wrongly asks providers side by side 100 ms to start another call, which
      // maxInFlight or the event order then shows. A correct serial run sits out the full time.
      // The braces end the lock before the block below takes the same mutex.
      case Wait::kBrief: {
        std::unique_lock<std::mutex> lock(book_.mu);
        book_.cv.wait_for(lock, std::chrono::milliseconds(100),
                          [&] { return book_.started > startedBefore + 1; });
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(book_.mu);
      // The end is recorded before the answer is returned, so whatever the run starts because of
      // this answer comes later in events.
      --book_.inFlight;
      book_.events.push_back("end:" + id_);
      book_.cv.notify_all();
    }
    if (err) return err;
    if (!s_.fail.empty()) return Error::New(s_.fail);
    // No answer in the script is a miss, which is not an error: the run records it as "miss" and
    // moves on.
    if (!s_.answer) return enrich::NotFound();
    return enrich::Found(*s_.answer);
  }

  std::string id_;
  CallBook& book_;
  Script s_;
  // The counters and inputs are mutable because the provider interface is const, and atomic or
  // locked because the run may call from several tasks.
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> exactCalls_{0};
  mutable std::mutex mu_;
  mutable std::vector<enrich::Input> inputs_;
};

// A pace clock that stands still; its sleeps end only with their context
// (a slot that has come answers at once).
class StillPaceClock : public PaceClock {
 public:
  // Time is fixed at construction. A bucket's first slot is therefore granted at once, and a later
  // slot never arrives.
  PaceTime Now() const override { return now_; }
  Error SleepUntil(const Context& ctx, PaceTime until) const override {
    if (until <= now_) return Error();
    // Set before blocking, so a test can wait until a call is really held in its pace wait and
    // then act.
    sleeping_ = true;
    ctx.Wait();
    return ctx.Err();
  }
  bool sleeping() const { return sleeping_.load(); }

 private:
  const PaceTime now_ = std::chrono::steady_clock::now();
  mutable std::atomic<bool> sleeping_{false};
};

struct DiagEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

std::string text(const base::JsonObject& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "<none>";
  return std::string(it->value().as_string());
}

// Used both as a provider's answer and as a stored description. Tests rely on it filling the
// overview part of a film's coverage and counting as local data, so a shorter text may change
// which calls are made.
const std::string kLongOverview =
    "A lighthouse keeper on a northern island finds a message in a bottle and follows it south.";

enrich::Result withIds(std::vector<core::ExternalID> ids) {
  enrich::Result r;
  r.externalIds = std::move(ids);
  return r;
}

class OnlineEnrichmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    // The clock is set through the file queues, and the online queue's due times follow it too, so
    // tests move retries forward with advance() instead of sleeping.
    store_->fileQueues().SetQueueClock([this] { return now(); });
    batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), Context::Background());
  }
  void TearDown() override {
    // The workers are tasks of the service's pipeline and use online_, so the service has to stop
    // before online_ is destroyed. The store closes last because everything above it writes there.
    if (service_) service_->Stop();
    online_.reset();
    service_.reset();
    jobs_.reset();
    batcher_.reset();
    if (store_) EXPECT_FALSE(store_->Close());
  }

  // Must be called before make(), which registers the providers known at that moment. The returned
  // pointer stays valid until providers_ is cleared. With the default script the provider serves
  // every mode and finds nothing.
  FakeProvider* provider(std::string id, FakeProvider::Script script = {}) {
    auto p = std::make_shared<FakeProvider>(std::move(id), book_, std::move(script));
    providers_.push_back(p);
    return p.get();
  }

  // The stage over the providers made so far.
  void make(int64_t onlineWorkers = 1) {
    auto registry = std::make_shared<enrich::Registry>();
    for (auto& p : providers_) registry->Register(p);
    // The hooks below read registry_ at each call, so a test may put another registry here after
    // make().
    registry_ = registry;
    // A second make() replaces the service. The caller stops the old one and resets online_ first,
    // because online_ holds a plain pointer to it.
    service_ = std::make_unique<EnrichService>(EnrichService::Services{
        .store = store_.get(), .writes = batcher_.get(), .onlineConcurrency = onlineWorkers});
    jobs_ = std::make_unique<OnlineJobs>(OnlineJobs::Deps{.store = store_.get(),
                                                          .registry = [this] { return registry_; },
                                                          .recordDiagEvent = recorder()});
    // limiters_, paceClock_ and jobTimeout_ are copied here and must be set before make(). The
    // lambdas read activeModes_, registry_ and the clock when they are called, so those can change
    // during a test.
    OnlineEnrichment::Deps d{
        .store = store_.get(),
        .service = service_.get(),
        .registry = [this] { return registry_; },
        .jobs = jobs_.get(),
        .limiters = limiters_,
        .paceClock = paceClock_,
        .cache = ProviderCacheOptions{.store = store_.get(), .now = [this] { return now(); }},
        .artwork = artwork(),
        .applyResult = [this](const Context&, graph::ScanWriter& w, const enrich::Result& r,
                              const core::Entity& e, const PrepareArtworkFunc&) -> Error {
          {
            std::lock_guard<std::mutex> lock(mu_);
            appliedResults_.push_back(r);
          }
          // A write of the apply, so that a rolled-back unit shows.
          for (core::ExternalID id : r.externalIds) {
            // The scripted identifiers name no entity. The loop variable is a copy, so the
            // entity's id can be filled in without changing the result.
            id.entityId = e.id;
            if (Error err = w.AddExternalID(id)) return err;
          }
          return Error();
        },
        .activeModes =
            [this] {
              // Returns a copy under the lock, since workers ask for the modes while a test may
              // change them.
              std::lock_guard<std::mutex> lock(mu_);
              return activeModes_;
            },
        .publishImportQueueProgress = [this](const Context&) { ++publications_; },
        .recordDiagEvent = recorder(),
        .secrets = [] { return std::vector<std::string>{"s3cret-key"}; },
        .jobTimeout = jobTimeout_};
    online_ = std::make_unique<OnlineEnrichment>(std::move(d));
  }

  // The artwork readers; a remote picture's fetch (the related entities'
  // pictures, prepared right before the final unit) runs beforeFinal_.
  ArtworkHashContext artwork() {
    ArtworkHashContext a{.store = store_.get()};
    a.cacheRemoteArtwork = [this](const Context&, std::string_view) -> std::optional<std::string> {
      if (beforeFinal_) beforeFinal_();
      return std::nullopt;
    };
    return a;
  }

  DiagEventFunc recorder() {
    // The extra listener is told first, while the fields are still there to pass on, and outside
    // mu_, so it may take its time or read the fixture.
    return [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      if (alsoRecord_) alsoRecord_(kind, urgent, fields);
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({std::string(kind), urgent, std::move(fields)});
    };
  }

  // The ASSERT ends this helper and not the calling test, which carries on with the failure
  // recorded.
  void exec(std::string_view q, const base::sqlite::Args& args = {}) {
    auto res = store_->DB().Exec(Context::Background(), q, args);
    ASSERT_TRUE(res) << q << ": " << res.error().message();
  }
  // Joins the columns with "|", writing NULL for nulls: a verdict of status ok and an empty error
  // reads "ok|". A query without a row gives "<no row>", which tests compare against, so
  // kErrNoRows is not reported as a failure.
  std::string one(std::string_view q, const base::sqlite::Args& args = {}) {
    std::string line = "<no row>";
    Error err =
        store_->DB().QueryRow(Context::Background(), q, args, [&](const base::sqlite::Row& row) {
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
  void entity(const std::string& id, const std::string& type, const std::string& description = "",
              const std::string& attrs = "{}") {
    // The mode is the type up to its first dot: "movies.movie" gives "movies". It has to match the
    // mode names in activeModes_ for the workers to be held back.
    const std::string mode = type.substr(0, type.find('.'));
    exec(
        "INSERT INTO entities(id,type,canonical_name,sort_name,description,mode_id,attrs,"
        "created_at,updated_at) VALUES(?,?,?,?,?,?,?,'2024-01-01T00:00:00Z',"
        "'2024-01-01T00:00:00Z')",
        {id, type, id, id, description, mode, attrs});
  }
  void externalId(const std::string& entityId, const std::string& kind, const std::string& value) {
    exec("INSERT INTO external_ids(entity_id, provider, external_id) VALUES (?, ?, ?)",
         {entityId, kind, value});
  }
  // The job of the entity as a worker rebuilds it.
  OnlineEnrichJob job(const std::string& entityId) {
    auto got = jobs_->currentOnlineEnrichJob(Context::Background(), entityId, false);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) {
      // An absent job is reported here, and the caller gets an empty one instead of a dereferenced
      // null.
      ADD_FAILURE() << "no job for " << entityId;
      return {};
    }
    return std::move(**got);
  }
  // Queues the entity's job as the gate would and claims it.
  graph::OnlineEnrichQueueJob queueAndClaim(const std::string& entityId) {
    // A successful enqueue also starts the workers. They leave the job alone because its mode is
    // listed in activeModes_, so the claim that follows gets it.
    EXPECT_TRUE(online_->enqueueOnline(Context::Background(), job(entityId)));
    return claim(entityId);
  }
  graph::OnlineEnrichQueueJob claim(const std::string& entityId) {
    // The empty list excludes no mode, which is how this claim takes jobs that the workers are
    // kept from.
    auto got = online_->claimJob(Context::Background(), {});
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) {
      ADD_FAILURE() << "no job claimed";
      return {};
    }
    EXPECT_EQ((*got)->entityId, entityId);
    return **got;
  }
  // status|attempts|last_error|due, the due time in seconds after the epoch.
  std::string row(const std::string& entityId) {
    std::string line = "<no row>";
    Error err = store_->DB().QueryRow(
        Context::Background(),
        "SELECT status, attempts, COALESCE(last_error, 'NULL'), updated_at FROM "
        "online_enrich_queue WHERE entity_id = ?",
        {entityId}, [&](const base::sqlite::Row& r) {
          // The due time is cut to whole seconds from kEpoch, so 08:01:00 reads 60. A stored text
          // that is not a time is shown as it is.
          auto due = base::ParseRFC3339(r.Text(3));
          const std::string offset =
              due ? std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(due->Sub(kEpoch)).count())
                  : r.Text(3);
          line = r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + offset;
          return Error();
        });
    if (err && !base::Is(err, base::sqlite::kErrNoRows)) ADD_FAILURE() << err.message();
    return line;
  }
  // Reads "status|error", for example "partial|provider error", or "<no row>" when no run has
  // given a verdict.
  std::string verdict(const std::string& entityId) {
    return one(
        "SELECT status, COALESCE(last_error, '') FROM entity_enrich WHERE entity_id = ? AND "
        "source = 'registry'",
        {entityId});
  }
  std::vector<DiagEvent> events(std::string_view kind) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<DiagEvent> out;
    for (const DiagEvent& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // The last timings event's records, provider:status(:reason), sorted
  // when asked (concurrent tasks finish in any order).
  std::vector<std::string> timings(bool sorted = false) {
    // Looks at the last timings event alone, so after several runs it describes the latest. A call
    // cut short reads, for example, "wikidata:canceled:coverage_complete".
    auto all = events("enrich_provider_timings");
    if (all.empty()) return {};
    std::vector<std::string> out;
    for (const auto& v : all.back().fields.at("providers").as_array()) {
      const auto& o = v.as_object();
      std::string line = text(o, "provider") + ":" + text(o, "status");
      if (o.contains("reason")) line += ":" + text(o, "reason");
      out.push_back(line);
    }
    if (sorted) std::sort(out.begin(), out.end());
    return out;
  }
  // Gives one line per event in the order recorded, with the phase when there is one, as in
  // "online_stale_entity:before_apply".
  std::vector<std::string> entityStatuses() {
    std::vector<std::string> out;
    for (const DiagEvent& e : events("enrich_entity")) {
      std::string line = text(e.fields, "status");
      if (e.fields.contains("phase")) line += ":" + text(e.fields, "phase");
      out.push_back(line);
    }
    return out;
  }
  int applied() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(appliedResults_.size());
  }
  enrich::Result lastApplied() {
    std::lock_guard<std::mutex> lock(mu_);
    return appliedResults_.empty() ? enrich::Result{} : appliedResults_.back();
  }
  // Moves the queue's and the cache's time. A StillPaceClock does not follow it, while a
  // TimelinePaceClock reads the same seconds.
  void advance(std::chrono::seconds s) { clockSeconds_ += s.count(); }
  // The queue's and the cache's clock.
  base::Time now() const { return kEpoch.Add(std::chrono::seconds(clockSeconds_.load())); }

  // The zero of the test's timeline: row() and the offline test count seconds from here.
  const base::Time kEpoch = base::Time::FromCivil({2026, 3, 1, 8, 0, 0});
  // Declared before the store, so the directory is removed after the store object is gone.
  testing::TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<graph::MetadataWriteBatcher> batcher_;
  std::unique_ptr<EnrichService> service_;
  std::unique_ptr<OnlineJobs> jobs_;
  std::unique_ptr<OnlineEnrichment> online_;
  ProviderLimiters* limiters_ = nullptr;  // the test's own, when it paces
  base::Duration jobTimeout_ = std::chrono::seconds(240);
  std::function<void()> beforeFinal_;
  // Also told every diagnostic event (set before make); empty: nobody.
  DiagEventFunc alsoRecord_;
  const PaceClock* paceClock_ = nullptr;
  std::shared_ptr<const enrich::Registry> registry_;
  std::vector<std::shared_ptr<FakeProvider>> providers_;
  CallBook book_;
  // Atomic because the workers read the time on their own threads while the test moves it.
  std::atomic<int64_t> clockSeconds_{0};
  // The import-queue progress publications the workers asked for.
  std::atomic<int> publications_{0};
  std::mutex mu_;
  std::vector<DiagEvent> events_;               // guarded by mu_
  std::vector<enrich::Result> appliedResults_;  // guarded by mu_
  // The workers that enqueues start stay idle unless a test says otherwise:
  // the test entities' modes count as being scanned (a test's own claims
  // exclude none).
  std::vector<std::string> activeModes_{"movies", "music"};  // guarded by mu_
};

// --- priority and the provider list ---

TEST(OnlineProviderPriority, RanksByTheModesList) {
  struct Case {
    std::string mode, id;
    int64_t want;
  };
  // The figures show the lengths of the lists: an unlisted provider ranks length plus 100, so 117
  // means that music lists 17 providers, with wikigenre last at 16, and 104 means that movies
  // lists 4. " MusicBrainz " ranks 1 because the identifier is trimmed and lower-cased, which the
  // mode is not.
  const Case cases[] = {
      {"music", "acoustid", 0},
      {"music", " MusicBrainz ", 1},
      {"music", "wikigenre", 16},
      {"music", "plugin.beats", 117},
      {"movies", "tmdb", 0},
      {"tv", "wikipedia", 3},
      {"movies", "deezer", 104},
      {"games", "mobygames", 1},
      {"comics", "wikipedia", 1},
      {"podcasts", "podcastdirectory", 0},
      {"audiobooks", "openlibrary", 0},
      // The mode is compared exactly; a mode without a list ranks all at 100.
      {"Music", "acoustid", 100},
      {" music", "acoustid", 100},
      {"plugin.mode", "x", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.id);
    EXPECT_EQ(onlineProviderPriority(c.mode, c.id), c.want);
  }
}

TEST(OnlineProviderPriority, ListsNetworkProvidersInPriorityOrder) {
  CallBook book;
  auto registry = std::make_shared<enrich::Registry>();
  // nfo and localmusic are registered as well and must be missing from the result, since they are
  // not network providers. plugin.b comes before plugin.a on purpose: both rank 117, so sorting by
  // name would swap them.
  for (const char* id :
       {"plugin.b", "wikipedia", "nfo", "plugin.a", "acoustid", "localmusic", "musicbrainz"}) {
    registry->Register(std::make_shared<FakeProvider>(id, book, FakeProvider::Script{}));
  }
  std::vector<std::string> got;
  for (const auto& p : onlineProviders(registry.get(), "music")) got.push_back(p->ID());
  // Unlisted providers rank after the listed ones and keep registry order.
  EXPECT_EQ(got, (std::vector<std::string>{"acoustid", "musicbrainz", "wikipedia", "plugin.b",
                                           "plugin.a"}));
  EXPECT_TRUE(onlineProviders(nullptr, "music").empty());
}

TEST(OnlineProviderPriority, RetryScheduleOfAFailedRun) {
  EXPECT_EQ(providerErrorRetryAfter(1), std::chrono::seconds(60));
  EXPECT_EQ(providerErrorRetryAfter(2), std::chrono::seconds(300));
  EXPECT_EQ(providerErrorRetryAfter(3), std::chrono::seconds(900));
  EXPECT_FALSE(providerErrorRetryAfter(4));
  EXPECT_FALSE(providerErrorRetryAfter(12));
}

// --- the run ---

TEST_F(OnlineEnrichmentTest, ModeWithoutNetworkProviderEndsTheJobAndRecordsNothing) {
  make();
  entity("m1", "movies.movie");
  const graph::OnlineEnrichQueueJob r = queueAndClaim("m1");
  OnlineEnrichJob j = job("m1");
  // Given the row, the run ends it in its final unit even though no provider was asked, so
  // rowEnded is true and the caller has nothing left to write.
  const OnlineRunAnswer answer = online_->runOnlineEnrichment(Context::Background(), 1, j, &r);
  EXPECT_FALSE(answer.retry);
  EXPECT_TRUE(answer.rowEnded);
  // One attempt, counted by the claim, no error, and a time of 0 because the test clock has not
  // moved.
  EXPECT_EQ(row("m1"), "completed|1|NULL|0");
  EXPECT_TRUE(events("enrich_provider_timings").empty());
  EXPECT_TRUE(events("enrich_entity").empty());
  EXPECT_EQ(verdict("m1"), "<no row>");
}

TEST_F(OnlineEnrichmentTest, CoverageCompleteBeforeTheRunCallsNoProvider) {
  // The script has an answer ready, so a call made in spite of the complete coverage would show in
  // the call count and in what is applied.
  FakeProvider* tmdb =
      provider("tmdb", {.answer = withIds({{.provider = "tmdb", .externalId = "7"}})});
  make();
  entity("m1", "movies.movie", kLongOverview);
  externalId("m1", "imdb", "tt0000001");
  const graph::OnlineEnrichQueueJob r = queueAndClaim("m1");
  OnlineEnrichJob j = job("m1");
  // The rows inserted above give a description and an identifier but no picture and no credits.
  // These two flags complete the coverage by hand.
  j.hasArt = true;
  j.hasCredits = true;
  const OnlineRunAnswer answer = online_->runOnlineEnrichment(Context::Background(), 1, j, &r);
  EXPECT_FALSE(answer.retry);
  EXPECT_EQ(tmdb->calls(), 0);
  EXPECT_EQ(entityStatuses(), std::vector<std::string>{"coverage_complete"});
  // Complete coverage is a successful outcome: the verdict is ok and the row is completed,
  // although nothing was asked or applied.
  EXPECT_EQ(verdict("m1"), "ok|");
  EXPECT_EQ(row("m1"), "completed|1|NULL|0");
  EXPECT_EQ(applied(), 0);
}

TEST_F(OnlineEnrichmentTest, AlbumWithoutIdentityWaitsForMusicBrainzBeforeFanningOut) {
  // acoustid gives a useful album identifier at once; the other tasks still
  // wait until MusicBrainz has been handled.
  provider("acoustid", {.answer = withIds({{.provider = "deezer.album", .externalId = "d1"}})});
  // kBrief holds this call open for up to 100 ms, which gives tasks started too early the time to
  // show up before "end:musicbrainz".
  FakeProvider* mb =
      provider("musicbrainz",
               {.answer = withIds({{.provider = "musicbrainz.release_group", .externalId = "rg1"}}),
                .wait = Wait::kBrief});
  FakeProvider* discogs = provider("discogs");
  FakeProvider* deezer = provider("deezer");
  FakeProvider* audiodb = provider("theaudiodb");
  make();
  entity("a1", "music.album");
  OnlineEnrichJob j = job("a1");
  (void)online_->runOnlineEnrichment(Context::Background(), 1, j);

  const std::vector<std::string> log = book_.log();
  const auto at = [&](const std::string& e) {
    // An event that is missing gets the log's length as its position, behind all others, so the
    // order checks alone would pass for a provider that was never asked. The checks of the call
    // counts close that gap.
    return std::find(log.begin(), log.end(), e) - log.begin();
  };
  EXPECT_LT(at("end:acoustid"), at("start:musicbrainz"));
  for (const char* later : {"start:discogs", "start:deezer", "start:theaudiodb"}) {
    SCOPED_TRACE(later);
    EXPECT_GT(at(later), at("end:musicbrainz"));
  }
  for (FakeProvider* p : {discogs, deezer, audiodb}) {
    ASSERT_EQ(p->calls(), 1) << p->ID();
    // The inputs must already hold the identifier that MusicBrainz returned: waiting is of use
    // because the later providers are asked with it.
    const auto ids = p->inputs().front().externalIds;
    EXPECT_TRUE(std::any_of(
        ids.begin(), ids.end(),
        [](const core::ExternalID& id) { return id.provider == "musicbrainz.release_group"; }))
        << p->ID() << " was asked before MusicBrainz answered";
  }
  EXPECT_EQ(mb->calls(), 1);
}

TEST_F(OnlineEnrichmentTest, AlbumWithoutAnyIdentityIsServedByOneTask) {
  // Nobody finds an identifier: the providers are asked one after another.
  for (const char* id : {"acoustid", "discogs", "deezer", "theaudiodb", "fanarttv"}) {
    provider(id, {.wait = Wait::kBrief});
  }
  make();
  entity("a1", "music.album");
  OnlineEnrichJob j = job("a1");
  (void)online_->runOnlineEnrichment(Context::Background(), 1, j);
  // All five are asked, and each call stays open for 100 ms in case another one joins it. A
  // maximum of 1 therefore means one task, not calls too short to overlap.
  EXPECT_EQ(book_.startedCount(), 5);
  EXPECT_EQ(book_.maxConcurrent(), 1);
  // Compared unsorted, because a single task asks and records in priority order.
  EXPECT_EQ(timings(), (std::vector<std::string>{"acoustid:miss", "discogs:miss", "deezer:miss",
                                                 "theaudiodb:miss", "fanarttv:miss"}));
}

TEST_F(OnlineEnrichmentTest, MovieWithImdbIdentityStartsFourTasksAtOnce) {
  // With fewer than four tasks the early calls would wait in vain and the maximum would stay below
  // 4. The fifth provider is unlisted and ranks last; by then four calls have started and it
  // answers at once.
  for (const char* id : {"tmdb", "imdbweb", "wikidata", "wikipedia", "plugin.extra"}) {
    provider(id, {.wait = Wait::kFour});
  }
  make();
  entity("m1", "movies.movie");
  externalId("m1", "imdb", "tt0000001");
  OnlineEnrichJob j = job("m1");
  (void)online_->runOnlineEnrichment(Context::Background(), 1, j);
  // Each of the first four waits for four calls in flight: only a run with
  // four tasks at once lets them go.
  EXPECT_EQ(book_.maxConcurrent(), 4);
  EXPECT_EQ(book_.startedCount(), 5);
  // Sorted, since concurrent tasks finish in no fixed order.
  EXPECT_EQ(timings(true),
            (std::vector<std::string>{"imdbweb:miss", "plugin.extra:miss", "tmdb:miss",
                                      "wikidata:miss", "wikipedia:miss"}));
}

TEST_F(OnlineEnrichmentTest, ProviderFailureRetriesOnlyWithoutLocalData) {
  struct Case {
    std::string name;
    bool described;  // the entity already has a description (local data)
    bool otherFindsIdentity;
    std::string wantVerdict;
    bool wantRetry;
    std::string wantRow;
  };
  // A failed provider leads to a retry as long as the entity has no local data. An identity found
  // by another provider turns the verdict from error to partial but keeps the retry, while a local
  // description gives partial and completes the job.
  const Case cases[] = {
      {"nothing local, nothing found", false, false, "error|provider error", true,
       "pending|1|provider error|60"},
      {"nothing local, identity found", false, true, "partial|provider error", true,
       "pending|1|provider error|60"},
      {"local description", true, false, "partial|provider error", false, "completed|1|NULL|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providers_.clear();
    events_.clear();
    // The failure text contains the value that make() gives as a secret, so the masking shows in
    // both the event and the ledger.
    provider("tmdb", {.fail = "tmdb answered 500 for key s3cret-key"});
    provider("imdbweb",
             {.answer = c.otherFindsIdentity
                            ? std::optional(withIds({{.provider = "imdb", .externalId = "tt7"}}))
                            : std::nullopt});
    // Each case builds a new stage over the same store. The old service stops before its online_
    // goes, the same order as in TearDown.
    if (service_) service_->Stop();
    online_.reset();
    make();
    // The index of the case makes the id: m-0, m-1, m-2. The store keeps the rows of earlier
    // cases, so each one needs its own entity.
    const std::string id = "m-" + std::to_string(&c - cases);
    entity(id, "movies.movie", c.described ? kLongOverview : "");
    const graph::OnlineEnrichQueueJob r = queueAndClaim(id);
    OnlineEnrichJob j = job(id);
    const OnlineRunAnswer answer = online_->runOnlineEnrichment(Context::Background(), 1, j, &r);
    EXPECT_EQ(answer.retry, c.wantRetry);
    EXPECT_EQ(verdict(id), c.wantVerdict);
    EXPECT_EQ(row(id), c.wantRow);
    const auto timing = events("enrich_provider_timings");
    ASSERT_EQ(timing.size(), 1u);
    // The timings event is urgent as soon as a provider failed, whether or not the job is retried.
    EXPECT_TRUE(timing[0].urgent);
    // The provider's key never shows in the events or the ledger.
    const std::string error =
        text(timing[0].fields.at("providers").as_array()[0].as_object(), "error");
    EXPECT_EQ(error, "tmdb answered 500 for key [redacted]");
    // The failure is held against the provider in the ledger in all three cases, including the one
    // whose job completes.
    EXPECT_EQ(one("SELECT status, last_error FROM enrich_provider_state WHERE entity_id = ? AND "
                  "provider = 'tmdb'",
                  {id}),
              "error|tmdb answered 500 for key [redacted]");
  }
}

TEST_F(OnlineEnrichmentTest, ConcurrentAnswersAreMergedAndCutShortCallsAreNotHeldAgainst) {
  enrich::Result plot;
  plot.overview = kLongOverview;
  plot.people = {{.name = "Ada Vale", .role = "Director"}};
  enrich::Result poster;
  poster.artworkPaths = {
      {.kind = std::string(core::kArtworkKindPoster), .path = "https://img.example/poster.jpg"}};
  // Waiting for four started calls makes sure that wikidata and wikipedia are in flight when these
  // two answers arrive. The plot, the credits, the poster and the stored imdb identifier then
  // complete the coverage together, and the run cancels the other two.
  provider("tmdb", {.answer = plot, .wait = Wait::kFour});
  provider("imdbweb", {.answer = poster, .wait = Wait::kFour});
  provider("wikidata", {.wait = Wait::kCancel});
  provider("wikipedia", {.wait = Wait::kCancel});
  make();
  entity("m1", "movies.movie");
  externalId("m1", "imdb", "tt0000001");
  const graph::OnlineEnrichQueueJob r = queueAndClaim("m1");
  OnlineEnrichJob j = job("m1");
  const OnlineRunAnswer answer = online_->runOnlineEnrichment(Context::Background(), 1, j, &r);
  EXPECT_FALSE(answer.retry);

  EXPECT_EQ(timings(true), (std::vector<std::string>{"imdbweb:found", "tmdb:found",
                                                     "wikidata:canceled:coverage_complete",
                                                     "wikipedia:canceled:coverage_complete"}));
  ASSERT_EQ(applied(), 1);
  const enrich::Result merged = lastApplied();
  EXPECT_EQ(merged.overview, kLongOverview);
  // The picture came from imdbweb, the text and the person from tmdb. Finding all of them in a
  // single applied result shows that the answers were merged.
  ASSERT_EQ(merged.artworkPaths.size(), 1u);
  EXPECT_EQ(merged.people.size(), 1u);
  // The answers are in the ledger; the calls this run cut short are not.
  EXPECT_EQ(one("SELECT group_concat(provider || ':' || status) FROM (SELECT provider, status "
                "FROM enrich_provider_state WHERE entity_id = 'm1' ORDER BY provider)"),
            "imdbweb:ok,tmdb:ok");
  // The two cancelled calls do not count as failures, otherwise the verdict would be partial.
  EXPECT_EQ(verdict("m1"), "ok|");
  EXPECT_EQ(row("m1"), "completed|1|NULL|0");
  EXPECT_EQ(entityStatuses(), std::vector<std::string>{"ok"});
}

TEST_F(OnlineEnrichmentTest, EntityGoneWhileProvidersRunAppliesNothing) {
  struct Case {
    std::string name;
    std::string change;
  };
  // The two ways for an entity to stop being the job's: its row is gone, or it now has another
  // type.
  const Case cases[] = {
      {"deleted", "DELETE FROM entities WHERE id = ?"},
      {"type changed", "UPDATE entities SET type = 'music.artist' WHERE id = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providers_.clear();
    events_.clear();
    // The previous case left the latch open. It has to be closed again, or the provider would
    // answer before the entity is changed.
    book_.released = false;
    provider("deezer", {.answer = withIds({{.provider = "deezer.album", .externalId = "d9"}}),
                        .wait = Wait::kLatch});
    if (service_) service_->Stop();
    online_.reset();
    make();
    const std::string id = "a-" + std::to_string(&c - cases);
    entity(id, "music.album");
    const graph::OnlineEnrichQueueJob r = queueAndClaim(id);
    OnlineEnrichJob j = job(id);
    // The book counts over all cases, so the start of this call is seen as a rise over the earlier
    // count.
    const int before = book_.startedCount();
    OnlineRunAnswer answer;
    std::thread run(
        [&] { answer = online_->runOnlineEnrichment(Context::Background(), 3, j, &r); });
    ASSERT_TRUE(WaitUntil([&] { return book_.startedCount() > before; }));
    // Runs while the provider is held at the latch, that is after the run has read the entity and
    // before the answer can be written.
    exec(c.change, {id});
    book_.release();
    run.join();
    EXPECT_FALSE(answer.retry);
    EXPECT_EQ(applied(), 0);
    // before_apply means that the run noticed the change while it was handling answers, ahead of
    // its final unit. A change found inside the final unit reads serialized_apply.
    EXPECT_EQ(entityStatuses(), std::vector<std::string>{"online_stale_entity:before_apply"});
    EXPECT_TRUE(events("enrich_provider_timings").empty());
    // The answer was found but leaves neither a ledger row nor an identifier, because a provider's
    // answer is written only while the entity is current.
    EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE entity_id = ?", {id}), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM external_ids WHERE entity_id = ?", {id}), "0");
    // Deleting the entity takes its queue row along, so there is nothing to complete. After a
    // change of type the row remains and is completed, not retried.
    EXPECT_EQ(row(id), c.name == "deleted" ? "<no row>" : "completed|1|NULL|0");
  }
}

// A stop that cuts the run short says nothing about the entity: no verdict
// and no outcome; the job goes back to pending.
TEST_F(OnlineEnrichmentTest, StopDuringTheRunWritesNoVerdict) {
  provider("deezer", {.wait = Wait::kCancel});
  make();
  entity("a1", "music.album");
  const graph::OnlineEnrichQueueJob r = queueAndClaim("a1");
  OnlineEnrichJob j = job("a1");
  // Runs under the pipeline's own context, because that is the one Stop ends. The provider waits
  // for exactly that.
  const Context workerCtx = service_->Pipeline()->ctx();
  OnlineRunAnswer answer;
  std::thread run([&] { answer = online_->runOnlineEnrichment(workerCtx, 1, j, &r); });
  ASSERT_TRUE(WaitUntil([&] { return book_.startedCount() > 0; }));
  service_->Stop();
  run.join();
  EXPECT_FALSE(answer.retry);
  // The run reports that it did not end the row, so a caller cannot take the job for finished.
  EXPECT_FALSE(answer.rowEnded);
  EXPECT_EQ(applied(), 0);
  EXPECT_EQ(verdict("a1"), "<no row>");
  // The streamed message is evaluated when the check fails, so front() is not called on the empty
  // list.
  EXPECT_TRUE(entityStatuses().empty()) << entityStatuses().front();
  // Compares the first eight characters, "pending|", and leaves the attempts and the due time
  // open.
  EXPECT_EQ(row("a1").substr(0, 8), "pending|");
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE entity_id = ?", {"a1"}), "0");
}

TEST_F(OnlineEnrichmentTest, EntityGoneAtTheFinalApplyCompletesTheJobWithoutVerdict) {
  enrich::Result found = withIds({{.provider = "deezer.album", .externalId = "d4"}});
  // The related artist has a remote picture, and that is what makes the run call the artwork
  // reader just before its final unit. The reader runs beforeFinal_, so without this picture the
  // type would not change at the needed moment.
  found.related = {{.name = "Ada Vale",
                    .entityType = "music.artist",
                    .relType = "music.performed_by",
                    .artworkPaths = {{.kind = std::string(core::kArtworkKindPhoto),
                                      .path = "https://img.example/ada.jpg"}}}};
  provider("deezer", {.answer = found});
  // A failure with no local data would normally bring a retry. The job still completes below,
  // because a changed entity outranks the retry.
  provider("discogs", {.fail = "discogs unavailable"});
  make();
  entity("a1", "music.album");
  // May be set after make(), since the artwork reader looks at beforeFinal_ when it is called.
  beforeFinal_ = [this] { exec("UPDATE entities SET type = 'music.single' WHERE id = 'a1'"); };
  const graph::OnlineEnrichQueueJob r = queueAndClaim("a1");
  OnlineEnrichJob j = job("a1");
  const OnlineRunAnswer answer = online_->runOnlineEnrichment(Context::Background(), 2, j, &r);
  EXPECT_FALSE(answer.retry);
  EXPECT_EQ(applied(), 0);
  EXPECT_EQ(entityStatuses(), std::vector<std::string>{"online_stale_entity:serialized_apply"});
  EXPECT_EQ(verdict("a1"), "<no row>");
  EXPECT_EQ(row("a1"), "completed|1|NULL|0");
}

TEST_F(OnlineEnrichmentTest, PaceWaitCutShortByCoverageIsCanceled) {
  // tmdb completes the coverage while wikidata waits for its bucket's slot.
  StillPaceClock clock;
  // The clock stands still, so a slot 30 s ahead never comes. The run below has no deadline
  // either, so the call sleeps for its slot instead of being deferred.
  ProviderLimiters limiters({.clock = &clock, .spacingOverride = std::chrono::seconds(30)});
  limiters_ = &limiters;
  paceClock_ = &clock;
  enrich::Result all;
  all.overview = kLongOverview;
  all.people = {{.name = "Ada Vale", .role = "Director"}};
  all.artworkPaths = {
      {.kind = std::string(core::kArtworkKindPoster), .path = "https://img.example/poster.jpg"}};
  // tmdb is not paced and waits at the latch, so the test decides when the coverage is completed.
  provider("tmdb", {.answer = all, .wait = Wait::kLatch});
  FakeProvider* wikidata = provider("wikidata", {.pace = true});
  make();
  entity("m1", "movies.movie");
  externalId("m1", "imdb", "tt0000001");
  // The bucket's next slot lies 30 s ahead.
  ASSERT_FALSE(limiters.waitForBucket(Context::Background(), limiterForProvider(wikidata)).err);
  OnlineEnrichJob j = job("m1");
  std::thread run([&] { (void)online_->runOnlineEnrichment(Context::Background(), 1, j); });
  // Makes sure that wikidata is inside its pace wait before tmdb may answer. Released earlier, the
  // run could finish without ever reaching that wait.
  ASSERT_TRUE(WaitUntil([&] { return clock.sleeping(); }));
  book_.release();
  run.join();
  // A call stopped in its pace wait is recorded with context_done, while one stopped inside its
  // own work reads coverage_complete, as in the test of merged answers.
  EXPECT_EQ(timings(true),
            (std::vector<std::string>{"tmdb:found", "wikidata:canceled:context_done"}));
  EXPECT_EQ(wikidata->calls(), 1);
  EXPECT_EQ(book_.startedCount(), 1);  // wikidata never sent its request
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE provider = 'wikidata'"), "0");
  EXPECT_EQ(verdict("m1"), "ok|");
}

TEST_F(OnlineEnrichmentTest, SlotPastTheDeadlineDefersTheJobWithoutCountingIt) {
  StillPaceClock clock;
  // The spacing of one hour exceeds the job's limit of ten minutes, so waiting for the next slot
  // is pointless from the start.
  ProviderLimiters limiters({.clock = &clock, .spacingOverride = std::chrono::hours(1)});
  limiters_ = &limiters;
  paceClock_ = &clock;
  jobTimeout_ = std::chrono::minutes(10);
  FakeProvider* tmdb = provider("tmdb", {.pace = true});
  make();
  entity("m1", "movies.movie");
  // The bucket's next slot lies an hour ahead, past the job's ten minutes.
  ASSERT_FALSE(limiters.waitForBucket(Context::Background(), limiterForProvider(tmdb)).err);
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("m1")));
  const graph::OnlineEnrichQueueJob r = claim("m1");
  // Goes through processClaimed because that is where the job's limit applies. A run under the
  // background context has no deadline that a slot could lie past.
  ASSERT_TRUE(online_->processClaimed(service_->Pipeline()->ctx(), 1, r));
  // The claim had raised the attempts to 1 and the deferral took that back. The slot is one hour
  // ahead, so the job is due at 3600.
  EXPECT_EQ(row("m1"), "pending|0|NULL|3600");
  EXPECT_EQ(book_.startedCount(), 0);
  EXPECT_EQ(timings(), std::vector<std::string>{"tmdb:deferred:beyond_deadline"});
  // No failure is held against the provider, and no verdict is written yet.
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state WHERE entity_id = 'm1'"), "0");
  EXPECT_EQ(verdict("m1"), "<no row>");
  EXPECT_EQ(entityStatuses(), std::vector<std::string>{"deferred"});
}

TEST_F(OnlineEnrichmentTest, AnswerIsStoredAndReusedFromTheCacheOnTheNextRun) {
  // No identifier: the next run's input (and so the cache key) stays the
  // same; the picture is still wanted then (it is not materialised).
  enrich::Result plot;
  plot.overview = kLongOverview;
  plot.artworkPaths = {
      {.kind = std::string(core::kArtworkKindPoster), .path = "https://img.example/poster.jpg"}};
  FakeProvider* tmdb = provider("tmdb", {.answer = plot});
  make();
  entity("m1", "movies.movie");
  // The first round asks the provider and the second is served from the ledger, so the call count
  // stays 1 in both while the stored rows look the same.
  for (const char* want : {"tmdb:found", "tmdb:cache_hit:cached_result"}) {
    SCOPED_TRACE(want);
    OnlineEnrichJob j = job("m1");
    (void)online_->runOnlineEnrichment(Context::Background(), 1, j);
    EXPECT_EQ(timings(), std::vector<std::string>{want});
    EXPECT_EQ(tmdb->calls(), 1);
    // The answer's evidence and ledger row, and its presentation elected.
    EXPECT_EQ(one("SELECT status, result_payload_id IS NOT NULL FROM enrich_provider_state "
                  "WHERE entity_id = 'm1' AND provider = 'tmdb'"),
              "ok|1");
    // The fixture's applyResult writes identifiers and no text, so the description can come only
    // from the unit that records the provider's answer, or from its replay in the second round.
    EXPECT_EQ(one("SELECT description FROM entities WHERE id = 'm1'"), kLongOverview);
    EXPECT_EQ(one("SELECT kind, uri, source FROM artwork WHERE entity_id = 'm1'"),
              "poster|https://img.example/poster.jpg|tmdb");
    EXPECT_EQ(lastApplied().overview, kLongOverview);
  }
  // A cached answer is applied again like a fresh one.
  EXPECT_EQ(applied(), 2);
}

// --- offline ---

// A pace clock on the test's timeline: the queue clock's seconds, plus what
// the spacing sleeps moved it on (a sleep to a later point ends there at
// once). Its wall time is the queue clock's.
class TimelinePaceClock final : public PaceClock {
 public:
  TimelinePaceClock(const std::atomic<int64_t>& seconds, base::Time epoch)
      : seconds_(seconds), epoch_(epoch) {}
  PaceTime Now() const override {
    // The sum of a fixed start, the seconds of the queue clock and the sleeps so far, so moving
    // clockSeconds_ moves the pacing along with the queue.
    return base_ + std::chrono::seconds(seconds_.load()) + std::chrono::nanoseconds(extra_.load());
  }
  base::Time WallNow() const override {
    // Built from the same offset as Now(), so a slot turned into wall time agrees with the queue's
    // due times: 60 s on the timeline is 08:01:00.
    return epoch_.Add(std::chrono::duration_cast<base::Duration>(Now() - base_));
  }
  Error SleepUntil(const Context&, PaceTime until) const override {
    const auto ahead = until - Now();
    // Adds the remaining distance to extra_ and leaves the queue clock alone. A slot in the past
    // adds nothing, so time does not run backwards.
    if (ahead > std::chrono::nanoseconds(0)) extra_ += ahead.count();
    return Error();
  }
  // Seconds from the start of the timeline.
  int64_t secondsOf(PaceTime t) const {
    // Cuts to whole seconds, which hides the nanoseconds that the spacing sleeps may have added.
    return std::chrono::duration_cast<std::chrono::seconds>(t - base_).count();
  }

 private:
  const std::atomic<int64_t>& seconds_;
  const base::Time epoch_;
  const PaceTime base_ = std::chrono::steady_clock::now();
  mutable std::atomic<int64_t> extra_{0};
};

// A provider that asks its service over HTTP, through the guarded client
// and the call's pacer: any 2xx answer gives a long overview, a 404 nothing.
class HTTPProvider final : public enrich::Provider {
 public:
  HTTPProvider(std::string id, httpclient::Client& client) : id_(std::move(id)), client_(client) {}
  base::Result<enrich::Outcome> Enrich(const Context& ctx, const enrich::Input&) const override {
    httpclient::Request req;
    req.url = url();
    auto body = enrich::PacedBody(ctx, client_, req, id_, 1 << 16);
    // Three outcomes: an error is a failed call, an empty optional is a miss, and a body is a
    // find. The body's content is not read, so "{}" is answer enough.
    if (!body) return body.error();
    if (!*body) return enrich::NotFound();
    enrich::Result r;
    r.overview = kLongOverview;
    return enrich::Found(r);
  }
  bool ForMode(std::string_view) const override { return true; }
  std::string ID() const override { return id_; }
  // Lets the test move a registered provider from the closed port to a live server while the
  // registry and the limiters keep their state.
  void setURL(std::string url) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = std::move(url);
  }
  std::string url() const {
    std::lock_guard<std::mutex> lock(mu_);
    return url_;
  }

 private:
  std::string id_;
  httpclient::Client& client_;
  mutable std::mutex mu_;
  std::string url_;  // guarded by mu_
};

// Offline: every service's requests are refused (a closed loopback port).
// Over one hour of the fake clock each service gets one request, then one
// probe per doubling pause (1, 2, 4, 8 and 16 minutes); no job fails or
// counts an attempt; the log says once per service that it is unreachable
// and nothing else; the import queue lists both services, with one notice
// each, and the online queue waits ("scheduled") instead of running. Then
// the services come back: the next probe succeeds and the jobs run.
TEST_F(OnlineEnrichmentTest, OfflineServicesAreProbedOncePerBackOffStepAndTheJobsWait) {
  TimelinePaceClock clock(clockSeconds_, kEpoch);
  // A spacing of one nanosecond keeps ordinary pacing out of the picture, so the recorded slots
  // show the back-off alone.
  ProviderLimiters limiters({.clock = &clock, .spacingOverride = std::chrono::nanoseconds(1)});
  limiters_ = &limiters;
  paceClock_ = &clock;
  // The jobs' limit is real time; the hour passes on the fake clock only.
  jobTimeout_ = std::chrono::hours(1000);
  std::mutex grantsMu;
  std::map<std::string, std::vector<int64_t>> grants;  // guarded by grantsMu
  // Records the slots that were granted, by bucket key. The wikipedia provider appears under
  // "wikimedia", the bucket its service shares.
  limiters.setSlotObserverForTest([&](std::string_view key, PaceTime slot) {
    std::lock_guard<std::mutex> lock(grantsMu);
    grants[std::string(key)].push_back(clock.secondsOf(slot));
  });
  auto grantsNow = [&] {
    std::lock_guard<std::mutex> lock(grantsMu);
    return grants;
  };
  LiveHub* noHub = nullptr;
  SessionLog* noSessionLog = nullptr;
  StreamEvents streams(noHub, noSessionLog);
  alsoRecord_ = streams.diagFunc();  // diagnostic events are log lines, as in the server

  httpclient::Options opts = enrich::SecureClientOptions(std::chrono::seconds(10), nullptr);
  // The guarded client needs this test switch for the loopback addresses that both servers of this
  // test use.
  opts.test_allow_loopback = true;
  httpclient::Client client(opts);
  std::string closed;
  {
    // Started and destroyed within the block: what remains is an address on which nothing listens
    // any more, so connections to it are refused.
    httpclient::testing::TestServer gone([](const httpclient::testing::ServerRequest&) {
      return httpclient::testing::ServerResponse{};
    });
    closed = gone.URL("/lookup");
  }
  auto tmdb = std::make_shared<HTTPProvider>("tmdb", client);
  auto wikipedia = std::make_shared<HTTPProvider>("wikipedia", client);
  for (const auto& p : {tmdb, wikipedia}) p->setURL(closed);
  auto registry = std::make_shared<enrich::Registry>();
  registry->Register(tmdb);
  registry->Register(wikipedia);
  make();
  // make() has built a registry from providers_, which is empty here. The HTTP providers take its
  // place, and the hooks pick them up at their next call.
  registry_ = registry;

  const std::vector<std::string> films = {"m1", "m2", "m3", "m4"};
  for (const std::string& id : films) {
    entity(id, "movies.movie");
    ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job(id)));
  }
  const Context pipeline = service_->Pipeline()->ctx();
  // Runs every job due now, as the workers would; how many ran.
  auto drain = [&] {
    int ran = 0;
    // The bound ends the loop should a put-off job be due again at once, which would otherwise
    // keep it running for good.
    for (int guard = 0; guard < 100; ++guard) {
      auto got = online_->claimJob(Context::Background(), {});
      EXPECT_TRUE(got) << got.error().message();
      if (!got || !*got) break;
      EXPECT_TRUE(online_->processClaimed(pipeline, 1, **got));
      ++ran;
    }
    return ran;
  };
  // The earliest pending job's due time, in whole seconds from the start
  // (rounded up); -1 when none is pending.
  auto earliestDue = [&]() -> int64_t {
    auto text = store_->enrichQueues().EarliestPendingOnlineEnrichDue(Context::Background());
    // The -1 also serves as a check: the loop below asserts that the due time is not before the
    // clock, which fails when no job is pending.
    if (!text || text->empty()) return -1;
    auto due = base::ParseRFC3339(*text);
    if (!due) return -1;
    // Rounds up, so a clock set to this value is not short of the due time and the next drain
    // finds the job.
    return std::chrono::ceil<std::chrono::seconds>(due->Sub(kEpoch)).count();
  };
  auto importQueue = [&] {
    // The route gets a clock showing the queue's time. It needs that to tell jobs that are due
    // from jobs that wait.
    testing::FakeScanClock scanClock(now());
    ImportQueueRoutes routes(
        {.store = store_.get(), .clock = &scanClock, .providers = {}, .unreachable = [&] {
           return unreachableServices(limiters);
         }});
    testing::ResponseRecorder w;
    Request r = testing::MakeRequest("GET", "/api/import-queue");
    routes.importQueueStatus(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    auto parsed = base::ParseJson(w.body());
    EXPECT_TRUE(parsed && parsed->is_object()) << w.body();
    return parsed && parsed->is_object() ? parsed->as_object() : base::JsonObject{};
  };

  // Starts after the jobs are queued: diagnostic events are log lines here, and those of the
  // enqueues would otherwise add to the two lines expected below.
  testing::LogCapture log;
  constexpr int64_t kHour = 3600;
  // Runs put off for unreachable services change nothing and publish
  // nothing (the enqueues above did).
  const int enqueued = publications_.load();
  // Runs what is due, then jumps to the earliest next due time, until that lies past the hour.
  // Each jump lands on a due job, so every drain must run at least one.
  for (int64_t step = 0; step < 100; ++step) {
    EXPECT_GT(drain(), 0);
    const int64_t due = earliestDue();
    ASSERT_GE(due, clockSeconds_.load());
    if (due > kHour) break;
    clockSeconds_ = due;
  }
  clockSeconds_ = kHour;

  // One request, then one probe per back-off step; the next step's probe
  // would come at 63 minutes.
  const std::vector<int64_t> wantGrants = {0, 60, 180, 420, 900, 1860};
  // Four films wait, yet each service sees one request per step: after the first failure the other
  // jobs are refused a slot and put off without asking.
  EXPECT_EQ(grantsNow(), (std::map<std::string, std::vector<int64_t>>{{"tmdb", wantGrants},
                                                                      {"wikimedia", wantGrants}}));
  for (const std::string& id : films) {
    SCOPED_TRACE(id);
    // Fifteen characters cover the status, the attempts and the error. The due time is checked
    // through earliestDue() below.
    EXPECT_EQ(row(id).substr(0, 15), "pending|0|NULL|");
    EXPECT_EQ(verdict(id), "<no row>");
  }
  // 1860 + 1920 = 3780 s, which is 09:03:00 on the timeline, the same time as nextProbeAt in the
  // import queue.
  EXPECT_EQ(earliestDue(), 1860 + 32 * 60);
  EXPECT_EQ(publications_.load(), enqueued) << "a run put off for an outage published progress";
  EXPECT_EQ(one("SELECT COUNT(*) FROM enrich_provider_state"), "0");
  {
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // Sorted because the two services may fail in either order.
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_NE(sorted[0].find("TMDB (tmdb) unreachable"), std::string::npos) << sorted[0];
    EXPECT_NE(sorted[1].find("Wikimedia (wikimedia) unreachable"), std::string::npos) << sorted[1];
  }

  const base::JsonObject queue = importQueue();
  const auto* listed = queue.if_contains("unreachableServices");
  ASSERT_TRUE(listed != nullptr && listed->is_array()) << base::SerializeJson(queue);
  std::vector<std::string> services;
  for (const auto& v : listed->as_array()) {
    const auto& o = v.as_object();
    // Nineteen characters reach to the seconds, as in "2026-03-01T08:00:00", and leave out the
    // fraction and the zone.
    services.push_back(text(o, "service") + "|" + text(o, "name") + "|" +
                       text(o, "since").substr(0, 19) + "|" + text(o, "nextProbeAt").substr(0, 19));
  }
  EXPECT_EQ(services, (std::vector<std::string>{
                          "tmdb|TMDB|2026-03-01T08:00:00|2026-03-01T09:03:00",
                          "wikimedia|Wikimedia|2026-03-01T08:00:00|2026-03-01T09:03:00"}));
  std::vector<std::string> titles;
  for (const auto& v : queue.at("notices").as_array()) {
    // Picks the notices by code, since the queue may carry others that have nothing to do with the
    // outage.
    if (text(v.as_object(), "code") == "service_unreachable") {
      titles.push_back(text(v.as_object(), "title"));
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"TMDB unreachable", "Wikimedia unreachable"}));
  // All four jobs are pending but due later, so the stage counts as scheduled.
  EXPECT_EQ(text(queue.at("online").as_object(), "state"), "scheduled");

  // The services come back: the next probe of each succeeds and every job
  // runs and completes.
  httpclient::testing::TestServer back([](const httpclient::testing::ServerRequest&) {
    httpclient::testing::ServerResponse ok;
    ok.body = "{}";
    return ok;
  });
  for (const auto& p : {tmdb, wikipedia}) p->setURL(back.URL("/lookup"));
  // Jumps to the next probe. The services stay marked unreachable until that probe has been
  // answered, so an earlier drain would run nothing.
  clockSeconds_ = earliestDue();
  EXPECT_EQ(clockSeconds_.load(), 1860 + 32 * 60);
  // Each of the four jobs is claimed exactly once more: the first answer reopens its service, so
  // the jobs after it need no further deferral.
  EXPECT_EQ(drain(), static_cast<int>(films.size()));
  EXPECT_EQ(publications_.load(), enqueued + static_cast<int>(films.size()))
      << "one publication per completed job";
  EXPECT_EQ(earliestDue(), -1);
  for (const std::string& id : films) {
    SCOPED_TRACE(id);
    // One attempt after an hour of put-off runs: the deferred claims were not counted, and this is
    // the first that is.
    EXPECT_EQ(row(id).substr(0, 12), "completed|1|");
    EXPECT_EQ(one("SELECT description FROM entities WHERE id = ?", {id}), kLongOverview);
  }
  EXPECT_GE(back.requests(), static_cast<int>(films.size()));
  EXPECT_TRUE(limiters.outages().empty());
  EXPECT_FALSE(importQueue().contains("unreachableServices"));
  int reachable = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("reachable again") != std::string::npos) ++reachable;
  }
  EXPECT_EQ(reachable, 2);
}

// --- the worker ---

TEST_F(OnlineEnrichmentTest, WorkerRetriesFailedRunsThenFailsTheJob) {
  provider("tmdb", {.fail = "tmdb unavailable"});
  make();
  entity("m1", "movies.movie");
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("m1")));
  struct Round {
    int64_t attempt;
    std::string want;  // relative to the claim
  };
  // The last field is seconds after the claim. A fourth failure has no delay left in the schedule,
  // so the row fails instead of going back to pending.
  const Round rounds[] = {
      {1, "pending|1|provider error|60"},
      {2, "pending|2|provider error|300"},
      {3, "pending|3|provider error|900"},
      {4, "failed|4|provider error after 4 attempts|0"},
  };
  const Context pipeline = service_->Pipeline()->ctx();
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.attempt);
    const graph::OnlineEnrichQueueJob r = claim("m1");
    EXPECT_EQ(r.attempts, round.attempt);
    const int64_t claimedAt = clockSeconds_.load();
    ASSERT_TRUE(online_->processClaimed(pipeline, 1, r));
    // Adds the time of the claim to the last field. The first round is claimed at 0 and expects
    // 60; the clock then moves on by 59 and 2 seconds, so the second is claimed at 61 and expects
    // 361.
    std::string want = round.want;
    const auto cut = want.rfind('|');
    want = want.substr(0, cut + 1) + std::to_string(std::stoll(want.substr(cut + 1)) + claimedAt);
    EXPECT_EQ(row("m1"), want);
    // Not due a second early; the provider's own backoff has passed when
    // it is.
    advance(std::chrono::seconds(std::stoll(round.want.substr(round.want.rfind('|') + 1)) - 1));
    // One second before the due time nothing may be claimed. In the last round the row has failed
    // and is not claimable at any time.
    auto early = online_->claimJob(Context::Background(), {});
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    // One second short plus two is one second past the due time, so the claim of the next round
    // succeeds.
    advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(verdict("m1"), "error|provider error");
}

TEST_F(OnlineEnrichmentTest, JobPastItsTimeLimitIsRetriedAsAFailedAttempt) {
  // The provider answers only when the job's context ends; the entity's
  // description (local data) would otherwise complete the job.
  jobTimeout_ = std::chrono::milliseconds(50);
  provider("tmdb", {.wait = Wait::kCancel});
  make();
  entity("m1", "movies.movie", kLongOverview);
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("m1")));
  ASSERT_TRUE(online_->processClaimed(service_->Pipeline()->ctx(), 1, claim("m1")));
  // Running out of time counts as a failed attempt and is retried after the first delay of 60 s,
  // although a provider failure with the same local description would have completed the job.
  EXPECT_EQ(row("m1"), "pending|1|provider error|60");
  EXPECT_EQ(timings(), std::vector<std::string>{"tmdb:canceled:coverage_complete"});
}

TEST_F(OnlineEnrichmentTest, InvalidPayloadFailsAtTheFirstClaimWithoutCalls) {
  struct Case {
    std::string payload;
    std::string wantError;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {R"({"version":3})", "invalid online enrich payload: unsupported version 3"},
      {"not json", "invalid online enrich payload: "},
      {R"({"version":"two"})", "invalid online enrich payload: "},
  };
  FakeProvider* tmdb = provider("tmdb");
  make();
  const Context pipeline = service_->Pipeline()->ctx();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string id = "m-" + std::to_string(&c - cases);
    entity(id, "movies.movie");
    // Writes the row straight into the queue, so the payload is stored exactly as given and no
    // worker is started.
    auto queued = store_->enrichQueues().EnqueueOnlineEnrichJobWithStage(Context::Background(), id,
                                                                         c.payload, "", "", false);
    ASSERT_TRUE(queued && *queued);
    ASSERT_TRUE(online_->processClaimed(pipeline, 1, claim(id)));
    const std::string got = one(
        "SELECT status || '|' || last_error FROM online_enrich_queue WHERE entity_id = ?", {id});
    // A trailing ": " marks errors that continue with the parser's own words. Their start is
    // compared and the rest left open.
    if (c.wantError.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with("failed|" + c.wantError)) << got;
    } else {
      EXPECT_EQ(got, "failed|" + c.wantError);
    }
  }
  // The provider serves this mode and would have been asked, so zero calls show that a bad payload
  // ends the job before the run.
  EXPECT_EQ(tmdb->calls(), 0);
}

TEST_F(OnlineEnrichmentTest, PayloadOfTheFirstVersionStillRuns) {
  FakeProvider* tmdb = provider("tmdb");
  make();
  entity("m1", "movies.movie");
  // Queued directly rather than through enqueueOnline, so the worker meets exactly this old
  // payload.
  auto queued = store_->enrichQueues().EnqueueOnlineEnrichJobWithStage(
      Context::Background(), "m1", R"({"version":1})", "", "", false);
  ASSERT_TRUE(queued && *queued);
  ASSERT_TRUE(online_->processClaimed(service_->Pipeline()->ctx(), 1, claim("m1")));
  EXPECT_EQ(tmdb->calls(), 1);
  EXPECT_EQ(row("m1"), "completed|1|NULL|0");
}

TEST_F(OnlineEnrichmentTest, JobOfAMissingEntityCompletesWithoutCalls) {
  FakeProvider* tmdb = provider("tmdb");
  make();
  entity("m1", "movies.movie");
  graph::OnlineEnrichQueueJob r = queueAndClaim("m1");
  // The row names an entity that is gone by the time the job is rebuilt.
  r.entityId = "gone";
  ASSERT_TRUE(online_->processClaimed(service_->Pipeline()->ctx(), 1, r));
  // The row of m1 is completed although the job names another entity: the end goes by the queue
  // row, not by the entity's id.
  EXPECT_EQ(row("m1"), "completed|1|NULL|0");
  EXPECT_EQ(tmdb->calls(), 0);
}

TEST_F(OnlineEnrichmentTest, MusicJobsWaitWhileAMusicLibraryIsScanned) {
  FakeProvider* tmdb = provider("tmdb", {.mode = "movies"});
  FakeProvider* deezer = provider("deezer", {.mode = "music"});
  make(2);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces the fixture's default, which holds back movies too, so the two workers are free to
    // take the film.
    activeModes_ = {"music"};
  }
  entity("a1", "music.album");
  entity("m1", "movies.movie");
  // The album is queued first, so a worker that ignored the active modes would have it in reach
  // before the film.
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("a1")));
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("m1")));
  ASSERT_TRUE(WaitUntil([&] { return row("m1").starts_with("completed"); })) << row("m1");
  EXPECT_EQ(tmdb->calls(), 1);
  // No attempt: the job was not claimed and given back, it was passed over.
  EXPECT_EQ(row("a1"), "pending|0|NULL|0");
  EXPECT_EQ(deezer->calls(), 0);
  {
    std::lock_guard<std::mutex> lock(mu_);
    activeModes_.clear();
  }
  // Ending a scan does not wake the workers by itself in this fixture. Without this call they
  // could sit out an idle wait of up to 30 s.
  online_->wakeOnlineWorkers();
  ASSERT_TRUE(WaitUntil([&] { return row("a1").starts_with("completed"); })) << row("a1");
  EXPECT_EQ(deezer->calls(), 1);
}

// A put-off job wakes the idle workers when it is due, not at the next
// 30-second re-check.
TEST_F(OnlineEnrichmentTest, IdleWorkersWaitUntilTheEarliestPutOffJob) {
  provider("deezer");
  make();
  using std::chrono::milliseconds;
  EXPECT_EQ(online_->idleWait(Context::Background()), milliseconds(30000));  // nothing pending
  entity("a1", "music.album");
  ASSERT_TRUE(online_->enqueueOnline(Context::Background(), job("a1")));
  // A job that is already due gives the full wait and not zero. A worker goes idle past such a job
  // because its mode is being scanned, and a wait of zero would have it spin.
  EXPECT_EQ(online_->idleWait(Context::Background()), milliseconds(30000));  // due now
  exec("UPDATE online_enrich_queue SET updated_at = ? WHERE entity_id = 'a1'",
       {base::FormatNineTime(now().Add(std::chrono::milliseconds(2500)))});
  // 2500 ms to the due time plus one, so the worker wakes just after the job has become claimable.
  EXPECT_EQ(online_->idleWait(Context::Background()), milliseconds(2501));
  exec("UPDATE online_enrich_queue SET updated_at = ? WHERE entity_id = 'a1'",
       {base::FormatNineTime(now().Add(std::chrono::hours(1)))});
  // An hour is 3,600,000 ms and is capped at 30,000, so workers look again at least that often.
  EXPECT_EQ(online_->idleWait(Context::Background()), milliseconds(30000));
}

TEST_F(OnlineEnrichmentTest, EnqueueAnswersByTheRowsState) {
  struct Case {
    std::string name;
    std::string stored;  // the row's status before; "" without a row
    bool force;
    bool want;
    std::string wantStatus;
  };
  // True means that a job is pending or running afterwards. An ended row is reopened by force
  // alone, and a running one answers true but stays running.
  const Case cases[] = {
      {"new", "", false, true, "pending"},
      {"completed, not forced", "completed", false, false, "completed"},
      {"failed, not forced", "failed", false, false, "failed"},
      {"completed, forced", "completed", true, true, "pending"},
      {"running, not forced", "running", false, true, "running"},
  };
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(&c - cases);
    entity(id, "movies.movie");
    if (!c.stored.empty()) {
      // Inserted by SQL, because enqueueOnline by itself produces no rows in these states.
      exec(
          "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
          "updated_at) VALUES (?, ?, '{\"version\":2}', ?, 'x', 'x')",
          {"job-" + id, id, c.stored});
    }
    events_.clear();
    OnlineEnrichJob j = job(id);
    j.force = c.force;
    EXPECT_EQ(online_->enqueueOnline(Context::Background(), j), c.want);
    EXPECT_EQ(one("SELECT status FROM online_enrich_queue WHERE entity_id = ?", {id}),
              c.wantStatus);
    const auto enqueued = events("enrich_pipeline");
    // "enrich_pipeline" events also report the start of the workers, so the enqueue is looked for
    // by its event field.
    const bool sawEnqueue = std::any_of(enqueued.begin(), enqueued.end(), [](const DiagEvent& e) {
      return text(e.fields, "event") == "enqueue";
    });
    EXPECT_EQ(sawEnqueue, c.want);
    if (c.want) {
      EXPECT_EQ(text(enqueued.back().fields, "stage"), "fallback_identity");
    }
  }
  // A job without an entity is refused before anything is stored.
  EXPECT_FALSE(online_->enqueueOnline(Context::Background(), OnlineEnrichJob{}));
}

TEST_F(OnlineEnrichmentTest, EnqueueThatQueuesNothingStartsAndWakesNobody) {
  make();
  entity("m1", "movies.movie");
  exec(
      "INSERT INTO online_enrich_queue(id, entity_id, payload_json, status, created_at, "
      "updated_at) VALUES ('j1', 'm1', '{\"version\":2}', 'completed', 'x', 'x')");
  EXPECT_FALSE(online_->enqueueOnline(Context::Background(), job("m1")));
  // No event at all: an enqueue that changes nothing neither starts the workers nor announces a
  // job.
  EXPECT_TRUE(events("enrich_pipeline").empty());
  // Running without force: true, and the workers start and are woken.
  exec("UPDATE online_enrich_queue SET status = 'running'");
  EXPECT_TRUE(online_->enqueueOnline(Context::Background(), job("m1")));
  const auto started = events("enrich_pipeline");
  // This is the first enqueue to succeed, so the workers start here, and their event comes before
  // the one for the job.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(text(started[0].fields, "event"), "workers_start");
  EXPECT_EQ(text(started[1].fields, "event"), "enqueue");
  // The row is not set back to pending, which would let a second worker claim a job that is
  // already being run.
  EXPECT_EQ(one("SELECT status FROM online_enrich_queue"), "running");
}

TEST_F(OnlineEnrichmentTest, WorkerCountIsFourUnsetAndAtMostThirtyTwo) {
  struct Case {
    int64_t configured, want;
  };
  // Zero and negative values fall back to 4, 50 is cut to 32, and 3 is taken as it stands.
  for (const Case c : {Case{0, 4}, Case{-1, 4}, Case{50, 32}, Case{3, 3}}) {
    SCOPED_TRACE(c.configured);
    if (service_) service_->Stop();
    online_.reset();
    events_.clear();
    make(c.configured);
    EXPECT_TRUE(online_->startOnlineWorkers());
    // A repeated start answers true as well but starts nobody: a single workers_start event is
    // expected below.
    EXPECT_TRUE(online_->startOnlineWorkers());  // once
    const auto started = events("enrich_pipeline");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].fields.at("workers").as_int64(), c.want);
    service_->Stop();
    // After the stop the answer is false even though the workers had been started, so a caller can
    // tell that queued jobs will not be served.
    EXPECT_FALSE(online_->startOnlineWorkers());
  }
}

}  // namespace
}  // namespace orvane::server
