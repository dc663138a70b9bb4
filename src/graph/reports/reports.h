// Reports, merges and repairs: the metadata coverage report
// (coverage_report.cpp), the identity census (identity_census.cpp) and the
// one-time SMB file identity repair (smb_identity_repair.cpp) with their
// records and JSON forms; the entity merge (graph/reports/merge.h,
// entity_merge.cpp) and the merge of a new metadata request into the job a
// file has queued (metadata_merge.cpp, declared in graph/queues.h); the
// reconciliation of entities that share an outside identifier
// (identity_reconcile.cpp) and the one-shot evidence repairs
// (evidence_repairs.cpp). The facet's own table is identity_merge_journal
// (made by its migration step), one row per identity merge; otherwise the
// reports read the whole catalogue, and the repairs rewrite files rows with
// their links and evidence, outside identifiers, claims, locks, episode
// titles and orphaned probe and enrichment rows, and set their meta markers.
//
// Thread rules: the reports are read-only, take no lock and read the read
// pool. The repair takes the store's writer lock plainly per step (its plan,
// each group, each slice of single rows and the marker); callers must not
// hold it.
//
// Errors: database errors are returned unchanged.
//
// The records of the reports and the repair with their JSON forms are plain
// values, copied freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/progress.h"

namespace orvane::graph {

// --- metadata coverage ---

// One entity type of the coverage report with the artwork kind that counts
// as its primary picture.
struct CoverageTarget {
  std::string entityType{};
  std::string primaryArtworkKind{};
};

// The six targets of the coverage endpoint, in report order.
std::vector<CoverageTarget> CatalogCoverageTargets();

// Counts of one entity population. registryEnrich maps a registry status
// ("ok", "partial", "not_found", "error", "unknown") to its count; only
// counts above zero are present.
struct CoverageCounts {
  int64_t total = 0;
  int64_t withDescription = 0;
  int64_t withAnyArtwork = 0;
  int64_t withPrimaryArtwork = 0;
  int64_t withMaterializedPrimaryArtwork = 0;
  int64_t withExternalId = 0;
  int64_t neverAttempted = 0;
  std::map<std::string, int64_t> registryEnrich{};
};

struct PresentationCoverage {
  int64_t total = 0;
  int64_t withResolvedTitle = 0;
  int64_t withYearOrDate = 0;
  int64_t withGenres = 0;
  int64_t withPeople = 0;
  int64_t withContext = 0;
  int64_t displayReady = 0;
};

// The coverage of one target: the base measures over every entity of the
// type, then the same restricted to browse-owned and content-reachable ones.
struct EntityTypeCoverage {
  std::string entityType{};
  std::string primaryArtworkKind{};
  CoverageCounts base{};  // written at the top level of the JSON object
  CoverageCounts browseOwned{};
  CoverageCounts contentReachable{};
  PresentationCoverage presentation{};
  PresentationCoverage browsePresentation{};
};

// The online queue split by whether the job's entity is browse-owned
// ("browse") or not ("background"); only the five counts are filled.
struct OnlineEnrichScopeStats {
  std::string scope{};
  core::QueueProgress progress{};
};

struct ProviderCacheStats {
  int64_t rows = 0;
  int64_t entities = 0;
  int64_t ok = 0;
  int64_t notFound = 0;
  int64_t errors = 0;
  int64_t resultPayloads = 0;
};

struct ProviderCoverageStats {
  std::string provider{};
  int64_t rows = 0;
  int64_t attempts = 0;
  int64_t ok = 0;
  int64_t notFound = 0;
  int64_t errors = 0;
  int64_t coverageResults = 0;
};

struct CoverageReport {
  std::vector<EntityTypeCoverage> entityTypes{};  // [] when empty
  bool contentReachableIncluded = false;
  core::QueueProgress enrichQueue{};
  core::QueueProgress onlineEnrichQueue{};
  std::vector<OnlineEnrichScopeStats> onlineEnrichScopes{};  // null when empty
  ProviderCacheStats providerCache{};
  std::vector<ProviderCoverageStats> providerBreakdown{};  // null when empty
};

// Puts each of the five registry status counts that is above zero into m
// under "ok", "partial", "not_found", "error" and "unknown".
void putCoverageStatuses(std::map<std::string, int64_t>& m, int64_t ok, int64_t partial,
                         int64_t notFound, int64_t errors, int64_t unknown);

// The common-table-expression text ("WITH ... content_entities(id) AS ...")
// that defines the content set of the type for the content-reachable counts;
// a set that is always empty for types other than music tracks, albums and
// artists. Constant SQL: it holds no outside value.
std::string musicCoverageContentCTE(std::string_view entityType);

// --- identity census ---

struct TrackIdentityCensus {
  int64_t total = 0;
  int64_t identifiedEmbedded = 0;
  int64_t identifiedDerived = 0;
  int64_t unidentifiedFingerprinted = 0;
  int64_t localOnly = 0;
  int64_t fingerprintUnavailable = 0;
  int64_t unidentifiedBare = 0;
};

struct AlbumIdentityCensus {
  int64_t total = 0;
  int64_t identified = 0;
  int64_t identifiedEmbedded = 0;
  int64_t unidentifiedTracklistReady = 0;
  int64_t unidentifiedShort = 0;
  int64_t unidentifiedNoEvidence = 0;
};

struct ArtistIdentityMismatch {
  std::string entityId{};
  std::string name{};
  std::string mbid{};
  std::string referenceName{};
};

struct ArtistIdentityCensus {
  int64_t total = 0;
  int64_t identified = 0;
  int64_t verifiedAgainstReference = 0;
  int64_t nameMismatch = 0;
  int64_t unverifiable = 0;
  int64_t unidentified = 0;
  std::vector<ArtistIdentityMismatch> mismatchSamples{};  // at most 100
};

struct MechanismActivation {
  std::string name{};
  std::string provider{};
  int64_t attemptsTotal = 0;
  int64_t attemptsRecent = 0;  // within the 48 hours before the census
  int64_t waitingWork = 0;
  bool stalled = false;  // no attempt at all while work waits
};

struct MechanismActivationCheck {
  std::string enrichEngineVersion{};
  bool compositeSplitDone = false;
  std::vector<MechanismActivation> mechanisms{};
};

struct IdentityCensusReport {
  TrackIdentityCensus tracks{};
  AlbumIdentityCensus albums{};
  ArtistIdentityCensus artists{};
  MechanismActivationCheck activation{};
};

// What a reference lookup answered for an artist name and MusicBrainz
// artist identifier.
struct ArtistNameVerdict {
  bool matches = false;
  std::string referenceName{};
  bool consulted = false;  // false: no reference could be consulted
};
// Called from the census's own thread, one artist at a time.
using ArtistNameVerifier = std::function<ArtistNameVerdict(
    const base::Context& ctx, std::string_view name, std::string_view mbid)>;

// The census with the error of the statement that ended it, if any; on an
// error the counts gathered until then are kept.
struct [[nodiscard]] IdentityCensusResult {
  IdentityCensusReport report{};
  base::Error err{};
};

// --- SMB file identity repair ---

struct SMBFileIdentityRepairStats {
  int64_t collisionGroups = 0;
  int64_t redundantFileRows = 0;
  int64_t uriUpdates = 0;
  int64_t entityMerges = 0;
  int64_t linksCopied = 0;
  int64_t ambiguousLinkGroups = 0;
  bool alreadyCurrent = false;
};

// The counts of committed work with the error that stopped the run, if any.
struct [[nodiscard]] SMBFileIdentityRepairResult {
  SMBFileIdentityRepairStats stats{};
  base::Error err{};
};

// The meta key of the repair's marker; its value "done" means repaired.
inline constexpr std::string_view kSMBFileIdentityRepairMarker = "smb_file_identity_nfc_v2";

// --- identity reconciliation ---

// The number of entities merged, with the error that ended the run. A
// one-entity run that fails merged nothing; a whole-type run keeps the
// groups merged before its failure, and merged counts them.
struct [[nodiscard]] IdentityReconcileResult {
  int64_t merged = 0;
  base::Error err{};
};

// Whether two films may be one work: each side's edition text with runs of
// white space collapsed and the ends trimmed; both non-empty must be equal
// without regard to letter case, and an empty side always may.
bool movieEditionsMergeable(std::string_view survivorEdition, std::string_view duplicateEdition);

// --- one-shot evidence repairs ---

// The meta keys of the three repairs' markers; "1" means done.
inline constexpr std::string_view kOrphanedEvidenceRepairMarker =
    "orphaned_evidence_repair_version";
inline constexpr std::string_view kTVEpisodeParentIdentityRepairMarker =
    "tv_episode_parent_identity_repair_version";
inline constexpr std::string_view kTVEpisodeTitleRepairMarker =
    "tv_episode_title_projection_version";

struct OrphanedEvidenceRepairCounts {
  int64_t streams = 0;
  int64_t chapters = 0;
  int64_t enrichment = 0;
};

struct TVEpisodeParentIdentityRepairCounts {
  int64_t identifiers = 0;
  int64_t claims = 0;
  std::vector<std::string> episodeIds{};  // ascending
};

struct TVEpisodeTitleRepairCounts {
  int64_t promotions = 0;
  int64_t cleaned = 0;
  int64_t technicalRemovals = 0;
  std::vector<std::string> episodeIds{};  // ascending; promotions not among them
};

// --- JSON ---
void WriteJSON(base::JsonWriter& w, const CoverageCounts& v);
void WriteJSON(base::JsonWriter& w, const PresentationCoverage& v);
void WriteJSON(base::JsonWriter& w, const EntityTypeCoverage& v);
void WriteJSON(base::JsonWriter& w, const OnlineEnrichScopeStats& v);
void WriteJSON(base::JsonWriter& w, const ProviderCacheStats& v);
void WriteJSON(base::JsonWriter& w, const ProviderCoverageStats& v);
void WriteJSON(base::JsonWriter& w, const CoverageReport& v);
void WriteJSON(base::JsonWriter& w, const TrackIdentityCensus& v);
void WriteJSON(base::JsonWriter& w, const AlbumIdentityCensus& v);
void WriteJSON(base::JsonWriter& w, const ArtistIdentityMismatch& v);
void WriteJSON(base::JsonWriter& w, const ArtistIdentityCensus& v);
void WriteJSON(base::JsonWriter& w, const MechanismActivation& v);
void WriteJSON(base::JsonWriter& w, const MechanismActivationCheck& v);
void WriteJSON(base::JsonWriter& w, const IdentityCensusReport& v);

class Store;

class Reports {
 public:
  explicit Reports(Store& store) : store_(store) {}
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // The coverage of each target in the given order with the queue and
  // provider-cache figures; the content-reachable counts are not computed.
  // The first failing statement answers its error and no report.
  base::Result<CoverageReport> MetadataCoverage(const base::Context& ctx,
                                                const std::vector<CoverageTarget>& targets);
  // How far the music catalogue is identified; verifier may be empty. On
  // an error the counts gathered until then come with it.
  IdentityCensusResult IdentityCensus(const base::Context& ctx, const ArtistNameVerifier& verifier);
  // Once per catalogue (meta marker kSMBFileIdentityRepairMarker): folds the
  // files rows that name one SMB file under locators differing only in
  // Unicode normalisation into one keeper, with links and evidence carried
  // over, and rewrites the other SMB locators into NFC. A second run only
  // reads the marker (alreadyCurrent). On an error the counts of committed
  // work come with it and the marker stays unset.
  SMBFileIdentityRepairResult RepairCanonicalSMBFileIdentities(const base::Context& ctx);

