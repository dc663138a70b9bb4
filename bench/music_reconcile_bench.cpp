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
// The reconciliation's idle driver (reconcileMusicLibraryDerived), on three
// fresh copies of the faulted catalogue when the cache holds it (else of
// the clean one, a line says so) and of the imported library, each as tasks
// of a metadata write batcher; the figures are medians of the copies:
//   - the full run on the copy, which holds no markers (any found are
//     removed first): the run the driver makes then, the reconciliation
//     (applyMusicLibraryReconciliation, called directly for its prepares),
//     beside the copy's resolve timed first (goal <= 3x the resolve), its
//     writer-lock takes (the progress reports' beside it included), the
//     writer lock's hold p99 (goal <= 50 ms) and longest hold since the copy
//     opened, and its prepares with those made again for another writer;
//   - meanwhile a player's PUT /api/progress each second (goal p99 < 100
//     ms), the album's detail at a household's pace (goal p99 <= 1.5x the
//     same reads with nothing running, read before the run) and the
//     process's peak resident set (the largest of the copies, goal < 500 MB);
//   - the driver right after the run, nothing changed: its time (goal <=
//     500 ms), writer-lock takes (goal 0) and no run;
//   - then an album's description rewritten, which moves the music graph
//     revision but no digest, and the driver again: its time (the digests'),
//     writer-lock takes (goal 1: the revision stored) and no run;
//   - on a fourth fresh copy the full run while a player reports its
//     progress every 5 s: its prepares (goal: none made again for a
//     report).
//
// The catalogues run only when already in the cache (build/bench/bench_catalog
// makes them, --music-faults the variant; ORVANE_BENCH_GENERATE=1 makes the
// clean one); ORVANE_BENCH_CACHE names its folder. The library's peak resident
// set starts from what the import left resident. The library needs ffprobe on
// PATH and python3 for gen_music_library.py; without them that part says it
// skipped. Copies and the library's catalogue go to the system's temporary
// folder (keep TMPDIR off tmpfs: a catalogue copy is as large as the
// catalogue), one at a time, each removed when its part ends.
// ORVANE_RECONCILE_BENCH_PARTS, when set, names what runs, comma
// separated, of "resolve" (the catalogues' load, resolve and household),
// "driver" (the idle driver on copies of the catalogue) and "library" (the
// generated library: its driver copies, then its preview, load, resolve and
// household); else all three run.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "graph/music/derived_reconcile.h"
#include "graph/music/derived_state.h"
#include "graph/music/music.h"
#include "graph/music/reconcile_apply.h"
#include "graph/music/reconcile_inputs.h"
#include "graph/music/reconcile_resolver.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "music_bench_copies.h"
#include "music_import_run.h"
#include "paced_reads.h"
#include "progress_report.h"
#include "scan_load.h"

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
// The album detail's reads with nothing running, before a driver's run.
constexpr int kIdleDetails = 200;
// A player's reports while the cycles of a run are counted.
constexpr auto kCyclePace = std::chrono::seconds(5);

using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;

using Subject = orvane::bench::MusicBenchSubject;
using SubjectCopy = orvane::bench::MusicBenchCopy;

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

using OpenCopy = orvane::bench::OpenMusicBenchCopy;

// A copy of the cached catalogue of options, with a line naming it.
orvane::base::Result<std::unique_ptr<SubjectCopy>> openCatalogue(
    const std::string& label, const orvane::bench::CatalogGenOptions& options) {
  return orvane::bench::OpenMusicBenchCatalogue(label, options, "orvane-music-reconcile-bench-");
}

// A copy of the cached catalogue of options: the runs and the household.
Error catalogueCopy(const std::string& label, const orvane::bench::CatalogGenOptions& options) {
  auto copy = openCatalogue(label, options);
  if (!copy) return copy.error();
  Error err = loadVersusResolve((*copy)->subject);
  if (!err) err = householdBeside((*copy)->subject);
  return err;
}

orvane::base::Result<std::unique_ptr<SubjectCopy>> openLibraryCopy(const std::string& base) {
  return orvane::bench::OpenMusicBenchLibraryCopy(base, "orvane-music-reconcile-bench-lib-");
}

