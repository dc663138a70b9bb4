// The order, follow-ups and log lines of the start-up catalogue
// maintenance, and the operations over the catalogue behind its steps.
#include "server/maintenance/startup_maintenance.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/libraries/libraries.h"
#include "graph/music/album_track_edges.h"
#include "graph/music/artist_repair.h"
#include "graph/music/collaborations.h"
#include "graph/music/folder_credits.h"
#include "graph/music/identity_hygiene.h"
#include "graph/music/music.h"
#include "graph/music/music_counts.h"
#include "graph/music/orphan_prunes.h"
#include "graph/music/repair_journal.h"
#include "graph/music/split_studio.h"
#include "graph/music/title_repair.h"
#include "graph/music/track_tag_identity.h"
#include "graph/playstate/play_counts.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate.h"
#include "graph/queues/file_queues.h"
#include "graph/reports/reports.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "modes/registry.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/imdb_character_backfill.h"
#include "server/maintenance/music_repairs.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/maintenance/tv_order_repair.h"

namespace orvane::server::inline maintenance {

namespace {

// Queues the entities a repair touched for enrichment again; the error
// (its line logged) when that fails.
base::Error replay(const base::Context& ctx, StartupMaintenanceOps& ops,
                   const std::vector<std::string>& ids, std::string_view errorLine) {
  base::Error err = ops.EnqueueEnrichJobs(ctx, ids, true);
  if (err) base::Logf("{}: {}", errorLine, err);
  return base::wrap(err, errorLine);
}

base::Error runGenreEditorial(const base::Context& ctx, StartupMaintenanceOps& ops) {
  std::string marker;
  if (auto v = ops.GetSetting(ctx, kGenreEditorialMarker)) marker = *v;  // a failed read is empty
  if (marker == "1") return {};
  auto applied = ops.ApplyEditorialGenreDescriptions(ctx);
  if (!applied) {
    base::Logf("genre editorial application: {}", applied.error());
    return applied.error();
  }
  if (*applied > 0) {
    base::Logf("applied Orvane editorial to {} genre(s)", *applied);
    ops.InvalidateMetadataFinalization();
  }
  // A failed write only means the texts are applied again next start.
  (void)ops.SetSetting(ctx, kGenreEditorialMarker, "1");
  return {};
}

// Every stage in turn; the errors of the stages that failed, together.
base::Error runMetadataBackfillStages(const base::Context& ctx, StartupMaintenanceOps& ops) {
  base::Error failed;
  for (const auto& stage : ops.MusicMetadataBackfillStages()) {
    auto complete = ops.MetadataBackfillStageComplete(ctx, stage);
    if (!complete) {
      base::Logf("music metadata backfill marker v{}: {}", stage.version, complete.error());
      failed = base::joinErrors({failed, complete.error()});
      continue;
    }
    if (*complete) continue;
    auto queued = ops.BackfillMetadataJobs(ctx, stage);
    if (!queued) {
      base::Logf("music metadata backfill v{}: {}", stage.version, queued.error());
      failed = base::joinErrors({failed, queued.error()});
      continue;
    }
    if (*queued > 0) {
      base::Logf("queued {} metadata {} job(s) for pipeline v{}", *queued,
                 stage.identity ? "identity" : "validation", stage.version);
      ops.InvalidateMetadataFinalization();
    }
    if (auto promoted = ops.PromoteMetadataValidationJobs(ctx, stage); !promoted) {
      base::Logf("music validation-only promotion v{}: {}", stage.version, promoted.error());
      failed = base::joinErrors({failed, promoted.error()});
      continue;
    }
    if (auto err = ops.MarkMetadataBackfillStageComplete(ctx, stage)) {
      base::Logf("music metadata backfill marker v{}: {}", stage.version, err);
      failed = base::joinErrors({failed, err});
    }
  }
  return failed;
}

void logPrune(std::string_view what, const PruneCounts& p) {
  base::Logf("pruned {} {}, {} detached evidence row(s), and {} derived index row(s)", p.pruned,
             what, p.evidenceRows, p.searchIndexRows + p.derivedIndexRows);
}

// One named step of the start-up maintenance. Each step logs its own
// outcome and failure and returns the failure; a failed step never stops
// the ones after it.
struct MaintenanceStep {
  const char* name;
  base::Error (*run)(const base::Context& ctx, StartupMaintenanceOps& ops, base::Time cutoff);
};

// The steps, run in this order on every start.
constexpr MaintenanceStep kMaintenanceSteps[] = {
    {"rebuild watched rollups",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       base::Error err = ops.RebuildWatchedRollups(ctx);
       if (err) base::Logf("watched rollup rebuild: {}", err);
       return err;
     }},
    {"prepare the enrichment engine upgrade",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.PrepareEnrichEngineUpgrade(ctx, kEnrichEngineVersion); !r) {
         base::Logf("enrichment engine replay v{}: {}", kEnrichEngineVersion, r.error());
         return r.error();
       } else if (r->previousVersion < r->currentVersion) {
         base::Logf(
             "enrichment engine v{}: force-queued {} incomplete content entity(s), reset {} stale "
             "not-found verdict(s)",
             r->currentVersion, r->targeted, r->resetNotFound);
         if (r->targeted > 0) ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair TV episode parent identifiers",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairTVEpisodeParentExternalIDs(ctx); !r) {
         base::Logf("TV episode parent identity repair: {}", r.error());
         return r.error();
       } else if (r->identifiers > 0) {
         base::Logf(
             "removed {} parent-series identifier(s) and {} derived identity claim(s) from {} TV "
             "episode(s)",
             r->identifiers, r->claims, r->entityIds.size());
         auto err = replay(ctx, ops, r->entityIds, "TV episode identity replay");
         if (!err) ops.InvalidateMetadataFinalization();
         return err;
       }
       return {};
     }},
    {"repair TV episode IMDb ordering",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairTVEpisodeIMDbOrdering(ctx); !r) {
         base::Logf("TV episode IMDb order repair: {}", r.error());
         return r.error();
       } else if (r->corrections > 0 || r->falseRemovals > 0) {
         base::Logf(
             "reconciled TV episode ordering: {} identity correction(s), {} false identity "
             "removal(s), "
             "{} review item(s), {} replay(s)",
             r->corrections, r->falseRemovals, r->reviewItems, r->replays);
         ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"backfill IMDb principal characters",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.BackfillIMDbPrincipalCharacters(ctx); !r) {
         base::Logf("IMDb principal character backfill: {}", r.error());
         return r.error();
       } else if (r->updated > 0) {
         base::Logf("stamped {} IMDb character name(s) onto {} of {} identified video title(s)",
                    r->stamped, r->updated, r->identified);
         ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair TV episode titles",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairTVEpisodeTitles(ctx); !r) {
         base::Logf("TV episode title projection repair: {}", r.error());
         return r.error();
       } else if (r->promotions > 0 || r->cleaned > 0 || r->technicalRemovals > 0) {
         base::Logf(
             "rebuilt TV episode titles: {} canonical promotion(s), {} cleaned scan title(s), {} "
             "technical-only title removal(s)",
             r->promotions, r->cleaned, r->technicalRemovals);
         auto err = replay(ctx, ops, r->episodeIds, "TV episode title replay");
         if (!err && !r->episodeIds.empty()) {
           ops.InvalidateMetadataFinalization();
           ops.WakeImportWorkers();
         }
         return err;
       }
       return {};
     }},
    {"repair invalid MusicBrainz identities",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairInvalidMusicBrainzIdentities(ctx); !r) {
         base::Logf("invalid MusicBrainz identity repair: {}", r.error());
         return r.error();
       } else if (r->identifiers > 0 || r->claims > 0) {
         base::Logf(
             "removed {} malformed MusicBrainz identifier(s) and {} derived identity claim(s) from "
             "{} "
             "entity(s)",
             r->identifiers, r->claims, r->entityIds.size());
         auto err = replay(ctx, ops, r->entityIds, "invalid MusicBrainz identity replay");
         if (!err) {
           ops.InvalidateMetadataFinalization();
           ops.WakeImportWorkers();
         }
         return err;
       }
       return {};
     }},
    {"rebuild provider presentation",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       base::Error err = ops.RunProviderPresentationRebuild(ctx);
       if (err) base::Logf("provider presentation rebuild: {}", err);
       return err;
     }},
    {"normalize music genres",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.NormalizeMusicGenres(ctx); !r) {
         base::Logf("music genre normalization: {}", r.error());
         return r.error();
       } else if (r->normalized > 0) {
         base::Logf(
             "normalized {} tag-derived genre(s): {} edge(s) re-pointed, {} canonical genre(s) "
             "created, {} shell(s) removed, {} subgenre edge(s) built",
             r->normalized, r->repointed, r->created, r->shellsRemoved, r->subgenreEdges);
         ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"apply editorial genre descriptions", [](const base::Context& ctx, StartupMaintenanceOps& ops,
                                              base::Time) { return runGenreEditorial(ctx, ops); }},
    {"propagate music recording identities by fingerprint",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx); !r) {
         base::Logf("music fingerprint identity propagation: {}", r.error());
         return r.error();
       } else if (!r->identifiedTracks.empty() || r->skippedGroups > 0) {
         base::Logf(
             "identified {} duplicate music track(s) from local fingerprints; skipped {} "
             "conflicting "
             "fingerprint group(s)",
             r->identifiedTracks.size(), r->skippedGroups);
       }
       return {};
     }},
    {"queue unidentified music fingerprinting",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.PrepareUnidentifiedMusicFingerprintBackfill(ctx); !r) {
         base::Logf("unidentified music fingerprint backfill: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("queued {} unidentified music track(s) for bounded fpcalc fingerprinting", *r);
         ops.WakeImportWorkers();
       }
       return {};
     }},
    {"queue legacy artwork materialization",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.EnqueueUnmaterializedArtworkMigration(ctx, kArtworkMaterializationMarker);
           !r) {
         base::Logf("legacy artwork materialization migration: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("queued {} legacy artwork materialization job(s)", *r);
         ops.WakeScheduledTask("metadata_refresh");
       }
       return {};
     }},
    {"repair orphaned evidence",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairOrphanedEvidence(ctx); !r) {
         base::Logf("orphaned evidence repair: {}", r.error());
         return r.error();
       } else if (int64_t sum = r->streams + r->chapters + r->enrichment; sum > 0) {
         base::Logf("removed {} orphaned evidence row(s): {} streams, {} chapters, {} enrichment",
                    sum, r->streams, r->chapters, r->enrichment);
       }
       return {};
     }},
    {"repair music artist identity mappings",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairMusicArtistIdentityMappings(ctx); !r) {
         base::Logf("music artist identity repair: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("repaired {} embedded MusicBrainz artist identity mapping(s)", *r);
       }
       return {};
     }},
    {"repair mismatched music artist identities",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairMismatchedMusicArtistIdentities(ctx); !r) {
         base::Logf("music artist identity name guard repair: {}", r.error());
         return r.error();
       } else if (r->removedRows > 0 || r->scrubbedCredits > 0) {
         base::Logf("removed {} mismatched artist identity row(s) and scrubbed {} album credit(s)",
                    r->removedRows, r->scrubbedCredits);
         ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair MusicBrainz track tag identities",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairMusicBrainzTrackTagIdentities(ctx); !r) {
         base::Logf("MusicBrainz track tag identity repair: {}", r.error());
         return r.error();
       } else if (r->files > 0) {
         base::Logf(
             "repaired MusicBrainz track tag identity for {} file(s), {} track(s), {} recording "
             "claim(s), and {} release-track claim(s)",
             r->files, r->tracks, r->recordingClaims, r->releaseTrackClaims);
       }
       return {};
     }},
    {"split verified composite artists",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.SplitVerifiedCompositeArtists(ctx); !r) {
         base::Logf("verified composite artist split: {}", r.error());
         return r.error();
       } else if (r->collaborationArtists > 0 || r->createdArtists > 0) {
         base::Logf(
             "decomposed {} composite artist credit(s) into {} real artist(s), removing {} "
             "unidentifiable entity(s)",
             r->collaborationArtists, r->createdArtists, r->deletedArtists);
       }
       return {};
     }},
    {"repair folder-derived music artist credits",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairSoulseekMusicArtistCredits(ctx); !r) {
         base::Logf("folder-derived music artist credit repair: {}", r.error());
         return r.error();
       } else if (r->moved > 0 || r->unresolved > 0) {
         base::Logf(
             "re-pointed {} Soulseek music credit(s), including {} honest unknown-artist "
             "fallback(s); "
             "{} relationship(s) remain unresolved",
             r->moved, r->fallback, r->unresolved);
         for (const auto& c : r->changes) {
           base::Logf(
               "Soulseek credit receipt: relationship={} entity={} type={} name={} from={} to={}",
               c.relationshipId, c.entityId, c.entityType, base::Quote(c.entityName),
               c.fromArtistId, base::FormatList(c.toArtists));
         }
       }
       return {};
     }},
    {"remove stale music album track edges",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairStaleMusicAlbumTrackEdges(ctx); !r) {
         base::Logf("stale music album edge repair: {}", r.error());
         return r.error();
       } else if (r->edges > 0) {
         base::Logf("removed {} stale album->track edge(s) across {} album(s)", r->edges,
                    r->albums);
       }
       return {};
     }},
    {"restore missing music album track edges",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.RepairMissingMusicAlbumTrackEdges(ctx); !r) {
         base::Logf("missing music album edge repair: {}", r.error());
         return r.error();
       } else if (r->edges > 0) {
         base::Logf("restored {} source-backed album->track edge(s) across {} album(s)", r->edges,
                    r->albums);
       }
       return {};
     }},
    {"normalize music album canonical names",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.NormalizeMusicAlbumCanonicalNames(ctx); !r) {
         base::Logf("album canonical name normalization: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("normalized {} album canonical name(s) (source markers, folder-year debris)",
                    *r);
       }
       return {};
     }},
    {"reconcile split studio albums",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.ReconcileSplitStudioAlbums(ctx); !r) {
         base::Logf("split studio album reconcile: {}", r.error());
         return r.error();
       } else if (r->groups > 0 || r->ambiguous > 0) {
         base::Logf(
             "reconciled {} split studio album group(s): {} duplicate album row(s) and {} "
             "duplicate "
             "track row(s) merged, {} track edge(s) re-pointed, {} ambiguous group(s) skipped",
             r->groups, r->albumRows, r->trackRows, r->edgesRepointed, r->ambiguous);
         for (const auto& [reason, count] : r->skipReasons) {
           base::Logf("split studio album reconcile: skipped {} group(s): {}", count, reason);
         }
         if (r->groups > 0) ops.InvalidateMetadataFinalization();
       }
       return {};
     }},
    {"materialize track durations",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       const graph::EntityChunkWriteRun r = ops.MaterializeTrackDurations(ctx);
       if (r.changed > 0) base::Logf("materialized durationSec onto {} track(s)", r.changed);
       if (r.err) {
         base::Logf("track duration materialization: {}", r.err);
         return r.err;
       }
       return {};
     }},
    {"materialize entity play counts",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       const graph::EntityChunkWriteRun r = ops.MaterializeEntityPlayCounts(ctx);
       if (r.changed > 0) base::Logf("materialized playCount onto {} entity payload(s)", r.changed);
       if (r.err) {
         base::Logf("entity play count materialization: {}", r.err);
         return r.err;
       }
       return {};
     }},
    {"prune trackless music album ghosts",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time cutoff) -> base::Error {
       if (auto r = ops.PruneTracklessMusicAlbumGhostsBefore(ctx, cutoff); !r) {
         base::Logf("trackless music album prune: {}", r.error());
         return r.error();
       } else if (r->pruned > 0) {
         logPrune("trackless music album ghost(s)", *r);
       }
       return {};
     }},
    {"prune orphan music artists",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time cutoff) -> base::Error {
       if (auto r = ops.PruneOrphanMusicArtistsBefore(ctx, cutoff); !r) {
         base::Logf("orphan music artist prune: {}", r.error());
         return r.error();
       } else if (r->pruned > 0) {
         logPrune("orphan music artist(s)", *r);
       }
       return {};
     }},
    {"prune orphan music labels",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time cutoff) -> base::Error {
       if (auto r = ops.PruneOrphanMusicLabelsBefore(ctx, cutoff); !r) {
         base::Logf("orphan music label prune: {}", r.error());
         return r.error();
       } else if (r->pruned > 0) {
         logPrune("orphan music label(s)", *r);
       }
       return {};
     }},
    // After every step that merges, splits or prunes music entities: the
    // edges are derived from the credits those leave, so that a second run
    // finds them current.
    {"materialize music artist collaborations",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       if (auto r = ops.MaterializeMusicArtistCollaborations(ctx); !r) {
         base::Logf("music artist collaboration materialization: {}", r.error());
         return r.error();
       } else if (r->changed) {
         base::Logf("materialized {} artist collaboration edge(s) from {} shared-credit pair(s)",
                    r->edges, r->pairs);
       }
       return {};
     }},
    {"prune the music repair journal",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time cutoff) -> base::Error {
       if (auto r =
               ops.PruneMusicRepairJournalBefore(ctx, cutoff.Add(-kMusicRepairJournalRetention));
           !r) {
         base::Logf("music repair journal prune: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("removed {} music repair journal row(s) older than 90 days", *r);
       }
       return {};
     }},
    {"run the metadata backfill stages",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) {
       return runMetadataBackfillStages(ctx, ops);
     }},
    {"wake the workers and finalize the metadata pass",
     [](const base::Context& ctx, StartupMaintenanceOps& ops, base::Time) -> base::Error {
       ops.WakeImportWorkers();
       ops.FinalizeMetadataPassIfIdle(ctx, "music");
       return {};
     }},
};

}  // namespace

