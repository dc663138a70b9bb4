// The music reconciliation's resolve beside its row load, on copies of the
// shared benchmark catalogue (catalog_gen.h, the full 600,000 entities
// unless ORVANE_BENCH_SCALE names another scale), of its faulted music
// variant when the cache holds one, and on the 2,000-track generated music
// library imported through the server's import workers. Each figure is
// printed beside its goal, "met" or "MISSED":
//   - the row load alone (loadMusicReconcileTracksTx, the baseline) and the
//     whole resolve (the preview through the store's music facet: the load
//     and the resolve in one read snapshot), alternating, 3 runs each:
//     medians, their ratio (goal <= 3x the load), the resolve's time (goal
//     <= 30 s at the full size), its projection passes, the process's peak
//     resident set over the runs (goal < 500 MB) and the writer-lock takes
//     of the runs (goal 0);
//   - a player's PUT /api/progress each second (the household benchmark's
//     handler) and an album's detail in a loop (the catalogue routes' read)
//     while nothing else runs, then while resolves run one after another on
//     another thread: PUT p99 goal < 100 ms, detail p99 goal <= 1.5x idle,
//     the writer lock's longest hold since the store opened and the largest
//     write-ahead log each phase saw, in pages;
//   - for the generated library, first the preview through the store's
//     music facet: AlbumArtistsRebuilt 200, ArtistsAfter 20, no album or
//     track merges.
//
// The catalogues run only when already in the cache (build/bench/bench_catalog
// makes them, --music-faults the variant; ORVANE_BENCH_GENERATE=1 makes the
// clean one); ORVANE_BENCH_CACHE names its folder. The library's peak resident
// set starts from what the import left resident. The library needs ffprobe on
// PATH and python3 for gen_music_library.py; without them that part says it
// skipped. Copies and the library's catalogue go to the system's temporary
// folder (keep TMPDIR off tmpfs: a catalogue copy is as large as the
// catalogue), one at a time, each removed when its part ends.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich_bench_support.h"
#include "goal_lines.h"
#include "graph/music/music.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_resolver.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "music_import_run.h"
#include "paced_reads.h"
#include "progress_report.h"
#include "scan_load.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {
namespace mrb {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::Percentile;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kLibraryTracks = 2000;
// The generated library: 20 artists of ten albums each, nothing to merge.
constexpr int64_t kLibraryAlbums = 200;
constexpr int64_t kLibraryArtists = 20;
// Reports per household phase, one a second; a busy phase goes on until at
// least one whole resolve ran beside it.
constexpr int kPhaseReports = 30;
constexpr auto kReportPace = std::chrono::seconds(1);
// The album detail's loop, paced as a household's reads (back to back they
// would find every cache warm).
constexpr auto kDetailPace = std::chrono::milliseconds(20);

using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;

// What one catalogue is: a label for the lines, its store and read routes,
// the file (for its log's size), the album the detail reads and the entity
// the reports name, and whether the time goal of the full size applies.
struct Subject {
  std::string label;
  Store* store = nullptr;
  const orvane::bench::CatalogRoutes* routes = nullptr;
  std::string path;
  std::string albumId;
  std::string reportEntityId;
  bool fullSize = false;
};

// The row load alone, in one read snapshot: its rows.
orvane::base::Result<std::size_t> loadOnce(Store& store) {
  auto tx = store.readDB().Begin(Context::Background());
  if (!tx) return tx.error();
  auto loaded = orvane::graph::loadMusicReconcileTracksTx(Context::Background(), *tx);
  (void)tx->Rollback();
  if (!loaded) return loaded.error();
  return loaded->rows.size();
}

// The whole resolve: the preview, which loads and resolves the rows in one
// read snapshot marked as a long read.
orvane::base::Result<orvane::graph::MusicReconcileReport> resolveOnce(Store& store) {
  return store.music().PreviewMusicLibraryReconciliation(Context::Background());
}

Error loadVersusResolve(const Subject& s) {
  Store& store = *s.store;
  std::vector<double> loads, resolves;
  std::size_t rows = 0;
  int64_t passes = 0;
  const int64_t takesBefore = store.writerLockStats().takes;
  const double rssBefore = orvane::bench::PeakRSSMB();
  const bool reset = orvane::bench::ResetPeakRSS();
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    auto loaded = loadOnce(store);
    if (!loaded) return loaded.error();
    loads.push_back(millis(Clock::now() - start));
    rows = *loaded;
    start = Clock::now();
    auto report = resolveOnce(store);
    if (!report) return report.error();
    resolves.push_back(millis(Clock::now() - start));
    passes = report->ProjectionPasses;
    noted(fmt::format("{}: run {}", s.label, i + 1),
          fmt::format("load {:.0f} ms, resolve {:.0f} ms, {} rows, {} passes", loads.back(),
                      resolves.back(), rows, passes));
  }
  const double rss = orvane::bench::PeakRSSMB();
  const double load = median(loads);
  const double resolve = median(resolves);
  noted(fmt::format("{}: row load ({} rows) median of {}", s.label, rows, kRuns),
        fmt::format("{:.0f} ms", load));
  const double ratio = load > 0 ? resolve / load : 0;
  verdict(fmt::format("{}: whole resolve median of {}", s.label, kRuns),
          fmt::format("{:.0f} ms, {:.2f}x the load", resolve, ratio), "<= 3x the load", ratio <= 3);
  if (s.fullSize) {
    verdict(fmt::format("{}: whole resolve at the full size", s.label),
            fmt::format("{:.1f} s", resolve / 1000), "<= 30 s", resolve <= 30'000);
  } else {
    noted(fmt::format("{}: whole resolve (30 s goal: full size only)", s.label),
          fmt::format("{:.1f} s", resolve / 1000));
  }
  noted(fmt::format("{}: projection passes", s.label), fmt::format("{}", passes));
  verdict(
      fmt::format("{}: {}", s.label,
                  reset ? "peak RSS over the runs" : "peak RSS since the start (reset refused)"),
      fmt::format("{:.0f} MiB (peak before the runs {:.0f} MiB)", rss, rssBefore), "< 500 MB",
      rss * 1024 * 1024 < 500e6);
  const int64_t takes = store.writerLockStats().takes - takesBefore;
  verdict(fmt::format("{}: writer-lock takes of the runs", s.label), fmt::format("{}", takes), "0",
          takes == 0);
  return Error();
}

// The write-ahead log's size in pages now; 0 without one.
int64_t logPages(const std::string& path, int64_t pageSize) {
  std::error_code ec;
  const auto bytes = static_cast<int64_t>(fs::file_size(path + "-wal", ec));
  // A 32-byte header, then frames of a 24-byte header and one page.
  if (ec || bytes <= 32 || pageSize <= 0) return 0;
  return (bytes - 32) / (pageSize + 24);
}

orvane::base::Result<int64_t> pageSize(Store& store) {
  int64_t size = 0;
  Error err = store.ReadDB().QueryRow(Context::Background(), "PRAGMA page_size", {},
                                      [&](const orvane::base::sqlite::Row& row) {
                                        size = row.Int(0);
                                        return Error();
                                      });
  if (err) return err;
  return size;
}

struct Phase {
  std::vector<double> reports;
  std::vector<double> details;
  int64_t peakLogPages = 0;
  int resolves = 0;
};

// One phase: reports each second on this thread and the album detail in a
// loop on another, with resolves one after another on a third when busy.
orvane::base::Result<Phase> householdPhase(const Subject& s,
                                           orvane::bench::ProgressService& progress,
                                           int64_t pageBytes, bool busy) {
  Store& store = *s.store;
  // The log's size is its high-water mark until it is truncated.
  if (Error err = store.TruncateWAL(Context::Background())) {
    noted(fmt::format("{}: log truncation before the phase", s.label), err.message());
  }
  Phase phase;
  std::atomic<bool> stop{false};
  std::atomic<int> resolves{0};
  std::atomic<bool> resolveFailed{false};
  Error resolveErr;  // set before resolveFailed
  std::thread resolver;
  if (busy) {
    resolver = std::thread([&] {
      while (!stop.load()) {
        auto report = resolveOnce(store);
        if (!report) {
          resolveErr = report.error();
          resolveFailed.store(true);
          return;
        }
        resolves.fetch_add(1);
      }
    });
  }
  std::vector<double> details;
  std::thread reader([&] {
    details = orvane::bench::PacedReads(
        *s.routes, "/api/entities/" + s.albumId, kDetailPace, [&] { return !stop.load(); },
        "album detail");
  });
  Error err;
  for (int k = 0; k < kPhaseReports || (busy && resolves.load() == 0 && !resolveFailed.load());
       ++k) {
    std::this_thread::sleep_for(kReportPace);
    const double ms = orvane::bench::PutProgressReport(progress, s.reportEntityId, k);
    if (ms < 0) {
      err = Error::New("PUT /api/progress failed");
      break;
    }
    phase.reports.push_back(ms);
    phase.peakLogPages = std::max(phase.peakLogPages, logPages(s.path, pageBytes));
  }
  stop.store(true);
  reader.join();
  if (resolver.joinable()) resolver.join();
  phase.peakLogPages = std::max(phase.peakLogPages, logPages(s.path, pageBytes));
  if (err) return err;
  if (resolveErr) return resolveErr;
  if (details.empty()) return Error::New("album detail failed");
  phase.details = std::move(details);
  phase.resolves = resolves.load();
  return phase;
}

Error householdBeside(const Subject& s) {
  auto pageBytes = pageSize(*s.store);
  if (!pageBytes) return pageBytes.error();
  orvane::bench::ProgressService progress(*s.store);
  auto idle = householdPhase(s, progress, *pageBytes, false);
  if (!idle) return idle.error();
  // The lock's figures count from the store's open: its longest hold
  // before the resolving phase tells whether that phase raised it.
  const auto holdBefore = s.store->writerLockStats().holdMax;
  auto busy = householdPhase(s, progress, *pageBytes, true);
  if (!busy) return busy.error();
  noted(fmt::format("{}: resolves beside the household", s.label),
        fmt::format("{} ({} reports, {} details)", busy->resolves, busy->reports.size(),
                    busy->details.size()));
  noted(fmt::format("{}: PUT /api/progress p99 idle", s.label),
        fmt::format("{:.2f} ms", Percentile(idle->reports, 0.99)));
  const double put = Percentile(busy->reports, 0.99);
  verdict(fmt::format("{}: PUT /api/progress p99 resolving", s.label),
          fmt::format("{:.2f} ms", put), "< 100 ms", put < 100);
  const double detailIdle = Percentile(idle->details, 0.99);
  const double detailBusy = Percentile(busy->details, 0.99);
  const double ratio = detailIdle > 0 ? detailBusy / detailIdle : 0;
  noted(fmt::format("{}: album detail p99 idle", s.label), fmt::format("{:.3f} ms", detailIdle));
  verdict(fmt::format("{}: album detail p99 resolving / idle", s.label),
          fmt::format("{:.3f} ms, {:.2f}x", detailBusy, ratio), "<= 1.5x idle", ratio <= 1.5);
  const orvane::graph::WriterLockStats lock = s.store->writerLockStats();
  noted(fmt::format("{}: writer-lock hold max since the open", s.label),
        fmt::format("{:.1f} ms ({:.1f} ms before the resolving phase)", millis(lock.holdMax),
                    millis(holdBefore)));
  noted(fmt::format("{}: peak log pages idle / resolving", s.label),
        fmt::format("{} / {}", idle->peakLogPages, busy->peakLogPages));
  noted(fmt::format("{}: writer lock", s.label), orvane::graph::FormatWriterLockStats(lock));
  return Error();
}

// A copy of the cached catalogue of options: the runs and the household.
Error catalogueCopy(const std::string& label, const orvane::bench::CatalogGenOptions& options) {
  const fs::path work =
      fs::temp_directory_path() / ("orvane-music-reconcile-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) return copy.error();
  std::printf("%s: %s (copy of %s)\n", label.c_str(), (*copy)->path().c_str(),
              orvane::bench::BenchCatalogPath(options).c_str());
  std::fflush(stdout);
  const orvane::bench::CatalogSamples samples = orvane::bench::PickCatalogSamples(options);
  const Subject s{.label = label,
                  .store = &(*copy)->store(),
                  .routes = &(*copy)->routes(),
                  .path = (*copy)->path(),
                  .albumId = samples.album,
                  .reportEntityId = samples.track,
                  .fullSize = options.scale == 1.0};
  Error err = loadVersusResolve(s);
  if (!err) err = householdBeside(s);
  copy->reset();
  return err;
}

// The first entity of type in identifier order.
orvane::base::Result<std::string> firstEntity(Store& store, std::string_view type) {
  std::string id;
  Error err = store.ReadDB().QueryRow(
      Context::Background(), "SELECT id FROM entities WHERE type = ? ORDER BY id LIMIT 1",
      {std::string(type)}, [&](const orvane::base::sqlite::Row& row) {
        id = row.Text(0);
        return Error();
      });
  if (err) return err;
  if (id.empty()) return orvane::base::errorf("no {} entity", type);
  return id;
}

// Imports the generated library into a new catalogue at path.
Error importLibrary(const orvane::bench::MusicImportInputs& inputs, const std::string& path) {
  auto opened = Store::Open(path);
  if (!opened) return opened.error();
  const Context bg = Context::Background();
  auto files = orvane::bench::RegisterMusicFolder(bg, **opened, inputs.library);
  if (!files) return files.error();
  auto local = orvane::storage::NewLocal(nullptr);
  const orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});
  auto counts = orvane::bench::RunImportWorkers(
      bg, **opened, resolver,
      {.workers = 32,
       .ffprobe = inputs.ffprobe,
       .scratchDir = (fs::path(path).parent_path() / "scratch").string()});
  if (!counts) return counts.error();
  noted("library: imported",
        fmt::format("{} files, {} tracks, {} albums, {} artists, {} failed, in {:.1f} s",
                    files->size(), counts->tracks, counts->albums, counts->artists, counts->failed,
                    counts->seconds));
  if (counts->firstFailure) noted("library: first failed job", counts->firstFailure.message());
  return (*opened)->Close();
}

