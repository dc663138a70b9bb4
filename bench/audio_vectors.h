// Generated local audio vectors for the benchmarks over a catalogue copy:
// clustered vectors ("audio", "local-audio-dsp", "v1", 512 dimensions;
// random centres, each vector a centre plus noise), deterministic, written
// for the catalogue's music tracks first, then its other entities, then
// made-up subject ids, 5,000 rows per transaction.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/float32_blob.h"
#include "base/sqlite/sqlite.h"
#include "goal_lines.h"
#include "graph/store.h"

namespace orvane::bench::vectors {

namespace sql = orvane::base::sqlite;
using orvane::base::Context;
using orvane::base::Error;
using orvane::graph::Store;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kSpace = "audio";
inline constexpr std::string_view kModel = "local-audio-dsp";
inline constexpr std::string_view kVersion = "v1";
inline constexpr int kDim = 512;
inline constexpr int kClusters = 2000;
inline constexpr int kVectorBatch = 5000;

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

inline int64_t storedVectors(Store& store, const Context& ctx) {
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
inline std::vector<std::string> subjectsWithout(Store& store, const Context& ctx, int64_t want) {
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

inline Error generate(Store& store, const Context& ctx, const Clusters& clusters, int64_t missing) {
  const std::vector<std::string> subjects = subjectsWithout(store, ctx, missing);
  std::mt19937 rng(82);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < subjects.size(); at += kVectorBatch) {
    const std::size_t end = std::min(subjects.size(), at + kVectorBatch);
    Error err = store.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
      for (std::size_t i = at; i < end; ++i) {
        const std::string blob = orvane::base::EncodeFloat32Vector(clusters.near(rng, 0.7F));
        auto res = tx.Exec(
            ctx,
            "INSERT INTO feature_vectors(id, subject_type, subject_id, space, model, "
            "model_version, dim, vector_blob, created_at) VALUES (?, 'entity', ?, ?, ?, ?, ?, ?, "
            "'2026-12-31T00:00:00.000000000Z')",
            {orvane::base::NewID(), subjects[i], kSpace, kModel, kVersion, kDim, sql::Blob{blob}});
        if (!res) return res.error();
      }
      return Error();
    });
    if (err) return err;
    if ((end / kVectorBatch) % 20 == 0 || end == subjects.size()) {
      noted(fmt::format("generated vectors {}", end),
            fmt::format("{:.0f} s", millis(Clock::now() - start) / 1000));
    }
  }
  return Error();
}

}  // namespace orvane::bench::vectors
