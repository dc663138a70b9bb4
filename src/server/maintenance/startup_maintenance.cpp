// The order, follow-ups and log lines of the start-up catalogue
// maintenance, and the operations over the catalogue behind its steps.
#include "server/maintenance/startup_maintenance.h"

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/time.h"
#include "graph/artwork/artworks.h"
#include "genres/genre_editorial.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/genres/genre_pages.h"
#include "graph/libraries/libraries.h"
#include "graph/music/album_track_edges.h"
#include "graph/music/artist_repair.h"
#include "graph/music/collaborations.h"
#include "graph/music/fingerprint_identity.h"
#include "graph/music/folder_credits.h"
#include "graph/music/genre_normalize.h"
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
#include "server/kernel/services.h"
#include "server/maintenance/datasets.h"
#include "server/maintenance/imdb_character_backfill.h"
#include "server/maintenance/music_repairs.h"
#include "server/maintenance/scheduled_tasks.h"
#include "server/maintenance/tv_order_repair.h"

namespace orvane::server::maintenance {

// Has external linkage, unlike the helpers below, so the sentence can be built outside this
// translation unit too. The arguments follow the wording, not the order in which storeRepairs
// fills the struct: re-pointed edges come before created genres. With normalized 3, repointed 12,
// created 1, shellsRemoved 2 and subgenreEdges 4 it reads "normalized 3 ... 12 edge(s) re-pointed,
// 1 canonical genre(s) created, 2 shell(s) removed, 4 subgenre edge(s) built".
std::string genreNormalizationLine(const GenreNormalization& r) {
  return fmt::format(
      "normalized {} tag-derived genre(s): {} edge(s) re-pointed, {} canonical genre(s) "
      "created, {} shell(s) removed, {} subgenre edge(s) built",
      r.normalized, r.repointed, r.created, r.shellsRemoved, r.subgenreEdges);
}

namespace {

// Queues the entities a repair touched for enrichment again; the error
// (its line logged) when that fails.
base::Error replay(const base::Context& ctx, const StartupMaintenanceContext& mc,
                   const std::vector<std::string>& ids, std::string_view errorLine) {
  // The true is the force argument of enqueueEnrichJobs, which the store-backed context hands on
  // to EnqueueEnrichJobs unchanged.
  base::Error err = mc.enqueueEnrichJobs(ctx, ids, true);
  if (err) base::Logf("{}: {}", errorLine, err);
  // Runs on success too. The calling steps test the result with !err before they invalidate or
  // wake anything, so they depend on an empty error staying empty through wrap.
  return base::wrap(err, errorLine);
}

// Applies the editorial texts once and then remembers that in a setting. The early return on a
// failed application comes before the marker write, so a failure is tried again on the next start,
// while a success that changed nothing still sets the marker.
base::Error runGenreEditorial(const base::Context& ctx, const StartupMaintenanceContext& mc) {
  std::string marker;
  if (auto v = mc.getSetting(ctx, kGenreEditorialMarker)) marker = *v;  // a failed read is empty
  // Only the exact value "1" stops the work. An absent, empty or different value leads to another
  // application, so changing the value written below without changing this test would repeat the
  // texts on each start.
  if (marker == "1") return {};
  auto applied = mc.repairs.applyEditorialGenreDescriptions(ctx);
  if (!applied) {
    base::Logf("genre editorial application: {}", applied.error());
    return applied.error();
  }
  // A count of zero is a success with nothing to announce: no log line and no invalidation, but
  // control still reaches the marker write.
  if (*applied > 0) {
    base::Logf("applied Orvane editorial to {} genre(s)", *applied);
    mc.invalidateMetadataFinalization();
  }
  // A failed write only means the texts are applied again next start.
  (void)mc.setSetting(ctx, kGenreEditorialMarker, "1");
  // The outcome of the marker write is left out of the result, so the step counts as successful
  // once the texts are applied.
  return {};
}

// Every stage in turn; the errors of the stages that failed, together.
base::Error runMetadataBackfillStages(const base::Context& ctx,
                                      const StartupMaintenanceContext& mc) {
  // Collects failures across the loop. It stays empty when all stages pass, which is what makes
  // the step count as successful in RunStartupMaintenance.
  base::Error failed;
  for (const auto& stage : mc.repairs.musicMetadataBackfillStages()) {
    // For each stage the order is check, queue, promote, mark. The marker comes last because a
    // stage marked complete is skipped on later starts: a failure while queueing or promoting
    // leaves it unmarked, and the next start goes through the stage again.
    auto complete = mc.repairs.metadataBackfillStageComplete(ctx, stage);
    // When the marker cannot be read the stage is passed over instead of being taken as
    // incomplete, so nothing is queued on a guess. The continue lets later stages run regardless.
    if (!complete) {
      base::Logf("music metadata backfill marker v{}: {}", stage.version, complete.error());
      failed = base::joinErrors({failed, complete.error()});
      continue;
    }
    if (*complete) continue;
    auto queued = mc.repairs.backfillMetadataJobs(ctx, stage);
    if (!queued) {
      base::Logf("music metadata backfill v{}: {}", stage.version, queued.error());
      failed = base::joinErrors({failed, queued.error()});
      continue;
    }
    // Invalidates as soon as jobs are queued, before the promotion. If the promotion then fails
    // and the loop continues, the finalization has already been invalidated for the jobs that were
    // added.
    if (*queued > 0) {
      base::Logf("queued {} metadata {} job(s) for pipeline v{}", *queued,
                 stage.identity ? "identity" : "validation", stage.version);
      mc.invalidateMetadataFinalization();
    }
    // Just the failure matters here; the success value is not logged or added to the queued count.
    // A failure skips the marker below, so the stage stays open.
    if (auto promoted = mc.repairs.promoteMetadataValidationJobs(ctx, stage); !promoted) {
      base::Logf("music validation-only promotion v{}: {}", stage.version, promoted.error());
      failed = base::joinErrors({failed, promoted.error()});
      continue;
    }
    // A failed marker write does not undo the queueing and promotion above. It is reported, and
    // the stage is worked through again on the next start.
    if (auto err = mc.repairs.markMetadataBackfillStageComplete(ctx, stage)) {
      base::Logf("music metadata backfill marker v{}: {}", stage.version, err);
      failed = base::joinErrors({failed, err});
    }
  }
  return failed;
}

// Shared by the three entity prunes so that their lines read alike. The caller passes the plural
// noun, and calls this when at least one entity was pruned.
void logPrune(std::string_view what, const PruneCounts& p) {
  // The two index counts are shown as one sum: with pruned 2, evidenceRows 5, searchIndexRows 4
  // and derivedIndexRows 3 the line reports 2 pruned, 5 evidence rows and 7 derived index rows.
  base::Logf("pruned {} {}, {} detached evidence row(s), and {} derived index row(s)", p.pruned,
             what, p.evidenceRows, p.searchIndexRows + p.derivedIndexRows);
}

// One named step of the start-up maintenance. Each step logs its own
// outcome and failure and returns the failure; a failed step never stops
// the ones after it.
struct MaintenanceStep {
  // Goes in front of the error text in the report entries, so renaming a step changes what
  // StartupMaintenanceWarning shows.
  const char* name;
  // A plain function pointer, which keeps the table constexpr. The lambdas below can therefore
  // capture nothing and get their input through these parameters. The cutoff is passed to all
  // steps, but just the three entity prunes and the journal prune read it; the others leave it
  // unnamed.
  base::Error (*run)(const base::Context& ctx, const StartupMaintenanceContext& mc,
                     base::Time cutoff);
};

// The steps, run in this order on every start.
constexpr MaintenanceStep kMaintenanceSteps[] = {
    {"rebuild watched rollups",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // The rebuild gives back an error and no counts, so success is silent. The error is
       // returned as well as logged, because the caller builds its report from return values.
       base::Error err = mc.repairs.rebuildWatchedRollups(ctx);
       if (err) base::Logf("watched rollup rebuild: {}", err);
       return err;
     }},
    {"prepare the enrichment engine upgrade",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // The result is declared in the if, so it stays in scope in the else branch; most steps
       // below share this shape. Equal versions mean there was no upgrade, and the step stays
       // silent: going from 3 to 4 logs the counts, 4 to 4 does not.
       if (auto r = mc.repairs.prepareEnrichEngineUpgrade(ctx, kEnrichEngineVersion); !r) {
         base::Logf("enrichment engine replay v{}: {}", kEnrichEngineVersion, r.error());
         return r.error();
       } else if (r->previousVersion < r->currentVersion) {
         base::Logf(
             "enrichment engine v{}: force-queued {} incomplete content entity(s), reset {} stale "
             "not-found verdict(s)",
             r->currentVersion, r->targeted, r->resetNotFound);
         // Resetting stale not-found verdicts does not by itself invalidate the finalization; at
         // least one entity has to have been queued. An upgrade with targeted 0 and resetNotFound
         // 9 logs its line and stops there.
         if (r->targeted > 0) mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair TV episode parent identifiers",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // The identifier count alone decides whether there is something to replay. Removed claims
       // are reported beside it but do not trigger the log line or the replay.
       if (auto r = mc.repairs.repairTVEpisodeParentExternalIDs(ctx); !r) {
         base::Logf("TV episode parent identity repair: {}", r.error());
         return r.error();
       } else if (r->identifiers > 0) {
         base::Logf(
             "removed {} parent-series identifier(s) and {} derived identity claim(s) from {} TV "
             "episode(s)",
             r->identifiers, r->claims, r->entityIds.size());
         // The parent identifiers are already removed at this point, so the affected episodes must
         // be enriched again. If the queueing fails, the step reports that failure and leaves the
         // finalization as it was.
         auto err = replay(ctx, mc, r->entityIds, "TV episode identity replay");
         if (!err) mc.invalidateMetadataFinalization();
         return err;
       }
       return {};
     }},
    {"repair TV episode IMDb ordering",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Review items and replays are reported when there was also a correction or a false
       // removal. A run that yields only review items returns success without a log line and
       // without invalidating.
       if (auto r = mc.repairs.repairTVEpisodeIMDbOrdering(ctx); !r) {
         base::Logf("TV episode IMDb order repair: {}", r.error());
         return r.error();
       } else if (r->corrections > 0 || r->falseRemovals > 0) {
         base::Logf(
             "reconciled TV episode ordering: {} identity correction(s), {} false identity "
             "removal(s), "
             "{} review item(s), {} replay(s)",
             r->corrections, r->falseRemovals, r->reviewItems, r->replays);
         mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"backfill IMDb principal characters",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Acts on the number of titles updated, not on how many were identified: 40 identified
       // titles with 0 updated is a quiet success.
       if (auto r = mc.repairs.backfillIMDbPrincipalCharacters(ctx); !r) {
         base::Logf("IMDb principal character backfill: {}", r.error());
         return r.error();
       } else if (r->updated > 0) {
         // The placeholders are names stamped, titles updated, titles identified. Stamped 30,
         // updated 4, identified 9 reads "stamped 30 IMDb character name(s) onto 4 of 9 identified
         // video title(s)".
         base::Logf("stamped {} IMDb character name(s) onto {} of {} identified video title(s)",
                    r->stamped, r->updated, r->identified);
         mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair TV episode titles",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairTVEpisodeTitles(ctx); !r) {
         base::Logf("TV episode title projection repair: {}", r.error());
         return r.error();
       } else if (r->promotions > 0 || r->cleaned > 0 || r->technicalRemovals > 0) {
         base::Logf(
             "rebuilt TV episode titles: {} canonical promotion(s), {} cleaned scan title(s), {} "
             "technical-only title removal(s)",
             r->promotions, r->cleaned, r->technicalRemovals);
         // The three title counts and the list of episodes to replay are separate, so the list may
         // be empty here even though something changed. The replay is still called; the check
         // after it keeps an empty list from invalidating or waking anything.
         auto err = replay(ctx, mc, r->episodeIds, "TV episode title replay");
         // Workers are woken after the jobs are queued, so that there is work to find when they
         // look. On a queueing error neither follow-up runs and the error goes into the report.
         if (!err && !r->episodeIds.empty()) {
           mc.invalidateMetadataFinalization();
           mc.wakeImportWorkers();
         }
         return err;
       }
       return {};
     }},
    {"repair invalid MusicBrainz identities",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairInvalidMusicBrainzIdentities(ctx); !r) {
         base::Logf("invalid MusicBrainz identity repair: {}", r.error());
         // Either count is enough here, unlike the episode parent repair above, which looks at
         // identifiers alone. Entities that lost just derived claims are therefore replayed as
         // well.
         return r.error();
       } else if (r->identifiers > 0 || r->claims > 0) {
         base::Logf(
             "removed {} malformed MusicBrainz identifier(s) and {} derived identity claim(s) from "
             "{} "
             "entity(s)",
             r->identifiers, r->claims, r->entityIds.size());
         // Same order as the title repair: queue first, then invalidate, then wake. Both
         // follow-ups depend on the queueing having succeeded.
         auto err = replay(ctx, mc, r->entityIds, "invalid MusicBrainz identity replay");
         if (!err) {
           mc.invalidateMetadataFinalization();
           mc.wakeImportWorkers();
         }
         return err;
       }
       return {};
     }},
    {"rebuild provider presentation",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Without a rebuild hook the store-backed repair answers kErrNotAvailable. That is logged
       // here like another error, but RunStartupMaintenance files it under skipped instead of
       // failed.
       base::Error err = mc.repairs.runProviderPresentationRebuild(ctx);
       if (err) base::Logf("provider presentation rebuild: {}", err);
       return err;
     }},
    {"normalize music genres",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Without a genre taxonomy this fails with an error that wraps kErrNotAvailable, so the
       // step appears as skipped in the report.
       if (auto r = mc.repairs.normalizeMusicGenres(ctx); !r) {
         base::Logf("music genre normalization: {}", r.error());
         return r.error();
       } else if (r->normalized > 0) {
         base::Logf("{}", genreNormalizationLine(*r));
         mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"apply editorial genre descriptions",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) {
       return runGenreEditorial(ctx, mc);
     }},
    {"propagate music recording identities by fingerprint",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Skipped conflicting groups are logged even when no track was identified. Neither outcome
       // invalidates the finalization or wakes workers in this step.
       if (auto r = mc.repairs.propagateKnownMusicRecordingIdentitiesByFingerprint(ctx); !r) {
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
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // The result is a bare count of queued tracks. The import workers are woken when it is
       // above zero, so an empty backlog causes no wake-up.
       if (auto r = mc.repairs.prepareUnidentifiedMusicFingerprintBackfill(ctx); !r) {
         base::Logf("unidentified music fingerprint backfill: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("queued {} unidentified music track(s) for bounded fpcalc fingerprinting", *r);
         mc.wakeImportWorkers();
       }
       return {};
     }},
    {"queue legacy artwork materialization",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // The marker key is handed to the queueing operation, so any once-only handling lies there
       // and not in this step, in contrast to the genre editorial, which reads and writes its own
       // marker.
       if (auto r =
               mc.repairs.enqueueUnmaterializedArtworkMigration(ctx, kArtworkMaterializationMarker);
           !r) {
         base::Logf("legacy artwork materialization migration: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("queued {} legacy artwork materialization job(s)", *r);
         // Artwork jobs are followed up by the scheduled task of this id, not by the import
         // workers that the fingerprint step wakes.
         mc.wakeScheduledTask("metadata_refresh");
       }
       return {};
     }},
    {"repair orphaned evidence",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairOrphanedEvidence(ctx); !r) {
         base::Logf("orphaned evidence repair: {}", r.error());
         // The sum is declared inside the condition so that the log line can reuse it. Streams 2,
         // chapters 1 and enrichment 4 give 7, printed as the total in front of its three parts; a
         // sum of 0 logs nothing.
         return r.error();
       } else if (int64_t sum = r->streams + r->chapters + r->enrichment; sum > 0) {
         base::Logf("removed {} orphaned evidence row(s): {} streams, {} chapters, {} enrichment",
                    sum, r->streams, r->chapters, r->enrichment);
       }
       return {};
     }},
    {"repair music artist identity mappings",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairMusicArtistIdentityMappings(ctx); !r) {
         base::Logf("music artist identity repair: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("repaired {} embedded MusicBrainz artist identity mapping(s)", *r);
       }
       return {};
     }},
    {"repair mismatched music artist identities",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairMismatchedMusicArtistIdentities(ctx); !r) {
         base::Logf("music artist identity name guard repair: {}", r.error());
         // Scrubbed credits alone are enough to log and invalidate, even if no identity row was
         // removed. The mapping repair just before this one logs its count but does not
         // invalidate.
         return r.error();
       } else if (r->removedRows > 0 || r->scrubbedCredits > 0) {
         base::Logf("removed {} mismatched artist identity row(s) and scrubbed {} album credit(s)",
                    r->removedRows, r->scrubbedCredits);
         mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"repair MusicBrainz track tag identities",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairMusicBrainzTrackTagIdentities(ctx); !r) {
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
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Deleted entities are reported but do not open the branch by themselves; a decomposed
       // credit or a created artist must be present.
       if (auto r = mc.repairs.splitVerifiedCompositeArtists(ctx); !r) {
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
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairSoulseekMusicArtistCredits(ctx); !r) {
         base::Logf("folder-derived music artist credit repair: {}", r.error());
         // Unresolved relationships count as news even when nothing moved. Fallbacks are described
         // as part of the moved ones, so with moved 10 and fallback 3 the line means 10 credits in
         // all, not 13.
         return r.error();
       } else if (r->moved > 0 || r->unresolved > 0) {
         base::Logf(
             "re-pointed {} Soulseek music credit(s), including {} honest unknown-artist "
             "fallback(s); "
             "{} relationship(s) remain unresolved",
             r->moved, r->fallback, r->unresolved);
         // Writes one line per changed relationship, with the old and new artist ids, so that a
         // single credit can be traced later. The entity name is quoted because it is free text
         // and may contain spaces that would blur the key=value fields.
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
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Stale edges go before the next step restores missing ones. Keep the pair in this order,
       // so that the restoring step works on a set of edges from which the stale ones are already
       // gone.
       if (auto r = mc.repairs.repairStaleMusicAlbumTrackEdges(ctx); !r) {
         base::Logf("stale music album edge repair: {}", r.error());
         return r.error();
       } else if (r->edges > 0) {
         base::Logf("removed {} stale album->track edge(s) across {} album(s)", r->edges,
                    r->albums);
       }
       return {};
     }},
    {"restore missing music album track edges",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.repairMissingMusicAlbumTrackEdges(ctx); !r) {
         base::Logf("missing music album edge repair: {}", r.error());
         return r.error();
       } else if (r->edges > 0) {
         base::Logf("restored {} source-backed album->track edge(s) across {} album(s)", r->edges,
                    r->albums);
       }
       return {};
     }},
    {"normalize music album canonical names",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.normalizeMusicAlbumCanonicalNames(ctx); !r) {
         base::Logf("album canonical name normalization: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("normalized {} album canonical name(s) (source markers, folder-year debris)",
                    *r);
       }
       return {};
     }},
    {"reconcile split studio albums",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       if (auto r = mc.repairs.reconcileSplitStudioAlbums(ctx); !r) {
         base::Logf("split studio album reconcile: {}", r.error());
         // Ambiguous groups are left unmerged but still reported. With groups 0 and ambiguous 3
         // the summary and the reasons are logged, while the finalization stays untouched because
         // no album changed.
         return r.error();
       } else if (r->groups > 0 || r->ambiguous > 0) {
         base::Logf(
             "reconciled {} split studio album group(s): {} duplicate album row(s) and {} "
             "duplicate "
             "track row(s) merged, {} track edge(s) re-pointed, {} ambiguous group(s) skipped",
             r->groups, r->albumRows, r->trackRows, r->edgesRepointed, r->ambiguous);
         // One line per distinct reason. The key is the reason text and the value the number of
         // groups skipped for it, printed count first.
         for (const auto& [reason, count] : r->skipReasons) {
           base::Logf("split studio album reconcile: skipped {} group(s): {}", count, reason);
         }
         if (r->groups > 0) mc.invalidateMetadataFinalization();
       }
       return {};
     }},
    {"materialize track durations",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // This run carries its count and its error side by side instead of one or the other. The
       // count is logged before the error is examined, so that tracks already written are reported
       // even when the run ended in a failure.
       const graph::EntityChunkWriteRun r = mc.repairs.materializeTrackDurations(ctx);
       if (r.changed > 0) base::Logf("materialized durationSec onto {} track(s)", r.changed);
       if (r.err) {
         base::Logf("track duration materialization: {}", r.err);
         return r.err;
       }
       return {};
     }},
    {"materialize entity play counts",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Handled like the durations above: progress is logged first, then the error decides what
       // the step returns.
       const graph::EntityChunkWriteRun r = mc.repairs.materializeEntityPlayCounts(ctx);
       if (r.changed > 0) base::Logf("materialized playCount onto {} entity payload(s)", r.changed);
       if (r.err) {
         base::Logf("entity play count materialization: {}", r.err);
         return r.err;
       }
       return {};
     }},
    {"prune trackless music album ghosts",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc,
        base::Time cutoff) -> base::Error {
       // The album prune precedes the artist and label prunes. Artists or labels that lose their
       // last link when a ghost album goes can then be found as orphans in the same start instead
       // of the next one.
       if (auto r = mc.repairs.pruneTracklessMusicAlbumGhostsBefore(ctx, cutoff); !r) {
         base::Logf("trackless music album prune: {}", r.error());
         return r.error();
       } else if (r->pruned > 0) {
         logPrune("trackless music album ghost(s)", *r);
       }
       return {};
     }},
    {"prune orphan music artists",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc,
        base::Time cutoff) -> base::Error {
       if (auto r = mc.repairs.pruneOrphanMusicArtistsBefore(ctx, cutoff); !r) {
         base::Logf("orphan music artist prune: {}", r.error());
         return r.error();
       } else if (r->pruned > 0) {
         logPrune("orphan music artist(s)", *r);
       }
       return {};
     }},
    {"prune orphan music labels",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc,
        base::Time cutoff) -> base::Error {
       if (auto r = mc.repairs.pruneOrphanMusicLabelsBefore(ctx, cutoff); !r) {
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
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Logging depends on the changed flag and not on the counts. A run that finds the edges
       // current can still have edges and pairs above zero, and stays silent.
       if (auto r = mc.repairs.materializeMusicArtistCollaborations(ctx); !r) {
         base::Logf("music artist collaboration materialization: {}", r.error());
         return r.error();
       } else if (r->changed) {
         base::Logf("materialized {} artist collaboration edge(s) from {} shared-credit pair(s)",
                    r->edges, r->pairs);
       }
       return {};
     }},
    {"prune the music repair journal",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc,
        base::Time cutoff) -> base::Error {
       // The journal is kept for the retention period before the cutoff, not before the present
       // moment: with a retention of 90 days, rows go once they are more than 90 days older than
       // the cutoff. The log text below spells out "90 days" itself, so it has to be changed
       // together with the constant.
       if (auto r = mc.repairs.pruneMusicRepairJournalBefore(
               ctx, cutoff.Add(-kMusicRepairJournalRetention));
           !r) {
         base::Logf("music repair journal prune: {}", r.error());
         return r.error();
       } else if (*r > 0) {
         base::Logf("removed {} music repair journal row(s) older than 90 days", *r);
       }
       return {};
     }},
    {"run the metadata backfill stages",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) {
       return runMetadataBackfillStages(ctx, mc);
     }},
    {"wake the workers and finalize the metadata pass",
     [](const base::Context& ctx, const StartupMaintenanceContext& mc, base::Time) -> base::Error {
       // Unconditional, because earlier steps may have queued jobs without waking anyone, as the
       // backfill stages just did. Waking comes before the finalization request, and this entry
       // has to stay last so that the idle check takes place after the other steps have queued
       // their work.
       mc.wakeImportWorkers();
       mc.finalizeMetadataPassIfIdle(ctx, "music");
       return {};
     }},
};

}  // namespace

