// The cost of one WebAssembly plug-in call (a fresh runner process that
// compiles the module, instantiates it and calls "Enrich" once) for a
// module of 1 MiB and one of almost 16 MiB (each mostly one data segment),
// next to `wasm-interp --run-all-exports` on the same module file, one
// process per call as well. Each figure is the median of three rounds:
// calls per second, p50 and p99, and the ratio of the p50s; first one call
// at a time (the two alternating call by call), then as many at once as the
// runners have slots, one per core (the two alternating round by round).
// Before them the runner's peak resident size (GNU time's figure) on a
// tiny and on the large module; after them the kill latency (how long after
// its deadline a looping call returns), and what a processor plug-in costs
// per analysed file over 10,000 files (the manager's run, the observations
// made fit and stored as one task of the batch writer) beyond the call of
// its module alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "graph/libraries/libraries.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/scan/scan_writers.h"
#include "graph/store.h"
#include "proc/process.h"
#include "server/import/processor_evidence.h"
#include "server/plugins/manager.h"
#include "server/plugins/processors.h"
#include "server/plugins/wasm_frame.h"
#include "server/plugins/wasm_host.h"
#include "storage/file_uri.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

void leb(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

void section(std::string& out, uint8_t id, const std::string& body) {
  out.push_back(static_cast<char>(id));
  leb(out, body.size());
  out += body;
}

void name(std::string& out, std::string_view n) {
  leb(out, n.size());
  out += n;
}

// A signed LEB128 number.
void sleb(std::string& out, int64_t v) {
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    const bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(static_cast<char>(b));
    if (done) return;
  }
}

// A module of `pages` pages with "memory", "alloc" (a fixed address, 1024)
// and an export exportName of type (i32, i32) -> i64 whose code is body,
// its data segment data at 64 KiB.
std::string buildModule(std::string_view exportName, uint64_t pages, const std::string& body,
                        std::string_view data) {
  std::string m("\0asm\1\0\0\0", 8);
  std::string types;
  leb(types, 2);
  types += std::string("\x60\x01\x7f\x01\x7f", 5);      // (i32) -> i32
  types += std::string("\x60\x02\x7f\x7f\x01\x7e", 6);  // (i32, i32) -> i64
  section(m, 1, types);
  section(m, 3, std::string("\x02\x00\x01", 3));
  std::string mem;
  leb(mem, 1);
  mem.push_back(0);
  leb(mem, pages);
  section(m, 5, mem);
  std::string exports;
  leb(exports, 3);
  name(exports, "memory");
  exports += std::string("\x02\x00", 2);
  name(exports, "alloc");
  exports += std::string("\x00\x00", 2);
  name(exports, exportName);
  exports += std::string("\x00\x01", 2);
  section(m, 7, exports);
  std::string code;
  leb(code, 2);
  const std::string alloc("\x00\x41\x80\x08\x0b", 5);  // i32.const 1024
  leb(code, alloc.size());
  code += alloc;
  leb(code, body.size());
  code += body;
  section(m, 10, code);
  std::string segment;
  leb(segment, 1);
  segment += std::string("\x00\x41\x80\x80\x04\x0b", 6);  // memory 0, i32.const 65536
  leb(segment, data.size());
  segment += data;
  section(m, 11, segment);
  return m;
}

// An echoing "Enrich" (or, with loop, one that never returns) beside a
// data segment of dataBytes.
std::string makeModule(uint64_t dataBytes, bool loop = false) {
  // (addr << 32) | len, or a loop forever before it.
  std::string enrich("\x00", 1);
  if (loop) enrich += std::string("\x03\x40\x0c\x00\x0b", 5);
  enrich += std::string("\x20\x00\xad\x42\x20\x86\x20\x01\xad\x84\x0b", 11);
  return buildModule("Enrich", (65536 + dataBytes + 65535) / 65536, enrich,
                     std::string(dataBytes, 'd'));
}