void RunPreScanStartupMaintenance(const base::Context& ctx, StartupMaintenanceOps& ops) {
  auto r = ops.RepairCanonicalSMBFileIdentities(ctx);
  if (!r) {
    base::Logf("SMB Unicode file identity repair: {}", r.error());
    return;
  }
  if (r->redundantRows > 0 || r->uriUpdates > 0) {
    base::Logf(
        "canonicalized SMB file identity: {} collision group(s), {} redundant file row(s), {} URI "
        "update(s), {} entity merge(s)",
        r->collisionGroups, r->redundantRows, r->uriUpdates, r->entityMerges);
    ops.InvalidateMetadataFinalization();
  }
}

void WaitForScanIdleBeforeStartupMaintenance(const base::Context& ctx, StartupMaintenanceOps& ops,
                                             std::chrono::nanoseconds limit,
                                             std::chrono::nanoseconds tick) {
  if (!ops.ScanActive().has_value()) return;  // no scan hub
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ops.ScanActive().value_or(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Logf(
          "startup maintenance: scan still active after {}; proceeding so catalog repairs are not "
          "deferred indefinitely",
          base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit)));
      return;
    }
    if (ctx.WaitFor(tick)) return;
  }
}

StartupMaintenanceReport RunStartupMaintenance(const base::Context& ctx, StartupMaintenanceOps& ops,
                                               base::Time cutoff) {
  WaitForScanIdleBeforeStartupMaintenance(ctx, ops);
  StartupMaintenanceReport report;
  for (const MaintenanceStep& step : kMaintenanceSteps) {
    base::Error err = step.run(ctx, ops, cutoff);
    if (!err) continue;
    std::string entry = fmt::format("{}: {}", step.name, err.message());
    (err.Is(kErrNotAvailable) ? report.skipped : report.failed).push_back(std::move(entry));
  }
  return report;
}

