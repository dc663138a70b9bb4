// The music reconciliation's writes on a copy of the shared benchmark
// catalogue (catalog_gen.h; the full 600,000 entities unless
// ORVANE_BENCH_SCALE names another scale): its faulted music variant when
// the cache holds one, else the clean catalogue (a line says so), and on a
// generated library of 2,000 tracks imported through the import workers.
//
// The apply of the reconciliation (applyMusicLibraryReconciliation), on
// three fresh copies of each, as tasks of a metadata write batcher:
//   - the resolve of the copy first (the reconciliation preview), the
//     figure the apply is held to (goal: the apply <= 2x);
//   - the apply: time, writer-lock takes, the writer lock's hold p99 and
//     longest hold since the copy opened (goal p99 <= 50 ms), and the
//     entity detail of an album read at a household's pace meanwhile,
//     against the same reads with nothing running (goal p99 <= 1.5x idle);
//   - on the last copy the plan alone, then the apply again: what it
//     changed (content revision), its takes (goal 0) and its time (goal
//     <= 1.2x the plan alone).
// Figures are medians of the three copies.
//
// The materialised payload figures, on one more copy of the catalogue,
// each written as tasks of a metadata write batcher as the server's
// callers do:
//   - RecomputeAlbumTrackCounts over every album (about 40,000 at the full
//     size) with their trackCount removed first ("changed"), then again
//     with nothing to write ("unchanged": goal 0 writer-lock takes and
//     <= 0.5 s);
//   - MaterializeTrackDurations over every track (about 500,000), each
//     with a stream length in the catalogue and its durationSec removed
//     first;
//   - MaterializeEntityPlayCounts over the catalogue's play events (about
//     2,000,000), every entity's playCount removed first.
// Each changed phase runs 3 times (the figures are removed again, outside
// the timing, before each): the median time, the writer-lock takes of a
// run, and the writer lock's hold p99 and longest hold since the copy
// opened (the removals do not take it).
//
// The catalogue runs only when already in the cache (build/bench/bench_catalog
// makes it, --music-faults the variant; ORVANE_BENCH_GENERATE=1 makes the
// clean one); ORVANE_BENCH_CACHE names its folder. The copy goes to the
// system's temporary folder (keep TMPDIR off tmpfs) and is removed at the
// end. ORVANE_APPLY_BENCH_PARTS, when set, names the parts to run, comma
// separated, of "apply" (the catalogue's apply), "library" and "counts"
// (the materialised payload figures); else all three run.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "goal_lines.h"
#include "graph/music/music.h"
#include "graph/music/reconcile_apply.h"
#include "graph/playstate/play_events.h"
#include "graph/scan/group_commit.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"
#include "music_import_run.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {
namespace mab {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;

constexpr int kRuns = 3;
constexpr auto kDetailPace = std::chrono::milliseconds(20);
constexpr int kIdleDetails = 200;
constexpr int kLibraryTracks = 2000;

orvane::base::Result<int64_t> count(Store& store, std::string_view query) {
  int64_t n = 0;
  Error err = store.ReadDB().QueryRow(Context::Background(), query, {},
                                      [&](const orvane::base::sqlite::Row& row) {
                                        n = row.Int(0);
                                        return Error();
                                      });
  if (err) return err;
  return n;
}

Error exec(Store& store, std::string_view query) {
  auto res = store.DB().Exec(Context::Background(), query);
  if (!res) return res.error();
  return Error();
}

// One phase's run: what it changed, its time and the writer-lock takes.
struct Run {
  int64_t changed = 0;
  double ms = 0;
  int64_t takes = 0;
};

// Runs write once, timed, with the takes it cost.
orvane::base::Result<Run> timed(Store& store,
                                const std::function<orvane::base::Result<int64_t>()>& write) {
  const int64_t before = store.writerLockStats().takes;
  const auto start = Clock::now();
  auto changed = write();
  const double ms = millis(Clock::now() - start);
  if (!changed) return changed.error();
  return Run{.changed = *changed, .ms = ms, .takes = store.writerLockStats().takes - before};
}

std::string lockFigures(const Store& store) {
  const orvane::graph::WriterLockStats s = store.writerLockStats();
  return fmt::format("hold p99 {:.1f} ms, max {:.1f} ms (since the copy opened)", millis(s.holdP99),
                     millis(s.holdMax));
}

// A changed phase: kRuns times the removal (untimed), then the write.
Error changedPhase(Store& store, std::string_view label, std::string_view removal,
                   const std::function<orvane::base::Result<int64_t>()>& write) {
  std::vector<double> times;
  Run last;
  for (int i = 0; i < kRuns; ++i) {
    if (Error err = exec(store, removal)) return err;
    auto run = timed(store, write);
    if (!run) return run.error();
    times.push_back(run->ms);
    last = *run;
  }
  if (last.changed >= 0) {
    noted(fmt::format("{}: written", label), fmt::format("{} entities", last.changed));
  }
  noted(fmt::format("{}: time (median of {})", label, kRuns),
        fmt::format("{:.0f} ms", median(times)));
  noted(fmt::format("{}: writer-lock takes", label), fmt::format("{}", last.takes));
  noted(fmt::format("{}: writer lock", label), lockFigures(store));
  return Error();
}

Error run(Store& store) {
  const Context bg = Context::Background();
  orvane::graph::MetadataWriteBatcher writes(&store, bg);

  auto albums = count(store, "SELECT COUNT(*) FROM entities WHERE type='music.album'");
  auto tracks = count(store,
                      "SELECT COUNT(*) FROM entities WHERE type='music.track' AND EXISTS ("
                      "SELECT 1 FROM file_entities fe JOIN file_streams s ON s.file_id=fe.file_id "
                      "WHERE fe.entity_id=entities.id AND s.duration_ms>0)");
  auto events = count(store,
                      "SELECT COUNT(*) FROM play_events WHERE event_type IN "
                      "('start','play','complete','repeat')");
  if (!albums) return albums.error();
  if (!tracks) return tracks.error();
  if (!events) return events.error();
  noted("catalogue: albums / tracks with a stream length / counted play events",
        fmt::format("{} / {} / {}", *albums, *tracks, *events));

  auto recount = [&]() -> orvane::base::Result<int64_t> {
    if (Error err = store.music().RecomputeAlbumTrackCounts(bg, &writes)) return err;
    return int64_t{-1};  // the facet answers no count
  };
  if (Error err = changedPhase(
          store, "album track counts, changed",
          "UPDATE entities SET attrs=json_remove(attrs,'$.trackCount') WHERE type='music.album'",
          recount)) {
    return err;
  }
  auto counted = count(store,
                       "SELECT COUNT(*) FROM entities WHERE type='music.album' AND "
                       "json_type(attrs,'$.trackCount') IS NOT NULL");
  if (!counted) return counted.error();
  noted("album track counts, changed: albums with a trackCount after", fmt::format("{}", *counted));
  std::vector<double> unchanged;
  int64_t unchangedTakes = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto r = timed(store, recount);
    if (!r) return r.error();
    unchanged.push_back(r->ms);
    unchangedTakes += r->takes;
  }
  verdict(fmt::format("album track counts, unchanged: time (median of {})", kRuns),
          fmt::format("{:.0f} ms", median(unchanged)), "<= 500 ms", median(unchanged) <= 500);
  verdict("album track counts, unchanged: writer-lock takes", fmt::format("{}", unchangedTakes),
          "0", unchangedTakes == 0);

