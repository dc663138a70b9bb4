/*
 * Runs the start-up maintenance twice over: against a scripted fake that fixes the order of calls,
 * the log lines and the report, and against a temporary catalogue on disk where the store-backed
 * repairs change real rows. In the fake, the repairs, settings and follow-ups append to one shared
 * call list, so a test compares repairs and follow-ups as a single sequence, while LogCapture
 * collects the lines. Errors are injected by setting fields on the fake before a run, and the
 * functions read those fields when they are called. The store tests open a catalogue, insert rows
 * with SQL, run the maintenance or single repairs, and read the rows back.
 */
#include "server/maintenance/startup_maintenance.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "genres/genre_editorial.h"
#include "genres/genre_taxonomy.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/testing/test_store.h"
#include "mode/music/music.h"
#include "server/kernel/services.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/testing/recorder.h"

namespace orvane::server {

using maintenance::AlbumEdgeRepair;
using maintenance::ArtistIdentityGuard;
using maintenance::CollaborationMaterialization;
using maintenance::CompositeArtistSplit;
using maintenance::EngineUpgradeCounts;
using maintenance::FingerprintPropagation;
using maintenance::FolderCreditRepair;
using maintenance::GenreNormalization;
using maintenance::IdentityRemoval;
using maintenance::IMDbCharacterBackfill;
using maintenance::kErrScheduledTaskWarning;
using maintenance::MaintenanceFollowUps;
using maintenance::MetadataBackfillStage;
using maintenance::OrphanEvidenceRepair;
using maintenance::PruneCounts;
using maintenance::RunPreScanStartupMaintenance;
using maintenance::RunStartupMaintenance;
using maintenance::SMBIdentityRepair;
using maintenance::SplitStudioReconcile;
using maintenance::StartupMaintenanceContext;
using maintenance::StartupMaintenanceReport;
using maintenance::StartupMaintenanceWarning;
using maintenance::StartupRepairs;
using maintenance::StoreStartupMaintenanceContext;
using maintenance::TrackTagIdentityRepair;
using maintenance::TVOrderRepair;
using maintenance::TVTitleRepair;
using maintenance::WaitForScanIdleBeforeStartupMaintenance;

namespace {

using testing::LogCapture;

// An empty list gives an empty string, so a replay without identifiers is recorded as
// "enqueue::forced", while e1 and e2 give "enqueue:e1,e2:forced".
std::string joined(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

// Records every call in order. With fail set every operation returns that
// error; otherwise each reports the work below, or the error stepErrs
// holds for its call name. The maintenance runs on the context it builds.
class FakeOps final {
 public:
  // A default base::Error tests false and means no failure. When set, it takes precedence over
  // stepErrs in answer(). Three kinds of operation do not look at it: the presentation rebuild,
  // enqueueEnrichJobs and the follow-up hooks.
  base::Error fail;
  // Keyed by the name a call is recorded under. It is consulted by answer() and by the
  // presentation rebuild; the rollups, the artwork migration, the settings and the stage functions
  // ignore it, so an entry for one of those has no effect.
  std::map<std::string, base::Error> stepErrs;
  // The sole result of enqueueEnrichJobs, kept apart from fail so that a repair can succeed while
  // the replay queued after it fails.
  base::Error enqueueErr;
  // Returned by getSetting whatever key is asked for. setSetting records its call but does not
  // change this field, so a second run on the same fake reads the old value again.
  std::string marker;  // stored editorial marker
  // Empties the identifier lists of the TV parent, TV title and MusicBrainz repairs but leaves
  // their counts as they are, which separates follow-ups that depend on the list from those that
  // depend on the counts.
  bool emptyIds = false;
  // Three states: true means a scan runs or waits, false means the hub is idle, nullopt means
  // there is no scan hub. The default of false lets a run start without waiting.
  std::optional<bool> scanActive = false;
  std::vector<std::string> calls;

  // The count figure() reports beside an error. It is unused when the call succeeds, and with the
  // default of 0 a failed figure says nothing was committed.
  int64_t partial = 0;
  // The call is recorded before the outcome is chosen, so a step that fails still shows up in
  // calls. The choice then goes from fail to the stepErrs entry for this name to the given value:
  // with both errors set, fail is the one returned.
  template <typename T>
  base::Result<T> answer(const char* name, T value) {
    calls.push_back(name);
    if (fail) return fail;
    if (auto it = stepErrs.find(name); it != stepErrs.end()) return it->second;
    return value;
  }
  // Evaluated when the repair runs, not when the fake is built, so a test may set emptyIds after
  // construction.
  std::vector<std::string> ids(std::vector<std::string> v) {
    return emptyIds ? std::vector<std::string>{} : v;
  }
  // A failing figure still answers the chunks it committed: partial.
  graph::EntityChunkWriteRun figure(const char* name, int64_t changed) {
    // Passing the count through answer() gives the materialised figures the same recording and
    // error rules as the other steps. Only the shape of the result differs, because an
    // EntityChunkWriteRun carries a count and an error side by side where a Result holds one or
    // the other.
    auto r = answer(name, changed);
    if (r) return {.changed = *r};
    return {.changed = partial, .err = r.error()};
  }

  // The functions installed here capture this, so the fake must stay alive and in place for as
  // long as its context is used. The result structs are filled by position, and most of their
  // fields are plain int64_t counts: reordering fields in the header would still compile and would
  // show up only as wrong numbers in the expected log lines. A function added to the context has
  // to be set here too, since calling an empty std::function throws.
  FakeOps() {
    StartupRepairs& r = context_.repairs;
    r.repairCanonicalSMBFileIdentities = [this](const base::Context&) {
      // The first four numbers are the ones the log line prints: 2 collision groups, 3 redundant
      // rows, 1 URI update and 1 entity merge.
      return answer("smb", SMBIdentityRepair{2, 3, 1, 1, 0, 0, false});
    };
    r.rebuildWatchedRollups = [this](const base::Context&) {
      calls.push_back("rollups");
      // Returns fail directly because this step answers a bare error with no counts. A successful
      // rollup rebuild therefore leaves a call but no log line.
      return fail;
    };
    r.prepareEnrichEngineUpgrade = [this](const base::Context&, int64_t v) {
      // Echoes the version it was asked for as currentVersion, next to a previous version of 5, 4
      // targeted entities and 2 reset verdicts.
      return answer("engine", EngineUpgradeCounts{5, v, 4, 2});
    };
    r.repairTVEpisodeParentExternalIDs = [this](const base::Context&) {
      // The two identifiers feed two things: the replay recorded as "enqueue:e1,e2:forced" and the
      // "from 2 TV episode(s)" at the end of the log line, which has no count field of its own in
      // the struct.
      return answer("tv-parent", IdentityRemoval{2, 1, ids({"e1", "e2"})});
    };
    r.repairTVEpisodeIMDbOrdering = [this](const base::Context&) {
      return answer("tv-order", TVOrderRepair{1, 2, 3, 4});
    };
    r.backfillIMDbPrincipalCharacters = [this](const base::Context&) {
      // The fields are identified, updated, stamped, but the line prints them the other way round:
      // "stamped 7 ... onto 2 of 9 identified".
      return answer("imdb-characters", IMDbCharacterBackfill{9, 2, 7});
    };
    r.repairTVEpisodeTitles = [this](const base::Context&) {
      return answer("tv-titles", TVTitleRepair{1, 2, 3, ids({"ep1"})});
    };
    r.repairInvalidMusicBrainzIdentities = [this](const base::Context&) {
      return answer("mb-invalid", IdentityRemoval{3, 4, ids({"m1"})});
    };
    r.runProviderPresentationRebuild = [this](const base::Context&) {
      calls.push_back("presentation");
      // Looks at stepErrs but not at fail, so this step succeeds even when a test makes the other
      // repairs fail. That is why the list of error lines for a cancelled context has no entry for
      // the presentation rebuild.
      if (auto it = stepErrs.find("presentation"); it != stepErrs.end()) return it->second;
      return base::Error();
    };
    r.normalizeMusicGenres = [this](const base::Context&) {
      // Positions are normalized 5, created 2, repointed 3, shells removed 1 and subgenre edges 4.
      // The log line names the re-pointed edges before the created genres, so 3 appears ahead of
      // 2.
      return answer("genres", GenreNormalization{5, 2, 3, 1, 4});
    };
    r.applyEditorialGenreDescriptions = [this](const base::Context&) {
      return answer("editorial", int64_t{187});
    };
    r.propagateKnownMusicRecordingIdentitiesByFingerprint = [this](const base::Context&) {
      return answer("fingerprint-identity", FingerprintPropagation{{"t1", "t2"}, 1});
    };
    r.prepareUnidentifiedMusicFingerprintBackfill = [this](const base::Context&) {
      return answer("fingerprint-backfill", int64_t{6});
    };
    r.enqueueUnmaterializedArtworkMigration = [this](const base::Context&,
                                                     std::string_view m) -> base::Result<int64_t> {
      // The marker becomes part of the recorded name, so the expected sequence also pins which
      // settings key the step hands to the migration.
      calls.push_back("artwork-migration:" + std::string(m));
      if (fail) return fail;
      return int64_t{7};
    };
    r.repairOrphanedEvidence = [this](const base::Context&) {
      return answer("orphan-evidence", OrphanEvidenceRepair{1, 2, 3});
    };
    r.repairMusicArtistIdentityMappings = [this](const base::Context&) {
      return answer("artist-mappings", int64_t{8});
    };
    r.repairMismatchedMusicArtistIdentities = [this](const base::Context&) {
      return answer("artist-guard", ArtistIdentityGuard{2, 3});
    };
    r.repairMusicBrainzTrackTagIdentities = [this](const base::Context&) {
      return answer("track-tags", TrackTagIdentityRepair{1, 2, 3, 4});
    };
    r.splitVerifiedCompositeArtists = [this](const base::Context&) {
      return answer("composite", CompositeArtistSplit{2, 3, 1});
    };
    r.repairSoulseekMusicArtistCredits = [this](const base::Context&) {
      FolderCreditRepair repair{2, 1, 1, {}};
      // The quotes inside the name check that the receipt line escapes them, and the two target
      // artists check how a list is printed: to=[X Y].
      repair.changes.push_back({"r1", "e9", "music.track", "Song \"A\"", "a1", {"X", "Y"}});
      return answer("soulseek", repair);
    };
    r.materializeMusicArtistCollaborations = [this](const base::Context&) {
      return answer("collaborations", CollaborationMaterialization{true, 4, 2});
    };
    r.repairStaleMusicAlbumTrackEdges = [this](const base::Context&) {
      return answer("stale-edges", AlbumEdgeRepair{3, 2});
    };
    r.repairMissingMusicAlbumTrackEdges = [this](const base::Context&) {
      return answer("missing-edges", AlbumEdgeRepair{4, 1});
    };
    r.normalizeMusicAlbumCanonicalNames = [this](const base::Context&) {
      return answer("album-names", int64_t{5});
    };
    r.reconcileSplitStudioAlbums = [this](const base::Context&) {
      // The map of skip reasons produces a second log line after the summary, here "skipped 1
      // group(s): trackno_collision".
      return answer("split-studio",
                    SplitStudioReconcile{1, 2, 3, 4, 1, {{"trackno_collision", 1}}});
    };
    r.materializeTrackDurations = [this](const base::Context&) { return figure("durations", 10); };
    r.materializeEntityPlayCounts = [this](const base::Context&) {
      return figure("play-counts", 11);
    };
    // The cutoff is checked through the recorded name: any other time is stored as
    // "prune-albums-wrong-cutoff" and the comparison of the whole call sequence then fails. The
    // log line adds the search index rows and the derived index rows together, so 3 and 4 are
    // printed as 7.
    r.pruneTracklessMusicAlbumGhostsBefore = [this](const base::Context&, base::Time t) {
      return answer(t.Unix() == 1700000000 ? "prune-albums" : "prune-albums-wrong-cutoff",
                    PruneCounts{1, 2, 3, 4});
    };
    r.pruneOrphanMusicArtistsBefore = [this](const base::Context&, base::Time) {
      return answer("prune-artists", PruneCounts{2, 0, 1, 1});
    };
    // Nothing is pruned although the other counts are 9. The expected log has no label line, which
    // shows that the line depends on the pruned count alone and not on the rows beside it.
    r.pruneOrphanMusicLabelsBefore = [this](const base::Context&, base::Time) {
      return answer("prune-labels", PruneCounts{0, 9, 9, 9});
    };
    // The journal has its own cutoff, taken from the run's cutoff and not from the clock: 90 days
    // are 7776000 seconds, so the expected time is 1700000000 - 7776000 = 1692224000. A different
    // time changes the recorded name and breaks the expected sequence.
    r.pruneMusicRepairJournalBefore = [this](const base::Context&, base::Time t) {
      // Ninety days before the start.
      return answer(t.Unix() == 1700000000 - 90 * 86400 ? "prune-journal" : "prune-journal-wrong",
                    int64_t{6});
    };

    // Two stages, ascending by version, with only the second one re-applying identity. The
    // identity flag is also what backfillMetadataJobs below uses to tell them apart.
    r.musicMetadataBackfillStages = [] {
      return std::vector<MetadataBackfillStage>{{10, {"mp3", "flac"}, false}, {11, {"flac"}, true}};
    };
    r.metadataBackfillStageComplete = [this](const base::Context&,
                                             const MetadataBackfillStage& s) -> base::Result<bool> {
      calls.push_back(fmt::format("stage-complete?v{}", s.version));
      if (fail) return fail;
      // Reports the stage as not done, so a run without errors takes each stage through backfill,
      // promotion and marking.
      return false;
    };
    r.backfillMetadataJobs = [this](const base::Context&,
                                    const MetadataBackfillStage& s) -> base::Result<int64_t> {
      calls.push_back(fmt::format("stage-backfill:v{}", s.version));
      if (fail) return fail;
      // Stage v10 queues five jobs and stage v11 none. This gives one run both outcomes: v10 is
      // followed by an invalidation and a "queued 5" line, v11 by neither, and both are still
      // promoted and marked.
      return s.identity ? int64_t{0} : int64_t{5};
    };
    r.promoteMetadataValidationJobs =
        [this](const base::Context&, const MetadataBackfillStage& s) -> base::Result<int64_t> {
      calls.push_back(fmt::format("stage-promote:v{}", s.version));
      if (fail) return fail;
      return int64_t{0};
    };
    r.markMetadataBackfillStageComplete = [this](const base::Context&,
                                                 const MetadataBackfillStage& s) {
      calls.push_back(fmt::format("stage-mark:v{}", s.version));
      return fail;
    };

    context_.getSetting = [this](const base::Context&,
                                 std::string_view key) -> base::Result<std::string> {
      calls.push_back("get:" + std::string(key));
      if (fail) return fail;
      return marker;
    };
    context_.setSetting = [this](const base::Context&, std::string_view key,
                                 std::string_view value) {
      // Key and value are recorded together, so a test can tell that the marker was written and
      // with which version.
      calls.push_back("set:" + std::string(key) + "=" + std::string(value));
      return fail;
    };
    // The parameter named ids hides the method of the same name inside this function. The error
    // returned is enqueueErr, so fail does not reach the queue.
    context_.enqueueEnrichJobs = [this](const base::Context&, const std::vector<std::string>& ids,
                                        bool force) {
      calls.push_back("enqueue:" + joined(ids) + (force ? ":forced" : ""));
      return enqueueErr;
    };

    // The hooks from here on return nothing and cannot fail. Their place in calls is what shows
    // which step triggered them.
    context_.invalidateMetadataFinalization = [this] { calls.push_back("invalidate"); };
    context_.wakeImportWorkers = [this] { calls.push_back("wake-workers"); };
    context_.wakeScheduledTask = [this](std::string_view id) {
      calls.push_back("wake-task:" + std::string(id));
    };
    context_.finalizeMetadataPassIfIdle = [this](const base::Context&, std::string_view mode) {
      calls.push_back("finalize:" + std::string(mode));
    };
    // Reads the field on each poll and is not recorded, so however often the wait asks, the call
    // sequence stays the same.
    context_.scanActive = [this] { return scanActive; };
  }
  // The context's functions hold this fake.
  FakeOps(const FakeOps&) = delete;
  FakeOps& operator=(const FakeOps&) = delete;

  // The maintenance runs on the fake's context.
  operator const StartupMaintenanceContext&() const { return context_; }

 private:
  // Handed out by reference through the conversion operator, which lets a test pass the fake
  // itself where a context is expected. Because its functions refer back to the fake, it must not
  // be used after the fake is gone.
  StartupMaintenanceContext context_;
};

// A fixed time keeps the runs repeatable. The album and journal prunes of the fake compare against
// the same number, so changing it here means changing it there.
const base::Time kCutoff = base::Time::FromUnix(1700000000);

TEST(StartupMaintenance, OrderFollowUpsAndReportLines) {
  FakeOps ops;
  LogCapture log;
  StartupMaintenanceReport report =
      RunStartupMaintenance(base::Context::Background(), ops, kCutoff);
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_TRUE(report.failed.empty());
  // A report with both lists empty converts to an error that tests false, which is how the
  // scheduled task reads a run in which every step ran.
  EXPECT_FALSE(StartupMaintenanceWarning(report));

  // Follow-ups come straight after the step that caused them. A replay is queued before the
  // finalisation is invalidated, and the editorial marker is written after the texts are applied,
  // so an interrupted run applies them again instead of skipping them. Artist collaborations are
  // built after the prunes, and the workers are woken and the music pass finalised at the very
  // end.
  const std::vector<std::string> wantCalls = {
      "rollups",
      "engine",
      "invalidate",
      "tv-parent",
      "enqueue:e1,e2:forced",
      "invalidate",
      "tv-order",
      "invalidate",
      "imdb-characters",
      "invalidate",
      "tv-titles",
      "enqueue:ep1:forced",
      "invalidate",
      "wake-workers",
      "mb-invalid",
      "enqueue:m1:forced",
      "invalidate",
      "wake-workers",
      "presentation",
      "genres",
      "invalidate",
      "get:music_genre_editorial_version",
      "editorial",
      "invalidate",
      "set:music_genre_editorial_version=1",
      "fingerprint-identity",
      "fingerprint-backfill",
      "wake-workers",
      "artwork-migration:artwork_materialization_migration_v1",
      "wake-task:metadata_refresh",
      "orphan-evidence",
      "artist-mappings",
      "artist-guard",
      "invalidate",
      "track-tags",
      "composite",
      "soulseek",
      "stale-edges",
      "missing-edges",
      "album-names",
      "split-studio",
      "invalidate",
      "durations",
      "play-counts",
      "prune-albums",
      "prune-artists",
      "prune-labels",
      "collaborations",
      "prune-journal",
      "stage-complete?v10",
      "stage-backfill:v10",
      "invalidate",
      "stage-promote:v10",
      "stage-mark:v10",
      "stage-complete?v11",
      "stage-backfill:v11",
      "stage-promote:v11",
      "stage-mark:v11",
      "wake-workers",
      "finalize:music",
  };
  EXPECT_EQ(ops.calls, wantCalls);

  // Not every call has a line: the rollups, the presentation rebuild, the label prune and stage
  // v11 are silent here. Some numbers are derived by the steps: the 6 orphaned evidence rows are 1
  // + 2 + 3, and the 7 index rows of the album prune are 3 + 4.
  const std::vector<std::string> wantLines = {
      "enrichment engine v6: force-queued 4 incomplete content entity(s), reset 2 stale not-found "
      "verdict(s)",
      "removed 2 parent-series identifier(s) and 1 derived identity claim(s) from 2 TV episode(s)",
      "reconciled TV episode ordering: 1 identity correction(s), 2 false identity removal(s), 3 "
      "review item(s), 4 replay(s)",
      "stamped 7 IMDb character name(s) onto 2 of 9 identified video title(s)",
      "rebuilt TV episode titles: 1 canonical promotion(s), 2 cleaned scan title(s), 3 "
      "technical-only title removal(s)",
      "removed 3 malformed MusicBrainz identifier(s) and 4 derived identity claim(s) from 1 "
      "entity(s)",
      "normalized 5 tag-derived genre(s): 3 edge(s) re-pointed, 2 canonical genre(s) created, 1 "
      "shell(s) removed, 4 subgenre edge(s) built",
      "applied Orvane editorial to 187 genre(s)",
      "identified 2 duplicate music track(s) from local fingerprints; skipped 1 conflicting "
      "fingerprint group(s)",
      "queued 6 unidentified music track(s) for bounded fpcalc fingerprinting",
      "queued 7 legacy artwork materialization job(s)",
      "removed 6 orphaned evidence row(s): 1 streams, 2 chapters, 3 enrichment",
      "repaired 8 embedded MusicBrainz artist identity mapping(s)",
      "removed 2 mismatched artist identity row(s) and scrubbed 3 album credit(s)",
      "repaired MusicBrainz track tag identity for 1 file(s), 2 track(s), 3 recording claim(s), "
      "and 4 release-track claim(s)",
      "decomposed 2 composite artist credit(s) into 3 real artist(s), removing 1 unidentifiable "
      "entity(s)",
      "re-pointed 2 Soulseek music credit(s), including 1 honest unknown-artist fallback(s); 1 "
      "relationship(s) remain unresolved",
      "Soulseek credit receipt: relationship=r1 entity=e9 type=music.track name=\"Song \\\"A\\\"\" "
      "from=a1 to=[X Y]",
      "removed 3 stale album->track edge(s) across 2 album(s)",
      "restored 4 source-backed album->track edge(s) across 1 album(s)",
      "normalized 5 album canonical name(s) (source markers, folder-year debris)",
      "reconciled 1 split studio album group(s): 2 duplicate album row(s) and 3 duplicate track "
      "row(s) merged, 4 track edge(s) re-pointed, 1 ambiguous group(s) skipped",
      "split studio album reconcile: skipped 1 group(s): trackno_collision",
      "materialized durationSec onto 10 track(s)",
      "materialized playCount onto 11 entity payload(s)",
      "pruned 1 trackless music album ghost(s), 2 detached evidence row(s), and 7 derived index "
      "row(s)",
      "pruned 2 orphan music artist(s), 0 detached evidence row(s), and 2 derived index row(s)",
      "materialized 4 artist collaboration edge(s) from 2 shared-credit pair(s)",
      "removed 6 music repair journal row(s) older than 90 days",
      "queued 5 metadata validation job(s) for pipeline v10",
  };
  EXPECT_EQ(log.lines(), wantLines);
}

TEST(StartupMaintenance, CancelledContextRunsEveryStepToItsErrorLine) {
  FakeOps ops;
  auto cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  // The fakes do not examine the context they are given, so the cancellation error has to be
  // injected as their answer as well.
  ops.fail = cc.ctx.Err();
  ops.scanActive = true;  // the wait gives up at once on the ended context
  LogCapture log;
  RunStartupMaintenance(cc.ctx, ops, kCutoff);

  const std::string e = "context canceled";
  // One line per failing step, which shows that an error does not stop the sequence. When its
  // completion check fails, stage v10 is given up with a marker line, and v11 is still tried.
  const std::vector<std::string> wantLines = {
      "watched rollup rebuild: " + e,
      "enrichment engine replay v6: " + e,
      "TV episode parent identity repair: " + e,
      "TV episode IMDb order repair: " + e,
      "IMDb principal character backfill: " + e,
      "TV episode title projection repair: " + e,
      "invalid MusicBrainz identity repair: " + e,
      "music genre normalization: " + e,
      "genre editorial application: " + e,
      "music fingerprint identity propagation: " + e,
      "unidentified music fingerprint backfill: " + e,
      "legacy artwork materialization migration: " + e,
      "orphaned evidence repair: " + e,
      "music artist identity repair: " + e,
      "music artist identity name guard repair: " + e,
      "MusicBrainz track tag identity repair: " + e,
      "verified composite artist split: " + e,
      "folder-derived music artist credit repair: " + e,
      "stale music album edge repair: " + e,
      "missing music album edge repair: " + e,
      "album canonical name normalization: " + e,
      "split studio album reconcile: " + e,
      "track duration materialization: " + e,
      "entity play count materialization: " + e,
      "trackless music album prune: " + e,
      "orphan music artist prune: " + e,
      "orphan music label prune: " + e,
      "music artist collaboration materialization: " + e,
      "music repair journal prune: " + e,
      "music metadata backfill marker v10: " + e,
      "music metadata backfill marker v11: " + e,
  };
  EXPECT_EQ(log.lines(), wantLines);
  // No follow-up of a failed step; the closing wake-up and finalisation
  // still run, and the editorial marker is never written.
  auto count = [&](const std::string& call) {
    return std::count(ops.calls.begin(), ops.calls.end(), call);
  };
  EXPECT_EQ(count("invalidate"), 0);
  // The run without errors wakes the workers four times: after the episode titles, after the
  // MusicBrainz repair, after the fingerprint backfill and at the end. Here only the closing one
  // is left.
  EXPECT_EQ(count("wake-workers"), 1);
  EXPECT_EQ(ops.calls.back(), "finalize:music");
  EXPECT_EQ(count("set:music_genre_editorial_version=1"), 0);
  // A stage whose completion state cannot be read is not backfilled, so an unreadable marker does
  // not queue jobs.
  EXPECT_EQ(count("stage-backfill:v10"), 0);
}

TEST(StartupMaintenance, ReplaysWithoutIdentifiersAndFailedReplays) {
  {
    SCOPED_TRACE("work reported without identifiers");
    FakeOps ops;
    ops.emptyIds = true;
    ops.marker = "1";  // editorial already applied: the step does nothing
    LogCapture log;
    RunStartupMaintenance(base::Context::Background(), ops, kCutoff);
    // Returns n recorded calls beginning with the first occurrence of step, which checks the
    // follow-ups of one step without spelling out the whole sequence.
    auto from = [&](const std::string& step, std::size_t n) {
      auto it = std::find(ops.calls.begin(), ops.calls.end(), step);
      EXPECT_NE(it, ops.calls.end()) << step;
      return std::vector<std::string>(it, it + static_cast<long>(n));
    };
    // The repair still counts 2 identifiers and 1 claim. The forced replay is requested even with
    // an empty list, and the finalisation is invalidated because of the counts.
    EXPECT_EQ(from("tv-parent", 3),
              (std::vector<std::string>{"tv-parent", "enqueue::forced", "invalidate"}));
    // The title repair behaves differently from its neighbours: without episode identifiers there
    // is neither an invalidation nor a wake-up, and the next call is already the following step.
    EXPECT_EQ(from("tv-titles", 3),
              (std::vector<std::string>{"tv-titles", "enqueue::forced", "mb-invalid"}));
    // As with the parent repair, the counts are enough for the invalidation, and here also for
    // waking the workers.
    EXPECT_EQ(from("mb-invalid", 4), (std::vector<std::string>{"mb-invalid", "enqueue::forced",
                                                               "invalidate", "wake-workers"}));
    // With the stored marker equal to the current editorial version, reading the setting is the
    // whole step: no texts are applied and no marker is written.
    EXPECT_EQ(
        from("get:music_genre_editorial_version", 2),
        (std::vector<std::string>{"get:music_genre_editorial_version", "fingerprint-identity"}));
  }
  {
    SCOPED_TRACE("failed replays");
    FakeOps ops;
    // Only the queue fails in this case. The repairs themselves succeed, so their result lines are
    // logged as well as the replay errors.
    ops.enqueueErr = base::Error::New("queue locked");
    LogCapture log;
    RunStartupMaintenance(base::Context::Background(), ops, kCutoff);
    auto lines = log.lines();
    for (const char* line :
         {"TV episode identity replay: queue locked", "TV episode title replay: queue locked",
          "invalid MusicBrainz identity replay: queue locked"}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    auto it = std::find(ops.calls.begin(), ops.calls.end(), "tv-parent");
    ASSERT_NE(it, ops.calls.end());
    // Counting from "tv-parent", the next call is the failed enqueue and the one after it is
    // already the next step.
    EXPECT_EQ(*(it + 2), "tv-order");  // no invalidation after the failed replay
  }
}

TEST(StartupMaintenance, ReportsSkippedAndFailedSteps) {
  const base::Error locked = base::Error::New("queue locked");
  FakeOps ops;
  // The error decides the list: the three steps answering kErrNotAvailable are reported as
  // skipped, while "disk full" makes the durations a failed step.
  ops.stepErrs = {{"presentation", kErrNotAvailable},
                  {"genres", kErrNotAvailable},
                  {"editorial", kErrNotAvailable},
                  {"durations", base::Error::New("disk full")}};
  ops.partial = 3;          // the durations wrote three tracks before they failed
  ops.enqueueErr = locked;  // the replay after the TV episode parent repair fails
  LogCapture log;
  StartupMaintenanceReport report =
      RunStartupMaintenance(base::Context::Background(), ops, kCutoff);

  // Entries use a descriptive step name that differs from the prefix of the step's log line, and
  // they keep the order in which the steps run.
  EXPECT_EQ(report.skipped, (std::vector<std::string>{
                                "rebuild provider presentation: not available in this build",
                                "normalize music genres: not available in this build",
                                "apply editorial genre descriptions: not available in this build",
                            }));
  // The same enqueueErr answers all three replays, so one broken queue gives three failed steps.
  // Their entries carry the replay's own prefix after the step name, while the durations entry has
  // just the bare error.
  EXPECT_EQ(report.failed,
            (std::vector<std::string>{
                "repair TV episode parent identifiers: TV episode identity replay: queue locked",
                "repair TV episode titles: TV episode title replay: queue locked",
                "repair invalid MusicBrainz identities: invalid MusicBrainz identity replay: "
                "queue locked",
                "materialize track durations: disk full",
            }));
  // The step that could not run wrote no marker on its behalf.
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "set:music_genre_editorial_version=1"),
            0);
  // What the failed durations committed is said before their error.
  const std::vector<std::string> lines = log.lines();
  // A failing figure logs two lines, first the count of what stayed committed and then the error.
  // The test looks for the first and requires the second to follow it directly.
  auto wrote = std::find(lines.begin(), lines.end(), "materialized durationSec onto 3 track(s)");
  ASSERT_NE(wrote, lines.end());
  ASSERT_NE(wrote + 1, lines.end());
  EXPECT_EQ(*(wrote + 1), "track duration materialization: disk full");

  base::Error warning = StartupMaintenanceWarning(report);
  EXPECT_TRUE(warning.Is(kErrScheduledTaskWarning));
  // rfind with start position 0 can match only at the beginning of the message, so a result of 0
  // means the message starts with this text. The counts 3 and 4 are the sizes of the two lists,
  // and the entries follow with the skipped ones first.
  EXPECT_EQ(warning.message().rfind("startup maintenance: 3 step(s) skipped, 4 failed: rebuild "
                                    "provider presentation: not available in this build; ",
                                    0),
            0u)
      << warning.message();

  // A failed metadata backfill stage counts as a failed step.
  FakeOps stages;
  auto cc = base::WithCancel(base::Context::Background());
  cc.cancel();
  stages.fail = cc.ctx.Err();
  stages.scanActive = std::nullopt;
  LogCapture quiet;
  report = RunStartupMaintenance(cc.ctx, stages, kCutoff);
  // A cancelled step counts as failed, not as skipped: only kErrNotAvailable puts a step in the
  // skipped list.
  EXPECT_TRUE(report.skipped.empty());
  ASSERT_FALSE(report.failed.empty());
  // The stages share one entry in the report. Each of the two stages failed with "context
  // canceled", and their errors are joined with a newline, which is why the text appears twice.
  EXPECT_EQ(report.failed.back(),
            "run the metadata backfill stages: context canceled\ncontext canceled");
}

// The Server's operations over a real catalogue: the music mode's backfill
// stages run and are marked done, and the steps this build lacks are
// reported as skipped rather than passed over in silence.
TEST(StartupMaintenance, StoreOperationsRunTheMusicStages) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const genres::MusicGenreTaxonomy taxonomy;
  // Both datasets are null, and of the follow-ups only the genre taxonomy is given. Without a
  // scanActive hook the context reports no scan hub, so the run does not wait.
  const StartupMaintenanceContext mc = StoreStartupMaintenanceContext(
      **store, nullptr, nullptr, MaintenanceFollowUps{.genreTaxonomy = taxonomy.lookups()});
  const base::Context ctx = base::Context::Background();

