// Music file admission: how a music metadata job records that a file holds
// real audio (its content hash, its cheap fingerprint, its acceptance) or
// that it does not (its rejection, which takes the file's provisional tracks
// with it), and the dead-lettering of a music job that keeps failing.
//
// Tables written: files (content_hash, scan_status), music_file_fingerprints,
// metadata_queue (request_json, and status for dead-lettering), the
// file's "local.validation" observations, file_entities and
// music_file_album_sources of a rejected file, and every row that refers to a
// removed provisional track (relationships, evidence, artwork, enrichment,
// listening state, the browse and search indexes).
//
// Thread safety: every operation is safe from any thread. Every write takes
// the store's writer lock and runs in one transaction on the writer pool, so
// a guard and the write it protects see the same state; a failure rolls the
// whole operation back. The fingerprint metadata read and the collision
// query read the writer pool without the lock. The ...Tx functions run
// inside a caller's transaction, take no lock and never commit; those of a
// metadata job's writes leave the running-job check to their caller, which
// makes it once in that transaction (a metadata batch task checks it first).
//
// Errors: database errors are returned unchanged. A write bound to a
// metadata job fails with kErrMetadataJobRevisionSuperseded (graph/queues.h)
// when the job no longer runs for that file and with
// kErrMusicFileRevisionChanged when the file's size or modification time is
// no longer the one the job's request recorded; recognise both with
// base::Is. A report that comes with an error is zero and means nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/music_fingerprint.h"

namespace orvane::graph {

class Store;

// "music file revision changed": the files row no longer has the size and
// modification time the metadata job's request recorded.
extern const base::Error kErrMusicFileRevisionChanged;
// "invalid music content SHA-256": not 64 hexadecimal digits.
extern const base::Error kErrInvalidMusicContentSHA256;
// "invalid music fingerprint": a blank algorithm or not 64 hexadecimal digits.
extern const base::Error kErrInvalidMusicFingerprint;

// The namespace of a file's validation record and the sources that write it.
inline constexpr std::string_view kValidationNamespace = "local.validation";
inline constexpr std::string_view kValidationSourceScan = "local.scan";
inline constexpr std::string_view kValidationSourceMetadata = "local.metadata";
inline constexpr std::string_view kValidationSourceProbe = "ffprobe";

// Why a music file is refused. Namespace is "local.validation" and the
// analyzer version empty for every caller; a blank source falls back to the
// namespace.
struct MusicFileRejection {
  std::string fileId{};
  std::string ns{};
  std::string status{};
  std::string detail{};
  std::string source{};
  std::string analyzerVersion{};
};

// What a rejection removed.
struct MusicAdmissionRepairReport {
  // Files set to "error", or that lost a track link or a provisional track.
  int64_t filesRejected = 0;
  int64_t linksRemoved = 0;
  int64_t provisionalTracksRemoved = 0;
  // Relationships with a removed track at either end, each counted once.
  int64_t relationshipsRemoved = 0;
  // Rows removed from the search index's metadata table.
  int64_t searchIndexRowsRemoved = 0;

  MusicAdmissionRepairReport& operator+=(const MusicAdmissionRepairReport& o);
  friend bool operator==(const MusicAdmissionRepairReport&,
                         const MusicAdmissionRepairReport&) = default;
};

// The admission operations, a view over the store (reached as
// store.catalog().musicAdmission()); it holds nothing of its own and is
// cheap to copy. The store must outlive it.
class MusicAdmission {
 public:
  explicit MusicAdmission(Store& store) : store_(&store) {}

  // Stores the file's content hash (trimmed, lower-cased) for the running
  // job and clears the request's computeContentHash. A hash that is not 64
  // hexadecimal digits fails with kErrInvalidMusicContentSHA256 before the
  // lock; a blank job or file id writes nothing. A request that does not
  // decode fails with "decode music content-hash request: ...".
  base::Error SetMusicFileContentHashForMetadataJob(const base::Context& ctx,
                                                    std::string_view jobId,
                                                    std::string_view fileId,
                                                    std::string_view hash);
  // Admits the file for the running job: a file of a music library loses its
  // validation record and becomes "scanned"; a file of another mode is left
  // alone. A blank file id writes nothing.
  base::Error MarkMusicFileValidationAcceptedForMetadataJob(const base::Context& ctx,
                                                            std::string_view jobId,
                                                            std::string_view fileId);
  // Rejects the file for the running job (rejectMusicFileAdmissionTx). A
  // blank file id writes nothing and answers a zero report.
  base::Result<MusicAdmissionRepairReport> RejectMusicFileAdmissionForMetadataJob(
      const base::Context& ctx, std::string_view jobId, const MusicFileRejection& rejection);
  // Rejects the file without a job.
  base::Result<MusicAdmissionRepairReport> RejectMusicFileAdmission(
      const base::Context& ctx, const MusicFileRejection& rejection);
  // The scan sink's rejection: source "local.scan", the report discarded.
  base::Error RejectMusicFile(const base::Context& ctx, std::string_view fileId,
                              std::string_view status, std::string_view detail);
  // Fails the running music job of the file for good (its error the cause's
  // text, trimmed and cut to 1000 bytes) and rejects the file with
  // "metadata_dead_letter". A job that no longer runs, or a blank id,
  // changes nothing and answers a zero report.
  base::Result<MusicAdmissionRepairReport> DeadLetterMusicMetadataJob(const base::Context& ctx,
                                                                      std::string_view jobId,
                                                                      std::string_view fileId,
                                                                      const base::Error& cause);
  // Rejects, in one transaction, every empty music file that still shows a
  // sign of admission (not "error", a track link, an album source, an
  // unlinked provisional track), in file id order; answers the total. A
  // cancelled context rolls every file back and answers its error.
  base::Result<MusicAdmissionRepairReport> RepairMusicZeroByteAdmissions(
      const base::Context& ctx);

