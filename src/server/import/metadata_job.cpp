// The file metadata job and the music admission work it runs.
#include "server/import/metadata_job.h"
#include "server/import/import_workers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/music_admission.h"
#include "graph/evidence/evidence.h"
#include "graph/evidence/file_probes.h"
#include "graph/scan/group_commit.h"
#include "graph/libraries/libraries.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"
#include "mode/music/fingerprint.h"
#include "mode/music/music.h"
#include "mode/music/validate.h"
#include "storage/fs_errors.h"
#include "storage/resolver.h"

namespace orvane::server::import {

using spool::kErrMusicFileChanged;
using spool::kErrNotSpoolable;
using spool::SpoolCache;

const base::Error kErrFFprobeUnavailableForValidation =
    base::Error::Sentinel("ffprobe unavailable for local media validation");
const base::Error kErrMetadataEvidenceUnavailable =
    base::Error::Sentinel("scan evidence store unavailable");
const base::Error kErrMetadataStorageUnavailable =
    base::Error::Sentinel("storage resolver unavailable for metadata job");

namespace {

namespace music = mode::music;
namespace sql = base::sqlite;

// The bottom of every rejection's chain. Error carries no payload, so a
// rejection is three links over it: the reason, the detail, then the full
// message; musicValidationRejectionOf reads them back by position.
const base::Error kErrMusicValidationRejection =
    base::Error::Sentinel("music validation rejected file");

constexpr std::size_t kFullHashBuffer = 262144;
constexpr std::string_view kSourceHeader = "local.header";
// The stream of a file whose header check gave no length (MP3, and every
// format the check leaves to the probe), its length from the tag reader's
// audio properties. An MP3 without a Xing or VBRI header has an estimate
// from its bitrate; a probe's measured length (its own rows, source
// "ffprobe") is taken before it wherever a length is read.
constexpr std::string_view kSourceTagLength = "local.tags";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The facts of the validation probe's first audio stream, as the file's
// stream 0 without a length (the probe keeps its own rows).
core::FileStream probedAudioFacts(const media::ffprobeOutput& out, const std::string& fileId) {
  core::FileStream s{.fileId = fileId, .streamIndex = 0, .streamType = "audio"};
  for (core::FileStream& probed : media::fileStreamsFromProbeOutput(out, "")) {
    if (probed.streamType != "audio") continue;
    s.codec = std::move(probed.codec);
    s.bitrate = probed.bitrate;
    s.sampleRate = probed.sampleRate;
    s.bitDepth = probed.bitDepth;
    s.channels = probed.channels;
    s.channelLayout = std::move(probed.channelLayout);
    break;
  }
  return s;
}

std::string normalHash(std::string_view s) { return base::AsciiLower(base::TrimSpace(s)); }

// The decimal value of a trimmed text; 0 when it does not parse.
int64_t intStringToInt(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

// The catalogue row names the request's file: same URI, size and
// modification second.
bool sameMusicFile(const core::File& req, const core::File& row) {
  return req.uri == row.uri && req.size == row.size &&
         sameMusicModifiedPointers(req.modifiedAt, row.modifiedAt);
}

// Closes a stream when the scope ends; the verdict of a hash does not
// depend on the close.
struct closeOnExit {
  core::ReadSeekCloser* stream;
  ~closeOnExit() {
    if (stream != nullptr) (void)stream->Close();
  }
};

// Reads exactly n bytes at offset; a file that ends before is a file that
// changed under the hash.
base::Error readSegment(musicHashContextReader& reader, core::ReadSeekCloser& stream,
                        int64_t offset, int64_t n, std::string& out) {
  out.clear();
  if (n <= 0) return {};
  auto at = stream.Seek(offset, core::SeekOrigin::kStart);
  if (!at) return at.error();
  out.resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = reader.Read(out.data() + got, out.size() - got);
    if (!r) return r.error();
    if (*r == 0) return kErrMusicFileChanged;
    got += *r;
  }
  return {};
}

base::Error revisionError(const base::Error& err) {
  if (base::Is(err, graph::kErrMusicFileRevisionChanged)) return kErrMusicFileChanged;
  return err;
}

}  // namespace

// --- Rejections ---

base::Error musicValidationRejection(std::string_view reason, std::string_view detail) {
  base::Error reasonLink = base::Error::Wrapped(kErrMusicValidationRejection, std::string(reason));
  base::Error detailLink = base::Error::Wrapped(reasonLink, std::string(detail));
  std::string msg = fmt::format("music validation rejected file: {}", reason);
  if (!blank(detail)) msg += fmt::format(": {}", detail);
  return base::Error::Wrapped(detailLink, std::move(msg));
}

std::optional<MusicValidationRejection> musicValidationRejectionOf(const base::Error& err) {
  // The two links above the sentinel, walking down from the outside.
  base::Error above2, above1;
  for (base::Error e = err; e; e = e.cause()) {
    if (e == kErrMusicValidationRejection) {
      if (!above1 || !above2) return std::nullopt;
      return MusicValidationRejection{.reason = above1.message(), .detail = above2.message()};
    }
    above2 = above1;
    above1 = e;
  }
  return std::nullopt;
}

bool IsMusicValidationRejection(const base::Error& err) {
  return musicValidationRejectionOf(err).has_value();
}

// --- Failure classes ---

bool permanentMusicProbeFailure(const base::Error& err) {
  // The failed run's own link sits just above the mark; outer links are
  // callers' prefixes, which say nothing about the file.
  base::Error run;
  for (base::Error e = err; e; e = e.cause()) {
    if (e.cause() == media::kErrMediaProbe || e == media::kErrMediaProbe) {
      run = e;
      break;
    }
  }
  if (!run) return false;
  const std::string msg = base::AsciiLower(run.message());
  for (std::string_view passing :
       {"no such file", "permission denied", "input/output error", "i/o error", "network",
        "resource temporarily unavailable", "timed out", "timeout", "stale file handle",
        "interrupted system call"}) {
    if (msg.find(passing) != std::string::npos) return false;
  }
  return true;
}

MusicProbeRejection musicProbeRejection(const media::ffprobeOutput& out) {
  const media::ffprobeStream* audio = nullptr;
  for (const auto& s : out.streams) {
    if (base::EqualFold(s.codec_type, "audio")) {
      audio = &s;
      break;
    }
  }
  const std::string reason(music::kReasonCorruptFile);
  if (audio == nullptr || blank(audio->codec_name)) {
    return {.reason = reason, .detail = "no decodable audio stream"};
  }
  const int64_t rate = intStringToInt(audio->sample_rate);
  if (rate > 0 && audio->channels > 0) return {};
  return {.reason = reason,
          .detail = fmt::format("invalid {} audio stream parameters: {} Hz, {} channels",
                                base::AsciiLower(base::TrimSpace(audio->codec_name)), rate,
                                audio->channels)};
}

// --- File revisions and hashes ---

bool sameMusicModifiedAt(const std::optional<base::Time>& expected, const base::Time& actual) {
  return !expected || expected->Unix() == actual.Unix();
}

bool sameMusicModifiedPointers(const std::optional<base::Time>& a,
                               const std::optional<base::Time>& b) {
  if (!a || !b) return !a && !b;
  return a->Unix() == b->Unix();
}

base::Result<std::size_t> musicHashContextReader::Read(char* buf, std::size_t n) {
  if (ctx_.Done()) return ctx_.Err();
  return stream_.Read(buf, n);
}

base::Result<std::string> hashMusicFileSampleRevision(const base::Context& ctx,
                                                      core::StorageProvider& provider,
                                                      const core::File& file) {
  if (file.size < 0) return kErrMusicFileChanged;
  if (ctx.Done()) return ctx.Err();
  auto opened = provider.Open(ctx, file.uri);
  if (!opened) return opened.error();
  std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);
  if (stream == nullptr) return base::Error::New("open: no stream");
  closeOnExit closer{stream.get()};

