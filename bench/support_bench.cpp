// The support bundle on a copy of the benchmark catalogue (about 600,000
// entities).
//
//   support_bench <catalogue copy> --work <folder> [--rounds N]
//
// A Server over a Store opened on the copy, settled first (its start-up
// maintenance ended and the write-ahead log checkpointed), then:
//   - POST /api/support-bundle through the server's handler as the console
//     sends it: median of the rounds (3), goal <= 3 s, and the peak
//     resident memory above the resident memory before each request
//     (the peak is reset before each), goal <= 64 MiB;
//   - Collect at full detail beside the sqlite3 program running
//     "PRAGMA quick_check" on the same file, alternating, medians, noted.
// bench/support_bench.sh makes the copy and removes it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalogue_flags.h"
#include "cmd/orvaned/run.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "server/server.h"
#include "server/testing/console.h"
#include "server/testing/recorder.h"
#include "settled_server.h"
#include "stderr_to_file.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "supportdiag/collect.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::bench::fixed;
using orvane::bench::median;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::StderrToFile;
using orvane::bench::verdict;

int rounds = 3;  // --rounds
constexpr double kBundleGoalMs = 3000;
constexpr double kMemoryGoalMiB = 64;

int fail(const std::string& message) {
  std::fprintf(stderr, "support_bench: %s\n", message.c_str());
  return 1;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Sets the process's peak resident memory back to its current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One POST /api/support-bundle as the console sends it: its time, the
// archive's size and the peak resident memory above the resident memory
// before it (MiB); nullopt after printing the answer when it failed.
struct BundleRun {
  double ms = 0;
  std::size_t bytes = 0;
  double peakGrowthMiB = 0;
};
std::optional<BundleRun> timedBundle(orvane::server::http::Handler& handler) {
  resetPeak();
  const long before = statusKiB("VmRSS");
  orvane::server::testing::ResponseRecorder w;
  auto r = orvane::server::testing::MakeRequest("POST", "/api/support-bundle");
  const auto start = Clock::now();
  handler(w, r);
  BundleRun run;
  run.ms = millis(Clock::now() - start);
  const long peak = statusKiB("VmHWM");
  if (w.code() != 200) {
    std::fprintf(stderr, "support_bench: POST /api/support-bundle answered %d: %s\n", w.code(),
                 w.body().substr(0, 300).c_str());
    return std::nullopt;
  }
  run.bytes = w.body().size();
  run.peakGrowthMiB = before > 0 && peak > 0 ? static_cast<double>(peak - before) / 1024.0 : -1;
  return run;
}

// The sqlite3 program's quick check of the file, timed; nullopt when it fails.
std::optional<double> timedQuickCheck(const std::string& db, const std::string& out) {
  const std::string cmd = "sqlite3 -batch '" + db + "' 'PRAGMA quick_check;' > '" + out + "' 2>&1";
  const auto start = Clock::now();
  const int rc = std::system(cmd.c_str());
  const double ms = millis(Clock::now() - start);
  if (rc != 0) return std::nullopt;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work, part;
  if (!orvane::bench::ReadCatalogueFlags(argc, argv, "--work <folder> [--rounds N]",
                                         {{"--work", [&work](const char* v) { work = v; }},
                                          {"--rounds", orvane::bench::PositiveCount(rounds)}},
                                         part, {""})) {
    return 1;
  }
  const std::string db = argv[1];
  if (work.empty()) return fail("--work <folder> is required");
  fs::create_directories(work);
  const std::string serverLog = (fs::path(work) / "server.log").string();

  std::optional<StderrToFile> quiet;
  quiet.emplace(serverLog, true);
  auto opened = orvane::graph::Store::Open(db);
  if (!opened) return fail("open " + db + ": " + opened.error().message());
  orvane::graph::Store& store = **opened;
  std::unique_ptr<orvane::modes::Registry> registry = orvane::orvaned::builtInRegistry();
  std::unique_ptr<orvane::storage::LocalProvider> local = orvane::storage::NewLocal(nullptr);
  orvane::storage::Resolver resolver = orvane::storage::NewResolver({local.get()});
  orvane::server::ServerOptions opts;
  opts.ImportWorkers = -1;  // no import work writing while the runs read
  opts.HomeDir = work;
  opts.DataDir = work;
  opts.ArtworkCacheDir = (fs::path(work) / "artwork").string();
  opts.MediaCacheDir = (fs::path(work) / "hls-cache").string();
  std::unique_ptr<orvane::server::Server> srv =
      orvane::server::NewWithOptions(&store, registry.get(), &resolver, nullptr,
                                     std::string(orvane::orvaned::BuildVersion()), opts);
  quiet.reset();
  if (!orvane::bench::SettleServer(*srv, store)) {
    return fail("the start-up maintenance did not end within 2 hours");
  }
  std::printf("catalogue %s\n", db.c_str());
  std::fflush(stdout);
  orvane::server::http::Handler handler = orvane::server::testing::AsConsole(srv->Handler());

  int rc = 0;
  {
    std::vector<double> times, growth;
    std::size_t bytes = 0;
    for (int i = 0; i < rounds; ++i) {
      quiet.emplace(serverLog, true);
      auto run = timedBundle(handler);
      quiet.reset();
      if (!run) return 1;
      times.push_back(run->ms);
      growth.push_back(run->peakGrowthMiB);
      bytes = run->bytes;
    }
    noted("support bundle: archive", std::to_string(bytes) + " bytes");
    const double t = median(times);
    const double g = *std::max_element(growth.begin(), growth.end());
    verdict("POST /api/support-bundle, median of " + std::to_string(rounds), fixed(t, 0) + " ms",
            "<= " + fixed(kBundleGoalMs, 0) + " ms", t <= kBundleGoalMs);
    verdict("peak resident memory growth, largest of " + std::to_string(rounds),
            fixed(g, 1) + " MiB", "<= " + fixed(kMemoryGoalMiB, 0) + " MiB", g <= kMemoryGoalMiB);
    if (t > kBundleGoalMs || g > kMemoryGoalMiB) rc = 1;
  }

  // Collect at full detail beside sqlite3's quick check, alternating,
  // sqlite3 first.
  {
    const std::string out = (fs::path(work) / "sqlite3-quick-check.txt").string();
    std::vector<double> full, tool;
    for (int i = 0; i < rounds; ++i) {
      auto q = timedQuickCheck(db, out);
      if (!q) return fail("sqlite3 failed (see " + out + ")");
      tool.push_back(*q);
      orvane::supportdiag::Options o;
      o.DatabasePath = db;
      o.Version = std::string(orvane::orvaned::BuildVersion());
      o.DatabaseDetail = orvane::supportdiag::kDetailFull;
      quiet.emplace(serverLog, true);
      const auto start = Clock::now();
      auto c = orvane::supportdiag::Collect(orvane::base::Context::Background(),
                                            {&store, registry.get(), &resolver}, o);
      full.push_back(millis(Clock::now() - start));
      quiet.reset();
      if (!c) return fail("collect: " + c.error().message());
    }
    noted("Collect at full detail, median of " + std::to_string(rounds),
          fixed(median(full), 0) + " ms");
    noted("sqlite3: PRAGMA quick_check, median of " + std::to_string(rounds),
          fixed(median(tool), 0) + " ms");
  }

  quiet.emplace(serverLog, true);
  srv->Shutdown();
  srv.reset();
  opened->reset();
  quiet.reset();
  return rc;
}
