// The home rails, listening statistics, artist recommendations and
// stations over a catalogue given on the command line (a copy: the
// benchmark writes into it), through their handlers as the route table
// binds them, with the rail cache, its one recompute thread and the
// station pool wired as the Server wires them. The owner is the local
// console; the member the benchmarks' household member (catalog_routes.h:
// the Music and Films libraries, not Series). The requests are the web
// client's: the home rails at limit 18, of every type and of music, and the
// plays page's (limit 200, every item); recent and recommended artists at
// their defaults; the listening statistics of each period the page offers
// (7, 30 and 365 days); the station list and each station's queue.
//
// Preparation: every play event moves by one amount so that the newest is
// now, unless the newest is less than a day old (as after an earlier run:
// the move rewrites every event and its indexes, minutes at the bench
// size), and the events of the last 7 and 30 days are counted.
//
// Then --rounds rounds (default 3), each on a fresh cache and pool; each
// figure is the median of the rounds', beside its goal:
//   - cold: each request's first computation on an empty cache (the
//     request waits for it), <= 1 s; then the station list and each queue
//     before the pool is built (the catalogue's own reads) and after, each
//     <= 1 s. The pool's first build is printed beside them (it runs off
//     the request path);
//   - recompute: after a Bump, each key's recompute on the recompute thread
//     (each task run there is timed), <= 500 ms; the pool's rebuild there
//     is printed beside them;
//   - cached: --clients client threads (default 50) at once, owner and
//     member apart, --requests each (default 40) per route and station
//     queue: median <= 5 ms and p99 <= 20 ms each;
//   - progress: a player's PUT /api/progress reports on a track, paced as a
//     household's (200 at 20 ms), idle and then while another thread Bumps
//     the cache, asks the rail routes and rebuilds the pool back to back:
//     p99 while recomputing < 100 ms, the idle p99 beside it.
//
// Usage: home_rails_bench <catalogue> [--rounds N] [--clients C]
//                         [--requests R] [--part all|cold|recompute|cached|progress]
// (every part but "all" still runs the cold requests, which fill the cache.)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog_routes.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "home_bench_support.h"
#include "progress_report.h"
#include "scan_load.h"
#include "served.h"
#include "server/access/access_policy.h"
#include "server/home/station_pool.h"
#include "server/home/station_table.h"
#include "server/http/http.h"
#include "server/http/session_context.h"
#include "server/kernel/background.h"
#include "server/routes/rail_cache.h"
#include "server/routes/routes_home_rails.h"
#include "server/routes/routes_stations.h"

