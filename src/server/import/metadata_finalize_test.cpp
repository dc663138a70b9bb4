// The music metadata finalisation over recording fakes: which steps run in
// which order, what their results decide, the log lines, the re-run after a
// call during a run, the cancellation by an invalidation, and the idle
// reconciliation's joined errors.
#include "server/import/metadata_finalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/kernel/services.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using import::MetadataFinalizer;
using import::MetadataFinalizeServices;
using import::MusicDerivedReconcileResult;
using import::MusicIdleReconcile;
using import::MusicVersionSetCounts;
using maintenance::AlbumEdgeRepair;
using maintenance::CollaborationMaterialization;
using maintenance::PruneCounts;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fakes' answers and what they saw. Every hook records its name; a
// hook named in `failures` answers that error; `during` runs inside the
// named hook before it answers (to act in the middle of a run).
struct Fakes {
  bool scanActive = false;
  bool metadataBusy = false;
  // Keyed by the table name the finalizer passes. A table no test has set reads as false, because
  // operator[] inserts a default entry, so an untouched queue counts as idle.
  std::map<std::string, bool> queuesBusy;
  bool derivedRan = false;
  AlbumEdgeRepair edges;
  CollaborationMaterialization collab;
  int64_t albumsPruned = 0;
  int64_t artistsPruned = 0;
  int64_t labelsPruned = 0;
  // One library of each kind: the finalizer enqueues only those whose modeId is "music", so a full
  // run records "enrich:m1:false" and nothing for v1.
  std::vector<core::Library> libraries = {{.id = "m1", .modeId = "music"},
                                          {.id = "v1", .modeId = "movies"}};
  // The key must equal the recorded call name exactly. For an enrichment that includes the library
  // id and the reset flag, as in "enrich:m2:false".
  std::map<std::string, base::Error> failures;
  std::map<std::string, std::function<void(const base::Context&)>> during;

  std::vector<std::string> calls;
  std::vector<bool> contextEnded;  // per call, whether its context had ended
  std::vector<bool> runningSeen;   // metadataFinalizationRunning inside the steps
  // Not owned, and null unless the fixture sets it. Tests that build their own Fakes beside a
  // local finalizer leave it null, and runningSeen then stays empty.
  MetadataFinalizer* finalizer = nullptr;

  // The order matters: the call is recorded first, then the `during` action runs, and only then is
  // `failures` looked up. An action can therefore set or clear the error that this very call
  // returns. With `finalizer` set, the query for the running state takes metadataFinalizeMu_,
  // which is not recursive, so this also relies on the finalizer calling its hooks outside that
  // lock.
  base::Error enter(const std::string& name, const base::Context& ctx) {
    calls.push_back(name);
    contextEnded.push_back(ctx.Done());
    if (finalizer != nullptr) runningSeen.push_back(finalizer->metadataFinalizationRunning());
    if (auto it = during.find(name); it != during.end()) {
      auto act = it->second;  // it may remove itself
      act(ctx);
    }
    auto it = failures.find(name);
    return it == failures.end() ? base::Error() : it->second;
  }