 private:
  friend class ReportsTestPeer;
  base::Result<CoverageReport> metadataCoverage(const base::Context& ctx,
                                                const std::vector<CoverageTarget>& targets,
                                                bool includeContentReachable);
  base::Result<EntityTypeCoverage> baseAndBrowseCoverage(const base::Context& ctx,
                                                         std::string_view entityType,
                                                         std::string_view primaryKind);
  // Presentation over all entities of the type and over the browse-owned.
  base::Result<std::pair<PresentationCoverage, PresentationCoverage>> presentationCoverage(
      const base::Context& ctx, std::string_view entityType, std::string_view primaryKind);
  base::Result<CoverageCounts> contentReachableCoverage(const base::Context& ctx,
                                                        std::string_view entityType,
                                                        std::string_view primaryKind);
  // The base counts over the type's entities in the set that cte (constant
  // SQL) defines as tableName.
  base::Result<CoverageCounts> scopedCoverage(const base::Context& ctx, std::string_view entityType,
                                              std::string_view primaryKind, std::string_view cte,
                                              std::string_view tableName);
  base::Error fillActivation(const base::Context& ctx, IdentityCensusReport& report);

  Store& store_;

  // --- TV episode IMDb ordering candidates (tv_episode_order_candidates.cpp) ---
 public:
  // One TV episode enriched from the IMDb dataset, with its current IMDb
  // identifier and the IMDb identifier of its show. Attributes absent from
  // the episode read as "" and 0.
  struct TVEpisodeIMDbOrderCandidate {
    std::string entityID{};
    std::string title{};
    int64_t season = 0;
    int64_t episode = 0;
    std::string episodeID{};   // the episode's IMDb identifier
    std::string showID{};      // the IMDb identifier of the episode's show
    std::string lockSource{};  // the source of its identity lock, "" when unlocked

