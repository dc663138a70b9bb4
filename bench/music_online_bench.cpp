// The online stage of a running Server over the 2,000-track library of
// music_import_bench (music_import_run.h: 20 artists, 200 albums) against
// loopback stand-ins of MusicBrainz with the Cover Art Archive
// (FakeMusicBrainz, every album known) and of ListenBrainz, the Wikimedia
// services answering nothing. Every bucket spaces its requests by 1 ms (the
// Server's test seam).
//
// The library is imported once into a template catalogue. Each run takes a
// fresh copy, queues one online job for every album and artist (the local
// queue cleared, so that only these jobs run) and times a Server with
// import workers (whose start starts the online workers) from its start
// until the online queue has no pending or running job, or only jobs
// waiting for a later retry (what the stand-ins refused). Alternating with
// those runs, the floor: the MusicBrainz and ListenBrainz providers asked
// about the same entities' inputs directly by as many threads as the Server
// has online workers, through buckets of the same spacing and the same
// fakes, nothing written. Medians of 3 of each.
//
// Printed per run and as medians beside the goals:
//   - the overhead per request beyond the fakes' time: (run - floor) /
//     MusicBrainz, Cover Art Archive and ListenBrainz requests the run sent
//     (goal <= 1 ms); the MusicBrainz bucket serialises both, so the
//     difference is what the pipeline adds to each request. A run ends when
//     as many online jobs ended as were queued;
//   - requests per album (MusicBrainz, Cover Art Archive and ListenBrainz
//     requests about albums, over the albums);
//   - writer-lock takes per job and hold p99;
//   - the album detail p99 during the run against idle, the two read in
//     turn after each other (goal <= 1.5x).
//
// ORVANE_BENCH_RUNS (default 3), ORVANE_BENCH_IMPORT_WORKERS (default 8)
// and ORVANE_BENCH_ENRICH_ONLINE (online workers, default 8). Working files
// go to the system's temporary folder and are removed at the end; the
// generated library is only read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "catalog_routes.h"
#include "enrich/pacing.h"
#include "enrich/provider.h"
#include "enrich/provider_helpers.h"
#include "enrich/registry.h"
#include "enrich/secure_client.h"
#include "enrich_bench_support.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/store.h"
#include "httpclient/testing/fake_service.h"
#include "music_import_run.h"
#include "musicproviders/listenbrainz_provider.h"
#include "musicproviders/musicbrainz_provider.h"
#include "musicproviders/testing/fake_musicbrainz.h"
#include "paced_reads.h"
#include "scan_load.h"
#include "server/enrich/online_job.h"
#include "server/enrich/rate_buckets.h"
#include "server/enrich_registry.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;
namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::base::Result;
using orvane::bench::Percentile;
using orvane::graph::Store;
using orvane::httpclient::testing::FakeRequest;
using orvane::httpclient::testing::FakeRoute;
using orvane::httpclient::testing::FakeService;
using orvane::musicproviders::testing::FakeAlbum;
using orvane::musicproviders::testing::FakeMusicBrainz;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 2000;
constexpr auto kSpacing = std::chrono::milliseconds(1);
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr auto kReadPace = std::chrono::milliseconds(10);
constexpr int kIdleReads = 200;
constexpr auto kStall = std::chrono::seconds(60);

using orvane::bench::EnvCount;
const int kRuns = static_cast<int>(EnvCount("ORVANE_BENCH_RUNS", 3));
const int64_t kImportWorkers = EnvCount("ORVANE_BENCH_IMPORT_WORKERS", 8);
const int64_t kOnlineWorkers = EnvCount("ORVANE_BENCH_ENRICH_ONLINE", 8);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- the catalogue ---

struct Entity {
  std::string id;
  orvane::enrich::Input input;  // what the floor asks
};

struct Chosen {
  std::vector<Entity> albums;
  std::vector<Entity> artists;
};

