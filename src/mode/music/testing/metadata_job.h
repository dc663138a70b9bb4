// A stand-in for the server's music metadata job, for tests and benchmarks
// until the real job exists: it drains the catalogue's metadata queue and,
// for each job, checks the file's header, reads its tags and imports it
// through a metadata batch's scan writer, then stores the evidence the
// import hands back where the store can keep it.
//
// Per job: ValidateLocalAudio (a rejected file is refused through the
// writer); ReadLocalMetadata; ApplyReadLocalMetadata when tags were read,
// ApplyPathMetadata when the file has none; a failed read fails the job (no
// media probe is available here to supply LocalMetadataFromRawTags). Stored
// media tags are not read back, because the store has no evidence API yet,
// so LocalMetadataFromPersistedTags is never used.
//
// Evidence: identity claims go to Catalog::AddIdentityClaim after the batch
// commits; media tags, observations and lyrics have no store API yet and
// are handed back in MetadataJobCounts::evidence when asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "graph/store.h"
#include "mode/music/import.h"
#include "mode/music/local_metadata.h"
#include "storage/resolver.h"

namespace orvane::mode::music::testing {

struct MetadataJobOptions {
  // Jobs imported through one writer before it commits.
  int batchSize = 200;
  ImportOptions import{};
  LocalMetadataOptions tags{};
  // Keep every evidence request in the answer (memory grows with the jobs).
  bool keepEvidence = false;
};

struct MetadataJobCounts {
  int64_t jobs = 0;      // jobs claimed
  int64_t tagged = 0;    // imported from tags
  int64_t pathOnly = 0;  // imported from the path
  int64_t rejected = 0;  // refused by the header check
  int64_t failed = 0;    // failed jobs
  int64_t claims = 0;    // identity claims stored
  // Entities created by the run (rows of the type after minus before).
  int64_t tracks = 0;
  int64_t albums = 0;
  int64_t artists = 0;
  std::vector<core::ScanAnalysisRequest> evidence{};  // with keepEvidence
  // The error of the first failed job, for diagnostics.
  base::Error firstFailure{};
};

// Runs every due metadata job of the queue (until none is left). Errors:
// store failures that stop the run (claiming, opening or committing a
// writer); per-job failures only fail their job.
base::Result<MetadataJobCounts> RunMetadataJobs(const base::Context& ctx, graph::Store& store,
                                                const storage::Resolver& resolver,
                                                const MetadataJobOptions& options = {});

// What a library scan does for new audio files, without walking: registers
// each file in the library through a scan writer and queues its analysis
// request and its metadata request (reason "embedded_tags", the pipeline
// version of its extension, and the sidecar pictures given for the file at
// the same position of `artwork`, if any). Answers the file ids in order.
base::Result<std::vector<std::string>> QueueNewMusicFiles(
    const base::Context& ctx, graph::Store& store, const std::vector<core::File>& files,
    const std::vector<std::vector<core::Artwork>>& artwork = {});

}  // namespace orvane::mode::music::testing
