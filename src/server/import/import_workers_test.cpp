#include "server/import/import_workers.h"
#include "server/import/metadata_job.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/testing/full_disk.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/scan/group_commit.h"
#include "graph/queue_test_fixture.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/storage_health.h"
#include "graph/testing/test_store.h"
#include "server/spool/spool_cache.h"
#include "server/testing/fake_scan_clock.h"
#include "storage/fs_errors.h"

namespace orvane::server {

using import::degradableMetadataReadError;
using import::ImportLane;
using import::importLanesForWorker;
using import::importRetryDelay;
using import::ImportWorkers;
using import::ImportWorkerServices;
using import::kErrFFprobeUnavailableForValidation;
using import::metadataCompleteAnalysisRequest;
using import::metadataJobTimeout;
using import::ReleaseMetadataReadSlot;
using import::storageFaultPause;
using spool::kErrMusicFileChanged;

namespace {

using namespace std::chrono_literals;

std::string laneNames(const std::vector<ImportLane>& lanes) {
  std::string out;
  for (ImportLane l : lanes) {
    if (!out.empty()) out += " ";
    out += importLaneName(l);
  }
  return out;
}

TEST(ImportLaneTableTest, LanesByWorkerNumber) {
  const std::string first = "artwork analysis media_probe metadata enrich_late bulk_analysis";
  struct Case {
    int64_t w, n, a;
    std::string lanes;
  } cases[] = {
      // The defaults: 32 workers, an analysis lane of 1.
      {1, 32, 1, first},
      {2, 32, 1, "artwork media_probe enrich_early metadata"},
      {3, 32, 1, "media_probe enrich_early metadata"},
      {8, 32, 1, "media_probe enrich_early metadata"},
      {9, 32, 1, "enrich_early metadata"},
      {10, 32, 1, "metadata enrich_late"},
      {16, 32, 1, "metadata enrich_late"},
      {17, 32, 1, "metadata"},
      {31, 32, 1, "metadata"},
      {32, 32, 1, "metadata search_index"},
      // Four workers, analysis lane 1.
      {1, 4, 1, first},
      {2, 4, 1, "artwork media_probe enrich_early metadata"},
      {3, 4, 1, "media_probe enrich_early metadata"},
      {4, 4, 1, "media_probe enrich_early metadata search_index"},
      // Four workers that all analyse: no early band is left.
      {1, 4, 4, first},
      {2, 4, 4, "artwork analysis media_probe metadata enrich_late bulk_analysis"},
      {4, 4, 4, "analysis media_probe metadata enrich_late search_index bulk_analysis"},
      // One worker does everything; an analysis size of 0 counts as 1.
      {1, 1, 1, "artwork analysis media_probe metadata enrich_late search_index bulk_analysis"},
      {1, 1, 0, "artwork analysis media_probe metadata enrich_late search_index bulk_analysis"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "worker " << c.w << " of " << c.n << ", A=" << c.a);
    EXPECT_EQ(laneNames(importLanesForWorker(c.w, c.n, c.a)), c.lanes);
  }
}

TEST(DegradableErrorTest, Classification) {
  struct Case {
    std::string name;
    base::Error err;
    bool degradable;
  } cases[] = {
      {"deadline", base::wrap(base::kErrDeadlineExceeded, "read tags"), true},
      {"missing file", storage::PathError("open", "/m/a.flac", ENOENT), true},
      {"file changed", base::wrap(kErrMusicFileChanged, "hash"), true},
      {"no ffprobe", base::wrap(kErrFFprobeUnavailableForValidation, "validate"), true},
      {"i/o text", base::Error::New("read: Input/Output error"), true},
      {"locked", base::Error::New("store tags: Database Is Locked"), true},
      {"busy snapshot", base::Error::New("step: SQLITE_BUSY_SNAPSHOT"), true},
      {"enoent text", base::Error::New("smb: no such file or directory"), true},
      {"parse error", base::Error::New("parse flac header: bad magic"), false},
      {"cancelled", base::kErrCanceled, false},
      {"none", base::Error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(degradableMetadataReadError(c.err), c.degradable);
  }
}

TEST(ImportLimitsTest, RetryDelaysAndTimeLimits) {
  EXPECT_EQ(importRetryDelay(1), 2s);
  EXPECT_EQ(importRetryDelay(2), 4s);
  EXPECT_EQ(importRetryDelay(8), 256s);
  EXPECT_EQ(importRetryDelay(9), 300s);
  EXPECT_EQ(importRetryDelay(60), 300s);
  // A shorter base doubles the same way, under the same ceiling.
  EXPECT_EQ(importRetryDelay(1, 10ms), 10ms);
  EXPECT_EQ(importRetryDelay(3, 10ms), 40ms);
  EXPECT_EQ(importRetryDelay(60, 10ms), 300s);

  struct Case {
    bool hash;
    int64_t size;
    base::Duration want;
  } cases[] = {
      {false, 50LL << 30, 30s},           // without a hash the size does not matter
      {true, 0, 300s},                    // at least 300 s
      {true, (1000LL << 20) + 5, 1030s},  // whole MiB only
      {true, 10LL << 30, 7200s},          // at most 7200 s
  };
  for (const Case& c : cases) {
    core::ScanAnalysisRequest req;
    req.computeContentHash = c.hash;
    req.file.size = c.size;
    EXPECT_EQ(metadataJobTimeout(req), c.want) << c.hash << " " << c.size;
  }
}

// One recorded diagnostic event.
struct DiagEvent {
  std::string kind;
  bool urgent = false;
  base::JsonObject fields;
};

// Counters of the hooks, safe from the worker threads.
struct Hooks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DiagEvent> events;
  std::vector<std::string> finalized;
  int publications = 0;
  int invalidations = 0;
  int timerStops = 0;
  int searchRequests = 0;
  int reachProbes = 0;

  std::vector<std::string> kinds() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  void waitForPublications(int n) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return publications >= n; }))
        << "only " << publications << " of " << n << " publications came";
  }
};

// A job body that writes as a music job does, through the write batches:
// the job's revision is checked, then the file's track, its link and the
// job's completion go in one write. midway, when given, runs between the
// link and the completion, inside the batch.
base::Error writeTrackAndComplete(graph::Store& store, graph::MetadataWriteBatcher& writes,
                                  const base::Context& ctx, std::string_view jobId,
                                  const core::ScanAnalysisRequest& req,
                                  const std::function<void()>& midway = {}) {
  auto applied = writes.Apply(
      ctx,
      [&](const base::Context& c, graph::ScanWriter& w) -> base::Result<core::ScanAnalysisRequest> {
        if (base::Error err = w.RequireMetadataJobRevision(jobId, req.fileId)) return err;
        core::Entity track;
        track.type = "music.track";
        track.canonicalName = "Track " + req.fileId;
        track.modeId = "music";
        auto id = w.UpsertEntity(track);
        if (!id) return id.error();
        if (base::Error err = w.LinkFileEntity(req.fileId, *id, "")) return err;
        if (midway) midway();
        base::Error err = w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
          auto done = store.fileQueues().completeMetadataJobAndEnsureAnalysisTx(
              c, tx, jobId, metadataCompleteAnalysisRequest(req));
          if (!done) return done.error();
          return *done ? base::Error() : graph::kErrMetadataJobRevisionSuperseded;
        });
        if (err) return err;
        return core::ScanAnalysisRequest{};
      });
  return applied ? base::Error() : applied.error();
}