  // --- Cheap fingerprints and collisions ---

  // The file's newest normalised title, album, artist, album artist, disc
  // and track tags and its first positive audio stream duration (ffprobe's
  // streams first).
  base::Result<core::MusicFingerprintMetadata> MusicFingerprintMetadataForFile(
      const base::Context& ctx, std::string_view fileId);
  // Stores the fingerprint for the running job with the request's size and
  // modification time, and clears the request's computeContentFingerprint.
  // Bad input fails with kErrInvalidMusicFingerprint before the lock; a
  // request that does not decode with "decode music metadata request: ...".
  base::Error SetMusicFileFingerprintForMetadataJob(const base::Context& ctx,
                                                    std::string_view jobId,
                                                    std::string_view fileId,
                                                    std::string_view algorithm,
                                                    std::string_view fingerprint);
  // The file's stored fingerprint of this algorithm while the files row
  // still has the size and modification time it was taken at; nullopt when
  // there is none or it is stale.
  base::Result<std::optional<std::string>> StoredMusicFileFingerprint(const base::Context& ctx,
                                                                      std::string_view fileId,
                                                                      std::string_view algorithm);
  // Present music files other than fileId whose still-valid fingerprint row
  // has this algorithm and fingerprint, outside ignored system folders,
  // ordered by id. A stored modification time that does not parse fails the
  // whole call.
  base::Result<std::vector<core::File>> MusicFingerprintCollisionCandidates(
      const base::Context& ctx, std::string_view fileId, std::string_view algorithm,
      std::string_view fingerprint);
  // Sets the request's computeContentHash for the running job while the file
  // is unchanged.
  base::Error RequestMusicContentHashForMetadataJob(const base::Context& ctx,
                                                    std::string_view jobId,
                                                    std::string_view fileId);

 private:
  // Runs write in one transaction under the writer lock, after the check
  // that jobId is the running metadata job of fileId.
  base::Error runForRunningJob(const base::Context& ctx, std::string_view jobId,
                               std::string_view fileId,
                               const std::function<base::Error(base::sqlite::Tx&)>& write);

  Store* store_;
};

// The rejection transaction every rejection path runs, inside the caller's
// transaction (which holds the writer lock or is the scan writer's): writes
// the validation record, sets "error", unlinks the file's tracks, drops its
// album source and removes its orphaned provisional tracks with every row
// that refers to them. A file that does not exist or is not in a music
// library answers a zero report and writes nothing.
base::Result<MusicAdmissionRepairReport> rejectMusicFileAdmissionTx(
    const base::Context& ctx, base::sqlite::Executor& tx, const MusicFileRejection& rejection);

// Guards 1 and 2 of a job-bound write, in the caller's transaction: the job
// runs for this file and its request, decoded, is for this file. A request
// that does not decode fails with decodePrefix followed by ": " and the
// decoder's error.
base::Result<core::ScanAnalysisRequest> runningMusicMetadataRequestTx(
    const base::Context& ctx, base::sqlite::Executor& tx, std::string_view jobId,
    std::string_view fileId, std::string_view decodePrefix = "decode music metadata request");
// Guard 2 alone, for a caller that has checked guard 1 in the same
// transaction: the job's stored request, decoded; superseded when the job
// row is gone or its request is for another file.
base::Result<core::ScanAnalysisRequest> musicMetadataRequestTx(
    const base::Context& ctx, base::sqlite::Executor& tx, std::string_view jobId,
    std::string_view fileId, std::string_view decodePrefix = "decode music metadata request");
// Writes the re-encoded request back to the job row; superseded unless
// exactly one row changed.
base::Error updateMusicMetadataRequestTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                         std::string_view jobId,
                                         const core::ScanAnalysisRequest& request);

// --- A metadata job's writes inside the caller's transaction ---
//
// Each is the body of the MusicAdmission operation of the same name: the
// same rules and errors, without the lock, the transaction and the check
// that the job still runs, which the caller has made in tx. Reads go
// through tx too, so they see what the transaction wrote before them.

base::Error setMusicFileContentHashForMetadataJobTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::string_view jobId, std::string_view fileId,
                                                    std::string_view hash);
base::Error markMusicFileValidationAcceptedTx(const base::Context& ctx, base::sqlite::Executor& tx,
                                              std::string_view fileId);
base::Result<core::MusicFingerprintMetadata> musicFingerprintMetadataForFileTx(
    const base::Context& ctx, base::sqlite::Executor& db, std::string_view fileId);
base::Error setMusicFileFingerprintForMetadataJobTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::string_view jobId, std::string_view fileId,
                                                    std::string_view algorithm,
                                                    std::string_view fingerprint);
base::Result<std::optional<std::string>> storedMusicFileFingerprintTx(const base::Context& ctx,
                                                                      base::sqlite::Executor& db,
                                                                      std::string_view fileId,
                                                                      std::string_view algorithm);
base::Result<std::vector<core::File>> musicFingerprintCollisionCandidatesTx(
    const base::Context& ctx, base::sqlite::Executor& db, std::string_view fileId,
    std::string_view algorithm, std::string_view fingerprint);
base::Error requestMusicContentHashForMetadataJobTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::string_view jobId,
                                                    std::string_view fileId);

}  // namespace orvane::graph
