// The write of a music file's audio evidence: the admission test and the
// rows of every batch in the caller's transaction, and the store's
// operation that runs it for one batch under the writer lock.
#include "graph/evidence/audio_evidence.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "core/catalog.h"
#include "graph/evidence/feature_vectors.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// The namespace whose "status" and "error" observations are repeated on the file.
constexpr std::string_view kLocalAudio = "local.audio";

// The file exists, was admitted ("scanned") and belongs to a music library.
constexpr std::string_view kFileAdmittedSQL =
    "SELECT EXISTS(SELECT 1 FROM files f JOIN libraries l ON l.id=f.library_id "
    "WHERE f.id=? AND f.scan_status=? AND l.mode_id='music')";

// How many of the entities (?2, a JSON list of distinct ids) are music
// tracks linked to the file.
constexpr std::string_view kLinkedTracksSQL =
    "SELECT COUNT(DISTINCT fe.entity_id) FROM file_entities fe "
    "JOIN entities e ON e.id=fe.entity_id "
    "WHERE fe.file_id=?1 AND e.type='music.track' "
    "AND fe.entity_id IN (SELECT value FROM json_each(?2))";

// The id is missing from the update list, which is what lets a replaced row keep its first id.
// Adding it there would change the id at each new analysis.
constexpr std::string_view kVectorUpsertSQL =
    "INSERT INTO feature_vectors(id,subject_type,subject_id,space,model,model_version,dim,"
    "vector_blob,norm,quantized_blob,created_at,provenance_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(subject_type,subject_id,space,model,model_version) DO UPDATE SET "
    "dim=excluded.dim,vector_blob=excluded.vector_blob,norm=excluded.norm,"
    "quantized_blob=excluded.quantized_blob,created_at=excluded.created_at,"
    "provenance_id=excluded.provenance_id";

// The conflict clause only helps rows that name an entity; file-level waveforms go through
// kFileWaveformUpdateSQL before they come here.
constexpr std::string_view kWaveformUpsertSQL =
    "INSERT INTO waveform_peaks(id,file_id,entity_id,resolution,channels,sample_count,"
    "duration_ms,format,blob,analyzer_version,provenance_id) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(file_id,entity_id,resolution,analyzer_version) DO UPDATE SET "
    "channels=excluded.channels,sample_count=excluded.sample_count,"
    "duration_ms=excluded.duration_ms,format=excluded.format,blob=excluded.blob,"
    "provenance_id=excluded.provenance_id";

// The unique key does not match a NULL entity (NULLs are distinct), so the
// file-level waveform of a resolution and version is updated in place
// first and inserted only when there is none.
constexpr std::string_view kFileWaveformUpdateSQL =
    "UPDATE waveform_peaks SET channels=?,sample_count=?,duration_ms=?,format=?,blob=?,"
    "provenance_id=? WHERE file_id=? AND entity_id IS NULL AND resolution=? "
    "AND analyzer_version=?";

// The id made here matters only when the upsert inserts. On a conflict the stored row keeps its
// own id and this one is dropped.
std::string rowIdOrNew(std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  return trimmed.empty() ? newID() : std::string(trimmed);
}

// The trim only decides whether the id counts as blank; a given id is returned with its spacing
// unchanged.
std::string providedOr(std::string_view provenanceId, const std::string& batchProvenance) {
  return base::TrimSpace(provenanceId).empty() ? batchProvenance : std::string(provenanceId);
}

sql::Arg blobOrNull(const std::string& bytes) {
  if (bytes.empty()) return sql::Arg();
  return sql::Arg(sql::Blob{bytes});
}

// Keeping each id once is needed by admittedTx, which compares the size of this list with a
// distinct count. With "t1" listed twice the sizes would be 2 and 1, and a properly linked file
// would be refused.
void addEvidenceTrack(std::vector<std::string>& tracks, std::string_view id) {
  std::string_view trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return;
  for (const std::string& t : tracks) {
    if (t == trimmed) return;
  }
  tracks.emplace_back(trimmed);
}

