/*
 * Runs the analysis job of one imported file and stores what it learns in the graph store.
 * runAnalysisJob drives it: scan evidence is persisted, probeFileOutput runs ffprobe and writes
 * its rows, analyzeMusicAudio decodes the tracks of music, and plugin processors come last. The
 * first two steps are left out when analysisUsesPersistedMusicMetadata is true. The probe's
 * storage opens and the analyzer's storage reads are both set up with slots_. The free functions
 * build the evidence batch, classify files by type and extension, and extract external ids from
 * ffprobe's tags.
 */
#include "server/import/media_probe_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "audio/analyzer.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "core/evidence.h"
#include "core/storage.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/audio_evidence.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/libraries/libraries.h"
#include "graph/queues/file_queues.h"
#include "graph/reads/entity_reads.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_mounts.h"

namespace orvane::server::import {

// analyzeMusicAudio returns this when a file has no tracks yet but a metadata job is still waiting
// for it. runAnalysisJob passes it through base::wrap, so its callers receive a wrapped error and
// not the bare sentinel.
const base::Error kErrMusicTracksAwaitMetadata =
    base::Error::Sentinel("music file's tracks await its metadata job");

using http::OpenSlots;
using http::openStorageBoundedIn;

namespace {

using base::Error;

// Opening a file through storage has its own limit; kProbeBound starts counting only once the file
// is open. A slow share can therefore take up to about 8 + 15 = 23 seconds in probeFileOutput.
constexpr std::chrono::seconds kProbeOpenBound{8};
constexpr std::chrono::seconds kProbeBound{15};
// Names the source in the three Replace calls of probeFileOutput. With another value, those calls
// would no longer name the source that the rows already stored were written under.
constexpr std::string_view kProbeSource = "ffprobe";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Trimmed, lower-cased, one leading dot removed.
std::string cleanExtension(std::string_view ext) {
  // Only one dot goes: " .MP3 " becomes "mp3", but "..mp3" becomes ".mp3", which matches no
  // extension set here.
  std::string e = base::AsciiLower(base::TrimSpace(ext));
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  return e;
}

// The regular-file test matters because directories usually carry the execute bit too and would
// pass access() alone. stat follows symbolic links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program name in the search path. Entries that are not absolute are
// skipped: an empty or relative entry would run whatever program of that
// name sits in the server's working directory.
std::string lookPath(std::string_view name, std::string_view searchPath) {
  // Takes one entry per turn, and the first match wins. With "/usr/bin::bin:/opt/x" it tries
  // /usr/bin, skips the empty entry and "bin", then tries /opt/x. A trailing colon leaves an empty
  // remainder, which ends the loop; no match gives "".
  while (!searchPath.empty()) {
    std::size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  return "";
}

std::optional<std::string> systemMountedPath(std::string_view uri, int64_t expectedSize) {
  if (!uri.starts_with("smb://")) return std::nullopt;
  return storage::mountedSMBLocalPath(uri, expectedSize, storage::ProcMountInfo(),
                                      storage::LocalOps::Default().stat);
}

// A JSON scalar in the plain text form a tag value or score is written in:
// texts as they are, numbers in their shortest decimal form.
std::string plainText(const base::JsonValue& v) {
  // A numeric tag 603 becomes "603", so the id extractors can read it like a text tag. Null
  // becomes "", which yields no id, and arrays or objects fall through to their JSON text.
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) return fmt::format("{}", v.get_double());
  if (v.is_bool()) return v.get_bool() ? "true" : "false";
  if (v.is_null()) return "";
  return base::ToJSON(v);
}

// Map keys are case-sensitive, so callers pass both spellings of a tag. The first key is
// preferred, but a blank value there falls through to the second.
std::string firstNonBlankTag(const std::map<std::string, std::string>& tags, const char* a,
                             const char* b) {
  for (const char* key : {a, b}) {
    auto it = tags.find(key);
    if (it != tags.end() && !base::TrimSpace(it->second).empty()) return trimmed(it->second);
  }
  return "";
}

bool isScanError(const core::File& f) { return f.scanStatus == core::kScanStatusError; }

// Ends a derived context when the scope ends.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

// slots_ is initialised from options_, not from the moved-from parameter, so options_ must be
// declared before slots_ in the class.
MediaProbeJobs::MediaProbeJobs(MediaProbeJobOptions options)
    : options_(std::move(options)),
      slots_(options_.openSlots != nullptr ? *options_.openSlots : OpenSlots(2)) {
  // Filled in here so that probeFileOutput can call mountedPath without testing it.
  if (!options_.mountedPath) options_.mountedPath = systemMountedPath;
  // Without a storage resolver bounded_ stays empty; analyzeMusicAudio tests it before giving the
  // analyzer a storage reader.
  if (options_.storage != nullptr) bounded_.emplace(*options_.storage, slots_);
}

// A configured path is returned without checking that it exists, so a wrong one shows up when
// ffprobe is started and not as "no ffprobe".
std::string MediaProbeJobs::ffprobePath() const {
  std::string configured = trimmed(options_.ffprobe);
  if (!configured.empty()) return configured;
  return lookPath("ffprobe", options_.searchPath);
}

// Finds a local path or a stream for the file, runs ffprobe on it, then writes provenance,
// streams, media info, chapters, the subtitle count and embedded ids in that order. A failed
// Replace, external id or identity lock write returns at once, and nothing here undoes the writes
// before it.
base::Result<media::ProbeOutcome> MediaProbeJobs::probeFileOutput(
    const base::Context& ctx, const core::ScanAnalysisRequest& req) {
  const std::string ffprobe = ffprobePath();
  const std::string uri = trimmed(req.file.uri);
  // No ffprobe or no uri is not an error: the default outcome comes back and the job carries on.
  // This is tested before storage, so a setup without ffprobe never reports a missing resolver.
  if (ffprobe.empty() || uri.empty()) return media::ProbeOutcome{};
  if (options_.storage == nullptr) {
    return Error::New("storage resolver unavailable for media probe");
  }

  // Local files are handed to ffprobe by path, never copied; only a stream
  // of a share that is not mounted here passes through a pipe.
  std::string localPath;
  std::unique_ptr<core::ReadSeekCloser> stream;
  if (auto mounted = options_.mountedPath(uri, req.file.size)) {
    localPath = *mounted;
  } else {
    auto provider = options_.storage->For(uri);
    if (!provider) return provider.error();
    auto opened = openStorageBoundedIn(ctx, **provider, uri, slots_, kProbeOpenBound);
    if (!opened) return opened.error();
    // The path has to be read before Close, and it is copied into localPath because the stream
    // object is destroyed at the end of this block. ffprobe then opens the file by itself.
    if (auto* local = dynamic_cast<core::LocalFileStream*>(opened->get())) {
      localPath = local->LocalFilePath();
      (void)(*opened)->Close();
    } else {
      stream = std::move(*opened);
    }
  }
  // Catches a mount lookup or a local stream that gave a blank path; from here on, a null stream
  // means localPath is usable.
  if (stream == nullptr && base::TrimSpace(localPath).empty()) {
    return Error::New("media path unavailable for probe");
  }

  // This limit covers the ffprobe run and also the store calls below that take bctx, so a slow
  // probe leaves them less time. endBound keeps the context alive until the function returns.
  base::CancelableContext bounded = base::WithTimeout(ctx, kProbeBound);
  CancelOnExit endBound{bounded.cancel};
  const base::Context& bctx = bounded.ctx;
  // Both ways of running ffprobe end in one result, and the piped stream is closed whether or not
  // the run succeeded.
  base::Result<media::ffprobeOutput> ran = [&]() -> base::Result<media::ffprobeOutput> {
    if (stream == nullptr) return media::runFFprobe(bctx, ffprobe, localPath);
    core::ReadSeekCloser& in = *stream;
    auto piped = media::runFFprobeReader(
        bctx, ffprobe, [&in](char* buf, std::size_t n) { return in.Read(buf, n); });
    (void)in.Close();
    return piped;
  }();
  if (!ran) return ran.error();
  media::ffprobeOutput& out = *ran;

  graph::Store* store = options_.store;
  // Without a store the probe still counts as done, and its output goes back to the caller
  // unsaved.
  if (store == nullptr) return media::ProbeOutcome{std::move(out), true};
  const std::string& fileId = req.fileId;

  graph::ProvenanceRecord prov;
  prov.source = std::string(kProbeSource);
  prov.sourceKind = "local_probe";
  prov.fileId = fileId;
  prov.analyzer = "ffprobe";
  prov.analyzerVersion = media::probeScoreVersion(out);
  graph::EvidenceWrite provWrite = store->evidence().AddProvenance(bctx, prov);
  // The record is optional, but rows must not name one that was never
  // written: their inserts would fail on the reference.
  const std::string provenanceId = provWrite.err ? std::string() : provWrite.id;

  graph::FileProbes& probes = store->fileProbes();
  // The subtitles are counted before the list is moved into ReplaceFileStreams; afterwards it can
  // no longer be relied on.
  std::vector<core::FileStream> streams = media::fileStreamsFromProbeOutput(out, provenanceId);
  int64_t subtitles = 0;
  for (const auto& s : streams) subtitles += s.streamType == "subtitle" ? 1 : 0;
  if (Error err = probes.ReplaceFileStreams(bctx, fileId, kProbeSource, std::move(streams))) {
    return err;
  }

  if (Error err = probes.ReplaceFileMediaInfo(bctx, fileId, kProbeSource,
                                              media::secondsToMS(media::ffprobeDuration(out)), 0,
                                              media::ffprobeFormatName(out), provenanceId)) {
    return err;
  }

  std::vector<core::FileChapter> chapters;
  chapters.reserve(out.chapters.size());
  for (const media::ffprobeChapter& c : out.chapters) {
    core::FileChapter fc;
    fc.chapterIndex = c.id;
    fc.startMs = media::secondsStringToMS(c.start_time);
    fc.endMs = media::secondsStringToMS(c.end_time);
    fc.title = firstNonBlankTag(c.tags, "title", "TITLE");
    fc.lang = firstNonBlankTag(c.tags, "language", "LANGUAGE");
    fc.attrs = base::RawJson{base::ToJSON(c.tags)};
    fc.provenanceId = provenanceId;
    chapters.push_back(std::move(fc));
  }
  if (Error err = probes.ReplaceFileChapters(bctx, fileId, kProbeSource, std::move(chapters))) {
    return err;
  }

  // The count is written only when it is above zero, and a failure to write it does not fail the
  // probe.
  if (subtitles > 0) {
    core::Observation o;
    o.subjectType = "file";
    o.subjectId = fileId;
    o.namespace_ = "local.ffprobe";
    o.key = "subtitle_streams";
    o.valueType = "number";
    o.numValue = static_cast<double>(subtitles);
    o.source = std::string(kProbeSource);
    o.provenanceId = provenanceId;
    (void)store->evidence().AddObservation(bctx, o);
  }

  // The entities are looked up only if an id was found, and those that cannot be read or are of
  // another type are skipped. Every id then goes to every target: two ids and two targets make
  // four AddExternalID calls, each followed by locking that entity's identity.
  if (req.modeId == "movies" || req.modeId == "tv") {
    std::vector<core::ExternalID> ids = embeddedVideoExternalIDs(out);
    std::vector<std::string> targets;
    if (!ids.empty()) {
      for (const std::string& entityId : req.entityIds) {
        auto entity = store->reads().Entity(bctx, entityId);
        if (!entity || !*entity) continue;
        const std::string& type = (*entity)->type;
        if (type == "movies.movie" || type == "tv.show" || type == "tv.episode") {
          targets.push_back(entityId);
        }
      }
    }
    for (const core::ExternalID& id : ids) {
      for (const std::string& entityId : targets) {
        core::ExternalID add;
        add.entityId = entityId;
        add.provider = id.provider;
        add.externalId = id.externalId;
        if (Error err = store->catalog().AddExternalID(add)) return err;
        if (Error err = store->catalog().LockEntityIdentity(bctx, entityId, "embedded_tag")) {
          return err;
        }
      }
    }
  }
  return media::ProbeOutcome{std::move(out), true};
}

// Works from the request alone, without touching the store, and fills in the defaults that the
// scan left blank.
graph::EvidenceBatch metadataScanEvidenceBatch(const core::ScanAnalysisRequest& req) {
  const std::string& fileId = req.fileId;
  graph::EvidenceBatch batch;
  batch.provenance.source = "local.import";
  batch.provenance.sourceKind = "local_tag";
  batch.provenance.fileId = fileId;
  batch.provenance.analyzer = "scan";

  auto fileObservation = [&](const char* key) {
    core::Observation o;
    o.subjectType = "file";
    o.subjectId = fileId;
    o.namespace_ = "local.file";
    o.key = key;
    o.source = "scan";
    return o;
  };
  // Unlike cleanExtension, this keeps case and spaces: ".FLAC" is recorded as "FLAC".
  std::string ext = req.file.extension;
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (!ext.empty()) {
    core::Observation o = fileObservation("extension");
    o.valueType = "text";
    o.textValue = ext;
    batch.observations.push_back(std::move(o));
  }
  if (!req.file.detectedType.empty()) {
    core::Observation o = fileObservation("detected_type");
    o.valueType = "text";
    o.textValue = req.file.detectedType;
    batch.observations.push_back(std::move(o));
  }
  // A size of zero or less is taken as unknown and leaves no observation.
  if (req.file.size > 0) {
    core::Observation o = fileObservation("size");
    o.valueType = "number";
    o.numValue = static_cast<double>(req.file.size);
    o.unit = "bytes";
    batch.observations.push_back(std::move(o));
  }
  batch.observations.insert(batch.observations.end(), req.observations.begin(),
                            req.observations.end());

  // One replacement per container, in the order the containers first
  // appear, so a re-read replaces exactly the sets it read.
  std::map<std::string, std::size_t> groupOf;
  // Taken by value because the request is const: the copy gets the defaults and is then moved into
  // its group.
  for (core::MediaTag tag : req.mediaTags) {
    if (tag.subjectType.empty()) tag.subjectType = "file";
    if (tag.subjectId.empty()) tag.subjectId = fileId;
    if (tag.sourceFileId.empty()) tag.sourceFileId = fileId;
    if (tag.container.empty()) tag.container = "scan";
    // The map holds positions in batch.mediaTags, not pointers, since push_back may move the
    // elements. Tags from containers "a", "b", "a" get positions 0, 1, 0 and make two
    // replacements, the first with two tags. The size passed is the one before the push, so it is
    // the new element's index.
    auto [it, added] = groupOf.emplace(tag.container, batch.mediaTags.size());
    if (added) {
      graph::MediaTagReplacement rep;
      rep.subjectType = "file";
      rep.subjectId = fileId;
      rep.sourceFileId = fileId;
      rep.container = tag.container;
      batch.mediaTags.push_back(std::move(rep));
    }
    batch.mediaTags[it->second].tags.push_back(std::move(tag));
  }

  for (core::Lyric lyric : req.lyrics) {
    if (lyric.fileId.empty()) lyric.fileId = fileId;
    // A lyric without an entity goes to the request's first one; with no entities in the request
    // it stays without.
    if (lyric.entityId.empty() && !req.entityIds.empty()) lyric.entityId = req.entityIds.front();
    batch.lyrics.push_back(std::move(lyric));
  }
  for (core::IdentityClaim claim : req.identityClaims) {
    if (claim.source.empty()) claim.source = "scan";
    batch.identityClaims.push_back(std::move(claim));
  }

  return batch;
}

// A blank job id writes the batch plainly, any other id writes it on behalf of that metadata job.
base::Error MediaProbeJobs::persistMetadataScanEvidence(const base::Context& ctx,
                                                        std::string_view metadataJobId,
                                                        const core::ScanAnalysisRequest& req) {
  graph::Store* store = options_.store;
  if (store == nullptr) return Error();
  graph::EvidenceBatch batch = metadataScanEvidenceBatch(req);
  base::Result<std::string> written =
      base::TrimSpace(metadataJobId).empty()
          ? store->evidence().PersistEvidenceBatch(ctx, std::move(batch))
          : store->evidence().PersistEvidenceBatchForMetadataJob(ctx, metadataJobId, req.fileId,
                                                                 std::move(batch));
  if (!written) return written.error();
  // Cancellation is reported even after a successful write, so an error from here does not prove
  // that nothing was stored.
  return ctx.Err();
}

// A blank file id or a missing store ends the job as a success, because there is nothing to attach
// results to.
base::Error MediaProbeJobs::runAnalysisJob(const base::Context& ctx,
                                           const core::ScanAnalysisRequest& req) {
  if (Error err = ctx.Err()) return err;
  if (base::TrimSpace(req.fileId).empty()) return Error();
  graph::Store* store = options_.store;
  if (store == nullptr) return Error();
  const std::string& path = req.file.path;

  // Files marked with a scan error are skipped quietly. A failed lookup does not stop the job
  // here.
  if (auto file = store->libraries().FileByID(ctx, req.fileId); file && isScanError(*file)) {
    return Error();
  }

  if (!analysisUsesPersistedMusicMetadata(req)) {
    if (Error err = persistMetadataScanEvidence(ctx, "", req)) return err;
    auto probed = probeFileOutput(ctx, req);
    if (!probed) {
      // ffprobe's refusal of a film or an episode is worth the retries; a
      // chiptune ffprobe cannot read is still analysed.
      if (req.modeId != "music" && media::IsMediaProbeError(probed.error())) {
        return base::wrap(probed.error(), fmt::format("ffprobe {}", path));
      }
      base::Logf("ffprobe {}: {}", path, probed.error());
    }
  }

  if (Error err = analyzeMusicAudio(ctx, req)) {
    return base::wrap(err, fmt::format("audio analysis {}", path));
  }

  // Checked again because probing and decoding take time, and the file may have been marked as
  // failed meanwhile; plugins should not run on it then.
  if (auto file = store->libraries().FileByID(ctx, req.fileId); file && isScanError(*file)) {
    return Error();
  }

  if (options_.pluginProcessors) {
    // A plugin's error is only logged, so it cannot fail a job whose own results are already
    // stored.
    if (Error err = options_.pluginProcessors(ctx, req)) {
      base::Logf("plugin analysis {}: {}", path, err);
    }
  }
  return ctx.Err();
}

namespace {

// The evidence of one analysed track as the persistence of admitted files
// takes it.
graph::MusicAudioEvidence trackAudioEvidence(audio::AnalysisResult result) {
  graph::MusicAudioEvidence e;
  e.provenance.source = std::string(audio::kLocalAudio);
  e.provenance.sourceKind = "audio_feature";
  e.provenance.analyzer = std::string(audio::kAnalyzerName);
  // The same constant is given to AudioAnalysisCurrent as the version to look for, so the two have
  // to stay in step for finished tracks to be recognised.
  e.provenance.analyzerVersion = std::string(audio::kAnalyzerVersion);
  e.observations = std::move(result.observations);
  e.vector = std::move(result.vector);
  e.waveform = std::move(result.waveform);
  return e;
}

}  // namespace

// Works in two phases: analyse every track that is due and collect the results in memory, then
// write them all in one transaction. An error while analysing returns before anything is written.
base::Error MediaProbeJobs::analyzeMusicAudio(const base::Context& ctx,
                                              const core::ScanAnalysisRequest& req) {
  graph::Store* store = options_.store;
  if (req.modeId != "music" || base::TrimSpace(req.fileId).empty() || isVideoLikeFile(req.file) ||
      store == nullptr) {
    return Error();
  }
  graph::Evidence& evidence = store->evidence();
  auto tracks = store->reads().TrackEntityIDsForFile(ctx, req.fileId);
  if (!tracks) return tracks.error();
  // No tracks can mean two things. If a metadata job is still waiting, the sentinel tells the
  // caller that tracks may yet come; otherwise there is nothing to analyse and the result is
  // success.
  if (tracks->empty()) {
    auto waiting = store->fileQueues().MetadataJobWaitingForFile(ctx, req.fileId);
    if (!waiting) return waiting.error();
    return *waiting ? kErrMusicTracksAwaitMetadata : Error();
  }

  // The scan's record may predate the content hash the metadata job took:
  // the stored record of the same file has it. (The file is reloaded by its
  // id rather than through its first track, whose playable file may be
  // another version's.)
  core::ScanAnalysisRequest run = req;
  if (base::TrimSpace(run.file.contentHash).empty()) {
    auto file = store->libraries().FileByID(ctx, req.fileId);
    if (!file) {
      // A file removed since its job was queued has nothing to analyse.
      if (base::Is(file.error(), base::sqlite::kErrNoRows)) return Error();
      return file.error();
    }
    run.file = std::move(*file);
    run.fileId = run.file.id;
  }

  audio::Analyzer analyzer;
  analyzer.ffmpeg = options_.ffmpeg;
  analyzer.fpcalc = options_.fpcalc;
  analyzer.searchPath = options_.searchPath;
  if (bounded_) {
    analyzer.storage = [this](std::string_view uri) { return bounded_->Get(uri); };
  }
  if (spool::SpoolSlot* slot = options_.spool) {
    // The slot is asked for its current cache on each call, so the answer can change between
    // tracks. With no cache an empty localCopy is returned; otherwise the lease's release travels
    // with its path.
    analyzer.localFile = [slot](std::string_view fileId, const core::File& file) {
      spool::SpoolCache* spool = slot->current();
      if (spool == nullptr) return audio::localCopy{};
      spool::SpoolLease lease = spool->acquire(fileId, file);
      return audio::localCopy{std::move(lease.path), std::move(lease.release), lease.found};
    };
  }
  // Only an explicitly configured fpcalc triggers the backfill; one that could merely be found on
  // the search path does not.
  const bool fpcalcConfigured = !base::TrimSpace(options_.fpcalc).empty();
  const std::string hash = run.file.contentHash;

  // Everything without the writer lock first: the reads, the decodes and
  // the fingerprints.
  std::vector<graph::MusicAudioEvidence> batches;
  for (const std::string& track : *tracks) {
    auto stored = evidence.LocalAudioObservations(ctx, track);
    if (!stored) return stored.error();
    run.observations.insert(run.observations.end(), std::make_move_iterator(stored->begin()),
                            std::make_move_iterator(stored->end()));
    auto current = evidence.AudioAnalysisCurrent(ctx, track, hash, audio::kAnalyzerVersion);
    if (!current) return current.error();
    // A track is due when its stored analysis does not match this hash and analyzer version. One
    // that does match is still redone if fpcalc is configured and its fingerprint is missing.
    const bool due =
        !*current || (fpcalcConfigured && evidence.TrackNeedsFingerprintBackfill(ctx, track));
    if (!due) continue;
    auto result = analyzer.AnalyzeTrack(ctx, track, run);
    if (!result) return result.error();
    // Read before the result is moved into the batch on the next line.
    const bool decodeFailed = !result->decodeError.empty();
    graph::MusicAudioEvidence batch = trackAudioEvidence(std::move(*result));
    if (!batch.empty()) batches.push_back(std::move(batch));
    // Each track is analysed with the same file, so a decode failure ends the loop. The batches
    // gathered so far, including this track's if it is not empty, are still written.
    if (decodeFailed) break;
  }
  if (batches.empty()) return Error();

  // The whole file's evidence in one transaction, the admission test
  // inside it, so that a rejection lands either before the test or after
  // the commit. A file not admitted simply gets nothing: no error.
  const std::string& fileId = run.fileId;
  // Captures fileId and batches by reference, so both routes below must be done calling it before
  // they return. Only a failed call is an error; an admitted value of false is success.
  auto write = [&](const base::Context& c, base::sqlite::Tx& tx) -> base::Error {
    auto admitted = graph::persistMusicAudioEvidenceTx(c, tx, fileId, batches);
    return admitted ? Error() : admitted.error();
  };
  // Without a shared write queue the job takes its own exclusive transaction. With one, the write
  // runs inside the task, under the context that Apply passes in and not the outer one.
  if (options_.writes == nullptr) {
    return store->RunExclusiveWriteTx(ctx, [&](base::sqlite::Tx& tx) { return write(ctx, tx); });
  }
  return options_.writes->Apply(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
    return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) { return write(c, tx); });
  });
}

