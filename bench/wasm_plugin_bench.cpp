// The cost of one WebAssembly plug-in call (a fresh runner process that
// compiles the module, instantiates it and calls "Enrich" once) for a
// module of 1 MiB and one of almost 16 MiB (each mostly one data segment),
// next to `wasm-interp --run-all-exports` on the same module file, one
// process per call as well. The two alternate call by call; each figure is
// the median of three rounds: calls per second, p50 and p99, and the ratio
// of the p50s. Then the kill latency (how long after its deadline a looping
// call returns) and the runner's peak resident size on the large module.
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "proc/process.h"
#include "server/plugins/wasm_host.h"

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

// A module with "memory", "alloc" (a fixed address) and an echoing
// "Enrich" (or, with loop, one that never returns), and a data segment of
// dataBytes at 64 KiB.
std::string makeModule(uint64_t dataBytes, bool loop = false) {
  std::string m("\0asm\1\0\0\0", 8);
  std::string types;
  leb(types, 2);
  types += std::string("\x60\x01\x7f\x01\x7f", 5);      // (i32) -> i32
  types += std::string("\x60\x02\x7f\x7f\x01\x7e", 6);  // (i32, i32) -> i64
  section(m, 1, types);
  section(m, 3, std::string("\x02\x00\x01", 3));
  const uint64_t pages = (65536 + dataBytes + 65535) / 65536;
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
  name(exports, "Enrich");
  exports += std::string("\x00\x01", 2);
  section(m, 7, exports);
  std::string code;
  leb(code, 2);
  const std::string alloc("\x00\x41\x80\x08\x0b", 5);  // i32.const 1024
  leb(code, alloc.size());
  code += alloc;
  // (addr << 32) | len, or a loop forever before it.
  std::string enrich("\x00", 1);
  if (loop) enrich += std::string("\x03\x40\x0c\x00\x0b", 5);
  enrich += std::string("\x20\x00\xad\x42\x20\x86\x20\x01\xad\x84\x0b", 11);
  leb(code, enrich.size());
  code += enrich;
  section(m, 10, code);
  std::string data;
  leb(data, 1);
  data += std::string("\x00\x41\x80\x80\x04\x0b", 6);  // memory 0, i32.const 65536
  leb(data, dataBytes);
  data.append(dataBytes, 'd');
  section(m, 11, data);
  return m;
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

  // The runner's peak resident size first, before any other child runs.
  {
    const std::string big = makeModule(sizes[1].dataBytes);
    auto out = server::plugins::runWASMCall(ctx, runners, big, "Enrich", "{}", plugin,
                                            std::chrono::seconds(60));
    if (!out) std::fprintf(stderr, "call failed: %s\n", out.error().message().c_str());
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    noted("runner peak RSS, 16 MiB module", fmt::format("{:.1f} MiB", ru.ru_maxrss / 1024.0));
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
        auto ran = proc::Run(ctx, {.path = interp, .args = {"--run-all-exports", file.string()}});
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
  fs::remove_all(dir);
  return 0;
}
