// The music repairs, one after another in the start-up order, on copies of
// the faulted benchmark catalogue (catalog_gen.h, the music-faults variant
// of the full 600,000 entities unless ORVANE_BENCH_SCALE names another
// scale; the clean one, with a line, when the cache holds no faulted one)
// and of the 2,000-track generated library imported through the server's
// import workers. Each repair runs as tasks of a metadata write batcher, on
// a store opened for it alone, so that the writer lock's figures are its
// own. On three fresh copies, per repair (medians of the copies; each
// figure beside its goal, "met" or "MISSED"):
//   - the full pass: its time (goal <= 60 s at the full size), writer-lock
//     takes, hold p99 (goal <= 50 ms) and what it found, beside the count
//     of the faults of its kind the catalogue was seeded with (goal: every
//     one found);
//   - meanwhile a player's PUT /api/progress each second (goal p99 < 100
//     ms), an album's detail at a household's pace (goal p99 <= 1.5x the
//     same reads with nothing running, read first; on every store opened a
//     few untimed reads come before the timed ones) and the process's peak
//     resident set (goal < 500 MB);
//   - the repair again: nothing found and the music graph revision
//     unchanged; then once more, nothing changed: its time (goal <= 500 ms
//     at the full size) and writer-lock takes (goal 0).
// Then the whole start-up maintenance on three more copies (no dataset), its
// hold p99 (goal <= 50 ms), and again with nothing changed: its time (goal
// <= 5 s) and writer-lock takes (goal <= 5).
// The dataset the repairs are given is a stand-in of the MusicBrainz one:
// it knows every artist name without a featuring word and confirms every
// artist identifier, so the identity mapping rebuilds every tagged artist's
// identifier and the guard finds nothing to remove.
//
// The catalogue runs only when already in the cache (build/bench/bench_catalog
// makes it, --music-faults the variant); ORVANE_BENCH_CACHE names its folder.
// The library needs ffprobe on PATH and python3 for gen_music_library.py;
// without them that part says it skipped. Copies go to the system's
// temporary folder (keep TMPDIR off tmpfs), one at a time, each removed when
// its part ends. ORVANE_REPAIRS_BENCH_PARTS, when set, names what runs,
// comma separated, of "catalogue" and "library"; ORVANE_REPAIRS_BENCH_ONLY,
// when set, names the repairs that run (their labels, comma separated, and
// "start-up sequence").
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "enrich_bench_support.h"
#include "goal_lines.h"
#include "graph/music/derived_state.h"
#include "graph/music/repair_run.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "music_bench_copies.h"
#include "music_repair_list.h"
#include "paced_reads.h"
#include "progress_report.h"
#include "server/maintenance/startup_maintenance.h"