// One statement in an exclusive write transaction.
Error writeOnce(Store& store, std::string_view query, const orvane::base::sqlite::Args& args) {
  return store.RunExclusiveWriteTx(Context::Background(), [&](orvane::base::sqlite::Tx& tx) {
    auto res = tx.Exec(Context::Background(), query, args);
    return res ? Error() : res.error();
  });
}

// Removes the driver's markers when the copy holds any, with a line: the
// full run is the one of a catalogue the driver never reconciled.
Error withoutMarkers(const Subject& s) {
  auto markers = orvane::graph::readMusicDerivedMarkersTx(Context::Background(), s.store->ReadDB());
  if (!markers) return markers.error();
  if (markers->source.empty() && markers->projection.empty() && markers->failedSource.empty() &&
      !markers->revision) {
    return Error();
  }
  noted(fmt::format("{}: markers in the copy", s.label), "removed before the run");
  return writeOnce(
      *s.store, "DELETE FROM meta WHERE key IN (?1,?2,?3,?4)",
      {orvane::graph::kMusicDerivedSourceKey, orvane::graph::kMusicDerivedProjectionKey,
       orvane::graph::kMusicDerivedRevisionKey, orvane::graph::kMusicDerivedFailedSourceKey});
}

using Beside = orvane::bench::MusicBenchBeside;

// The run with a player's reports each reportPace and, when reads, the
// album detail at a household's pace beside it.
Beside runBeside(const Subject& s, orvane::bench::ProgressService& progress,
                 Clock::duration reportPace, bool reads, const std::function<void()>& run) {
  return orvane::bench::RunMusicBenchBeside(s, progress, reportPace, reads, kDetailPace, run);
}

// One call of the driver: its time, its writer-lock takes and whether it ran
// the reconciliation.
struct CheckFigures {
  double ms = 0;
  int64_t takes = 0;
  bool ran = false;
};

orvane::base::Result<CheckFigures> checkOnce(Store& store,
                                             orvane::graph::MetadataWriteBatcher& writes) {
  const int64_t before = store.writerLockStats().takes;
  const auto start = Clock::now();
  auto result = orvane::graph::reconcileMusicLibraryDerived(Context::Background(), store, &writes);
  const double ms = millis(Clock::now() - start);
  if (!result) return result.error();
  return CheckFigures{
      .ms = ms, .takes = store.writerLockStats().takes - before, .ran = result->Ran};
}

// The driver's figures of one copy.
struct DriverFigures {
  double resolveMs = 0, runMs = 0;
  int64_t takes = 0, reports = 0;
  double holdP99 = 0, holdMax = 0;
  int64_t prepares = 0, moved = 0, tasks = 0;
  double putP99 = 0, detailIdle = 0, detailBusy = 0;
  double rssMB = 0;
  bool rssReset = false;
  CheckFigures unchanged, moving;
  int64_t revisionMoved = 0;
};

orvane::base::Result<int64_t> musicRevision(Store& store) {
  return orvane::graph::musicGraphRevisionTx(Context::Background(), store.ReadDB());
}