    friend bool operator==(const TVEpisodeIMDbOrderCandidate&,
                           const TVEpisodeIMDbOrderCandidate&) = default;
  };
  // Every distinct (episode, episode identifier, show identifier, lock)
  // combination of the entities of type "tv.episode" that have an
  // identifier of provider "imdb" (any case), a season (tv.in_season) in a
  // show (tv.in_show) with such an identifier, and an enrichment verdict of
  // source "imdbdatasets"; ordered by the episode's IMDb identifier, then
  // the entity. One statement on the read pool, every row read before it
  // answers; the statement's error otherwise.
  base::Result<std::vector<TVEpisodeIMDbOrderCandidate>> TVEpisodeIMDbOrderCandidates(
      const base::Context& ctx);

  // --- IMDb character backfill candidates (imdb_character_candidates.cpp) ---
  // One IMDb identifier of a film, series or episode with the entity's
  // stored credits as JSON text ("" when the entity has none).
  struct IMDbCharacterCandidate {
    std::string entityID{};
    std::string entityType{};
    std::string canonicalName{};
    std::string tconst{};        // the identifier, trimmed
    std::string creditsJSON{};   // the attribute "credits" as JSON, "null" when absent
    std::string identifierID{};  // the identifier row's id, the second key of the order

    friend bool operator==(const IMDbCharacterCandidate&, const IMDbCharacterCandidate&) = default;
  };
  // The next page of candidates after (afterEntity, afterID), at most
  // limit (<= 0: 200): every entity of type "movies.movie", "tv.show" or
  // "tv.episode" joined with each of its identifiers of provider "imdb"
  // (any case), ordered by entity id, then identifier row id. Pass "" and
  // "" for the first page; a page shorter than limit is the last. One
  // statement on the read pool; its error otherwise.
  base::Result<std::vector<IMDbCharacterCandidate>> IMDbCharacterCandidates(
      const base::Context& ctx, std::string_view afterEntity, std::string_view afterID,
      int64_t limit);

