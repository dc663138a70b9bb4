// Listing throughput of the storage providers: a tree of 50,000 files is
// listed and every file stat'ed through the local provider, through the SMB
// provider against a loopback smbd, and by find(1) as the floor. Reports
// files per second for each.
//
// The tree is generated once and kept under /tmp/orvane-bench-tree/<count>.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "core/storage.h"
#include "storage/file_uri.h"
#include "storage/local_provider.h"
#include "storage/smb_provider.h"
#include "storage/testutil/smbd_server.h"

namespace {

namespace fs = std::filesystem;
using orvane::storage::testutil::SmbdServer;

constexpr int kFiles = 50000;
constexpr int kFilesPerFolder = 500;

// The cached tree: kFiles files in folders of kFilesPerFolder, each file a
// few bytes. Built in a scratch folder and renamed into place, so an
// interrupted run never leaves a partial tree behind.
const std::string& benchTree() {
  static const std::string root = [] {
    fs::path base = "/tmp/orvane-bench-tree";
    fs::path dir = base / std::to_string(kFiles);
    if (fs::exists(dir / ".complete")) return dir.string();
    fs::create_directories(base);
    fs::path scratch = base / fmt::format("{}.tmp-{}", kFiles, ::getpid());
    fs::remove_all(scratch);
    for (int i = 0; i < kFiles; ++i) {
      fs::path folder = scratch / fmt::format("d{:03}", i / kFilesPerFolder);
      if (i % kFilesPerFolder == 0) fs::create_directories(folder);
      std::ofstream(folder / fmt::format("track{:05}.flac", i), std::ios::binary)
          << std::string(static_cast<std::size_t>(i % 97), 'x');
    }
    std::ofstream(scratch / ".complete") << kFiles << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::rename(scratch, dir);
    return dir.string();
  }();
  return root;
}

// Lists a folder tree through a provider and stats every file; answers the
// number of files, or -1 on the first failure.
int64_t listAndStat(orvane::core::StorageProvider& provider, const std::string& uri,
                    std::string* failure) {
  const auto ctx = orvane::base::Context::Background();
  auto entries = provider.List(ctx, uri);
  if (!entries) {
    *failure = entries.error().message();
    return -1;
  }
  int64_t files = 0;
  for (const auto& e : *entries) {
    if (e.name == ".complete") continue;
    std::string child = provider.Join(uri, {e.name});
    if (e.isDir) {
      int64_t n = listAndStat(provider, child, failure);
      if (n < 0) return -1;
      files += n;
      continue;
    }
    auto st = provider.Stat(ctx, child);
    if (!st) {
      *failure = st.error().message();
      return -1;
    }
    benchmark::DoNotOptimize(st->size);
    ++files;
  }
  return files;
}

void runWalk(benchmark::State& state, orvane::core::StorageProvider& provider,
             const std::string& rootUri) {
  int64_t total = 0;
  for (auto _ : state) {
    std::string failure;
    int64_t n = listAndStat(provider, rootUri, &failure);
    if (n < 0) {
      state.SkipWithError(failure.c_str());
      return;
    }
    total += n;
  }
  state.counters["files"] = benchmark::Counter(static_cast<double>(kFiles));
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_LocalProviderListStat(benchmark::State& state) {
  const std::string& tree = benchTree();
  auto provider = orvane::storage::NewLocal(nullptr);
  runWalk(state, *provider, orvane::storage::FileURI(tree));
}

void BM_SMBProviderListStat(benchmark::State& state) {
  if (!SmbdServer::Available()) {
    state.SkipWithError("smbd is not installed");
    return;
  }
  const std::string& tree = benchTree();
  static std::unique_ptr<SmbdServer> server;
  static std::string startError;
  if (!server && startError.empty()) {
    auto started = SmbdServer::Start(SmbdServer::Options{.sharePath = tree});
    if (started) {
      server = std::move(*started);
    } else {
      startError = started.error().message();
    }
  }
  if (!server) {
    state.SkipWithError(startError.c_str());
    return;
  }
  std::string host = server->hostPort();
  auto provider = orvane::storage::NewSMB([host] {
    return std::vector<orvane::core::SMBShare>{
        {host, SmbdServer::kShare, SmbdServer::kUser, SmbdServer::kPassword, ""}};
  });
  runWalk(state, *provider, server->uri(SmbdServer::kShare));
}

// The floor: one process that walks and stats the tree with no provider in
// between.
void BM_FindFloor(benchmark::State& state) {
  const std::string& tree = benchTree();
  std::string cmd = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", tree);
  int64_t total = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("find failed");
      return;
    }
    total += kFiles;
  }
  state.counters["files"] = benchmark::Counter(static_cast<double>(kFiles));
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FindFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalProviderListStat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SMBProviderListStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