// The resolve, the idle reads, the full run with the household beside it,
// then the driver with nothing changed and with only the revision moved.
orvane::base::Result<DriverFigures> driverOnce(const Subject& s) {
  const Context bg = Context::Background();
  Store& store = *s.store;
  if (Error err = withoutMarkers(s)) return err;
  DriverFigures f;
  auto start = Clock::now();
  auto preview = resolveOnce(store);
  if (!preview) return preview.error();
  f.resolveMs = millis(Clock::now() - start);

  int reads = 0;
  const std::vector<double> idle = orvane::bench::PacedReads(
      *s.routes, "/api/entities/" + s.albumId, kDetailPace, [&] { return reads++ < kIdleDetails; },
      "album detail");
  if (idle.empty()) return Error::New("album detail failed");
  f.detailIdle = Percentile(idle, 0.99);

  orvane::graph::MetadataWriteBatcher writes(&store, bg);
  orvane::bench::ProgressService progress(store);
  const int64_t takesBefore = store.writerLockStats().takes;
  f.rssReset = orvane::bench::ResetPeakRSS();
  orvane::graph::MusicApplyRun run;
  const Beside beside = runBeside(s, progress, kReportPace, true, [&] {
    const auto began = Clock::now();
    run = orvane::graph::applyMusicLibraryReconciliation(bg, store, &writes);
    f.runMs = millis(Clock::now() - began);
  });
  f.rssMB = orvane::bench::PeakRSSMB();
  if (run.err) return run.err;
  if (beside.err) return beside.err;
  if (run.sourceVersion.empty()) return Error::New("the run wrote no markers");
  const orvane::graph::WriterLockStats lock = store.writerLockStats();
  f.takes = lock.takes - takesBefore;
  f.reports = static_cast<int64_t>(beside.reports.size());
  f.holdP99 = millis(lock.holdP99);
  f.holdMax = millis(lock.holdMax);
  f.prepares = run.prepares;
  f.moved = run.moved;
  f.tasks = run.tasks;
  f.putP99 = Percentile(beside.reports, 0.99);
  f.detailBusy = Percentile(beside.details, 0.99);

  auto unchanged = checkOnce(store, writes);
  if (!unchanged) return unchanged.error();
  f.unchanged = *unchanged;

  auto before = musicRevision(store);
  if (!before) return before.error();
  if (Error err = writeOnce(store,
                            "UPDATE entities SET description = COALESCE(description, '') || "
                            "' (remastered)' WHERE id = ?1",
                            {s.albumId})) {
    return err;
  }
  auto after = musicRevision(store);
  if (!after) return after.error();
  f.revisionMoved = *after - *before;
  auto moving = checkOnce(store, writes);
  if (!moving) return moving.error();
  f.moving = *moving;
  return f;
}

// The full run on a fresh copy while a player reports its progress every
// kCyclePace: the run's prepares and the reports made.
Error cyclesBeside(const std::string& label, const OpenCopy& open) {
  auto copy = open();
  if (!copy) return copy.error();
  const Subject& s = (*copy)->subject;
  if (Error err = withoutMarkers(s)) return err;
  orvane::graph::MetadataWriteBatcher writes(s.store, Context::Background());
  orvane::bench::ProgressService progress(*s.store);
  orvane::graph::MusicApplyRun run;
  double ms = 0;
  const Beside beside = runBeside(s, progress, kCyclePace, false, [&] {
    const auto began = Clock::now();
    run = orvane::graph::applyMusicLibraryReconciliation(Context::Background(), *s.store, &writes);
    ms = millis(Clock::now() - began);
  });
  if (run.err) return run.err;
  if (beside.err) return beside.err;
  // A catalogue with folder repairs or track splits prepares once more for
  // each; a report must never add one.
  verdict(fmt::format("{}: full run, progress each 5 s: prepares", label),
          fmt::format("{}, {} of them made again for another writer ({} reports, run {:.0f} ms)",
                      run.prepares, run.moved, beside.reports.size(), ms),
          "1 + its repair cycles, none for a report", run.moved == 0);
  return Error();
}

// "a, b, c": a figure of each copy.
std::string eachCopy(const std::vector<DriverFigures>& figures,
                     const std::function<int64_t(const DriverFigures&)>& of) {
  std::string out;
  for (const DriverFigures& f : figures) {
    out += (out.empty() ? "" : ", ") + std::to_string(of(f));
  }
  return out;
}

// The driver's writer-lock takes (the median of the copies, goal takes)
// and whether it ran the reconciliation on any copy (goal: none).
void checkVerdicts(const std::string& label, std::string_view what,
                   const std::vector<DriverFigures>& figures, CheckFigures DriverFigures::*check,
                   int64_t takes) {
  std::vector<double> each;
  bool ran = false;
  for (const DriverFigures& f : figures) {
    each.push_back(static_cast<double>((f.*check).takes));
    ran = ran || (f.*check).ran;
  }
  const double m = median(each);
  verdict(fmt::format("{}: driver, {}: writer-lock takes", label, what),
          fmt::format("{:.0f} (each copy: {})", m,
                      eachCopy(figures, [&](const DriverFigures& f) { return (f.*check).takes; })),
          fmt::format("{}", takes), m == static_cast<double>(takes));
  verdict(fmt::format("{}: driver, {}: ran", label, what), ran ? "yes" : "no", "no", !ran);
}