  std::vector<MetadataBackfillStage> stages = mc.repairs.musicMetadataBackfillStages();
  const std::vector<mode::music::MetadataBackfillStage> want =
      mode::music::MetadataBackfillStages();
  // Without this check an empty stage list would let the loops below pass without testing
  // anything.
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(stages.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(stages[i].version, want[i].pipelineVersion);
    EXPECT_EQ(stages[i].extensions, want[i].extensions);
    EXPECT_EQ(stages[i].identity, want[i].reapplyIdentity);
    // Checked before the run so that the completed state found afterwards can only come from the
    // maintenance itself.
    auto done = mc.repairs.metadataBackfillStageComplete(ctx, stages[i]);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_FALSE(*done);
  }

  LogCapture log;
  StartupMaintenanceReport report = RunStartupMaintenance(ctx, mc, kCutoff);
  // The catalogue holds no files, so the stages have nothing to queue, yet they are marked
  // complete all the same.
  for (const auto& stage : stages) {
    auto done = mc.repairs.metadataBackfillStageComplete(ctx, stage);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done) << "v" << stage.version;
  }
  EXPECT_TRUE(report.failed.empty()) << fmt::format("{}", fmt::join(report.failed, "\n"));
  // Skipped are only the steps whose subsystem this build lacks: the
  // provider presentation (no hook given here). The music repairs, the
  // genre normalisation (given the taxonomy), the editorial genre texts and
  // the fingerprint steps run (without a dataset the ones that need it
  // change nothing).
  EXPECT_EQ(report.skipped, (std::vector<std::string>{
                                "rebuild provider presentation: not available in this build",
                            }));
  // One skipped step is enough for a warning, even though nothing failed.
  EXPECT_TRUE(StartupMaintenanceWarning(report).Is(kErrScheduledTaskWarning));
  (void)(*store)->Close();
}