// The libraries the workers tell of a storage fault ("<library>: <error>")
// and of writes passing again, through the hooks it sets.
struct ToldLibraries {
  std::mutex mu;
  std::vector<std::string> failed, resumed;  // guarded by mu

  void hook(ImportWorkerServices& s) {
    s.importWriteFailed = [this](std::string_view library, const base::Error& err) {
      std::lock_guard lock(mu);
      failed.push_back(std::string(library) + ": " + err.message());
    };
    s.importWritesResumed = [this](const std::vector<std::string>& libraries) {
      std::lock_guard lock(mu);
      resumed.insert(resumed.end(), libraries.begin(), libraries.end());
    };
  }
  // A copy of list (failed or resumed), read under the lock.
  std::vector<std::string> told(const std::vector<std::string>& list) {
    std::lock_guard lock(mu);
    return list;
  }
};

class ImportWorkersTest : public graph::QueueTest {
 protected:
  ImportWorkerServices services(int64_t n = 1, int64_t a = 1) {
    ImportWorkerServices s;
    s.store = &store();
    s.importWorkers = n;
    s.analysisWorkers = a;
    s.activeModes = [] { return std::vector<std::string>{}; };
    s.runMetadataJob = [this](const base::Context& c, std::string_view id,
                              const core::ScanAnalysisRequest& req) {
      return completeJob(c, id, req);
    };
    s.runAnalysisJob = [](const base::Context&, const core::ScanAnalysisRequest&) {
      return base::Error();
    };
    s.libraryFoldersReachable = [this](const base::Context&, const core::Library&) {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      ++hooks_.reachProbes;
      return base::Result<bool>(true);
    };
    s.publishProgress = [this](const base::Context&) {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      ++hooks_.publications;
      hooks_.cv.notify_all();
    };
    s.stopProgressTimer = [this] {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      ++hooks_.timerStops;
    };
    s.recordDiagEvent = [this](std::string_view kind, bool urgent, base::JsonObject fields) {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      hooks_.events.push_back({std::string(kind), urgent, std::move(fields)});
    };
    s.invalidateMetadataFinalization = [this] {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      ++hooks_.invalidations;
    };
    s.finalizeMetadataPassIfIdle = [this](const base::Context&, std::string_view mode) {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      hooks_.finalized.emplace_back(mode);
    };
    s.requestSearchIndexRefresh = [this] {
      std::lock_guard<std::mutex> lock(hooks_.mu);
      ++hooks_.searchRequests;
    };
    s.clock = &clock;
    return s;
  }

  // What a job body that succeeds does last: it completes its own job.
  base::Error completeJob(const base::Context& c, std::string_view id,
                          const core::ScanAnalysisRequest& req) {
    return store().fileQueues().CompleteMetadataJobAndEnsureAnalysis(
        c, id, metadataCompleteAnalysisRequest(req));
  }

  std::string addFolder(const std::string& libraryId) {
    std::string id = base::NewID();
    exec("INSERT INTO library_folders(id, library_id, uri, kind) VALUES (?, ?, ?, 'local')",
         {id, libraryId, "file:///media/" + id});
    return id;
  }

  // A queued metadata job of a new file; attempts as if claimed that often.
  std::string queueMetadata(const std::string& libraryId, const std::string& mode,
                            int64_t attemptsSoFar = 0) {
    std::string file = addFile(libraryId);
    enqueue(graph::kMetadataQueueTable, request(file, mode));
    exec("UPDATE metadata_queue SET attempts = ? WHERE file_id = ?", {attemptsSoFar, file});
    return file;
  }

  std::string due(base::Duration d) const { return base::FormatNineTime(clock_.Add(d)); }

  // Reopens the catalogue with its connections writing through a disk that
  // can fill, which must exist before the opening; null when it fails.
  std::unique_ptr<base::sqlite::testing::FullDisk> reopenOnFullDisk() {
    EXPECT_FALSE(store_->Close());
    auto disk = std::make_unique<base::sqlite::testing::FullDisk>(dir_);
    auto reopened = graph::OpenTestStore((dir_ / "library.db").string());
    if (!reopened) {
      ADD_FAILURE() << reopened.error().message();
      return nullptr;
    }
    store_ = std::move(*reopened);
    store_->fileQueues().SetQueueClock([this] { return clock_; });
    return disk;
  }

  Hooks hooks_;
  testing::FakeScanClock clock{base::Time::FromCivil({2026, 3, 1, 9, 0, 0})};
};

TEST_F(ImportWorkersTest, FailedMetadataOutcomes) {
  const std::string music = addLibrary("music");
  const std::string movies = addLibrary("movies");
  const base::Error locked = base::Error::New("write tags: database is locked");
  const base::Error parse = base::Error::New("parse flac header: bad magic");
  struct Case {
    std::string name;
    std::string library, mode;
    int64_t attempt;  // this claim's attempt number
    base::Error err;
    std::string status;
    std::string dueIn;  // "" when not pending
    std::vector<std::string> events;
    bool rejected;
  } cases[] = {
      {"locked on attempt 3 fails",
       music,
       "music",
       3,
       locked,
       "failed",
       "",
       {"metadata_error", "metadata_deferred"},
       false},
      {"parse error on attempt 3 dead-letters music",
       music,
       "music",
       3,
       parse,
       "failed",
       "",
       {"metadata_error"},
       true},
      {"parse error on attempt 3 fails a video",
       movies,
       "movies",
       3,
       parse,
       "failed",
       "",
       {"metadata_error"},
       false},
      {"locked on attempt 1 retries after 2 s",
       music,
       "music",
       1,
       locked,
       "pending",
       due(2s),
       {"metadata_error", "metadata_retry"},
       false},
      {"parse error on attempt 2 retries after 4 s",
       music,
       "music",
       2,
       parse,
       "pending",
       due(4s),
       {"metadata_error"},
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.events.clear();
    hooks_.finalized.clear();
    const std::string file = queueMetadata(c.library, c.mode, c.attempt - 1);
    ImportWorkerServices s = services();
    s.runMetadataJob = [&](const base::Context&, std::string_view,
                           const core::ScanAnalysisRequest&) { return c.err; };
    ImportWorkers workers(std::move(s));

    LaneResult r = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
    EXPECT_TRUE(r.worked);
    EXPECT_FALSE(r.err) << r.err.message();
    graph::QueueRow row = mustRow(graph::kMetadataQueueTable, file);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.attempts, c.attempt);
    if (!c.dueIn.empty()) {
      EXPECT_EQ(row.updatedAt, c.dueIn);
    }
    EXPECT_EQ(row.lastError.value_or(""), c.err.message());
    EXPECT_EQ(hooks_.kinds(), c.events);
    EXPECT_TRUE(hooks_.events.front().urgent);
    EXPECT_EQ(hooks_.events.front().fields.at("file").as_string(), file);
    EXPECT_EQ(hooks_.events.front().fields.at("mode").as_string(), c.mode);
    if (c.events.size() > 1) {
      EXPECT_FALSE(hooks_.events.back().urgent);
      EXPECT_EQ(hooks_.events.back().fields.at("attempt").as_int64(), c.attempt);
    }
    if (c.events == std::vector<std::string>{"metadata_error", "metadata_retry"}) {
      EXPECT_EQ(hooks_.events.back().fields.at("retryAfterSeconds").as_int64(), 2);
    }
    EXPECT_EQ(fileRecord(file).scanStatus, c.rejected ? "error" : "scanned");
    EXPECT_EQ(hooks_.finalized, std::vector<std::string>{c.mode});
    // The job is done for this pass either way: nothing else is due.
    EXPECT_FALSE(workers.runOneMetadataImportJobExcludingModes(ctx(), {}).worked);
  }
}