  const music::MusicSampleRanges r = music::musicSampleRanges(file.size);
  musicHashContextReader reader(ctx, *stream);
  std::string head, tail;
  if (auto err = readSegment(reader, *stream, 0, r.headLength, head)) return err;
  if (auto err = readSegment(reader, *stream, r.tailOffset, r.tailLength, tail)) return err;

  auto st = provider.Stat(ctx, file.uri);
  if (!st) return st.error();
  if (st->size != file.size || !sameMusicModifiedAt(file.modifiedAt, st->modTime)) {
    return kErrMusicFileChanged;
  }
  return music::musicSampleHash(head, tail);
}

base::Result<std::string> hashMusicFileRevision(const base::Context& ctx,
                                                core::StorageProvider& provider,
                                                const core::File& file) {
  if (ctx.Done()) return ctx.Err();
  auto opened = provider.Open(ctx, file.uri);
  if (!opened) return opened.error();
  std::unique_ptr<core::ReadSeekCloser> stream = std::move(*opened);
  if (stream == nullptr) return base::Error::New("open: no stream");
  closeOnExit closer{stream.get()};

  musicHashContextReader reader(ctx, *stream);
  base::Sha256Hasher hasher;
  auto buf = std::make_unique<char[]>(kFullHashBuffer);
  int64_t total = 0;
  while (true) {
    auto n = reader.Read(buf.get(), kFullHashBuffer);
    if (!n) return n.error();
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.get(), *n));
    total += static_cast<int64_t>(*n);
  }
  auto st = provider.Stat(ctx, file.uri);
  if (!st) return st.error();
  if (total != file.size || st->size != file.size ||
      !sameMusicModifiedAt(file.modifiedAt, st->modTime)) {
    return kErrMusicFileChanged;
  }
  return base::HexLower(hasher.Finish());
}