Result<Chosen> chooseEntities(Store& store) {
  Chosen out;
  Error err = store.DB().Query(
      Context::Background(),
      "SELECT id, type, canonical_name, COALESCE(json_extract(attrs, '$.title'), ''), "
      "COALESCE(json_extract(attrs, '$.artist'), '') FROM entities "
      "WHERE type IN ('music.album', 'music.artist') ORDER BY id",
      {}, [&](const sql::Row& r) {
        Entity e;
        e.id = r.Text(0);
        e.input.entityId = e.id;
        e.input.modeId = "music";
        e.input.entityType = r.Text(1);
        const bool album = e.input.entityType == "music.album";
        e.input.title = album ? r.Text(3) : r.Text(2);
        if (album) e.input.attrs["artist"] = r.Text(4);
        (album ? out.albums : out.artists).push_back(std::move(e));
        return Error();
      });
  if (err) return err;
  return out;
}

// The albums the stand-in knows: every album of the library, with
// identifiers of its own and one recording per track.
std::vector<FakeAlbum> knownAlbums(const Chosen& chosen) {
  std::vector<FakeAlbum> albums;
  int n = 0;
  for (const Entity& e : chosen.albums) {
    FakeAlbum a;
    a.title = e.input.title;
    a.artist = orvane::enrich::stringAttr(e.input.attrs, "artist");
    const std::string hex = orvane::base::HexLower(orvane::base::Sha256(e.id)).substr(0, 12);
    a.releaseGroupId = "00000000-0000-4000-8000-" + hex;
    a.releaseId = "00000000-0000-4000-8001-" + hex;
    a.artistId = "00000000-0000-4000-8002-" +
                 orvane::base::HexLower(orvane::base::Sha256(a.artist)).substr(0, 12);
    a.tracks.clear();
    for (int t = 1; t <= 10; ++t) {
      char title[16];
      std::snprintf(title, sizeof title, "Track %02d", t);
      char rec[64];
      std::snprintf(rec, sizeof rec, "00000000-0000-4000-8003-%08d%04d", n, t);
      a.tracks.push_back({title, rec, 50});
    }
    ++n;
    albums.push_back(std::move(a));
  }
  return albums;
}

// Clears the provider ledger and the queues and queues one online job for
// every chosen entity.
Error queueJobs(Store& store, const Chosen& chosen) {
  auto hold = store.HoldWriter();
  auto tx = store.DB().Begin(Context::Background());
  if (!tx) return tx.error();
  for (const char* q : {"DELETE FROM enrich_provider_state", "DELETE FROM online_enrich_queue",
                        "DELETE FROM enrich_queue"}) {
    auto r = tx->Exec(Context::Background(), q);
    if (!r) return r.error();
  }
  const std::string payload =
      orvane::server::encodeOnlineEnrichPayload("artwork_bios", "Artwork and bios");
  for (const auto* list : {&chosen.albums, &chosen.artists}) {
    for (const Entity& e : *list) {
      auto queued = orvane::graph::EnrichQueues(store).enqueueOnlineEnrichJobWithStageTx(
          Context::Background(), *tx, e.id, payload, "artwork_bios", "Artwork and bios", false);
      if (!queued) return queued.error();
    }
  }
  return tx->Commit();
}

// --- the services ---

struct Services {
  FakeMusicBrainz musicbrainz;
  FakeService listenbrainz;
  FakeService quiet;

  explicit Services(std::vector<FakeAlbum> albums)
      : musicbrainz(std::move(albums)),
        listenbrainz({{.path = "/1/stats/release-group/",
                       .body = R"({"payload":{"total_listen_count":5000,"total_user_count":40}})",
                       .prefix = true}}),
        quiet({{.path = "/", .body = "{}", .prefix = true}}) {}