  // The hooks capture `this` and read the fields at call time, so a test can change an answer
  // after the finalizer was built, but the Fakes must stay in place and outlive it.
  // normalizeMusicGenres is left empty here, so optionalStep skips it and no entry shows up
  // between "collab" and "libraries".
  MetadataFinalizeServices services() {
    MetadataFinalizeServices s;
    s.hasCatalog = true;
    // Not recorded, unlike the other checks: a run refused because of a scan leaves `calls` empty.
    s.scanActive = [this] { return scanActive; };
    s.metadataQueueBusy = [this](const base::Context& ctx) -> base::Result<bool> {
      if (auto e = enter("metadataBusy", ctx)) return e;
      return metadataBusy;
    };
    s.queueBusy = [this](const base::Context& ctx, std::string_view table) -> base::Result<bool> {
      if (auto e = enter(std::string(table), ctx)) return e;
      return queuesBusy[std::string(table)];
    };
    s.backfillMusicAlbumMainArtistsOnce = [this](const base::Context& ctx) {
      base::Error e = enter("backfill", ctx);
      // The outcome carries a count and an error together, so a failure still reports a count: 1
      // with an error, 2 without. This lets a test see that the count survives a failed backfill.
      return MusicMainArtistBackfillOutcome{e ? 1 : 2, e};
    };
    s.reconcileMusicLibraryDerived =
        [this](const base::Context& ctx) -> base::Result<MusicDerivedReconcileResult> {
      if (auto e = enter("derived", ctx)) return e;
      return MusicDerivedReconcileResult{.Ran = derivedRan};
    };
    // Both the derived reconciliation and the finalization run use this hook, and both record the
    // same name, so the number of entries tells how often the counts were recomputed in a run.
    s.recomputeAlbumTrackCounts = [this](const base::Context& ctx) {
      return enter("trackCounts", ctx);
    };
    s.reconcileMusicVersionSets =
        [this](const base::Context& ctx) -> base::Result<MusicVersionSetCounts> {
      if (auto e = enter("versionSets", ctx)) return e;
      // Four different values, so that a test reading one field cannot pass on another one's
      // value.
      return MusicVersionSetCounts{1, 2, 3, 4};
    };
    s.repairMissingMusicAlbumTrackEdges =
        [this](const base::Context& ctx) -> base::Result<AlbumEdgeRepair> {
      if (auto e = enter("edges", ctx)) return e;
      return edges;
    };
    s.materializeMusicArtistCollaborations =
        [this](const base::Context& ctx) -> base::Result<CollaborationMaterialization> {
      if (auto e = enter("collab", ctx)) return e;
      return collab;
    };
    s.pruneTracklessMusicAlbumGhosts = [this](const base::Context& ctx) {
      return prune("pruneAlbums", ctx, albumsPruned);
    };
    s.pruneOrphanMusicArtists = [this](const base::Context& ctx) {
      return prune("pruneArtists", ctx, artistsPruned);
    };
    s.pruneOrphanMusicLabels = [this](const base::Context& ctx) {
      return prune("pruneLabels", ctx, labelsPruned);
    };
    s.listLibraries = [this](const base::Context& ctx) -> base::Result<std::vector<core::Library>> {
      if (auto e = enter("libraries", ctx)) return e;
      return libraries;
    };
    s.enqueueLibraryEnrichment = [this](const base::Context& ctx, bool reset,
                                        const core::Library& lib) -> base::Result<int64_t> {
      // The reset flag is part of the name, so comparing call lists also pins that the finalizer
      // passes false.
      if (auto e = enter(fmt::format("enrich:{}:{}", lib.id, reset), ctx)) return e;
      // The finalizer only looks at whether enqueueing succeeded, so the number itself has no
      // effect.
      return 5;
    };
    // These two hooks take no context and return nothing, so they bypass enter(): `during` and
    // `failures` do not apply to them. "settled" is recorded only by a run that marked the epoch
    // done, while "wake" is recorded by each run that gets through its steps.
    s.wakeImportWorkers = [this] { calls.push_back("wake"); };
    s.settled = [this] { calls.push_back("settled"); };
    return s;
  }

  base::Result<PruneCounts> prune(const std::string& name, const base::Context& ctx,
                                  int64_t pruned) {
    if (auto e = enter(name, ctx)) return e;
    return PruneCounts{.pruned = pruned};
  }
  int count(const std::string& name) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
  }
};

// The calls of one complete run with nothing changed.
const std::vector<std::string> kFullRun = {
    "metadataBusy", "enrich_queue", "online_enrich_queue", "metadataBusy",
    "backfill",     "derived",      "versionSets",         "edges",
    "trackCounts",  "pruneAlbums",  "pruneArtists",        "pruneLabels",
    "collab",       "libraries",    "enrich:m1:false",     "settled",
    "wake"};

// Holds one finalizer over one set of fakes. The finalizer is built on first use and then kept, so
// its epoch and done flag carry over between the calls of one test.
class MetadataFinalizeTest : public ::testing::Test {
 protected:
  MetadataFinalizer& finalizer() {
    if (!finalizer_) {
      finalizer_ = std::make_unique<MetadataFinalizer>(fakes_.services());
      // Set after construction, which is early enough because the constructor calls no hook.
      fakes_.finalizer = finalizer_.get();
    }
    return *finalizer_;
  }
  void finalize(std::string_view mode = "music") {
    finalizer().finalizeMetadataPassIfIdle(ctx_, mode);
  }