base::Error StartupMaintenanceWarning(const StartupMaintenanceReport& report) {
  if (report.skipped.empty() && report.failed.empty()) return {};
  std::vector<std::string> steps = report.skipped;
  steps.insert(steps.end(), report.failed.begin(), report.failed.end());
  return base::Error::Wrapped(
      kErrScheduledTaskWarning,
      fmt::format("startup maintenance: {} step(s) skipped, {} failed: {}", report.skipped.size(),
                  report.failed.size(), fmt::join(steps, "; ")));
}

// --- the Server's operations ---

namespace {

// The genre normalisation's answer while the genre taxonomy is not built.
base::Error genreTaxonomyNotBuilt() {
  return base::wrap(kErrNotAvailable, "genre taxonomy not built");
}

// The steps over this Server and its catalogue. Operations whose subsystem
// is not built yet answer kErrNotAvailable (so their error line says so,
// and no marker is written on their behalf).
class ServerMaintenanceOps final : public StartupMaintenanceOps {
 public:
  ServerMaintenanceOps(graph::Store& store, IMDbLookup* imdb, MusicBrainzLookup* musicBrainz,
                       MaintenanceFollowUps followUps)
      : store_(store), imdb_(imdb), musicBrainz_(musicBrainz), f_(std::move(followUps)) {}