Error libraryPreview(Store& store) {
  auto report = store.music().PreviewMusicLibraryReconciliation(Context::Background());
  if (!report) return report.error();
  verdict("library: preview AlbumArtistsRebuilt", fmt::format("{}", report->AlbumArtistsRebuilt),
          fmt::format("{}", kLibraryAlbums), report->AlbumArtistsRebuilt == kLibraryAlbums);
  verdict("library: preview ArtistsAfter", fmt::format("{}", report->ArtistsAfter),
          fmt::format("{}", kLibraryArtists), report->ArtistsAfter == kLibraryArtists);
  verdict("library: preview AlbumsMerged / TracksMerged",
          fmt::format("{} / {}", report->AlbumsMerged, report->TracksMerged), "0 / 0",
          report->AlbumsMerged == 0 && report->TracksMerged == 0);
  return Error();
}

// The generated library: imported, reopened (so the writer lock's figures
// count from here), previewed, then the runs and the household.
Error generatedLibrary() {
  auto inputs = orvane::bench::FindMusicImportInputs(kLibraryTracks);
  if (!inputs) {
    noted("library", "skipped: " + inputs.error().message());
    return Error();
  }
  const fs::path dir =
      fs::temp_directory_path() / ("orvane-music-reconcile-bench-lib-" + orvane::base::NewID());
  fs::create_directories(dir);
  const std::string path = (dir / "library.db").string();
  Error err = importLibrary(*inputs, path);
  if (!err) {
    auto opened = Store::Open(path);
    if (!opened) {
      err = opened.error();
    } else {
      Store& store = **opened;
      err = libraryPreview(store);
      auto album = firstEntity(store, "music.album");
      auto track = firstEntity(store, "music.track");
      if (!err && !album) err = album.error();
      if (!err && !track) err = track.error();
      if (!err) {
        auto routes = std::make_unique<orvane::bench::CatalogRoutes>(store);
        const Subject s{.label = "library",
                        .store = &store,
                        .routes = routes.get(),
                        .path = path,
                        .albumId = *album,
                        .reportEntityId = *track,
                        .fullSize = false};
        err = loadVersusResolve(s);
        if (!err) err = householdBeside(s);
      }
      if (Error closed = store.Close(); !err) err = closed;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return err;
}

}  // namespace mrb
}  // namespace

int main() {
  namespace fs = std::filesystem;
  int rc = 0;
  auto fail = [&rc](std::string_view part, const orvane::base::Error& err) {
    std::fprintf(stderr, "music_reconcile_bench: %.*s: %s\n", static_cast<int>(part.size()),
                 part.data(), err.message().c_str());
    rc = 1;
  };
  auto chosen = orvane::bench::ChooseBenchCatalog("music_reconcile_bench");
  if (!chosen) {
    fail("catalogue", chosen.error());
  } else if (!chosen->path.empty()) {
    if (auto err = mrb::catalogueCopy("catalogue", chosen->options)) fail("catalogue", err);
    // The faulted music variant of the same options, when the cache holds it.
    orvane::bench::CatalogGenOptions faulted = chosen->options;
    faulted.musicFaults = true;
    if (!fs::exists(orvane::bench::BenchCatalogPath(faulted))) {
      mrb::noted("faulted catalogue",
                 "skipped, none cached at " + orvane::bench::BenchCatalogPath(faulted));
    } else if (auto err = mrb::catalogueCopy("faulted", faulted)) {
      fail("faulted catalogue", err);
    }
  }
  if (auto err = mrb::generatedLibrary()) fail("library", err);
  return rc;
}