// A job body that succeeds has completed its job with the rest of its
// writes; the lane only settles the pass and never writes the job again.
TEST_F(ImportWorkersTest, SuccessLeavesTheCompletionToTheJob) {
  const std::string lib = addLibrary("music");
  const std::string file = addFile(lib);
  core::ScanAnalysisRequest req = request(file, "music", "embedded_tags", 11);
  req.computeContentFingerprint = true;
  enqueue(graph::kMetadataQueueTable, req);
  std::vector<std::string> ran;
  ImportWorkerServices s = services();
  s.runMetadataJob = [&](const base::Context&, std::string_view id,
                         const core::ScanAnalysisRequest&) {
    ran.emplace_back(id);
    return base::Error();  // as if completed inside the job's own commit
  };
  ImportWorkers workers(std::move(s));

  LaneResult r = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  graph::QueueRow job = mustRow(graph::kMetadataQueueTable, file);
  EXPECT_EQ(ran, std::vector<std::string>{job.id});
  EXPECT_EQ(job.status, "running");
  EXPECT_FALSE(job.lastError.has_value());
  EXPECT_FALSE(row(graph::kAnalysisQueueTable, file).has_value());
  EXPECT_EQ(hooks_.finalized, std::vector<std::string>{"music"});
  EXPECT_EQ(hooks_.publications, 1);
  EXPECT_EQ(hooks_.invalidations, 1);
  EXPECT_TRUE(hooks_.events.empty());
}

TEST_F(ImportWorkersTest, EnrichLaneClaimsThroughThePipelineAndLeavesTheOutcomeToTheJob) {
  for (const char* id : {"film", "show"}) {
    exec("INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
         "updated_at) VALUES(?,'movies.movie',?,?,'movies','{}','2024-01-01T00:00:00Z',"
         "'2024-01-01T00:00:00Z')",
         {id, id, id});
  }
  std::vector<graph::EnrichQueueJob> ran;
  std::vector<bool> claims;  // the window flag of each claim asked for
  ImportWorkerServices s = services();
  s.claimEnrichJob = [&](const base::Context& c, bool windowOpen,
                         const std::vector<std::string>& excluded) {
    claims.push_back(windowOpen);
    return store().enrichQueues().ClaimEnrichJobForWindowExcludingModes(c, windowOpen, excluded);
  };
  s.enrichOneByID = [&](const base::Context&, const graph::EnrichQueueJob& job) -> base::Error {
    ran.push_back(job);
    if (job.entityId == "show") return base::Error::New("entity read failed");
    return base::Error();  // as if completed inside the job's own unit
  };
  ImportWorkers workers(std::move(s));
  auto one = [&](std::string_view q) {
    std::string out = "<no row>";
    base::Error err = store().DB().QueryRow(ctx(), q, {}, [&](const base::sqlite::Row& row) {
      out = row.Text(0);
      return base::Error();
    });
    EXPECT_FALSE(err) << err.message();
    return out;
  };

  // Nothing due: the window stays closed (no window hook allows it).
  EXPECT_FALSE(workers.runOneEnrichImportJobExcludingModes(ctx(), {}).worked);
  EXPECT_EQ(claims, std::vector<bool>{false});

  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {"film"}, true));
  LaneResult r = workers.runOneEnrichImportJobExcludingModes(ctx(), {});
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].entityId, "film");
  EXPECT_TRUE(ran[0].force);
  EXPECT_FALSE(ran[0].id.empty());
  // A job that succeeded is the job body's to complete.
  EXPECT_EQ(one("SELECT status FROM enrich_queue WHERE entity_id='film'"), "running");
  // Jobs of a mode being scanned stay queued.
  ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {"show"}, false));
  EXPECT_FALSE(workers.runOneEnrichImportJobExcludingModes(ctx(), {"movies"}).worked);
  r = workers.runOneEnrichImportJobExcludingModes(ctx(), {});
  EXPECT_TRUE(r.worked);
  EXPECT_EQ(one("SELECT status || '|' || last_error FROM enrich_queue WHERE entity_id='show'"),
            "failed|entity read failed");
  ASSERT_EQ(hooks_.events.size(), 1u);
  EXPECT_EQ(hooks_.events[0].kind, "enrich_error");
}

TEST_F(ImportWorkersTest, RejectionStoredByTheJobCountsAsSuccess) {
  const std::string lib = addLibrary("music");
  const std::string file = queueMetadata(lib, "music");
  const base::Error rejection = base::Error::New("music validation rejected: not_audio");
  std::vector<std::string> persisted;
  ImportWorkerServices s = services();
  s.runMetadataJob = [&](const base::Context&, std::string_view, const core::ScanAnalysisRequest&) {
    return rejection;
  };
  s.persistMusicValidationRejection = [&](const base::Context&, std::string_view id,
                                          const base::Error& outcome,
                                          const core::ScanAnalysisRequest&) {
    persisted.push_back(std::string(id) + " " + outcome.message());
    return base::Error();
  };
  ImportWorkers workers(std::move(s));

  EXPECT_TRUE(workers.runOneMetadataImportJobExcludingModes(ctx(), {}).worked);
  graph::QueueRow job = mustRow(graph::kMetadataQueueTable, file);
  EXPECT_EQ(persisted, std::vector<std::string>{job.id + " " + rejection.message()});
  // Storing the rejection completes the job; the lane neither retries nor
  // fails it.
  EXPECT_EQ(job.status, "running");
  EXPECT_FALSE(job.lastError.has_value());
  EXPECT_TRUE(hooks_.events.empty());
}

TEST_F(ImportWorkersTest, SupersededJobIsNeitherCompletedNorFailed) {
  const std::string lib = addLibrary("music");
  const std::string file = queueMetadata(lib, "music");
  std::string oldId;
  ImportWorkerServices s = services();
  s.runMetadataJob = [&](const base::Context&, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    oldId = std::string(id);
    // A newer scan queues a changed request for the file while the job runs.
    core::ScanAnalysisRequest newer = req;
    newer.reason = "identity_upgrade";
    enqueue(graph::kMetadataQueueTable, newer);
    return base::wrap(graph::kErrMetadataJobRevisionSuperseded, "store tags");
  };
  ImportWorkers workers(std::move(s));

  LaneResult r = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  graph::QueueRow job = mustRow(graph::kMetadataQueueTable, file);
  EXPECT_NE(job.id, oldId);
  EXPECT_EQ(job.status, "pending");
  EXPECT_EQ(job.request().reason, "identity_upgrade");
  EXPECT_FALSE(job.lastError.has_value());
  EXPECT_FALSE(row(graph::kAnalysisQueueTable, file).has_value());
  EXPECT_TRUE(hooks_.events.empty());
  EXPECT_EQ(hooks_.invalidations, 1);
  EXPECT_EQ(hooks_.publications, 1);
  EXPECT_TRUE(hooks_.finalized.empty());
}

