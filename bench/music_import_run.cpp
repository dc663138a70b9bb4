// The server's import over a benchmark catalogue.
#include "music_import_run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "graph/libraries/libraries.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "mode/music/music.h"
#include "server/http/bounded_open.h"
#include "server/import/import_workers.h"
#include "server/import/media_probe_job.h"
#include "server/import/metadata_job.h"
#include "server/spool/spool_cache.h"
#include "storage/file_uri.h"
#include "testsupport/paths.h"

namespace orvane::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often the queue is looked at while the workers drain it.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Returns the total for one entity type over the whole catalogue, whatever run created the rows;
// countAll is used twice to turn totals into what one run added.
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

// The first count that fails ends the call, so a result has all three figures. The braces fill
// entityCounts by position: tracks, albums, artists.
base::Result<entityCounts> countAll(const base::Context& ctx, graph::Store& store) {
  auto t = countEntities(ctx, store, "music.track");
  if (!t) return t.error();
  auto a = countEntities(ctx, store, "music.album");
  if (!a) return a.error();
  auto r = countEntities(ctx, store, "music.artist");
  if (!r) return r.error();
  return entityCounts{*t, *a, *r};
}

// True once the metadata queue has nothing pending (due or not) or running.
// One indexed EXISTS: the full progress figures would count every row at
// each look and weigh on the run they time.
base::Result<bool> metadataDrained(const base::Context& ctx, graph::Store& store) {
  // The answer is turned round: busy means not drained. A query error is passed on instead of
  // being taken for either.
  auto busy = store.fileQueues().queueBusy(ctx, graph::kMetadataQueueTable);
  if (!busy) return busy.error();
  return !*busy;
}

}  // namespace

// Returns the lib folder under a cache named for the track count, so libraries of different sizes
// stay apart. An empty string means the generator did not exit with zero; FindMusicImportInputs
// turns that into an error.
std::string GeneratedMusicLibrary(int tracks) {
  const fs::path cache = fs::temp_directory_path() / ("orvane-music-bench-" + std::to_string(tracks));
  // Only a cache holding the done entry is reused. Without it, the folder is cleared and generated
  // afresh, so leftovers of an interrupted run are not mixed in.
  if (fs::exists(cache / "done")) return (cache / "lib").string();
  std::error_code ec;
  fs::remove_all(cache, ec);
  const std::string cmd = "/usr/bin/python3 '" +
                          (testsupport::SourceDir() / "bench/gen_music_library.py").string() +
                          "' '" + cache.string() + "' " + std::to_string(tracks / 100) + " 0.05";
  if (std::system(cmd.c_str()) != 0) return "";
  return (cache / "lib").string();
}

// Creates the library row first, since each file record needs its id, then walks the folder and
// queues the work in one go. The returned records are those built here, without the file ids that
// QueueNewMusicFiles hands back.
base::Result<std::vector<core::File>> RegisterMusicFolder(const base::Context& ctx,
                                                          graph::Store& store,
                                                          const std::string& folder) {
  auto created = store.libraries().CreateLibrary(
      ctx, core::Library{.name = "Bench",
                         .modeId = "music",
                         .type = "music",
                         .folders = {{.uri = storage::FileURI(folder)}}});
  if (!created) return created.error();
  std::vector<core::File> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    files.push_back(core::File{.libraryId = created->id,
                               .uri = storage::FileURI(e.path().string()),
                               .path = e.path().string(),
                               .size = static_cast<int64_t>(e.file_size()),
                               .extension = e.path().extension().string().substr(1),
                               .detectedType = "audio",
                               .scanStatus = "scanned"});
  }
  auto queued = QueueNewMusicFiles(ctx, store, files);
  if (!queued) return queued.error();
  return files;
}

base::Result<MusicImportInputs> FindMusicImportInputs(int tracks) {
  // Members are initialised in order, so the library is generated before PATH is searched.
  MusicImportInputs in{.library = GeneratedMusicLibrary(tracks), .ffprobe = FindFFprobeOnPath()};
  if (in.library.empty()) return base::Error::New("generating the library failed");
  if (in.ffprobe.empty()) return base::Error::New("no ffprobe on PATH");
  return in;
}