// Kept outside the step table, and its outcome is not part of the report: a failure is logged and
// the caller gets nothing back, so start-up carries on either way.
void RunPreScanStartupMaintenance(const base::Context& ctx, const StartupMaintenanceContext& mc) {
  auto r = mc.repairs.repairCanonicalSMBFileIdentities(ctx);
  if (!r) {
    base::Logf("SMB Unicode file identity repair: {}", r.error());
    return;
  }
  // Collision groups and entity merges are logged as detail but do not trigger the line. What
  // counts as a change is a redundant row or an updated URI.
  if (r->redundantRows > 0 || r->uriUpdates > 0) {
    base::Logf(
        "canonicalized SMB file identity: {} collision group(s), {} redundant file row(s), {} URI "
        "update(s), {} entity merge(s)",
        r->collisionGroups, r->redundantRows, r->uriUpdates, r->entityMerges);
    mc.invalidateMetadataFinalization();
  }
}

// Holds the maintenance back while a scan runs, but for a limited time. It returns in four cases:
// no scan hub, scan finished, limit reached, or the wait interrupted through the context. The
// caller is not told which and goes on to the steps in all of them.
void WaitForScanIdleBeforeStartupMaintenance(const base::Context& ctx,
                                             const StartupMaintenanceContext& mc,
                                             std::chrono::nanoseconds limit,
                                             std::chrono::nanoseconds tick) {
  if (!mc.scanActive().has_value()) return;  // no scan hub
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asked afresh on each round. An answer that turns empty during the wait counts as no scan and
  // ends the loop.
  while (mc.scanActive().value_or(false)) {
    // The limit is tested before each sleep, so the wait can overrun it by up to one tick. With a
    // limit of 10 s and a tick of 4 s the tests fall at about 0, 4, 8 and 12 s, and maintenance
    // proceeds at about 12 s. A limit of zero gives up on the first round.
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Logf(
          "startup maintenance: scan still active after {}; proceeding so catalog repairs are not "
          "deferred indefinitely",
          base::FormatDuration(std::chrono::duration_cast<base::Duration>(limit)));
      return;
    }
    // A true result ends the wait early, without the log line about a scan that is still active.
    if (ctx.WaitFor(tick)) return;
  }
}