// A processor module whose "Process" answers the fixed text answer.
std::string makeAnswerModule(const std::string& answer) {
  std::string process("\x00\x42", 2);  // i64.const (65536 << 32) | len
  sleb(process, static_cast<int64_t>((uint64_t{65536} << 32) | answer.size()));
  process.push_back('\x0b');
  return buildModule("Process", 2, process, answer);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-quantile by the nearest rank.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

void noted(const std::string& label, const std::string& value) {
  std::printf("%-58s %s\n", label.c_str(), value.c_str());
  std::fflush(stdout);
}

struct Round {
  double callsPerSecond = 0;
  double p50 = 0;
  double p99 = 0;
};

Round summarise(const std::vector<double>& ms) {
  double total = 0;
  for (double v : ms) total += v;
  return {.callsPerSecond = ms.size() / (total / 1000.0),
          .p50 = percentile(ms, 0.5),
          .p99 = percentile(ms, 0.99)};
}

void report(const std::string& label, const std::vector<Round>& rounds) {
  std::vector<double> cps, p50, p99;
  for (const auto& r : rounds) {
    cps.push_back(r.callsPerSecond);
    p50.push_back(r.p50);
    p99.push_back(r.p99);
  }
  noted(label + " calls/s", fmt::format("{:.1f}", median(cps)));
  noted(label + " p50", fmt::format("{:.2f} ms", median(p50)));
  noted(label + " p99", fmt::format("{:.2f} ms", median(p99)));
}

// call() run by threads at once, callsEach times in each; the latencies of
// the calls and the round's calls per second over its wall time.
template <class Call>
Round concurrently(int threads, int callsEach, Call call) {
  std::vector<std::vector<double>> each(threads);
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < callsEach; ++i) {
        const auto c0 = Clock::now();
        call();
        each[t].push_back(millis(Clock::now() - c0));
      }
    });
  }
  for (auto& th : pool) th.join();
  const double wall = millis(Clock::now() - t0);
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  return {.callsPerSecond = all.size() / (wall / 1000.0),
          .p50 = percentile(all, 0.5),
          .p99 = percentile(all, 0.99)};
}

// wasm-interp running every export of the module file.
proc::SpawnSpec interpSpec(const std::string& interp, const fs::path& file) {
  proc::SpawnSpec spec;
  spec.path = interp;
  spec.args = {"--run-all-exports", file.string()};
  return spec;
}

double mean(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return v.empty() ? 0 : total / static_cast<double>(v.size());
}

