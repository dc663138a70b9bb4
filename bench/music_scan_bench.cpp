// Music scan benchmark: how fast the music mode registers a library's files
// into a catalogue, and how much memory it takes.
//
//   music_scan_bench <folder-or-smb-uri> <catalogue.db>
//       scans the folder into that catalogue (creating a library for it) and
//       prints the files found, files per second and peak memory.
//   music_scan_bench
//       generates (or reuses) a tree of 100,000 tiny music files in 10,000
//       album folders under /tmp and runs a cold scan, an unchanged rescan,
//       the same two over a loopback smbd share, and `find` over the tree.
//
// The scan stops once files are registered and their metadata and analysis
// work is queued; the metadata jobs that read tags are not run here. With a
// folder given, the server's import workers then drain the metadata queue.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "core/mode.h"
#include "core/sink.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "mode/music/music.h"
#include "music_import_run.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// The three counts multiply to 100,000 tracks in 10,000 album folders. A tree already marked
// complete is not rebuilt when they change, so the old tree has to be deleted, with its marker,
// for new values to take effect.
constexpr int kArtists = 100;
constexpr int kAlbumsPerArtist = 100;
constexpr int kTracksPerAlbum = 10;
const char* const kBenchDir = "/tmp/orvane-music-scan-bench";

// The library scan's sink for the benchmark: the scan writer, plus failure
// marks counted.
class BenchSink final : public core::ScanSink,
                        public core::ExistingLinkedFileSink,
                        public core::RejectMusicFileSink,
                        public core::MarkScanFailureSink {
 public:
  // The sink keeps a reference, so the writer has to stay alive while the scan forwards to it. The
  // forwarding methods take no lock of their own and hand back the writer's answer unchanged,
  // errors included.
  explicit BenchSink(graph::ScanWriter& w) : w_(w) {}
  base::Error AddArtwork(const core::Artwork& a) override { return w_.AddArtwork(a); }
  base::Error AddExternalID(const core::ExternalID& id) override { return w_.AddExternalID(id); }
  base::Error LinkFileEntity(const std::string& f, const std::string& e,
                             const std::string& r) override {
    return w_.LinkFileEntity(f, e, r);
  }
  base::Result<std::string> UpsertEntity(const core::Entity& e) override {
    return w_.UpsertEntity(e);
  }
  base::Result<std::string> UpsertFile(const core::File& f) override { return w_.UpsertFile(f); }
  base::Result<std::string> UpsertRelationship(const core::Relationship& r) override {
    return w_.UpsertRelationship(r);
  }
  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& f) override {
    return w_.ExistingLinkedFile(ctx, f);
  }
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& id,
                              const std::string& reason, const std::string& detail) override {
    return w_.RejectMusicFile(ctx, id, reason, detail);
  }
  void MarkScanFailure(const std::string& path, const std::string& message) override {
    std::lock_guard lock(mu_);
    // The count is tested before it is raised, so failures 1 to 5 are printed and the sixth only
    // adds to the total. A folder full of bad paths therefore cannot flood stderr.
    if (failures_++ < 5) fmt::print(stderr, "  failed path {}: {}\n", path, message);
  }
  int64_t failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  graph::ScanWriter& w_;
  std::mutex mu_;
  int64_t failures_ = 0;
};

// The high-water mark of the whole process, which never falls; Linux gives it in kilobytes. Within
// one process a later phase reports at least the peak of the phases before it, so runOne's import
// figure also covers its scan.
long peakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Every early return of scanInto hands this back with ok still false; the other figures are meant
// to be read only when ok is true.
struct ScanFigures {
  bool ok = false;
  int64_t found = 0;
  double seconds = 0;
};

