// The catalogue read routes in process, over a copy of the shared benchmark
// catalogue (catalog_gen.h): the real handlers behind their real gates
// (catalog_routes.h), each request written into a ResponseRecorder, as the
// local console and as a household member with grants to the Music and
// Films libraries. Each case times every request alone and reports its
// median and 99th percentile in milliseconds (counters median_ms, p99_ms).
//   - the entity detail (GET /api/entities/{id}) of an album, a track (a
//     tenth of the tracks, the sampled one among them, are given synced
//     lyrics in the copy; noted beside it a track without), a film and an
//     episode (the member has no grant to the series, so its
//     episode case is left out), and the first page of
//     GET /api/entities?type=music.album and ?type=music.track in the
//     default order and orderBy=recent: goal median <= 0.2 ms, p99 <= 1 ms;
//   - noted: the detail of the label with the most albums, and page 2,500
//     of the album list (as many albums per page as make 2,500 pages) and
//     of the track list (100 per page): goal under 200 ms;
//   - the activity panel's polls as the owner's console makes them:
//     GET /api/scans, GET /api/import-queue and GET /api/unmatched?limit=1,
//     with 200 unlinked empty files added to the music library so that the
//     review answer has a count and an item: goal median <= 1 ms,
//     p99 <= 5 ms;
//   - the artist discography (GET /api/artists/{name}/discography), as the
//     console and as the member, for catalogue artists given 100 release
//     groups each in a small MusicBrainz index written in the copy's folder
//     (5 artists, 500 groups), a few of each artist's albums carrying the
//     identifier of one of its groups: warm, the answer cached by a first
//     request, and cold, the artist's cache emptied (and the write of the
//     request before waited for) outside the time of each request, which
//     then builds the list from the index, marks the owned releases and
//     starts the cache write: goal median <= 2 ms, p99 <= 5 ms;
//   - the member's snapshot (GET /api/hydrate, no gzip), MB/s, given up
//     after ORVANE_BENCH_SNAPSHOT_LIMIT seconds (300);
//   - ReconcileMusicVersionSets on an unchanged catalogue: the time of a
//     call and how long it holds the writer lock, seen by a probe that
//     takes the lock every few hundred microseconds, and the latency of a
//     player's progress write (UpsertProgress every 50 ms) meanwhile; goal
//     under 500 ms;
//   - last, since it writes 20,000 films into the copy: the console's
//     detail and list cases paced as a household's requests, first idle,
//     then spread across a 20,000-file scan (scan_load.h); goal p99 within
//     1.5x of idle.
//
// Runs only over a catalogue already in the cache (build/bench/bench_catalog
// makes it) and otherwise says it skipped. ORVANE_BENCH_SCALE picks a
// smaller catalogue (default 1, the full size); ORVANE_BENCH_CACHE its
// folder. The copy is made in the system's temporary folder and removed at
// the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "catalog_gen.h"
#include "catalog_routes.h"
#include "core/catalog.h"
#include "core/household.h"
#include "enrich/provider_helpers.h"
#include "graph/browse/version_set_writes.h"
#include "graph/catalog/catalog.h"
#include "graph/libraries/libraries.h"
#include "graph/playstate/playstate.h"
#include "graph/query_counter.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mbds/testing/index_writer.h"
#include "scan_load.h"
#include "server/http/session_context.h"
#include "server/maintenance/datasets.h"
#include "server/routes/routes_reference.h"
#include "server/testing/recorder.h"
#include "writer_lock_report.h"