// The editorial genre texts over a real catalogue, once per editorial
// version: a catalogue without genres is marked all the same, a marked one
// is not written again, and a start with the marker unset writes the texts
// of the genres there are, and the next start none.
TEST(StartupMaintenance, StoreOperationsApplyTheEditorialGenreTextsOnce) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const base::Context ctx = base::Context::Background();
  const auto texts = genres::genreEditorialTexts();
  ASSERT_FALSE(texts.empty());
  // Node name and text come from the built-in table, so the test keeps working when the editorial
  // texts are reworded.
  const std::string node(texts.front().node);
  const std::string text(texts.front().text);
  // Captured by reference in the follow-up below, so it is declared before the context that calls
  // it.
  int invalidations = 0;
  MaintenanceFollowUps followUps;
  followUps.invalidateMetadataFinalization = [&] { ++invalidations; };
  // No genre taxonomy is passed, so the genre normalisation answers kErrNotAvailable and leaves
  // the hand-made genres of this test alone. Changes to their descriptions then come from the
  // editorial step.
  const StartupMaintenanceContext mc =
      StoreStartupMaintenanceContext(**store, nullptr, nullptr, std::move(followUps));
  // Tells three cases apart: "<no row>" when nothing matches, "NULL" for a null first column, and
  // otherwise the column's text. A missing row is therefore a value to compare and not a test
  // failure.
  auto query = [&](const std::string& q) {
    std::string out = "<no row>";
    base::Error err =
        (*store)->DB().QueryRow(ctx, q, {}, [&](const base::sqlite::Row& row) {
          out = row.IsNull(0) ? "NULL" : row.Text(0);
          return base::Error();
        });
    EXPECT_TRUE(!err || base::Is(err, base::sqlite::kErrNoRows)) << err.message();
    return out;
  };
  // ASSERT_TRUE returns from this lambda only, so a failing statement is reported and the calling
  // test goes on.
  auto exec = [&](const std::string& q, const base::sqlite::Args& args = {}) {
    auto res = (*store)->DB().Exec(ctx, q, args);
    ASSERT_TRUE(res) << res.error().message() << "\n" << q;
  };
  auto marker = [&] {
    return query("SELECT value FROM settings WHERE key='music_genre_editorial_version'");
  };
  // Includes the number of genres, so the count returned by start() is 1 only if exactly one genre
  // was changed.
  const std::string applied = "applied Orvane editorial to 1 genre(s)";
  // One server start: runs the complete maintenance and answers how often the editorial line was
  // logged. It also requires that the editorial step was not reported as skipped, since a skipped
  // step would log no such line either and look like a start with nothing to do.
  auto start = [&] {
    LogCapture log;
    StartupMaintenanceReport report = RunStartupMaintenance(ctx, mc, kCutoff);
    for (const auto& step : report.skipped) {
      EXPECT_EQ(step.find("editorial"), std::string::npos) << step;
    }
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), applied);
  };

  // No genre entities yet: nothing written, the marker set.
  EXPECT_EQ(start(), 0);
  // The marker records that this version was applied, not that a genre changed. This is what makes
  // the next start pass over genres created in the meantime.
  EXPECT_EQ(marker(), "1");

  // Marked: a genre created since keeps its empty description.
  exec(
      "INSERT INTO entities(id,type,canonical_name,mode_id,attrs,created_at,updated_at) VALUES "
      "('g1','music.genre',?,'music','{}','t','t'),"
      "('g2','music.genre','Not An Editorial Key','music','{}','t','t'),"
      "('a1','music.artist',?,'music','{}','t','t')",
      {node, node});
  // The rows cover three cases: g1 is a genre named by an editorial key, g2 a genre with an
  // unknown name, and a1 an artist with the same name as g1, which shows later whether the entity
  // type is respected.
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(query("SELECT COALESCE(description,'') FROM entities WHERE id='g1'"), "");

  // Another editorial version: the genre named by a key takes its text,
  // nothing else is touched, and the finalisation is due again.
  exec("UPDATE settings SET value='0' WHERE key='music_genre_editorial_version'");
  // Other steps call the same hook, so the test compares with the count before this start instead
  // of expecting a fixed total.
  const int before = invalidations;
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(marker(), "1");
  EXPECT_GT(invalidations, before);
  EXPECT_EQ(query("SELECT description FROM entities WHERE id='g1'"), text);
  EXPECT_EQ(query("SELECT COALESCE(description,'') FROM entities WHERE id IN ('g2','a1') "
                  "GROUP BY description"),
            "");

  // The next start writes none: an owner's own text stays.
  exec("UPDATE entities SET description='mine', updated_at='t' WHERE id='g1'");
  // The previous start set the marker back to 1, so the step stops after reading it and does not
  // overwrite the edited description.
  EXPECT_EQ(start(), 0);
  // Joins both columns in one comparison: "mine" followed by "t" means that neither the
  // description nor the update time was touched.
  EXPECT_EQ(query("SELECT description || updated_at FROM entities WHERE id='g1'"), "minet");
  (void)(*store)->Close();
}