  orvane::server::ServiceEndpoints endpoints() const {
    auto e = orvane::server::serviceEndpointsAt(quiet.origin());
    e.musicbrainz = musicbrainz.origin();
    e.coverartarchive = musicbrainz.origin();
    e.listenbrainz = listenbrainz.origin();
    return e;
  }
  void clear() {
    musicbrainz.clearRequests();
    listenbrainz.clearRequests();
    quiet.clearRequests();
  }
  // The requests about albums, and all of the two services the floor asks
  // too (the Wikimedia requests of a run go to quiet, in buckets of their
  // own).
  std::pair<int64_t, int64_t> requests() const {
    int64_t albums = 0, all = 0;
    for (const FakeRequest& r : musicbrainz.requests()) {
      ++all;
      if (r.path.starts_with("/ws/2/release") || r.path.starts_with("/release")) ++albums;
    }
    for (const FakeRequest& r : listenbrainz.requests()) {
      ++all;
      if (r.path.starts_with("/1/stats/release-group/")) ++albums;
    }
    return {albums, all};
  }
};

// --- the runs ---

struct RunFigures {
  bool drained = false;
  int64_t waitingRetry = 0;  // pending jobs whose retry was not yet due at the end
  int64_t completed = 0;
  int64_t failed = 0;
  double seconds = 0;
  double seconds95 = 0;  // until 95 % of the queued jobs ended
  int64_t requests = 0;
  int64_t albumRequests = 0;
  double takesPerJob = 0;
  double holdP99Ms = 0;
  double detailLoadedP99Ms = 0;
  double detailIdleP99Ms = 0;
};