TEST_F(ImportWorkersTest, OfflineLibraryWorkIsDeferredWithoutUsingAnAttempt) {
  const std::string offline = addLibrary("music");
  addFolder(offline);
  const std::string online = addLibrary("music");
  addFolder(online);
  const std::string first = queueMetadata(offline, "music", 1);
  const std::string second = queueMetadata(offline, "music");
  const std::string probe = addFile(offline);
  enqueue(graph::kAnalysisQueueTable, request(probe, "music"));
  const std::string elsewhere = queueMetadata(online, "music");
  exec("UPDATE metadata_queue SET priority = priority + 1 WHERE file_id = ?", {first});
  const std::string elsewhereDue = mustRow(graph::kMetadataQueueTable, elsewhere).updatedAt;
  int runs = 0;
  ImportWorkerServices s = services();
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    ++runs;
    return completeJob(c, id, req);
  };
  // Only the offline library's folders are unreachable.
  s.libraryFoldersReachable = [&](const base::Context&, const core::Library& lib) {
    std::lock_guard<std::mutex> lock(hooks_.mu);
    ++hooks_.reachProbes;
    return base::Result<bool>(lib.id != offline);
  };
  ImportWorkers workers(std::move(s));

  LaneResult r = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  EXPECT_TRUE(r.worked);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(runs, 0);
  graph::QueueRow claimed = mustRow(graph::kMetadataQueueTable, first);
  EXPECT_EQ(claimed.status, "pending");
  EXPECT_EQ(claimed.attempts, 1);  // the claim's increment taken back
  EXPECT_EQ(claimed.updatedAt, due(10min));
  EXPECT_EQ(claimed.lastError.value_or(""), graph::kQueueDeferralText);
  for (const auto& [table, file] :
       {std::pair{graph::kMetadataQueueTable, second}, {graph::kAnalysisQueueTable, probe}}) {
    graph::QueueRow moved = mustRow(table, file);
    EXPECT_EQ(moved.status, "pending");
    EXPECT_EQ(moved.updatedAt, due(10min)) << table;
    EXPECT_EQ(moved.attempts, 0);
  }
  EXPECT_EQ(mustRow(graph::kMetadataQueueTable, elsewhere).updatedAt, elsewhereDue);
  EXPECT_EQ(hooks_.publications, 1);

  // The other library's job runs; the offline answer is cached for 45 s.
  EXPECT_TRUE(workers.runOneMetadataImportJobExcludingModes(ctx(), {}).worked);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(mustRow(graph::kMetadataQueueTable, elsewhere).status, "completed");
  EXPECT_TRUE(workers.libraryOffline(ctx(), offline));
  EXPECT_EQ(hooks_.reachProbes, 2);
  clock.Advance(45s);
  EXPECT_TRUE(workers.libraryOffline(ctx(), offline));
  EXPECT_EQ(hooks_.reachProbes, 3);
}

TEST_F(ImportWorkersTest, ReachabilityUnknownCountsAsOnline) {
  const std::string noFolders = addLibrary("music");
  const std::string withFolders = addLibrary("music");
  addFolder(withFolders);
  ImportWorkerServices s = services();
  s.libraryFoldersReachable = [&](const base::Context&, const core::Library&) {
    std::lock_guard<std::mutex> lock(hooks_.mu);
    ++hooks_.reachProbes;
    return base::Result<bool>(base::Error::New("smb: connection refused"));
  };
  ImportWorkers workers(std::move(s));
  EXPECT_FALSE(workers.libraryOffline(ctx(), ""));
  EXPECT_FALSE(workers.libraryOffline(ctx(), "no-such-library"));
  EXPECT_FALSE(workers.libraryOffline(ctx(), noFolders));
  EXPECT_EQ(hooks_.reachProbes, 0);
  EXPECT_FALSE(workers.libraryOffline(ctx(), withFolders));
  EXPECT_FALSE(workers.libraryOffline(ctx(), withFolders));  // a probe error is not cached
  EXPECT_EQ(hooks_.reachProbes, 2);
}

TEST_F(ImportWorkersTest, JobLibraryComesFromTheCatalogueFirst) {
  const std::string lib = addLibrary("music");
  const std::string file = addFile(lib);
  ImportWorkers workers(services());
  core::ScanAnalysisRequest req;
  req.fileId = file;
  req.file.libraryId = "  scanned-library ";
  EXPECT_EQ(workers.jobLibraryID(ctx(), req), lib);
  req.fileId = "gone";
  EXPECT_EQ(workers.jobLibraryID(ctx(), req), "scanned-library");
}

TEST_F(ImportWorkersTest, AnalysisLanes) {
  const std::string movies = addLibrary("movies");
  const std::string music = addLibrary("music");
  const std::string film = addFile(movies);
  const std::string song = addFile(music);
  enqueue(graph::kAnalysisQueueTable, request(film, "movies", "metadata_complete"));
  enqueue(graph::kAnalysisQueueTable, request(song, "music", "metadata_complete"));
  exec("UPDATE analysis_queue SET priority = priority + ? WHERE file_id = ?",
       {graph::kQueueBoost, song});
  std::vector<std::string> analysed;
  ImportWorkerServices s = services();
  s.runAnalysisJob = [&](const base::Context&, const core::ScanAnalysisRequest& req) {
    analysed.push_back(req.fileId);
    return base::Error();
  };
  ImportWorkers workers(std::move(s));

  // No audio analyser: even a boosted music job stays pending, while the
  // probe lane takes the film.
  EXPECT_FALSE(workers.runOneAnalysisImportJobWithBulk(ctx(), true).worked);
  LaneResult pass = workers.runOneImportJobForWorker(ctx(), 1);
  EXPECT_TRUE(pass.worked);
  EXPECT_EQ(analysed, std::vector<std::string>{film});
  EXPECT_EQ(mustRow(graph::kAnalysisQueueTable, film).status, "completed");
  EXPECT_FALSE(workers.runOneImportJobForWorker(ctx(), 1).worked);
  EXPECT_EQ(mustRow(graph::kAnalysisQueueTable, song).status, "pending");
}

TEST_F(ImportWorkersTest, ProbeFailuresRetryThenFail) {
  const std::string movies = addLibrary("movies");
  const std::string film = addFile(movies);
  enqueue(graph::kAnalysisQueueTable, request(film, "movies"));
  ImportWorkerServices s = services();
  s.runAnalysisJob = [](const base::Context&, const core::ScanAnalysisRequest&) {
    return base::Error::New("ffprobe: invalid data found");
  };
  ImportWorkers workers(std::move(s));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(workers.runOneMediaProbeImportJob(ctx()).worked);
    graph::QueueRow r = mustRow(graph::kAnalysisQueueTable, film);
    EXPECT_EQ(r.attempts, attempt);
    EXPECT_EQ(r.status, attempt < 3 ? "pending" : "failed");
    advance(10s);
  }
  EXPECT_EQ(hooks_.kinds(),
            (std::vector<std::string>{"analysis_error", "analysis_error", "analysis_error"}));
}

// A metadata job runner that blocks until released and counts how many
// jobs run at once.
struct BlockingJobs {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, maxRunning = 0, entered = 0;
  bool released = false;