namespace {
namespace mrp {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::Found;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::Percentile;
using orvane::bench::Repair;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;
constexpr int kLibraryTracks = 2000;
constexpr auto kReportPace = std::chrono::seconds(1);
constexpr auto kDetailPace = std::chrono::milliseconds(20);
constexpr int kIdleDetails = 200;
// The album detail's reads on a store just opened, before what is timed.
constexpr int kWarmReads = 20;


// The figures of one repair on one copy.
struct Figures {
  double fullMs = 0;
  int64_t takes = 0, reports = 0;
  double holdP99 = 0, holdMax = 0;
  Found found;
  double putP99 = 0, detailP99 = 0;
  double rssMB = 0;
  bool rssReset = false;
  Found again;
  int64_t revisionMoved = 0;
  double unchangedMs = 0;
  int64_t unchangedTakes = 0;
};

// An open store over a copy's file, with its routes; closed when destroyed.
struct Opened {
  std::unique_ptr<Store> store;
  std::unique_ptr<orvane::bench::CatalogRoutes> routes;
  orvane::bench::MusicBenchSubject subject;
  ~Opened() {
    routes.reset();
    if (store) (void)store->Close();
  }
};

// A copy's file: the sample album and track the household reads and
// reports, and whether the full-size goals apply.
struct CopyFile {
  std::string label;
  fs::path dir;
  std::string path;
  std::string albumId;
  std::string trackId;
  bool fullSize = false;
  ~CopyFile() {
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

orvane::base::Result<std::unique_ptr<Opened>> openCopy(const CopyFile& f) {
  auto opened = Store::Open(f.path);
  if (!opened) return opened.error();
  auto out = std::make_unique<Opened>();
  out->store = std::move(*opened);
  out->store->WarmReaders();
  out->routes = std::make_unique<orvane::bench::CatalogRoutes>(*out->store);
  out->subject = orvane::bench::MusicBenchSubject{.label = f.label,
                                                  .store = out->store.get(),
                                                  .routes = out->routes.get(),
                                                  .path = f.path,
                                                  .albumId = f.albumId,
                                                  .reportEntityId = f.trackId,
                                                  .fullSize = f.fullSize};
  return out;
}

// kWarmReads album details, back to back, untimed.
void warmDetail(const Opened& opened, const std::string& albumId) {
  int warm = 0;
  (void)orvane::bench::PacedReads(
      *opened.routes, "/api/entities/" + albumId, std::chrono::milliseconds(0),
      [&] { return warm++ < kWarmReads; }, "album detail");
}

orvane::base::Result<int64_t> musicRevision(Store& store) {
  return orvane::graph::musicGraphRevisionTx(Context::Background(), store.ReadDB());
}

// One repair on a store opened for it: the full pass with the household
// beside it, the pass again, then once more with nothing changed.
orvane::base::Result<Figures> repairOnce(const CopyFile& file, const Repair& r) {
  auto opened = openCopy(file);
  if (!opened) return opened.error();
  Store& store = *(*opened)->store;
  const Context bg = Context::Background();
  orvane::graph::MetadataWriteBatcher writes(&store, bg);
  const orvane::graph::MusicRepairEnv env{store, &writes, orvane::bench::StandInMusicRepairDataset()};
  orvane::bench::ProgressService progress(store);
  // A store just opened reads its first pages and prepares its statements
  // on the first requests; a few reads first, as a household's would be.
  warmDetail(**opened, file.albumId);
  Figures f;
  f.rssReset = orvane::bench::ResetPeakRSS();
  orvane::base::Result<Found> full = Error();
  const orvane::bench::MusicBenchBeside beside = orvane::bench::RunMusicBenchBeside(
      (*opened)->subject, progress, kReportPace, true, kDetailPace, [&] {
        const auto began = Clock::now();
        full = r.run(bg, env);
        f.fullMs = millis(Clock::now() - began);
      });
  f.rssMB = orvane::bench::PeakRSSMB();
  if (!full) return full.error();
  if (beside.err) return beside.err;
  f.found = *full;
  const orvane::graph::WriterLockStats lock = store.writerLockStats();
  f.takes = lock.takes;
  f.reports = static_cast<int64_t>(beside.reports.size());
  f.holdP99 = millis(lock.holdP99);
  f.holdMax = millis(lock.holdMax);
  f.putP99 = Percentile(beside.reports, 0.99);
  f.detailP99 = Percentile(beside.details, 0.99);

  auto before = musicRevision(store);
  if (!before) return before.error();
  auto again = r.run(bg, env);
  if (!again) return again.error();
  f.again = *again;
  auto after = musicRevision(store);
  if (!after) return after.error();
  f.revisionMoved = *after - *before;

  const int64_t takes = store.writerLockStats().takes;
  const auto began = Clock::now();
  auto unchanged = r.run(bg, env);
  f.unchangedMs = millis(Clock::now() - began);
  if (!unchanged) return unchanged.error();
  f.unchangedTakes = store.writerLockStats().takes - takes;
  return f;
}

// The album detail's reads with nothing running.
orvane::base::Result<double> idleDetail(const CopyFile& file) {
  auto opened = openCopy(file);
  if (!opened) return opened.error();
  warmDetail(**opened, file.albumId);
  int reads = 0;
  const std::vector<double> idle = orvane::bench::PacedReads(
      *(*opened)->routes, "/api/entities/" + file.albumId, kDetailPace,
      [&] { return reads++ < kIdleDetails; }, "album detail");
  if (idle.empty()) return Error::New("album detail failed");
  return Percentile(idle, 0.99);
}

using MakeCopy = std::function<orvane::base::Result<std::unique_ptr<CopyFile>>()>;

// Whether ORVANE_REPAIRS_BENCH_ONLY lets the repair run.
bool chosen(const std::string& label) {
  const char* only = std::getenv("ORVANE_REPAIRS_BENCH_ONLY");
  return only == nullptr || *only == '\0' ||
         fmt::format(",{},", only).find(fmt::format(",{},", label)) != std::string::npos;
}

// The repairs on kRuns fresh copies, then their verdicts.
Error repairFigures(const std::string& label, const MakeCopy& make, const std::vector<Repair>& list,
                    bool fullSize) {
  std::map<std::string, std::vector<Figures>> figures;
  std::vector<double> idle;
  for (int i = 0; i < kRuns; ++i) {
    auto copy = make();
    if (!copy) return copy.error();
    auto detail = idleDetail(**copy);
    if (!detail) return detail.error();
    idle.push_back(*detail);
    for (const Repair& r : list) {
      if (!chosen(r.label)) continue;
      auto f = repairOnce(**copy, r);
      if (!f) return orvane::base::wrapf(f.error(), "{}", r.label);
      noted(fmt::format("{}: {}: copy {}", label, r.label, i + 1),
            fmt::format("full {:.0f} ms, {} takes, hold p99 {:.1f} ms max {:.1f} ms, found: {}; "
                        "again: {}; unchanged {:.1f} ms, {} takes",
                        f->fullMs, f->takes, f->holdP99, f->holdMax, f->found.line, f->again.line,
                        f->unchangedMs, f->unchangedTakes));
      figures[r.label].push_back(std::move(*f));
    }
  }
  const double idleP99 = median(idle);
  noted(fmt::format("{}: album detail p99 idle (median)", label),
        fmt::format("{:.3f} ms", idleP99));
  for (const Repair& r : list) {
    auto it = figures.find(r.label);
    if (it == figures.end()) continue;
    const std::vector<Figures>& fs = it->second;
    const auto med = [&fs](const std::function<double(const Figures&)>& of) {
      std::vector<double> v;
      for (const Figures& f : fs) v.push_back(of(f));
      return median(v);
    };
    const std::string name = fmt::format("{}: {}", label, r.label);
    const double full = med([](const Figures& f) { return f.fullMs; });
    if (fullSize) {
      verdict(name + ": full pass (median)", fmt::format("{:.0f} ms", full), "<= 60 s",
              full <= 60000);
    } else {
      noted(name + ": full pass (median)", fmt::format("{:.0f} ms", full));
    }
    noted(name + ": full pass writer-lock takes (median)",
          fmt::format("{:.0f} (with {:.0f} progress reports beside it)",
                      med([](const Figures& f) { return f.takes; }),
                      med([](const Figures& f) { return f.reports; })));
    const double hold = med([](const Figures& f) { return f.holdP99; });
    verdict(name + ": full pass writer-lock hold p99 (median)",
            fmt::format("{:.1f} ms, max {:.1f} ms", hold,
                        med([](const Figures& f) { return f.holdMax; })),
            "<= 50 ms", hold <= 50);
    const double found = med([&r](const Figures& f) {
      return static_cast<double>(r.seeded >= 0 ? f.found.count : f.found.changed());
    });
    if (r.seeded >= 0) {
      verdict(name + ": found (median)",
              fmt::format("{:.0f} against {} seeded {}", found, r.seeded, r.faultKind),
              "every seeded fault", found >= static_cast<double>(r.seeded));
    } else {
      noted(name + ": found (median)", r.faultKind.empty()
                                           ? fmt::format("{:.0f}", found)
                                           : fmt::format("{:.0f} ({})", found, r.faultKind));
    }
    const double again =
        med([](const Figures& f) { return static_cast<double>(f.again.changed()); });
    const double moved = med([](const Figures& f) { return static_cast<double>(f.revisionMoved); });
    verdict(name + ": again: found, music graph revision moves (median)",
            fmt::format("{:.0f}, {:.0f}", again, moved), "0, 0", again == 0 && moved == 0);
    const double unchanged = med([](const Figures& f) { return f.unchangedMs; });
    if (fullSize) {
      verdict(name + ": nothing changed: time (median)", fmt::format("{:.1f} ms", unchanged),
              "<= 500 ms", unchanged <= 500);
    } else {
      noted(name + ": nothing changed: time (median)", fmt::format("{:.1f} ms", unchanged));
    }
    const double takes = med([](const Figures& f) { return f.unchangedTakes; });
    verdict(name + ": nothing changed: writer-lock takes (median)", fmt::format("{:.0f}", takes),
            "0", takes == 0);
    const double put = med([](const Figures& f) { return f.putP99; });
    verdict(name + ": PUT /api/progress p99 during the pass (median)",
            fmt::format("{:.2f} ms", put), "< 100 ms", put < 100);
    const double busy = med([](const Figures& f) { return f.detailP99; });
    const double ratio = idleP99 > 0 ? busy / idleP99 : 0;
    verdict(name + ": album detail p99 during the pass / idle",
            fmt::format("{:.3f} ms, {:.2f}x", busy, ratio), "<= 1.5x idle", ratio <= 1.5);
    double rss = 0;
    bool reset = true;
    for (const Figures& f : fs) {
      rss = std::max(rss, f.rssMB);
      reset = reset && f.rssReset;
    }
    verdict(name + (reset ? ": peak RSS during the pass (largest)"
                          : ": peak RSS since the start (reset refused)"),
            fmt::format("{:.0f} MiB", rss), "< 500 MB", rss * 1024 * 1024 < 500e6);
  }
  return Error();
}

// The whole start-up maintenance on kRuns fresh copies (without a dataset:
// the steps that need one change nothing), then again with nothing
// changed: its time (goal <= 5 s) and writer-lock takes (goal <= 5).
Error sequenceFigures(const std::string& label, const MakeCopy& make) {
  std::vector<double> full, again, takes, holds;
  for (int i = 0; i < kRuns; ++i) {
    auto copy = make();
    if (!copy) return copy.error();
    auto opened = openCopy(**copy);
    if (!opened) return opened.error();
    Store& store = *(*opened)->store;
    const Context bg = Context::Background();
    orvane::graph::MetadataWriteBatcher writes(&store, bg);
    orvane::server::maintenance::MaintenanceFollowUps followUps;
    followUps.metadataWrites = &writes;
    const auto mc = orvane::server::maintenance::StoreStartupMaintenanceContext(store, nullptr,
                                                                                nullptr, followUps);
    const orvane::base::Time cutoff = orvane::base::Time::Now();
    auto began = Clock::now();
    orvane::server::maintenance::StartupMaintenanceReport first =
        orvane::server::maintenance::RunStartupMaintenance(bg, mc, cutoff);
    full.push_back(millis(Clock::now() - began));
    holds.push_back(millis(store.writerLockStats().holdP99));
    if (!first.failed.empty()) return Error::New("start-up maintenance: " + first.failed.front());
    const int64_t before = store.writerLockStats().takes;
    began = Clock::now();
    orvane::server::maintenance::StartupMaintenanceReport second =
        orvane::server::maintenance::RunStartupMaintenance(bg, mc, cutoff);
    again.push_back(millis(Clock::now() - began));
    takes.push_back(static_cast<double>(store.writerLockStats().takes - before));
    if (!second.failed.empty()) return Error::New("start-up maintenance: " + second.failed.front());
    noted(fmt::format("{}: start-up sequence: copy {}", label, i + 1),
          fmt::format("first {:.0f} ms, hold p99 {:.1f} ms; again {:.0f} ms, {:.0f} takes",
                      full.back(), holds.back(), again.back(), takes.back()));
  }
  noted(label + ": start-up sequence, first run (median)", fmt::format("{:.0f} ms", median(full)));
  const double hold = median(holds);
  verdict(label + ": start-up sequence, first run: writer-lock hold p99 (median)",
          fmt::format("{:.1f} ms", hold), "<= 50 ms", hold <= 50);
  const double t = median(again);
  verdict(label + ": start-up sequence, nothing changed: time (median)",
          fmt::format("{:.0f} ms", t), "<= 5 s", t <= 5000);
  const double k = median(takes);
  verdict(label + ": start-up sequence, nothing changed: writer-lock takes (median)",
          fmt::format("{:.0f}", k), "<= 5", k <= 5);
  return Error();
}

// A copy of the closed catalogue file at base in a folder of its own.
orvane::base::Result<std::unique_ptr<CopyFile>> copyOf(const std::string& label,
                                                       const std::string& base, std::string albumId,
                                                       std::string trackId, bool fullSize) {
  auto out = std::make_unique<CopyFile>();
  out->label = label;
  out->dir = fs::temp_directory_path() / ("orvane-music-repairs-bench-" + orvane::base::NewID());
  out->path = (out->dir / "library.db").string();
  if (Error err = orvane::bench::CopyDatabaseFiles(base, out->path)) return err;
  out->albumId = std::move(albumId);
  out->trackId = std::move(trackId);
  out->fullSize = fullSize;
  return out;
}

Error catalogue(const orvane::bench::BenchCatalogChoice& chosenCatalogue) {
  orvane::bench::CatalogGenOptions options = chosenCatalogue.options;
  options.musicFaults = true;
  std::string label = "faulted";
  if (!fs::exists(orvane::bench::BenchCatalogPath(options))) {
    noted("catalogue", "no faulted catalogue cached at " +
                           orvane::bench::BenchCatalogPath(options) + ": the clean one instead");
    options.musicFaults = false;
    label = "catalogue";
  }
  const orvane::bench::MusicFaultCounts faults = orvane::bench::BenchMusicFaultCounts(options);
  const orvane::bench::CatalogSamples samples = orvane::bench::PickCatalogSamples(options);
  const std::string base = orvane::bench::BenchCatalogPath(options);
  noted(label, base);
  const MakeCopy make = [&] {
    return copyOf(label, base, samples.album, samples.track, options.scale == 1.0);
  };
  if (Error err = repairFigures(label, make, orvane::bench::MusicRepairList(options.musicFaults ? &faults : nullptr),
                                options.scale == 1.0)) {
    return err;
  }
  return chosen("start-up sequence") ? sequenceFigures(label, make) : Error();
}

Error library() {
  auto inputs = orvane::bench::FindMusicImportInputs(kLibraryTracks);
  if (!inputs) {
    noted("library", "skipped: " + inputs.error().message());
    return Error();
  }
  const fs::path dir =
      fs::temp_directory_path() / ("orvane-music-repairs-bench-lib-" + orvane::base::NewID());
  fs::create_directories(dir);
  const std::string path = (dir / "library.db").string();
  Error err = orvane::bench::ImportMusicBenchLibrary(*inputs, path);
  std::string album, track;
  if (!err) {
    auto opened = Store::Open(path);
    if (!opened) {
      err = opened.error();
    } else {
      auto a = orvane::bench::FirstMusicBenchEntity(**opened, "music.album");
      auto t = orvane::bench::FirstMusicBenchEntity(**opened, "music.track");
      if (!a) err = a.error();
      if (!err && !t) err = t.error();
      if (!err) {
        album = *a;
        track = *t;
      }
      if (Error closed = (*opened)->Close(); !err) err = closed;
    }
  }
  // The generated library holds nothing to repair: every repair must find 0.
  std::vector<Repair> list = orvane::bench::MusicRepairList(nullptr);
  for (Repair& r : list) {
    r.seeded = -1;
    r.faultKind.clear();
  }
  const MakeCopy make = [&] { return copyOf("library", path, album, track, false); };
  if (!err) err = repairFigures("library", make, list, false);
  if (!err && chosen("start-up sequence")) err = sequenceFigures("library", make);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return err;
}

}  // namespace mrp
}  // namespace

int main() {
  int rc = 0;
  auto fail = [&rc](std::string_view part, const orvane::base::Error& err) {
    std::fprintf(stderr, "music_repairs_bench: %.*s: %s\n", static_cast<int>(part.size()),
                 part.data(), err.message().c_str());
    rc = 1;
  };
  const char* only = std::getenv("ORVANE_REPAIRS_BENCH_PARTS");
  const auto wanted = [only](std::string_view name) {
    return only == nullptr || *only == '\0' ||
           fmt::format(",{},", only).find(fmt::format(",{},", name)) != std::string::npos;
  };
  if (wanted("catalogue")) {
    auto chosen = orvane::bench::ChooseBenchCatalog("music_repairs_bench");
    if (!chosen) {
      fail("catalogue", chosen.error());
    } else if (!chosen->path.empty()) {
      if (auto err = mrp::catalogue(*chosen)) fail("catalogue", err);
    }
  }
  if (wanted("library")) {
    if (auto err = mrp::library()) fail("library", err);
  }
  return rc;
}