// The evidence tracks of the batches: the entity subjects of the
// observations, then the vector's, then the waveform's entity, each once,
// in first-seen order.
std::vector<std::string> evidenceTracks(const std::vector<const MusicAudioEvidence*>& batches) {
  std::vector<std::string> tracks;
  for (const MusicAudioEvidence* b : batches) {
    for (const core::Observation& o : b->observations) {
      // Subjects of other types need no link, so a batch that holds only observations of the file
      // adds no track.
      if (o.subjectType == "entity") addEvidenceTrack(tracks, o.subjectId);
    }
    if (b->vector && b->vector->subjectType == "entity")
      addEvidenceTrack(tracks, b->vector->subjectId);
    // A waveform has no subject type, so its entity is offered as it is; a blank one, meaning a
    // file-level waveform, is dropped by addEvidenceTrack.
    if (b->waveform) addEvidenceTrack(tracks, b->waveform->entityId);
  }
  return tracks;
}

// The admission test of the file and the links of its evidence tracks.
base::Result<bool> admittedTx(const base::Context& ctx, sql::Executor& tx, const std::string& file,
                              const std::vector<std::string>& tracks) {
  bool admitted = false;
  Error err = tx.QueryRow(ctx, kFileAdmittedSQL, {file, core::kScanStatusScanned},
                          [&](const sql::Row& row) {
                            admitted = row.Bool(0);
                            return Error();
                          });
  if (err) return err;
  // Without tracks the file test alone decides, and the link query is not run.
  if (!admitted || tracks.empty()) return admitted;
  int64_t linked = 0;
  err = tx.QueryRow(ctx, kLinkedTracksSQL, {file, jsonTextList(tracks)}, [&](const sql::Row& row) {
    linked = row.Int(0);
    return Error();
  });
  if (err) return err;
  // The query counts only ids that are both linked and music tracks, so one bad id lowers the
  // count. Three tracks with one unlinked give 2 against 3, and the whole write is refused.
  return linked == static_cast<int64_t>(tracks.size());
}

// The batch's observations, each entity "status" and "error" of the
// analysis followed by its copy on the file.
std::vector<core::Observation> observationsWithFileCopies(
    const std::vector<core::Observation>& observations, const std::string& file) {
  std::vector<core::Observation> out;
  out.reserve(observations.size());
  for (const core::Observation& o : observations) {
    out.push_back(o);
    if (o.subjectType != "entity" || o.namespace_ != kLocalAudio ||
        (o.key != "status" && o.key != "error")) {
      continue;
    }
    // Only the id and the subject change; the key, value, source and analyser version stay those
    // of the track. The id has to be cleared, or two rows would claim the same one.
    core::Observation copy = o;
    copy.id.clear();
    copy.subjectType = "file";
    copy.subjectId = file;
    out.push_back(std::move(copy));
  }
  return out;
}

// The space is part of the conflict key, so it must be normalised before it is bound. Otherwise "
// AUDIO " and "audio" would name two rows for the same vector.
Error upsertVectorTx(const base::Context& ctx, sql::Executor& tx, const core::FeatureVector& v,
                     const std::string& provenance) {
  const base::Time createdAt = v.createdAt.IsZero() ? now() : v.createdAt;
  return execError(
      tx.Exec(ctx, kVectorUpsertSQL,
              {rowIdOrNew(v.id), v.subjectType, v.subjectId, normalizeVectorSpace(v.space, v.model),
               v.model, v.modelVersion, v.dim, blobOrNull(v.vectorBlob), nullableFloat(v.norm),
               blobOrNull(v.quantizedBlob), base::FormatNineTime(createdAt),
               nullString(providedOr(v.provenanceId, provenance))}));
}