// Runs the table from top to bottom on the calling thread, so one step's changes are in place
// before the next begins. The wait comes first, with the limit and tick left at their defaults.
// Errors are sorted into the report and do not leave this function as an error.
StartupMaintenanceReport RunStartupMaintenance(const base::Context& ctx,
                                               const StartupMaintenanceContext& mc,
                                               base::Time cutoff) {
  WaitForScanIdleBeforeStartupMaintenance(ctx, mc);
  StartupMaintenanceReport report;
  for (const MaintenanceStep& step : kMaintenanceSteps) {
    base::Error err = step.run(ctx, mc, cutoff);
    // Successful steps leave no trace in the report, so two empty lists mean that the whole table
    // succeeded.
    if (!err) continue;
    // The same text serves both lists, for example "rebuild provider presentation: " followed by
    // the error message. Is() also recognises kErrNotAvailable inside a wrapped error, which is
    // how the missing genre taxonomy ends up under skipped while a store error ends up under
    // failed.
    std::string entry = fmt::format("{}: {}", step.name, err.message());
    (err.Is(kErrNotAvailable) ? report.skipped : report.failed).push_back(std::move(entry));
  }
  return report;
}

base::Error StartupMaintenanceWarning(const StartupMaintenanceReport& report) {
  // A clean report gives an empty error, so the caller can test the result directly.
  if (report.skipped.empty() && report.failed.empty()) return {};
  // Skipped entries are listed before failed ones, matching the order of the two counts in the
  // message. One skipped step A and two failed steps B and C give "startup maintenance: 1 step(s)
  // skipped, 2 failed: A; B; C".
  std::vector<std::string> steps = report.skipped;
  steps.insert(steps.end(), report.failed.begin(), report.failed.end());
  // The result is built on kErrScheduledTaskWarning so that it can be told from an outright
  // failure by its kind, without reading the text.
  return base::Error::Wrapped(
      kErrScheduledTaskWarning,
      fmt::format("startup maintenance: {} step(s) skipped, {} failed: {}", report.skipped.size(),
                  report.failed.size(), fmt::join(steps, "; ")));
}

