// What the enrichment benchmarks share: counts from the environment, the
// process's peak resident set, the Server they run (the three modes, the
// local storage, its online stage reaching a loopback Wikimedia fake) and
// the completion time of the catalogue's start-up maintenance.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "graph/settings/settings.h"
#include "graph/store.h"
#include "mode/movies/movies.h"
#include "mode/music/music.h"
#include "mode/tv/tv.h"
#include "modes/registry.h"
#include "server/server.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"
#include "wikimedia/testing/fake_wikimedia.h"

namespace orvane::bench {

// The positive integer the variable holds, else fallback.
inline int64_t EnvCount(const char* name, int64_t fallback) {
  const char* env = std::getenv(name);
  const int64_t n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? n : fallback;
}

// Resets the process's peak resident set to its current size, after the
// allocator has given its free memory back to the system (so the peak of
// what follows does not start from what earlier work left behind); false
// when the kernel refuses (the peak then counts from the process's start).
inline bool ResetPeakRSS() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The process's peak resident set (VmHWM) in MiB; 0 when unknown.
inline double PeakRSSMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The completion time of the start-up maintenance's last run on the
// catalogue; zero when it never ran.
inline base::Result<base::Time> StartupMaintenanceDone(graph::Store& store) {
  auto receipts = store.settings().ScheduledTaskReceipts(base::Context::Background());
  if (!receipts) return receipts.error();
  auto it = receipts->find("startup_catalog_maintenance");
  return it == receipts->end() ? base::Time() : it->second.completedAt;
}

// Copies the catalogue file from and its write-ahead log and shared-memory
// files (those that exist) to to, over what is there; to's folder is made.
inline base::Error CopyDatabaseFiles(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path src = from.string() + suffix;
    if (!std::filesystem::exists(src)) continue;
    std::filesystem::copy_file(src, to.string() + suffix,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return base::errorf("copy {}: {}", src.string(), ec.message());
  }
  return {};
}

// The Server of an enrichment benchmark over a catalogue.
struct EnrichBenchWorld {
  modes::Registry modes;
  std::unique_ptr<storage::LocalProvider> local = storage::NewLocal(nullptr);
  storage::Resolver resolver = storage::NewResolver({local.get()});
  EnrichBenchWorld() {
    modes.Register(mode::music::NewMode());
    modes.Register(mode::movies::NewMode());
    modes.Register(mode::tv::NewMode());
  }

  // A Server with opts' worker counts over store, its files under dir,
  // every service reached at fake with requests spaced by spacing.
  std::unique_ptr<server::Server> start(graph::Store& store, const std::string& dir,
                                        server::ServerOptions opts,
                                        const wikimedia::testing::FakeWikimedia& fake,
                                        std::chrono::nanoseconds spacing) {
    opts.ArtworkCacheDir = (std::filesystem::path(dir) / "artwork").string();
    opts.HomeDir = dir;
    const std::string origin = fake.origin();
    opts.ServicesForTest = server::ServerOptions::TestServices{
        .endpoints = server::serviceEndpointsAt(origin),
        .spacing = spacing};
    return server::NewWithOptions(&store, &modes, &resolver, nullptr, "bench", opts);
  }
};

}  // namespace orvane::bench
