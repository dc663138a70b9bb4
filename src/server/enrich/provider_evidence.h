// Provider evidence: every answer a provider gives is stored before it is
// merged or applied, so that what a source said can be traced and replayed.
// One answer is stored as the provider's own raw responses, the whole
// result as a JSON document (the stored provider result, which the outcome
// cache and the presentation rebuild read back), one provenance record tying
// the entity's facts to that document, the result's observations and
// lyrics, and one summary observation.
//
// The catalogue writes of the pipeline run as units: bodies given the open
// transaction of the pipeline's apply writer, which the runner commits (or
// rolls back) with the other units of its batch. The ...Tx bodies here take
// no lock and never commit.
//
// Thread safety: stateless functions; safe from any thread. A body runs on
// the thread of the runner that holds the transaction.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "enrich/provider.h"

namespace orvane::server::pipeline {

// One catalogue write of the pipeline, given the open transaction. It may
// run again after a rollback of its batch, so it sets its results afresh
// each time.
using EnrichUnit = std::function<base::Error(const base::Context&, base::sqlite::Tx&)>;
// Runs a unit as one write of the apply writer and answers once it is
// committed: the unit's error, or the writer's (the unit then counts as not
// written).
using EnrichUnitRunner = std::function<base::Error(const base::Context&, const EnrichUnit&)>;

// The parser version given to a provider's raw response that names none.
inline constexpr std::string_view kProviderRawParserVersion = "r2.provider-raw.v1";
// The parser version of the stored provider result, the analyser version of
// its provenance record and of the summary observation.
inline constexpr std::string_view kProviderResultParserVersion = "r2.provider-result.v1";

// Stores one provider's result for the entity of in on tx and answers the
// reference of the stored result ("" when none was stored): nothing without
// an entity or a result; the raw payloads (a blank source becomes the
// provider, a blank parser version kProviderRawParserVersion; failures
// ignored); the result's JSON form under the request key
// "<provider>:<entity>:<sha256 of the body>" (method "ENRICH"; the same
// result stored again reuses its row); its provenance record, the one of
// the entity's last store when that was the same result (when it fails, the
// reference without the rest); the observations and lyrics,
// their empty subject, source and provenance filled in; and the summary
// observation "<provider>.result". Failures of single records are not
// errors: the answer tells whether the result was stored.
std::string persistProviderEvidenceTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                      std::string_view providerId, const enrich::Result* result,
                                      const enrich::Input& in);

// persistProviderEvidenceTx as one unit through run: the reference once the
// unit committed, "" when nothing was stored, the runner is missing or the
// unit was not written (a writer that stopped first).
std::string persistProviderEvidenceSerialized(const base::Context& ctx, const EnrichUnitRunner& run,
                                              std::string_view providerId,
                                              const enrich::Result* result,
                                              const enrich::Input& in);

}  // namespace orvane::server::pipeline
