// The stand-in metadata job over a real catalogue.
#include "mode/music/testing/metadata_job.h"
#include "graph/queues/file_queues.h"

#include <memory>

#include "graph/catalog/catalog.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "mode/music/music.h"
#include "mode/music/validate.h"

namespace orvane::mode::music::testing {
namespace {

// Empties the metadata queue batch by batch and turns each claimed job into catalogue entities. A
// batch is claimed in full, imported through one writer that commits once, and only then settled
// job by job; jobOutcome carries each result from the first phase to the second. Entity counts
// taken before and after the run are subtracted to give what it created. QueueNewMusicFiles feeds
// the same queue and commits its own writer, so it has to finish before RunMetadataJobs can find
// its requests.
base::Result<int64_t> countEntities(const base::Context& ctx, graph::Store& store,
                                    std::string_view type) {
  int64_t n = 0;
  auto err = store.DB().QueryRow(ctx, "SELECT COUNT(*) FROM entities WHERE type = ?",
                                 {std::string(type)}, [&](const base::sqlite::Row& row) {
                                   n = row.Int(0);
                                   return base::Error();
                                 });
  if (err) return err;
  return n;
}

struct entityCounts {
  int64_t tracks = 0, albums = 0, artists = 0;
};

// Three separate queries, so the difference between two calls belongs to the run only while nobody
// else adds entities in between.
base::Result<entityCounts> countAll(const base::Context& ctx, graph::Store& store) {
  entityCounts c;
  auto t = countEntities(ctx, store, "music.track");
  if (!t) return t.error();
  auto a = countEntities(ctx, store, "music.album");
  if (!a) return a.error();
  auto r = countEntities(ctx, store, "music.artist");
  if (!r) return r.error();
  c.tracks = *t;
  c.albums = *a;
  c.artists = *r;
  return c;
}

// One claimed job after its import: what to do once the batch committed.
struct jobOutcome {
  std::string jobId;
  core::ScanAnalysisRequest evidence{};  // empty reason: nothing imported
  core::ScanAnalysisRequest analysis{};
  // An empty error means the job succeeded, and that includes a file refused without trouble.
  base::Error failure{};
};

// Imports one job's file through the writer.
jobOutcome runJob(const base::Context& ctx, const graph::MetadataQueueJob& job,
                  graph::ScanWriter& writer, const storage::Resolver& resolver,
                  const MetadataJobOptions& options, MetadataJobCounts& counts) {
  jobOutcome out{.jobId = job.id};
  const core::ScanAnalysisRequest& req = job.request;
  const core::File& file = req.file;
  // Filled before the checks so that a refused file can still be settled with it; the entity ids
  // are added only once the import has succeeded.
  out.analysis = core::ScanAnalysisRequest{
      .modeId = std::string(kModeID),
      .reason = "import",
      .file = file,
      .fileId = req.fileId,
  };
  auto provider = resolver.For(file.uri);
  if (!provider) {
    out.failure = base::wrap(provider.error(), "metadata job");
    return out;
  }
  auto verdict = ValidateLocalAudio(ctx, **provider, file);
  if (!verdict) {
    out.failure = base::wrap(verdict.error(), "validate audio");
    return out;
  }
  // An undecided verdict has an empty reason and goes on to the import, as a WAV file does.
  if (!verdict->reason.empty()) {
    // A refused file gets no analysis job.
    ++counts.rejected;
    out.analysis.fileId.clear();
    // The refusal's own error becomes the job's failure. When the refusal works the failure stays
    // empty and the job is completed; when it does not, the job counts as both rejected and
    // failed.
    out.failure = writer.RejectMusicFile(ctx, req.fileId, verdict->reason, verdict->detail);
    return out;
  }

  core::ScanContext scan{.sink = &writer};
  LocalMetadataResult meta = ReadLocalMetadata(ctx, **provider, file, options.tags);
  // Three results are possible: an error fails the job, ok means tags were read, and neither means
  // the path has to supply the metadata.
  if (meta.err) {
    out.failure = base::wrap(meta.err, "read local metadata");
    return out;
  }
  base::Result<core::ScanAnalysisRequest> evidence =
      meta.ok
          ? ApplyReadLocalMetadata(ctx, req.fileId, req.artwork, scan, file, meta.metadata,
                                   options.import)
          : ApplyPathMetadata(ctx, *provider, req.fileId, scan, file, req.artwork, options.import);
  if (!evidence) {
    out.failure = base::wrap(evidence.error(), "music import");
    return out;
  }
  // Counted after the import's error check, so a failed import appears in neither total.
  ++(meta.ok ? counts.tagged : counts.pathOnly);
  // Must come before the move below, which empties the evidence it copies from.
  out.analysis.entityIds = evidence->entityIds;
  out.evidence = std::move(*evidence);
  return out;
}

}  // namespace

base::Result<MetadataJobCounts> RunMetadataJobs(const base::Context& ctx, graph::Store& store,
                                                const storage::Resolver& resolver,
                                                const MetadataJobOptions& options) {
  MetadataJobCounts counts;
  auto before = countAll(ctx, store);
  if (!before) return before.error();

  while (true) {
    std::vector<graph::MetadataQueueJob> batch;
    // A batch size of zero or less is raised to 1; otherwise nothing would be claimed and the run
    // would end with jobs still waiting.
    while (static_cast<int>(batch.size()) < std::max(options.batchSize, 1)) {
      auto job = store.fileQueues().ClaimMetadataJobExcludingModes(ctx, {});
      if (!job) return base::wrap(job.error(), "claim metadata job");
      // No job is due: this closes the batch, and the run ends only when a batch stays empty. With
      // 450 jobs and a size of 200 the batches are 200, 200, 50 and an empty one.
      if (!*job) break;
      batch.push_back(std::move(**job));
    }
    if (batch.empty()) break;
    counts.jobs += static_cast<int64_t>(batch.size());

    auto writer = store.scanWriters().BeginMetadataWrite(ctx);
    if (!writer) return base::wrap(writer.error(), "begin metadata write");
    std::vector<jobOutcome> outcomes;
    outcomes.reserve(batch.size());
    for (const auto& job : batch) {
      outcomes.push_back(runJob(ctx, job, **writer, resolver, options, counts));
    }
    // Nothing is settled before the commit, so no job is marked complete while its import could
    // still be lost. If the commit fails, the run stops with the whole batch unsettled.
    if (auto err = (*writer)->Commit(ctx)) return base::wrap(err, "commit metadata batch");

    // The writer lock is free again: store the evidence and settle the jobs.
    for (auto& o : outcomes) {
      if (o.failure) {
        ++counts.failed;
        if (!counts.firstFailure) counts.firstFailure = o.failure;
        if (auto err = store.fileQueues().FailMetadataJob(ctx, o.jobId, o.failure)) return err;
        continue;
      }
      for (const auto& claim : o.evidence.identityClaims) {
        // Claims are stored before the job is completed, so an error here stops the run with this
        // job not yet marked complete.
        auto written = store.catalog().AddIdentityClaim(ctx, claim);
        if (written.err) return base::wrap(written.err, "store identity claim");
        // An empty id without an error is not counted as a stored claim.
        if (!written.id.empty()) ++counts.claims;
      }
      if (auto err =
              store.fileQueues().CompleteMetadataJobAndEnsureAnalysis(ctx, o.jobId, o.analysis)) {
        return err;
      }
      // A refused file has evidence without a reason and is left out. The move is the last use of
      // this outcome's evidence.
      if (options.keepEvidence && !o.evidence.reason.empty()) {
        counts.evidence.push_back(std::move(o.evidence));
      }
    }
  }

  auto after = countAll(ctx, store);
  if (!after) return after.error();
  counts.tracks = after->tracks - before->tracks;
  counts.albums = after->albums - before->albums;
  counts.artists = after->artists - before->artists;
  return counts;
}

base::Result<std::vector<std::string>> QueueNewMusicFiles(
    const base::Context& ctx, graph::Store& store, const std::vector<core::File>& files,
    const std::vector<std::vector<core::Artwork>>& artwork) {
  // One writer takes all files, and an error on the way returns before the commit.
  auto writer = store.scanWriters().BeginScanWrite(ctx);
  if (!writer) return writer.error();
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const core::File& file = files[i];
    auto id = (*writer)->UpsertFile(file);
    if (!id) return id.error();
    ids.push_back(*id);
    core::ScanAnalysisRequest analysis{
        .modeId = std::string(kModeID), .reason = "import", .file = file, .fileId = *id};
    if (auto err = (*writer)->QueueAnalysis(ctx, analysis)) return err;
    core::ScanAnalysisRequest metadata{
        .modeId = std::string(kModeID),
        .reason = "embedded_tags",
        .pipelineVersion = MetadataPipelineVersion(file.extension),
        .computeContentFingerprint = true,
        .file = file,
        .fileId = *id,
    };
    // The artwork list may be shorter than the file list; files past its end are queued without
    // pictures.
    if (i < artwork.size()) metadata.artwork = artwork[i];
    if (auto err = (*writer)->QueueMetadata(ctx, metadata)) return err;
  }
  if (auto err = (*writer)->Commit(ctx)) return err;
  return ids;
}

}  // namespace orvane::mode::music::testing