std::string buildMusicCheapFingerprint(std::string_view sampleHash, const core::File& file,
                                       const core::MusicFingerprintMetadata& metadata) {
  return music::musicContentFingerprint(file.size, sampleHash, metadata);
}

std::map<std::string, std::string> ffprobeMusicTags(
    const std::vector<media::ffprobeStream>& streams,
    const std::vector<media::ffprobeChapter>& /*chapters*/, const base::JsonObject& format) {
  std::map<std::string, std::string> out;
  auto put = [&](std::string_view key, std::string_view value) {
    std::string_view v = base::TrimSpace(value);
    if (!v.empty()) out[std::string(key)] = std::string(v);
  };
  if (auto it = format.find("tags"); it != format.end() && it->value().is_object()) {
    for (const auto& m : it->value().get_object()) {
      const base::JsonValue& v = m.value();
      if (v.is_null()) continue;
      if (v.is_string()) {
        put(m.key(), std::string_view(v.get_string()));
      } else if (v.is_double()) {
        put(m.key(), base::FormatJsonFloat(v.get_double()));
      } else {
        put(m.key(), base::SerializeJson(v));
      }
    }
  }
  for (const auto& s : streams) {
    if (!base::EqualFold(s.codec_type, "audio")) continue;
    for (const auto& [k, v] : s.tags) put(k, v);
  }
  return out;
}

bool canReuseIdentityValidation(const base::Error& lookupErr, const core::ScanAnalysisRequest& req,
                                const core::File& row) {
  if (req.reason != "identity_upgrade" || lookupErr) return false;
  if (row.scanStatus != core::kScanStatusScanned) return false;
  const core::File& f = req.file;
  if (blank(f.uri) || f.uri != row.uri || f.size != row.size) return false;
  const bool reqHash = !blank(f.contentHash), rowHash = !blank(row.contentHash);
  if (reqHash && rowHash) return normalHash(f.contentHash) == normalHash(row.contentHash);
  if (f.modifiedAt && row.modifiedAt) return f.modifiedAt->Unix() == row.modifiedAt->Unix();
  return !reqHash && !rowHash && !f.modifiedAt && !row.modifiedAt;
}

// --- The job ---

namespace {

// Stores the file's cheap fingerprint for the job inside its task; for a
// blank sample hash the file's stored, still valid fingerprint is used
// (nothing when it has none). Answers the other files that share it, for
// which this file's request now asks for a full hash.
base::Result<std::vector<core::File>> fingerprintTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    std::string_view jobId,
                                                    std::string_view sampleHash,
                                                    const core::ScanAnalysisRequest& req) {
  std::string fingerprint;
  if (!blank(sampleHash)) {
    // Read in the task: the tags are the ones its evidence just stored.
    auto metadata = graph::musicFingerprintMetadataForFileTx(ctx, tx, req.fileId);
    if (!metadata) return metadata.error();
    fingerprint = buildMusicCheapFingerprint(sampleHash, req.file, *metadata);
    if (auto err = graph::setMusicFileFingerprintForMetadataJobTx(
            ctx, tx, jobId, req.fileId, core::kMusicFingerprintAlgorithm, fingerprint)) {
      return revisionError(err);
    }
  } else {
    // Storing the fingerprint clears the request's flag, so a retry of a
    // job that failed after it (a busy database while enqueueing, a read
    // error while hashing) computes none. The stored one still says which
    // files collide, and their hash jobs are asked for again.
    auto stored =
        graph::storedMusicFileFingerprintTx(ctx, tx, req.fileId, core::kMusicFingerprintAlgorithm);
    if (!stored) return stored.error();
    if (!*stored) return std::vector<core::File>{};
    fingerprint = std::move(**stored);
  }
  auto candidates = graph::musicFingerprintCollisionCandidatesTx(
      ctx, tx, req.fileId, core::kMusicFingerprintAlgorithm, fingerprint);
  if (!candidates) return candidates.error();
  if (candidates->empty()) return candidates;
  if (auto err = graph::requestMusicContentHashForMetadataJobTx(ctx, tx, jobId, req.fileId)) {
    return revisionError(err);
  }
  return candidates;
}

}  // namespace