// True tells runAnalysisJob to skip scan evidence and ffprobe. For music, the reason
// "metadata_complete" is enough whatever the extension; otherwise the extension decides, so
// ".FLAC" gives true and "sid" gives false. Other modes always give false.
bool analysisUsesPersistedMusicMetadata(const core::ScanAnalysisRequest& req) {
  if (req.modeId != "music") return false;
  if (req.reason == "metadata_complete") return true;
  static const std::set<std::string, std::less<>> kAudio = {
      "mp3",  "flac", "wav", "wave", "w64", "wav64", "m4a", "m4b", "aac",
      "alac", "ogg",  "oga", "aiff", "aif", "aifc",  "dsf", "dff"};
  return kAudio.contains(cleanExtension(req.file.extension));
}

// Either the type or the extension is enough: an "mp4" detected as "audio" still counts as video,
// and analyzeMusicAudio then leaves it alone even in music mode.
bool isVideoLikeFile(const core::File& file) {
  static const std::set<std::string, std::less<>> kVideoTypes = {"tv", "movie", "video", "episode"};
  static const std::set<std::string, std::less<>> kVideoExtensions = {
      "ts",  "ogm", "ogv", "wmv", "m4v",  "mkv",  "avi",
      "mp4", "mpg", "mov", "vob", "m2ts", "mpeg", "webm"};
  if (kVideoTypes.contains(base::AsciiLower(base::TrimSpace(file.detectedType)))) return true;
  return kVideoExtensions.contains(cleanExtension(file.extension));
}

