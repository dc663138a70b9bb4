/*
 * Checks the count correction, the pipeline's life cycle and the apply writer, the last two
 * against a real test database and batch writer. The fixture keeps the batch writer behind a gate:
 * a test queues writes from caller threads, opens the gate, joins the threads and only then reads
 * the answers and the rows. The gate must open before the join, because a caller stays inside
 * RunEnrichWrite until its unit is answered. Whether writes shared a batch is read from the sizes
 * the batch hook recorded and from the change in the store's count of writer lock takes.
 */
#include "server/enrich/enrich_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "server/testing/recorder.h"
#include "server/testing/wait_until.h"

namespace orvane::server {

using pipeline::ConfigureEnrichmentPipelines;
using pipeline::EnrichConcurrency;
using pipeline::EnrichPipeline;
using pipeline::EnrichService;
using pipeline::EnrichWriteFunc;
using pipeline::InEnrichWriter;
using pipeline::kEnrichLocalConcurrencyCap;
using pipeline::kEnrichOnlineConcurrencyDefault;
using pipeline::kErrEnrichPipelineStopped;

namespace {

namespace sql = base::sqlite;
using base::Context;
using base::Error;
using testing::TempDir;
using testing::WaitUntil;

// The type and name set here are what albums() and enrichedAlbums() search for, so a change of
// type must be made in those queries too. Tests tell their rows apart by name alone.
core::Entity album(std::string name) {
  core::Entity e;
  e.type = "music.album";
  e.canonicalName = std::move(name);
  e.modeId = "music";
  return e;
}

TEST(EnrichConcurrencyTest, CorrectionsOfTheGivenCounts) {
  struct Case {
    int64_t local, online, defaultLocal;
    int64_t wantLocal, wantOnline;
  };
  // The default is put in before the cap is applied. For {0, 0, 500} the local count 0 becomes
  // max(500, 1) = 500 and then min(500, 128) = 128, while the online 0 becomes 4. For {500, 100,
  // 6} the default 6 plays no part, since 500 is already above 0.
  const Case cases[] = {
      {0, 0, 6, 6, 4},         // unset: the default local total, 4 online
      {500, 100, 6, 128, 32},  // capped
      {-3, -1, 6, 6, 4},       // below 1: the defaults
      {7, 9, 6, 7, 9},         // in range: kept
      {0, 0, 500, 128, 4},     // the default is capped with the rest
      {0, 0, 0, 1, 4},         // no default: at least one worker
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local << " " << c.online << " " << c.defaultLocal);
    EnrichConcurrency got = ConfigureEnrichmentPipelines(c.local, c.online, c.defaultLocal);
    EXPECT_EQ(got.local, c.wantLocal);
    EXPECT_EQ(got.online, c.wantOnline);
  }
}

TEST(EnrichConcurrencyTest, ServiceWithoutADefaultUsesTheProcessorCount) {
  // With no store and no batch writer the service still computes its counts, and its destructor's
  // Stop skips the job reset.
  EnrichService service({});
  // hardware_concurrency may answer 0 when the number is unknown, hence the floor of 1. With 8
  // processors the local count is 8; with 200 it is 128.
  const int64_t cpus = std::max<int64_t>(1, std::thread::hardware_concurrency());
  EXPECT_EQ(service.Concurrency().local, std::min<int64_t>(cpus, kEnrichLocalConcurrencyCap));
  EXPECT_EQ(service.Concurrency().online, kEnrichOnlineConcurrencyDefault);
}

// A catalogue, the import's batch writer over it and the service that
// borrows it. The batcher's first batch starts only once the test opens
// the gate, so that the test decides which writes share it.
class EnrichServiceTest : public ::testing::Test {
 protected:
  // Only the store is made here. Each test calls makeService itself, so that it can choose the
  // queue limit first.
  void SetUp() override {
    auto opened = graph::OpenTestStore((dir_.path() / "library.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The order matters. A batch held in the gather hook cannot go on until the gate opens; the
    // service borrows the batch writer and uses the store in its Stop, so it goes first; the batch
    // writer goes before the store is closed.
    openGate();
    service_.reset();
    batcher_.reset();
    // The store is null when SetUp could not open it. Close answers an Error, which is false on
    // success.
    if (store_) EXPECT_FALSE(store_->Close());
  }

  void makeService(std::size_t queueLimit = 0) {
    graph::MetadataWriteOptions o;
    o.queueLimit = queueLimit;
    // The batch budget's clock stands still: only the count and a waiting
    // interactive writer close a batch, however slow the machine.
    o.clock = [] { return std::chrono::steady_clock::time_point{}; };
    o.hook = [this](std::size_t n) {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(n);
    };
    // Holds a batch back until the gate opens. The gate is never closed again within a test, so
    // later batches pass straight through.
    o.gather = [this] {
      std::unique_lock<std::mutex> lock(mu_);
      gateCv_.wait(lock, [this] { return gateOpen_.load(); });
    };
    batcher_ = std::make_unique<graph::MetadataWriteBatcher>(store_.get(), Context::Background(),
                                                             std::move(o));
    // The counts are left at 0, so this service runs with the processor count and the online
    // default.
    service_ = std::make_unique<EnrichService>(
        EnrichService::Services{.store = store_.get(), .writes = batcher_.get()});
  }
  void openGate() {
    // Setting the flag under mu_ keeps the wake-up from being lost: the hook cannot test the flag,
    // find it false and then miss the notification before it sleeps.
    std::lock_guard<std::mutex> lock(mu_);
    gateOpen_ = true;
    gateCv_.notify_all();
  }
  std::vector<std::size_t> batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

  // Starts call on a thread of its own and waits until it has queued its
  // write; only while the gate is closed.
  void queueCall(std::vector<std::thread>& threads, std::function<void()> call) {
    // The length is taken before the thread starts, and the wait for it to grow is what fixes the
    // queue order between callers. With the gate open a batch could take the write out again
    // before the growth was seen.
    const std::size_t before = batcher_->Queued();
    threads.emplace_back(std::move(call));
    ASSERT_TRUE(WaitUntil([&] { return batcher_->Queued() > before; }));
  }
  // One caller per unit, queued in the order given; answers[i] is unit i's
  // once the threads are joined.
  void queueUnits(std::vector<std::thread>& threads, std::vector<Error>& answers,
                  std::vector<EnrichWriteFunc> units, std::vector<Context> ctxs = {}) {
    // Sized before the first thread starts, because the threads write into the vector by index
    // through a reference; it must not be resized until they are joined. The preset error makes a
    // unit that was never answered fail its check.
    answers.assign(units.size(), Error::New("no answer"));
    for (std::size_t i = 0; i < units.size(); ++i) {
      // A list of contexts shorter than the units is allowed: with one context and two units, unit
      // 0 gets it and unit 1 the background context.
      Context ctx = i < ctxs.size() ? ctxs[i] : Context::Background();
      // The index, context and unit are captured by value, since the loop moves on while the
      // thread is still running.
      queueCall(threads, [this, &answers, i, ctx, unit = units[i]] {
        answers[i] = service_->RunEnrichWrite(ctx, unit);
      });
    }
  }
  static void joinAll(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  // Queues the units in order, then lets the batches run; the answers.
  std::vector<Error> runUnits(std::vector<EnrichWriteFunc> units) {
    std::vector<std::thread> threads;
    std::vector<Error> answers;
    queueUnits(threads, answers, std::move(units));
    openGate();
    joinAll(threads);
    return answers;
  }

  // A unit that upserts the album and records its enrichment on the same
  // task, then fails with fail when one is given.
  EnrichWriteFunc enrichAlbum(std::string name, Error fail = {}) {
    // The unit keeps no state between runs, so it can run again if its batch is rolled back.
    return [this, name = std::move(name), fail](const Context& ctx, graph::ScanWriter& w) -> Error {
      auto id = w.UpsertEntity(album(name));
      if (!id) return id.error();
      // The enrichment row goes through the task's own transaction, with the Tx form of the call,
      // because the batch already holds the writer lock.
      if (Error err = w.RunInTask(
              ctx, std::vector<std::string>{*id}, [&](sql::Tx& tx, graph::CatalogWriter&) {
                return store_->evidence().markEntityEnrichedTx(ctx, tx, *id, "local", "ok", "");
              })) {
        return err;
      }
      // Returned only after both writes succeeded, so a given error has real changes to undo. The
      // default, an empty Error, means success.
      return fail;
    };
  }

  int64_t count(const std::string& query, sql::Args args = {}) {
    // Starts at -1 so that a query that delivered no row cannot pass for a count of 0.
    int64_t n = -1;
    Error err = store_->DB().QueryRow(Context::Background(), query, args, [&](const sql::Row& r) {
      n = r.Int(0);
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  }
  // Gives 1 only when both the entity and its enrichment row are there. To show that nothing was
  // left behind use albums(), since a lone entity without an enrichment row would count as 0 here.
  int64_t enrichedAlbums(const std::string& name) {
    return count(
        "SELECT COUNT(*) FROM entities e JOIN entity_enrich x ON x.entity_id=e.id "
        "WHERE e.type='music.album' AND e.canonical_name=?",
        {name});
  }
  int64_t albums(const std::string& name) {
    return count("SELECT COUNT(*) FROM entities WHERE type='music.album' AND canonical_name=?",
                 {name});
  }

  TempDir dir_;
  std::unique_ptr<graph::Store> store_;
  std::unique_ptr<graph::MetadataWriteBatcher> batcher_;
  std::unique_ptr<EnrichService> service_;
  // The batch writer's hooks use the members from here down, which are declared after batcher_ and
  // so are destroyed before it. TearDown therefore has to reset the batch writer explicitly and
  // not leave it to the destructor.
  std::mutex mu_;
  std::condition_variable gateCv_;
  std::atomic<bool> gateOpen_{false};  // set under mu_
  std::vector<std::size_t> batches_;   // guarded by mu_
};

// --- the pipeline's life cycle ---

TEST_F(EnrichServiceTest, TwoThreadsGetTheSamePipeline) {
  makeService();
  // Brings both threads to their first Pipeline call at about the same time, while the slot is
  // still empty.
  std::barrier start(2);
  EnrichPipeline* got[2] = {nullptr, nullptr};
  std::thread a([&] {
    start.arrive_and_wait();
    got[0] = service_->Pipeline();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    got[1] = service_->Pipeline();
  });
  a.join();
  b.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
}

TEST_F(EnrichServiceTest, StopWaitsForTasksThenRefusesTasksAndWrites) {
  makeService();
  openGate();
  EnrichPipeline* p = service_->Pipeline();
  ASSERT_NE(p, nullptr);
  std::atomic<bool> started{false}, sawEnd{false};
  ASSERT_TRUE(p->StartTrackedTask([&](const Context& ctx) {
    started = true;
    // Returns only when the pipeline's context ends, so the task can finish only because Stop
    // cancels before it waits. If Stop waited first, this test would hang.
    ctx.Wait();
    sawEnd = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));

  service_->Stop();
  EXPECT_TRUE(sawEnd);  // waited for
  EXPECT_TRUE(p->IsStopped());
  EXPECT_TRUE(p->ctx().Done());

  std::atomic<bool> ran{false};
  // The pointer is still valid: the service keeps the stopped pipeline until it is destroyed
  // itself.
  EXPECT_FALSE(p->StartTrackedTask([&](const Context&) { ran = true; }));
  EXPECT_EQ(service_->Pipeline(), nullptr);  // never a fresh one
  Error err =
      service_->RunEnrichWrite(Context::Background(), [&](const Context&, graph::ScanWriter&) {
        ran = true;
        return Error();
      });
  EXPECT_TRUE(base::Is(err, kErrEnrichPipelineStopped)) << err.message();
  service_->Stop();  // a second stop returns
  // Called directly on the stopped pipeline: nothing is running and the thread list was emptied by
  // the first stop, so it returns at once.
  p->Stop();
  EXPECT_FALSE(ran);
}

TEST_F(EnrichServiceTest, StopWithoutAPipelineStillResetsRunningOnlineJobs) {
  // Pipeline() is never called in this test, so Stop finds an empty slot and must still reach the
  // reset.
  makeService();
  const Context bg = Context::Background();
  auto id = store_->catalog().UpsertEntity(album("Blue"));
  ASSERT_TRUE(id) << id.error().message();
  auto queued =
      store_->enrichQueues().EnqueueOnlineEnrichJobWithStage(bg, *id, "{}", "", "", false);
  ASSERT_TRUE(queued && *queued);
  auto claimed = store_->enrichQueues().ClaimOnlineEnrichJobExcludingModes(bg, {});
  ASSERT_TRUE(claimed && claimed->has_value());
  // Confirms that the claim moved the job to running. Without this, the pending job seen after the
  // stop might simply never have been claimed.
  ASSERT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE status='running'"), 1);

  service_->Stop();
  EXPECT_EQ(count("SELECT COUNT(*) FROM online_enrich_queue WHERE status='pending'"), 1);
}

// --- the apply writer ---

TEST_F(EnrichServiceTest, AUnitIssuedFromAUnitRunsInlineOnItsWriter) {
  makeService();
  openGate();
  graph::ScanWriter* outer = nullptr;
  graph::ScanWriter* inner = nullptr;
  Context kept = Context::Background();
  // Starts as an error, so that a nested call that never happened fails the test.
  Error innerErr = Error::New("not run");
  Error err = service_->RunEnrichWrite(
      Context::Background(), [&](const Context& ctx, graph::ScanWriter& w) -> Error {
        outer = &w;
        EXPECT_TRUE(InEnrichWriter(ctx));
        kept = ctx;
        // Handing on ctx is what makes this call run inline. With the background context it would
        // queue behind the very batch it is part of and never return.
        innerErr = service_->RunEnrichWrite(ctx, [&](const Context&, graph::ScanWriter& w2) {
          inner = &w2;
          return enrichAlbum("Nested")(ctx, w2);
        });
        return innerErr;
      });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(innerErr) << innerErr.message();
  EXPECT_NE(outer, nullptr);
  EXPECT_EQ(inner, outer);
  EXPECT_EQ(enrichedAlbums("Nested"), 1);
  EXPECT_FALSE(InEnrichWriter(Context::Background()));
  // A context kept beyond its unit names no writer any more, and it ended
  // with its unit: a write with it is refused, never run on a gone writer.
  EXPECT_FALSE(InEnrichWriter(kept));
  // Two steps lead to this answer: the unit's end cleared the writer mark, so the call is not
  // taken as nested, and RunEnrichWrite cancelled the unit's context on its way out, so the check
  // of the context's error refuses the write before it is queued.
  EXPECT_TRUE(base::Is(service_->RunEnrichWrite(kept, enrichAlbum("Later")), base::kErrCanceled));
  EXPECT_EQ(albums("Later"), 0);
}

TEST_F(EnrichServiceTest, UnitsRunInTheOrderTheyWereQueued) {
  makeService();
  std::mutex orderMu;
  std::vector<int> order;
  std::vector<EnrichWriteFunc> units;
  for (int i = 0; i < 6; ++i) {
    units.push_back([&, i](const Context& ctx, graph::ScanWriter& w) {
      {
        std::lock_guard<std::mutex> lock(orderMu);
        order.push_back(i);
      }
      return enrichAlbum("Album " + std::to_string(i))(ctx, w);
    });
  }
  const std::vector<Error> answers = runUnits(units);
  for (const Error& e : answers) EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(EnrichServiceTest, AnEndedContextIsAnsweredAndItsUnitNeverRuns) {
  makeService();
  std::atomic<int> ran{0};
  auto counted = [&](std::string name) -> EnrichWriteFunc {
    return [&, name](const Context& ctx, graph::ScanWriter& w) {
      ++ran;
      return enrichAlbum(name)(ctx, w);
    };
  };
  // Ended before the call: refused at once.
  auto ended = base::WithCancel(Context::Background());
  ended.cancel();
  // RunEnrichWrite checks the context before it calls the batch writer, so this returns although
  // the gate is still closed.
  Error early = service_->RunEnrichWrite(ended.ctx, counted("Early"));
  EXPECT_TRUE(base::Is(early, base::kErrCanceled)) << early.message();

  // Ended while queued: skipped, the other unit of the batch commits.
  auto waiting = base::WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::vector<Error> answers;
  queueUnits(threads, answers, {counted("Gone"), counted("Kept")}, {waiting.ctx});
  // Cancelled while the gate is closed, so the unit is certainly still queued. The cancellation
  // reaches it because the unit's context is a child of the caller's.
  waiting.cancel();
  openGate();
  joinAll(threads);
  // The plain cancellation error comes back, not the pipeline's, because the pipeline's own
  // context has not ended.
  EXPECT_TRUE(base::Is(answers[0], base::kErrCanceled)) << answers[0].message();
  EXPECT_FALSE(answers[1]) << answers[1].message();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(albums("Gone"), 0);
  EXPECT_EQ(enrichedAlbums("Kept"), 1);
}

TEST_F(EnrichServiceTest, StopDropsQueuedUnitsAndAnswersTheirCallers) {
  makeService();
  std::atomic<int> ran{0};
  std::vector<EnrichWriteFunc> units;
  for (int i = 0; i < 3; ++i) {
    units.push_back([&](const Context&, graph::ScanWriter&) {
      ++ran;
      return Error();
    });
  }
  std::vector<std::thread> threads;
  std::vector<Error> answers;
  queueUnits(threads, answers, units);
  EnrichPipeline* p = service_->Pipeline();
  ASSERT_NE(p, nullptr);
  // Stop needs a thread of its own: it waits for the three callers, which are counted as writes in
  // flight and cannot return before the gate opens.
  std::thread stopper([&] { service_->Stop(); });
  // The gate may open only after the pipeline's context has ended; otherwise the batch could run
  // the units before the stop overtook them.
  ASSERT_TRUE(WaitUntil([&] { return p->ctx().Done(); }));
  openGate();
  joinAll(threads);
  stopper.join();
  EXPECT_EQ(ran, 0);
  for (const Error& e : answers) {
    // The units end as cancelled, and RunEnrichWrite turns that into the pipeline's error because
    // the pipeline's context is done while the callers' is not.
    EXPECT_TRUE(base::Is(e, kErrEnrichPipelineStopped)) << e.message();
  }
}

TEST_F(EnrichServiceTest, AFullQueueHoldsTheCallerUntilThereIsRoom) {
  makeService(/*queueLimit=*/2);
  std::mutex orderMu;
  std::vector<int> order;
  auto unit = [&](int i) -> EnrichWriteFunc {
    return [&, i](const Context& ctx, graph::ScanWriter& w) {
      {
        std::lock_guard<std::mutex> lock(orderMu);
        order.push_back(i);
      }
      return enrichAlbum("Full " + std::to_string(i))(ctx, w);
    };
  };
  std::vector<std::thread> threads;
  std::vector<Error> answers;
  queueUnits(threads, answers, {unit(0), unit(1)});
  Error third = Error::New("no answer");
  // Started without queueCall, whose wait for a longer queue could not succeed here: the queue is
  // full at 2. The count of waiting callers shows instead that the third has arrived.
  threads.emplace_back([&] { third = service_->RunEnrichWrite(Context::Background(), unit(2)); });
  ASSERT_TRUE(WaitUntil([&] { return batcher_->Waiting() == 1; }));
  EXPECT_EQ(batcher_->Queued(), 2u);
  openGate();
  joinAll(threads);
  for (const Error& e : answers) EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(third) << third.message();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(EnrichServiceTest, ImportWritesAndUnitsShareOneBatchAndOneLockTake) {
  makeService();
  // Taken after the store is set up, so the difference at the end covers only what the test itself
  // writes.
  const int64_t takesBefore = store_->writerLockStats().takes;
  std::vector<std::thread> threads;
  Error unitA = Error::New("no answer"), unitB = Error::New("no answer");
  base::Result<core::ScanAnalysisRequest> imported = Error::New("no answer");
  queueCall(threads, [&] {
    unitA = service_->RunEnrichWrite(Context::Background(), enrichAlbum("Unit A"));
  });
  // An import job's write, queued between the units.
  queueCall(threads, [&] {
    imported = batcher_->Apply(
        Context::Background(),
        graph::MetadataWriteFunc(
            [](const Context&, graph::ScanWriter& w) -> base::Result<core::ScanAnalysisRequest> {
              auto id = w.UpsertEntity(album("Imported"));
              if (!id) return id.error();
              return core::ScanAnalysisRequest{};
            }));
  });
  queueCall(threads, [&] {
    unitB = service_->RunEnrichWrite(Context::Background(), enrichAlbum("Unit B"));
  });
  openGate();
  joinAll(threads);
  EXPECT_FALSE(unitA) << unitA.message();
  EXPECT_FALSE(unitB) << unitB.message();
  EXPECT_TRUE(imported) << imported.error().message();
  // One entry means one batch, and its value 3 counts the import's write along with the two units.
  EXPECT_EQ(batches(), (std::vector<std::size_t>{3}));
  EXPECT_EQ(store_->writerLockStats().takes - takesBefore, 1);
  EXPECT_EQ(albums("Imported"), 1);
  EXPECT_EQ(enrichedAlbums("Unit A"), 1);
  EXPECT_EQ(enrichedAlbums("Unit B"), 1);
}

TEST_F(EnrichServiceTest, SixtyFourUnitsTakeTheWriterLockOnce) {
  makeService();
  std::vector<EnrichWriteFunc> units;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "Many " + std::to_string(i);
    units.push_back([this, name](const Context& ctx, graph::ScanWriter& w) -> Error {
      if (Error err = enrichAlbum(name)(ctx, w)) return err;
      // enrichAlbum answers only an Error, so the album is upserted again under the same name to
      // get its id.
      auto id = w.UpsertEntity(album(name));
      if (!id) return id.error();
      // An identifier with its claim, on the unit's task.
      return w.RunInTask(
          ctx, std::vector<std::string>{*id}, [&](sql::Tx& tx, graph::CatalogWriter& cw) -> Error {
            core::ExternalID x;
            x.entityId = *id;
            x.provider = "musicbrainz";
            x.externalId = "mb-" + name;
            auto claim =
                cw.AddExternalID(ctx, x, graph::CatalogWriter::OverriddenValue::kNotClaimed);
            if (!claim) return claim.error();
            // No claim to record is not a failure of the unit; the count of identity claims at the
            // end would show it.
            if (!claim->has_value()) return Error();
            return graph::insertEvidenceBatchIdentityClaim(ctx, tx, **claim).err;
          });
    });
  }
  const int64_t takesBefore = store_->writerLockStats().takes;
  const std::vector<Error> answers = runUnits(units);
  for (const Error& e : answers) EXPECT_FALSE(e) << e.message();
  // Holds only while the batch writer's count limit is at least 64; a lower limit would split the
  // units over several batches and lock takes.
  EXPECT_EQ(batches(), (std::vector<std::size_t>{64}));
  EXPECT_EQ(store_->writerLockStats().takes - takesBefore, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_enrich"), 64);
  EXPECT_EQ(count("SELECT COUNT(*) FROM external_ids WHERE provider LIKE 'musicbrainz%'"), 64);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity_claims"), 64);
}

TEST_F(EnrichServiceTest, AUnitThatFailsAfterWritingFailsAloneAndTheOthersStay) {
  makeService();
  const Error broken = Error::New("apply failed");
  std::vector<EnrichWriteFunc> units;
  for (int i = 0; i < 10; ++i) {
    // Unit 3 has units queued on both sides of it, so the test covers those that ran before the
    // failure and those that run after it.
    units.push_back(enrichAlbum("Ten " + std::to_string(i), i == 3 ? broken : Error()));
  }
  const std::vector<Error> answers = runUnits(units);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_TRUE(base::Is(answers[i], broken)) << answers[i].message();
      EXPECT_EQ(albums("Ten 3"), 0);  // its changes undone
    } else {
      EXPECT_FALSE(answers[i]) << answers[i].message();
      EXPECT_EQ(enrichedAlbums("Ten " + std::to_string(i)), 1);
    }
  }
  // Nine of ten: the failed unit's enrichment row is gone along with its album.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_enrich"), 9);
}

// A user's edit that comes while a batch holds the writer lock gets it
// before the batch's later units run, as it does between import writes.
TEST_F(EnrichServiceTest, ABatchYieldsToAWaitingInteractiveWriter) {
  makeService();
  std::atomic<bool> interactiveDone{false};
  std::thread interactive;
  auto first = [&](const Context& ctx, graph::ScanWriter& w) -> Error {
    // A unit may run again after a rollback, and assigning to a std::thread that is still joinable
    // ends the program, so the thread is started only once.
    if (!interactive.joinable()) {
      interactive = std::thread([&] {
        // Blocks while the batch holds the writer lock. The release object keeps the lock until
        // the lambda ends, after the flag is set.
        graph::WriterRelease release = store_->lockInteractiveWriter();
        interactiveDone = true;
      });
    }
    // Keeps the first unit running until the other writer is seen waiting, so that the batch has
    // someone to yield to when this unit returns.
    EXPECT_TRUE(WaitUntil([&] { return store_->InteractiveWriterWaiting(); }));
    return enrichAlbum("First")(ctx, w);
  };
  bool doneBeforeSecond = false;
  auto second = [&](const Context& ctx, graph::ScanWriter& w) -> Error {
    // True only if the interactive writer got the lock between the first unit and this one, as
    // this unit itself runs with the lock held by the batch.
    doneBeforeSecond = interactiveDone.load();
    return enrichAlbum("Second")(ctx, w);
  };
  const std::vector<Error> answers = runUnits({first, second, enrichAlbum("Third")});
  interactive.join();
  for (const Error& e : answers) EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(doneBeforeSecond);
  EXPECT_EQ(enrichedAlbums("First"), 1);
  EXPECT_EQ(enrichedAlbums("Third"), 1);
}

}  // namespace
}  // namespace orvane::server
