// The server's health reports on a copy of the benchmark catalogue (about
// 600,000 entities), and what the session log adds to the process log.
//
//   health_bench <catalogue copy> --work <folder> [--deep-rounds N] [--part log]
//
// --deep-rounds sets the deep comparison's rounds (3); --part log runs only
// the log lines, without opening the catalogue.
//
// The reporter is the one orvaned makes: newHealthReporter over a Store
// opened on the copy and a Server over that store, whose route table
// answers the server check's GET /api/health on a loopback listener. Its
// reports go to the work folder, never uploaded.
//   - a standard run of every check: median of 3;
//   - a deep run (the standard checks and the database integrity check)
//     beside the sqlite3 program running the integrity check's
//     "PRAGMA quick_check(1)" and "PRAGMA foreign_key_check" on the same
//     file, alternating, medians of 3;
//   - 100,000 lines through base::Logf with standard error sent to a file,
//     alone and with the session log taking every line through the log
//     hook (until its Flush), alternating, medians of 3.
// bench/health_bench.sh makes the copy and removes it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "catalogue_flags.h"
#include "cmd/orvaned/config.h"
#include "cmd/orvaned/health_reporter.h"
#include "cmd/orvaned/run.h"
#include "diag/session_log.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "healthreport/reporter.h"
#include "selfupdate/health.h"
#include "server/http/http_server.h"
#include "server/http/stats.h"
#include "server/server.h"
#include "settled_server.h"
#include "stderr_to_file.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::fixed;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::StderrToFile;
using orvane::bench::verdict;

constexpr int kRounds = 3;
int deepRounds = 3;  // --deep-rounds
constexpr int kLogLines = 100000;
constexpr double kStandardGoalMs = 2000;
constexpr double kDeepGoalRatio = 1.2;
constexpr double kLogGoalRatio = 1.5;

int fail(const std::string& message) {
  std::fprintf(stderr, "health_bench: %s\n", message.c_str());
  return 1;
}

// The checks of one report with their status and duration, in run order.
void printChecks(std::string_view label, const orvane::health::Report& report) {
  std::printf("%.*s (report status %s):\n", static_cast<int>(label.size()), label.data(),
              report.status.c_str());
  for (const auto& check : report.checks) {
    std::printf("  %-26s %-8s %6lld ms\n", check.id.c_str(), check.status.c_str(),
                static_cast<long long>(check.durationMs));
  }
  std::fflush(stdout);
}

// One report run, timed; nullopt after printing the error.
std::optional<double> timedRun(orvane::healthreport::Reporter& reporter, bool deep,
                               std::optional<orvane::health::Report>* report) {
  const orvane::base::Context ctx =
      orvane::healthreport::WithDeepChecks(orvane::base::Context::Background(), deep);
  const auto start = Clock::now();
  auto run = reporter.RunReport(ctx, orvane::health::kTriggerManual, false);
  const double ms = millis(Clock::now() - start);
  if (run.error) {
    std::fprintf(stderr, "health_bench: %s run: %s\n", deep ? "deep" : "standard",
                 run.error.message().c_str());
    return std::nullopt;
  }
  *report = std::move(run.result.report);
  return ms;
}

// The sqlite3 program's integrity check of the file, timed (its answer in
// out); nullopt when it fails.
std::optional<double> timedSqlite(const std::string& db, const std::string& out) {
  const std::string cmd = "sqlite3 -batch '" + db +
                          "' 'PRAGMA quick_check(1);' 'PRAGMA foreign_key_check;' > '" + out +
                          "' 2>&1";
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double ms = millis(Clock::now() - start);
  if (rc != 0) return std::nullopt;
  return ms;
}

// kLogLines request-log lines through the process logger.
void logLines() {
  for (int i = 0; i < kLogLines; ++i) {
    orvane::base::Logf(
        R"({{"bytes":{},"db_queries":3,"duration_ms":{},"event":"request","method":"GET",)"
        R"("path":"/api/albums/al_{:06}","remote":"192.168.1.20","status":200}})",
        18000 + i % 997, i % 41, i);
  }
}

