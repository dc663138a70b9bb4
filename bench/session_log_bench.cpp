// The session log's redaction of one line, without a secret and with one.
// What the session log adds to a whole process log line is timed by
// health_bench.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "diag/session_log.h"

namespace {

constexpr std::string_view kLine =
    R"({"bytes":18342,"db_queries":3,"duration_ms":4,"event":"request","method":"GET",)"
    R"("path":"/api/albums/al_01HZX3","remote":"192.168.1.20","status":200})";

void BM_RedactSecrets(benchmark::State& state) {
  const std::string withSecret =
      "playback: GET /stream/e1?access_token=abc123&X-Plex-Token=def failed: exit code 1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvane::diag::redactSecrets(std::string(state.range(0) ? withSecret : std::string(kLine))));
  }
}
BENCHMARK(BM_RedactSecrets)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
