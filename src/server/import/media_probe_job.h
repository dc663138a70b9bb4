// The media probe and analysis jobs of catalogued files: the scan evidence
// that came with a file's work order, the ffprobe run over the file with the
// streams, container facts, chapters, subtitle count and embedded film and
// series identifiers it yields, the local audio analysis of music files'
// tracks (decoded by an ffmpeg child, stored only while the file is
// admitted), and the analysis job that strings these together for the
// import workers. The music metadata job borrows the probe and the evidence
// batch, which it writes inside its own catalogue task.
//
// Thread safety: MediaProbeJobs holds no mutable state of its own; every
// member may be called from any thread, several jobs at once. The store, the
// resolver, the open slots, the batch writer and the spool are borrowed and
// must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "graph/evidence/evidence.h"
#include "media/probe.h"
#include "server/http/bounded_open.h"
#include "server/spool/spool_cache.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}
namespace orvane::storage {
class Resolver;
}

namespace orvane::server::import {

// The analysis of a music file found no tracks linked while the file's
// metadata job, which links them, is still pending or running: the job is to
// be dropped (that job's completion queues a fresh one) or, when it has just
// finished, run once more.
extern const base::Error kErrMusicTracksAwaitMetadata;

struct MediaProbeJobOptions {
  graph::Store* store = nullptr;               // may be null: nothing to do
  const storage::Resolver* storage = nullptr;  // may be null: probes fail
  // The configured ffprobe path; empty: "ffprobe" is looked up in
  // searchPath.
  std::string ffprobe;
  // The ffmpeg and fpcalc programs of the audio analysis (the server's
  // resolved paths); empty: looked up in searchPath, and a music file's
  // analysis then records "ffmpeg_unavailable" or "fpcalc_unavailable".
  std::string ffmpeg;
  std::string fpcalc;
  // The executable search path (a PATH value, given by the program's entry
  // point); only its absolute entries are searched.
  std::string searchPath;
  // The server's batch open slots; null: a pool of two of this object's own.
  // The audio analysis opens remote files through them with the 60 s bound
  // of http::BatchBoundedResolver.
  const http::OpenSlots* openSlots = nullptr;
  // The import's batch writer: a file's audio evidence is one of its tasks.
  // null: a transaction of its own under the catalogue's writer lock.
  graph::MetadataWriteBatcher* writes = nullptr;
  // The server's spool, whose copies of remote music files the audio
  // analysis reads first; null: none.
  spool::SpoolSlot* spool = nullptr;
  // The plug-in processors (Server::runPluginProcessors); empty: none.
  std::function<base::Error(const base::Context&, const core::ScanAnalysisRequest&)>
      pluginProcessors{};
  // The local path of a file on a mounted SMB share; empty: this machine's
  // mount table (storage::mountedSMBLocalPath) for smb URIs.
  spool::MountedPathFunc mountedPath{};
};

class MediaProbeJobs {
 public:
  explicit MediaProbeJobs(MediaProbeJobOptions options);

  // Runs ffprobe on the request's file and stores what it reports: a
  // provenance record (source "ffprobe"), the file's "ffprobe" streams,
  // container row and chapters, the "subtitle_streams" observation, and for
  // "movies" and "tv" requests the embedded identifiers on the request's
  // film, show and episode entities with their identity locked
  // ("embedded_tag"). probed is false when no ffprobe is configured or found
  // or the file has no URI. Errors: "storage resolver unavailable for media
  // probe", the resolver's or the bounded open's error ("storage open timed
  // out"), "media path unavailable for probe", a media::mediaProbeError for a
  // failed run, the context's error when the 15 s bound or ctx ended, the
  // decoding error, or the error of a stream, container, chapter or
  // identifier write (earlier writes stay).
  base::Result<media::ProbeOutcome> probeFileOutput(const base::Context& ctx,
                                                    const core::ScanAnalysisRequest& req);

