// The body of a file metadata job: what an import worker's metadata lane
// runs for one queued file. For music files it admits the file into the
// catalogue: checks the audio (header check, or ffprobe), rejects broken
// files with a reason, takes the identities that find duplicate files (the
// sample hash, the cheap fingerprint and, when asked or on a fingerprint
// collision, the full SHA-256), imports the embedded tags (falling back to
// the probe's tags, then to the path) and marks the file accepted. For every
// other mode the body does nothing.
//
// Every catalogue write of a job is bound to the job: it takes effect only
// while the same job still runs for the file and the file row still has the
// size and modification time the job measured, so a newer scan that
// re-queued the file supersedes the running job instead of being
// overwritten by it. A music job reads, validates, probes and hashes first,
// and caches its embedded cover, then writes everything in one task of the
// group commit (graph/scan/group_commit.h): its stream row, content hash,
// import, acceptance, evidence, cheap fingerprint and its own completion
// land in one commit or not at all. Only a fingerprint collision writes after that
// commit: the full hash it needs is taken without the writer lock.
//
// Thread safety: MetadataJobs holds only borrowed services and is safe from
// any number of workers at once (the lane runs up to 8 jobs together). The
// free functions are pure or work on their arguments only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/music_fingerprint.h"
#include "core/storage.h"
#include "graph/evidence/evidence.h"
#include "media/probe.h"
#include "mode/music/import.h"
#include "mode/music/local_metadata.h"
#include "server/http/bounded_open.h"
#include "server/spool/spool_cache.h"

