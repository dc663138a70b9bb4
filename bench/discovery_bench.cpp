// Listening-based discovery over a catalogue given on the command line
// (a copy: the benchmark writes into it). Its figures, beside their goals:
//   - VectorKNN top-50 over the local audio vectors ("audio",
//     "local-audio-dsp", "v1", 512 dimensions): median and p99 of
//     --queries searches (default 200) near the stored clusters, once the
//     index is built; goals <= 10 ms and <= 20 ms;
//   - the index's bytes per vector; goal <= 600;
//   - the index's build (WarmVectorIndex, as a server's start-up runs it),
//     a search after one changed vector, and the writer lock's figures
//     (building and searching take no writer lock).
// When the catalogue holds fewer than --vectors (default 500,000) rows of
// that model, the missing ones are generated first: clustered vectors
// (random centres, each vector a centre plus noise), deterministic, for
// the catalogue's music tracks, then its other entities, then made-up
// subject ids; 5,000 rows per transaction.
//
// Usage: discovery_bench <catalogue> [--vectors N] [--queries Q]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/float32_blob.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"
#include "graph/writer_lock_stats.h"

namespace {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::bench::millis;
using orvane::bench::noted;
using orvane::bench::verdict;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSpace = "audio";
constexpr std::string_view kModel = "local-audio-dsp";
constexpr std::string_view kVersion = "v1";
constexpr int kDim = 512;
constexpr int kClusters = 2000;
constexpr int kBatch = 5000;
constexpr int64_t kTop = 50;

// The clustered vectors: centres from one seed, members and queries from
// others, so that a run makes the same catalogue and asks the same.
class Clusters {
 public:
  Clusters() : centres_(kClusters, std::vector<float>(kDim)) {
    std::mt19937 rng(81);
    std::normal_distribution<float> n(0, 1);
    for (auto& c : centres_) {
      for (float& x : c) x = n(rng);
    }
  }
  std::vector<float> near(std::mt19937& rng, float spread) const {
    std::uniform_int_distribution<int> pick(0, kClusters - 1);
    std::normal_distribution<float> n(0, 1);
    std::vector<float> v = centres_[pick(rng)];
    for (float& x : v) x += spread * n(rng);
    return v;
  }

