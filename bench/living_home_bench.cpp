// The living home over a catalogue given on the command line (a copy: the
// benchmark writes into it), through its handlers as the route table binds
// them: GET /api/home behind the member gate with the living home's kept
// records (no mode registry, so no other mode's cards), PUT /api/progress
// and POST /api/play-events behind the entity-view gate. The owner is the
// local console; the member the benchmarks' household member
// (catalog_routes.h: the Music and Films libraries, not Series).
//
// Preparation: the play events move so that the newest is now
// (home_bench_support.h), and the profile with the most play events is
// found.
//
// Then --rounds rounds (default 3); each figure is the median of the
// rounds', beside its goal:
//   - build: that profile's record built in the foreground by
//     buildLivingData, afresh each round, <= 2 s; the profile's events,
//     the pools' sizes and the build's reads timed alone (the pools, the
//     listening, the music genres' rows and recent listening, the film and
//     series genres) beside it;
//   - cached: GET /api/home with a session of its own per client and
//     request, on a living home whose record is kept (the first visit of
//     each caller builds it, printed), --clients client threads (default
//     50) at once, --requests each (default 40), owner and member apart:
//     median <= 5 ms and p99 <= 20 ms each;
//   - rebuild: a background rebuild of the default profile's record, which
//     must take the writer lock no time (its takes before and after), its
//     time printed; then a player's PUT /api/progress reports (200 at
//     20 ms) idle and while rebuilds run back to back on another thread:
//     p99 while rebuilding < 100 ms, the idle p99 beside it;
//   - triggers: paced POST /api/play-events (300 at 20 ms, on tracks of
//     the catalogue) with the chart's kept totals' three triggers and with
//     them dropped (then made again from the SQL sqlite_master held),
//     three times each in turn; the ratio of the medians of their p99s
//     <= 1.2. The events recorded without the triggers are deleted once
//     they are back, so that the kept totals match the history again.
//
// Usage: living_home_bench <catalogue> [--rounds N] [--clients C]
//                          [--requests R] [--part all|build|cached|rebuild|triggers]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalog_routes.h"
#include "catalogue_copy_store.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/genres/genre_pages.h"
#include "graph/playstate/play_events.h"
#include "graph/store.h"
#include "home_bench_support.h"
#include "progress_report.h"
#include "scan_load.h"
#include "served.h"
#include "server/home/living_build.h"
#include "server/home/living_data.h"
#include "server/home/living_home.h"
#include "server/http/http.h"
#include "server/http/session_context.h"
#include "server/kernel/background.h"
#include "server/routes/routes_home.h"
#include "server/routes/routes_play_events.h"
#include "server/testing/recorder.h"

namespace {
namespace lhb {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::Percentile;
using orvane::bench::ProgressService;
using orvane::bench::verdict;
using orvane::graph::Store;
using orvane::server::home::LivingHome;
using orvane::server::http::Request;
using orvane::server::http::ResponseWriter;
using Clock = std::chrono::steady_clock;
using Figures = orvane::bench::RoundFigures;

constexpr int kPlayEvents = 300;  // per triggers run
constexpr auto kPlayEventPace = std::chrono::milliseconds(20);
constexpr int kTriggerRuns = 3;  // with and without the triggers, in turn, per round

// The triggers that keep the chart's totals, which the living home's
// listening reads.
constexpr std::string_view kTotalsTriggers[] = {"play_chart_totals_event_insert",
                                                "play_chart_totals_event_delete",
                                                "play_chart_totals_event_update"};

// The living home and GET /api/home as the Server wires them, on a
// background context of its own, which the destructor cancels and waits
// for before the rest goes.
class Living {
 public:
  Living(Store& store, ProgressService& services)
      : living_(
            {.build =
                 [&store](const Context& ctx, const std::string& profile, const std::string& day) {
                   return orvane::server::home::buildLivingData(ctx, store, profile, day,
                                                                orvane::base::Time::Now());
                 },
             .background = &background_}),
        home_({.registry = nullptr,
               .access = &services.access,
               .store = &store,
               .active = &services.active,
               .living = &living_}) {
    using orvane::server::routes::HomeRoutes;
    (void)router_.Handle("GET /api/home", services.access.gateMember(
                                              orvane::bench::Bound(home_, &HomeRoutes::home)));
  }
  ~Living() {
    background_.cancel();
    background_.loops().Wait();
  }
  Living(const Living&) = delete;
  Living& operator=(const Living&) = delete;