namespace {
namespace hrb {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::Percentile;
using orvane::bench::verdict;
using orvane::graph::Store;
using orvane::server::http::Request;
using orvane::server::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

// One request the web client sends, and the rail cache keys it reads in
// the order the handler asks them (empty for the stations).
struct Target {
  std::string path;
  std::vector<std::string> keys{};
};

std::vector<Target> railTargets() {
  return {
      {"/api/home/rails?limit=18",
       {"RecentlyPlayed  18 art", "OnThisDayAdded 12 art", "MostPlayed  30 18 art"}},
      {"/api/home/rails?limit=18&mode=music",
       {"RecentlyPlayed music. 18 art", "OnThisDayAdded 12 art", "MostPlayed music. 30 18 art"}},
      {"/api/home/rails?limit=200&all=1",
       {"RecentlyPlayed  200 all", "OnThisDayAdded 12 all", "MostPlayed  30 200 all"}},
      {"/api/home/recent-artists", {"RecentlyPlayedArtists 18"}},
      {"/api/home/listening?days=7", {"ListeningStats 7 8"}},
      {"/api/home/listening?days=30", {"ListeningStats 30 8"}},
      {"/api/home/listening?days=365", {"ListeningStats 365 8"}},
      {"/api/home/recommended-artists", {"RecommendedArtists 12"}},
  };
}

std::vector<Target> stationTargets() {
  std::vector<Target> out{{"/api/stations"}};
  for (const auto& def : orvane::server::home::kStations) {
    out.push_back({fmt::format("/api/stations/{}/queue", def.id)});
  }
  return out;
}

// The home rail and station routes over store as the Server wires them:
// the rail cache posts its recomputes to one SerialTasks thread, where the
// station pool is built too; every task run there is timed.
class Home {
 public:
  explicit Home(Store& store)
      : access_(&store, [] {}),
        rails_([this](std::function<void()> task) { post(std::move(task)); }),
        pool_(store),
        homeRails_({.store = &store,
                    .access = &access_,
                    .rails = &rails_,
                    .background = [] { return Context::Background(); }}),
        stations_({.store = &store, .access = &access_, .pool = &pool_}) {
    using orvane::server::routes::HomeRailRoutes;
    using orvane::server::routes::StationRoutes;
    (void)router_.Handle("GET /api/home/rails",
                         orvane::bench::Bound(homeRails_, &HomeRailRoutes::homeRails));
    (void)router_.Handle("GET /api/home/recent-artists",
                         orvane::bench::Bound(homeRails_, &HomeRailRoutes::recentArtists));
    (void)router_.Handle("GET /api/home/listening",
                         orvane::bench::Bound(homeRails_, &HomeRailRoutes::listeningStats));
    (void)router_.Handle("GET /api/home/recommended-artists",
                         orvane::bench::Bound(homeRails_, &HomeRailRoutes::recommendedArtists));
    (void)router_.Handle("GET /api/stations",
                         orvane::bench::Bound(stations_, &StationRoutes::listStations));
    (void)router_.Handle("GET /api/stations/{id}/queue",
                         orvane::bench::Bound(stations_, &StationRoutes::stationQueue));
    recomputes_.Start(Context::Background());
  }
  ~Home() { recomputes_.Stop(); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // One GET as who: its time, or -1 after printing an answer other than
  // 200; bytes, when given, gets the answer's size.
  double get(const Context& who, const std::string& target, std::size_t* bytes = nullptr) const {
    return orvane::bench::TimedGet(router_, who, target, bytes);
  }

  orvane::server::routes::RailCache& rails() { return rails_; }
  orvane::server::home::StationPool& pool() { return pool_; }

  // Queues a pool build on the recompute thread, as the Server does after
  // a music import; its time goes to poolBuilds.
  void postPoolBuild() {
    recomputes_.Post([this] {
      const auto start = Clock::now();
      Error err = pool_.Build(Context::Background());
      const double ms = millis(Clock::now() - start);
      if (err) std::fprintf(stderr, "station pool build: %s\n", err.message().c_str());
      std::lock_guard<std::mutex> lock(mu_);
      poolBuilds_.push_back(ms);
    });
  }
  // Returns once every task posted before it ran.
  void drain() {
    std::promise<void> done;
    recomputes_.Post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // The times of the rail cache's tasks run since the last call, in order.
  std::vector<double> takeTasks() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(tasks_, {});
  }
  std::vector<double> takePoolBuilds() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(poolBuilds_, {});
  }

 private:
  void post(std::function<void()> task) {
    recomputes_.Post([this, task = std::move(task)] {
      const auto start = Clock::now();
      task();
      const double ms = millis(Clock::now() - start);
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(ms);
    });
  }

