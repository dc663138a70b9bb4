// The statement of the metadata refresh candidates, shared with the tests
// that check its query plan.
#pragma once

#include <string>

namespace orvane::graph {

// The measures of every entity of the candidate types, its due ones kept.
// Placeholders: ?1 missing cutoff, ?2 stale cutoff, ?3 now (UTC), ?4
// ignore-age, ?5 refresh-complete, then providerCount providers, then
// modeCount modes. Its rows: id, type, mode id, missing identity, artwork,
// description and rating, provider retry due, and the fetch time (NULL:
// never fetched). The description and rating measures are read from the
// index idx_entities_refresh_measures (schema.cpp), not from each row.
std::string metadataRefreshCandidatesSQL(int providerCount, int modeCount);

}  // namespace orvane::graph