  if (Error err = changedPhase(
          store, "track durations",
          "UPDATE entities SET attrs=json_remove(attrs,'$.durationSec') WHERE type='music.track' "
          "AND json_type(attrs,'$.durationSec') IS NOT NULL",
          [&] { return store.music().MaterializeTrackDurations(bg, &writes); })) {
    return err;
  }
  if (Error err = changedPhase(
          store, "play counts",
          "UPDATE entities SET attrs=json_remove(attrs,'$.playCount') WHERE attrs LIKE "
          "'%playCount%' AND json_type(attrs,'$.playCount') IS NOT NULL",
          [&] { return store.playEvents().MaterializeEntityPlayCounts(bg, &writes); })) {
    return err;
  }
  noted("batches of the metadata writes", fmt::format("{}", writes.Batches()));
  return Error();
}

// A fresh copy the apply runs on: its store, the read routes over it and
// the album whose detail is read meanwhile.
class ApplyCopy {
 public:
  virtual ~ApplyCopy() = default;
  virtual Store& store() = 0;
  virtual const orvane::bench::CatalogRoutes& routes() = 0;
  std::string album;
};

class BenchCatalogCopy final : public ApplyCopy {
 public:
  explicit BenchCatalogCopy(std::unique_ptr<orvane::bench::CatalogCopy> copy)
      : copy_(std::move(copy)) {}
  Store& store() override { return copy_->store(); }
  const orvane::bench::CatalogRoutes& routes() override { return copy_->routes(); }