  base::Error run(const base::Context& ctx) {
    auto stopWatch = ctx.AfterFunc([this] {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    maxRunning = std::max(maxRunning, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released || ctx.Done(); });
    --running;
    lock.unlock();
    stopWatch();
    return ctx.Err();
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return entered >= n; }))
        << "only " << entered << " of " << n << " jobs entered";
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(ImportWorkersTest, AtMostEightMetadataJobsRunAtOnce) {
  const std::string lib = addLibrary("music");
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) files.push_back(queueMetadata(lib, "music"));
  BlockingJobs jobs;
  ImportWorkerServices s = services(32, 1);
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    if (base::Error err = jobs.run(c)) return err;
    return completeJob(c, id, req);
  };
  ImportWorkers workers(std::move(s));
  workers.start(ctx());

  jobs.waitEntered(8);
  // Every slot is taken: one more metadata lane finds none and leaves the
  // ninth job pending.
  EXPECT_FALSE(workers.runOneMetadataImportJobExcludingModes(ctx(), {}).worked);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'pending'"), 1);
  jobs.release();
  hooks_.waitForPublications(9);
  workers.stop();
  EXPECT_EQ(jobs.entered, 9);
  EXPECT_LE(jobs.maxRunning, 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'completed'"), 9);
}

// Given the metadata write batches, the lane claims through them: a look
// that finds nothing joins no batch, a claim whose caller gave up before its
// batch leaves the job pending with its attempt unspent, a claimed job is
// running (committed) when it runs, and an undecodable request fails its
// job and ends the pass with the decoding error, as a claim of its own does.
TEST_F(ImportWorkersTest, MetadataClaimsAreTasksOfTheWriteBatches) {
  const std::string music = addLibrary("music");
  const std::string movies = addLibrary("movies");
  std::mutex batchMu;
  std::vector<std::size_t> batches;  // guarded by batchMu
  std::atomic<bool> hold{false};
  graph::MetadataWriteOptions o;
  o.hook = [&](std::size_t n) {
    std::lock_guard<std::mutex> lock(batchMu);
    batches.push_back(n);
  };
  o.gather = [&] {
    while (hold) std::this_thread::yield();
  };
  graph::MetadataWriteBatcher writes(&store(), base::Context::Background(), std::move(o));
  auto batchesSoFar = [&] {
    std::lock_guard<std::mutex> lock(batchMu);
    return batches;
  };
  std::vector<std::string> statusAtRun;
  ImportWorkerServices s = services();
  s.metadataWrites = &writes;
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    statusAtRun.push_back(mustRow(graph::kMetadataQueueTable, req.fileId).status);
    return completeJob(c, id, req);
  };
  ImportWorkers workers(std::move(s));

  const int64_t before = store().writerLockStats().takes;
  EXPECT_FALSE(workers.runOneMetadataImportJobExcludingModes(ctx(), {}).worked);
  EXPECT_EQ(store().writerLockStats().takes, before);

  const std::string song = queueMetadata(music, "music");
  hold = true;
  auto gaveUp = base::WithCancel(ctx());
  LaneResult cancelled;
  std::thread caller(
      [&] { cancelled = workers.runOneMetadataImportJobExcludingModes(gaveUp.ctx, {}); });
  while (writes.Queued() < 1) std::this_thread::yield();
  gaveUp.cancel();
  hold = false;
  caller.join();
  EXPECT_FALSE(cancelled.worked);
  EXPECT_TRUE(base::Is(cancelled.err, base::kErrCanceled)) << cancelled.err.message();
  EXPECT_TRUE(batchesSoFar().empty()) << "no batch is opened for a cancelled claim alone";
  graph::QueueRow r = mustRow(graph::kMetadataQueueTable, song);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.attempts, 0);

  const std::string film = queueMetadata(movies, "movies");
  LaneResult ran = workers.runOneMetadataImportJobExcludingModes(ctx(), {"movies"});
  EXPECT_TRUE(ran.worked);
  EXPECT_FALSE(ran.err) << ran.err.message();
  EXPECT_EQ(statusAtRun, std::vector<std::string>{"running"});
  EXPECT_EQ(batchesSoFar(), std::vector<std::size_t>{1});
  r = mustRow(graph::kMetadataQueueTable, song);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(mustRow(graph::kMetadataQueueTable, film).status, "pending");

  exec("UPDATE metadata_queue SET request_json = '{\"modeId\": 7' WHERE file_id = ?", {film});
  LaneResult broken = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  EXPECT_FALSE(broken.worked);
  EXPECT_TRUE(broken.err);
  r = mustRow(graph::kMetadataQueueTable, film);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.lastError, broken.err.message());
  EXPECT_EQ(statusAtRun.size(), 1u);
}

// Through the write batches the lane claims a block of jobs at once, and
// every batch claims ahead as many jobs as it answered: a job claimed ahead
// is running before its lane comes for it, and the lane then runs it
// without a claim of its own, so each later job costs its write's batch
// alone.
TEST_F(ImportWorkersTest, MetadataJobsAreClaimedAheadByTheBatches) {
  const std::string lib = addLibrary("music");
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) files.push_back(queueMetadata(lib, "music"));
  std::mutex batchMu;
  std::vector<std::size_t> batches;  // guarded by batchMu
  graph::MetadataWriteOptions o;
  o.hook = [&](std::size_t n) {
    std::lock_guard<std::mutex> lock(batchMu);
    batches.push_back(n);
  };
  graph::MetadataWriteBatcher writes(&store(), base::Context::Background(), std::move(o));
  auto batchCount = [&] {
    std::lock_guard<std::mutex> lock(batchMu);
    return batches.size();
  };
  std::function<void()> duringJob;  // run by the next job before its write
  std::vector<std::vector<std::string>> statusesAtRun;
  ImportWorkerServices s = services();
  s.metadataWrites = &writes;
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    std::vector<std::string> statuses;
    for (const std::string& f : files) statuses.push_back(mustRow(graph::kMetadataQueueTable, f).status);
    statusesAtRun.push_back(std::move(statuses));
    if (duringJob) std::exchange(duringJob, nullptr)();
    ReleaseMetadataReadSlot(c);
    return writeTrackAndComplete(store(), writes, c, id, req);
  };
  ImportWorkers workers(std::move(s));

  // The first lane's claim takes all three; the other two wait claimed.
  LaneResult first = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  ASSERT_TRUE(first.worked);
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(statusesAtRun.back(), (std::vector<std::string>{"running", "running", "running"}));
  EXPECT_EQ(batchCount(), 2u) << "the claim's batch and the write's";
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      // A job queued while the last one runs is claimed by its batch.
      duringJob = [&] { files.push_back(queueMetadata(lib, "music")); };
    }
    LaneResult r = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
    ASSERT_TRUE(r.worked);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(batchCount(), 2u + static_cast<std::size_t>(i)) << "no claim of its own";
  }
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(mustRow(graph::kMetadataQueueTable, files[3]).status, "running");
  LaneResult fourth = workers.runOneMetadataImportJobExcludingModes(ctx(), {});
  ASSERT_TRUE(fourth.worked);
  EXPECT_EQ(batchCount(), 5u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mustRow(graph::kMetadataQueueTable, f).status, "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_entities WHERE file_id = ?", {f}), 1);
  }
}

