// Start-up catalogue maintenance: the fixed, ordered sequence of idempotent
// repairs, migrations and backfills that brings a catalogue written by an
// older version (or left half-done by an interrupted run) up to the current
// rules, and the repair of SMB file identities that must run before any
// scan.
//
// The sequence is a table of named steps that only orders them, decides
// what follows each one and logs their results; every step runs a repair of
// the subsystem that owns its data, reached through the
// StartupMaintenanceContext it is given. A step that fails logs its error
// line and the sequence goes on; a step whose operation this build does not
// have (kErrNotAvailable) is recorded as skipped, so the run's report says
// what was left undone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "genres/genres.h"
#include "graph/scan/entity_chunk_writes.h"

namespace orvane::graph {
class Store;
class MetadataWriteBatcher;
}  // namespace orvane::graph

namespace orvane::server::maintenance {

class IMDbLookup;
class MusicBrainzLookup;

// --- what the steps report ---

struct SMBIdentityRepair {
  int64_t collisionGroups = 0;
  int64_t redundantRows = 0;
  int64_t uriUpdates = 0;
  int64_t entityMerges = 0;
  int64_t linksCopied = 0;
  int64_t ambiguousLinkGroups = 0;
  bool alreadyCurrent = false;
};

struct EngineUpgradeCounts {
  int64_t previousVersion = 0;
  int64_t currentVersion = 0;
  int64_t targeted = 0;
  int64_t resetNotFound = 0;
};

// Identifiers removed from entities, with the entities to enrich again.
struct IdentityRemoval {
  int64_t identifiers = 0;
  int64_t claims = 0;
  std::vector<std::string> entityIds;
};

struct TVOrderRepair {
  int64_t corrections = 0;
  int64_t falseRemovals = 0;
  int64_t reviewItems = 0;
  int64_t replays = 0;
};

struct IMDbCharacterBackfill {
  int64_t identified = 0;
  int64_t updated = 0;
  int64_t stamped = 0;
};

struct TVTitleRepair {
  int64_t promotions = 0;
  int64_t cleaned = 0;
  int64_t technicalRemovals = 0;
  std::vector<std::string> episodeIds;
};

struct GenreNormalization {
  int64_t normalized = 0;
  int64_t created = 0;
  int64_t repointed = 0;
  int64_t shellsRemoved = 0;
  int64_t subgenreEdges = 0;
};

// The log line of a genre normalisation that changed genres.
std::string genreNormalizationLine(const GenreNormalization& r);

struct FingerprintPropagation {
  std::vector<std::string> identifiedTracks;
  int64_t skippedGroups = 0;
};

struct OrphanEvidenceRepair {
  int64_t streams = 0;
  int64_t chapters = 0;
  int64_t enrichment = 0;
};

struct ArtistIdentityGuard {
  int64_t removedRows = 0;
  int64_t scrubbedCredits = 0;
};

struct TrackTagIdentityRepair {
  int64_t files = 0;
  int64_t tracks = 0;
  int64_t recordingClaims = 0;
  int64_t releaseTrackClaims = 0;
};

struct CompositeArtistSplit {
  int64_t collaborationArtists = 0;
  int64_t createdArtists = 0;
  int64_t deletedArtists = 0;
};

struct FolderCreditChange {
  std::string relationshipId;
  std::string entityId;
  std::string entityType;
  std::string entityName;
  std::string fromArtistId;
  std::vector<std::string> toArtists;
};

struct FolderCreditRepair {
  int64_t moved = 0;
  int64_t fallback = 0;
  int64_t unresolved = 0;
  std::vector<FolderCreditChange> changes;
};

struct CollaborationMaterialization {
  bool changed = false;
  int64_t edges = 0;
  int64_t pairs = 0;
};

struct AlbumEdgeRepair {
  int64_t edges = 0;
  int64_t albums = 0;
};

struct SplitStudioReconcile {
  int64_t groups = 0;
  int64_t albumRows = 0;
  int64_t trackRows = 0;
  int64_t edgesRepointed = 0;
  int64_t ambiguous = 0;
  std::map<std::string, int64_t> skipReasons;
};

struct PruneCounts {
  int64_t pruned = 0;
  int64_t evidenceRows = 0;
  int64_t searchIndexRows = 0;
  int64_t derivedIndexRows = 0;
};

// One music metadata pipeline version to backfill.
struct MetadataBackfillStage {
  int64_t version = 0;
  std::vector<std::string> extensions;
  bool identity = false;  // the stage re-applies identity
};

// A repair over the catalogue that answers what it did.
template <typename Outcome>
using StartupRepair = std::function<base::Result<Outcome>(const base::Context&)>;
// A prune that spares the rows created at or after cutoff.
template <typename Outcome>
using StartupPrune = std::function<base::Result<Outcome>(const base::Context&, base::Time cutoff)>;

// The work of each step over the catalogue, one field per step in the
// order the steps run; the steps log the outcomes and decide what follows.
struct StartupRepairs {
  // Pre-scan repair.
  StartupRepair<SMBIdentityRepair> repairCanonicalSMBFileIdentities;