  // --- album main-artist backfill marker ---
  // The meta row naming the version of the last completed album
  // main-artist backfill (music_main_artist_marker.cpp). Both operations
  // trim the version of white space and hold the writer lock for their one
  // statement; a store without a database answers false and writes nothing.
 public:
  static constexpr std::string_view kMusicMainArtistBackfillMarker =
      "music_main_artist_backfill_version";
  // True when the marker holds exactly the trimmed version. A blank version
  // is never complete; a missing row is not complete and no error.
  base::Result<bool> MusicMainArtistBackfillComplete(const base::Context& ctx,
                                                     std::string_view version);
  // Inserts the marker with the trimmed version or replaces its value; a
  // blank version writes nothing.
  base::Error MarkMusicMainArtistBackfillComplete(const base::Context& ctx,
                                                  std::string_view version);

  // --- identity reconciliation (identity_reconcile.cpp) ---
  // Provider names are compared trimmed and lower-cased with the stored
  // providers; identifier values exactly as stored. Every merge is the one
  // entity merge (graph/reports/merge.h), writes one identity_merge_journal
  // row (duplicate, survivor, provider and identifier as stored, time) in
  // its transaction and logs one line.
 public:
  // Folds every other entity of the survivor's type that carries one of the
  // survivor's identifiers of the providers into the survivor, in ascending
  // identifier order, in one transaction under the writer lock; films whose
  // editions differ stay apart (movieEditionsMergeable). A blank survivor or
  // provider list, or a survivor that does not exist, merges nothing
  // without an error (and without the lock for blank arguments).
  IdentityReconcileResult ReconcileEntityExternalIdentities(
      const base::Context& ctx, std::string_view survivorId,
      const std::vector<std::string>& providers);
  // The same merge on the caller's open transaction (the caller holds the
  // writer lock and commits or rolls back); it takes no lock and never
  // commits. Each merge is logged as it is made, so a caller that rolls
  // back afterwards leaves log lines of merges it undid.
  static IdentityReconcileResult reconcileEntityExternalIdentitiesTx(
      const base::Context& ctx, base::sqlite::Tx& tx, std::string_view survivorId,
      const std::vector<std::string>& providers);
  // Lists, under the writer lock, every identifier of the providers that
  // two or more entities of the type share, each with its keeper (most file
  // links, then most artwork rows, then the smallest identifier); then
  // reconciles each keeper on that group's provider, one transaction per
  // group. The first failure ends the run.
  IdentityReconcileResult ReconcileAllEntityExternalIdentities(
      const base::Context& ctx, std::string_view entityType,
      const std::vector<std::string>& providers);