// The catalogue, the clock and the jobs of the killed import below.
constexpr char kCrashDBEnv[] = "ORVANE_IMPORT_CRASH_DB";
constexpr char kCrashSignalEnv[] = "ORVANE_IMPORT_CRASH_SIGNAL_FD";
constexpr int kCrashJobs = 40;
constexpr int kCrashKillAtWrite = 12;  // the write that signals and then hangs
base::Time crashClock() { return base::Time::FromCivil({2026, 3, 1, 8, 0, 0}); }

// The killed import's own process (started by the test below, with the
// catalogue and the signal pipe in its environment; it skips itself in any
// other run): the
// import workers drain the metadata jobs through the write batches, each
// job writing its track, its link and its completion; inside the batch of
// the kCrashKillAtWrite-th write, between the link and the completion, it
// writes one byte to the pipe and waits to be killed.
TEST(ImportCrashTest, ChildImportsUntilKilled) {
  const char* path = std::getenv(kCrashDBEnv);
  const char* fd = std::getenv(kCrashSignalEnv);
  if (path == nullptr || fd == nullptr) GTEST_SKIP() << "the killed import's own process";
  const int signalFd = std::atoi(fd);
  const base::Context bg = base::Context::Background();
  auto s = graph::OpenTestStore(path);
  ASSERT_TRUE(s) << s.error().message();
  graph::Store& store = **s;
  store.fileQueues().SetQueueClock([] { return crashClock(); });
  graph::MetadataWriteBatcher writes(&store, bg);
  std::atomic<int> written{0};
  ImportWorkerServices w;
  w.store = &store;
  w.metadataWrites = &writes;
  w.importWorkers = 4;
  w.analysisWorkers = 1;
  w.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    ReleaseMetadataReadSlot(c);
    return writeTrackAndComplete(store, writes, c, id, req, [&] {
      if (++written != kCrashKillAtWrite) return;
      (void)!::write(signalFd, "k", 1);
      for (;;) ::pause();
    });
  };
  ImportWorkers workers(std::move(w));
  workers.start(bg);
  for (;;) ::pause();
}

// An import killed in the middle of a write batch loses no job its batches
// committed and leaves none half written: the catalogue passes its integrity
// check, keeps its browse triggers, and every job is either completed with
// all its writes or, once the start-up reset ran, pending with none of them.
// The import runs in a process of its own (this test binary, running the
// test above), killed when its batch says so.
TEST(ImportCrashTest, KilledImportLosesNoCommittedJobAndHalfWritesNone) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvane-importcrash-" + base::NewID());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "library.db").string();
  const base::Context bg = base::Context::Background();
  std::vector<std::string> files;
  {
    auto s = graph::OpenTestStore(path);
    ASSERT_TRUE(s) << s.error().message();
    graph::Store& store = **s;
    store.fileQueues().SetQueueClock([] { return crashClock(); });
    const std::string now = base::FormatNineTime(crashClock());
    ASSERT_TRUE(store.DB().Exec(bg,
                                "INSERT INTO libraries(id, name, mode_id, library_type, "
                                "created_at, updated_at) VALUES ('lib', 'Music', 'music', "
                                "'music', ?, ?)",
                                {now, now}));
    std::vector<core::ScanAnalysisRequest> jobs;
    for (int i = 0; i < kCrashJobs; ++i) {
      const std::string id = base::NewID();
      ASSERT_TRUE(store.DB().Exec(bg,
                                  "INSERT INTO files(id, library_id, uri, path, size, extension, "
                                  "detected_type, scan_status) VALUES (?, 'lib', ?, ?, 10, "
                                  "'flac', 'audio', 'scanned')",
                                  {id, "file:///m/" + id + ".flac", "/m/" + id + ".flac"}));
      core::ScanAnalysisRequest req;
      req.modeId = "music";
      req.reason = "embedded_tags";
      req.fileId = id;
      req.file.id = id;
      req.file.libraryId = "lib";
      jobs.push_back(req);
      files.push_back(id);
    }
    ASSERT_FALSE(store.fileQueues().EnqueueMetadataJobs(bg, jobs));
    ASSERT_FALSE(store.Close());
  }

  int signal[2];
  ASSERT_EQ(::pipe(signal), 0);
  // Everything the child needs is made before the fork: it only execs.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argStrings = {self,
                                         "--gtest_filter=ImportCrashTest.ChildImportsUntilKilled"};
  std::vector<std::string> envStrings;
  // The test runner's own settings stay with this process: the child must
  // not report as a case of the run.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ORVANE_CASE_")) continue;
    envStrings.emplace_back(*e);
  }
  envStrings.push_back(std::string(kCrashDBEnv) + "=" + path);
  envStrings.push_back(std::string(kCrashSignalEnv) + "=" + std::to_string(signal[1]));
  std::vector<char*> argv, envp;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(signal[0]);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(signal[1]);
  struct pollfd ready{.fd = signal[0], .events = POLLIN, .revents = 0};
  // The deadline is only a safety net: the child signals from its batch.
  const int polled = ::poll(&ready, 1, 120000);
  char byte = 0;
  const bool signalled = polled == 1 && ::read(signal[0], &byte, 1) == 1;
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(signal[0]);
  ASSERT_TRUE(signalled) << "the import never reached its batch";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import exited with " << WEXITSTATUS(status);

  {
    // Looked at with a plain connection first, before anything could repair.
    auto conn = base::sqlite::Conn::Open({.filename = path});
    ASSERT_TRUE(conn) << conn.error().message();
    auto one = [&](std::string_view query, const base::sqlite::Args& args = {}) {
      std::string out;
      base::Error err = (*conn)->QueryRow(bg, query, args, [&](const base::sqlite::Row& r) {
        out = r.Text(0);
        return base::Error();
      });
      EXPECT_FALSE(err) << query << ": " << err.message();
      return out;
    };
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one("SELECT COUNT(*) FROM meta WHERE key = ?", {graph::kHydrateIndexSuspendedKey}),
              "0");
    int completed = 0;
    for (const std::string& f : files) {
      SCOPED_TRACE(f);
      const std::string jobStatus =
          one("SELECT status FROM metadata_queue WHERE file_id = ?", {f});
      const bool done = jobStatus == "completed";
      completed += done ? 1 : 0;
      EXPECT_TRUE(done || jobStatus == "pending" || jobStatus == "running") << jobStatus;
      const std::string want = done ? "1" : "0";
      EXPECT_EQ(one("SELECT COUNT(*) FROM file_entities WHERE file_id = ?", {f}), want);
      EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE canonical_name = ?", {"Track " + f}),
                want);
      EXPECT_EQ(one("SELECT COUNT(*) FROM analysis_queue WHERE file_id = ?", {f}), want);
    }
    EXPECT_GT(completed, 0) << "batches before the kill committed";
    EXPECT_LT(completed, kCrashKillAtWrite) << "the open batch committed nothing";
  }
  auto s = graph::OpenTestStore(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_FALSE((*s)->fileQueues().ResetRunningImportJobs(bg));
  auto left = [&](std::string_view query) {
    int64_t n = -1;
    EXPECT_FALSE((*s)->DB().QueryRow(bg, query, {}, [&](const base::sqlite::Row& r) {
      n = r.Int(0);
      return base::Error();
    }));
    return n;
  };
  EXPECT_EQ(left("SELECT COUNT(*) FROM metadata_queue WHERE status NOT IN "
                 "('completed', 'pending')"),
            0);
  EXPECT_EQ(left("SELECT COUNT(*) FROM metadata_queue"), kCrashJobs);
  (void)(*s)->Close();
  s->reset();
  std::filesystem::remove_all(dir);
}