core::ScanAnalysisRequest metadataCompleteAnalysisRequest(const core::ScanAnalysisRequest& req) {
  core::ScanAnalysisRequest next = req;
  next.reason = "metadata_complete";
  next.pipelineVersion = 0;
  next.computeContentHash = false;
  next.computeContentFingerprint = false;
  next.mediaTags.clear();
  next.observations.clear();
  next.lyrics.clear();
  next.identityClaims.clear();
  return next;
}

MetadataJobs::MetadataJobs(MetadataJobServices services) : s_(std::move(services)) {
  if (s_.storage != nullptr && s_.openSlots != nullptr)
    bounded_.emplace(*s_.storage, *s_.openSlots);
}

base::Result<core::StorageProvider*> MetadataJobs::providerFor(std::string_view uri) const {
  if (bounded_) return bounded_->Get(uri);
  if (s_.storage == nullptr) return kErrMetadataStorageUnavailable;
  return s_.storage->For(uri);
}

base::Result<media::ProbeOutcome> MetadataJobs::probe(const base::Context& ctx,
                                                      const core::ScanAnalysisRequest& req) const {
  // Without a probe function no ffprobe is configured: not tried.
  if (!s_.probe) return media::ProbeOutcome{};
  return s_.probe(ctx, req);
}

base::Error MetadataJobs::runMetadataJob(const base::Context& ctx, std::string_view jobId,
                                         const core::ScanAnalysisRequest& request) {
  if (ctx.Done()) return ctx.Err();
  if (s_.store == nullptr) return {};
  // Nothing to read or to write: the job only completes.
  if (request.modeId != music::kModeID || request.fileId.empty()) {
    return completeMetadataJob(ctx, jobId, request);
  }
  graph::Store& store = *s_.store;
  core::ScanAnalysisRequest req = request;

  auto resolved = providerFor(req.file.uri);
  if (!resolved) return resolved.error();
  core::StorageProvider& provider = **resolved;

  base::Error lookupErr;
  core::File row;
  if (auto got = store.libraries().FileByID(ctx, req.fileId)) {
    row = std::move(*got);
  } else {
    lookupErr = got.error();
  }
  const bool fileInError = !lookupErr && row.scanStatus == core::kScanStatusError;
  jobWrites writes;

  // Validation, unless an identity upgrade of an unchanged admitted file.
  const bool reused = canReuseIdentityValidation(lookupErr, req, row);
  std::optional<media::ffprobeOutput> probed;  // kept for the tag fallback
  core::FileStream header{.fileId = req.fileId, .streamIndex = 0, .streamType = "audio"};
  if (!reused) {
    auto verdict = music::ValidateLocalAudio(ctx, provider, req.file);
    if (!verdict) return verdict.error();
    if (!verdict->reason.empty()) return musicValidationRejection(verdict->reason, verdict->detail);
    if (verdict->needsProbe) {
      auto out = probe(ctx, req);
      if (!out) {
        if (permanentMusicProbeFailure(out.error())) {
          return musicValidationRejection(music::kReasonCorruptFile, out.error().message());
        }
        return out.error();
      }
      if (!out->probed) return kErrFFprobeUnavailableForValidation;
      MusicProbeRejection rejected = musicProbeRejection(out->output);
      if (!rejected.reason.empty())
        return musicValidationRejection(rejected.reason, rejected.detail);
      probed = std::move(out->output);
      header = probedAudioFacts(*probed, req.fileId);
    } else {
      header.codec = verdict->codec;
      header.durationMs = verdict->durationMs;
      header.sampleRate = verdict->sampleRate;
      header.bitDepth = verdict->bitDepth;
      header.channels = verdict->channels;
      header.source = std::string(kSourceHeader);
    }
    if (header.durationMs > 0) writes.stream = header;
  }

  // Identities: taken here, stored with the job's other writes.
  if (req.computeContentFingerprint) {
    auto h = hashMusicFileSampleRevision(ctx, provider, req.file);
    if (!h) return h.error();
    writes.sampleHash = std::move(*h);
  }
  if (req.computeContentHash) {
    auto h = musicContentHash(ctx, req.fileId, lookupErr, req.file, row, provider);
    if (!h) return h.error();
    req.file.contentHash = *h;
    writes.contentHash = std::move(*h);
  } else if (!lookupErr && sameMusicFile(req.file, row)) {
    req.file.contentHash = normalHash(row.contentHash);
  }

  // Reasons that only wanted the identities (and the fingerprint), or an
  // unchanged validation upgrade; every other job imports its tags.
  if (req.reason == "content_hash_backfill" || req.reason == "content_hash_collision") {
    writes.fingerprint = false;
  } else if (req.reason == "content_fingerprint_backfill") {
  } else if (req.reason == "validation_upgrade" && !fileInError) {
    writes.accept = true;
  } else {
    auto tags = readTags(ctx, req, provider, reused, probed);
    if (!tags) return tags.error();
    writes.tagged = tags->tagged;
    writes.meta = std::move(tags->meta);
    // The embedded cover's hash and file are the job's work, not its batch's.
    if (writes.tagged) music::PrepareEmbeddedCover(s_.import, writes.meta);
    // Every checked track has a length at import: the header's, else the
    // tag reader's, beside the header's or the validation probe's facts.
    if (!reused && !writes.stream && writes.meta.lengthMs > 0) {
      header.durationMs = writes.meta.lengthMs;
      header.source = std::string(kSourceTagLength);
      writes.stream = header;
    }
    writes.import = writes.tagged || fileInError || req.reason == "embedded_tags" ||
                    req.reason == "identity_upgrade";
    writes.accept = true;
  }
  return writeMetadataJob(ctx, jobId, request, req, provider, writes);
}

