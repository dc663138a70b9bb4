// Evidence records: where each fact of the catalogue came from. The facet
// writes the stored responses of outside sources (raw_payloads), provenance
// records (provenance), typed observations (observations), lyrics (lyrics)
// and the per-entity enrichment verdicts (entity_enrich); it stores evidence
// batches, which also replace media-tag sets (media_tags) and record
// identity claims through the catalogue facet's in-transaction form; and it
// elects the winning row of a field among the field candidates
// (entity_field_candidates); and it keeps the presentation projections
// (entity_presentation_sources, the presentation fields of the candidates,
// the projected side of artwork), their replay and the legacy prune with its
// archive (legacy_presentation_archive; graph/evidence/presentation.h). The
// tables come from the schema script, the archive from the facet's own
// migration step.
//
// Optional values follow one rule everywhere (the column helpers below):
// blank text, a confidence or weight of 0, an absent number and an absent
// structured value are stored as NULL; non-blank text is stored untrimmed.
// Times are RFC 3339 UTC with nine fractional digits and Z.
//
// Thread safety: every operation is safe from any thread. Each writing
// member takes the store's writer lock plainly (it neither counts as
// interactive nor yields) from its first step until it returns; the single
// writes run one statement on the writer pool without a transaction, the
// batches one transaction. Callers must not hold the writer lock; the
// ...Locked member and the ...Tx / insert... functions take the caller's
// hold or transaction instead and take no lock. The field election reads
// through the read pool without a lock.
//
// Errors: database and JSON encoding errors are returned unchanged, never
// wrapped or retried. Foreign keys are enforced, so a record naming a
// missing file, payload, provenance record or entity fails with the
// database's constraint error and writes nothing. A batch is all or
// nothing. The metadata-job batch refuses a job that is no longer its
// file's running job with kErrMetadataJobRevisionSuperseded
// (graph/queues.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/evidence.h"
#include "graph/entity_rows.h"
#include "graph/evidence/presentation.h"

namespace orvane::graph {

class Store;
class WriterHold;
struct MusicAudioEvidence;  // graph/evidence/audio_evidence.h

// One record of where a group of evidence came from.
struct ProvenanceRecord {
  std::string id{};
  std::string source{};      // "unknown" when empty
  std::string sourceKind{};  // "provider_result", "local_probe", "local_tag"; "unknown" when empty
  std::string payloadId{};   // a raw_payloads row
  std::string fileId{};
  std::string url{};
  std::string externalId{};
  std::string analyzer{};
  std::string analyzerVersion{};
  base::Time createdAt{};  // the time of writing when zero
  double confidence = 0;   // NULL when 0
  std::string licenseNote{};
};

// The complete new set of tags of one subject read from one source file in
// one tag container.
struct MediaTagReplacement {
  std::string subjectType{};
  std::string subjectId{};
  std::string sourceFileId{};
  std::string container{};
  std::vector<core::MediaTag> tags{};
};

// One provenance record with the evidence it covers, stored atomically.
struct EvidenceBatch {
  ProvenanceRecord provenance{};
  std::vector<core::Observation> observations{};
  std::vector<MediaTagReplacement> mediaTags{};
  std::vector<core::Lyric> lyrics{};
  std::vector<core::IdentityClaim> identityClaims{};
};

// One row of entity_field_candidates: a writer's value for one field of an
// entity.
struct FieldCandidate {
  std::string id{};
  std::string entityId{};
  std::string field{};  // "description", "attrs:<key>", "version_set...", "version_primary:..."
  std::string source{};
  std::string sourceRevision{};
  std::string valueJson{};
  std::string valueHash{};
  int64_t priority = 0;
  bool locked = false;
  std::string selectedAt{};