 private:
  std::vector<std::vector<float>> centres_;
};

int64_t storedVectors(Store& store, const Context& ctx) {
  int64_t n = 0;
  Error err = store.readDB().QueryRow(
      ctx,
      "SELECT COUNT(*) FROM feature_vectors WHERE subject_type = 'entity' AND space = ? "
      "AND model = ? AND model_version = ?",
      {kSpace, kModel, kVersion}, [&](const sql::Row& r) {
        n = r.Int(0);
        return Error();
      });
  if (err) std::fprintf(stderr, "count vectors: %s\n", err.message().c_str());
  return n;
}

// Subjects without a vector of the model: music tracks first, then other
// entities, then made-up ids, want of them in all.
std::vector<std::string> subjectsWithout(Store& store, const Context& ctx, int64_t want) {
  std::vector<std::string> out;
  Error err = store.readDB().Query(
      ctx,
      "SELECT e.id FROM entities e WHERE NOT EXISTS (SELECT 1 FROM feature_vectors f "
      "WHERE f.subject_type = 'entity' AND f.subject_id = e.id AND f.space = ? AND f.model = ? "
      "AND f.model_version = ?) ORDER BY e.type != 'music.track', e.id LIMIT ?",
      {kSpace, kModel, kVersion, want}, [&](const sql::Row& r) {
        out.push_back(r.Text(0));
        return Error();
      });
  if (err) std::fprintf(stderr, "subjects: %s\n", err.message().c_str());
  for (int64_t i = 0; static_cast<int64_t>(out.size()) < want; ++i) {
    out.push_back(fmt::format("bench-vector-{:07}-{}", i, orvane::base::NewID().substr(0, 8)));
  }
  return out;
}

Error generate(Store& store, const Context& ctx, const Clusters& clusters, int64_t missing) {
  const std::vector<std::string> subjects = subjectsWithout(store, ctx, missing);
  std::mt19937 rng(82);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < subjects.size(); at += kBatch) {
    const std::size_t end = std::min(subjects.size(), at + kBatch);
    Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
      for (std::size_t i = at; i < end; ++i) {
        const std::string blob = orvane::base::EncodeFloat32Vector(clusters.near(rng, 0.7F));
        auto res = tx.Exec(
            ctx,
            "INSERT INTO feature_vectors(id, subject_type, subject_id, space, model, "
            "model_version, dim, vector_blob, created_at) VALUES (?, 'entity', ?, ?, ?, ?, ?, ?, "
            "'2026-12-31T00:00:00.000000000Z')",
            {orvane::base::NewID(), subjects[i], kSpace, kModel, kVersion, kDim,
             sql::Blob{blob}});
        if (!res) return res.error();
      }
      return Error();
    });
    if (err) return err;
    if ((end / kBatch) % 20 == 0 || end == subjects.size()) {
      noted(fmt::format("generated vectors {}", end), fmt::format("{:.0f} s",
                                                                   millis(Clock::now() - start) /
                                                                       1000));
    }
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <catalogue> [--vectors N] [--queries Q]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  int64_t vectors = 500000;
  int queries = 200;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--vectors") {
      vectors = std::atoll(argv[i + 1]);
    } else if (flag == "--queries") {
      queries = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  auto opened = Store::Open(path);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.error().message().c_str());
    return 1;
  }
  Store& store = **opened;
  const Context ctx = Context::Background();
  const Clusters clusters;

  const int64_t stored = storedVectors(store, ctx);
  noted("stored local audio vectors", fmt::format("{}", stored));
  if (stored < vectors) {
    if (Error err = generate(store, ctx, clusters, vectors - stored)) {
      std::fprintf(stderr, "generate: %s\n", err.message().c_str());
      return 1;
    }
  }

  orvane::graph::Vectors& v = store.vectors();
  std::mt19937 rng(83);
  auto search = [&](const std::vector<float>& q) {
    auto got = v.VectorKNN(ctx, "entity", kSpace, kModel, kVersion, q, {}, kTop);
    if (!got) std::fprintf(stderr, "search: %s\n", got.error().message().c_str());
    return got ? got->size() : 0;
  };

  noted("writer lock before the build",
        orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  const int64_t takesBefore = store.writerLockStats().takes;
  auto t = Clock::now();
  if (Error err = v.WarmVectorIndex(ctx, "entity", kModel)) {
    std::fprintf(stderr, "warm: %s\n", err.message().c_str());
    return 1;
  }
  noted("index build (WarmVectorIndex)", fmt::format("{:.0f} ms", millis(Clock::now() - t)));
  noted("writer-lock takes during the build (change table, log checkpoints)",
        fmt::format("{}", store.writerLockStats().takes - takesBefore));
  t = Clock::now();
  const std::size_t first = search(clusters.near(rng, 0.8F));
  noted(fmt::format("first search ({} matches)", first),
        fmt::format("{:.2f} ms", millis(Clock::now() - t)));
  auto stats = v.IndexStats(ctx, "entity", kModel);
  if (!stats) {
    std::fprintf(stderr, "stats: %s\n", stats.error().message().c_str());
    return 1;
  }
  noted("index rows / subjects / kept columns",
        fmt::format("{} / {} / {} of {}", stats->rows, stats->subjects, stats->keptColumns,
                    stats->columns));
  const double perVector =
      stats->rows > 0 ? static_cast<double>(stats->bytes) / static_cast<double>(stats->rows) : 0;
  noted("index bytes", fmt::format("{:.1f} MiB", static_cast<double>(stats->bytes) / (1 << 20)));
  verdict("index bytes per vector", fmt::format("{:.0f}", perVector), "<= 600",
          perVector <= 600);

  std::vector<double> ms;
  for (int i = 0; i < queries; ++i) {
    const std::vector<float> q = clusters.near(rng, 0.8F);
    t = Clock::now();
    search(q);
    ms.push_back(millis(Clock::now() - t));
  }
  const double med = orvane::bench::median(ms);
  const double p99 = orvane::bench::Percentile(ms, 0.99);
  verdict(fmt::format("VectorKNN top-{} median ({} queries)", kTop, queries),
          fmt::format("{:.2f} ms", med), "<= 10 ms", med <= 10);
  verdict("VectorKNN top-50 p99", fmt::format("{:.2f} ms", p99), "<= 20 ms", p99 <= 20);

  // One changed vector: the next search catches up from the change table.
  const std::string probe = "bench-vector-probe";
  Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    auto res = tx.Exec(
        ctx,
        "INSERT INTO feature_vectors(id, subject_type, subject_id, space, model, model_version, "
        "dim, vector_blob, created_at) VALUES (?, 'entity', ?, ?, ?, ?, ?, ?, "
        "'2026-12-31T00:00:01.000000000Z') ON CONFLICT(subject_type, subject_id, space, model, "
        "model_version) DO UPDATE SET vector_blob = excluded.vector_blob",
        {orvane::base::NewID(), probe, kSpace, kModel, kVersion, kDim,
         sql::Blob{orvane::base::EncodeFloat32Vector(clusters.near(rng, 0.7F))}});
    if (!res) return res.error();
    return Error();
  });
  if (err) std::fprintf(stderr, "probe: %s\n", err.message().c_str());
  t = Clock::now();
  search(clusters.near(rng, 0.8F));
  noted("search after one changed vector", fmt::format("{:.2f} ms", millis(Clock::now() - t)));
  noted("writer lock", orvane::graph::FormatWriterLockStats(store.writerLockStats()));
  if (Error close = store.Close()) std::fprintf(stderr, "close: %s\n", close.message().c_str());
  return 0;
}
