// The music reconciliation's writes on a copy of the shared benchmark
// catalogue (catalog_gen.h; the full 600,000 entities unless
// ORVANE_BENCH_SCALE names another scale): its faulted music variant when
// the cache holds one, else the clean catalogue (a line says so). For now
// the materialised payload figures, each written as tasks of a metadata
// write batcher as the server's callers do:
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
// end.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "goal_lines.h"
#include "graph/group_commit.h"
#include "graph/music/music.h"
#include "graph/playstate/play_events.h"
#include "graph/store.h"
#include "graph/writer_lock_stats.h"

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
  if (orvane::base::Error err = mab::catalogueCopy(label, options)) {
    std::fprintf(stderr, "music_apply_bench: %s: %s\n", label.c_str(), err.message().c_str());
    return 1;
  }
  return 0;
}