// The peak resident size in KiB of a runner calling "Enrich" of module
// with "{}" as its input, its frames read from a file, started and measured
// by /usr/bin/time.
base::Result<uint64_t> runnerPeakKiB(const fs::path& dir, const std::string& runner,
                                     const std::string& module) {
  namespace hf = server::plugins::wasmframe;
  const fs::path frames = dir / "frames.bin";
  const int fd = ::open(frames.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("cannot write the frames");
  const bool written = hf::writeFrame(fd, hf::Type::kModule, module) &&
                       hf::writeFrame(fd, hf::Type::kExport, "Enrich") &&
                       hf::writeFrame(fd, hf::Type::kInput, "{}");
  ::close(fd);
  if (!written) return base::Error::New("cannot write the frames");
  proc::SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", R"(/usr/bin/time -f %M "$0" < "$1" > /dev/null)", runner, frames.string()};
  auto ran = proc::Run(base::Context::Background(), spec);
  if (!ran) return ran.error();
  if (ran->exit) return base::errorf("time: {}: {}", ran->exit.message(), ran->err);
  uint64_t kib = 0;
  for (char c : ran->err) {
    if (c >= '0' && c <= '9') kib = kib * 10 + static_cast<uint64_t>(c - '0');
  }
  return kib;
}

constexpr int kFiles = 10000;

// A processor plug-in over kFiles stored files: each file's run through the
// manager with its observations made fit and stored (as the server's import
// does), against the module's call alone on the same request, encoded
// beforehand; each side with as many callers as the runners have slots,
// three rounds each, alternating.
base::Error perFile(const fs::path& dir, server::plugins::WASMRunners& runners) {
  const auto ctx = base::Context::Background();
  auto opened = graph::Store::Open((dir / "library.db").string());
  if (!opened) return opened.error();
  std::unique_ptr<graph::Store> store = std::move(*opened);
  auto library = store->libraries().CreateLibrary(
      ctx,
      core::Library{
          .name = "Music",
          .modeId = "music",
          .folders = {core::LibraryFolder{.uri = storage::FileURI((dir / "music").string())}}});
  if (!library) return library.error();
  std::vector<core::ScanAnalysisRequest> requests;
  {
    auto w = store->scanWriters().BeginScanWrite(ctx);
    if (!w) return w.error();
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = (dir / "music" / fmt::format("track{:05}.flac", i)).string();
      core::File f{.libraryId = library->id,
                   .uri = storage::FileURI(path),
                   .path = path,
                   .size = 30'000'000,
                   .extension = "flac",
                   .detectedType = "audio",
                   .scanStatus = std::string(core::kScanStatusScanned)};
      auto id = (*w)->UpsertFile(f);
      if (!id) return id.error();
      f.id = *id;
      core::ScanAnalysisRequest req;
      req.modeId = "music";
      req.reason = "import";
      req.file = f;
      req.fileId = *id;
      requests.push_back(std::move(req));
    }
    if (auto err = (*w)->Commit(ctx)) return err;
  }
  std::vector<std::string> encoded;
  for (const auto& r : requests) encoded.push_back(base::ToJSON(r));

  const std::string answer =
      R"({"observations":[{"key":"tempo","valueType":"number","numValue":120},)"
      R"({"key":"mood","valueType":"text","textValue":"calm"}]})";
  const std::string module = makeAnswerModule(answer);
  const fs::path pluginDir = dir / "plugins" / "tempo";
  fs::create_directories(pluginDir);
  std::ofstream(pluginDir / "module.wasm", std::ios::binary) << module;
  std::ofstream(pluginDir / "plugin.json")
      << R"({"id":"tempo","name":"Tempo","version":"1","type":"processor",)"
         R"("permissions":["wasm"],"entry":{"wasm":"module.wasm"}})";
  server::plugins::Manager manager((dir / "plugins").string(), nullptr, {.wasm = &runners});
  if (auto err = manager.Rescan(ctx)) return err;
  if (auto err = manager.SetEnabled(ctx, "tempo", true)) return err;
  server::plugins::Plugin plugin;
  plugin.manifest.id = "tempo";
  plugin.manifest.permissions = {"wasm"};
  plugin.dir = pluginDir.string();

  graph::MetadataWriteBatcher writes(store.get(), ctx);
  server::import::BatchedProcessorEvidence evidence(*store, &writes);
  const int threads = runners.slots();
  std::atomic<int> failures{0};

  // Each file once, spread over the callers; the latency of each.
  auto round = [&](auto perRequest) {
    std::atomic<int> next{0};
    std::vector<std::vector<double>> each(threads);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = next++; i < kFiles; i = next++) {
          const auto c0 = Clock::now();
          if (!perRequest(i)) ++failures;
          each[t].push_back(millis(Clock::now() - c0));
        }
      });
    }
    for (auto& th : pool) th.join();
    const double wall = millis(Clock::now() - t0);
    std::vector<double> all;
    for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
    return std::pair{all, wall};
  };
  auto pipeline = [&](int i) {
    const auto& req = requests[i];
    auto runs = manager.RunProcessors(ctx, req);
    if (runs.size() != 1) return false;
    auto prepared = server::import::prepareProcessorObservations(runs[0].pluginId, req,
                                                                 std::move(runs[0].observations));
    const server::ProcessorEvidence::Provenance prov{
        "plugin." + runs[0].pluginId, "plugin_processor", req.fileId, runs[0].pluginId};
    return prepared.kept.size() == 2 &&
           static_cast<bool>(evidence.StoreRun(ctx, prov, std::move(prepared.kept)));
  };
  auto alone = [&](int i) {
    auto out = server::plugins::runWASMCall(ctx, runners, module, "Process", encoded[i], plugin,
                                            std::chrono::seconds(30));
    return out && *out == answer;
  };

  std::vector<double> fullMean, aloneMean, fullP99, aloneP99, fullWall, aloneWall, extra;
  for (int r = 0; r < 3; ++r) {
    auto [full, fw] = round(pipeline);
    auto [bare, bw] = round(alone);
    fullMean.push_back(mean(full));
    aloneMean.push_back(mean(bare));
    fullP99.push_back(percentile(full, 0.99));
    aloneP99.push_back(percentile(bare, 0.99));
    fullWall.push_back(fw);
    aloneWall.push_back(bw);
    extra.push_back(mean(full) - mean(bare));
  }
  if (failures > 0) return base::errorf("{} run(s) failed", failures.load());
  noted("per file, processor run and store, mean", fmt::format("{:.2f} ms", median(fullMean)));
  noted("per file, processor run and store, p99", fmt::format("{:.2f} ms", median(fullP99)));
  noted("per file, module call alone, mean", fmt::format("{:.2f} ms", median(aloneMean)));
  noted("per file, module call alone, p99", fmt::format("{:.2f} ms", median(aloneP99)));
  noted(fmt::format("{} files, wall time, run and store", kFiles),
        fmt::format("{:.2f} s", median(fullWall) / 1000));
  noted(fmt::format("{} files, wall time, module alone", kFiles),
        fmt::format("{:.2f} s", median(aloneWall) / 1000));
  noted("per file, cost beyond the module's run (mean latency)",
        fmt::format("{:.3f} ms", median(extra)));
  noted("batch writer tasks committed in batches", fmt::format("{}", writes.Batches()));
  return {};
}

}  // namespace