  base::Context ctx_ = base::Context::Background();
  Fakes fakes_;
  testing::LogCapture log_;
  // Declared last so that it is destroyed first, while the fakes its hooks point to are still
  // alive.
  std::unique_ptr<MetadataFinalizer> finalizer_;
};

TEST_F(MetadataFinalizeTest, IdleMusicRunsEveryStepOnceUntilInvalidated) {
  finalize();
  // "metadataBusy" comes twice because the run checks the queue and reconcileMusicDerivedIfIdle
  // checks it again for itself. "trackCounts" follows "edges" because the derived reconciliation
  // reports no change here, which leaves the recount to the run.
  EXPECT_EQ(fakes_.calls, kFullRun);
  EXPECT_THAT(log_.lines(), IsEmpty());
  // Done for this epoch: later calls do nothing.
  fakes_.calls.clear();
  finalize();
  EXPECT_THAT(fakes_.calls, IsEmpty());
  // A new epoch runs again.
  finalizer().invalidateMetadataFinalization();
  finalize();
  EXPECT_EQ(fakes_.calls, kFullRun);
}

TEST_F(MetadataFinalizeTest, OtherModesScansAndBusyQueuesStartNothing) {
  finalize("movies");
  finalize("");
  EXPECT_THAT(fakes_.calls, IsEmpty());

  fakes_.scanActive = true;  // running or queued
  finalize();
  EXPECT_THAT(fakes_.calls, IsEmpty());
  // The reconciliation is public and guards itself against a scan: it returns its default result
  // before asking any queue.
  MusicIdleReconcile idle = finalizer().reconcileMusicDerivedIfIdle(ctx_);
  EXPECT_FALSE(idle.err);
  EXPECT_FALSE(idle.result.ran);
  EXPECT_THAT(fakes_.calls, IsEmpty());
  fakes_.scanActive = false;

  // Busy queues and failing checks end the run silently.
  struct Case {
    std::string name;
    std::function<void(Fakes&)> setup;
    std::vector<std::string> calls;
  } cases[] = {
      {"metadata busy", [](Fakes& f) { f.metadataBusy = true; }, {"metadataBusy"}},
      {"metadata check fails",
       [](Fakes& f) { f.failures["metadataBusy"] = base::Error::New("x"); },
       {"metadataBusy"}},
      {"local enrichment busy",
       [](Fakes& f) { f.queuesBusy["enrich_queue"] = true; },
       {"metadataBusy", "enrich_queue"}},
      {"online enrichment busy",
       [](Fakes& f) { f.queuesBusy["online_enrich_queue"] = true; },
       {"metadataBusy", "enrich_queue", "online_enrich_queue"}},
      {"online check fails",
       [](Fakes& f) { f.failures["online_enrich_queue"] = base::Error::New("x"); },
       {"metadataBusy", "enrich_queue", "online_enrich_queue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes and a fresh finalizer for each case, so no busy flag, error or done state leaks
    // into the next one.
    Fakes fakes;
    c.setup(fakes);
    MetadataFinalizer f(fakes.services());
    f.finalizeMetadataPassIfIdle(ctx_, "music");
    // The checks stop at the first busy or failing one, so the last name in each list is the check
    // that ended the run.
    EXPECT_EQ(fakes.calls, c.calls);
    // The running flag is cleared on early exits too, since finishMetadataFinalizationAttempt
    // follows the steps however they return.
    EXPECT_FALSE(f.metadataFinalizationRunning());
  }
  EXPECT_THAT(log_.lines(), IsEmpty());

  // hasCatalog defaults to false, which is tested before any hook is called, so the empty hooks do
  // not matter.
  MetadataFinalizer none(MetadataFinalizeServices{});  // no catalogue
  none.finalizeMetadataPassIfIdle(ctx_, "music");
  EXPECT_FALSE(none.reconcileMusicDerivedIfIdle(ctx_).result.ran);
}

// Two places can recount: the reconciliation when it ran, and the run when the reconciliation did
// not run or edges were restored. For {true, 3} both apply, giving 2. For {false, 2} both halves
// of the run's condition hold, but they guard a single call, giving 1.
TEST_F(MetadataFinalizeTest, TrackCountsOncePerRunOrTwiceWhenEdgesFollowAReconciliation) {
  struct Case {
    bool derivedRan;
    int64_t edges;
    int recomputes;
  } cases[] = {
      {false, 0, 1},  // step 6, nothing changed
      {true, 0, 1},   // inside the reconciliation only
      {true, 3, 2},   // the reconciliation's and again for the restored edges
      {false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ran " << c.derivedRan << " edges " << c.edges);
    Fakes fakes;
    fakes.derivedRan = c.derivedRan;
    fakes.edges = {.edges = c.edges, .albums = 1};
    MetadataFinalizer f(fakes.services());
    f.finalizeMetadataPassIfIdle(ctx_, "music");
    EXPECT_EQ(fakes.count("trackCounts"), c.recomputes);
    EXPECT_EQ(fakes.count("wake"), 1);
  }
  // The log is shared by all four cases. Only the two with edges above 0 write a line, in case
  // order, although every case sets albums to 1.
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(HasSubstr("restored 3 source-backed album->track edge(s) across 1 album(s)"),
                  HasSubstr("restored 2 source-backed album->track edge(s) across 1 album(s)")));
}

TEST_F(MetadataFinalizeTest, ChangesAreLogged) {
  fakes_.collab = {.changed = true, .edges = 7, .pairs = 3};
  fakes_.albumsPruned = 2;
  fakes_.artistsPruned = 4;
  fakes_.labelsPruned = 1;
  finalize();
  // ElementsAre also fixes the order: the prunes of albums, artists and labels log before the
  // collaborations, which are derived from what the prunes leave.
  EXPECT_THAT(
      log_.lines(),
      ElementsAre(
          HasSubstr("pruned 2 trackless music album ghost(s) after import finalization"),
          HasSubstr("pruned 4 orphan music artist(s) after import finalization"),
          HasSubstr("pruned 1 orphan music label(s) after import finalization"),
          HasSubstr("materialized 7 artist collaboration edge(s) from 3 shared-credit pair(s)")));
}

TEST_F(MetadataFinalizeTest, FailingStepEndsTheRunWithItsLineAndStaysStale) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    // "derived" and "versionSets" expect the same line because both errors come back through the
    // reconciliation's single result. "trackCounts" has a line of its own only because derivedRan
    // is false: the recount then happens in the run itself and not inside the reconciliation.
    std::string step;
    std::string line;  // empty: ends silently
  } cases[] = {
      {"derived", "music derived reconciliation: boom"},
      {"versionSets", "music derived reconciliation: boom"},
      {"edges", "missing music album edge repair: boom"},
      {"trackCounts", "music album track counts: boom"},
      {"collab", "music artist collaboration materialization: boom"},
      {"pruneAlbums", "trackless music album prune: boom"},
      {"pruneArtists", "orphan music artist prune: boom"},
      {"pruneLabels", "orphan music label prune: boom"},
      {"libraries", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // The capture collects lines over all cases, so each case compares only what was added after
    // this point.
    const size_t logged = log_.lines().size();
    Fakes fakes;
    fakes.failures[c.step] = boom;
    MetadataFinalizer f(fakes.services());
    f.finalizeMetadataPassIfIdle(ctx_, "music");
    // Nothing is recorded after the failing step, not even "wake", as the run returns before it
    // reaches that call.
    EXPECT_EQ(fakes.calls.back(), c.step);
    EXPECT_EQ(fakes.count("wake"), 0);
    const std::vector<std::string> all = log_.lines();
    // Both iterators have to come from the same vector, hence the copy in `all`.
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(logged),
                                         all.end());
    if (c.line.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(HasSubstr(c.line)));
    }
    // Not done: the next call runs again and, without the failure, ends.
    fakes.failures.clear();
    fakes.calls.clear();
    // A failed run asks for no re-run by itself. It only leaves the done flag unset, so it takes
    // this new call to start again from the first check.
    f.finalizeMetadataPassIfIdle(ctx_, "music");
    EXPECT_EQ(fakes.calls, kFullRun);
  }
}