// One library scan of uri into the catalogue at dbPath, committed.
ScanFigures scanInto(const std::string& uri, const std::string& dbPath,
                     const storage::Resolver& resolver, const char* label) {
  ScanFigures out;
  const base::Context ctx = base::Context::Background();
  auto store = graph::Store::Open(dbPath);
  if (!store) {
    fmt::print(stderr, "open {}: {}\n", dbPath, store.error().message());
    return out;
  }
  // The library of this folder: reused when the catalogue has one.
  core::Library lib;
  bool have = false;
  // Only a library's first folder is compared, as an exact string, so another spelling of the same
  // folder gets a library of its own. A failed listing is treated like an empty one and leads to
  // CreateLibrary. The match is what lets a second run over the same catalogue rescan the same
  // library.
  if (auto libs = (*store)->libraries().ListLibraries(ctx)) {
    for (const auto& l : *libs) {
      if (!l.folders.empty() && l.folders[0].uri == uri) {
        lib = l;
        have = true;
      }
    }
  }
  if (!have) {
    auto created = (*store)->libraries().CreateLibrary(
        ctx, core::Library{.name = "Music bench",
                           .modeId = "music",
                           .folders = {core::LibraryFolder{.uri = uri}}});
    if (!created) {
      fmt::print(stderr, "create library: {}\n", created.error().message());
      return out;
    }
    lib = *created;
  }

  auto writer = (*store)->scanWriters().BeginScanWrite(ctx);
  if (!writer) {
    fmt::print(stderr, "begin scan: {}\n", writer.error().message());
    return out;
  }
  BenchSink sink(**writer);
  graph::ScanWriter* w = writer->get();
  core::ScanContext scan;
  scan.library = lib;
  // The callbacks below hold references to locals and the raw pointer w, so resolver, last and the
  // writer must all outlive the scan.
  scan.storage = [&resolver](std::string_view u) { return resolver.Get(u); };
  scan.sink = &sink;
  core::ScanProgress last;
  // Each report overwrites the one before, so after the scan last holds the final count and phase.
  scan.progress = [&last](const core::ScanProgress& p) { last = p; };
  scan.metadata = [w](const base::Context& c, const core::ScanAnalysisRequest& r) {
    return w->QueueMetadata(c, r);
  };
  scan.analyze = [w](const base::Context& c, const core::ScanAnalysisRequest& r) {
    return w->QueueAnalysis(c, r);
  };

  mode::music::Mode music;
  // The clock covers the scan and the commit; opening the store and finding the library are left
  // out.
  const auto start = std::chrono::steady_clock::now();
  base::Error err = music.Scan(ctx, scan);
  // Commit runs even when Scan returned an error. Both results are tested together below, once the
  // writer is gone.
  base::Error commit = (*writer)->Commit(ctx);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The writer came from this store, so it is destroyed before the store is closed. The failure
  // total stays readable afterwards because it lives in the sink itself.
  writer->reset();
  (void)(*store)->Close();
  if (err || commit) {
    fmt::print(stderr, "scan: {} / commit: {}\n", err.message(), commit.message());
    return out;
  }
  out.ok = true;
  out.found = last.found;
  // The floor of 1e-9 seconds keeps the rate finite for a time close to zero. As an example,
  // 100,000 files in 12.5 s print as 8000 files/s.
  fmt::print(
      "{:<24} files {:>7}  {:>7.2f} s  {:>9.0f} files/s  phase {}  failed paths {}  "
      "peak RSS {} MiB\n",
      label, out.found, out.seconds, out.found / std::max(out.seconds, 1e-9), last.phase,
      sink.failures(), peakRSSKiB() / 1024);
  bench::PrintWriterLock(**store, fmt::format("{:<24} ", label));
  music.WaitForAbandonedWorkers(std::chrono::seconds(30));
  return out;
}

// A sink that stores nothing: what the walk and the scan driver cost
// without the catalogue.
class NullSink final : public core::ScanSink {
 public:
  base::Error AddArtwork(const core::Artwork&) override { return {}; }
  base::Error AddExternalID(const core::ExternalID&) override { return {}; }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  // Fixed, non-empty ids let each upsert succeed without a store. Files all get the same id, so
  // ids tell nothing apart during such a walk.
  base::Result<std::string> UpsertEntity(const core::Entity&) override { return std::string("e"); }
  base::Result<std::string> UpsertFile(const core::File&) override { return std::string("f"); }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string("r");
  }
};

// Runs the same music scan as scanInto, with a library that exists only in memory, so the gap
// between the two timings is roughly the catalogue's share. An error is added to the printed line
// and not returned, so it does not reach the exit code.
void walkOnly(const std::string& uri, const storage::Resolver& resolver, const char* label) {
  const base::Context ctx = base::Context::Background();
  NullSink sink;
  // Atomic, so that requests raised on several threads at once would all be counted.
  std::atomic<int64_t> queued{0};
  core::ScanContext scan;
  scan.library =
      core::Library{.id = "bench", .modeId = "music", .folders = {core::LibraryFolder{.uri = uri}}};
  scan.storage = [&resolver](std::string_view u) { return resolver.Get(u); };
  scan.sink = &sink;
  core::ScanProgress last;
  scan.progress = [&last](const core::ScanProgress& p) { last = p; };
  scan.metadata = [&queued](const base::Context&, const core::ScanAnalysisRequest&) {
    ++queued;
    return base::Error();
  };
  // The copied callable still refers to the same counter, so metadata and analysis requests add to
  // one total: a file that asks for both counts as 2. The copy has to come after scan.metadata is
  // set, or analyze would be empty.
  scan.analyze = scan.metadata;
  mode::music::Mode music;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = music.Scan(ctx, scan);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(
      "{:<24} files {:>7}  {:>7.2f} s  {:>9.0f} files/s  phase {}  requests {}  "
      "peak RSS {} MiB{}\n",
      label, last.found, s, last.found / std::max(s, 1e-9), last.phase, queued.load(),
      peakRSSKiB() / 1024, err ? " error: " + err.message() : "");
  // Waits after the timing is printed, so it does not lower the rate, and before music, sink and
  // queued go out of scope.
  music.WaitForAbandonedWorkers(std::chrono::seconds(30));
}