base::Result<MetadataJobs::jobTags> MetadataJobs::readTags(
    const base::Context& ctx, const core::ScanAnalysisRequest& req, core::StorageProvider& provider,
    bool reused, std::optional<media::ffprobeOutput>& probed) {
  // The stored ones of an unchanged file, else the file's own, else the
  // probe's.
  jobTags out;
  if (reused) {
    auto persisted = s_.store->fileProbes().PersistedLocalMediaTags(ctx, req.fileId);
    if (!persisted) return persisted.error();
    if (persisted->found) {
      music::LocalMetadataResult r = music::LocalMetadataFromPersistedTags(persisted->tags);
      out.meta = std::move(r.metadata);
      out.tagged = r.ok;
      return out;
    }
  }
  music::LocalMetadataResult read = music::ReadLocalMetadata(ctx, provider, req.file, s_.tags);
  if (!read.err) {
    out.meta = std::move(read.metadata);
    out.tagged = read.ok;
    return out;
  }
  if (!probed) {
    auto probedNow = probe(ctx, req);
    if (!probedNow) {
      if (degradableMetadataReadError(probedNow.error())) return probedNow.error();
    } else if (probedNow->probed) {
      probed = std::move(probedNow->output);
    }
  }
  std::map<std::string, std::string> probeTags;
  if (probed) probeTags = ffprobeMusicTags(probed->streams, probed->chapters, probed->format);
  music::LocalMetadataResult fallback = music::LocalMetadataFromRawTags(probeTags);
  if (!fallback.ok) return read.err;
  out.meta = std::move(fallback.metadata);
  out.meta.lengthMs = read.metadata.lengthMs;
  out.tagged = true;
  if (s_.recordDiagEvent) {
    base::JsonObject fields;
    fields["file"] = req.file.path;
    fields["mode"] = req.modeId;
    fields["reason"] = "primary_tag_parser";
    fields["error"] = read.err.message();
    s_.recordDiagEvent("metadata_tag_fallback", false, std::move(fields));
  }
  return out;
}