TEST_F(MetadataFinalizeTest, EnrichmentFailureNamesTheLibraryAndLeavesItStale) {
  fakes_.libraries = {{.id = "m1", .modeId = "music"},
                      {.id = "v1", .modeId = "movies"},
                      {.id = "m2", .modeId = "music"},
                      {.id = "m3", .modeId = "music"}};
  fakes_.failures["enrich:m2:false"] = base::Error::New("queue full");
  finalize();
  // v1 is skipped for its mode, m1 is queued, m2 fails and ends the loop, so m3 is never tried.
  EXPECT_THAT(std::vector<std::string>(fakes_.calls.end() - 3, fakes_.calls.end()),
              ElementsAre("libraries", "enrich:m1:false", "enrich:m2:false"));
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("metadata finalize enrichment m2: queue full")));
  fakes_.failures.clear();
  fakes_.calls.clear();
  finalize();
  // The retry walks the whole library list again, which is how m3 gets queued after all.
  EXPECT_EQ(fakes_.count("enrich:m3:false"), 1);
  EXPECT_EQ(fakes_.count("wake"), 1);
}

TEST_F(MetadataFinalizeTest, RunningDuringTheRunOnly) {
  EXPECT_FALSE(finalizer().metadataFinalizationRunning());
  finalize();
  // Without this the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(fakes_.runningSeen.empty());
  for (bool running : fakes_.runningSeen) EXPECT_TRUE(running);
  EXPECT_FALSE(finalizer().metadataFinalizationRunning());
}