// The Server's operations write the materialised durations and play counts
// of a real catalogue as tasks of the metadata writes they are given.
TEST(StartupMaintenance, StoreOperationsMaterializeDurationsAndPlayCounts) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const base::Context ctx = base::Context::Background();
  // Builds the smallest input for both figures: track t1 is linked to file f1, whose audio stream
  // lasts 2500 ms, and it has one play event. The statements depend on their order, since the file
  // names the library and the link names both file and track.
  for (const char* q :
       {"INSERT INTO libraries(id,name,mode_id,library_type,created_at,updated_at) "
        "VALUES('lib','Music','music','music','t','t')",
        "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
        "VALUES('t1','music.track','T1','{}','t','t')",
        "INSERT INTO files(id,library_id,uri,path,scan_status) "
        "VALUES('f1','lib','file:///f1','/f1','scanned')",
        "INSERT INTO file_entities(file_id,entity_id,role) VALUES('f1','t1','')",
        "INSERT INTO file_streams(id,file_id,stream_index,stream_type,duration_ms) "
        "VALUES('s1','f1',0,'audio',2500)",
        "INSERT INTO play_events(id,entity_id,event_type,created_at) VALUES('p1','t1','play','t')",
        // A payload that lost its count.
        R"(UPDATE entities SET attrs='{}' WHERE id='t1')"}) {
    auto res = (*store)->DB().Exec(ctx, q);
    ASSERT_TRUE(res) << res.error().message() << "\n" << q;
  }
  // The follow-ups keep a plain pointer to this object and do not own it, so it is declared before
  // the context and lives until the end of the test.
  graph::MetadataWriteBatcher writes(store->get(), ctx);
  MaintenanceFollowUps followUps;
  followUps.metadataWrites = &writes;
  const StartupMaintenanceContext mc =
      StoreStartupMaintenanceContext(**store, nullptr, nullptr, std::move(followUps));

  // The two repairs are called directly and not through a full run, so the batch count below
  // belongs to them alone.
  graph::EntityChunkWriteRun durations = mc.repairs.materializeTrackDurations(ctx);
  ASSERT_FALSE(durations.err) << durations.err.message();
  EXPECT_EQ(durations.changed, 1);
  graph::EntityChunkWriteRun plays = mc.repairs.materializeEntityPlayCounts(ctx);
  ASSERT_FALSE(plays.err) << plays.err.message();
  EXPECT_EQ(plays.changed, 1);
  // One batch for each figure: the durations and the play counts are written as separate tasks.
  EXPECT_EQ(writes.Batches(), 2);
  std::string attrs;
  ASSERT_FALSE((*store)->DB().QueryRow(ctx, "SELECT attrs FROM entities WHERE id='t1'", {},
                                       [&](const base::sqlite::Row& row) {
                                         attrs = row.Text(0);
                                         return base::Error();
                                       }));
  // 2500 ms become 2.5 seconds, and one play event becomes a count of 1. The whole payload is
  // compared as text, so an additional key or another key order would fail as well.
  EXPECT_EQ(attrs, R"({"durationSec":2.5,"playCount":1})");

  // Nothing left to write: no batch.
  durations = mc.repairs.materializeTrackDurations(ctx);
  plays = mc.repairs.materializeEntityPlayCounts(ctx);
  ASSERT_FALSE(durations.err || plays.err);
  EXPECT_EQ(durations.changed + plays.changed, 0);
  // Still the two batches from before: a repair that finds the payload up to date submits no
  // write, so repeated starts cost no write transaction here.
  EXPECT_EQ(writes.Batches(), 2);
  (void)(*store)->Close();
}

