// Throughput of the dump pipeline's reading thread beside plain
// decompression: a gzip-compressed XML dump decompressed into a sink that
// only counts bytes (what `zcat | wc -c` does), against the same
// decompression feeding Stream, whose reader cuts the elements and queues
// them for workers that only count them. The tokenizer alone, fed from
// memory in the decompressor's 64 KiB pieces, shows its own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/gzip.h"
#include "dumpingest/stream.h"

namespace {

namespace di = orvane::dumpingest;
namespace base = orvane::base;

constexpr size_t kDumpBytes = size_t{128} << 20;
constexpr size_t kMaxToken = size_t{128} << 20;

// A dump of releases in the shape of the monthly XML dumps: a root element
// around many elements of one to several kilobytes, full of small tags.
const std::string& releasesXml() {
  static const std::string doc = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<releases>";
    out.reserve(kDumpBytes + (64 << 10));
    uint64_t x = 88172645463325252ull;
    for (int64_t id = 1; out.size() < kDumpBytes; ++id) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out += "<release id=\"" + std::to_string(id) + "\" status=\"Accepted\"><artists>";
      out += "<artist><id>" + std::to_string(x % 1000000) + "</id><name>Artist " +
             std::to_string(x % 9973) + "</name></artist></artists><title>Title " +
             std::to_string(id) + "</title><tracklist>";
      const int tracks = 4 + static_cast<int>(x % 12);
      for (int t = 1; t <= tracks; ++t) {
        out += "<track><position>" + std::to_string(t) + "</position><title>Track " +
               std::to_string(t) + " of release " + std::to_string(id) + "</title><duration>3:4" +
               std::to_string(t % 10) + "</duration></track>";
      }
      out += "</tracklist></release>\n";
    }
    out += "</releases>\n";
    return out;
  }();
  return doc;
}

// The same dump with labels holding sub-labels of their own name.
const std::string& labelsXml() {
  static const std::string doc = [] {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<labels>";
    out.reserve(kDumpBytes + (64 << 10));
    for (int64_t id = 1; out.size() < kDumpBytes; ++id) {
      out += "<label><id>" + std::to_string(id) + "</id><name>Label " + std::to_string(id) +
             "</name><profile>A record label with a profile of some length, as the dumps "
             "carry for most of them.</profile><sublabels>";
      for (int s = 1; s <= static_cast<int>(id % 5); ++s) {
        out += "<label id=\"" + std::to_string(id * 10 + s) + "\">Sub " + std::to_string(s) +
               "</label>";
      }
      out += "</sublabels></label>\n";
    }
    out += "</labels>\n";
    return out;
  }();
  return doc;
}

const std::string& releasesGz() {
  static const std::string gz = [] {
    auto packed = base::Gzip(releasesXml());
    return packed ? std::move(*packed) : std::string();
  }();
  return gz;
}

// Feeds the compressed dump, in 1 MiB pieces, through a decompressor.
di::Source gunzipSource(const std::string& gz) {
  return [&gz](const di::ByteSink& sink) -> base::Error {
    base::GunzipReader reader([&](std::string_view bytes) { return sink(bytes); });
    for (size_t at = 0; at < gz.size(); at += 1 << 20) {
      if (base::Error err = reader.Write(std::string_view(gz).substr(at, 1 << 20))) return err;
    }
    return reader.Close();
  };
}

// Feeds bytes from memory in the decompressor's piece size.
di::Source memorySource(const std::string& doc) {
  return [&doc](const di::ByteSink& sink) -> base::Error {
    for (size_t at = 0; at < doc.size(); at += 64 << 10) {
      if (base::Error err = sink(std::string_view(doc).substr(at, 64 << 10))) return err;
    }
    return base::Error();
  };
}

class NullWriter : public di::RowWriter {
 public:
  base::Error Add(const di::Row&) override { return base::Error(); }
};

// Runs Stream with workers that count the chunks and make no rows.
void runStream(benchmark::State& state, const di::Source& source, const di::SplitFn& split,
               size_t bytes) {
  std::atomic<int64_t> chunks{0};
  di::ParseFactory count = [&] {
    return [&](std::string_view, std::vector<di::Row>&) {
      chunks.fetch_add(1, std::memory_order_relaxed);
    };
  };
  NullWriter w;
  for (auto _ : state) {
    base::Error err =
        di::Stream(base::Context::Background(), source, split, kMaxToken, 2, count, w);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["chunks"] = static_cast<double>(chunks.load()) / state.iterations();
}

void BM_GunzipCountBytes(benchmark::State& state) {
  const std::string& gz = releasesGz();
  for (auto _ : state) {
    size_t n = 0;
    base::Error err = gunzipSource(gz)([&](std::string_view bytes) {
      n += bytes.size();
      return base::Error();
    });
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * releasesXml().size()));
}
BENCHMARK(BM_GunzipCountBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GunzipElementStream(benchmark::State& state) {
  runStream(state, gunzipSource(releasesGz()), di::ElementSplit("release"), releasesXml().size());
}
BENCHMARK(BM_GunzipElementStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ElementStreamFromMemory(benchmark::State& state) {
  runStream(state, memorySource(releasesXml()), di::ElementSplit("release"), releasesXml().size());
}
BENCHMARK(BM_ElementStreamFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NestedStreamFromMemory(benchmark::State& state) {
  runStream(state, memorySource(labelsXml()), di::NestedElementSplit("label"), labelsXml().size());
}
BENCHMARK(BM_NestedStreamFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