int main() {
  server::plugins::WASMRunners runners({.runnerPath = ORVANE_WASM_RUNNER});
  server::plugins::Plugin plugin;
  plugin.manifest.id = "bench";
  plugin.manifest.permissions = {"wasm"};
  const auto ctx = base::Context::Background();
  const fs::path dir = fs::temp_directory_path() / fmt::format("wasm_bench_{}", ::getpid());
  fs::create_directories(dir);
  const std::string interp =
      proc::lookPath("wasm-interp", std::getenv("PATH") ? std::getenv("PATH") : "");

  struct Size {
    std::string label;
    uint64_t dataBytes;
    int calls;
  };
  // The large module stays within the 16 MiB file cap and the 256 pages.
  const std::vector<Size> sizes = {{"1 MiB module", 1 << 20, 30},
                                   {"16 MiB module", 256 * 65536 - 65536, 8}};

  // The runner's peak resident size, as GNU time sees it for a runner it
  // starts itself. (A child started here shares this process's memory
  // until its exec, and the kernel counts that memory into its peak.)
  for (const auto& [label, dataBytes] : std::vector<std::pair<std::string, uint64_t>>{
           {"1 KiB module", 1024}, {"16 MiB module", sizes[1].dataBytes}}) {
    auto peak = runnerPeakKiB(dir, runners.runnerPath(), makeModule(dataBytes));
    if (!peak) {
      std::fprintf(stderr, "peak RSS: %s\n", peak.error().message().c_str());
      continue;
    }
    const uint64_t memoryPages = (65536 + dataBytes + 65535) / 65536;
    noted("runner peak RSS, " + label, fmt::format("{:.1f} MiB", *peak / 1024.0));
    noted("runner peak RSS beyond the module's memory, " + label,
          fmt::format("{:.1f} MiB", *peak / 1024.0 - memoryPages / 16.0));
  }

  for (const auto& size : sizes) {
    const std::string module = makeModule(size.dataBytes);
    const fs::path file = dir / "module.wasm";
    std::ofstream(file, std::ios::binary) << module;
    std::vector<Round> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      std::vector<double> a, b;
      for (int i = 0; i < size.calls; ++i) {
        auto t0 = Clock::now();
        auto out = server::plugins::runWASMCall(ctx, runners, module, "Enrich", "{}", plugin,
                                                std::chrono::seconds(60));
        a.push_back(millis(Clock::now() - t0));
        if (!out) std::fprintf(stderr, "call failed: %s\n", out.error().message().c_str());
        if (interp.empty()) continue;
        t0 = Clock::now();
        auto ran = proc::Run(ctx, interpSpec(interp, file));
        b.push_back(millis(Clock::now() - t0));
        if (!ran || ran->exit) std::fprintf(stderr, "wasm-interp failed\n");
      }
      ours.push_back(summarise(a));
      if (!b.empty()) theirs.push_back(summarise(b));
    }
    report("orvane runner, " + size.label, ours);
    if (!theirs.empty()) {
      report("wasm-interp, " + size.label, theirs);
      std::vector<double> ratios;
      for (int r = 0; r < 3; ++r) ratios.push_back(ours[r].p50 / theirs[r].p50);
      noted("p50 ratio runner / wasm-interp, " + size.label, fmt::format("{:.2f}", median(ratios)));
    }
  }

  // All cores: as many callers as the runners have slots, against as many
  // wasm-interp processes at once.
  const int threads = runners.slots();
  noted("callers at once", fmt::format("{}", threads));
  for (const auto& size : sizes) {
    const std::string module = makeModule(size.dataBytes);
    const fs::path file = dir / "module.wasm";
    std::ofstream(file, std::ios::binary) << module;
    const int callsEach = std::max(2, size.calls / 2);
    std::vector<Round> ours, theirs;
    for (int round = 0; round < 3; ++round) {
      ours.push_back(concurrently(threads, callsEach, [&] {
        auto out = server::plugins::runWASMCall(ctx, runners, module, "Enrich", "{}", plugin,
                                                std::chrono::seconds(120));
        if (!out) std::fprintf(stderr, "call failed: %s\n", out.error().message().c_str());
      }));
      if (interp.empty()) continue;
      theirs.push_back(concurrently(threads, callsEach, [&] {
        auto ran = proc::Run(ctx, interpSpec(interp, file));
        if (!ran || ran->exit) std::fprintf(stderr, "wasm-interp failed\n");
      }));
    }
    report("all cores, orvane runner, " + size.label, ours);
    if (!theirs.empty()) {
      report("all cores, wasm-interp, " + size.label, theirs);
      std::vector<double> ratios, throughput;
      for (int r = 0; r < 3; ++r) {
        ratios.push_back(ours[r].p50 / theirs[r].p50);
        throughput.push_back(theirs[r].callsPerSecond / ours[r].callsPerSecond);
      }
      noted("all cores, p50 ratio runner / wasm-interp, " + size.label,
            fmt::format("{:.2f}", median(ratios)));
      noted("all cores, time per call ratio runner / wasm-interp, " + size.label,
            fmt::format("{:.2f}", median(throughput)));
    }
  }

  // Kill latency: a call whose export loops, with a 200 ms time-out.
  {
    const std::string looping = makeModule(1024, true);
    const auto timeout = std::chrono::milliseconds(200);
    std::vector<double> late;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = Clock::now();
      auto out =
          server::plugins::runWASMCall(ctx, runners, looping, "Enrich", "{}", plugin, timeout);
      late.push_back(millis(Clock::now() - t0 - timeout));
      if (out) std::fprintf(stderr, "looping call returned\n");
    }
    noted("kill latency after the deadline, median of 7", fmt::format("{:.2f} ms", median(late)));
  }
  if (auto err = perFile(dir, runners)) {
    std::fprintf(stderr, "per-file run failed: %s\n", err.message().c_str());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