// --- the Server's operations ---

namespace {

// The genre normalisation's answer without the genre taxonomy's lookups.
base::Error genreTaxonomyNotBuilt() {
  // Wraps the sentinel instead of creating a new error, because RunStartupMaintenance uses
  // Is(kErrNotAvailable) to choose between skipped and failed.
  return base::wrap(kErrNotAvailable, "genre taxonomy not built");
}

// Converts the graph layer's prune result to the maintenance type, passing an error through
// unchanged. The fields are filled by position, so their order must match the declaration of
// PruneCounts.
base::Result<PruneCounts> pruneCounts(base::Result<graph::OrphanMusicPrune> r) {
  if (!r) return r.error();
  return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
}

// What the repairs over the Server's catalogue work on.
struct StoreRepairEnv {
  // A reference, so copies of this struct all refer to the same store, which must outlive the
  // repairs that hold them. The pointers below are not owned either.
  graph::Store& store;
  IMDbLookup* imdb;                // null without a usable IMDb dataset
  MusicBrainzLookup* musicBrainz;  // null without a MusicBrainz dataset
  graph::MetadataWriteBatcher* writes;
  // Held by value, so each copy of the struct carries its own lookups and does not depend on the
  // caller's object staying alive.
  genres::GenreTaxonomy genreTaxonomy;  // empty: the genre normalisation cannot run