namespace {

namespace fs = std::filesystem;
using orvane::base::Context;
using orvane::bench::CatalogRoutes;
using orvane::bench::Percentile;
using orvane::graph::Store;
using orvane::server::testing::MakeRequest;
using orvane::server::testing::ResponseRecorder;
using Clock = std::chrono::steady_clock;

constexpr int kFastIterations = 1000;
// A member's request walks the library scope of what it shows, which takes
// far longer; those cases run for about this long instead of a fixed count.
constexpr double kMemberSeconds = 3;
constexpr int kNotedIterations = 10;
constexpr int kSnapshotIterations = 1;
constexpr int kReconcileIterations = 3;
constexpr int kScanOps = 400;  // rounds of every case, idle and during the scan
constexpr auto kIdlePace = std::chrono::milliseconds(20);

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Bench {
  Store* store = nullptr;
  const CatalogRoutes* routes = nullptr;
  CatalogRoutes* mutableRoutes = nullptr;  // the same, for the dataset and the cache writes
  Context console = Context::Background();
  Context member = Context::Background();
  std::string filmLibraryId;
};
Bench bench;

// One request through the router; its time in milliseconds, or a negative
// value after reporting an answer other than 200.
struct Answer {
  double ms = -1;
  int64_t bytes = 0;
  int64_t statements = 0;  // catalogue statements the request ran
  std::string failure{};
};
Answer serve(const Context& who, const std::string& target) {
  ResponseRecorder w;
  auto r = MakeRequest("GET", target);
  const auto counted = orvane::graph::WithQueryCounter(who);
  r.ctx = counted.ctx;
  const auto start = Clock::now();
  bench.routes->router().Serve(w, r);
  const double ms = millis(Clock::now() - start);
  if (w.code() != 200) {
    return Answer{.failure = target + " answered " + std::to_string(w.code()) + ": " +
                             w.body().substr(0, 200)};
  }
  return Answer{.ms = ms,
                .bytes = static_cast<int64_t>(w.body().size()),
                .statements = counted.counter->Count()};
}

void reportLatencies(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}

// Each iteration one request, timed alone; beforeEach, when given, runs
// ahead of each request outside its time, and an error it answers ends the
// case.
void timeRequests(benchmark::State& state, const Context& who, const std::string& target,
                  const std::function<orvane::base::Error()>& beforeEach = {}) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(state.max_iterations));
  int64_t bytes = 0, statements = 0;
  for (auto _ : state) {
    if (beforeEach) {
      if (auto err = beforeEach()) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
    Answer a = serve(who, target);
    if (a.ms < 0) {
      state.SkipWithError(a.failure.c_str());
      return;
    }
    state.SetIterationTime(a.ms / 1000);
    ms.push_back(a.ms);
    bytes = a.bytes;
    statements = a.statements;
  }
  reportLatencies(state, ms);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["statements"] = static_cast<double>(statements);
}

void BM_Get(benchmark::State& state, const Context* who, std::string target) {
  timeRequests(state, *who, target);
}

// Files that need review: kReviewFiles empty files in the music library
// that no entity links, written in one transaction.
constexpr int kReviewFiles = 200;
orvane::base::Error addReviewFiles(Store& store) {
  const Context ctx = Context::Background();
  auto libs = store.libraries().ListLibraries(ctx);
  if (!libs) return libs.error();
  std::string music;
  for (const auto& lib : *libs) {
    if (lib.modeId == "music") music = lib.id;
  }
  if (music.empty()) return orvane::base::errorf("the catalogue has no music library");
  auto tx = store.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto added = tx->Exec(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO files(id,library_id,uri,path,size,extension,scan_status) "
      "SELECT 'review-'||i, ?, 'file:///media/music/Needs Review/'||printf('%03d',i)||'.mp3', "
      "'/media/music/Needs Review/'||printf('%03d',i)||'.mp3', 0, 'mp3', 'scanned' FROM n",
      {kReviewFiles, music});
  if (!added) return added.error();
  return tx->Commit();
}

// Lyrics on a tenth of the tracks (and on the sampled track), as a scan of
// tagged files stores them: one synced row per track, linked to the track's
// file, written in one transaction. Answers how many rows were added.
constexpr std::string_view kBenchLyrics =
    "[00:00.00]Morning light across the water\n[00:04.20]Every window turning gold\n"
    "[00:08.40]I keep the names of all the rivers\n[00:12.60]In the pockets of my coat\n"
    "[00:16.80]\n[00:18.00]And the city hums its long refrain\n[00:22.20]Underneath the falling "
    "rain\n"
    "[00:26.40]Hold the line, hold the line\n[00:30.60]We are almost home again\n"
    "[00:34.80]Morning light across the water\n[00:39.00]Every window turning gold\n"
    "[00:43.20]Hold the line, hold the line\n[00:47.40]Until the story has been told\n";
orvane::base::Result<int64_t> addLyrics(Store& store, const std::string& sampleTrack) {
  const Context ctx = Context::Background();
  auto hold = store.HoldWriter();
  auto tx = store.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto added = tx->Exec(
      ctx,
      "INSERT INTO lyrics(id,entity_id,file_id,provider,is_synced,offset_ms,lrc_text,hash) "
      "SELECT 'bench-lyric-'||e.id, e.id, "
      "(SELECT fe.file_id FROM file_entities fe WHERE fe.entity_id=e.id LIMIT 1), "
      "'embedded', 1, 0, ?1, 'bench' FROM entities e "
      "WHERE e.type='music.track' AND (e.rowid % 10 = 0 OR e.id = ?2)",
      {std::string(kBenchLyrics), sampleTrack});
  if (!added) return added.error();
  if (auto err = tx->Commit()) return err;
  return added->rowsAffected;
}

