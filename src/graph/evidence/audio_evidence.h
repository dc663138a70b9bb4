// The audio evidence of a music file's tracks, as the local audio analysis
// hands it over, and its write: stored only while the file is still
// admitted and every track the evidence names is still linked to it. One
// write stores the provenance record, the observations (with the file's
// own copies of the analysis status and error), the feature vector row
// (feature_vectors) and the waveform row (waveform_peaks), all or nothing.
//
// Thread safety: persistMusicAudioEvidenceTx runs inside the caller's
// transaction and writer lock (a task of the import's metadata batch
// writer) and takes no lock; Evidence::PersistMusicAudioEvidenceIfAdmitted
// (evidence.h) takes the lock and its own transaction.
//
// Errors: database and JSON encoding errors are returned unchanged; the
// caller's transaction must then be rolled back (the function stops at the
// first error, after some rows may have been written). A file that fails
// the admission test is no error: the answer is false and nothing is
// written.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/evidence.h"
#include "graph/evidence/evidence.h"

namespace orvane::graph {

// One analysis result of a track of a music file. The analysis fills the
// provenance's source, kind and analyser; the write sets its file.
struct MusicAudioEvidence {
  ProvenanceRecord provenance{};
  std::vector<core::Observation> observations{};
  std::optional<core::FeatureVector> vector{};
  std::optional<core::WaveformPeaks> waveform{};

  // No observation, no vector and no waveform: nothing to store.
  bool empty() const { return observations.empty() && !vector && !waveform; }
};

// Stores the batches of the file (trimmed) on tx, when the file is
// admitted. Batches that are empty are skipped; with none left the answer
// is true and nothing is read. Otherwise, once for all batches: the file
// must exist with scan status "scanned" in a library of mode "music", and
// every evidence track of every batch (the trimmed, non-blank subjects of
// type "entity" of its observations, the vector's subject of that type,
// the waveform's entity) must be a "music.track" entity linked to the
// file; else the answer is false and nothing is written. Then each batch
// in order: its provenance record with the file set and its observations
// (persistEvidenceBatchTx; an entity's "local.audio" "status" and "error"
// observations also stored as observations of the file, under a new id),
// its vector and its waveform, each linked to the batch's provenance when
// it names none:
// - the vector row: space by normalizeVectorSpace, creation time now when
//   unset, id its own (trimmed) or new; a norm of 0, an empty blob and a
//   blank provenance stored as NULL; the row of the same subject type,
//   subject, space, model and version is replaced in place (its id kept);
// - the waveform row: file the file, a blank entity NULL, id as for the
//   vector; an empty blob and a blank provenance stored as NULL; the row of
//   the same file, entity (none included), resolution and analyser version
//   is replaced in place (its id kept).
// Answers true once all are stored. The batches are not changed, so a
// caller may run it again after a rollback.
base::Result<bool> persistMusicAudioEvidenceTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                               std::string_view fileId,
                                               const std::vector<MusicAudioEvidence>& batches);

}  // namespace orvane::graph