// The driver on kRuns fresh copies, then the cycles on one more.
Error driverFigures(const std::string& label, const OpenCopy& open) {
  std::vector<DriverFigures> figures;
  for (int i = 0; i < kRuns; ++i) {
    auto copy = open();
    if (!copy) return copy.error();
    auto f = driverOnce((*copy)->subject);
    if (!f) return f.error();
    noted(fmt::format("{}: driver copy {}", label, i + 1),
          fmt::format("resolve {:.0f} ms, run {:.0f} ms ({} tasks, {} prepares, {} moved); "
                      "unchanged {:.1f} ms, {} takes{}; revision +{}: {:.0f} ms, {} takes{}",
                      f->resolveMs, f->runMs, f->tasks, f->prepares, f->moved, f->unchanged.ms,
                      f->unchanged.takes, f->unchanged.ran ? ", ran" : "", f->revisionMoved,
                      f->moving.ms, f->moving.takes, f->moving.ran ? ", ran" : ""));
    figures.push_back(*f);
  }
  const auto med = [&figures](const std::function<double(const DriverFigures&)>& of) {
    std::vector<double> v;
    for (const DriverFigures& f : figures) v.push_back(of(f));
    return median(v);
  };
  const double resolve = med([](const DriverFigures& f) { return f.resolveMs; });
  const double run = med([](const DriverFigures& f) { return f.runMs; });
  noted(fmt::format("{}: resolve of the copy (median of {})", label, kRuns),
        fmt::format("{:.0f} ms", resolve));
  const double ratio = resolve > 0 ? run / resolve : 0;
  verdict(fmt::format("{}: driver full run / resolve (median of {})", label, kRuns),
          fmt::format("{:.0f} ms, {:.2f}x", run, ratio), "<= 3x the resolve", ratio <= 3);
  noted(fmt::format("{}: full run writer-lock takes (median)", label),
        fmt::format("{:.0f} (with {:.0f} progress reports beside it)",
                    med([](const DriverFigures& f) { return f.takes; }),
                    med([](const DriverFigures& f) { return f.reports; })));
  const double hold = med([](const DriverFigures& f) { return f.holdP99; });
  verdict(fmt::format("{}: full run writer-lock hold p99 (median)", label),
          fmt::format("{:.1f} ms, max {:.1f} ms (since the copy opened)", hold,
                      med([](const DriverFigures& f) { return f.holdMax; })),
          "<= 50 ms", hold <= 50);
  noted(fmt::format("{}: full run prepares (each copy)", label),
        fmt::format("{} (made again for another writer: {})",
                    eachCopy(figures, [](const DriverFigures& f) { return f.prepares; }),
                    eachCopy(figures, [](const DriverFigures& f) { return f.moved; })));
  const double put = med([](const DriverFigures& f) { return f.putP99; });
  verdict(fmt::format("{}: PUT /api/progress p99 during the run (median)", label),
          fmt::format("{:.2f} ms", put), "< 100 ms", put < 100);
  const double idle = med([](const DriverFigures& f) { return f.detailIdle; });
  const double busy = med([](const DriverFigures& f) { return f.detailBusy; });
  const double detail = idle > 0 ? busy / idle : 0;
  noted(fmt::format("{}: album detail p99 idle (median)", label), fmt::format("{:.3f} ms", idle));
  verdict(fmt::format("{}: album detail p99 during the run / idle", label),
          fmt::format("{:.3f} ms, {:.2f}x", busy, detail), "<= 1.5x idle", detail <= 1.5);
  double rss = 0;
  bool reset = true;
  for (const DriverFigures& f : figures) {
    rss = std::max(rss, f.rssMB);
    reset = reset && f.rssReset;
  }
  verdict(fmt::format("{}: {}", label,
                      reset ? "peak RSS during the run (largest)"
                            : "peak RSS since the start (reset refused)"),
          fmt::format("{:.0f} MiB", rss), "< 500 MB", rss * 1024 * 1024 < 500e6);

  const double unchanged = med([](const DriverFigures& f) { return f.unchanged.ms; });
  verdict(fmt::format("{}: driver, nothing changed: time (median)", label),
          fmt::format("{:.1f} ms", unchanged), "<= 500 ms", unchanged <= 500);
  checkVerdicts(label, "nothing changed", figures, &DriverFigures::unchanged, 0);
  noted(fmt::format("{}: driver, revision moved: revision moves", label),
        eachCopy(figures, [](const DriverFigures& f) { return f.revisionMoved; }));
  noted(fmt::format("{}: driver, revision moved: digest time (median)", label),
        fmt::format("{:.1f} ms", med([](const DriverFigures& f) { return f.moving.ms; })));
  checkVerdicts(label, "revision moved", figures, &DriverFigures::moving, 1);
  return cyclesBeside(label, open);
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

// The generated library: imported, the driver on copies of its file, then
// reopened (so the writer lock's figures count from here), previewed, then
// the runs and the household.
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
  Error err = orvane::bench::ImportMusicBenchLibrary(*inputs, path);
  if (!err) err = driverFigures("library", [&path] { return openLibraryCopy(path); });
  if (!err) {
    auto opened = Store::Open(path);
    if (!opened) {
      err = opened.error();
    } else {
      Store& store = **opened;
      err = libraryPreview(store);
      if (!err) {
        auto routes = std::make_unique<orvane::bench::CatalogRoutes>(store);
        auto s = orvane::bench::MusicBenchLibrarySubject(store, *routes, path);
        if (!s) err = s.error();
        if (!err) err = loadVersusResolve(*s);
        if (!err) err = householdBeside(*s);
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
  // What ORVANE_RECONCILE_BENCH_PARTS names, comma separated; all
  // when it is unset or empty.
  const char* only = std::getenv("ORVANE_RECONCILE_BENCH_PARTS");
  const auto wanted = [only](std::string_view name) {
    return only == nullptr || *only == '\0' ||
           fmt::format(",{},", only).find(fmt::format(",{},", name)) != std::string::npos;
  };
  auto chosen = wanted("resolve") || wanted("driver")
                    ? orvane::bench::ChooseBenchCatalog("music_reconcile_bench")
                    : orvane::base::Result<orvane::bench::BenchCatalogChoice>(
                          orvane::bench::BenchCatalogChoice{});
  if (!chosen) {
    fail("catalogue", chosen.error());
  } else if (!chosen->path.empty()) {
    // The faulted music variant of the same options, when the cache holds it.
    orvane::bench::CatalogGenOptions faulted = chosen->options;
    faulted.musicFaults = true;
    const bool haveFaulted = fs::exists(orvane::bench::BenchCatalogPath(faulted));
    if (wanted("resolve")) {
      if (auto err = mrb::catalogueCopy("catalogue", chosen->options)) fail("catalogue", err);
      if (!haveFaulted) {
        mrb::noted("faulted catalogue",
                   "skipped, none cached at " + orvane::bench::BenchCatalogPath(faulted));
      } else if (auto err = mrb::catalogueCopy("faulted", faulted)) {
        fail("faulted catalogue", err);
      }
    }
    if (wanted("driver")) {
      if (!haveFaulted) {
        mrb::noted("driver", "no faulted catalogue cached at " +
                                 orvane::bench::BenchCatalogPath(faulted) +
                                 ": the clean one instead");
      }
      const std::string label = haveFaulted ? "faulted" : "catalogue";
      const orvane::bench::CatalogGenOptions options = haveFaulted ? faulted : chosen->options;
      if (auto err =
              mrb::driverFigures(label, [&] { return mrb::openCatalogue(label, options); })) {
        fail(label + " driver", err);
      }
    }
  }
  if (wanted("library")) {
    if (auto err = mrb::generatedLibrary()) fail("library", err);
  }
  return rc;
}