TEST_F(MetadataFinalizeTest, CallDuringARunCollapsesIntoOneRerun) {
  // The first run fails silently after two calls came in; exactly one more
  // run follows and finishes.
  int calls = 0;
  // Both nested calls return at once: each finds the run flag set and only raises the pending
  // flag, so two calls leave the same state as one. The error set afterwards makes this run end
  // before it is marked done, which is the condition for the pending flag to lead to a re-run.
  fakes_.during["collab"] = [&](const base::Context&) {
    if (++calls > 1) return;
    finalize();
    finalize();
    fakes_.failures["libraries"] = base::Error::New("read");
  };
  fakes_.during["libraries"] = [&](const base::Context&) {
    // Runs before enter() looks up the error, so in the second run the library list already
    // succeeds. In the first run `calls` is 1 and the error stands.
    if (calls == 2) fakes_.failures.clear();
  };
  finalize();
  EXPECT_EQ(fakes_.count("collab"), 2);
  // Only the re-run gets as far as waking the workers; the first run stopped at the library list.
  EXPECT_EQ(fakes_.count("wake"), 1);
  EXPECT_FALSE(finalizer().metadataFinalizationRunning());
  // The re-run marked it done.
  fakes_.calls.clear();
  finalize();
  EXPECT_THAT(fakes_.calls, IsEmpty());
}

// The nested call does raise the pending flag, but the run then marks the epoch done. A re-run
// needs pending and not done, so none follows.
TEST_F(MetadataFinalizeTest, CallDuringARunThatFinishesAsksForNoRerun) {
  bool asked = false;
  fakes_.during["edges"] = [&](const base::Context&) {
    if (asked) return;
    asked = true;
    finalize();
  };
  finalize();
  EXPECT_EQ(fakes_.count("edges"), 1);
  EXPECT_EQ(fakes_.count("wake"), 1);
}