base::Error MetadataJobs::writeMetadataJob(const base::Context& ctx, std::string_view jobId,
                                           const core::ScanAnalysisRequest& claimed,
                                           const core::ScanAnalysisRequest& req,
                                           core::StorageProvider& provider,
                                           const jobWrites& writes) {
  if (s_.writes == nullptr) return graph::kErrMetadataWriterUnavailable;
  if (writes.import && !s_.evidenceBatch) return kErrMetadataEvidenceUnavailable;
  graph::FileQueues& queues = s_.store->fileQueues();
  const core::ScanAnalysisRequest next = metadataCompleteAnalysisRequest(claimed);
  std::vector<core::File> collisions;  // set by the task that committed

  // Everything is read: the job waits for its batch without its read slot
  // (a suspected duplicate's full hash below reads without one).
  ReleaseMetadataReadSlot(ctx);
  // One task of the group commit, in the order the job used to write them
  // one transaction at a time; the revision is checked once, first. Apply
  // waits for the drainer's answer, so the references stay valid for as
  // long as the write can run.
  auto applied = s_.writes->Apply(
      ctx,
      [&](const base::Context& c, graph::ScanWriter& w) -> base::Result<core::ScanAnalysisRequest> {
        collisions.clear();
        if (auto err = w.RequireMetadataJobRevision(jobId, req.fileId)) return err;
        if (writes.stream || writes.contentHash) {
          // A new stream row changes what the file's tracks show.
          base::Error err =
              w.RunInTask(c, writes.stream ? req.fileId : "", [&](sql::Tx& tx) -> base::Error {
                if (writes.stream) {
                  if (auto e = graph::upsertFileStream(c, tx, *writes.stream)) return e;
                }
                if (!writes.contentHash) return {};
                return revisionError(graph::setMusicFileContentHashForMetadataJobTx(
                    c, tx, jobId, req.fileId, *writes.contentHash));
              });
          if (err) return err;
        }

        core::ScanAnalysisRequest evidence;
        if (writes.import) {
          core::ScanContext scan{.sink = &w};
          auto imported = writes.tagged
                              ? music::ApplyReadLocalMetadata(c, req.fileId, req.artwork, scan,
                                                              req.file, writes.meta, s_.import)
                              : music::ApplyPathMetadata(c, &provider, req.fileId, scan, req.file,
                                                         req.artwork, s_.import);
          if (!imported) return imported.error();
          evidence = std::move(*imported);
        }

        // The acceptance changes the scan status the file's tracks show.
        base::Error err =
            w.RunInTask(c, writes.accept ? req.fileId : "", [&](sql::Tx& tx) -> base::Error {
              if (writes.accept) {
                if (auto e = graph::markMusicFileValidationAcceptedTx(c, tx, req.fileId)) return e;
              }
              if (writes.import) {
                auto stored = graph::persistEvidenceBatchTx(c, tx, s_.evidenceBatch(evidence));
                if (!stored) return stored.error();
              }
              if (writes.fingerprint) {
                auto found = fingerprintTx(c, tx, jobId, writes.sampleHash, req);
                if (!found) return found.error();
                collisions = std::move(*found);
              }
              // A suspected duplicate completes after its full hash.
              if (!collisions.empty()) return {};
              auto completed = queues.completeMetadataJobAndEnsureAnalysisTx(c, tx, jobId, next);
              if (!completed) return completed.error();
              return *completed ? base::Error() : graph::kErrMetadataJobRevisionSuperseded;
            });
        if (err) return err;
        return evidence;
      });
  if (!applied) return applied.error();
  if (collisions.empty()) return {};
  return hashCollidingFiles(ctx, jobId, claimed, req, provider, collisions);
}

base::Error MetadataJobs::completeMetadataJob(const base::Context& ctx, std::string_view jobId,
                                              const core::ScanAnalysisRequest& claimed) {
  return s_.store->fileQueues().CompleteMetadataJobAndEnsureAnalysis(
      ctx, jobId, metadataCompleteAnalysisRequest(claimed));
}

base::Error MetadataJobs::persistMusicValidationRejection(const base::Context& ctx,
                                                          std::string_view jobId,
                                                          const base::Error& outcome,
                                                          const core::ScanAnalysisRequest& req) {
  std::optional<MusicValidationRejection> rejected = musicValidationRejectionOf(outcome);
  if (!rejected) return outcome;
  if (auto err = rejectMusicFile(ctx, jobId, rejected->reason, rejected->detail, req)) return err;
  if (s_.store == nullptr) return {};
  return completeMetadataJob(ctx, jobId, req);
}