  base::Result<SMBIdentityRepair> RepairCanonicalSMBFileIdentities(
      const base::Context& ctx) override {
    graph::SMBFileIdentityRepairResult r = store_.reports().RepairCanonicalSMBFileIdentities(ctx);
    if (r.err) return r.err;
    const auto& st = r.stats;
    return SMBIdentityRepair{st.collisionGroups, st.redundantFileRows, st.uriUpdates,
                             st.entityMerges,    st.linksCopied,       st.ambiguousLinkGroups,
                             st.alreadyCurrent};
  }
  base::Error RebuildWatchedRollups(const base::Context& ctx) override {
    return store_.playState().RebuildWatchedRollups(ctx);
  }
  base::Result<EngineUpgradeCounts> PrepareEnrichEngineUpgrade(const base::Context& ctx,
                                                               int64_t version) override {
    graph::EnrichEngineUpgrade u = store_.enrichQueues().PrepareEnrichEngineUpgrade(ctx, version);
    if (u.err) return u.err;
    return EngineUpgradeCounts{u.previousVersion, u.currentVersion, u.targeted, u.resetNotFound};
  }
  base::Result<IdentityRemoval> RepairTVEpisodeParentExternalIDs(
      const base::Context& ctx) override {
    auto r = store_.reports().RepairTVEpisodeParentExternalIDs(ctx);
    if (!r) return r.error();
    return IdentityRemoval{r->identifiers, r->claims, std::move(r->episodeIds)};
  }
  base::Result<TVOrderRepair> RepairTVEpisodeIMDbOrdering(const base::Context& ctx) override {
    StoreTVOrderRepairCatalog catalog(store_);
    TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(ctx, catalog, imdb_);
    if (r.err) return r.err;
    return r.counts;
  }
  base::Result<IMDbCharacterBackfill> BackfillIMDbPrincipalCharacters(
      const base::Context& ctx) override {
    IMDbCharacterBackfillRun r = backfillIMDbPrincipalCharacters(ctx, store_, imdb_);
    if (r.err) return r.err;
    return r.counts;
  }
  base::Result<TVTitleRepair> RepairTVEpisodeTitles(const base::Context& ctx) override {
    auto r = store_.reports().RepairTVEpisodeTitles(ctx);
    if (!r) return r.error();
    return TVTitleRepair{r->promotions, r->cleaned, r->technicalRemovals, std::move(r->episodeIds)};
  }
  base::Result<IdentityRemoval> RepairInvalidMusicBrainzIdentities(
      const base::Context& ctx) override {
    auto r = graph::RepairInvalidMusicBrainzIdentities(ctx, repairs(false));
    if (!r) return r.error();
    return IdentityRemoval{r->identifiers, r->claims, std::move(r->entityIds)};
  }
  base::Error RunProviderPresentationRebuild(const base::Context& ctx) override {
    if (!f_.runProviderPresentationRebuild) return kErrNotAvailable;
    return f_.runProviderPresentationRebuild(ctx);
  }
  base::Result<GenreNormalization> NormalizeMusicGenres(const base::Context&) override {
    // The store's normalisation needs the genre taxonomy's resolver and
    // lineage, which this build does not have.
    return genreTaxonomyNotBuilt();
  }
  base::Result<int64_t> ApplyEditorialGenreDescriptions(const base::Context&) override {
    return kErrNotAvailable;
  }
  base::Result<FingerprintPropagation> PropagateKnownMusicRecordingIdentitiesByFingerprint(
      const base::Context&) override {
    return kErrNotAvailable;
  }
  base::Result<int64_t> PrepareUnidentifiedMusicFingerprintBackfill(const base::Context&) override {
    return kErrNotAvailable;
  }
  base::Result<int64_t> EnqueueUnmaterializedArtworkMigration(const base::Context& ctx,
                                                              std::string_view marker) override {
    return store_.artworks().EnqueueUnmaterializedArtworkMigration(ctx, marker);
  }
  base::Result<OrphanEvidenceRepair> RepairOrphanedEvidence(const base::Context& ctx) override {
    auto r = store_.reports().RepairOrphanedEvidence(ctx);
    if (!r) return r.error();
    return OrphanEvidenceRepair{r->streams, r->chapters, r->enrichment};
  }
  base::Result<int64_t> RepairMusicArtistIdentityMappings(const base::Context& ctx) override {
    return graph::RepairMusicArtistIdentityMappings(ctx, repairs(true));
  }
  base::Result<ArtistIdentityGuard> RepairMismatchedMusicArtistIdentities(
      const base::Context& ctx) override {
    auto r = graph::RepairMismatchedMusicArtistIdentities(ctx, repairs(true));
    if (!r) return r.error();
    return ArtistIdentityGuard{r->removedRows, r->scrubbedCredits};
  }
  base::Result<TrackTagIdentityRepair> RepairMusicBrainzTrackTagIdentities(
      const base::Context& ctx) override {
    auto r = graph::RepairMusicBrainzTrackTagIdentities(ctx, repairs(false));
    if (!r) return r.error();
    return TrackTagIdentityRepair{r->files, r->tracks, r->recordingClaims, r->releaseTrackClaims};
  }
  base::Result<CompositeArtistSplit> SplitVerifiedCompositeArtists(
      const base::Context& ctx) override {
    auto r = graph::SplitVerifiedCompositeArtists(ctx, repairs(true));
    if (!r) return r.error();
    return CompositeArtistSplit{r->collaborationArtists, r->createdArtists, r->deletedArtists};
  }
  base::Result<FolderCreditRepair> RepairSoulseekMusicArtistCredits(
      const base::Context& ctx) override {
    auto r = graph::RepairSoulseekMusicArtistCredits(ctx, repairs(false));
    if (!r) return r.error();
    FolderCreditRepair out{
        r->movedRelationships, r->fallbackRelationships, r->unresolvedRelationships, {}};
    for (auto& c : r->changes) {
      out.changes.push_back({std::move(c.relationshipId), std::move(c.entityId),
                             std::move(c.entityType), std::move(c.entityName),
                             std::move(c.fromArtistId), std::move(c.toArtists)});
    }
    return out;
  }
  base::Result<CollaborationMaterialization> MaterializeMusicArtistCollaborations(
      const base::Context& ctx) override {
    auto r = graph::MaterializeMusicArtistCollaborations(ctx, repairs(false));
    if (!r) return r.error();
    return CollaborationMaterialization{r->changed, r->edges, r->pairs};
  }
  base::Result<AlbumEdgeRepair> RepairStaleMusicAlbumTrackEdges(const base::Context& ctx) override {
    auto r = graph::RepairStaleMusicAlbumTrackEdges(ctx, repairs(false));
    if (!r) return r.error();
    return AlbumEdgeRepair{r->edges, r->albums};
  }
  base::Result<AlbumEdgeRepair> RepairMissingMusicAlbumTrackEdges(
      const base::Context& ctx) override {
    auto r = graph::RepairMissingMusicAlbumTrackEdges(ctx, repairs(false));
    if (!r) return r.error();
    return AlbumEdgeRepair{r->edges, r->albums};
  }
  base::Result<int64_t> NormalizeMusicAlbumCanonicalNames(const base::Context& ctx) override {
    return graph::NormalizeMusicAlbumCanonicalNames(ctx, repairs(false));
  }
  base::Result<SplitStudioReconcile> ReconcileSplitStudioAlbums(const base::Context& ctx) override {
    auto r = graph::ReconcileSplitStudioAlbums(ctx, repairs(false));
    if (!r) return r.error();
    return SplitStudioReconcile{r->MergedGroups,  r->AlbumsMerged,
                                r->TracksMerged,  r->TrackEdgesRepointed,
                                r->SkippedGroups, std::move(r->SkipReasons)};
  }
  graph::EntityChunkWriteRun MaterializeTrackDurations(const base::Context& ctx) override {
    return graph::materializeTrackDurationsRun(ctx, store_, f_.metadataWrites);
  }
  graph::EntityChunkWriteRun MaterializeEntityPlayCounts(const base::Context& ctx) override {
    return graph::materializeEntityPlayCountsRun(ctx, store_, f_.metadataWrites);
  }
  base::Result<PruneCounts> PruneTracklessMusicAlbumGhostsBefore(const base::Context& ctx,
                                                                 base::Time cutoff) override {
    auto r = graph::PruneTracklessMusicAlbumGhostsBefore(ctx, repairs(false), cutoff);
    if (!r) return r.error();
    return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
  }
  base::Result<PruneCounts> PruneOrphanMusicArtistsBefore(const base::Context& ctx,
                                                          base::Time cutoff) override {
    return pruneCounts(graph::PruneOrphanMusicArtistsBefore(ctx, repairs(false), cutoff));
  }
  base::Result<PruneCounts> PruneOrphanMusicLabelsBefore(const base::Context& ctx,
                                                         base::Time cutoff) override {
    return pruneCounts(graph::PruneOrphanMusicLabelsBefore(ctx, repairs(false), cutoff));
  }
  base::Result<int64_t> PruneMusicRepairJournalBefore(const base::Context& ctx,
                                                      base::Time cutoff) override {
    return graph::pruneMusicRepairJournalBefore(ctx, repairs(false), cutoff);
  }