Result<RunFigures> timedRun(orvane::bench::EnrichBenchWorld& world, const std::string& path,
                            const std::string& dir, const std::string& target,
                            const Chosen& chosen, Services& services) {
  auto opened = Store::Open(path);
  if (!opened) return opened.error();
  std::unique_ptr<Store> store = std::move(*opened);
  if (Error err = queueJobs(*store, chosen)) return err;
  const int64_t queued = static_cast<int64_t>(chosen.albums.size() + chosen.artists.size());
  services.clear();
  RunFigures out;
  orvane::bench::CatalogRoutes routes(*store);
  std::atomic<bool> loaded{true};
  std::vector<double> detailLoaded;
  orvane::server::ServerOptions opts;
  opts.ImportWorkers = kImportWorkers;
  opts.EnrichOnlineConcurrency = kOnlineWorkers;
  opts.ArtworkCacheDir = (fs::path(dir) / "artwork").string();
  opts.HomeDir = dir;
  opts.ServicesForTest =
      orvane::server::ServerOptions::TestServices{.endpoints = services.endpoints(),
                                                  .spacing = kSpacing};
  const auto start = Clock::now();
  auto server =
      orvane::server::NewWithOptions(store.get(), &world.modes, &world.resolver, nullptr, "bench",
                                     opts);
  server->maintenance().scheduledTasks().stop();
  std::thread detailReader([&] {
    detailLoaded = orvane::bench::PacedReads(routes, "/api/entities/" + target, kReadPace,
                                             [&] { return loaded.load(); }, "music_online_bench");
  });
  auto lastProgress = start;
  int64_t lastFinished = -1;
  Error pollErr;
  orvane::core::QueueProgress now;
  while (true) {
    auto counts = store->enrichQueues().OnlineEnrichQueueProgress(Context::Background());
    if (!counts) {
      pollErr = counts.error();
      break;
    }
    now = *counts;
    // Done once as many jobs ended as were queued: the run queues jobs of
    // its own (entities it made, retries not yet due) that would keep the
    // queue from emptying.
    if (out.seconds95 == 0 && (now.completed + now.failed) * 20 >= queued * 19) {
      out.seconds95 = seconds(Clock::now() - start);
    }
    // Or once every job left waits for a later retry (an answer the stand-in
    // refused): the run has nothing more to do until then.
    if (now.completed + now.failed >= queued || (now.running == 0 && now.state == "scheduled")) {
      out.drained = true;
      out.waitingRetry = now.pending;
      break;
    }
    const auto t = Clock::now();
    if (now.completed + now.failed != lastFinished) {
      lastFinished = now.completed + now.failed;
      lastProgress = t;
    } else if (t - lastProgress >= kStall) {
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  out.seconds = seconds(Clock::now() - start);
  const orvane::graph::WriterLockStats lock = store->writerLockStats();
  loaded = false;
  detailReader.join();
  int idleLeft = kIdleReads;
  const std::vector<double> detailIdle = orvane::bench::PacedReads(
      routes, "/api/entities/" + target, kReadPace, [&] { return idleLeft-- > 0; },
      "music_online_bench");
  server->Shutdown();
  server.reset();
  if (pollErr) return pollErr;
  out.completed = now.completed;
  out.failed = now.failed;
  std::tie(out.albumRequests, out.requests) = services.requests();
  const double jobs = static_cast<double>(std::max<int64_t>(1, out.completed + out.failed));
  out.takesPerJob = static_cast<double>(lock.takes) / jobs;
  out.holdP99Ms = millis(lock.holdP99);
  out.detailLoadedP99Ms = Percentile(detailLoaded, 0.99);
  out.detailIdleP99Ms = Percentile(detailIdle, 0.99);
  if (Error err = store->Close()) return err;
  return out;
}

// The floor: the two providers asked directly about the chosen inputs by
// kOnlineWorkers threads through buckets of the same spacing, nothing
// written. Answers its seconds.
double floorRun(const Chosen& chosen, Services& services) {
  // One client for both stand-ins (plain HTTP on loopback).
  auto client = services.listenbrainz.client(
      orvane::enrich::SecureClientOptions(std::chrono::seconds(15),
                                          orvane::enrich::SameHostRedirectPolicy));
  const auto endpoints = services.endpoints();
  orvane::enrich::Registry registry;
  registry.Register(orvane::musicproviders::NewMusicBrainzProvider(
      {[&](orvane::enrich::mbProvider& p) {
        p.httpClient = client;
        p.mbBase = endpoints.musicbrainz + "/ws/2";
        p.caaBase = endpoints.coverartarchive;
      }}));
  registry.Register(orvane::musicproviders::NewListenBrainzProvider(
      {[&](orvane::musicproviders::listenBrainzProvider& p) {
        p.httpClient = client;
        p.baseURL = endpoints.listenbrainz;
      }}));
  orvane::server::ProviderLimiters limiters;
  limiters.setSpacingOverride(kSpacing);
  std::vector<const orvane::enrich::Input*> inputs;
  for (const auto* list : {&chosen.albums, &chosen.artists}) {
    for (const Entity& e : *list) inputs.push_back(&e.input);
  }
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int64_t w = 0; w < kOnlineWorkers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < inputs.size(); i = next++) {
        for (const auto& p : registry.Providers("music")) {
          if (const auto* f = orvane::enrich::CapabilityOf<orvane::enrich::InputFilter>(*p);
              f != nullptr && !f->WantsInput(*inputs[i])) {
            continue;
          }
          const Context ctx = orvane::enrich::WithRequestPacer(
              Context::Background(),
              limiters.pacerFor(p.get(), std::make_shared<orvane::server::PaceRecord>()));
          (void)p->Enrich(ctx, *inputs[i]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  auto inputs = orvane::bench::FindMusicImportInputs(kTracks);
  if (!inputs) {
    std::printf("music_online_bench: skipped: %s\n", inputs.error().message().c_str());
    return 0;
  }
  const fs::path work =
      fs::temp_directory_path() / ("orvane-music-online-bench-" + orvane::base::NewID());
  const fs::path templ = work / "template" / "library.db";
  fs::create_directories(templ.parent_path());
  orvane::bench::EnrichBenchWorld world;
  Chosen chosen;
  {
    auto store = Store::Open(templ.string());
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
      return 1;
    }
    const Context bg = Context::Background();
    auto files = orvane::bench::RegisterMusicFolder(bg, **store, inputs->library);
    if (!files) {
      std::fprintf(stderr, "register: %s\n", files.error().message().c_str());
      return 1;
    }
    auto counts = orvane::bench::RunImportWorkers(
        bg, **store, world.resolver,
        {.workers = 32,
         .ffprobe = inputs->ffprobe,
         .scratchDir = (templ.parent_path() / "scratch").string()});
    if (!counts) {
      std::fprintf(stderr, "import: %s\n", counts.error().message().c_str());
      return 1;
    }
    auto picked = chooseEntities(**store);
    if (!picked || picked->albums.empty()) {
      std::fprintf(stderr, "choose: %s\n",
                   picked ? "no album" : picked.error().message().c_str());
      return 1;
    }
    chosen = std::move(*picked);
    (void)(*store)->Close();
  }
  std::printf("music_online_bench: %zu albums and %zu artists of %d tracks, %lld online workers, "
              "spacing %lld ms\n",
              chosen.albums.size(), chosen.artists.size(), kTracks,
              static_cast<long long>(kOnlineWorkers), static_cast<long long>(kSpacing.count()));
  const std::string target = chosen.albums.front().id;
  Services services(knownAlbums(chosen));

  std::vector<double> overhead, perAlbum, takes, hold, detailRatio, floors;
  for (int run = 1; run <= kRuns; ++run) {
    services.clear();
    const double floor = floorRun(chosen, services);
    const int64_t floorRequests = services.requests().second;
    floors.push_back(floor);
    const fs::path dir = work / ("run-" + std::to_string(run));
    if (Error err = orvane::bench::CopyDatabaseFiles(templ, dir / "library.db")) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    auto figures = timedRun(world, (dir / "library.db").string(), dir.string(), target, chosen,
                            services);
    if (!figures) {
      std::fprintf(stderr, "run: %s\n", figures.error().message().c_str());
      return 1;
    }
    const RunFigures& f = *figures;
    const double over =
        (f.seconds - floor) * 1000.0 / static_cast<double>(std::max<int64_t>(1, f.requests));
    const double albumRate = static_cast<double>(f.albumRequests) /
                             static_cast<double>(std::max<std::size_t>(1, chosen.albums.size()));
    const double ratio = f.detailLoadedP99Ms / std::max(f.detailIdleP99Ms, 1e-9);
    std::printf(
        "run %d: %s, %lld completed %lld failed %lld waiting for a retry in %.2f s (95 %% in "
        "%.2f s), %lld requests "
        "(floor %.2f s, %lld requests); overhead %.3f ms/request; %.2f requests/album; "
        "takes/job %.2f, hold p99 %.1f ms; album detail p99 loaded %.2f ms, idle %.2f ms "
        "(%.2fx)\n",
        run, f.drained ? "drained" : "NOT drained", static_cast<long long>(f.completed),
        static_cast<long long>(f.failed), static_cast<long long>(f.waitingRetry), f.seconds,
        f.seconds95,
        static_cast<long long>(f.requests), floor,
        static_cast<long long>(floorRequests), over, albumRate, f.takesPerJob, f.holdP99Ms,
        f.detailLoadedP99Ms, f.detailIdleP99Ms, ratio);
    std::fflush(stdout);
    overhead.push_back(over);
    perAlbum.push_back(albumRate);
    takes.push_back(f.takesPerJob);
    hold.push_back(f.holdP99Ms);
    detailRatio.push_back(ratio);
    orvane::bench::RemoveDatabaseFiles((dir / "library.db").string());
    fs::remove_all(dir);
  }
  std::printf(
      "medians of %d: overhead %.3f ms/request (goal <= 1) over a floor of %.2f s; %.2f "
      "requests/album; takes/job %.2f; hold p99 %.1f ms; album detail p99 loaded/idle %.2fx "
      "(goal <= 1.5)\n",
      kRuns, median(overhead), median(floors), median(perAlbum), median(takes), median(hold),
      median(detailRatio));
  fs::remove_all(work);
  return 0;
}