  // One GET /api/home?session=<session> as who: its time, or -1.
  double get(const Context& who, const std::string& session) const {
    auto r = orvane::server::testing::MakeRequest("GET", "/api/home?session=" + session);
    r.ctx = who;
    return orvane::bench::TimedServe(router_, r, 200);
  }
  LivingHome& living() { return living_; }

  // Returns once no background task of the living home runs.
  void waitIdle() const {
    while (living_.runningForTest() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  orvane::server::BackgroundContext background_;
  LivingHome living_;
  orvane::server::routes::HomeRoutes home_;
  orvane::server::http::Router router_;
};

// POST /api/play-events/{entityId} as the route table binds it, for the
// local console.
class PlayEvents {
 public:
  PlayEvents(Store& store, ProgressService& services)
      : routes_({.store = &store, .active = &services.active, .activity = &services.activity}) {
    using orvane::server::routes::PlayEventRoutes;
    (void)router_.Handle("POST /api/play-events/{entityId}",
                         services.access.gateEntityView(
                             orvane::bench::Bound(routes_, &PlayEventRoutes::recordPlayEvent)));
  }

  // The k-th event of a run on track: its time, or -1; id gets the new
  // event's id.
  double post(const std::string& track, int k, std::string& id) const {
    static constexpr std::string_view kKinds[] = {"start", "play", "progress", "complete", "skip"};
    const std::string_view kind = kKinds[static_cast<std::size_t>(k) % std::size(kKinds)];
    auto r = orvane::bench::ConsoleRequest(
        "POST", "/api/play-events/" + track,
        fmt::format(R"({{"eventType":"{}","positionSec":{},"durationSec":240,)"
                    R"("queueSource":"album","sessionId":"living-home-bench"}})",
                    kind, kind == "complete" ? 240 : 30 + k % 200));
    std::string body;
    const double ms = orvane::bench::TimedServe(router_, r, 201, &body);
    if (ms < 0) return ms;
    // {"id":"<id>"}
    const std::size_t open = body.find("\"id\":\"");
    const std::size_t from = open == std::string::npos ? open : open + 6;
    const std::size_t close = from == std::string::npos ? from : body.find('"', from);
    if (close == std::string::npos) {
      std::fprintf(stderr, "play event answer without an id: %s\n", body.c_str());
      return -1;
    }
    id = body.substr(from, close - from);
    return ms;
  }

 private:
  orvane::server::routes::PlayEventRoutes routes_;
  orvane::server::http::Router router_;
};

// --- preparation ---

struct Heaviest {
  std::string profile;
  int64_t events = 0;
};

orvane::base::Result<Heaviest> heaviestProfile(Store& store) {
  Heaviest h;
  Error err = store.readDB().QueryRow(
      Context::Background(),
      "SELECT profile_id, COUNT(*) AS n FROM play_events GROUP BY profile_id "
      "ORDER BY n DESC, profile_id LIMIT 1",
      {}, [&](const sql::Row& r) {
        h.profile = r.Text(0);
        h.events = r.Int(1);
        return Error();
      });
  if (err) return err;
  if (h.profile.empty()) return orvane::base::errorf("the catalogue holds no play event");
  return h;
}

// n tracks of the catalogue, spread over it by id.
orvane::base::Result<std::vector<std::string>> someTracks(Store& store, int n) {
  std::vector<std::string> ids;
  Error err = store.readDB().Query(
      Context::Background(),
      "SELECT id FROM entities WHERE type='music.track' AND rowid % 97 = 0 ORDER BY id LIMIT ?1",
      {static_cast<int64_t>(n)}, [&](const sql::Row& r) {
        ids.push_back(r.Text(0));
        return Error();
      });
  if (err) return err;
  if (ids.empty()) return orvane::base::errorf("the catalogue holds no track");
  return ids;
}

struct Trigger {
  std::string name;
  std::string sql;
};

// The kept totals' triggers as sqlite_master holds them.
orvane::base::Result<std::vector<Trigger>> totalsTriggers(Store& store) {
  std::vector<Trigger> out;
  for (const std::string_view name : kTotalsTriggers) {
    Trigger t{.name = std::string(name), .sql = {}};
    Error err = store.readDB().QueryRow(Context::Background(),
                                        "SELECT sql FROM sqlite_master WHERE type='trigger' AND "
                                        "name=?1",
                                        {t.name}, [&](const sql::Row& r) {
                                          t.sql = r.Text(0);
                                          return Error();
                                        });
    if (err) return orvane::base::errorf("trigger {}: {}", name, err.message());
    if (t.sql.empty()) return orvane::base::errorf("no trigger {}", name);
    out.push_back(std::move(t));
  }
  return out;
}

Error dropTriggers(Store& store, const std::vector<Trigger>& triggers) {
  return store.RunExclusiveWriteTx(Context::Background(), [&](sql::Tx& tx) -> Error {
    for (const Trigger& t : triggers) {
      if (auto res = tx.Exec(Context::Background(), "DROP TRIGGER " + t.name); !res) {
        return res.error();
      }
    }
    return Error();
  });
}

// Makes the triggers again, then deletes the events recorded while they
// were gone: their deletion makes their totals' rows again from the
// history.
Error restoreTriggers(Store& store, const std::vector<Trigger>& triggers,
                      const std::vector<std::string>& untracked) {
  return store.RunExclusiveWriteTx(Context::Background(), [&](sql::Tx& tx) -> Error {
    for (const Trigger& t : triggers) {
      if (auto res = tx.Exec(Context::Background(), t.sql); !res) return res.error();
    }
    for (const std::string& id : untracked) {
      if (auto res = tx.Exec(Context::Background(), "DELETE FROM play_events WHERE id=?1", {id});
          !res) {
        return res.error();
      }
    }
    return Error();
  });
}

// --- the parts of one round ---

struct Callers {
  Context owner;
  Context member;
};

// The record of the heaviest profile built afresh, then its reads alone.
bool buildPart(Store& store, const Heaviest& heaviest, Figures& figures, bool printSizes) {
  namespace home = orvane::server::home;
  const Context bg = Context::Background();
  const orvane::base::Time now = orvane::base::Time::Now();
  const std::string day = LivingHome::dayOf(now);
  auto start = Clock::now();
  auto built = home::buildLivingData(bg, store, heaviest.profile, day, now);
  figures.add("build", millis(Clock::now() - start));
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
    return false;
  }
  if (printSizes) {
    std::string sizes;
    for (const auto& [type, pool] : (*built)->pools) {
      sizes += fmt::format("{}{} {}", sizes.empty() ? "" : ", ", type, pool.size());
    }
    noted("pools", sizes);
    noted("kept listening figures / music genre candidates",
          fmt::format("{} / {}", (*built)->stats.size(), (*built)->genres.candidates.size()));
  }

  const std::string poolSeed = day + std::string(1, '\0') + heaviest.profile;
  std::unordered_set<std::string> members;
  std::set<std::string> pictured;
  bool artworkKnown = true;
  start = Clock::now();
  for (const std::string_view type : home::kLivingPoolTypes) {
    auto pool = home::livingPool(bg, store, type, poolSeed, home::livingPoolSize(type), pictured,
                                 artworkKnown);
    if (!pool) {
      std::fprintf(stderr, "pool %.*s: %s\n", static_cast<int>(type.size()), type.data(),
                   pool.error().message().c_str());
      return false;
    }
    for (const auto& e : *pool) members.insert(e.id);
  }
  figures.add("pools", millis(Clock::now() - start));
  start = Clock::now();
  if (auto stats = store.playEvents().ProfileListening(bg, heaviest.profile, members); !stats) {
    std::fprintf(stderr, "listening: %s\n", stats.error().message().c_str());
    return false;
  }
  figures.add("listening", millis(Clock::now() - start));
  start = Clock::now();
  const std::string since =
      now.UTC()
          .Add(-std::chrono::duration_cast<orvane::base::Duration>(std::chrono::hours(24 * 90)))
          .Truncate(std::chrono::seconds(1))
          .FormatRFC3339();
  if (auto rows = store.genrePages().MusicGenreCardData(bg); !rows) {
    std::fprintf(stderr, "genre rows: %s\n", rows.error().message().c_str());
    return false;
  }
  if (auto recent = store.genrePages().MusicGenreListening(bg, heaviest.profile, since); !recent) {
    std::fprintf(stderr, "genre listening: %s\n", recent.error().message().c_str());
    return false;
  }
  figures.add("genres", millis(Clock::now() - start));
  start = Clock::now();
  for (const std::string_view mode : {std::string_view("movies"), std::string_view("tv")}) {
    if (auto video = store.genrePages().VideoGenres(bg, mode); !video) {
      std::fprintf(stderr, "video genres: %s\n", video.error().message().c_str());
      return false;
    }
  }
  figures.add("video genres", millis(Clock::now() - start));
  return true;
}

// The first visit of each caller (which builds the record of its profile
// in the foreground when none is kept), then clients threads at once.
bool cachedPart(Living& living, const Callers& who, int round, int clients, int requests,
                Figures& first, Figures& med, Figures& p99) {
  for (const bool member : {false, true}) {
    const Context& ctx = member ? who.member : who.owner;
    const std::string name = member ? "member" : "owner";
    const double firstMs = living.get(ctx, fmt::format("{}-r{}-first", name, round));
    if (firstMs < 0) return false;
    first.add(name, firstMs);
    const std::vector<double> ms =
        orvane::bench::ConcurrentTimes(clients, requests, [&](int c, int i) {
          return living.get(ctx, fmt::format("{}-r{}-c{}-q{}", name, round, c, i));
        });
    if (ms.empty()) return false;
    med.add(name, median(ms));
    p99.add(name, Percentile(ms, 0.99));
  }
  return true;
}

// One background rebuild of the default profile's record, with the writer
// lock's takes around it; then paced reports idle and while rebuilds run
// back to back.
bool rebuildPart(Store& store, Living& living, ProgressService& progress, const std::string& track,
                 Figures& figures) {
  living.waitIdle();
  const int64_t before = store.writerLockStats().takes;
  const auto start = Clock::now();
  living.living().refreshAsync("default");
  living.waitIdle();
  figures.add("rebuild", millis(Clock::now() - start));
  figures.add("writer lock takes", static_cast<double>(store.writerLockStats().takes - before));

  const double idle = orvane::bench::PacedReportP99(progress, track, nullptr);
  if (idle < 0) return false;
  figures.add("idle", idle);
  int cycles = 0;
  const double busy = orvane::bench::PacedReportP99(
      progress, track,
      [&] {
        living.living().refreshAsync("default");
        living.waitIdle();
        return true;
      },
      &cycles);
  if (busy < 0) return false;
  figures.add("busy", busy);
  figures.add("cycles", cycles);
  return true;
}

// kPlayEvents paced events from the k-th track on: their p99; the ids
// recorded go to ids.
double playEventRun(const PlayEvents& events, const std::vector<std::string>& tracks, int first,
                    std::vector<std::string>& ids) {
  std::vector<double> ms;
  Error err = orvane::bench::RunPaced(kPlayEvents, kPlayEventPace, [&](int k) {
    std::string id;
    const double took =
        events.post(tracks[static_cast<std::size_t>(first + k) % tracks.size()], first + k, id);
    if (took < 0) return false;
    ms.push_back(took);
    ids.push_back(std::move(id));
    return true;
  });
  if (err) {
    std::fprintf(stderr, "play events: %s\n", err.message().c_str());
    return -1;
  }
  return Percentile(ms, 0.99);
}

// kTriggerRuns runs with the triggers and as many without, in turn
// (starting with them on odd rounds): the median p99 of each.
bool triggersPart(Store& store, const PlayEvents& events, const std::vector<std::string>& tracks,
                  int round, Figures& figures) {
  auto triggers = totalsTriggers(store);
  if (!triggers) {
    std::fprintf(stderr, "%s\n", triggers.error().message().c_str());
    return false;
  }
  std::vector<double> with, without;
  int first = round * 2 * kTriggerRuns * kPlayEvents;
  for (int run = 0; run < 2 * kTriggerRuns; ++run) {
    const bool withTriggers = (run % 2 == 0) == (round % 2 == 1);
    std::vector<std::string> ids;
    if (!withTriggers) {
      if (Error err = dropTriggers(store, *triggers)) {
        std::fprintf(stderr, "drop triggers: %s\n", err.message().c_str());
        return false;
      }
    }
    const double p99 = playEventRun(events, tracks, first, ids);
    first += kPlayEvents;
    if (!withTriggers) {
      if (Error err = restoreTriggers(store, *triggers, ids)) {
        std::fprintf(stderr, "restore triggers: %s\n", err.message().c_str());
        return false;
      }
    }
    if (p99 < 0) return false;
    (withTriggers ? with : without).push_back(p99);
  }
  figures.add("with", median(with));
  figures.add("without", median(without));
  figures.add("ratio", median(with) / median(without));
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
  auto heaviest = heaviestProfile(store);
  if (!heaviest) {
    std::fprintf(stderr, "heaviest profile: %s\n", heaviest.error().message().c_str());
    return 1;
  }
  noted("heaviest profile / its play events",
        fmt::format("{} / {}", heaviest->profile, heaviest->events));
  auto member = orvane::bench::AddBenchMember(store);
  if (!member) {
    std::fprintf(stderr, "member: %s\n", member.error().message().c_str());
    return 1;
  }
  auto tracks = someTracks(store, kPlayEvents);
  if (!tracks) {
    std::fprintf(stderr, "tracks: %s\n", tracks.error().message().c_str());
    return 1;
  }
  store.WarmReaders();
  const Callers who{
      .owner = orvane::server::http::WithConsole(Context::Background()),
      .member = orvane::server::http::WithSession(Context::Background(), member->session)};
  const auto wanted = [&](std::string_view part) { return o.part == "all" || o.part == part; };
  Figures build, first, cachedMed, cachedP99, rebuild, triggers;
  {
    ProgressService services(store);
    const PlayEvents events(store, services);
    for (int round = 1; round <= o.rounds; ++round) {
      const auto start = Clock::now();
      const auto step = [&](std::string_view part) {
        noted(fmt::format("round {} of {}: {}", round, o.rounds, part),
              fmt::format("done at {:.0f} s", millis(Clock::now() - start) / 1000));
      };
      bool ok = true;
      if (wanted("build")) {
        ok = buildPart(store, *heaviest, build, round == 1);
        step("build");
      }
      Living living(store, services);
      if (ok && wanted("cached")) {
        ok = cachedPart(living, who, round, o.clients, o.requests, first, cachedMed, cachedP99);
        step("cached");
      }
      if (ok && wanted("rebuild")) {
        ok = rebuildPart(store, living, services, (*tracks)[0], rebuild);
        step("rebuild");
      }
      if (ok && wanted("triggers")) {
        ok = triggersPart(store, events, *tracks, round, triggers);
        step("triggers");
      }
      if (!ok) return 1;
    }
  }
  const std::string of = fmt::format("median of {}", o.rounds);
  if (!build.labels().empty()) {
    verdict(fmt::format("build of the heaviest profile's record ({})", of), build.medianOf("build"),
            "<= 2 s", median(build.of("build")) <= 2000);
    for (const char* part : {"pools", "listening", "genres", "video genres"}) {
      noted(fmt::format("  its {} read alone", part), build.medianOf(part, 1));
    }
  }
  for (const std::string& label : first.labels()) {
    noted(fmt::format("first visit of the {} (builds the record)", label), first.medianOf(label));
  }
  for (const std::string& label : cachedMed.labels()) {
    const double m = median(cachedMed.of(label));
    const double p = median(cachedP99.of(label));
    verdict(fmt::format("cached GET /api/home {} ({} x {})", label, o.clients, o.requests),
            fmt::format("median {:.2f} ms, p99 {:.2f} ms", m, p), "median <= 5 ms, p99 <= 20 ms",
            m <= 5 && p <= 20);
  }
  if (!rebuild.labels().empty()) {
    noted(fmt::format("background rebuild ({})", of), rebuild.medianOf("rebuild"));
    const double takes = median(rebuild.of("writer lock takes"));
    verdict("writer lock takes during a background rebuild", fmt::format("{:.0f}", takes), "0",
            takes == 0);
    noted(fmt::format("rebuilds per busy round ({})", of),
          fmt::format("{:.0f}", median(rebuild.of("cycles"))));
    noted(fmt::format("PUT /api/progress p99 idle ({})", of), rebuild.medianOf("idle", 2));
    verdict(fmt::format("PUT /api/progress p99 while rebuilding ({})", of),
            rebuild.medianOf("busy", 2), "< 100 ms", median(rebuild.of("busy")) < 100);
  }
  if (!triggers.labels().empty()) {
    noted(fmt::format("POST /api/play-events p99, totals triggers ({})", of),
          triggers.medianOf("with", 2));
    noted(fmt::format("POST /api/play-events p99, no triggers ({})", of),
          triggers.medianOf("without", 2));
    const double ratio = median(triggers.of("ratio"));
    verdict("POST /api/play-events p99 with / without the triggers", fmt::format("{:.2f}", ratio),
            "<= 1.2", ratio <= 1.2);
  }
  return orvane::bench::CloseCatalogueCopy(store) ? 0 : 1;
}

}  // namespace lhb
}  // namespace

int main(int argc, char** argv) {
  lhb::Options o;
  if (!orvane::bench::ReadCatalogueFlags(argc, argv,
                                         "[--rounds N] [--clients C] [--requests R]\n"
                                         "       [--part all|build|cached|rebuild|triggers]",
                                         {{"--rounds", orvane::bench::PositiveCount(o.rounds)},
                                          {"--clients", orvane::bench::PositiveCount(o.clients)},
                                          {"--requests", orvane::bench::PositiveCount(o.requests)}},
                                         o.part,
                                         {"all", "build", "cached", "rebuild", "triggers"})) {
    return 2;
  }
  return lhb::run(argv[1], o);
}