  // The music mode's stages, as the mode gives them.
  std::vector<MetadataBackfillStage> MusicMetadataBackfillStages() override {
    std::vector<MetadataBackfillStage> out;
    for (auto& s : mode::music::MetadataBackfillStages()) {
      out.push_back({s.pipelineVersion, std::move(s.extensions), s.reapplyIdentity});
    }
    return out;
  }
  base::Result<bool> MetadataBackfillStageComplete(const base::Context& ctx,
                                                   const MetadataBackfillStage& s) override {
    return store_.fileQueues().MetadataBackfillStageComplete(ctx, "music", s.extensions, s.version);
  }
  base::Result<int64_t> BackfillMetadataJobs(const base::Context& ctx,
                                             const MetadataBackfillStage& s) override {
    graph::QueueCount n = s.identity ? store_.fileQueues().BackfillMetadataIdentityJobs(
                                           ctx, "music", s.extensions, s.version)
                                     : store_.fileQueues().BackfillMetadataJobs(
                                           ctx, "music", s.extensions, s.version);
    if (n.err) return n.err;
    return n.count;
  }
  base::Result<int64_t> PromoteMetadataValidationJobs(const base::Context& ctx,
                                                      const MetadataBackfillStage& s) override {
    return store_.fileQueues().PromoteMetadataValidationJobs(ctx, "music", s.version);
  }
  base::Error MarkMetadataBackfillStageComplete(const base::Context& ctx,
                                                const MetadataBackfillStage& s) override {
    return store_.fileQueues().MarkMetadataBackfillStageComplete(ctx, "music", s.extensions,
                                                                 s.version);
  }

