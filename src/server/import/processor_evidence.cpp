// Processor plug-in observations: their rules, and their store over the
// import's batch writer.
#include "server/import/processor_evidence.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "graph/evidence/evidence.h"
#include "graph/scan/group_commit.h"
#include "graph/scan/scan_writer.h"
#include "graph/store.h"

namespace orvane::server::import {

namespace {

// Puts o's subject in its stored form; false when it is neither the
// request's file nor one of its entities.
bool processorEvidenceSubject(core::Observation& o, const core::ScanAnalysisRequest& req) {
  const bool blankType = base::TrimSpace(o.subjectType).empty();
  const bool blankId = base::TrimSpace(o.subjectId).empty();
  if (o.subjectType == "entity") {
    return std::find(req.entityIds.begin(), req.entityIds.end(), o.subjectId) !=
           req.entityIds.end();
  }
  if (!blankType && o.subjectType != "file") return false;
  if (base::TrimSpace(req.fileId).empty()) return false;
  if (!blankId && o.subjectId != req.fileId) return false;
  o.subjectType = "file";
  o.subjectId = req.fileId;
  return true;
}

}  // namespace

ProcessorObservations prepareProcessorObservations(std::string_view pluginId,
                                                   const core::ScanAnalysisRequest& req,
                                                   std::vector<core::Observation> observations) {
  const std::string source = "plugin." + std::string(pluginId);
  ProcessorObservations out;
  for (core::Observation& o : observations) {
    if (!processorEvidenceSubject(o, req)) {
      ++out.otherSubjects;
      continue;
    }
    if (o.textValue.size() > kProcessorValueLimit ||
        o.jsonValue.text.size() > kProcessorValueLimit) {
      ++out.largeValues;
      continue;
    }
    if (out.kept.size() == kProcessorRunObservationLimit) {
      ++out.overLimit;
      continue;
    }
    o.namespace_ = source;
    o.source = source;
    o.analyzerVersion = source;
    o.id.clear();
    o.provenanceId.clear();
    o.createdAt = base::Time();
    out.kept.push_back(std::move(o));
  }
  return out;
}

base::Result<std::string> BatchedProcessorEvidence::StoreRun(
    const base::Context& ctx, const Provenance& p, std::vector<core::Observation> observations) {
  graph::EvidenceBatch batch;
  batch.provenance.source = p.source;
  batch.provenance.sourceKind = p.sourceKind;
  batch.provenance.fileId = p.fileId;
  batch.provenance.analyzer = p.analyzer;
  batch.observations = std::move(observations);
  if (writes_ == nullptr) return store_.evidence().PersistEvidenceBatch(ctx, std::move(batch));

  // The write may run again after its batch rolled back, so each attempt
  // stores a copy, and only the committed one's record id is answered.
  std::string provenanceId;
  base::Error err = writes_->Apply(ctx, [&](const base::Context& c, graph::ScanWriter& w) {
    return w.RunInTask(c, "", [&](base::sqlite::Tx& tx) -> base::Error {
      auto stored = graph::persistEvidenceBatchTx(c, tx, batch);
      if (!stored) return stored.error();
      provenanceId = std::move(*stored);
      return {};
    });
  });
  if (err) return err;
  return provenanceId;
}

}  // namespace orvane::server::import