  std::function<base::Error(const base::Context&)> rebuildWatchedRollups;
  std::function<base::Result<EngineUpgradeCounts>(const base::Context&, int64_t version)>
      prepareEnrichEngineUpgrade;
  StartupRepair<IdentityRemoval> repairTVEpisodeParentExternalIDs;
  StartupRepair<TVOrderRepair> repairTVEpisodeIMDbOrdering;
  StartupRepair<IMDbCharacterBackfill> backfillIMDbPrincipalCharacters;
  StartupRepair<TVTitleRepair> repairTVEpisodeTitles;
  StartupRepair<IdentityRemoval> repairInvalidMusicBrainzIdentities;
  // Logs its own lines; an error says the rebuild could not run.
  std::function<base::Error(const base::Context&)> runProviderPresentationRebuild;
  StartupRepair<GenreNormalization> normalizeMusicGenres;
  // The built-in editorial genre descriptions applied; the number changed.
  StartupRepair<int64_t> applyEditorialGenreDescriptions;
  StartupRepair<FingerprintPropagation> propagateKnownMusicRecordingIdentitiesByFingerprint;
  StartupRepair<int64_t> prepareUnidentifiedMusicFingerprintBackfill;
  std::function<base::Result<int64_t>(const base::Context&, std::string_view marker)>
      enqueueUnmaterializedArtworkMigration;
  StartupRepair<OrphanEvidenceRepair> repairOrphanedEvidence;
  // The next two and the composite split are given the reference dataset's
  // identity verifier and artist name test by the store-backed repairs,
  // when they have them.
  StartupRepair<int64_t> repairMusicArtistIdentityMappings;
  StartupRepair<ArtistIdentityGuard> repairMismatchedMusicArtistIdentities;
  StartupRepair<TrackTagIdentityRepair> repairMusicBrainzTrackTagIdentities;
  StartupRepair<CompositeArtistSplit> splitVerifiedCompositeArtists;
  StartupRepair<FolderCreditRepair> repairSoulseekMusicArtistCredits;
  StartupRepair<AlbumEdgeRepair> repairStaleMusicAlbumTrackEdges;
  StartupRepair<AlbumEdgeRepair> repairMissingMusicAlbumTrackEdges;
  StartupRepair<int64_t> normalizeMusicAlbumCanonicalNames;
  StartupRepair<SplitStudioReconcile> reconcileSplitStudioAlbums;
  // The materialised figures answer what they wrote beside their error:
  // chunks committed before a failure stay, and their count is logged.
  std::function<graph::EntityChunkWriteRun(const base::Context&)> materializeTrackDurations;
  std::function<graph::EntityChunkWriteRun(const base::Context&)> materializeEntityPlayCounts;
  StartupPrune<PruneCounts> pruneTracklessMusicAlbumGhostsBefore;
  StartupPrune<PruneCounts> pruneOrphanMusicArtistsBefore;
  StartupPrune<PruneCounts> pruneOrphanMusicLabelsBefore;
  StartupRepair<CollaborationMaterialization> materializeMusicArtistCollaborations;
  // Removes the music repair journal's rows written before cutoff; the
  // rows removed.
  StartupPrune<int64_t> pruneMusicRepairJournalBefore;

  // Metadata backfill stages of the music mode, ascending by version.
  std::function<std::vector<MetadataBackfillStage>()> musicMetadataBackfillStages;
  std::function<base::Result<bool>(const base::Context&, const MetadataBackfillStage&)>
      metadataBackfillStageComplete;
  std::function<base::Result<int64_t>(const base::Context&, const MetadataBackfillStage&)>
      backfillMetadataJobs;
  std::function<base::Result<int64_t>(const base::Context&, const MetadataBackfillStage&)>
      promoteMetadataValidationJobs;
  std::function<base::Error(const base::Context&, const MetadataBackfillStage&)>
      markMetadataBackfillStageComplete;
};

// What the steps run on: their repairs, the catalogue's settings and
// enrichment queue, and the server's follow-ups (none of which blocks).
// Every field is set; each is called from the maintenance task's thread.
struct StartupMaintenanceContext {
  StartupRepairs repairs;