// The process log alone, then with the session log, kRounds times.
int logBench(const fs::path& work) {
  std::vector<double> alone, withLog;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = work / ("log-" + std::to_string(round));
    fs::create_directories(dir);
    {
      StderrToFile out((dir / "stderr-alone.log").string(), false);
      const auto start = Clock::now();
      logLines();
      alone.push_back(millis(Clock::now() - start));
    }
    auto log = orvane::diag::Logger::Open((dir / "diag").string());
    if (!log) return fail("session log: " + log.error().message());
    orvane::diag::Logger* file = log->get();
    {
      StderrToFile out((dir / "stderr-with.log").string(), false);
      const auto start = Clock::now();
      orvane::base::SetLogHook([file](std::string_view line) { (void)file->Write(line); });
      logLines();
      file->Flush();
      withLog.push_back(millis(Clock::now() - start));
      orvane::base::SetLogHook({});
    }
    (void)(*log)->Close();
  }
  const double a = median(alone), w = median(withLog);
  noted("log lines: 100,000 through Logf alone, median of " + std::to_string(kRounds),
        fixed(a, 1) + " ms");
  noted("log lines: 100,000 with the session log, median of " + std::to_string(kRounds),
        fixed(w, 1) + " ms");
  const double ratio = a > 0 ? w / a : 0;
  verdict("log lines: with session log / alone", fixed(ratio, 2) + "x",
          "<= " + fixed(kLogGoalRatio, 1) + "x", ratio <= kLogGoalRatio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, part;
  if (!orvane::bench::ReadCatalogueFlags(
          argc, argv, "--work <folder> [--deep-rounds N] [--part log]",
          {{"--work", [&work](const char* v) { work = v; }},
           {"--deep-rounds", orvane::bench::PositiveCount(deepRounds)}},
          part, {"", "log"})) {
    return 1;
  }
  const std::string db = argv[1];
  if (work.empty()) return fail("--work <folder> is required");
  fs::create_directories(work);
  // The log lines alone (the catalogue is not opened).
  if (part == "log") return logBench(fs::path(work));

  // The process log of the set-up and the runs (the checks' lines) goes to
  // a file, so that the figures stay readable.
  std::optional<StderrToFile> serverLog;
  serverLog.emplace((fs::path(work) / "server.log").string(), false);

  auto opened = orvane::graph::Store::Open(db);
  if (!opened) return fail("open " + db + ": " + opened.error().message());
  orvane::graph::Store& store = **opened;

  std::unique_ptr<orvane::modes::Registry> registry = orvane::orvaned::builtInRegistry();
  std::unique_ptr<orvane::storage::LocalProvider> local = orvane::storage::NewLocal(nullptr);
  orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});
  orvane::server::ServerOptions opts;
  opts.ImportWorkers = -1;
  opts.HomeDir = work;
  opts.DataDir = work;
  opts.ArtworkCacheDir = (fs::path(work) / "artwork").string();
  opts.MediaCacheDir = (fs::path(work) / "hls-cache").string();
  std::unique_ptr<orvane::server::Server> srv =
      orvane::server::NewWithOptions(&store, registry.get(), &resolver, nullptr,
                                     std::string(orvane::orvaned::BuildVersion()), opts);

  // No import workers: their enrichment jobs on the catalogue would write
  // for the whole benchmark while the integrity check's long reads keep
  // the write-ahead log from being checkpointed (gigabytes a minute, which
  // every page read then searches), so the runs read the catalogue alone.
  // For the same reason the runs wait for the server to settle.
  if (!orvane::bench::SettleServer(*srv, store)) {
    return fail("the start-up maintenance did not end within 2 hours");
  }

  // The server check's probe reaches the route table on loopback.
  auto listener = orvane::server::http::HTTPServer::Listen({.addr = "127.0.0.1:0"}, srv->Handler());
  if (!listener) return fail("listen: " + listener.error().message());

  orvane::server::stats::Tracker tracker(std::chrono::seconds(30), 4096, 65536);
  orvane::selfupdate::SelfUpdateHealthState selfUpdate;
  orvane::orvaned::Config cfg;
  cfg.Addr = (*listener)->Addr();
  cfg.DBPath = db;
  cfg.HealthDir = (fs::path(work) / "health").string();
  cfg.HealthUpload = false;
  const orvane::orvaned::EnvLookup env = [](const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto made =
      orvane::orvaned::newHealthReporter(store, *srv, &tracker, nullptr, &selfUpdate, cfg, env);
  if (!made) return fail("health reporter: " + made.error().message());
  orvane::healthreport::Reporter& reporter = **made;
  serverLog.reset();

  std::printf("catalogue %s\n", db.c_str());
  std::fflush(stdout);
  int rc = 0;

  // The standard run.
  {
    serverLog.emplace((fs::path(work) / "server.log").string(), false);
    std::vector<double> times;
    std::optional<orvane::health::Report> last;
    for (int i = 0; i < kRounds; ++i) {
      auto ms = timedRun(reporter, false, &last);
      if (!ms) return 1;
      times.push_back(*ms);
    }
    serverLog.reset();
    printChecks("standard run", *last);
    const double m = median(times);
    verdict("standard run: every check, median of " + std::to_string(kRounds), fixed(m, 0) + " ms",
            "<= " + fixed(kStandardGoalMs, 0) + " ms", m <= kStandardGoalMs);
  }

  // The deep run beside sqlite3, alternating, sqlite3 first.
  {
    const std::string out = (fs::path(work) / "sqlite3-check.txt").string();
    std::vector<double> deep, tool;
    std::optional<orvane::health::Report> last;
    for (int i = 0; i < deepRounds; ++i) {
      auto t = timedSqlite(db, out);
      if (!t) return fail("sqlite3 failed (see " + out + ")");
      tool.push_back(*t);
      serverLog.emplace((fs::path(work) / "server.log").string(), false);
      auto ms = timedRun(reporter, true, &last);
      serverLog.reset();
      if (!ms) return 1;
      deep.push_back(*ms);
    }
    printChecks("deep run", *last);
    std::string answer;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, f) != nullptr) answer = line;
      std::fclose(f);
      while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    }
    const double d = median(deep), s = median(tool);
    noted("deep run: every check with integrity, median of " + std::to_string(deepRounds),
          fixed(d, 0) + " ms");
    noted("sqlite3: quick_check(1) + foreign_key_check, median of " + std::to_string(deepRounds),
          fixed(s, 0) + " ms (first line \"" + answer + "\")");
    const double ratio = s > 0 ? d / s : 0;
    verdict("deep run / sqlite3", fixed(ratio, 2) + "x", "<= " + fixed(kDeepGoalRatio, 1) + "x",
            ratio <= kDeepGoalRatio);
  }

  serverLog.emplace((fs::path(work) / "server.log").string(), false);
  (void)reporter.Close();
  made->reset();
  (void)(*listener)->Shutdown(std::chrono::seconds(5));
  listener->reset();
  srv->Shutdown();
  srv.reset();
  opened->reset();
  serverLog.reset();

  if (int err = logBench(fs::path(work))) rc = err;
  return rc;
}