 private:
  std::unique_ptr<orvane::bench::CatalogCopy> copy_;
};

// A copy of the imported library's catalogue file in a folder of its own.
class LibraryCopy final : public ApplyCopy {
 public:
  static orvane::base::Result<std::unique_ptr<ApplyCopy>> Open(const std::string& base) {
    auto copy = std::make_unique<LibraryCopy>();
    copy->dir_ = fs::temp_directory_path() / ("orvane-music-apply-lib-" + orvane::base::NewID());
    fs::create_directories(copy->dir_);
    const fs::path path = copy->dir_ / "library.db";
    std::error_code ec;
    fs::copy_file(base, path, ec);
    if (ec) return Error::New("copy of the library: " + ec.message());
    auto opened = Store::Open(path.string());
    if (!opened) return opened.error();
    copy->store_ = std::move(*opened);
    // As orvaned does at start-up: the readers' first schema reads come
    // before the requests, not in the first ones.
    copy->store_->WarmReaders();
    copy->routes_ = std::make_unique<orvane::bench::CatalogRoutes>(*copy->store_);
    return std::unique_ptr<ApplyCopy>(std::move(copy));
  }
  ~LibraryCopy() override {
    routes_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Store& store() override { return *store_; }
  const orvane::bench::CatalogRoutes& routes() override { return *routes_; }

 private:
  fs::path dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<orvane::bench::CatalogRoutes> routes_;
};

using OpenCopy = std::function<orvane::base::Result<std::unique_ptr<ApplyCopy>>()>;

orvane::base::Result<std::string> middleAlbum(Store& store) {
  std::string id;
  Error err = store.ReadDB().QueryRow(
      Context::Background(),
      "SELECT id FROM entities WHERE type='music.album' ORDER BY id LIMIT 1 OFFSET "
      "(SELECT COUNT(*)/2 FROM entities WHERE type='music.album')",
      {}, [&](const orvane::base::sqlite::Row& row) {
        id = row.Text(0);
        return Error();
      });
  if (err) return err;
  if (id.empty()) return Error::New("no music album");
  return id;
}

// The figures of one copy.
struct ApplyFigures {
  double resolveMs = 0, applyMs = 0;
  int64_t takes = 0;
  double holdP99 = 0, holdMax = 0;
  double detailIdle = 0, detailBusy = 0;
  orvane::graph::MusicReconcileReport report;
  int64_t tasks = 0, prepares = 0, splitFiles = 0;
};

orvane::base::Result<ApplyFigures> applyOnce(ApplyCopy& copy) {
  const Context bg = Context::Background();
  Store& store = copy.store();
  ApplyFigures f;
  auto start = Clock::now();
  auto preview = store.music().PreviewMusicLibraryReconciliation(bg);
  if (!preview) return preview.error();
  f.resolveMs = millis(Clock::now() - start);

  const std::string target = "/api/entities/" + copy.album;
  int reads = 0;
  std::vector<double> idle = orvane::bench::PacedReads(
      copy.routes(), target, kDetailPace, [&] { return reads++ < kIdleDetails; }, "album detail");
  if (idle.empty()) return Error::New("album detail failed");
  f.detailIdle = orvane::bench::Percentile(idle, 0.99);

  orvane::graph::MetadataWriteBatcher writes(&store, bg);
  std::atomic<bool> done{false};
  std::vector<double> busy;
  std::thread reader([&] {
    busy = orvane::bench::PacedReads(
        copy.routes(), target, kDetailPace, [&] { return !done.load(); }, "album detail");
  });
  const int64_t takesBefore = store.writerLockStats().takes;
  start = Clock::now();
  orvane::graph::MusicApplyRun run =
      orvane::graph::applyMusicLibraryReconciliation(bg, store, &writes);
  f.applyMs = millis(Clock::now() - start);
  done.store(true);
  reader.join();
  if (run.err) return run.err;
  if (busy.empty()) return Error::New("album detail failed during the apply");
  const orvane::graph::WriterLockStats s = store.writerLockStats();
  f.takes = s.takes - takesBefore;
  f.holdP99 = millis(s.holdP99);
  f.holdMax = millis(s.holdMax);
  f.detailBusy = orvane::bench::Percentile(busy, 0.99);
  f.report = run.report;
  f.tasks = run.tasks;
  f.prepares = run.prepares;
  f.splitFiles = run.splitFiles;
  return f;
}

// The plan alone, then the apply again, on an applied copy.
Error applyAgain(ApplyCopy& copy, const std::string& label) {
  const Context bg = Context::Background();
  Store& store = copy.store();
  auto start = Clock::now();
  auto plan = orvane::graph::planMusicLibraryReconciliation(bg, store);
  if (!plan) return plan.error();
  const double planMs = millis(Clock::now() - start);
  auto revision = [&]() { return count(store, "SELECT revision FROM content_revision"); };
  auto before = revision();
  if (!before) return before.error();
  orvane::graph::MetadataWriteBatcher writes(&store, bg);
  const int64_t takesBefore = store.writerLockStats().takes;
  start = Clock::now();
  orvane::graph::MusicApplyRun run =
      orvane::graph::applyMusicLibraryReconciliation(bg, store, &writes);
  const double againMs = millis(Clock::now() - start);
  if (run.err) return run.err;
  const int64_t takes = store.writerLockStats().takes - takesBefore;
  auto after = revision();
  if (!after) return after.error();
  noted(fmt::format("{}: plan alone", label),
        fmt::format("{:.0f} ms ({} folder repairs, {} splits, {} components, {} stale map rows)",
                    planMs, plan->folderRepairs, plan->splits, plan->components,
                    plan->staleCanonical));
  verdict(fmt::format("{}: apply again, content revisions moved", label),
          fmt::format("{}", *after - *before), "0", *after == *before);
  verdict(fmt::format("{}: apply again, writer-lock takes", label), fmt::format("{}", takes), "0",
          takes == 0);
  const double ratio = planMs > 0 ? againMs / planMs : 0;
  verdict(fmt::format("{}: apply again / plan alone", label),
          fmt::format("{:.0f} ms, {:.2f}x", againMs, ratio), "<= 1.2x", ratio <= 1.2);
  return Error();
}

Error applyFigures(const std::string& label, const OpenCopy& open) {
  std::vector<double> resolve, apply, takes, hold, holdMax, idle, busy;
  for (int i = 0; i < kRuns; ++i) {
    auto copy = open();
    if (!copy) return copy.error();
    auto album = middleAlbum((*copy)->store());
    if (!album) return album.error();
    (*copy)->album = *album;
    auto f = applyOnce(**copy);
    if (!f) return f.error();
    resolve.push_back(f->resolveMs);
    apply.push_back(f->applyMs);
    takes.push_back(static_cast<double>(f->takes));
    hold.push_back(f->holdP99);
    holdMax.push_back(f->holdMax);
    idle.push_back(f->detailIdle);
    busy.push_back(f->detailBusy);
    noted(fmt::format("{}: apply run {}", label, i + 1),
          fmt::format("{:.0f} ms, {} tasks, {} prepares, {} files split off; TracksMerged {}, "
                      "AlbumsMerged {}, AlbumArtistsRebuilt {}",
                      f->applyMs, f->tasks, f->prepares, f->splitFiles, f->report.TracksMerged,
                      f->report.AlbumsMerged, f->report.AlbumArtistsRebuilt));
    if (i == kRuns - 1) {
      if (Error err = applyAgain(**copy, label)) return err;
    }
  }
  noted(fmt::format("{}: resolve of the copy (median of {})", label, kRuns),
        fmt::format("{:.0f} ms", median(resolve)));
  const double ratio = median(resolve) > 0 ? median(apply) / median(resolve) : 0;
  verdict(fmt::format("{}: apply / resolve (median of {})", label, kRuns),
          fmt::format("{:.0f} ms, {:.2f}x", median(apply), ratio), "<= 2x", ratio <= 2);
  noted(fmt::format("{}: apply writer-lock takes (median)", label),
        fmt::format("{:.0f}", median(takes)));
  verdict(fmt::format("{}: writer-lock hold p99 (median)", label),
          fmt::format("{:.1f} ms, max {:.1f} ms", median(hold), median(holdMax)), "<= 50 ms",
          median(hold) <= 50);
  const double detail = median(idle) > 0 ? median(busy) / median(idle) : 0;
  noted(fmt::format("{}: album detail p99 idle (median)", label),
        fmt::format("{:.3f} ms", median(idle)));
  verdict(fmt::format("{}: album detail p99 during the apply / idle", label),
          fmt::format("{:.3f} ms, {:.2f}x", median(busy), detail), "<= 1.5x idle", detail <= 1.5);
  return Error();
}

// The generated library imported once into base; the apply's copies are
// made from it.
Error libraryApply() {
  auto inputs = orvane::bench::FindMusicImportInputs(kLibraryTracks);
  if (!inputs) {
    noted("library", "skipped: " + inputs.error().message());
    return Error();
  }
  const fs::path dir =
      fs::temp_directory_path() / ("orvane-music-apply-bench-lib-" + orvane::base::NewID());
  fs::create_directories(dir);
  const std::string base = (dir / "library.db").string();
  Error err;
  {
    auto opened = Store::Open(base);
    if (!opened) {
      err = opened.error();
    } else {
      const Context bg = Context::Background();
      auto files = orvane::bench::RegisterMusicFolder(bg, **opened, inputs->library);
      if (!files) err = files.error();
      if (!err) {
        auto local = orvane::storage::NewLocal(nullptr);
        const orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});
        auto counts = orvane::bench::RunImportWorkers(
            bg, **opened, resolver,
            {.workers = 32, .ffprobe = inputs->ffprobe, .scratchDir = (dir / "scratch").string()});
        if (!counts) {
          err = counts.error();
          // The metadata pass's finaliser recounts the albums' tracks after
          // an import; the workers alone stop short of it.
        } else if (Error recount = (*opened)->music().RecomputeAlbumTrackCounts(bg, nullptr)) {
          err = recount;
        } else {
          noted("library: imported",
                fmt::format("{} files, {} tracks, {} albums, {} failed", files->size(),
                            counts->tracks, counts->albums, counts->failed));
        }
      }
      if (Error closed = (*opened)->Close(); !err) err = closed;
    }
  }
  if (!err) err = applyFigures("library", [&] { return LibraryCopy::Open(base); });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return err;
}