namespace orvane::graph {
class Store;
class MetadataWriteBatcher;
}  // namespace orvane::graph

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::import {

// "ffprobe unavailable for local media validation": the file needs a probe
// and none could be tried (no ffprobe, or the file has no URI).
extern const base::Error kErrFFprobeUnavailableForValidation;

// --- Rejections ---

// Why a music file is refused: the reason ("corrupt_file", ...) and a
// human-readable detail (may be empty).
struct MusicValidationRejection {
  std::string reason{};
  std::string detail{};

  friend bool operator==(const MusicValidationRejection&,
                         const MusicValidationRejection&) = default;
};

// The error that carries a rejection out of a job: its message is "music
// validation rejected file: <reason>" followed by ": <detail>" when the
// detail is not blank. It keeps its reason and detail through any wrapping.
base::Error musicValidationRejection(std::string_view reason, std::string_view detail);
// True when err is, or wraps, a rejection made by musicValidationRejection.
bool IsMusicValidationRejection(const base::Error& err);
// The reason and detail of the rejection err is or wraps; nothing otherwise.
std::optional<MusicValidationRejection> musicValidationRejectionOf(const base::Error& err);

// --- Failure classes ---

// True only for a failed ffprobe run (media::IsMediaProbeError) whose own
// message does not point at a passing condition (missing file, permissions,
// I/O, network, time-outs, interrupted calls): ffprobe then refused the
// bytes themselves. Time-outs, failed opens and decoding errors are not
// permanent; the job is retried instead.
bool permanentMusicProbeFailure(const base::Error& err);

// What the probe's first audio stream says about a music file: both empty
// when it is playable; else reason "corrupt_file" with "no decodable audio
// stream" (no audio stream, or one without a codec) or "invalid <codec>
// audio stream parameters: <rate> Hz, <channels> channels".
struct MusicProbeRejection {
  std::string reason{};
  std::string detail{};
};
MusicProbeRejection musicProbeRejection(const media::ffprobeOutput& out);

// --- File revisions and hashes ---

// Equal at whole seconds, or true when nothing is expected.
bool sameMusicModifiedAt(const std::optional<base::Time>& expected, const base::Time& actual);
// Both absent, or both present and equal at whole seconds.
bool sameMusicModifiedPointers(const std::optional<base::Time>& a,
                               const std::optional<base::Time>& b);

// A reader over a borrowed stream that answers the context's error instead
// of reading once the context has ended, so a long hash stops with its job.
class musicHashContextReader {
 public:
  musicHashContextReader(const base::Context& ctx, core::ReadSeekCloser& stream)
      : ctx_(ctx), stream_(stream) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  const base::Context& ctx_;
  core::ReadSeekCloser& stream_;
};

// The sample hash of the file (its uri, size and modification time as
// recorded): SHA-256 over the head segment (the first min(size, 65536)
// bytes) and the tail segment (from max(head, size - 65536) to the end),
// each non-empty one as its marker byte ('h', 't'), its length as 8 bytes
// big-endian and its bytes; 64 lower-case hexadecimal digits. Reads at most
// 128 KiB. Fails with kErrMusicFileChanged for a negative size, a file that
// ends early, or a stat whose size or modification second differs from the
// record; with the provider's open, read, seek or stat error; with the
// context's error once it ended. The file is closed on every path.
base::Result<std::string> hashMusicFileSampleRevision(const base::Context& ctx,
                                                      core::StorageProvider& provider,
                                                      const core::File& file);
// The SHA-256 of the whole file, 64 lower-case hexadecimal digits, read
// through a 256 KiB buffer. Fails with kErrMusicFileChanged unless the bytes
// read, the record's size and the stat size agree and the modification
// second matches; otherwise as hashMusicFileSampleRevision.
base::Result<std::string> hashMusicFileRevision(const base::Context& ctx,
                                                core::StorageProvider& provider,
                                                const core::File& file);

// The cheap fingerprint ("music-head-tail-tags-v1") of the sample hash, the
// record's size and the catalogue's fingerprint metadata of the file.
std::string buildMusicCheapFingerprint(std::string_view sampleHash, const core::File& file,
                                       const core::MusicFingerprintMetadata& metadata);

// The probe's tags as one flat map: the format's tags, then the tags of
// every audio stream in order, later ones overriding earlier ones; values
// trimmed, empty ones skipped, values that are not text in their JSON text.
// Chapters are not used.
std::map<std::string, std::string> ffprobeMusicTags(
    const std::vector<media::ffprobeStream>& streams,
    const std::vector<media::ffprobeChapter>& chapters, const base::JsonObject& format);

// Whether an identity upgrade may keep the file's earlier validation: the
// reason is "identity_upgrade", the catalogue row was read (lookupErr
// empty) and is "scanned", and it names the request's file: same non-blank
// URI and size, then equal content hashes (ignoring case) when both have
// one, else equal modification seconds when both have one, else neither has
// a hash nor a time.
bool canReuseIdentityValidation(const base::Error& lookupErr, const core::ScanAnalysisRequest& req,
                                const core::File& catalogFile);

// --- The job ---

// The analysis request a completed metadata job leaves for its file: the
// job's request with reason "metadata_complete", pipeline version 0, no
// hash or fingerprint asked for, and no media tags, observations, lyrics
// or identity claims (the job stored those).
core::ScanAnalysisRequest metadataCompleteAnalysisRequest(const core::ScanAnalysisRequest& req);

// The ffprobe run on a catalogued file: probed false (output empty) when it
// was not tried; a failed run as a media::mediaProbeError.
using MetadataProbeFunc = std::function<base::Result<media::ProbeOutcome>(
    const base::Context&, const core::ScanAnalysisRequest&)>;
// The evidence batch of the evidence request an import answered, built
// without the catalogue; the job writes it inside its task.
using MetadataEvidenceFunc =
    std::function<graph::EvidenceBatch(const core::ScanAnalysisRequest& evidence)>;

// What the jobs use; everything is borrowed and must outlive MetadataJobs.
struct MetadataJobServices {
  graph::Store* store = nullptr;               // null: every job is a no-op
  const storage::Resolver* storage = nullptr;  // the provider per URI
  // With storage: every open goes through these slots with a 60 s bound
  // (BatchBoundedProvider). Null: providers open without a bound.
  const http::OpenSlots* openSlots = nullptr;
  graph::MetadataWriteBatcher* writes = nullptr;  // the group commit of the music jobs' writes
  // The server's spool, made on first use; null (or a spool that cannot be
  // made): full hashes read the file directly.
  spool::SpoolSlot* spool = nullptr;
  MetadataProbeFunc probe{};                      // empty: no probe can be tried
  MetadataEvidenceFunc evidenceBatch{};           // required once an import runs
  std::function<void()> wakeImportWorkers{};      // may be empty
  std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
      recordDiagEvent{};  // may be empty
  mode::music::ImportOptions import{};
  mode::music::LocalMetadataOptions tags{};
};

// "scan evidence store unavailable": an import would run and the services
// have no evidence function to keep what it finds.
extern const base::Error kErrMetadataEvidenceUnavailable;
// "storage resolver unavailable for metadata job".
extern const base::Error kErrMetadataStorageUnavailable;

class MetadataJobs {
 public:
  explicit MetadataJobs(MetadataJobServices services);
  MetadataJobs(const MetadataJobs&) = delete;
  MetadataJobs& operator=(const MetadataJobs&) = delete;

  // The job body, under the context's time limit. No error: the job's work
  // is done and committed, and the job is completed with its file's
  // analysis job (metadataCompleteAnalysisRequest); a job of another mode,
  // or without a file, is only completed. A musicValidationRejection: the
  // file must be rejected (see persistMusicValidationRejection); the job
  // made none of its writes. "metadata job revision superseded": a newer
  // job owns the file now. Other errors go to the worker's retry decision;
  // "music file changed while hashing" and "ffprobe unavailable for local
  // media validation" among them are degradable. Every error leaves the job
  // running and none of its writes made, except after a fingerprint
  // collision: a failure of the full hash or of the collision jobs, which
  // follow the commit, leaves the committed writes for the retry. Without
  // a group commit a music job fails with "metadata graph writer
  // unavailable", and one that would import without an evidence function
  // with "scan evidence store unavailable".
  base::Error runMetadataJob(const base::Context& ctx, std::string_view jobId,
                             const core::ScanAnalysisRequest& req);

  // Stores the rejection outcome is or wraps (rejectMusicFile), then
  // completes the job as runMetadataJob does, and answers the store's
  // result; any other outcome, success included, is answered unchanged.
  base::Error persistMusicValidationRejection(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& outcome,
                                              const core::ScanAnalysisRequest& req);

  // Rejects the job's file: namespace "local.validation", source "ffprobe";
  // its provisional tracks go with it. Bound to the job.
  base::Error rejectMusicFile(const base::Context& ctx, std::string_view jobId,
                              std::string_view reason, std::string_view detail,
                              const core::ScanAnalysisRequest& req);

  // The request's file with its content hash, stored for the job: the
  // catalogue row's hash when the row (read with lookupErr empty) names the
  // same file, else a hash taken while the file is spooled, else one read
  // directly. "music file revision changed" of the store comes back as
  // "music file changed while hashing".
  base::Result<core::File> ensureMusicContentHash(const base::Context& ctx, std::string_view jobId,
                                                  std::string_view fileId,
                                                  const base::Error& lookupErr,
                                                  const core::File& reqFile,
                                                  const core::File& catalogFile,
                                                  core::StorageProvider& provider);

 private:
  // The tags a job imports, and whether they came from tags at all.
  struct jobTags {
    mode::music::LocalMetadata meta{};
    bool tagged = false;
  };
  // What a music job writes in its task, in this order: the audio stream
  // row (the header check's, or with the tag reader's length when the check
  // gave none), the content hash it took, the import (from meta when
  // tagged, else from the path), the acceptance, the import's evidence, the
  // cheap fingerprint and, unless the fingerprint collides, the completion.
  struct jobWrites {
    std::optional<core::FileStream> stream{};
    std::optional<std::string> contentHash{};
    std::string sampleHash{};  // blank: the stored fingerprint is looked at
    bool import = false;
    bool tagged = false;
    mode::music::LocalMetadata meta{};
    bool accept = false;
    bool fingerprint = true;
  };

  base::Result<core::StorageProvider*> providerFor(std::string_view uri) const;
  base::Result<media::ProbeOutcome> probe(const base::Context& ctx,
                                          const core::ScanAnalysisRequest& req) const;
  // The stored tags of an unchanged file (reused), else the file's own,
  // else the probe's; probed is filled when the fallback had to probe.
  base::Result<jobTags> readTags(const base::Context& ctx, const core::ScanAnalysisRequest& req,
                                 core::StorageProvider& provider, bool reused,
                                 std::optional<media::ffprobeOutput>& probed);
  // Applies the writes as one group-commit task of the claimed job (req is
  // its request with the content hash the job found); then, on a
  // fingerprint collision, hashCollidingFiles.
  base::Error writeMetadataJob(const base::Context& ctx, std::string_view jobId,
                               const core::ScanAnalysisRequest& claimed,
                               const core::ScanAnalysisRequest& req,
                               core::StorageProvider& provider, const jobWrites& writes);
  // After the commit of a job whose fingerprint other files share: stores
  // this file's full hash (taken now, without the lock), gives every
  // colliding file without one a "content_hash_collision" job, wakes the
  // import workers, then completes the job.
  base::Error hashCollidingFiles(const base::Context& ctx, std::string_view jobId,
                                 const core::ScanAnalysisRequest& claimed,
                                 const core::ScanAnalysisRequest& req,
                                 core::StorageProvider& provider,
                                 const std::vector<core::File>& candidates);
  // The file's content hash as ensureMusicContentHash finds it, not stored.
  base::Result<std::string> musicContentHash(const base::Context& ctx, std::string_view fileId,
                                             const base::Error& lookupErr,
                                             const core::File& reqFile,
                                             const core::File& catalogFile,
                                             core::StorageProvider& provider);
  // Completes the claimed job with its file's analysis job, in its own
  // transaction.
  base::Error completeMetadataJob(const base::Context& ctx, std::string_view jobId,
                                  const core::ScanAnalysisRequest& claimed);

  MetadataJobServices s_;
  // The bounded wrappers of the resolver's providers, when slots are given.
  std::optional<http::BatchBoundedResolver> bounded_;
};

}  // namespace orvane::server::import