// A track without lyrics that is linked to a file, for the comparison case.
orvane::base::Result<std::string> trackWithoutLyrics(Store& store) {
  std::string id;
  auto err = store.DB().QueryRow(
      Context::Background(),
      "SELECT e.id FROM entities e WHERE e.type='music.track' AND e.rowid % 10 = 5 "
      "AND EXISTS (SELECT 1 FROM file_entities fe WHERE fe.entity_id=e.id) "
      "AND NOT EXISTS (SELECT 1 FROM lyrics l WHERE l.entity_id=e.id) LIMIT 1",
      {}, [&](const orvane::base::sqlite::Row& row) {
        id = row.Text(0);
        return orvane::base::Error();
      });
  if (err) return err;
  return id;
}

// The X-Total-Count of a list answer, -1 when it fails.
int64_t listTotal(const std::string& target) {
  ResponseRecorder w;
  auto r = MakeRequest("GET", target);
  r.ctx = bench.console;
  bench.routes->router().Serve(w, r);
  if (w.code() != 200) return -1;
  return std::atoll(w.sent().Get("X-Total-Count").c_str());
}

// The member's snapshot, cut after ORVANE_BENCH_SNAPSHOT_LIMIT seconds
// (default 300): the member's read asks the library scope of every item.
void BM_MemberSnapshot(benchmark::State& state) {
  const char* env = std::getenv("ORVANE_BENCH_SNAPSHOT_LIMIT");
  const int limit = env != nullptr && *env != '\0' ? std::atoi(env) : 300;
  std::vector<double> mbps;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto bounded = orvane::base::WithTimeout(bench.member, std::chrono::seconds(limit));
    Answer a = serve(bounded.ctx, "/api/hydrate");
    bounded.cancel();
    if (a.ms < 0 || a.ms >= limit * 1000.0) {
      state.SkipWithError(a.ms < 0 ? a.failure.c_str()
                                   : ("did not finish within " + std::to_string(limit) + " s (" +
                                      std::to_string(a.bytes / 1000000) + " MB written)")
                                         .c_str());
      return;
    }
    state.SetIterationTime(a.ms / 1000);
    mbps.push_back(static_cast<double>(a.bytes) / 1e6 / (a.ms / 1000));
    bytes += a.bytes;
  }
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s_median"] = Percentile(mbps, 0.5);
  state.counters["MB_per_snapshot"] = static_cast<double>(bytes) / 1e6 / state.iterations();
}

