// The set-up the agent benchmarks share over a copy of the benchmark
// catalogue: generated local audio vectors (audio_vectors.h), generated
// audio features for every music track without them, the vector index
// warmed as the server's start-up warms it, and random picks of ids.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "audio_vectors.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "catalogue_flags.h"
#include "goal_lines.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"

namespace orvane::bench {

namespace agent_sql = orvane::base::sqlite;

inline constexpr int kFeatureBatch = 5000;

// A random pick of up to n ids of one SQL query's first column.
inline std::vector<std::string> SampleIds(graph::Store& store, const base::Context& ctx,
                                          std::string_view q, int n) {
  std::vector<std::string> out;
  base::Error err = store.readDB().Query(ctx, std::string(q), {n}, [&](const agent_sql::Row& r) {
    out.push_back(r.Text(0));
    return base::Error();
  });
  if (err) std::fprintf(stderr, "sample: %s\n", err.message().c_str());
  return out;
}

// Generated audio features ("local.audio" observations) for every music
// track that has none: tempo, Camelot key, energy, danceability and
// valence, drawn from one seed.
inline base::Error GenerateFeatures(graph::Store& store, const base::Context& ctx) {
  std::vector<std::string> tracks;
  base::Error err = store.readDB().Query(
      ctx,
      "SELECT e.id FROM entities e WHERE e.type = 'music.track' AND NOT EXISTS (SELECT 1 FROM "
      "observations o WHERE o.subject_type = 'entity' AND o.subject_id = e.id AND "
      "o.namespace = 'local.audio' AND o.key = 'bpm') ORDER BY e.id",
      {}, [&](const agent_sql::Row& r) {
        tracks.push_back(r.Text(0));
        return base::Error();
      });
  if (err) return err;
  noted("music tracks given generated audio features", fmt::format("{}", tracks.size()));
  std::mt19937 rng(281);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> key(1, 12);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < tracks.size(); at += kFeatureBatch) {
    const std::size_t end = std::min(tracks.size(), at + kFeatureBatch);
    err = store.RunExclusiveWriteTx(ctx, [&](agent_sql::Tx& tx) {
      auto put = [&](const std::string& id, std::string_view k, std::string_view type,
                     std::optional<double> num, std::string text) {
        auto res = tx.Exec(
            ctx,
            "INSERT INTO observations(id, subject_type, subject_id, namespace, key, value_type, "
            "num_value, text_value, source, analyzer_version, created_at) VALUES (?, 'entity', "
            "?, 'local.audio', ?, ?, ?, ?, 'local.audio', 'local-audio-dsp/v1', "
            "'2026-12-31T00:00:00.000000000Z')",
            {orvane::base::NewID(), id, k, type, agent_sql::Arg(num),
             text.empty() ? agent_sql::Arg(nullptr) : agent_sql::Arg(std::move(text))});
        return res ? base::Error() : res.error();
      };
      for (std::size_t i = at; i < end; ++i) {
        const std::string& id = tracks[i];
        const std::string camelot = fmt::format("{}{}", key(rng), unit(rng) < 0.5 ? 'A' : 'B');
        for (base::Error e : {put(id, "bpm", "number", 70 + 110 * unit(rng), ""),
                              put(id, "camelot", "text", std::nullopt, camelot),
                              put(id, "energy", "number", unit(rng), ""),
                              put(id, "danceability", "number", unit(rng), ""),
                              put(id, "valence_proxy", "number", unit(rng), "")}) {
          if (e) return e;
        }
      }
      return base::Error();
    });
    if (err) return err;
  }
  if (!tracks.empty()) {
    noted("audio features generated",
          fmt::format("{:.0f} s", millis(std::chrono::steady_clock::now() - start) / 1000));
  }
  return base::Error();
}