// A job that has read its file and waits for its writes gives its read slot
// back: more jobs than there are slots then wait at once, while jobs that
// keep their slot are still held to eight.
TEST_F(ImportWorkersTest, JobsWaitingForTheirWritesHoldNoReadSlot) {
  const std::string lib = addLibrary("music");
  for (int i = 0; i < 12; ++i) queueMetadata(lib, "music");
  BlockingJobs reading, writing;
  ImportWorkerServices s = services(32, 1);
  std::atomic<int> released{0};
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    if (released++ < 4) {
      // Four jobs keep their slot while they read ...
      if (base::Error err = reading.run(c)) return err;
    }
    ReleaseMetadataReadSlot(c);
    ReleaseMetadataReadSlot(c);  // a second give-back frees nothing more
    // ... the others wait for their writes without one.
    if (base::Error err = writing.run(c)) return err;
    return completeJob(c, id, req);
  };
  ImportWorkers workers(std::move(s));
  workers.start(ctx());

  reading.waitEntered(4);
  writing.waitEntered(8);
  EXPECT_EQ(reading.entered, 4);
  EXPECT_EQ(writing.entered, 8) << "four slots are held, four are free for the other jobs";
  reading.release();
  writing.release();
  hooks_.waitForPublications(12);
  workers.stop();
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_queue WHERE status = 'completed'"), 12);
  EXPECT_GE(writing.maxRunning, 8);
}

TEST_F(ImportWorkersTest, StopReturnsRunningJobsToPending) {
  const std::string lib = addLibrary("music");
  const std::string file = queueMetadata(lib, "music");
  BlockingJobs jobs;
  ImportWorkerServices s = services(2, 1);
  s.runMetadataJob = [&](const base::Context& c, std::string_view,
                         const core::ScanAnalysisRequest&) { return jobs.run(c); };
  ImportWorkers workers(std::move(s));
  workers.start(ctx());
  jobs.waitEntered(1);
  EXPECT_EQ(mustRow(graph::kMetadataQueueTable, file).status, "running");

  workers.stop();
  graph::QueueRow r = mustRow(graph::kMetadataQueueTable, file);
  EXPECT_EQ(r.status, "pending");
  EXPECT_FALSE(r.lastError.has_value());  // a stop is no failure
  EXPECT_FALSE(r.lockedAt.has_value());
  EXPECT_TRUE(hooks_.events.empty());
  EXPECT_EQ(hooks_.timerStops, 1);
  workers.stop();  // a second stop only stops the timer again
  EXPECT_EQ(hooks_.timerStops, 2);
}

TEST(StorageFaultPauseTest, DoublesFromOneSecondToAMinute) {
  const std::pair<int64_t, base::Duration> cases[] = {{0, 1s},  {1, 1s},  {2, 2s},   {3, 4s},
                                                      {6, 32s}, {7, 60s}, {100, 60s}};
  for (const auto& [n, pause] : cases) EXPECT_EQ(storageFaultPause(n), pause) << n;
}

// The disk fills while a job writes. The job is not left running: its claim
// is given back (pending, its attempt counted, no failure counted against
// the file) by the first write that lands, the library and the store's
// health hear of the fault, and the passes pause: 1 s, then 2 s after a try
// that meets the full disk again, and no pass touches the disk meanwhile.
// Once space returns and the pause ends, the passes import every job with
// no restart, and the library hears that writes pass again. With and
// without the write batches.
TEST_F(ImportWorkersTest, AJobTheFullDiskRefusesIsGivenBackAndImportedOnceSpaceReturns) {
  auto fullDisk = reopenOnFullDisk();
  ASSERT_TRUE(fullDisk);
  base::sqlite::testing::FullDisk& disk = *fullDisk;
  const std::string kFull = "database or disk is full";

  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "with the write batches" : "without the write batches");
    const std::string lib = addLibrary("music");
    const std::string first = queueMetadata(lib, "music");
    const std::string filling = queueMetadata(lib, "music", 2);  // its claim is attempt 3
    const std::string last = queueMetadata(lib, "music");
    std::unique_ptr<graph::MetadataWriteBatcher> writes;
    if (batches) {
      writes = std::make_unique<graph::MetadataWriteBatcher>(&store(), base::Context::Background());
    }
    std::atomic<bool> filled{false};
    ToldLibraries libraries;
    const std::vector<std::string>& failed = libraries.failed;
    const std::vector<std::string>& resumed = libraries.resumed;
    ImportWorkerServices s = services();
    s.metadataWrites = writes.get();
    s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                           const core::ScanAnalysisRequest& req) {
      if (req.fileId == filling && !filled.exchange(true)) disk.Fill();
      return writes ? writeTrackAndComplete(store(), *writes, c, id, req) : completeJob(c, id, req);
    };
    libraries.hook(s);
    ImportWorkers workers(std::move(s));
    auto pass = [&] { return workers.runOneImportJobForWorker(ctx(), 1); };
    auto told = [&](const std::vector<std::string>& list) { return libraries.told(list); };

    for (int i = 0; i < 10 && !workers.storagePaused(); ++i) pass();
    ASSERT_TRUE(filled);
    ASSERT_TRUE(workers.storagePaused());
    EXPECT_EQ(told(failed), std::vector<std::string>{lib + ": " + kFull});
    auto fault = store().storageHealth().Current();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message, kFull);
    // Nothing can be written while the disk is full, the release included.
    EXPECT_EQ(mustRow(graph::kMetadataQueueTable, filling).status, "running");

    const int64_t refused = disk.refused();
    EXPECT_FALSE(pass().worked);
    EXPECT_EQ(disk.refused(), refused) << "a pass wrote during the pause";
    clock.Advance(1s);
    EXPECT_FALSE(workers.storagePaused());
    pass();  // meets the full disk again
    EXPECT_GT(disk.refused(), refused);
    EXPECT_TRUE(workers.storagePaused());
    clock.Advance(1s);
    EXPECT_TRUE(workers.storagePaused()) << "the second pause is 2 s";
    EXPECT_EQ(told(failed).size(), 1u) << "the library is told once a spell";
    EXPECT_TRUE(told(resumed).empty());

    disk.Free();
    clock.Advance(1s);
    const std::string unfinished =
        "SELECT COUNT(*) FROM metadata_queue WHERE status <> 'completed'";
    for (int i = 0; i < 20 && count(unfinished) > 0; ++i) pass();
    EXPECT_EQ(count(unfinished), 0);
    graph::QueueRow r = mustRow(graph::kMetadataQueueTable, filling);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.attempts, 4);  // the refused write's claim counted, no failure
    EXPECT_EQ(mustRow(graph::kMetadataQueueTable, first).status, "completed");
    EXPECT_EQ(mustRow(graph::kMetadataQueueTable, last).status, "completed");
    EXPECT_EQ(told(resumed), std::vector<std::string>{lib});
    EXPECT_FALSE(store().storageHealth().Current());
    EXPECT_FALSE(workers.storagePaused());
  }
}