  std::function<base::Result<std::string>(const base::Context&, std::string_view key)> getSetting;
  std::function<base::Error(const base::Context&, std::string_view key, std::string_view value)>
      setSetting;
  std::function<base::Error(const base::Context&, const std::vector<std::string>& entityIds,
                            bool force)>
      enqueueEnrichJobs;

  std::function<void()> invalidateMetadataFinalization;
  std::function<void()> wakeImportWorkers;
  std::function<void(std::string_view taskId)> wakeScheduledTask;
  std::function<void(const base::Context&, std::string_view modeId)> finalizeMetadataPassIfIdle;
  // Whether a scan runs or waits; nullopt without a scan hub.
  std::function<std::optional<bool>()> scanActive;
};

// What the Server does between the steps, as hooks for the operations over
// its catalogue; an empty hook does nothing (scanActive: no scan hub).
struct MaintenanceFollowUps {
  std::function<void()> invalidateMetadataFinalization;
  std::function<void()> wakeImportWorkers;
  std::function<void(std::string_view taskId)> wakeScheduledTask;
  std::function<void(const base::Context&, std::string_view modeId)> finalizeMetadataPassIfIdle;
  std::function<bool()> scanActive;
  // The enrichment pipeline's provider presentation rebuild, which logs its
  // own lines and answers the error that stopped it; it blocks until the
  // rebuild ends. Empty: the store-backed runProviderPresentationRebuild
  // answers kErrNotAvailable.
  std::function<base::Error(const base::Context&)> runProviderPresentationRebuild;
  // The import's metadata write batcher, whose tasks the materialised
  // durations and play counts are written in; null: exclusive write
  // transactions of the store. Must outlive the maintenance runs.
  graph::MetadataWriteBatcher* metadataWrites = nullptr;
  // The music genre taxonomy's lookups that the genre normalisation is
  // handed; empty: that step answers kErrNotAvailable.
  genres::GenreTaxonomy genreTaxonomy;
};

// The engine version that the enrichment replay step brings the catalogue to.
inline constexpr int64_t kEnrichEngineVersion = 6;
// The settings key recording that the editorial genre texts were applied.
inline constexpr std::string_view kGenreEditorialMarker = "music_genre_editorial_version";
inline constexpr std::string_view kArtworkMaterializationMarker =
    "artwork_materialization_migration_v1";
// How long the music repairs' journal keeps a row.
inline constexpr base::Duration kMusicRepairJournalRetention = std::chrono::hours(24 * 90);

// What one run of the maintenance left undone, each entry "<step>: <reason>"
// in step order.
struct StartupMaintenanceReport {
  std::vector<std::string> skipped;  // the step cannot run in this build
  std::vector<std::string> failed;   // the step (or its follow-up) failed
};

// The report as the outcome of the scheduled task: no error when every step
// ran, else an error that Is kErrScheduledTaskWarning and names the skipped
// and failed steps.
base::Error StartupMaintenanceWarning(const StartupMaintenanceReport& report);

// The repair of SMB file identities that runs before the workers start.
void RunPreScanStartupMaintenance(const base::Context& ctx, const StartupMaintenanceContext& mc);

// Returns when no scan runs or waits, when limit has passed (logging that
// maintenance goes ahead anyway) or when ctx ends.
void WaitForScanIdleBeforeStartupMaintenance(
    const base::Context& ctx, const StartupMaintenanceContext& mc,
    std::chrono::nanoseconds limit = std::chrono::minutes(5),
    std::chrono::nanoseconds tick = std::chrono::milliseconds(250));

// Every step once, in order, after the wait. cutoff spares rows created at
// or after it from the prunes. Returns which steps were skipped or failed.
StartupMaintenanceReport RunStartupMaintenance(const base::Context& ctx,
                                               const StartupMaintenanceContext& mc,
                                               base::Time cutoff);

// The repairs over store, the music mode's backfill stages and the
// follow-ups; imdb is null without a usable IMDb dataset, musicBrainz
// without a MusicBrainz one (the repairs that need it then change
// nothing; it is also left unused while it is not ready). store and the
// datasets must outlive the result.
StartupMaintenanceContext StoreStartupMaintenanceContext(graph::Store& store, IMDbLookup* imdb,
                                                         MusicBrainzLookup* musicBrainz,
                                                         MaintenanceFollowUps followUps);

}  // namespace orvane::server::maintenance