  base::Result<std::string> GetSetting(const base::Context& ctx, std::string_view key) override {
    return store_.settings().GetSetting(ctx, key);
  }
  base::Error SetSetting(const base::Context& ctx, std::string_view key,
                         std::string_view value) override {
    return store_.settings().SetSettings(ctx, {{std::string(key), std::string(value)}});
  }
  base::Error EnqueueEnrichJobs(const base::Context& ctx, const std::vector<std::string>& ids,
                                bool force) override {
    return store_.enrichQueues().EnqueueEnrichJobs(ctx, ids, force);
  }

  void InvalidateMetadataFinalization() override {
    if (f_.invalidateMetadataFinalization) f_.invalidateMetadataFinalization();
  }
  void WakeImportWorkers() override {
    if (f_.wakeImportWorkers) f_.wakeImportWorkers();
  }
  void WakeScheduledTask(std::string_view taskId) override {
    if (f_.wakeScheduledTask) f_.wakeScheduledTask(taskId);
  }
  void FinalizeMetadataPassIfIdle(const base::Context& ctx, std::string_view modeId) override {
    if (f_.finalizeMetadataPassIfIdle) f_.finalizeMetadataPassIfIdle(ctx, modeId);
  }
  std::optional<bool> ScanActive() override {
    if (!f_.scanActive) return std::nullopt;
    return f_.scanActive();
  }