// The Server's genre normalisation on the real taxonomy: a tag's "Rock;
// Pop" splits onto the nodes "Pop/Rock" and "Pop", "Seen Live" is deleted,
// an unknown "Kizomba" is kept, and "Pop" is linked to its parent.
TEST(StartupMaintenance, StoreOperationsNormalizeGenresOntoTheTaxonomy) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const base::Context ctx = base::Context::Background();
  auto exec = [&](const std::string& q) {
    auto res = (*store)->DB().Exec(ctx, q);
    ASSERT_TRUE(res) << res.error().message() << "\n" << q;
  };
  exec(
      "INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
      "VALUES('al1','music.album','First','{}','t','t')");
  // Doubled braces are fmt's escape for a literal brace, so '{{}}' reaches SQLite as the empty
  // JSON object.
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    exec(
        fmt::format("INSERT INTO entities(id,type,canonical_name,attrs,created_at,updated_at) "
                    "VALUES('{0}','music.track','{0}','{{}}','t','t')",
                    t));
  }
  // Maps a genre's id to its name and to the entities tagged with it. The edges below run from the
  // tagged entity to the genre and get ids such as "g01-t1".
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> tagged = {
      {"g01", {"Rock; Pop", {"t1", "t2", "al1"}}},
      {"g02", {"Pop", {"t3"}}},
      {"g03", {"Seen Live", {"t4"}}},
      {"g04", {"Kizomba", {"t5"}}},
  };
  for (const auto& [id, genre] : tagged) {
    exec(
        fmt::format("INSERT INTO entities(id,type,canonical_name,sort_name,mode_id,attrs,"
                    "created_at,updated_at) VALUES('{0}','music.genre','{1}','{1}','music','{{}}',"
                    "'t','t')",
                    id, genre.first));
    for (const std::string& from : genre.second) {
      exec(
          fmt::format("INSERT INTO relationships(id,from_entity_id,to_entity_id,rel_type,role,"
                      "source,created_at) VALUES('{0}-{1}','{1}','{0}','music.genre','','scan',"
                      "'t')",
                      id, from));
    }
  }
  const genres::MusicGenreTaxonomy taxonomy;
  graph::MetadataWriteBatcher writes(store->get(), ctx);
  const StartupMaintenanceContext mc = StoreStartupMaintenanceContext(
      **store, nullptr, nullptr,
      MaintenanceFollowUps{.metadataWrites = &writes, .genreTaxonomy = taxonomy.lookups()});

  auto first = mc.repairs.normalizeMusicGenres(ctx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(first->normalized, 0);
  // The left join also returns genres that no entity points to. Since got[...] creates the entry
  // before the null check, an emptied genre left behind would appear as a key with an empty set
  // and fail the comparison, which is how the removal of "Rock; Pop" and "Seen Live" is verified.
  std::map<std::string, std::set<std::string>> got;
  ASSERT_FALSE((*store)->DB().Query(
      ctx,
      "SELECT g.canonical_name,r.from_entity_id FROM entities g LEFT JOIN relationships r ON "
      "r.to_entity_id=g.id AND r.rel_type='music.genre' WHERE g.type='music.genre'",
      {}, [&](const base::sqlite::Row& r) {
        auto& sources = got[r.Text(0)];
        if (!r.IsNull(1)) sources.insert(r.Text(1));
        return base::Error();
      }));
  // The three sources of "Rock; Pop" now point to both nodes. "Pop" had t3 already, so it ends
  // with four sources, and t4 is gone because its only genre was deleted.
  EXPECT_EQ(got, (std::map<std::string, std::set<std::string>>{
                     {"Pop/Rock", {"t1", "t2", "al1"}},
                     {"Pop", {"t1", "t2", "t3", "al1"}},
                     {"Kizomba", {"t5"}},
                 }));
  std::vector<std::string> parents;
  ASSERT_FALSE((*store)->DB().Query(
      ctx,
      "SELECT c.canonical_name||'>'||p.canonical_name FROM relationships r JOIN entities c ON "
      "c.id=r.from_entity_id JOIN entities p ON p.id=r.to_entity_id WHERE "
      "r.rel_type='music.subgenre_of' ORDER BY 1",
      {}, [&](const base::sqlite::Row& r) {
        parents.push_back(r.Text(0));
        return base::Error();
      }));
  // The query lists every subgenre edge, so this also says that "Kizomba" was not given a parent.
  EXPECT_EQ(parents, (std::vector<std::string>{"Pop>Pop/Rock"}));

  auto second = mc.repairs.normalizeMusicGenres(ctx);
  ASSERT_TRUE(second) << second.error().message();
  // A second pass over the result changes nothing, which the maintenance relies on because it runs
  // this step again at later starts.
  EXPECT_EQ(second->normalized + second->created + second->repointed + second->subgenreEdges, 0);
  (void)(*store)->Close();
}