Error upsertWaveformTx(const base::Context& ctx, sql::Executor& tx, const core::WaveformPeaks& w,
                       const std::string& file, const std::string& provenance) {
  const sql::Arg provenanceArg = nullString(providedOr(w.provenanceId, provenance));
  // A file-level waveform tries the update first. Zero rows affected means there is none yet, and
  // control falls through to the insert below, where the blank entity is bound as NULL.
  if (base::TrimSpace(w.entityId).empty()) {
    auto res = tx.Exec(ctx, kFileWaveformUpdateSQL,
                       {w.channels, w.sampleCount, w.durationMs, w.format, blobOrNull(w.blob),
                        provenanceArg, file, w.resolution, w.analyzerVersion});
    if (!res) return res.error();
    if (res->rowsAffected > 0) return Error();
  }
  // The values follow the column order of the insert, which differs from that of the update above;
  // a new column has to be added to both lists.
  return execError(tx.Exec(
      ctx, kWaveformUpsertSQL,
      {rowIdOrNew(w.id), file, nullString(w.entityId), w.resolution, w.channels, w.sampleCount,
       w.durationMs, w.format, blobOrNull(w.blob), w.analyzerVersion, provenanceArg}));
}

}  // namespace

base::Result<bool> persistMusicAudioEvidenceTx(const base::Context& ctx, sql::Executor& tx,
                                               std::string_view fileId,
                                               const std::vector<MusicAudioEvidence>& batches) {
  const std::string file(base::TrimSpace(fileId));
  if (file.empty()) return false;
  // Holds pointers into batches, which must therefore stay unchanged until the loop below has
  // ended.
  std::vector<const MusicAudioEvidence*> stored;
  for (const MusicAudioEvidence& b : batches) {
    if (!b.empty()) stored.push_back(&b);
  }
  if (stored.empty()) return true;

  auto admitted = admittedTx(ctx, tx, file, evidenceTracks(stored));
  // Passes on either the error or the false answer. This has to come before the first write,
  // because a refusal is no error and so gives the caller no reason to roll back.
  if (!admitted || !*admitted) return admitted;

  for (const MusicAudioEvidence* b : stored) {
    // The batch is built from copies, which leaves the caller's evidence whole for another run.
    EvidenceBatch batch{.provenance = b->provenance,
                        .observations = observationsWithFileCopies(b->observations, file)};
    batch.provenance.fileId = file;
    // Goes first because it answers the provenance id that the vector and waveform rows refer to.
    auto provenance = persistEvidenceBatchTx(ctx, tx, std::move(batch));
    if (!provenance) return provenance.error();
    if (b->vector) {
      if (Error err = upsertVectorTx(ctx, tx, *b->vector, *provenance)) return err;
    }
    if (b->waveform) {
      if (Error err = upsertWaveformTx(ctx, tx, *b->waveform, file, *provenance)) return err;
    }
  }
  return true;
}

base::Result<bool> Evidence::PersistMusicAudioEvidenceIfAdmitted(const base::Context& ctx,
                                                                 std::string_view fileId,
                                                                 MusicAudioEvidence evidence) {
  const std::string_view file = base::TrimSpace(fileId);
  // These two early answers come before the writer lock is taken: with no writer pool or a blank
  // file id nothing can be stored, and with empty evidence there is nothing to store.
  if (!store_.HasWriterPool() || file.empty()) return false;
  if (evidence.empty()) return true;
  std::vector<MusicAudioEvidence> batches;
  batches.push_back(std::move(evidence));
  bool written = false;
  // An error returned from the lambda undoes the transaction. A refusal returns no error, so the
  // transaction ends normally without rows and only the written flag tells the caller.
  Error err = store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    auto stored = persistMusicAudioEvidenceTx(ctx, tx, file, batches);
    if (!stored) return stored.error();
    written = *stored;
    return Error();
  });
  if (err) return err;
  return written;
}

}  // namespace orvane::graph