// The vectors (up to vectors stored), the features and the warm vector
// index, each step's figures noted.
inline base::Error PrepareAgentCatalogue(graph::Store& store, const base::Context& ctx,
                                         int64_t vectors) {
  namespace vec = orvane::bench::vectors;
  const int64_t stored = vec::storedVectors(store, ctx);
  noted("stored local audio vectors", fmt::format("{}", stored));
  if (stored < vectors) {
    if (base::Error err = vec::generate(store, ctx, vec::Clusters(), vectors - stored)) {
      return base::wrapf(err, "generate vectors: {}", err.message());
    }
  }
  if (base::Error err = GenerateFeatures(store, ctx))
    return base::wrapf(err, "generate features: {}", err.message());
  const auto t = std::chrono::steady_clock::now();
  if (base::Error err = store.vectors().WarmVectorIndex(ctx, "entity", vec::kModel)) {
    return base::wrapf(err, "warm: {}", err.message());
  }
  noted("vector index warm-up (as the server's start-up runs it)",
        fmt::format("{:.0f} ms", millis(std::chrono::steady_clock::now() - t)));
  return {};
}

// Random music tracks with a stored local audio vector, as seeds: a
// query for SampleIds.
inline constexpr std::string_view kSeedTracksQuery =
    "SELECT subject_id FROM feature_vectors WHERE subject_type = 'entity' AND model = "
    "'local-audio-dsp' AND subject_id IN (SELECT id FROM entities WHERE type = 'music.track') "
    "ORDER BY random() LIMIT ?";

// What the agent benchmarks ask about: random entities, seed tracks and
// the canonical names of random entities of one type.
struct AgentSamples {
  std::vector<std::string> entities;
  std::vector<std::string> seeds;
  std::vector<std::string> names;

  bool empty() const { return entities.empty() || seeds.empty() || names.empty(); }
  // The i-th pick of a list, going round.
  static const std::string& Pick(const std::vector<std::string>& v, int i) {
    return v[static_cast<std::size_t>(i) % v.size()];
  }
};

// Up to n of each, the names of entities of type namesOf.
inline AgentSamples SampleAgentInputs(graph::Store& store, const base::Context& ctx, int n,
                                      std::string_view namesOf) {
  AgentSamples out;
  out.entities = SampleIds(store, ctx, "SELECT id FROM entities ORDER BY random() LIMIT ?", n);
  out.seeds = SampleIds(store, ctx, kSeedTracksQuery, n);
  out.names = SampleIds(store, ctx,
                        fmt::format("SELECT canonical_name FROM entities WHERE type = '{}' "
                                    "ORDER BY random() LIMIT ?",
                                    namesOf),
                        n);
  return out;
}

// The command line of the agent benchmarks: a catalogue copy, --vectors N
// (default 500,000) and --calls C (default 200).
struct AgentBenchArgs {
  int64_t vectors = 500000;
  int calls = 200;
};

// Reads the command line, opens the catalogue and prepares it; 0, or the
// exit code after saying why.
inline int OpenAgentCatalogue(int argc, char** argv, AgentBenchArgs& args,
                              std::unique_ptr<graph::Store>& store) {
  std::string part = "all";
  if (!ReadCatalogueFlags(argc, argv, "[--vectors N] [--calls C]",
                          {{"--vectors", [&](const char* v) { args.vectors = std::atoll(v); }},
                           {"--calls", PositiveCount(args.calls)}},
                          part, {"all"})) {
    return 2;
  }
  auto opened = graph::Store::Open(argv[1]);
  if (!opened) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], opened.error().message().c_str());
    return 1;
  }
  store = std::move(*opened);
  if (base::Error err = PrepareAgentCatalogue(*store, base::Context::Background(), args.vectors)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

// The figures of a run of calls.
struct TimedCalls {
  std::vector<double> ms;
  int failures = 0;
  std::string firstError;
};

// The run's failures (when any) and p50 noted, its p99 against the goal.
inline void ReportCalls(const std::string& label, const TimedCalls& t, double goalMs) {
  if (t.failures > 0) {
    noted(label + " failures", fmt::format("{} of {}: {}", t.failures, t.ms.size(), t.firstError));
  }
  noted(label + " p50", fmt::format("{:.2f} ms", Percentile(t.ms, 0.5)));
  const double p99 = Percentile(t.ms, 0.99);
  verdict(label + " p99", fmt::format("{:.2f} ms", p99), fmt::format("<= {:.0f} ms", goalMs),
          p99 <= goalMs && t.failures == 0);
}

// A JSON string of s.
inline std::string JSONString(std::string_view s) { return base::ToJSON(std::string(s)); }

}  // namespace orvane::bench