// With the pipeline's rebuild given, the maintenance runs it instead of
// reporting it skipped: its error is reported as failed, logged once.
TEST(StartupMaintenance, StoreOperationsRunTheGivenPresentationRebuild) {
  testing::TempDir dir;
  auto store = graph::OpenTestStore((dir.path() / "library.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const base::Context ctx = base::Context::Background();
  // Both cases use the same store, so the second one runs over a catalogue that has already been
  // maintained. The other steps must therefore succeed on a repeated run for the expected failures
  // to match.
  const struct {
    std::string name;
    base::Error err;
    std::vector<std::string> wantFailed;
  } cases[] = {
      {"rebuild ran", {}, {}},
      {"rebuild failed",
       base::Error::New("enrichment registry unavailable"),
       {"rebuild provider presentation: enrichment registry unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    MaintenanceFollowUps followUps;
    followUps.runProviderPresentationRebuild = [&](const base::Context&) {
      ++calls;
      return c.err;
    };
    const StartupMaintenanceContext mc =
        StoreStartupMaintenanceContext(**store, nullptr, nullptr, std::move(followUps));
    LogCapture log;
    StartupMaintenanceReport report = RunStartupMaintenance(ctx, mc, kCutoff);
    // The hook replaces the "not available" answer and is called once per run, whether or not it
    // fails.
    EXPECT_EQ(calls, 1);
    for (const std::string& skipped : report.skipped) {
      EXPECT_EQ(skipped.rfind("rebuild provider presentation", 0), std::string::npos) << skipped;
    }
    EXPECT_EQ(report.failed, c.wantFailed);
    const std::vector<std::string> lines = log.lines();
    // The hook in this test logs nothing itself, so the single line in the failing case comes from
    // the maintenance. Zero lines are expected when the rebuild succeeds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "provider presentation rebuild: enrichment registry unavailable"),
              c.err ? 1 : 0);
  }
  (void)(*store)->Close();
}

TEST(StartupMaintenance, PreScanRepair) {
  FakeOps ops;
  {
    LogCapture log;
    RunPreScanStartupMaintenance(base::Context::Background(), ops);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"canonicalized SMB file identity: 2 collision group(s), 3 "
                                        "redundant file row(s), 1 URI update(s), 1 entity "
                                        "merge(s)"}));
    // A repair that changed identities makes the metadata finalisation due again. No workers are
    // woken here, since this repair runs before they start.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"smb", "invalidate"}));
  }
  ops.calls.clear();
  // The same fake is used again with its calls cleared: the error is logged under the step's own
  // prefix, and the invalidation is left out.
  ops.fail = base::Error::New("locked");
  LogCapture log;
  RunPreScanStartupMaintenance(base::Context::Background(), ops);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"SMB Unicode file identity repair: locked"}));
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"smb"}));
}