  friend bool operator==(const FieldCandidate&, const FieldCandidate&) = default;
};

// The answer of a write whose identifier is chosen before the insert: id is
// set also when err is, so callers test err before using it.
struct [[nodiscard]] EvidenceWrite {
  std::string id{};
  base::Error err{};
};

// --- Column helpers (pure) ---

// NULL when text is blank, else the text unchanged (not trimmed).
base::sqlite::Arg nullString(std::string_view text);
// NULL when v is 0, else v.
base::sqlite::Arg nullableFloat(double v);
// NULL when v is absent, else its value (0 included).
base::sqlite::Arg nullableFloatPtr(const std::optional<double>& v);
// NULL when there is no value (empty text), else the value's JSON text
// (surrounding white space removed); text that is not one JSON value fails
// with the JSON reader's error.
base::Result<base::sqlite::Arg> jsonDB(const base::RawJson& value);
// The first text that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Runs `head` VALUES (?,...) for every row of `args` (rows of `columns`
// arguments each, in order) followed by `tail`, several rows per statement:
// the rows land in the given order, as one insert per row would store them,
// and a few statement texts (row counts that are powers of two up to 32)
// serve every count, so that each is prepared once per connection. Stops at
// the first failing statement.
base::Error insertRowsTx(const base::Context& ctx, base::sqlite::Executor& tx,
                         std::string_view head, std::size_t columns, std::string_view tail,
                         base::sqlite::Args args);

// --- Field candidates ---

// The election order of one field's candidates: locked first, then the
// higher priority, the source that sorts first, the higher revision text,
// the latest selection, the smallest id.
inline constexpr std::string_view kFieldCandidateElectionOrder =
    "locked DESC,priority DESC,source ASC,source_revision DESC,selected_at DESC,id ASC";

// True for the owner's version choices ("version_set..." and
// "version_primary:..."), which never mix with the presentation fields
// ("description", "attrs:..."): a writer replacing one family's rows of a
// source leaves the other family's rows alone.
bool isVersionChoiceField(std::string_view field);

// The elected candidate of the entity's field on db; nullopt when the field
// has no candidate row.
base::Result<std::optional<FieldCandidate>> electFieldCandidate(const base::Context& ctx,
                                                                base::sqlite::Executor& db,
                                                                std::string_view entityId,
                                                                std::string_view field);

// --- Inside the caller's transaction (the caller holds the writer lock) ---

// The row rules of Evidence::PutRawPayload on tx: the row of the same
// source and request key replaced in place (its id kept); answers the row's
// id.
base::Result<std::string> putRawPayloadTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                          const core::RawPayload& p);
// The row rules of Evidence::AddProvenance on tx.
EvidenceWrite insertEvidenceBatchProvenance(const base::Context& ctx, base::sqlite::Executor& tx,
                                            const ProvenanceRecord& record);
// The row rules of Evidence::AddObservation on tx; answers the stored row's
// id (the existing one on a repeat).
base::Result<std::string> insertEvidenceBatchObservation(const base::Context& ctx,
                                                         base::sqlite::Executor& tx,
                                                         const core::Observation& obs);
// The row rules of Evidence::AddObservation for each observation in order,
// several rows per statement (insertRowsTx); the stored ids are not read.
base::Error insertEvidenceBatchObservations(const base::Context& ctx, base::sqlite::Executor& tx,
                                            const std::vector<core::Observation>& observations);
// The row rules of Evidence::AddLyric on tx.
EvidenceWrite insertEvidenceBatchLyric(const base::Context& ctx, base::sqlite::Executor& tx,
                                       const core::Lyric& lyric);
// The lyric row an entity's detail shows, read on db: of the entity's rows
// with any text, the one with LRC text first, then a synced one, then by
// provider and id; none when the entity has no such row.
base::Result<std::optional<core::Lyric>> readEntityLyric(const base::Context& ctx,
                                                         base::sqlite::Executor& db,
                                                         std::string_view entityId);
// Inserts one media tag as given (id the given one trimmed, else new;
// optional columns by the NULL rule) with one plain insert on db. It does
// not advance the migration revision: the caller advances it once for all
// the tags it adds (persistEvidenceBatchTx does).
base::Error insertMediaTag(const base::Context& ctx, base::sqlite::Executor& db,
                           const core::MediaTag& tag);
// Stores the batch on tx, stopping at the first error: its provenance record
// P (always, even for empty lists); its observations, then each media-tag
// replacement (the subject's tags of that source file and container deleted,
// then its tags inserted under the replacement's subject, source file and
// container), then its lyrics, each linked to P when it names no provenance
// of its own; then its identity claims (no provenance link). Answers P's id.
// A replacement whose stored set already holds the same rows in the same
// order (ids aside, unless a tag names its own) writes nothing, or only
// updates the rows' provenance links when those differ and every tag links
// to one record; the rows keep their ids and order.
base::Result<std::string> persistEvidenceBatchTx(const base::Context& ctx,
                                                 base::sqlite::Executor& tx, EvidenceBatch batch);

// A track's stored acoustic fingerprint: the trimmed text (found when not
// empty) and the length in seconds it was taken over (0 when not stored).
struct StoredTrackFingerprint {
  std::string text{};
  bool found = false;
  double durationSec = 0;

  friend bool operator==(const StoredTrackFingerprint&, const StoredTrackFingerprint&) = default;
};

// A profile's latest thumb on one entity (Evidence::ProfileThumbs).
struct ProfileThumb {
  std::string entityId{};
  double value = 0;  // in -1..1, never 0

  friend bool operator==(const ProfileThumb&, const ProfileThumb&) = default;
};

