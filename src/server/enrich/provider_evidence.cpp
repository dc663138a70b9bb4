// Provider evidence persistence; see provider_evidence.h.
#include "server/enrich/provider_evidence.h"

#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "graph/evidence/evidence.h"

namespace orvane::server::pipeline {

namespace sql = base::sqlite;

namespace {

constexpr double kProviderResultConfidence = 0.8;

// The provenance record of the last store of the same result for the
// entity, found through its summary observation (one row per entity and
// provider, by its unique key), so that storing an unchanged answer again
// adds no second record; "" when there is none (or the read failed: a new
// record is made then).
std::string existingProvenance(const base::Context& ctx, sql::Tx& tx, std::string_view entityId,
                               std::string_view providerId, std::string_view payloadId) {
  std::string id;
  base::Error err = tx.QueryRow(
      ctx,
      "SELECT o.provenance_id FROM observations o JOIN provenance p ON p.id=o.provenance_id "
      "WHERE o.subject_type='entity' AND o.subject_id=? AND o.namespace='enrichment' "
      "AND o.key=? AND o.source=? AND o.analyzer_version=? AND p.payload_id=? "
      "AND p.source_kind='provider_result'",
      {entityId, std::string(providerId) + ".result", providerId, kProviderResultParserVersion,
       payloadId},
      [&](const sql::Row& r) {
        id = r.Text(0);
        return base::Error();
      });
  return err ? "" : id;
}

}  // namespace

std::string persistProviderEvidenceTx(const base::Context& ctx, sql::Tx& tx,
                                      std::string_view providerId, const enrich::Result* result,
                                      const enrich::Input& in) {
  if (in.entityId.empty() || result == nullptr) return "";
  const std::string provider(providerId);

  for (core::RawPayload raw : result->rawPayloads) {
    if (base::TrimSpace(raw.source).empty()) raw.source = provider;
    if (base::TrimSpace(raw.parserVersion).empty()) {
      raw.parserVersion = std::string(kProviderRawParserVersion);
    }
    // A response that cannot be stored does not keep the result out.
    (void)graph::putRawPayloadTx(ctx, tx, raw);
  }

  // The JSON writer leaves the raw payloads out and cannot fail: a
  // non-finite number is written as null.
  std::string body = base::ToJSON(*result);
  const std::string digest = base::HexLower(base::Sha256(body));
  const auto bytes = static_cast<int64_t>(body.size());
  auto payloadId = graph::putRawPayloadTx(
      ctx, tx,
      core::RawPayload{.source = provider,
                       .requestKey = fmt::format("{}:{}:{}", provider, in.entityId, digest),
                       .method = "ENRICH",
                       .status = 200,
                       .contentType = "application/json",
                       .sha256 = digest,
                       .bytes = bytes,
                       .bodyZstd = std::move(body),
                       .parserVersion = std::string(kProviderResultParserVersion)});
  if (!payloadId) return "";

  std::string provenanceId = existingProvenance(ctx, tx, in.entityId, provider, *payloadId);
  if (provenanceId.empty()) {
    graph::EvidenceWrite written = graph::insertEvidenceBatchProvenance(
        ctx, tx,
        graph::ProvenanceRecord{.source = provider,
                                .sourceKind = "provider_result",
                                .payloadId = *payloadId,
                                .analyzer = "enrichment",
                                .analyzerVersion = std::string(kProviderResultParserVersion),
                                .confidence = kProviderResultConfidence});
    if (written.err) return *payloadId;
    provenanceId = std::move(written.id);
  }

  for (core::Observation obs : result->observations) {
    if (obs.subjectType.empty()) obs.subjectType = "entity";
    if (obs.subjectId.empty()) obs.subjectId = in.entityId;
    if (obs.source.empty()) obs.source = provider;
    if (obs.provenanceId.empty()) obs.provenanceId = provenanceId;
    (void)graph::insertEvidenceBatchObservation(ctx, tx, obs);
  }
  for (core::Lyric lyric : result->lyrics) {
    if (lyric.entityId.empty()) lyric.entityId = in.entityId;
    if (lyric.provider.empty()) lyric.provider = provider;
    if (lyric.provenanceId.empty()) lyric.provenanceId = provenanceId;
    (void)graph::insertEvidenceBatchLyric(ctx, tx, lyric);
  }

  base::JsonWriter summary;
  summary.BeginObject();
  summary.Member("bytes", bytes);
  summary.Member("sha256", digest);
  summary.EndObject();
  (void)graph::insertEvidenceBatchObservation(
      ctx, tx,
      core::Observation{.subjectType = "entity",
                        .subjectId = in.entityId,
                        .namespace_ = "enrichment",
                        .key = provider + ".result",
                        .valueType = "json",
                        .jsonValue = {summary.Take()},
                        .confidence = kProviderResultConfidence,
                        .source = provider,
                        .provenanceId = provenanceId,
                        .analyzerVersion = std::string(kProviderResultParserVersion)});
  return *payloadId;
}

std::string persistProviderEvidenceSerialized(const base::Context& ctx, const EnrichUnitRunner& run,
                                              std::string_view providerId,
                                              const enrich::Result* result,
                                              const enrich::Input& in) {
  if (!run || in.entityId.empty() || result == nullptr) return "";
  // The unit keeps its own copies: it may run after this call's arguments
  // would have gone, and again after a rollback.
  std::string reference;
  base::Error err = run(ctx, [&reference, provider = std::string(providerId), stored = *result,
                              input = in](const base::Context& c, sql::Tx& tx) {
    reference = persistProviderEvidenceTx(c, tx, provider, &stored, input);
    return base::Error();
  });
  return err ? "" : reference;
}

}  // namespace orvane::server::pipeline