  // Stores the evidence that came with the request as one batch
  // (metadataScanEvidenceBatch). With a metadata job id the batch is written
  // only while that job runs for the file (else
  // graph::kErrMetadataJobRevisionSuperseded, nothing written).
  base::Error persistMetadataScanEvidence(const base::Context& ctx, std::string_view metadataJobId,
                                          const core::ScanAnalysisRequest& req);

  // One analysis job: the scan evidence and the probe (not for music files
  // whose metadata job already did that), the audio analysis of music files,
  // then the plug-in processors (not after kErrMusicTracksAwaitMetadata,
  // which it passes up). A file rejected before or during the job
  // ends it without error. A failed ffprobe run (media::IsMediaProbeError)
  // of a non-music file fails the job, so the workers retry it; other probe
  // failures, and those of music files, are logged and the job goes on.
  // Returns the context's error at the end, so a job cut off by its time
  // limit counts as failed.
  base::Error runAnalysisJob(const base::Context& ctx, const core::ScanAnalysisRequest& req);

  // The audio analysis of a music file's tracks, in the order of the
  // file's track links. Does nothing for other modes, a request without file
  // id, a video-like file, a file without tracks or without a catalogue; a
  // file without tracks whose metadata job is pending or running answers
  // kErrMusicTracksAwaitMetadata.
  // Without a content hash in the request the file's stored record (by its
  // id) stands in for the request's. Each track's stored "local.audio"
  // observations join the request's; the analyser runs for a track whose
  // evidence is not current for the file's content, or whose fingerprint
  // waits for fpcalc when one is configured, and no track is analysed after
  // a decode error. Decoding and fingerprinting happen before the write; the
  // results are then stored in one task of the batch writer, only while the
  // file is admitted (a file rejected meanwhile gets nothing, and that is no
  // error). Errors: a read's, the analyser's (the local copy not obtained,
  // ctx ended during the decode) or the write's.
  base::Error analyzeMusicAudio(const base::Context& ctx, const core::ScanAnalysisRequest& req);

 private:
  // The ffprobe program to run: the configured one, else the one found in
  // the search path, else empty.
  std::string ffprobePath() const;

  MediaProbeJobOptions options_;
  http::OpenSlots slots_;
  // The resolver's providers with bounded opens; set when a resolver is
  // given.
  std::optional<http::BatchBoundedResolver> bounded_;
};

// The scan evidence that came with the request as one batch, built without
// the catalogue: provenance "local.import"/"local_tag" (analyzer "scan")
// for the file, the file's extension, detected type and size observations
// and the request's own, its media tags as one replacement per container
// (in the order the containers first appear; blank subject, source file and
// container filled in), its lyrics (file and first entity filled in) and
// its identity claims (source "scan" when blank).
graph::EvidenceBatch metadataScanEvidenceBatch(const core::ScanAnalysisRequest& req);

// True for music requests whose metadata job already stored the scan
// evidence and probed: the reason "metadata_complete", or one of the music
// mode's audio extensions.
bool analysisUsesPersistedMusicMetadata(const core::ScanAnalysisRequest& req);

// True when the file's detected type is "tv", "movie", "video" or
// "episode", or else its extension is one of the video containers.
bool isVideoLikeFile(const core::File& file);

// The film and series identifiers named by the container's and streams'
// tags (the container's tags win over the streams', the first stream over
// later ones): providers "imdb", "tmdb" and "tvdb", each identifier once, in
// no meaningful order. Only provider and value are set.
std::vector<core::ExternalID> embeddedVideoExternalIDs(const media::ffprobeOutput& out);

// "tt" and the 6 to 9 digits after the first "tt" of the text (lower-cased,
// trimmed) that has such a run and at least 8 characters from its start on;
// "" when none.
std::string embeddedIMDbID(std::string_view text);
// The first run of ASCII digits of the trimmed text; "" when none.
std::string embeddedNumericID(std::string_view text);

}  // namespace orvane::server::import