 private:
  // Where a music repair runs: the import's batcher and, for the repairs
  // that read it, the MusicBrainz dataset while it is ready (a repair that
  // does not read it keeps its skip marker across dataset builds).
  static base::Result<PruneCounts> pruneCounts(base::Result<graph::OrphanMusicPrune> r) {
    if (!r) return r.error();
    return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
  }

  graph::MusicRepairEnv repairs(bool withDataset) {
    return graph::MusicRepairEnv{
        store_, f_.metadataWrites,
        withDataset ? musicRepairDataset(store_, musicBrainz_) : graph::MusicRepairDataset{}};
  }

  graph::Store& store_;
  IMDbLookup* const imdb_;                // null without a usable IMDb dataset
  MusicBrainzLookup* const musicBrainz_;  // null without a MusicBrainz dataset
  const MaintenanceFollowUps f_;
};

}  // namespace

std::unique_ptr<StartupMaintenanceOps> NewStoreMaintenanceOps(graph::Store& store, IMDbLookup* imdb,
                                                              MusicBrainzLookup* musicBrainz,
                                                              MaintenanceFollowUps followUps) {
  return std::make_unique<ServerMaintenanceOps>(store, imdb, musicBrainz, std::move(followUps));
}

}  // namespace orvane::server::inline maintenance