TEST(StartupMaintenance, WaitForIdleScans) {
  FakeOps ops;
  ops.scanActive = true;
  {
    LogCapture log;
    // The scan stays active throughout, so the wait polls every 5 ms and gives up at the 30 ms
    // limit. The limit appears in the logged line.
    WaitForScanIdleBeforeStartupMaintenance(base::Context::Background(), ops,
                                            std::chrono::milliseconds(30),
                                            std::chrono::milliseconds(5));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"startup maintenance: scan still active after 30ms; "
                                        "proceeding so catalog repairs are not deferred "
                                        "indefinitely"}));
  }
  {
    // An ended context ends the wait without the line.
    auto cc = base::WithCancel(base::Context::Background());
    cc.cancel();
    LogCapture log;
    // The scan is still active and the limit is an hour, so a prompt return can only be due to the
    // cancelled context.
    WaitForScanIdleBeforeStartupMaintenance(cc.ctx, ops, std::chrono::hours(1),
                                            std::chrono::milliseconds(5));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // No scan hub: no wait at all.
    ops.scanActive = std::nullopt;
    LogCapture log;
    // Limit and tick are both an hour, so sleeping for even one tick would stall the test. It
    // passes quickly only if the missing hub is noticed before the first sleep.
    WaitForScanIdleBeforeStartupMaintenance(base::Context::Background(), ops, std::chrono::hours(1),
                                            std::chrono::hours(1));
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace orvane::server
