// What processor plug-ins observed about an analysed file, made fit for the
// catalogue and stored: the rules a run's observations must follow (their
// names forced to the plug-in's, their subjects confined to the request's
// file and entities, their number and value sizes bounded), and the
// evidence store that writes a run's provenance record with its
// observations as one task of the import's batch writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/evidence.h"
#include "core/mode.h"
#include "server/kernel/services.h"

namespace orvane::graph {
class MetadataWriteBatcher;
class Store;
}  // namespace orvane::graph

namespace orvane::server::import {

// At most this many observations of one run are stored.
inline constexpr std::size_t kProcessorRunObservationLimit = 500;
// A text or JSON value longer than this many bytes is not stored.
inline constexpr std::size_t kProcessorValueLimit = 65536;

// A run's observations as they are stored, and what was left out.
struct ProcessorObservations {
  std::vector<core::Observation> kept;
  std::size_t otherSubjects = 0;  // about neither the file nor its entities
  std::size_t largeValues = 0;    // a value over kProcessorValueLimit
  std::size_t overLimit = 0;      // beyond kProcessorRunObservationLimit
};

// The observations the plug-in pluginId made about req's file, made fit
// for storing: namespace, source and analyser version are
// "plugin.<pluginId>" whatever the plug-in said; the plug-in's id,
// provenance and creation time are dropped (the store gives its own). The
// subject must be the file (a blank subject type and id mean it; subject
// type "file") or one of req.entityIds (subject type "entity"); others are
// left out, as are those with a text or JSON value over the size bound,
// and those past the count bound, in that order.
ProcessorObservations prepareProcessorObservations(std::string_view pluginId,
                                                   const core::ScanAnalysisRequest& req,
                                                   std::vector<core::Observation> observations);

// The catalogue's evidence for processor runs: each run is one evidence
// batch (graph::persistEvidenceBatchTx) in one task of writes, or, without
// a batch writer, in a transaction of its own. store and writes are
// borrowed and must outlive it; writes may be null. Safe from any thread.
class BatchedProcessorEvidence final : public ProcessorEvidence {
 public:
  BatchedProcessorEvidence(graph::Store& store, graph::MetadataWriteBatcher* writes)
      : store_(store), writes_(writes) {}

  // Errors: the batch writer's (the caller's context ended, the writer
  // unavailable, a commit error) and the database's.
  base::Result<std::string> StoreRun(const base::Context& ctx, const Provenance& p,
                                     std::vector<core::Observation> observations) override;

 private:
  graph::Store& store_;
  graph::MetadataWriteBatcher* const writes_;
};

}  // namespace orvane::server::import