Error catalogueCopy(const std::string& label, const orvane::bench::CatalogGenOptions& options) {
  const fs::path work =
      fs::temp_directory_path() / ("orvane-music-apply-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) return copy.error();
  std::printf("%s: %s (copy of %s)\n", label.c_str(), (*copy)->path().c_str(),
              orvane::bench::BenchCatalogPath(options).c_str());
  std::fflush(stdout);
  Error err = run((*copy)->store());
  copy->reset();
  return err;
}

}  // namespace mab
}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto chosen = orvane::bench::ChooseBenchCatalog("music_apply_bench");
  if (!chosen) {
    std::fprintf(stderr, "music_apply_bench: catalogue: %s\n", chosen.error().message().c_str());
    return 1;
  }
  if (chosen->path.empty()) return 0;
  orvane::bench::CatalogGenOptions options = chosen->options;
  std::string label = "clean catalogue";
  orvane::bench::CatalogGenOptions faulted = chosen->options;
  faulted.musicFaults = true;
  if (fs::exists(orvane::bench::BenchCatalogPath(faulted))) {
    options = faulted;
    label = "faulted catalogue";
  } else {
    mab::noted("faulted catalogue", "none cached at " + orvane::bench::BenchCatalogPath(faulted) +
                                        ": the clean one instead");
  }
  int rc = 0;
  const auto fail = [&rc](const std::string& part, const orvane::base::Error& err) {
    std::fprintf(stderr, "music_apply_bench: %s: %s\n", part.c_str(), err.message().c_str());
    rc = 1;
  };
  const auto openCatalogue = [&options]() -> orvane::base::Result<std::unique_ptr<mab::ApplyCopy>> {
    const fs::path work =
        fs::temp_directory_path() / ("orvane-music-apply-bench-" + orvane::base::NewID());
    auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
    if (!copy) return copy.error();
    return std::unique_ptr<mab::ApplyCopy>(
        std::make_unique<mab::BenchCatalogCopy>(std::move(*copy)));
  };
  const char* parts = std::getenv("ORVANE_APPLY_BENCH_PARTS");
  const auto wanted = [parts](std::string_view part) {
    if (parts == nullptr || *parts == '\0') return true;
    for (std::string_view rest = parts; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == part) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  };
  if (wanted("apply")) {
    if (orvane::base::Error err = mab::applyFigures(label, openCatalogue)) fail(label, err);
  }
  if (wanted("library")) {
    if (orvane::base::Error err = mab::libraryApply()) fail("library", err);
  }
  if (wanted("counts")) {
    if (orvane::base::Error err = mab::catalogueCopy(label, options)) fail(label, err);
  }
  return rc;
}