// Runs one phase in a child process, so that its peak memory is its own.
void inChild(const std::function<void()>& phase) {
  // Text still in the stdio buffers would be duplicated by fork and could be printed by both
  // processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  // Without a child the phase still runs, but in this process, so its peak also includes whatever
  // ran here before.
  if (pid < 0) {
    phase();
    return;
  }
  // The child must end inside this branch: returning would run the caller's remaining phases in a
  // second process. _exit does not flush stdio, hence the flushes after the phase. The parent
  // waits for the child, so phases do not overlap and a rescan finds the catalogue the cold scan
  // left on disk.
  if (pid == 0) {
    phase();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The generated tree: Artist NNN/Album NNN/NN Track.flac plus a cover.
std::string ensureTree() {
  const fs::path root = fs::path(kBenchDir) / "tree";
  const fs::path done = fs::path(kBenchDir) / "tree.complete";
  // The marker sits beside the tree, so neither the scans nor find see it. It is written after the
  // last file, so a run cut short leaves no marker and the next one deletes the partial tree and
  // starts again.
  if (fs::exists(done)) return root.string();
  fs::remove_all(root);
  fmt::print("generating {} files under {} ...\n", kArtists * kAlbumsPerArtist * kTracksPerAlbum,
             root.string());
  for (int a = 0; a < kArtists; ++a) {
    for (int b = 0; b < kAlbumsPerArtist; ++b) {
      const fs::path dir = root / fmt::format("Artist {:03d}", a) / fmt::format("Album {:03d}", b);
      fs::create_directories(dir);
      for (int t = 1; t <= kTracksPerAlbum; ++t) {
        // Tracks 3, 6 and 9 become mp3 and the other seven flac: track 3 is "03 Track 3.mp3", and
        // the full tree holds 30,000 mp3 and 70,000 flac files.
        std::ofstream(dir / fmt::format("{:02d} Track {}.{}", t, t, t % 3 == 0 ? "mp3" : "flac"))
            << "tiny audio bytes";
      }
      // The covers add 10,000 files that the generation message does not count.
      std::ofstream(dir / "cover.jpg") << "jpeg";
    }
  }
  std::ofstream(done) << "ok\n";
  return root.string();
}

// Gives the scans a baseline: the time to list the tree, including starting the shell, find and
// wc. Covers are counted too, so the full tree gives 110,000 where the tracks number 100,000.
void timeFind(const std::string& root) {
  const auto start = std::chrono::steady_clock::now();
  std::string cmd = "find '" + root + "' -type f | wc -l";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  if (p != nullptr) {
    // With nothing read, buf stays an empty string and atoll turns it into 0.
    if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = 0;
    ::pclose(p);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{:<24} files {:>7}  {:>7.2f} s\n", "find -type f", std::atoll(buf), s);
}

// The metadata jobs the scan queued, run by the server's import workers (32,
// with the ffprobe found on PATH) until the metadata queue is drained.
bool importInto(const std::string& dbPath, const storage::Resolver& resolver) {
  const base::Context ctx = base::Context::Background();
  // Opens the catalogue anew, because scanInto closed its own store after committing the queued
  // jobs.
  auto store = graph::Store::Open(dbPath);
  if (!store) {
    fmt::print(stderr, "open {}: {}\n", dbPath, store.error().message());
    return false;
  }
  const std::string ffprobe = bench::FindFFprobeOnPath();
  if (ffprobe.empty()) fmt::print(stderr, "no ffprobe on PATH: files that need one fail\n");
  auto counts = bench::RunImportWorkers(
      ctx, **store, resolver,
      {.workers = 32, .ffprobe = ffprobe, .scratchDir = dbPath + ".scratch"});
  (void)(*store)->Close();
  if (!counts) {
    fmt::print(stderr, "import: {}\n", counts.error().message());
    return false;
  }
  // The rate divides tracks, not jobs, by the seconds the workers report: 900 tracks from 1,000
  // jobs in 10 s print as 90 tracks/s.
  const double s = counts->seconds;
  fmt::print(
      "{:<24} jobs {:>7}  {:>7.2f} s  {:>9.0f} tracks/s  tracks {}  albums {}  artists {}  "
      "rejected {}  failed {}  peak RSS {} MiB\n",
      "import", counts->jobs, s, counts->tracks / std::max(s, 1e-9), counts->tracks, counts->albums,
      counts->artists, counts->rejected, counts->failed, peakRSSKiB() / 1024);
  bench::PrintWriterLock(**store, fmt::format("{:<24} ", "import"));
  if (counts->firstFailure) fmt::print(stderr, "  first failure: {}\n", counts->firstFailure.message());
  // Rejected or failed jobs do not make this false; only a store that will not open or a failed
  // worker run does.
  return true;
}

int runOne(const std::string& folder, const std::string& db) {
  auto local = storage::NewLocal(nullptr);
  storage::Resolver resolver = storage::NewResolver({local.get()});
  // Text containing "://" is used unchanged. Anything else is made absolute first, so "music"
  // given in /srv becomes the file URI of /srv/music, and a later run from another directory can
  // still match the same library.
  const std::string uri = folder.find("://") != std::string::npos
                              ? folder
                              : storage::FileURI(fs::absolute(folder).string());
  bool ok = scanInto(uri, db, resolver, "scan").ok;
  // A failed scan skips the import, while the walk below runs either way.
  ok = ok && importInto(db, resolver);
  walkOnly(uri, resolver, "walk, no catalogue");
  return ok ? 0 : 1;
}

int runDefault() {
  const std::string root = ensureTree();
  auto local = storage::NewLocal(nullptr);
  storage::Resolver resolver = storage::NewResolver({local.get()});
  const std::string db = std::string(kBenchDir) + "/local.db";
  // SQLite keeps its write-ahead log and shared memory beside the database. All three go, so the
  // first scan starts with no catalogue; a missing file is no error for remove.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);

  const std::string uri = storage::FileURI(root);
  inChild([&] { scanInto(uri, db, resolver, "local cold scan"); });
  // Has to follow the cold scan and use the same db, since it measures files that are already
  // registered.
  inChild([&] { scanInto(uri, db, resolver, "local unchanged rescan"); });
  inChild([&] { walkOnly(uri, resolver, "local walk, no catalogue"); });
  timeFind(root);

  using storage::testutil::SmbdServer;
  if (!SmbdServer::Available()) {
    // A missing or failing smbd still ends with 0, as the local figures have been printed by then.
    fmt::print("smbd not available: SMB runs skipped\n");
    return 0;
  }
  auto server = SmbdServer::Start({.sharePath = root});
  if (!server) {
    fmt::print("smbd did not start: {}\n", server.error().message());
    return 0;
  }
  const std::string host = (*server)->hostPort();
  const std::string smbDb = std::string(kBenchDir) + "/smb.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(smbDb + suffix);
  const std::string share = (*server)->uri(SmbdServer::kShare);
  // Each phase makes its own SMB provider: its sessions belong to that process.
  auto overSMB = [&](const std::function<void(const storage::Resolver&)>& phase) {
    inChild([&] {
      auto smb = storage::NewSMB([host] {
        return std::vector<core::SMBShare>{
            {host, SmbdServer::kShare, SmbdServer::kUser, SmbdServer::kPassword, ""}};
      });
      storage::Resolver both = storage::NewResolver({local.get(), smb.get()});
      phase(both);
      smb->Close();
    });
  };
  overSMB([&](const storage::Resolver& r) { scanInto(share, smbDb, r, "smb cold scan"); });
  overSMB([&](const storage::Resolver& r) { scanInto(share, smbDb, r, "smb unchanged rescan"); });
  overSMB([&](const storage::Resolver& r) { walkOnly(share, r, "smb walk, no catalogue"); });
  return 0;
}

}  // namespace

// Two arguments measure a given folder, none runs the generated suite, and any other number prints
// the usage. The exit code is 2 for wrong usage and 1 for a failed scan or import in runOne.
int main(int argc, char** argv) {
  if (argc == 3) return runOne(argv[1], argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [<folder-or-smb-uri> <catalogue.db>]\n", argv[0]);
    return 2;
  }
  return runDefault();
}