  // Where a music repair runs: the import's batcher and, for the repairs
  // that read it, the MusicBrainz dataset while it is ready (a repair that
  // does not read it keeps its skip marker across dataset builds).
  graph::MusicRepairEnv repairs(bool withDataset) const {
    // The dataset is looked up on each call, when a step actually runs, and not when the repairs
    // are wired. A dataset that becomes ready in between is therefore seen.
    return graph::MusicRepairEnv{
        store, writes,
        withDataset ? musicRepairDataset(store, musicBrainz) : graph::MusicRepairDataset{}};
  }
};

// The repairs over the Server's catalogue. Those whose subsystem is not
// built yet answer kErrNotAvailable (so their error line says so, and no
// marker is written on their behalf).
StartupRepairs storeRepairs(const StoreRepairEnv& e,
                            std::function<base::Error(const base::Context&)> presentationRebuild) {
  // Each lambda that needs the environment captures it by value. That is required: the
  // StoreRepairEnv passed in is a temporary, gone once the context has been built, so capturing it
  // by reference would leave the repairs dangling.
  StartupRepairs repairs;
  repairs.repairCanonicalSMBFileIdentities =
      [e](const base::Context& ctx) -> base::Result<SMBIdentityRepair> {
    // This call reports failure through an err member beside its statistics. The wrapper turns
    // that into a Result, so that the steps can test it like the other repairs and cannot read
    // counts from a failed run.
    graph::SMBFileIdentityRepairResult r = e.store.reports().RepairCanonicalSMBFileIdentities(ctx);
    if (r.err) return r.err;
    const auto& st = r.stats;
    return SMBIdentityRepair{st.collisionGroups, st.redundantFileRows, st.uriUpdates,
                             st.entityMerges,    st.linksCopied,       st.ambiguousLinkGroups,
                             st.alreadyCurrent};
  };
  repairs.rebuildWatchedRollups = [e](const base::Context& ctx) {
    return e.store.playState().RebuildWatchedRollups(ctx);
  };
  repairs.prepareEnrichEngineUpgrade = [e](const base::Context& ctx,
                                           int64_t version) -> base::Result<EngineUpgradeCounts> {
    // The version comes from the step, while the previous and current versions in the answer come
    // from the store. The step compares those two to see whether an upgrade took place.
    graph::EnrichEngineUpgrade u = e.store.enrichQueues().PrepareEnrichEngineUpgrade(ctx, version);
    if (u.err) return u.err;
    return EngineUpgradeCounts{u.previousVersion, u.currentVersion, u.targeted, u.resetNotFound};
  };
  repairs.repairTVEpisodeParentExternalIDs =
      [e](const base::Context& ctx) -> base::Result<IdentityRemoval> {
    auto r = e.store.reports().RepairTVEpisodeParentExternalIDs(ctx);
    if (!r) return r.error();
    // The episode ids are moved into the general entityIds list, since this type is shared with
    // the MusicBrainz identity repair. The step then replays exactly these ids.
    return IdentityRemoval{r->identifiers, r->claims, std::move(r->episodeIds)};
  };
  repairs.repairTVEpisodeIMDbOrdering =
      [e](const base::Context& ctx) -> base::Result<TVOrderRepair> {
    // The catalogue adapter is created for each call and lives just as long as the repair. The
    // IMDb lookup may be null and is passed on as it is.
    StoreTVOrderRepairCatalog catalog(e.store);
    TVOrderRepairRun r = repairTVEpisodeIMDbOrdering(ctx, catalog, e.imdb);
    if (r.err) return r.err;
    return r.counts;
  };
  repairs.backfillIMDbPrincipalCharacters =
      [e](const base::Context& ctx) -> base::Result<IMDbCharacterBackfill> {
    IMDbCharacterBackfillRun r = backfillIMDbPrincipalCharacters(ctx, e.store, e.imdb);
    if (r.err) return r.err;
    return r.counts;
  };
  repairs.repairTVEpisodeTitles = [e](const base::Context& ctx) -> base::Result<TVTitleRepair> {
    auto r = e.store.reports().RepairTVEpisodeTitles(ctx);
    if (!r) return r.error();
    return TVTitleRepair{r->promotions, r->cleaned, r->technicalRemovals, std::move(r->episodeIds)};
  };
  repairs.repairInvalidMusicBrainzIdentities =
      [e](const base::Context& ctx) -> base::Result<IdentityRemoval> {
    // Asks for the environment without the dataset, as the repairs that pass false here do, so
    // that a dataset build does not disturb the skip marker.
    auto r = graph::RepairInvalidMusicBrainzIdentities(ctx, e.repairs(false));
    if (!r) return r.error();
    return IdentityRemoval{r->identifiers, r->claims, std::move(r->entityIds)};
  };
  repairs.runProviderPresentationRebuild =
      [rebuild = std::move(presentationRebuild)](const base::Context& ctx) -> base::Error {
    // A missing hook is answered with the sentinel and not with success. The step is then reported
    // as skipped instead of appearing to have rebuilt something.
    if (!rebuild) return kErrNotAvailable;
    return rebuild(ctx);
  };
  repairs.normalizeMusicGenres = [e](const base::Context& ctx) -> base::Result<GenreNormalization> {
    // An empty resolve function stands for the missing taxonomy. Answering here keeps the
    // normalisation from starting, so no genre is touched without the lookups.
    if (!e.genreTaxonomy.resolve) return genreTaxonomyNotBuilt();
    auto r = graph::NormalizeMusicGenres(ctx, e.repairs(false), e.genreTaxonomy.resolve,
                                         e.genreTaxonomy.lineage);
    if (!r) return r.error();
    // Filled by position, with created before repointed. The log line prints these two the other
    // way round, so take care when reordering either.
    return GenreNormalization{r->normalized, r->created, r->repointed, r->shellsRemoved,
                              r->subgenreEdges};
  };
  repairs.applyEditorialGenreDescriptions = [e](const base::Context& ctx) -> base::Result<int64_t> {
    // The texts come from the genres module and the writes go through the shared batcher. The
    // returned count is what runGenreEditorial tests before it logs and invalidates.
    return e.store.genrePages().ApplyGenreDescriptions(ctx, genres::genreEditorialTextMap(),
                                                       e.writes);
  };
  repairs.propagateKnownMusicRecordingIdentitiesByFingerprint =
      [e](const base::Context& ctx) -> base::Result<FingerprintPropagation> {
    auto r = graph::PropagateKnownMusicRecordingIdentitiesByFingerprint(ctx, e.repairs(false));
    if (!r) return r.error();
    return FingerprintPropagation{std::move(r->identifiedTracks), r->skippedGroups};
  };
  repairs.prepareUnidentifiedMusicFingerprintBackfill = [e](const base::Context& ctx) {
    return graph::PrepareUnidentifiedMusicFingerprintBackfill(ctx, e.store);
  };
  repairs.enqueueUnmaterializedArtworkMigration = [e](const base::Context& ctx,
                                                      std::string_view marker) {
    return e.store.artworks().EnqueueUnmaterializedArtworkMigration(ctx, marker);
  };
  repairs.repairOrphanedEvidence =
      [e](const base::Context& ctx) -> base::Result<OrphanEvidenceRepair> {
    auto r = e.store.reports().RepairOrphanedEvidence(ctx);
    if (!r) return r.error();
    return OrphanEvidenceRepair{r->streams, r->chapters, r->enrichment};
  };
  repairs.repairMusicArtistIdentityMappings = [e](const base::Context& ctx) {
    // Passes true, so this repair sees the MusicBrainz dataset while it is ready. The name guard
    // repair and the composite artist split are the other two that ask for it.
    return graph::RepairMusicArtistIdentityMappings(ctx, e.repairs(true));
  };
  repairs.repairMismatchedMusicArtistIdentities =
      [e](const base::Context& ctx) -> base::Result<ArtistIdentityGuard> {
    auto r = graph::RepairMismatchedMusicArtistIdentities(ctx, e.repairs(true));
    if (!r) return r.error();
    return ArtistIdentityGuard{r->removedRows, r->scrubbedCredits};
  };
  repairs.repairMusicBrainzTrackTagIdentities =
      [e](const base::Context& ctx) -> base::Result<TrackTagIdentityRepair> {
    auto r = graph::RepairMusicBrainzTrackTagIdentities(ctx, e.repairs(false));
    if (!r) return r.error();
    return TrackTagIdentityRepair{r->files, r->tracks, r->recordingClaims, r->releaseTrackClaims};
  };
  repairs.splitVerifiedCompositeArtists =
      [e](const base::Context& ctx) -> base::Result<CompositeArtistSplit> {
    auto r = graph::SplitVerifiedCompositeArtists(ctx, e.repairs(true));
    if (!r) return r.error();
    return CompositeArtistSplit{r->collaborationArtists, r->createdArtists, r->deletedArtists};
  };
  repairs.repairSoulseekMusicArtistCredits =
      [e](const base::Context& ctx) -> base::Result<FolderCreditRepair> {
    auto r = graph::RepairSoulseekMusicArtistCredits(ctx, e.repairs(false));
    if (!r) return r.error();
    FolderCreditRepair out{
        r->movedRelationships, r->fallbackRelationships, r->unresolvedRelationships, {}};
    // The graph layer's change records are rebuilt field by field as the maintenance type. The
    // strings and the artist list are moved, so the records in r must not be read after this loop.
    for (auto& c : r->changes) {
      out.changes.push_back({std::move(c.relationshipId), std::move(c.entityId),
                             std::move(c.entityType), std::move(c.entityName),
                             std::move(c.fromArtistId), std::move(c.toArtists)});
    }
    return out;
  };
  repairs.repairStaleMusicAlbumTrackEdges =
      [e](const base::Context& ctx) -> base::Result<AlbumEdgeRepair> {
    auto r = graph::RepairStaleMusicAlbumTrackEdges(ctx, e.repairs(false));
    if (!r) return r.error();
    return AlbumEdgeRepair{r->edges, r->albums};
  };
  repairs.repairMissingMusicAlbumTrackEdges =
      [e](const base::Context& ctx) -> base::Result<AlbumEdgeRepair> {
    auto r = graph::RepairMissingMusicAlbumTrackEdges(ctx, e.repairs(false));
    if (!r) return r.error();
    return AlbumEdgeRepair{r->edges, r->albums};
  };
  repairs.normalizeMusicAlbumCanonicalNames = [e](const base::Context& ctx) {
    return graph::NormalizeMusicAlbumCanonicalNames(ctx, e.repairs(false));
  };
  repairs.reconcileSplitStudioAlbums =
      [e](const base::Context& ctx) -> base::Result<SplitStudioReconcile> {
    auto r = graph::ReconcileSplitStudioAlbums(ctx, e.repairs(false));
    if (!r) return r.error();
    return SplitStudioReconcile{r->MergedGroups,  r->AlbumsMerged,
                                r->TracksMerged,  r->TrackEdgesRepointed,
                                r->SkippedGroups, std::move(r->SkipReasons)};
  };
  repairs.materializeTrackDurations = [e](const base::Context& ctx) {
    // Returned without conversion, because the step needs both halves of the run: the count of
    // changed tracks and the error that may accompany it.
    return graph::materializeTrackDurationsRun(ctx, e.store, e.writes);
  };
  repairs.materializeEntityPlayCounts = [e](const base::Context& ctx) {
    return graph::materializeEntityPlayCountsRun(ctx, e.store, e.writes);
  };
  repairs.pruneTracklessMusicAlbumGhostsBefore =
      [e](const base::Context& ctx, base::Time cutoff) -> base::Result<PruneCounts> {
    auto r = graph::PruneTracklessMusicAlbumGhostsBefore(ctx, e.repairs(false), cutoff);
    if (!r) return r.error();
    return PruneCounts{r->pruned, r->evidenceRows, r->searchIndexRows, r->derivedIndexRows};
  };
  repairs.pruneOrphanMusicArtistsBefore = [e](const base::Context& ctx, base::Time cutoff) {
    return pruneCounts(graph::PruneOrphanMusicArtistsBefore(ctx, e.repairs(false), cutoff));
  };
  repairs.pruneOrphanMusicLabelsBefore = [e](const base::Context& ctx, base::Time cutoff) {
    return pruneCounts(graph::PruneOrphanMusicLabelsBefore(ctx, e.repairs(false), cutoff));
  };
  repairs.materializeMusicArtistCollaborations =
      [e](const base::Context& ctx) -> base::Result<CollaborationMaterialization> {
    auto r = graph::MaterializeMusicArtistCollaborations(ctx, e.repairs(false));
    if (!r) return r.error();
    return CollaborationMaterialization{r->changed, r->edges, r->pairs};
  };
  repairs.pruneMusicRepairJournalBefore = [e](const base::Context& ctx, base::Time cutoff) {
    // The cutoff received here already has the retention taken off by the step, so it must not be
    // subtracted again.
    return graph::pruneMusicRepairJournalBefore(ctx, e.repairs(false), cutoff);
  };

  // The music mode's stages, as the mode gives them.
  repairs.musicMetadataBackfillStages = [] {
    std::vector<MetadataBackfillStage> out;
    // Translates the mode's stage type into the maintenance one, by position: version, extensions,
    // identity flag. The order of the list is kept and is the order in which
    // runMetadataBackfillStages works through it.
    for (auto& s : mode::music::MetadataBackfillStages()) {
      out.push_back({s.pipelineVersion, std::move(s.extensions), s.reapplyIdentity});
    }
    return out;
  };
  repairs.metadataBackfillStageComplete = [e](const base::Context& ctx,
                                              const MetadataBackfillStage& s) {
    // Completion is looked up by mode, extensions and version together. The marking operation
    // below must use the same three values, or a finished stage would not be recognised and would
    // be queued again on the next start.
    return e.store.fileQueues().MetadataBackfillStageComplete(ctx, "music", s.extensions,
                                                              s.version);
  };
  repairs.backfillMetadataJobs = [e](const base::Context& ctx,
                                     const MetadataBackfillStage& s) -> base::Result<int64_t> {
    // The identity flag chooses the kind of job: identity jobs when the stage reapplies
    // identities, ordinary metadata jobs otherwise. The step's log line makes the same distinction
    // with the words "identity" and "validation".
    graph::QueueCount n = s.identity ? e.store.fileQueues().BackfillMetadataIdentityJobs(
                                           ctx, "music", s.extensions, s.version)
                                     : e.store.fileQueues().BackfillMetadataJobs(
                                           ctx, "music", s.extensions, s.version);
    if (n.err) return n.err;
    return n.count;
  };
  repairs.promoteMetadataValidationJobs = [e](const base::Context& ctx,
                                              const MetadataBackfillStage& s) {
    // Takes the mode and version but not the extensions, unlike the other stage operations, so the
    // promotion is not limited to the stage's file types by this call.
    return e.store.fileQueues().PromoteMetadataValidationJobs(ctx, "music", s.version);
  };
  repairs.markMetadataBackfillStageComplete = [e](const base::Context& ctx,
                                                  const MetadataBackfillStage& s) {
    return e.store.fileQueues().MarkMetadataBackfillStageComplete(ctx, "music", s.extensions,
                                                                  s.version);
  };
  return repairs;
}

}  // namespace