// The value of a thumb's text, trimmed and lower-cased: "+1", "up", "like",
// "liked", "thumb_up", "thumbs_up" 1; "-1", "down", "dislike", "disliked",
// "thumb_down", "thumbs_down" -1; anything else 0.
double ThumbTextValue(std::string_view text);

// The statement of Evidence::ProfileThumbs (bound: the source
// "profile:<id>", the limit), for the test of its plan.
std::string_view profileThumbsSQL();

class Evidence {
 public:
  explicit Evidence(Store& store) : store_(store) {}
  Evidence(const Evidence&) = delete;
  Evidence& operator=(const Evidence&) = delete;

  // Stores the response, replacing the row of the same source and request
  // key in place (its id kept). Defaults: source "unknown"; request key the
  // first non-blank of the redacted URL and the source; method "GET"; fetch
  // time now; bytes the body's length when 0 and a body is given. The body
  // is stored as given (no compression). Answers the row's id.
  base::Result<std::string> PutRawPayload(const base::Context& ctx, const core::RawPayload& p);
  // Inserts one provenance record; answers the id it used (the given one
  // trimmed, else new), also when the insert failed.
  EvidenceWrite AddProvenance(const base::Context& ctx, const ProvenanceRecord& record);
  // Stores the observation, replacing in place the value of the same
  // subject, namespace, key, source and analyser version (its id kept, its
  // creation time renewed). Answers the row's id.
  base::Result<std::string> AddObservation(const base::Context& ctx, const core::Observation& obs);
  base::Result<std::string> addObservationLocked(const WriterHold& hold, const base::Context& ctx,
                                                 const core::Observation& obs);
  // The profile's thumbs (profile trimmed, blank meaning "default"):
  // observations of subject type "entity", namespace "agent.feedback" and
  // key "thumb" with source "profile:<profile>", the latest row (by
  // created_at, then id) of each entity, newest first, at most limit
  // entities (limit below 1: none, no query). A row's value is its number
  // when it has one, else ThumbTextValue of its text, clamped to -1..1;
  // entities whose latest value is 0 are left out. One statement on the
  // read pool, by the thumbs' partial index.
  base::Result<std::vector<ProfileThumb>> ProfileThumbs(const base::Context& ctx,
                                                        std::string_view profileId, int64_t limit);
  // Adds one lyric (provider trimmed, "embedded" when blank); answers the id
  // it used, also when the insert failed.
  EvidenceWrite AddLyric(const base::Context& ctx, const core::Lyric& lyric);
  // Records the verdict of an enrichment run of the entity by source: fetch
  // time now, status and last error replaced (an empty error clears the
  // earlier one), attempts counted up from 1.
  base::Error MarkEntityEnriched(const base::Context& ctx, std::string_view entityId,
                                 std::string_view source, std::string_view status,
                                 std::string_view lastError);
  // MarkEntityEnriched on the caller's transaction (the caller holds the
  // writer lock); takes no lock.
  base::Error markEntityEnrichedTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                   std::string_view entityId, std::string_view source,
                                   std::string_view status, std::string_view lastError);

  // Stores the batch (persistEvidenceBatchTx) in one transaction; any error
  // rolls back everything and is answered. Answers the provenance id.
  base::Result<std::string> PersistEvidenceBatch(const base::Context& ctx, EvidenceBatch batch);
  // PersistEvidenceBatch for the results of a metadata job: in the same
  // transaction, first requires that jobId is the running job of fileId
  // (else kErrMetadataJobRevisionSuperseded, nothing written). A store
  // without its pool or a blank file id writes nothing and answers "" and
  // no error.
  base::Result<std::string> PersistEvidenceBatchForMetadataJob(const base::Context& ctx,
                                                               std::string_view jobId,
                                                               std::string_view fileId,
                                                               EvidenceBatch batch);

  // The elected candidate of the entity's field (read pool, no lock);
  // nullopt when none.
  base::Result<std::optional<FieldCandidate>> ElectedFieldCandidate(const base::Context& ctx,
                                                                    std::string_view entityId,
                                                                    std::string_view field);

  // --- A track's local audio analysis (track_audio.cpp) ---
  //
  // Reads of the track's "local.audio" observations without a lock, on the
  // read pool unless said otherwise; each seeks the observations' subject
  // index. Where a key may have rows of several sources (the length and the
  // fingerprint), the row of source "local.audio" wins, then
  // "embedded_tag", then any other (by source name).

  // The track's length in seconds: the number of its "duration_sec"
  // observation; 0 when it has none with a number.
  base::Result<double> TrackDurationSec(const base::Context& ctx, std::string_view trackId);
  // The track's fingerprint: the text of its "chromaprint" observation,
  // trimmed, and the number of its "chromaprint_duration_sec" observation.
  base::Result<StoredTrackFingerprint> TrackFingerprint(const base::Context& ctx,
                                                        std::string_view trackId);
  // Every "local.audio" observation of the track, in the database's order,
  // with subject type and id, namespace, key, value type, number, text,
  // source and analyser version read (a NULL text as empty, a NULL number
  // as absent); the other members stay empty. Read pool.
  base::Result<std::vector<core::Observation>> LocalAudioObservations(const base::Context& ctx,
                                                                      std::string_view trackId);
  // Whether the track's most recently inserted "fingerprint_status"
  // observation (the highest row id, of any source) reads
  // "fpcalc_unavailable" once trimmed: its fingerprint waits for fpcalc.
  // False without such a row or text, and on any error. Writer pool.
  bool TrackNeedsFingerprintBackfill(const base::Context& ctx, std::string_view trackId);
  // Whether the track's stored analysis is of this content and analyser
  // version: the text of a "content_hash" observation of source
  // "local.audio" and that analyser version equals contentHash byte for
  // byte (no trimming). False, with no query, when an argument is blank;
  // false without such a row. Writer pool.
  base::Result<bool> AudioAnalysisCurrent(const base::Context& ctx, std::string_view trackId,
                                          std::string_view contentHash,
                                          std::string_view analyzerVersion);

  // --- The audio evidence of admitted music files (audio_evidence.h) ---

  // Stores one analysis result of a track of the file while the file is
  // admitted (persistMusicAudioEvidenceTx, under the writer lock in one
  // transaction). False for a blank file id or a store without its pool,
  // and when the file or a track the evidence names fails the admission
  // test (nothing written); true, without touching the catalogue, for an
  // evidence with nothing to store. Any error rolls the whole write back.
  base::Result<bool> PersistMusicAudioEvidenceIfAdmitted(const base::Context& ctx,
                                                         std::string_view fileId,
                                                         MusicAudioEvidence evidence);

  // --- Presentation projections (presentation.cpp, presentation_replay.cpp) ---

  // Replaces each projection's source contribution to its entity, in list
  // order, in one transaction under the writer lock: the source's
  // presentation candidates, its entity_presentation_sources row (kept only
  // while current) and its artwork (replaceArtworkProjectionTx); then every
  // entity met gets each touched field re-elected into description and
  // attrs, and updated_at now. Projections with a blank entity or source,
  // or for an entity that does not exist, are skipped. After the commit the
  // browse-index rows of the changed entities are refreshed. Answers the
  // number of entities changed; any failure rolls the whole list back (a
  // failed refresh after the commit answers its error, the projections
  // staying committed). Errors: "decode entity attrs: %w", "decode
  // description candidate: %w", "decode %s candidate: %w", database errors.
  base::Result<int64_t> ReplaceEntityPresentationSources(
      const base::Context& ctx, const std::vector<PresentationSourceProjection>& projections);

  // One page of stored successful provider results ("ok" state rows with an
  // "ENRICH" payload and an existing entity) after the cursor (entity,
  // provider; "" starts at the beginning), ordered by entity then provider.
  // A limit outside 1..500 means kDefaultReplayPageLimit. Reads the read
  // pool without a lock. A page shorter than the limit is the last.
  // Errors: "decode attrs for %s: %w", database errors (no rows then).
  base::Result<std::vector<ProviderPresentationReplayRow>> ProviderPresentationReplayPage(
      const base::Context& ctx, std::string_view afterEntity, std::string_view afterProvider,
      int64_t limit);

  // Removes legacy presentation that no projection stands behind:
  // descriptions of entities of the description types without any
  // "description" candidate; attribute members of the keys (matched by
  // their decoded name) of entities of the entity types without a
  // candidate of that field; unselected artwork of the sources on entities
  // of the entity types without a presentation row of that source (local
  // and owner artwork is kept). The entities are walked in identifier
  // order, a chunk of them per transaction under the writer lock, so the
  // lock is never held long on a large catalogue; every description and
  // member a chunk clears is first copied into legacy_presentation_archive
  // in its transaction, and its changed entities' browse-index rows are
  // refreshed after its commit. Lists are trimmed, blanks and repeats
  // dropped; an empty entity-type list does nothing. updated_at is left
  // alone. A failure answers the counts of the chunks committed before it
  // (their changes stay; a second run finds nothing left of them).
  LegacyPresentationPruneResult PruneUnsupportedLegacyPresentation(
      const base::Context& ctx, const std::vector<std::string>& entityTypes,
      const std::vector<std::string>& descriptionEntityTypes,
      const std::vector<std::string>& attributeKeys,
      const std::vector<std::string>& artworkSources);

 private:
  Store& store_;
};

}  // namespace orvane::graph