// Times how long each attempt to take the writer lock waits, until stop.
class LockProbe {
 public:
  explicit LockProbe(Store& store)
      : thread_([this, &store] {
          while (!stop_.load()) {
            const auto start = Clock::now();
            { auto hold = store.HoldWriter(); }
            waits_.push_back(millis(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  std::vector<double> finish() {
    stop_ = true;
    thread_.join();
    return std::move(waits_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> waits_;  // written by thread_ until it is joined
  std::thread thread_;
};

// Progress writes of a player every 50 ms, each timed, until stop.
class ProgressProbe {
 public:
  ProgressProbe(Store& store, std::string entityId)
      : thread_([this, &store, entityId = std::move(entityId)] {
          const Context ctx = Context::Background();
          for (int k = 0; !stop_.load(); ++k) {
            orvane::core::PlaybackProgress report{.entityId = entityId,
                                                  .profileId = "default",
                                                  .positionSec = 30.0 + k,
                                                  .durationSec = 7200};
            const auto start = Clock::now();
            if (auto stored = store.playState().UpsertProgress(ctx, report); !stored) {
              failure_ = stored.error().message();
              return;
            }
            waits_.push_back(millis(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  // The latencies, or an empty list with failure set.
  std::vector<double> finish(std::string* failure) {
    stop_ = true;
    thread_.join();
    *failure = failure_;
    return std::move(waits_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> waits_;
  std::string failure_;
  std::thread thread_;
};

// quiet: the lock probe alone; else the progress writer runs too (each of
// its commits moves the write generation, so the call loads again under
// the lock).
void BM_ReconcileUnchanged(benchmark::State& state, bool withWrites, std::string progressEntity) {
  const Context ctx = Context::Background();
  // The first call may still write (sets of a catalogue never reconciled);
  // the iterations then find nothing changed.
  if (auto first = orvane::graph::VersionSets(*bench.store).ReconcileMusicVersionSets(ctx);
      !first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  std::vector<double> calls, holds, writes;
  orvane::graph::VersionSetReconcileCounts counts;
  for (auto _ : state) {
    const uint64_t before = bench.store->WriteGeneration();
    LockProbe probe(*bench.store);
    std::unique_ptr<ProgressProbe> progress;
    if (withWrites) progress = std::make_unique<ProgressProbe>(*bench.store, progressEntity);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const auto start = Clock::now();
    auto reconciled = orvane::graph::VersionSets(*bench.store).ReconcileMusicVersionSets(ctx);
    const double ms = millis(Clock::now() - start);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::vector<double> waits = probe.finish();
    std::string failure;
    if (progress) {
      std::vector<double> w = progress->finish(&failure);
      writes.insert(writes.end(), w.begin(), w.end());
    }
    if (!reconciled || !failure.empty()) {
      state.SkipWithError(!reconciled ? reconciled.error().message().c_str() : failure.c_str());
      return;
    }
    if (!withWrites && bench.store->WriteGeneration() != before) {
      state.SkipWithError("an unchanged catalogue was written");
      return;
    }
    counts = *reconciled;
    state.SetIterationTime(ms / 1000);
    calls.push_back(ms);
    holds.push_back(Percentile(waits, 1.0));
  }
  state.counters["call_median_ms"] = Percentile(calls, 0.5);
  state.counters["call_max_ms"] = Percentile(calls, 1.0);
  state.counters["lock_hold_median_ms"] = Percentile(holds, 0.5);
  state.counters["lock_hold_max_ms"] = Percentile(holds, 1.0);
  if (withWrites) {
    state.counters["progress_write_p99_ms"] = Percentile(writes, 0.99);
    state.counters["progress_write_max_ms"] = Percentile(writes, 1.0);
  }
  state.counters["album_sets"] = static_cast<double>(counts.albumSets);
  state.counters["track_sets"] = static_cast<double>(counts.trackSets);
}

struct ScanCase {
  std::string name;
  std::string target;
  bool list = false;
};

void BM_ReadsDuringScan(benchmark::State& state, std::vector<ScanCase> cases) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    std::map<std::string, std::vector<double>> idle, busy;
    std::string failure;
    auto round = [&](std::map<std::string, std::vector<double>>& into) {
      for (const ScanCase& c : cases) {
        Answer a = serve(bench.console, c.target);
        if (a.ms < 0) {
          failure = a.failure;
          return false;
        }
        into[c.name].push_back(a.ms);
      }
      return true;
    };
    if (auto err = orvane::bench::RunPaced(kScanOps, kIdlePace, [&](int) { return round(idle); })) {
      state.SkipWithError(failure.empty() ? err.message().c_str() : failure.c_str());
      return;
    }
    const auto scanStart = Clock::now();
    int ran = 0;
    if (auto err = orvane::bench::RunDuringScan(
            *bench.store, ctx,
            {.libraryId = bench.filmLibraryId,
             .pathPrefix = "/media/films/Scan Bench/",
             .files = 20'000},
            kScanOps, [&](int) { return round(busy); }, &ran)) {
      state.SkipWithError(failure.empty() ? err.message().c_str() : failure.c_str());
      return;
    }
    state.SetIterationTime(millis(Clock::now() - scanStart) / 1000);
    std::vector<double> detailIdle, detailBusy, listIdle, listBusy;
    std::printf("\nreads during a 20,000-file scan (%d of %d rounds ran during it)\n", ran,
                kScanOps);
    std::printf("%-34s %10s %10s %10s %10s %7s\n", "case", "idle p50", "idle p99", "scan p50",
                "scan p99", "ratio");
    for (const ScanCase& c : cases) {
      const auto& i = idle[c.name];
      const auto& b = busy[c.name];
      const double ip99 = Percentile(i, 0.99), bp99 = Percentile(b, 0.99);
      std::printf("%-34s %8.3fms %8.3fms %8.3fms %8.3fms %6.2fx\n", c.name.c_str(),
                  Percentile(i, 0.5), ip99, Percentile(b, 0.5), bp99, ip99 > 0 ? bp99 / ip99 : 0);
      auto& toIdle = c.list ? listIdle : detailIdle;
      auto& toBusy = c.list ? listBusy : detailBusy;
      toIdle.insert(toIdle.end(), i.begin(), i.end());
      toBusy.insert(toBusy.end(), b.begin(), b.end());
    }
    const double di = Percentile(detailIdle, 0.99), db = Percentile(detailBusy, 0.99);
    const double li = Percentile(listIdle, 0.99), lb = Percentile(listBusy, 0.99);
    state.counters["detail_p99_idle_ms"] = di;
    state.counters["detail_p99_scan_ms"] = db;
    state.counters["detail_p99_ratio"] = di > 0 ? db / di : 0;
    state.counters["list_p99_idle_ms"] = li;
    state.counters["list_p99_scan_ms"] = lb;
    state.counters["list_p99_ratio"] = li > 0 ? lb / li : 0;
    state.counters["rounds_during_scan"] = ran;
  }
}

// --- the artist discography ---

// Catalogue artists given a discography in the MusicBrainz index the bench
// writes: kDiscographyGroups release groups each, a third of them with a
// second release (without a country, so the first stays the chosen one).
// The first artist is the warm case's, the second the cold case's; the
// rest only fill the index.
constexpr int kDiscographyArtists = 5;
constexpr int kDiscographyGroups = 100;
// Of each artist's albums in the catalogue, this many at most carry the
// identifier of one of its release groups (the even ones the group's, the
// odd ones its chosen release's), so that the answer marks them owned.
constexpr int kOwnedAlbums = 12;
// An artist qualifies with at least this many albums.
constexpr int kMinArtistAlbums = 8;

struct DiscographyArtist {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> albums;  // id, title; at most kOwnedAlbums
};

std::string groupMBID(int artist, int group) {
  return orvane::mbds::testing::TestMBID(2, artist * 1000 + group);
}
std::string releaseMBID(int artist, int group, int which) {
  return orvane::mbds::testing::TestMBID(3, (artist * 1000 + group) * 2 + which);
}

// The first kDiscographyArtists artists of the catalogue, in generation
// order after artist 0 (the one credited on the most tracks), that have
// kMinArtistAlbums albums or more and a name without a slash.
orvane::base::Result<std::vector<DiscographyArtist>> pickDiscographyArtists(
    Store& store, const orvane::bench::CatalogGenOptions& options) {
  const Context ctx = Context::Background();
  const int64_t artists = orvane::bench::BenchCatalogShape(options).artists;
  std::vector<DiscographyArtist> out;
  for (int64_t i = 1; i < artists && static_cast<int>(out.size()) < kDiscographyArtists; ++i) {
    DiscographyArtist a{.id = orvane::bench::BenchEntityID(options, "music.artist", i)};
    int64_t albums = 0;
    auto err = store.DB().QueryRow(
        ctx,
        "SELECT e.canonical_name, (SELECT COUNT(*) FROM relationships r WHERE "
        "r.to_entity_id=e.id AND r.rel_type='music.by' AND r.role='album_artist') "
        "FROM entities e WHERE e.id=? AND e.type='music.artist'",
        {a.id}, [&](const orvane::base::sqlite::Row& row) {
          a.name = row.Text(0);
          albums = row.Int(1);
          return orvane::base::Error();
        });
    if (err && orvane::base::Is(err, orvane::base::sqlite::kErrNoRows)) continue;
    if (err) return err;
    if (albums < kMinArtistAlbums || a.name.find('/') != std::string::npos) continue;
    err = store.DB().Query(
        ctx,
        "SELECT a.id, a.canonical_name FROM relationships r JOIN entities a ON "
        "a.id=r.from_entity_id WHERE r.to_entity_id=? AND r.rel_type='music.by' AND "
        "r.role='album_artist' ORDER BY a.id LIMIT ?",
        {a.id, int64_t{kOwnedAlbums}}, [&](const orvane::base::sqlite::Row& row) {
          a.albums.emplace_back(row.Text(0), row.Text(1));
          return orvane::base::Error();
        });
    if (err) return err;
    out.push_back(std::move(a));
  }
  if (static_cast<int>(out.size()) < kDiscographyArtists) {
    return orvane::base::errorf("the catalogue has {} artists of {} albums or more, need {}",
                                out.size(), kMinArtistAlbums, kDiscographyArtists);
  }
  return out;
}

// The index of the artists' discographies at path. An owned album lends
// its title to the group it is given; the other groups are titled by
// number. Years run over six decades, every 25th group undated.
orvane::base::Error writeDiscographyIndex(const std::string& path,
                                          const std::vector<DiscographyArtist>& artists) {
  namespace mt = orvane::mbds::testing;
  static constexpr std::string_view kTypes[] = {"Album", "Album", "EP", "Single", "Compilation"};
  mt::IndexRows rows;
  for (int a = 0; a < static_cast<int>(artists.size()); ++a) {
    const DiscographyArtist& artist = artists[static_cast<size_t>(a)];
    rows.artists.push_back(
        {.mbid = mt::TestMBID(1, a), .name = artist.name, .sortName = artist.name});
    for (int g = 0; g < kDiscographyGroups; ++g) {
      const int64_t year = g % 25 == 24 ? 0 : 1965 + (g * 7) % 58;
      const std::string title = g < static_cast<int>(artist.albums.size())
                                    ? artist.albums[static_cast<size_t>(g)].second
                                    : fmt::format("Reference Record {:03d}", g);
      rows.releaseGroups.push_back({.mbid = groupMBID(a, g),
                                    .title = title,
                                    .artist = artist.name,
                                    .firstYear = year,
                                    .firstReleaseDate = year ? fmt::format("{}-05-01", year) : "",
                                    .primaryType = std::string(kTypes[g % 5]),
                                    .genres = "rock;pop"});
      for (int r = 0; r < (g % 3 == 0 ? 2 : 1); ++r) {
        rows.releases.push_back({.mbid = releaseMBID(a, g, r),
                                 .rgMBID = groupMBID(a, g),
                                 .title = title,
                                 .artist = artist.name,
                                 .year = year ? year + r : 0,
                                 .country = r == 0 ? "GB" : "",
                                 .trackCount = 10 + g % 5 + r,
                                 .label = "Bench Records",
                                 .catno = fmt::format("BR-{}-{}", a, g * 2 + r)});
      }
    }
  }
  return mt::WriteIndex(path, rows);
}

// Gives the artists' first albums the identifiers of their groups, through
// the catalogue's own write path. Answers how many albums carry one.
orvane::base::Result<int64_t> addDiscographyOwnership(
    Store& store, const std::vector<DiscographyArtist>& artists) {
  int64_t added = 0;
  for (int a = 0; a < static_cast<int>(artists.size()); ++a) {
    const auto& albums = artists[static_cast<size_t>(a)].albums;
    for (int g = 0; g < static_cast<int>(albums.size()); ++g) {
      const bool byGroup = g % 2 == 0;
      orvane::core::ExternalID x{
          .entityId = albums[static_cast<size_t>(g)].first,
          .provider = byGroup ? "musicbrainz.release_group" : "musicbrainz.release",
          .externalId = byGroup ? groupMBID(a, g) : releaseMBID(a, g, 0)};
      if (auto err = store.catalog().AddExternalID(x)) return err;
      ++added;
    }
  }
  return added;
}

std::string discographyTarget(const DiscographyArtist& artist) {
  return "/api/artists/" + orvane::enrich::escapePathSegment(artist.name) + "/discography";
}

// Counts the items of one answer and those marked owned; false after
// reporting a failure.
bool checkDiscography(benchmark::State& state, const Context& who, const std::string& target,
                      int64_t wantOwned) {
  ResponseRecorder w;
  auto r = MakeRequest("GET", target);
  r.ctx = who;
  bench.routes->router().Serve(w, r);
  if (w.code() != 200) {
    state.SkipWithError(
        (target + " answered " + std::to_string(w.code()) + ": " + w.body().substr(0, 200))
            .c_str());
    return false;
  }
  auto count = [&](std::string_view needle) {
    int64_t n = 0;
    for (size_t at = w.body().find(needle); at != std::string::npos;
         at = w.body().find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  };
  const int64_t items = count("\"inLibrary\":");
  const int64_t owned = count("\"inLibrary\":true");
  state.counters["items"] = static_cast<double>(items);
  state.counters["items_in_library"] = static_cast<double>(owned);
  if (items < kDiscographyGroups - kOwnedAlbums || owned != wantOwned) {
    state.SkipWithError(fmt::format("{} items, {} owned; want about {}, {} owned", items, owned,
                                    kDiscographyGroups, wantOwned)
                            .c_str());
    return false;
  }
  return true;
}

// Empties the artist's cached discography once the writes under way are
// done, so that the next request builds it from the index again.
orvane::base::Error clearDiscography(const DiscographyArtist& artist) {
  bench.mutableRoutes->WaitForReferenceCacheWrites();
  return bench.store->settings().ReplaceReferenceCacheItems(
      Context::Background(), orvane::server::routes::kScopeArtistDiscography, artist.name, {});
}

// warm: the first answer is cached (its write waited for) before the timed
// requests, which then read the cache as a user's repeated visits do.
// cold: before every request, outside its time, the cache write of the one
// before is waited for and the artist's cache emptied, so each request
// builds the list from the index and starts the write again.
void BM_Discography(benchmark::State& state, const Context* who, DiscographyArtist artist,
                    bool cold) {
  const std::string target = discographyTarget(artist);
  const auto wantOwned = static_cast<int64_t>(artist.albums.size());
  if (auto err = clearDiscography(artist)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  if (!checkDiscography(state, *who, target, wantOwned)) return;
  bench.mutableRoutes->WaitForReferenceCacheWrites();
  auto cached = bench.store->settings().ReferenceCacheItems(
      Context::Background(), orvane::server::routes::kScopeArtistDiscography, artist.name, 1000);
  if (!cached || cached->size() != kDiscographyGroups) {
    state.SkipWithError("the discography was not cached");
    return;
  }
  std::function<orvane::base::Error()> clear;
  if (cold) clear = [&artist] { return clearDiscography(artist); };
  timeRequests(state, *who, target, clear);
  bench.mutableRoutes->WaitForReferenceCacheWrites();
}

benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b, int iterations) {
  return b->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
}
// The console's cases a fixed count, the member's about kMemberSeconds.
benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b, const std::string& who) {
  if (who == "console") return timed(b, kFastIterations);
  return b->MinTime(kMemberSeconds)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const orvane::bench::CatalogGenOptions options = orvane::bench::CatalogReadOptions();
  const std::string cached = orvane::bench::BenchCatalogPath(options);
  if (!fs::exists(cached)) {
    std::printf(
        "catalog_routes_bench: skipped, no cached catalogue at %s\n"
        "  make it with build/bench/bench_catalog\n",
        cached.c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-catalog-routes-bench-" + orvane::base::NewID());
  auto copy = orvane::bench::CatalogCopy::Open(options, work.string());
  if (!copy) {
    std::fprintf(stderr, "catalog_routes_bench: %s\n", copy.error().message().c_str());
    return 1;
  }
  Store& store = (*copy)->store();
  auto libs = store.libraries().ListLibraries(Context::Background());
  if (!libs) {
    std::fprintf(stderr, "catalog_routes_bench: %s\n", libs.error().message().c_str());
    return 1;
  }
  for (const auto& lib : *libs) {
    if (lib.modeId == "movies") bench.filmLibraryId = lib.id;
  }
  bench.store = &store;
  bench.mutableRoutes = &(*copy)->routes();
  bench.routes = bench.mutableRoutes;
  bench.console = orvane::server::http::WithConsole(Context::Background());
  bench.member =
      orvane::server::http::WithSession(Context::Background(), (*copy)->member().session);
  const orvane::bench::CatalogSamples s = orvane::bench::PickCatalogSamples(options);
  std::printf("catalogue: %s (copy of %s)\n", (*copy)->path().c_str(), cached.c_str());
  auto lyrics = addLyrics(store, s.track);
  if (!lyrics) {
    std::fprintf(stderr, "catalog_routes_bench: lyrics: %s\n", lyrics.error().message().c_str());
    return 1;
  }
  std::printf("lyrics: %lld tracks have synced lyrics\n", static_cast<long long>(*lyrics));
  auto bare = trackWithoutLyrics(store);
  if (!bare) {
    std::fprintf(stderr, "catalog_routes_bench: %s\n", bare.error().message().c_str());
    return 1;
  }

  const std::vector<std::pair<std::string, std::string>> details = {{"album", s.album},
                                                                    {"track", s.track},
                                                                    {"track_without_lyrics", *bare},
                                                                    {"film", s.film},
                                                                    {"episode", s.episode}};
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"album", "/api/entities?type=music.album"},
      {"album/recent", "/api/entities?type=music.album&orderBy=recent"},
      {"track", "/api/entities?type=music.track"},
      {"track/recent", "/api/entities?type=music.track&orderBy=recent"}};
  std::vector<ScanCase> scanCases;
  for (const auto& [who, ctx] : {std::pair<std::string, const Context*>{"console", &bench.console},
                                 std::pair<std::string, const Context*>{"member", &bench.member}}) {
    for (const auto& [kind, id] : details) {
      if (who == "member" && kind == "episode") continue;  // no grant to the series
      timed(benchmark::RegisterBenchmark(("BM_Detail/" + kind + "/" + who).c_str(), BM_Get, ctx,
                                         "/api/entities/" + id),
            who);
      if (who == "console") scanCases.push_back({"detail " + kind, "/api/entities/" + id, false});
    }
    for (const auto& [kind, target] : lists) {
      timed(benchmark::RegisterBenchmark(("BM_List/" + kind + "/" + who).c_str(), BM_Get, ctx,
                                         target),
            who);
      if (who == "console") scanCases.push_back({"list " + kind, target, true});
    }
  }

  if (auto err = addReviewFiles(store)) {
    std::fprintf(stderr, "catalog_routes_bench: %s\n", err.message().c_str());
    return 1;
  }
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"scans", "/api/scans"},
           {"import_queue", "/api/import-queue"},
           {"unmatched_limit1", "/api/unmatched?limit=1"}}) {
    timed(benchmark::RegisterBenchmark(("BM_Activity/" + name + "/console").c_str(), BM_Get,
                                       &bench.console, target),
          kFastIterations);
  }

  auto discographyArtists = pickDiscographyArtists(store, options);
  if (!discographyArtists) {
    std::fprintf(stderr, "catalog_routes_bench: discography artists: %s\n",
                 discographyArtists.error().message().c_str());
    return 1;
  }
  const std::string mbIndex = (work / "musicbrainz.db").string();
  if (auto err = writeDiscographyIndex(mbIndex, *discographyArtists)) {
    std::fprintf(stderr, "catalog_routes_bench: musicbrainz index: %s\n", err.message().c_str());
    return 1;
  }
  {
    std::unique_ptr<orvane::server::maintenance::MusicBrainzDataset> mb =
        orvane::server::maintenance::OpenMusicBrainzDataset(mbIndex,
                                                            (work / "musicbrainz").string());
    if (!mb->Ready()) {
      std::fprintf(stderr, "catalog_routes_bench: musicbrainz index %s: %s\n", mbIndex.c_str(),
                   mb->Status().state.c_str());
      return 1;
    }
    bench.mutableRoutes->SetMusicBrainz(std::move(mb));
  }
  auto owned = addDiscographyOwnership(store, *discographyArtists);
  if (!owned) {
    std::fprintf(stderr, "catalog_routes_bench: %s\n", owned.error().message().c_str());
    return 1;
  }
  std::printf(
      "discography: %d artists of %d release groups in the index, %lld albums owned; "
      "warm \"%s\", cold \"%s\"\n",
      kDiscographyArtists, kDiscographyGroups, static_cast<long long>(*owned),
      (*discographyArtists)[0].name.c_str(), (*discographyArtists)[1].name.c_str());
  for (const auto& [who, ctx] : {std::pair<std::string, const Context*>{"console", &bench.console},
                                 std::pair<std::string, const Context*>{"member", &bench.member}}) {
    for (const bool cold : {false, true}) {
      timed(benchmark::RegisterBenchmark(
                ("BM_Discography/" + std::string(cold ? "cold" : "warm") + "/" + who).c_str(),
                BM_Discography, ctx, (*discographyArtists)[cold ? 1 : 0], cold),
            kFastIterations);
    }
  }

  const int64_t albums = listTotal("/api/entities?type=music.album&limit=1");
  const int64_t perPage = std::max<int64_t>(1, albums / 2500);
  const int64_t albumOffset = std::max<int64_t>(0, std::min(2499 * perPage, albums - perPage));
  std::printf("album list: %lld albums, page 2,500 at %lld per page is offset %lld\n",
              static_cast<long long>(albums), static_cast<long long>(perPage),
              static_cast<long long>(albumOffset));
  timed(benchmark::RegisterBenchmark("BM_Noted/big_label_detail/console", BM_Get, &bench.console,
                                     "/api/entities/" + s.landmarks.bigLabelId),
        kNotedIterations);
  timed(benchmark::RegisterBenchmark(
            "BM_Noted/album_page_2500/console", BM_Get, &bench.console,
            "/api/entities?type=music.album&limit=" + std::to_string(perPage) +
                "&offset=" + std::to_string(albumOffset)),
        kNotedIterations);
  timed(benchmark::RegisterBenchmark("BM_Noted/track_page_2500/console", BM_Get, &bench.console,
                                     "/api/entities?type=music.track&limit=100&offset=249900"),
        kNotedIterations);
  timed(benchmark::RegisterBenchmark("BM_MemberSnapshot", BM_MemberSnapshot), kSnapshotIterations);
  timed(benchmark::RegisterBenchmark("BM_ReconcileUnchanged/quiet", BM_ReconcileUnchanged, false,
                                     s.film),
        kReconcileIterations);
  timed(benchmark::RegisterBenchmark("BM_ReconcileUnchanged/with_progress_writes",
                                     BM_ReconcileUnchanged, true, s.film),
        kReconcileIterations);
  timed(benchmark::RegisterBenchmark("BM_ReadsDuringScan", BM_ReadsDuringScan, scanCases), 1);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orvane::bench::PrintWriterLock((*copy)->store());
  copy->reset();
  return 0;
}