// Wires the maintenance to a real store. The follow-ups are taken by value so that their hooks can
// be moved into the lambdas. The store is captured by reference and the datasets by pointer, so
// all of them, and the write batcher, must outlive the returned context.
StartupMaintenanceContext StoreStartupMaintenanceContext(graph::Store& store, IMDbLookup* imdb,
                                                         MusicBrainzLookup* musicBrainz,
                                                         MaintenanceFollowUps f) {
  StartupMaintenanceContext mc;
  // Moves just the taxonomy and the rebuild hook out of f. The remaining hooks are still intact
  // for the wrappers below, each of which takes its own member.
  mc.repairs = storeRepairs(
      StoreRepairEnv{store, imdb, musicBrainz, f.metadataWrites, std::move(f.genreTaxonomy)},
      std::move(f.runProviderPresentationRebuild));

  mc.getSetting = [&store](const base::Context& ctx, std::string_view key) {
    return store.settings().GetSetting(ctx, key);
  };
  mc.setSetting = [&store](const base::Context& ctx, std::string_view key, std::string_view value) {
    // SetSettings takes a list of pairs, so the single setting is sent as a list of one. The key
    // and value are copied into strings because the views need not outlive the call.
    return store.settings().SetSettings(ctx, {{std::string(key), std::string(value)}});
  };
  mc.enqueueEnrichJobs = [&store](const base::Context& ctx, const std::vector<std::string>& ids,
                                  bool force) {
    return store.enrichQueues().EnqueueEnrichJobs(ctx, ids, force);
  };

  // An empty hook does nothing.
  mc.invalidateMetadataFinalization = [hook = std::move(f.invalidateMetadataFinalization)] {
    // The check sits inside the wrapper so that the steps can call the follow-up without testing
    // it; calling an empty std::function would throw.
    if (hook) hook();
  };
  mc.wakeImportWorkers = [hook = std::move(f.wakeImportWorkers)] {
    if (hook) hook();
  };
  mc.wakeScheduledTask = [hook = std::move(f.wakeScheduledTask)](std::string_view taskId) {
    if (hook) hook(taskId);
  };
  mc.finalizeMetadataPassIfIdle = [hook = std::move(f.finalizeMetadataPassIfIdle)](
                                      const base::Context& ctx, std::string_view modeId) {
    if (hook) hook(ctx, modeId);
  };
  mc.scanActive = [hook = std::move(f.scanActive)]() -> std::optional<bool> {
    // No hook is reported as an empty optional and not as false.
    // WaitForScanIdleBeforeStartupMaintenance uses the difference to tell a missing scan hub from
    // one that is idle.
    if (!hook) return std::nullopt;
    return hook();
  };
  return mc;
}

}  // namespace orvane::server::maintenance