TEST_F(MetadataFinalizeTest, InvalidationCancelsTheRunSilentlyAndTheRerunFindsWork) {
  // Invalidated while the edges are restored: the step and every later one
  // see an ended context, fail on it and log nothing; the pending re-run
  // finds the metadata queue busy again.
  fakes_.edges = {.edges = 2, .albums = 1};
  fakes_.collab = {.changed = true, .edges = 1, .pairs = 1};
  // The context given here is the run's own, derived from ctx_. Invalidating cancels only that
  // one, so the caller's context is still live when the attempt ends and the re-run is allowed.
  fakes_.during["edges"] = [&](const base::Context& ctx) {
    finalizer().invalidateMetadataFinalization();
    // The cancellation happens inside the invalidating call, so the step sees it immediately.
    EXPECT_TRUE(ctx.Done());
    fakes_.metadataBusy = true;
    // Takes effect for this same call, which then behaves like a step that noticed its context had
    // ended.
    fakes_.failures["edges"] = ctx.Err();
    fakes_.during.erase("edges");
  };
  finalize();
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_EQ(fakes_.count("edges"), 1);
  // The run ended at the edge repair, ahead of the recount, and the re-run stopped at its first
  // check.
  EXPECT_EQ(fakes_.count("trackCounts"), 0);
  EXPECT_EQ(fakes_.count("wake"), 0);
  EXPECT_EQ(fakes_.count("metadataBusy"), 3);  // the run's two checks and the re-run's
  EXPECT_FALSE(finalizer().metadataFinalizationRunning());

  // Not done: once the queue drains the next call runs in full.
  fakes_.metadataBusy = false;
  fakes_.failures.clear();
  fakes_.calls.clear();
  finalize();
  EXPECT_EQ(fakes_.count("wake"), 1);
  EXPECT_EQ(fakes_.count("libraries"), 1);
}

TEST_F(MetadataFinalizeTest, InvalidationAtTheLastStepKeepsTheRunFromMarkingDone) {
  // Every step succeeds, but the run was invalidated before it could mark
  // itself done: the re-run goes through and marks it.
  int enrichments = 0;
  fakes_.during["enrich:m1:false"] = [&](const base::Context&) {
    // Invalidates in the first run only; doing so in each run would keep every one of them from
    // being marked done and the re-runs would not end.
    if (++enrichments == 1) finalizer().invalidateMetadataFinalization();
  };
  finalize();
  EXPECT_EQ(enrichments, 2);
  // Workers are woken even by a run that could not mark itself done. The first run started at
  // epoch 0 and finds epoch 1 at the end, so it leaves the done flag unset but still wakes them;
  // the re-run starts at epoch 1 and wakes them again.
  EXPECT_EQ(fakes_.count("wake"), 2);
  fakes_.calls.clear();
  finalize();
  EXPECT_THAT(fakes_.calls, IsEmpty());
}