// Walks PATH from left to right and returns the first executable match, or an empty string when
// there is none or PATH is unset.
std::string FindFFprobeOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries are passed over, so the result does not depend on the working
    // directory. With /opt/bin::bin:/usr/bin, only /opt/bin/ffprobe and /usr/bin/ffprobe are
    // tried.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = (fs::path(dir) / "ffprobe").string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Blocks until the metadata queue is drained, a queue check fails or ctx is done. Files must have
// been queued beforehand, as by RegisterMusicFolder; with an empty queue the first look ends the
// run. Work objects are locals handed on by pointer or reference, so the workers must be gone
// before this returns.
base::Result<ImportRunCounts> RunImportWorkers(const base::Context& ctx, graph::Store& store,
                                               const storage::Resolver& resolver,
                                               const ImportRunOptions& options) {
  ImportRunCounts counts;
  // Taken before any worker runs, so entities already in the catalogue can be subtracted at the
  // end.
  auto before = countAll(ctx, store);
  if (!before) return before.error();

  const fs::path scratch = options.scratchDir.empty()
                               ? fs::temp_directory_path() / "orvane-import-bench"
                               : fs::path(options.scratchDir);
  std::error_code ec;
  fs::create_directories(scratch / "artwork", ec);

  // As the Server wires them: the batch open slots, the spool, the group
  // commit, the probe and metadata jobs, the workers.
  server::http::OpenSlots openSlots(2);
  server::spool::SpoolSlot spool(server::spool::SpoolOptions{.parentDir = scratch.string()});
  // One batcher serves both sides: the metadata jobs get it through meta.writes and the workers
  // through w.metadataWrites.
  graph::MetadataWriteBatcher writes(&store, ctx);

  server::import::MediaProbeJobOptions probe;
  probe.store = &store;
  probe.storage = &resolver;
  probe.ffprobe = options.ffprobe;
  probe.openSlots = &openSlots;
  server::import::MediaProbeJobs probeJobs(std::move(probe));

  // Jobs and workers need each other: the jobs wake the workers, and the workers run the jobs. The
  // pointer is declared empty here so the wake callback can capture the variable, and is filled
  // once the jobs exist.
  std::unique_ptr<server::import::ImportWorkers> workers;
  server::import::MetadataJobServices meta;
  meta.store = &store;
  meta.storage = &resolver;
  meta.openSlots = &openSlots;
  meta.writes = &writes;
  meta.spool = &spool;
  meta.probe = [&probeJobs](const base::Context& c, const core::ScanAnalysisRequest& req) {
    return probeJobs.probeFileOutput(c, req);
  };
  meta.evidenceBatch = server::import::metadataScanEvidenceBatch;
  // Set before the workers start and read only while they run.
  meta.wakeImportWorkers = [&workers] { workers->wake(); };
  meta.import.pictureCacheDir = (scratch / "artwork").string();
  meta.tags.pictureCacheDir = (scratch / "artwork").string();
  server::import::MetadataJobs metadataJobs(std::move(meta));

  // The callbacks below run on worker threads, so the tallies are atomic and the first failure is
  // kept under a mutex. They are copied into counts after the workers have stopped.
  std::atomic<int64_t> jobs{0}, rejected{0}, failed{0};
  std::mutex failureMu;
  server::import::ImportWorkerServices w;
  w.store = &store;
  w.metadataWrites = &writes;
  w.importWorkers = options.workers;
  w.analysisWorkers = 1;
  w.runMetadataJob = [&](const base::Context& c, std::string_view jobId,
                         const core::ScanAnalysisRequest& req) {
    ++jobs;
    return metadataJobs.runMetadataJob(c, jobId, req);
  };
  w.persistMusicValidationRejection = [&](const base::Context& c, std::string_view jobId,
                                          const base::Error& outcome,
                                          const core::ScanAnalysisRequest& req) {
    // Rejected and failed are separate tallies. A rejected file whose outcome is stored without
    // error adds to rejected only; failed grows when this step returns an error other than a
    // superseded revision. The error goes back to the worker in either case.
    if (server::import::IsMusicValidationRejection(outcome)) ++rejected;
    base::Error err = metadataJobs.persistMusicValidationRejection(c, jobId, outcome, req);
    if (err && !base::Is(err, graph::kErrMetadataJobRevisionSuperseded)) {
      ++failed;
      std::lock_guard lock(failureMu);
      if (!counts.firstFailure) counts.firstFailure = err;
    }
    return err;
  };
  w.runAnalysisJob = [&probeJobs](const base::Context& c, const core::ScanAnalysisRequest& req) {
    return probeJobs.runAnalysisJob(c, req);
  };
  // As in the Server: no audio analyser, so music analysis jobs wait.
  w.analysisAvailable = false;
  workers = std::make_unique<server::import::ImportWorkers>(std::move(w));

  const auto start = Clock::now();
  workers->start(ctx);
  base::Error pollErr;
  // The drained check comes before the sleep, so an already empty queue costs no wait.
  while (!ctx.Done()) {
    auto drained = metadataDrained(ctx, store);
    if (!drained) {
      pollErr = drained.error();
      break;
    }
    if (*drained) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // Read before stop, so shutting the workers down is not timed. The figure can run over the true
  // end by about one poll interval of 10 ms plus the check itself.
  counts.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  workers->stop();
  workers.reset();  // before the jobs it calls go
  // Errors are returned only now, after the workers are gone, so that no path leaves them running
  // over destroyed locals. A cancelled run gives the context's error and no partial counts.
  if (pollErr) return base::wrap(pollErr, "metadata queue progress");
  if (ctx.Done()) return ctx.Err();

  counts.jobs = jobs.load();
  counts.rejected = rejected.load();
  counts.failed = failed.load();
  auto after = countAll(ctx, store);
  if (!after) return after.error();
  // Only what this run added is reported: 500 tracks before and 2500 after give 2000.
  counts.tracks = after->tracks - before->tracks;
  counts.albums = after->albums - before->albums;
  counts.artists = after->artists - before->artists;
  return counts;
}

// Writes all files and their jobs through one scan writer and commits once at the end; an error on
// any file returns before Commit is reached. The ids come back in the order of files.
base::Result<std::vector<std::string>> QueueNewMusicFiles(const base::Context& ctx,
                                                          graph::Store& store,
                                                          const std::vector<core::File>& files) {
  auto writer = store.scanWriters().BeginScanWrite(ctx);
  if (!writer) return writer.error();
  std::vector<std::string> ids;
  ids.reserve(files.size());
  for (const core::File& file : files) {
    // The upsert comes first because both requests below carry the file's id.
    auto id = (*writer)->UpsertFile(file);
    if (!id) return id.error();
    ids.push_back(*id);
    // RunImportWorkers leaves these analysis jobs waiting, and its drained check looks at the
    // metadata queue alone, so they do not hold up the end of a run.
    core::ScanAnalysisRequest analysis{.modeId = std::string(mode::music::kModeID),
                                       .reason = "import",
                                       .file = file,
                                       .fileId = *id};
    if (auto err = (*writer)->QueueAnalysis(ctx, analysis)) return err;
    core::ScanAnalysisRequest metadata{
        .modeId = std::string(mode::music::kModeID),
        .reason = "embedded_tags",
        .pipelineVersion = mode::music::MetadataPipelineVersion(file.extension),
        .computeContentFingerprint = true,
        .file = file,
        .fileId = *id,
    };
    if (auto err = (*writer)->QueueMetadata(ctx, metadata)) return err;
  }
  if (auto err = (*writer)->Commit(ctx)) return err;
  return ids;
}

}  // namespace orvane::bench