// The disk is full before any job is claimed, so the claim, a task of a
// write batch, is the write it refuses. The library whose job waits is told
// all the same (its scan record says why its import waits), the passes
// pause and the job stays pending; once space returns the job completes and
// the library hears that writes pass again.
TEST_F(ImportWorkersTest, AClaimTheFullDiskRefusesTellsTheLibraryWhoseJobsWait) {
  auto fullDisk = reopenOnFullDisk();
  ASSERT_TRUE(fullDisk);
  base::sqlite::testing::FullDisk& disk = *fullDisk;
  graph::MetadataWriteBatcher writes(&store(), base::Context::Background());

  const std::string_view table = graph::kMetadataQueueTable;
  const std::string lib = addLibrary("music");
  const std::string file = addFile(lib);
  enqueue(table, request(file, "music"));
  ToldLibraries libraries;
  ImportWorkerServices s = services();
  s.metadataWrites = &writes;
  s.runMetadataJob = [&](const base::Context& c, std::string_view id,
                         const core::ScanAnalysisRequest& req) {
    return writeTrackAndComplete(store(), writes, c, id, req);
  };
  libraries.hook(s);
  ImportWorkers workers(std::move(s));

  disk.Fill();
  const int64_t refused = disk.refused();
  workers.runOneImportJobForWorker(ctx(), 1);
  ASSERT_GT(disk.refused(), refused);
  EXPECT_TRUE(workers.storagePaused());
  EXPECT_EQ(libraries.told(libraries.failed),
            std::vector<std::string>{lib + ": database or disk is full"});
  EXPECT_EQ(mustRow(table, file).status, "pending");

  disk.Free();
  clock.Advance(1s);
  for (int i = 0; i < 10 && mustRow(table, file).status != "completed"; ++i) {
    workers.runOneImportJobForWorker(ctx(), 1);
  }
  EXPECT_EQ(mustRow(table, file).status, "completed");
  EXPECT_EQ(libraries.told(libraries.resumed), std::vector<std::string>{lib});
}

// The disk fills while an enrichment job writes its outcome. The job is
// neither failed nor left running: the passes pause, and once space returns
// the first pass gives it back (pending, its attempt counted, the fault as
// its last error) before any claim; a later pass completes it, with no
// restart. With and without the write batches.
TEST_F(ImportWorkersTest, AnEnrichmentJobTheFullDiskRefusesIsGivenBackAndCompletedOnceSpaceReturns) {
  auto fullDisk = reopenOnFullDisk();
  ASSERT_TRUE(fullDisk);
  base::sqlite::testing::FullDisk& disk = *fullDisk;

  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "with the write batches" : "without the write batches");
    const std::string film = base::NewID();
    exec("INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,created_at,"
         "updated_at) VALUES(?1,'movies.movie',?1,?1,'movies','{}',"
         "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')",
         {film});
    ASSERT_FALSE(store().enrichQueues().EnqueueEnrichJobs(ctx(), {film}, true));
    std::unique_ptr<graph::MetadataWriteBatcher> writes;
    if (batches) {
      writes = std::make_unique<graph::MetadataWriteBatcher>(&store(), base::Context::Background());
    }
    std::atomic<bool> filled{false};
    std::atomic<bool> scanning{false};  // a scan of the films runs: their jobs wait
    ImportWorkerServices s = services();
    s.metadataWrites = writes.get();
    s.activeModes = [&] {
      return scanning ? std::vector<std::string>{"movies"} : std::vector<std::string>{};
    };
    s.enrichOneByID = [&](const base::Context& c, const graph::EnrichQueueJob& job) {
      if (!filled.exchange(true)) disk.Fill();
      // The job's own unit completes it.
      if (!writes) return store().enrichQueues().CompleteEnrichJob(c, job.id);
      return writes->Apply(c, [&](const base::Context& u, graph::ScanWriter& w) {
        return w.RunInTask(u, "", [&](base::sqlite::Tx& tx) {
          return store().enrichQueues().completeEnrichJobTx(u, tx, job.id);
        });
      });
    };
    ImportWorkers workers(std::move(s));
    auto pass = [&] { return workers.runOneImportJobForWorker(ctx(), 1); };
    auto row = [&] {
      std::string out = "<no row>";
      base::Error err = store().DB().QueryRow(
          ctx(), "SELECT status, attempts, COALESCE(last_error, '') FROM enrich_queue "
                 "WHERE entity_id = ?",
          {film}, [&](const base::sqlite::Row& r) {
            out = r.Text(0) + "|" + std::to_string(r.Int(1)) + "|" + r.Text(2);
            return base::Error();
          });
      EXPECT_FALSE(err) << err.message();
      return out;
    };

    pass();
    ASSERT_TRUE(filled);
    EXPECT_TRUE(workers.storagePaused());
    EXPECT_TRUE(store().storageHealth().Current());
    // Nothing can be written while the disk is full, the release included.
    EXPECT_EQ(row(), "running|1|");
    const int64_t refused = disk.refused();
    EXPECT_FALSE(pass().worked);
    EXPECT_EQ(disk.refused(), refused) << "a pass wrote during the pause";

    disk.Free();
    clock.Advance(1s);
    scanning = true;
    EXPECT_FALSE(pass().worked);
    EXPECT_EQ(row(), "pending|1|database or disk is full");
    EXPECT_FALSE(workers.storagePaused());
    EXPECT_FALSE(store().storageHealth().Current());

    scanning = false;
    EXPECT_TRUE(pass().worked);
    EXPECT_EQ(row(), "completed|2|");
  }
}

TEST_F(ImportWorkersTest, StartRepairsByWorkerCount) {
  const std::string lib = addLibrary("music");
  for (int64_t n : {0, 1}) {
    SCOPED_TRACE(n);
    const std::string failed = queueMetadata(lib, "music");
    exec("UPDATE metadata_queue SET status = 'failed', attempts = 3 WHERE file_id = ?", {failed});
    const std::string running = queueMetadata(lib, "music");
    exec("UPDATE metadata_queue SET status = 'running', attempts = 1 WHERE file_id = ?", {running});
    hooks_.searchRequests = 0;
    ImportWorkerServices s = services(n, n);
    s.runMetadataJob = nullptr;  // no job is drained: what start did stays visible
    ImportWorkers workers(std::move(s));
    workers.start(ctx());
    workers.wake();
    if (n == 0) {
      // No workers: only the repairs before the workers' context ran.
      EXPECT_EQ(mustRow(graph::kMetadataQueueTable, failed).status, "failed");
      EXPECT_EQ(mustRow(graph::kMetadataQueueTable, running).status, "running");
      EXPECT_EQ(hooks_.searchRequests, 1);  // the wake-up still asks for the index
    } else {
      graph::QueueRow revived = mustRow(graph::kMetadataQueueTable, failed);
      EXPECT_EQ(revived.status, "pending");
      EXPECT_EQ(revived.attempts, 0);
      EXPECT_EQ(revived.revivals, 1);
      EXPECT_EQ(mustRow(graph::kMetadataQueueTable, running).status, "pending");
      EXPECT_EQ(hooks_.invalidations, 1);
      EXPECT_EQ(hooks_.searchRequests, 2);  // start's wake-up and ours
    }
    workers.stop();
    exec("DELETE FROM metadata_queue");
  }
}

}  // namespace
}  // namespace orvane::server
