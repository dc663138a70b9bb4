// The statements of the online enrichment queue's claim and progress reads,
// shared with the tests that check their query plans.
#pragma once

#include <cstddef>
#include <string>

namespace orvane::graph {

// The claim's selection of the next due job, with excludedModes placeholders
// (?2 onwards) for the modes whose jobs are held back; ?1 is the queue time.
const std::string& onlineEnrichClaimSQL(std::size_t excludedModes);

// The progress read: the queue's cached job counts by stage key, stage
// label and status, in the progress order of the stages.
const std::string& onlineEnrichStageCountsSQL();

}  // namespace orvane::graph