base::Error MetadataJobs::rejectMusicFile(const base::Context& ctx, std::string_view jobId,
                                          std::string_view reason, std::string_view detail,
                                          const core::ScanAnalysisRequest& req) {
  if (s_.store == nullptr) return {};
  graph::MusicFileRejection rejection{.fileId = req.fileId,
                                      .ns = std::string(graph::kValidationNamespace),
                                      .status = std::string(reason),
                                      .detail = std::string(detail),
                                      .source = std::string(graph::kValidationSourceProbe)};
  auto report = s_.store->catalog().musicAdmission().RejectMusicFileAdmissionForMetadataJob(
      ctx, jobId, rejection);
  if (!report) return report.error();
  return {};
}

base::Result<std::string> MetadataJobs::musicContentHash(
    const base::Context& ctx, std::string_view fileId, const base::Error& lookupErr,
    const core::File& reqFile, const core::File& catalogFile, core::StorageProvider& provider) {
  if (!lookupErr && !blank(catalogFile.contentHash) && sameMusicFile(reqFile, catalogFile)) {
    return normalHash(catalogFile.contentHash);
  }
  // The copy feeds the audio analysis that follows; a file the spool
  // cannot take is hashed where it lies.
  base::Result<std::string> h = kErrNotSpoolable;
  SpoolCache* spool = s_.spool != nullptr ? s_.spool->ensureSpool() : nullptr;
  if (spool != nullptr) h = spool->hashAndRetain(ctx, provider, fileId, reqFile);
  if (!h && !base::Is(h.error(), kErrMusicFileChanged) && !ctx.Done()) {
    h = hashMusicFileRevision(ctx, provider, reqFile);
  }
  return h;
}

base::Result<core::File> MetadataJobs::ensureMusicContentHash(
    const base::Context& ctx, std::string_view jobId, std::string_view fileId,
    const base::Error& lookupErr, const core::File& reqFile, const core::File& catalogFile,
    core::StorageProvider& provider) {
  if (s_.store == nullptr) return reqFile;
  auto hash = musicContentHash(ctx, fileId, lookupErr, reqFile, catalogFile, provider);
  if (!hash) return hash.error();
  if (auto err = s_.store->catalog().musicAdmission().SetMusicFileContentHashForMetadataJob(
          ctx, jobId, fileId, *hash)) {
    return revisionError(err);
  }
  core::File out = reqFile;
  out.contentHash = std::move(*hash);
  return out;
}

base::Error MetadataJobs::hashCollidingFiles(const base::Context& ctx, std::string_view jobId,
                                             const core::ScanAnalysisRequest& claimed,
                                             const core::ScanAnalysisRequest& req,
                                             core::StorageProvider& provider,
                                             const std::vector<core::File>& candidates) {
  graph::Store& store = *s_.store;
  // A suspected duplicate: only full hashes tell, so this file's is taken
  // now and every other file's by a job of its own.
  base::Error lookupErr;
  core::File row;
  if (auto got = store.libraries().FileByID(ctx, req.fileId)) {
    row = std::move(*got);
  } else {
    lookupErr = got.error();
  }
  auto hashed = ensureMusicContentHash(ctx, jobId, req.fileId, lookupErr, req.file, row, provider);
  if (!hashed) return hashed.error();

  std::vector<core::ScanAnalysisRequest> jobs;
  for (const core::File& other : candidates) {
    if (!blank(other.contentHash)) continue;
    core::ScanAnalysisRequest next{
        .modeId = std::string(music::kModeID),
        .reason = "content_hash_collision",
        .pipelineVersion = music::MetadataPipelineVersion(other.extension),
        .computeContentHash = true,
        .file = other,
        .fileId = other.id,
    };
    next.file.id.clear();
    jobs.push_back(std::move(next));
  }
  if (!jobs.empty()) {
    if (auto err = store.fileQueues().EnqueueMetadataJobs(ctx, jobs)) return err;
    if (s_.wakeImportWorkers) s_.wakeImportWorkers();
  }
  return completeMetadataJob(ctx, jobId, claimed);
}

}  // namespace orvane::server::import