  orvane::server::access::AccessControl access_;
  // Declared before the cache, whose tasks it runs; stopped first.
  orvane::server::SerialTasks recomputes_;
  orvane::server::routes::RailCache rails_;
  orvane::server::home::StationPool pool_;
  orvane::server::routes::HomeRailRoutes homeRails_;
  orvane::server::routes::StationRoutes stations_;
  orvane::server::http::Router router_;
  std::mutex mu_;
  std::vector<double> tasks_;       // guarded by mu_
  std::vector<double> poolBuilds_;  // guarded by mu_
};

using Figures = orvane::bench::RoundFigures;

// --- preparation ---

int64_t intOf(Store& store, const std::string& query) {
  return orvane::bench::CountOf(store, Context::Background(), query);
}

// --- the parts of one round ---

struct Callers {
  Context owner;
  Context member;
};

// Each request's first answer on the fresh cache; the stations before the
// pool is built and after. False after a failed request.
bool coldPart(Home& home, const Callers& who, Figures& cold, Figures& bytes, Figures& build) {
  std::size_t size = 0;
  for (const Target& t : railTargets()) {
    const double ms = home.get(who.owner, t.path, &size);
    if (ms < 0) return false;
    cold.add(t.path, ms);
    bytes.add(t.path, static_cast<double>(size));
  }
  for (const bool ready : {false, true}) {
    if (ready) {
      const auto start = Clock::now();
      if (Error err = home.pool().Build(Context::Background())) {
        std::fprintf(stderr, "station pool build: %s\n", err.message().c_str());
        return false;
      }
      build.add("station pool first build", millis(Clock::now() - start));
    }
    for (const Target& t : stationTargets()) {
      const double ms = home.get(who.owner, t.path, &size);
      if (ms < 0) return false;
      const std::string label = fmt::format("{} ({})", t.path, ready ? "pool" : "catalogue reads");
      cold.add(label, ms);
      bytes.add(label, static_cast<double>(size));
    }
  }
  return true;
}

// After a Bump before each rail request, the recompute of each key it
// asks, timed on the recompute thread; then one pool rebuild there.
bool recomputePart(Home& home, const Callers& who, Figures& recompute, Figures& build) {
  for (const Target& t : railTargets()) {
    (void)home.takeTasks();
    home.rails().Bump();
    if (home.get(who.owner, t.path) < 0) return false;
    home.drain();
    const std::vector<double> tasks = home.takeTasks();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::string key =
          tasks.size() == t.keys.size() ? t.keys[i] : fmt::format("{} task {}", t.path, i + 1);
      recompute.add(key, tasks[i]);
    }
  }
  home.postPoolBuild();
  home.drain();
  for (double ms : home.takePoolBuilds()) build.add("station pool rebuild (recompute thread)", ms);
  return true;
}

// clients threads at once, each asking target requests times as who: every
// request's time, or empty after a failed request.
std::vector<double> concurrentGets(const Home& home, const Context& who, const std::string& target,
                                   int clients, int requests) {
  return orvane::bench::ConcurrentTimes(clients, requests,
                                        [&](int, int) { return home.get(who, target); });
}

bool cachedPart(Home& home, const Callers& who, int clients, int requests, Figures& med,
                Figures& p99) {
  std::vector<Target> targets = railTargets();
  for (Target& t : stationTargets()) targets.push_back(std::move(t));
  for (const bool member : {false, true}) {
    const Context& ctx = member ? who.member : who.owner;
    for (const Target& t : targets) {
      if (home.get(ctx, t.path) < 0) return false;  // a member's first scoping
      const std::vector<double> ms = concurrentGets(home, ctx, t.path, clients, requests);
      if (ms.empty()) return false;
      const std::string label = fmt::format("{} {}", member ? "member" : "owner", t.path);
      med.add(label, median(ms));
      p99.add(label, Percentile(ms, 0.99));
    }
  }
  return true;
}

// Paced reports on entityId, idle and then while another thread keeps the
// recompute thread busy: the p99 of each.
bool progressPart(Home& home, orvane::bench::ProgressService& progress, const Callers& who,
                  const std::string& entityId, Figures& figures) {
  const std::function<bool()> recomputing = [&] {
    home.rails().Bump();
    bool ok = true;
    for (const Target& t : railTargets()) {
      if (home.get(who.owner, t.path) < 0) ok = false;
    }
    home.postPoolBuild();
    home.drain();
    return ok;
  };
  for (const bool busy : {false, true}) {
    if (busy) {
      (void)home.takeTasks();
      (void)home.takePoolBuilds();
    }
    int cycles = 0;
    const double p99 =
        orvane::bench::PacedReportP99(progress, entityId, busy ? recomputing : nullptr, &cycles);
    if (p99 < 0) return false;
    figures.add(busy ? "busy" : "idle", p99);
    if (busy) {
      const std::vector<double> tasks = home.takeTasks();
      const std::vector<double> builds = home.takePoolBuilds();
      figures.add("cycles", cycles);
      figures.add("tasks", static_cast<double>(tasks.size()));
      figures.add("task max", tasks.empty() ? 0 : *std::max_element(tasks.begin(), tasks.end()));
      figures.add("builds", static_cast<double>(builds.size()));
    }
  }
  return true;
}

struct Options {
  int rounds = 3;
  int clients = 50;
  int requests = 40;
  std::string part = "all";
};

int run(const std::string& path, const Options& o) {
  auto opened = orvane::bench::OpenCatalogueCopy(path);
  if (!opened) return 1;
  Store& store = *opened;
  if (Error err = orvane::bench::ShiftEventsToNow(store)) {
    std::fprintf(stderr, "shift events: %s\n", err.message().c_str());
    return 1;
  }
  noted("play events / tracks",
        fmt::format("{} / {}", intOf(store, "SELECT COUNT(*) FROM play_events"),
                    intOf(store, "SELECT COUNT(*) FROM entities WHERE type='music.track'")));
  auto member = orvane::bench::AddBenchMember(store);
  if (!member) {
    std::fprintf(stderr, "member: %s\n", member.error().message().c_str());
    return 1;
  }
  std::string track;
  (void)store.readDB().QueryRow(Context::Background(),
                                "SELECT id FROM entities WHERE type='music.track' LIMIT 1 "
                                "OFFSET 1000",
                                {}, [&](const sql::Row& r) {
                                  track = r.Text(0);
                                  return Error();
                                });
  store.WarmReaders();
  const Callers who{
      .owner = orvane::server::http::WithConsole(Context::Background()),
      .member = orvane::server::http::WithSession(Context::Background(), member->session)};
  const bool all = o.part == "all";
  Figures cold, coldBytes, build, recompute, cachedMed, cachedP99, progressFigures;
  {
    orvane::bench::ProgressService progress(store);
    for (int round = 1; round <= o.rounds; ++round) {
      const auto start = Clock::now();
      const auto step = [&](std::string_view part) {
        noted(fmt::format("round {} of {}: {}", round, o.rounds, part),
              fmt::format("done at {:.0f} s", millis(Clock::now() - start) / 1000));
      };
      Home home(store);
      bool ok = coldPart(home, who, cold, coldBytes, build);
      step("cold");
      if (ok && (all || o.part == "recompute")) {
        ok = recomputePart(home, who, recompute, build);
        step("recompute");
      }
      if (ok && (all || o.part == "cached")) {
        ok = cachedPart(home, who, o.clients, o.requests, cachedMed, cachedP99);
        step("cached");
      }
      if (ok && (all || o.part == "progress")) {
        ok = progressPart(home, progress, who, track, progressFigures);
        step("progress");
      }
      if (!ok) return 1;
    }
  }
  const std::string of = fmt::format("median of {}", o.rounds);
  for (const std::string& label : cold.labels()) {
    verdict(fmt::format("cold {}", label),
            fmt::format("{}, {:.0f} bytes", cold.medianOf(label), median(coldBytes.of(label))),
            "<= 1 s", median(cold.of(label)) <= 1000);
  }
  for (const std::string& label : build.labels()) noted(label, build.medianOf(label));
  for (const std::string& label : recompute.labels()) {
    verdict(fmt::format("recompute {}", label), recompute.medianOf(label, 1), "<= 500 ms",
            median(recompute.of(label)) <= 500);
  }
  for (const std::string& label : cachedMed.labels()) {
    const double m = median(cachedMed.of(label));
    const double p = median(cachedP99.of(label));
    verdict(fmt::format("cached {}", label), fmt::format("median {:.2f} ms, p99 {:.2f} ms", m, p),
            "median <= 5 ms, p99 <= 20 ms", m <= 5 && p <= 20);
  }
  if (!progressFigures.labels().empty()) {
    noted(fmt::format("recompute cycles / rail tasks / pool builds per busy round ({})", of),
          fmt::format("{:.0f} / {:.0f} / {:.0f}", median(progressFigures.of("cycles")),
                      median(progressFigures.of("tasks")), median(progressFigures.of("builds"))));
    noted("longest rail task of a busy round", progressFigures.medianOf("task max"));
    noted(fmt::format("PUT /api/progress p99 idle ({})", of), progressFigures.medianOf("idle", 2));
    verdict(fmt::format("PUT /api/progress p99 while recomputing ({})", of),
            progressFigures.medianOf("busy", 2), "< 100 ms",
            median(progressFigures.of("busy")) < 100);
  }
  return orvane::bench::CloseCatalogueCopy(store) ? 0 : 1;
}

}  // namespace hrb
}  // namespace

int main(int argc, char** argv) {
  hrb::Options o;
  if (!orvane::bench::ReadCatalogueFlags(argc, argv,
                                         "[--rounds N] [--clients C] [--requests R]\n"
                                         "       [--part all|cold|recompute|cached|progress]",
                                         {{"--rounds", orvane::bench::PositiveCount(o.rounds)},
                                          {"--clients", orvane::bench::PositiveCount(o.clients)},
                                          {"--requests", orvane::bench::PositiveCount(o.requests)}},
                                         o.part,
                                         {"all", "cold", "recompute", "cached", "progress"})) {
    return 2;
  }
  return hrb::run(argv[1], o);
}