  // --- one-shot evidence repairs (evidence_repairs.cpp) ---
  // Each runs once per catalogue: one transaction under the writer lock
  // that does its work and sets its marker to "1"; with the marker already
  // "1" it changes nothing and answers zero counts. Any failure rolls back
  // everything, the marker included.
 public:
  // Deletes file_streams and file_chapters rows of files that no longer
  // exist and entity_enrich rows of entities that no longer exist.
  base::Result<OrphanedEvidenceRepairCounts> RepairOrphanedEvidence(const base::Context& ctx);
  // Deletes the identifiers that TV episodes inherited from their show (the
  // same value under a provider of the same family, imdb, tmdb, tvdb or the
  // provider itself), the episodes' identity claims of those values in the
  // family, and "external_id" identity locks of episodes left without any
  // identifier.
  base::Result<TVEpisodeParentIdentityRepairCounts> RepairTVEpisodeParentExternalIDs(
      const base::Context& ctx);
  // Promotes each episode's imdbTitle to its title; titles of other
  // episodes cleaned of release noise become their scanTitle (title
  // removed), or are removed when nothing is left. Episodes whose identity
  // is locked by "manual" or "nfo" are left alone. updated_at becomes now.
  base::Result<TVEpisodeTitleRepairCounts> RepairTVEpisodeTitles(const base::Context& ctx);
};

}  // namespace orvane::graph
