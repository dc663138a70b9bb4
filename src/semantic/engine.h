// The semantic ranking engine: ranks catalogue entities for a Query by
// stored feature vectors (a seed's, an embedded text's, a profile's taste)
// or, when no probe yields a vector, by metadata text, and blends each
// similarity with popularity, context fit, novelty, musical continuity with
// the seed and the profile's thumbs.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "semantic/semantic.h"

namespace orvane::graph {
class Store;
}

namespace orvane::semantic {

// The engine's defaults; every creator keeps these.
struct EngineOptions {
  std::string DefaultModel = "local-audio-dsp";  // the near_id fallback and feedback model
  std::string DefaultSpace = "semantic";         // of probes that name no space
  int64_t DefaultLimit = 25;                     // of queries without a limit
};

// Holds no state between searches: Search is safe from any thread, takes
// no lock of its own and reads through the store's read pool (its taste
// vectors are rebuilt through the store when they are stale). The store and
// the embedder are borrowed, may be null, and must outlive the engine.
class Engine : public Searcher {
 public:
  Engine(graph::Store* store, Embedder* embedder, EngineOptions options = {});

  // The ranking of query: an empty list with basis "unavailable" without a
  // store. Errors: the store's, while reading candidates, resolving probes
  // (among them base::kErrFloat32Misaligned for a profile's broken taste
  // vector) and searching neighbours; the embedder's, unchanged. Failures
  // while reading features and feedback only leave that side data out.
  base::Result<Response> Search(const base::Context& ctx, const Query& query) override;

  const EngineOptions& options() const { return options_; }

 private:
  graph::Store* store_;
  Embedder* embedder_;
  EngineOptions options_;
};

}  // namespace orvane::semantic