TEST_F(MetadataFinalizeTest, EndedCallerContextRunsNoRerun) {
  auto caller = base::WithCancel(ctx_);
  // The run's context descends from the caller's, so cancelling ends both. These fakes ignore an
  // ended context and keep succeeding, which carries the run to its last step, where the ended
  // context keeps it from being marked done.
  fakes_.during["collab"] = [&](const base::Context&) {
    finalizer().finalizeMetadataPassIfIdle(caller.ctx, "music");  // pending
    caller.cancel();
  };
  finalizer().finalizeMetadataPassIfIdle(caller.ctx, "music");
  // Pending is set and the epoch is not done, yet no re-run follows, because the attempt finally
  // checks the caller's context. It cannot check the run's own, which is cancelled at the end of
  // each attempt.
  EXPECT_EQ(fakes_.count("collab"), 1);
  EXPECT_EQ(fakes_.count("wake"), 1);  // the run itself went on to its end
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(MetadataFinalizeTest, IdleReconciliationJoinsTheBackfillError) {
  const base::Error backfill = base::Error::New("backfill failed");
  const base::Error derived = base::Error::New("derived failed");

  // The backfill's error alone: every step still runs.
  fakes_.failures["backfill"] = backfill;
  // Makes the reconciliation recount the tracks, so that "trackCounts" is one of its steps in the
  // calls and in the loop below.
  fakes_.derivedRan = true;
  MusicIdleReconcile r = finalizer().reconcileMusicDerivedIfIdle(ctx_);
  EXPECT_EQ(r.err, backfill);
  EXPECT_TRUE(r.result.ran);
  // The count from the failing backfill is kept next to its error.
  EXPECT_EQ(r.result.mainArtistsWritten, 1);
  EXPECT_TRUE(r.result.derived.Ran);
  EXPECT_EQ(r.result.versionSets.trackMembers, 4);
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"metadataBusy", "backfill", "derived",
                                                    "trackCounts", "versionSets"}));

  // A later step's error comes joined with it, one message per line.
  for (const std::string step : {"derived", "trackCounts", "versionSets"}) {
    SCOPED_TRACE(step);
    // Replaces the whole map, so the step that failed in the previous round works again.
    fakes_.failures = {{"backfill", backfill}, {step, derived}};
    r = finalizer().reconcileMusicDerivedIfIdle(ctx_);
    EXPECT_EQ(r.err.message(), "backfill failed\nderived failed");
    EXPECT_TRUE(base::Is(r.err, backfill));
    EXPECT_TRUE(base::Is(r.err, derived));
    fakes_.failures = {{step, derived}};
    r = finalizer().reconcileMusicDerivedIfIdle(ctx_);
    // With no backfill error, joining adds nothing and the step's error comes back as it is.
    EXPECT_EQ(r.err, derived);
  }

  // The backfill's error ends the finalisation at that step.
  fakes_.failures = {{"backfill", backfill}};
  fakes_.calls.clear();
  // The direct calls above touch neither the epoch nor the done flag, so this run still starts.
  finalize();
  // The reconciliation goes through to its last step and only then hands back the backfill's
  // error, so the run stops before the edge repair.
  EXPECT_EQ(fakes_.calls.back(), "versionSets");
  // One line, although the direct calls failed several times: the reconciliation returns its
  // errors and leaves logging to the run.
  EXPECT_THAT(log_.lines(),
              ElementsAre(HasSubstr("music derived reconciliation: backfill failed")));

  // A busy metadata queue: an empty result, with the check's error if any.
  fakes_.failures.clear();
  fakes_.metadataBusy = true;
  r = finalizer().reconcileMusicDerivedIfIdle(ctx_);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.result.ran);
  // metadataBusy is still true, but the fake returns an error before it looks at the flag.
  fakes_.failures = {{"metadataBusy", derived}};
  r = finalizer().reconcileMusicDerivedIfIdle(ctx_);
  EXPECT_EQ(r.err, derived);
  EXPECT_FALSE(r.result.ran);
}

TEST_F(MetadataFinalizeTest, StepsThisBuildLacksAreSkipped) {
  // The checks, the library list and the version sets exist; the derived
  // reconciliation, the repairs and the prunes do not. The run does what
  // exists, once, and counts as done for the epoch.
  int versionSetRuns = 0;
  // scanActive stays empty as well, which counts as no scan running.
  MetadataFinalizeServices s;
  s.hasCatalog = true;
  s.metadataQueueBusy = [](const base::Context&) -> base::Result<bool> { return false; };
  s.queueBusy = [](const base::Context&, std::string_view) -> base::Result<bool> { return false; };
  s.reconcileMusicVersionSets = [&](const base::Context&) -> base::Result<MusicVersionSetCounts> {
    ++versionSetRuns;
    return MusicVersionSetCounts{};
  };
  // An empty list is enough, but the hook itself has to be there: without it the step answers
  // kErrNotAvailable and the run ends without being marked done.
  s.listLibraries = [](const base::Context&) -> base::Result<std::vector<core::Library>> {
    return std::vector<core::Library>{};
  };
  MetadataFinalizer f(std::move(s));
  f.finalizeMetadataPassIfIdle(ctx_, "music");
  f.finalizeMetadataPassIfIdle(ctx_, "music");
  // The second call found the epoch done, so the skipped steps did not keep the first run from
  // completing.
  EXPECT_EQ(versionSetRuns, 1);
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());

  f.invalidateMetadataFinalization();
  MusicIdleReconcile r = f.reconcileMusicDerivedIfIdle(ctx_);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.result.ran);
  // One from the finalization and one from the direct call, which does its work whenever the idle
  // checks pass.
  EXPECT_EQ(versionSetRuns, 2);
}

}  // namespace
}  // namespace orvane::server