namespace {

// The provider a tag names, or "" for a tag that names none.
std::string embeddedProvider(std::string_view key, std::string_view value) {
  // Case and separators are dropped first, so "IMDB_ID", "imdb-id" and "Imdb Id" all compare as
  // "imdbid". A "uniqueid" key names no provider itself, so its value is searched instead.
  std::string k;
  for (char c : base::AsciiLower(key)) {
    if (c != '_' && c != '-' && c != ' ') k.push_back(c);
  }
  if (k == "imdb" || k == "imdbid") return "imdb";
  if (k == "tmdb" || k == "tmdbid") return "tmdb";
  if (k == "tvdb" || k == "tvdbid") return "tvdb";
  if (k != "uniqueid") return "";
  std::string v = base::AsciiLower(value);
  if (v.find("imdb") != std::string::npos || v.find("tt") != std::string::npos) return "imdb";
  if (v.find("tmdb") != std::string::npos) return "tmdb";
  if (v.find("tvdb") != std::string::npos) return "tvdb";
  return "";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Container tags go in first and emplace never overwrites, so they win over stream tags with the
// same key, and earlier streams win over later ones. The ids come out in key order, not file
// order.
std::vector<core::ExternalID> embeddedVideoExternalIDs(const media::ffprobeOutput& out) {
  std::map<std::string, std::string> tags;
  if (auto it = out.format.find("tags"); it != out.format.end() && it->value().is_object()) {
    for (const auto& member : it->value().get_object()) {
      tags.emplace(std::string(member.key()), plainText(member.value()));
    }
  }
  for (const media::ffprobeStream& s : out.streams) {
    for (const auto& [key, value] : s.tags) tags.emplace(key, value);  // keeps what is there
  }

  std::vector<core::ExternalID> ids;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [key, value] : tags) {
    std::string provider = embeddedProvider(key, value);
    if (provider.empty()) continue;
    std::string_view v = base::TrimSpace(value);
    std::string id = provider == "imdb" ? embeddedIMDbID(v) : embeddedNumericID(v);
    // Keys that differ only in spelling are separate map entries, so "IMDB" and "imdb_id" may
    // carry the same id; seen keeps the first. Two different ids for one provider are both kept.
    if (id.empty() || !seen.emplace(provider, id).second) continue;
    core::ExternalID e;
    e.provider = std::move(provider);
    e.externalId = std::move(id);
    ids.push_back(std::move(e));
  }
  return ids;
}

// Returns the first "tt" followed by six to nine digits, in lower case: "title/TT0133093/" gives
// "tt0133093". A longer run of digits is passed over, not cut short, and "tt12345" gives "".
std::string embeddedIMDbID(std::string_view text) {
  const std::string t = base::AsciiLower(base::TrimSpace(text));
  // Eight characters are the shortest match, "tt" and six digits, which also keeps t[i + 1] in
  // range. The sum stands on the left because t.size() - 8 would wrap around for short text.
  for (std::size_t i = 0; i + 8 <= t.size(); ++i) {
    if (t[i] != 't' || t[i + 1] != 't') continue;
    std::size_t end = i + 2;
    while (end < t.size() && isDigit(t[end])) ++end;
    std::size_t digits = end - (i + 2);
    if (digits >= 6 && digits <= 9) return t.substr(i, 2 + digits);
  }
  return "";
}

// Returns the first run of digits: "movie/603-part-2" gives "603". Without digits, start reaches
// the end of the text and substr returns an empty string, which the caller drops.
std::string embeddedNumericID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::size_t start = 0;
  while (start < t.size() && !isDigit(t[start])) ++start;
  std::size_t end = start;
  while (end < t.size() && isDigit(t[end])) ++end;
  return std::string(t.substr(start, end - start));
}

}  // namespace orvane::server::import
