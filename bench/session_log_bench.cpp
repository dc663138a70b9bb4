// What the session log adds to a process log line: the same request-log
// line written to standard error alone (the baseline), then also to a
// session log (time stamp, redaction and one append per line), and the
// redaction alone. Standard error goes to a file for the run, as a service
// manager's journal would take it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "diag/session_log.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLine =
    R"({"bytes":18342,"db_queries":3,"duration_ms":4,"event":"request","method":"GET",)"
    R"("path":"/api/albums/al_01HZX3","remote":"192.168.1.20","status":200})";

// A temporary folder, and standard error sent to a file in it while alive.
struct StderrToFile {
  StderrToFile() {
    std::string tmpl = (fs::temp_directory_path() / "session-log-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    saved = ::dup(STDERR_FILENO);
    const int fd = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
  int saved = -1;
};

void BM_ProcessLogAlone(benchmark::State& state) {
  StderrToFile out;
  for (auto _ : state) orvane::base::LogLine(kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessLogAlone);

void BM_ProcessLogWithSessionLog(benchmark::State& state) {
  StderrToFile out;
  auto log = orvane::diag::Logger::Open(out.dir + "/diag");
  if (!log) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  orvane::diag::Logger* file = log->get();
  orvane::base::SetLogHook([file](std::string_view line) { (void)file->Write(line); });
  for (auto _ : state) orvane::base::LogLine(kLine);
  orvane::base::SetLogHook({});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessLogWithSessionLog);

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
