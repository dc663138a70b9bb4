// Helpers the enrichment queue files share; not part of the facet's
// interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::graph {

// The claim priority of an online job: 300 for the top-level types (else
// 100), plus 1000 in the browse index, plus 2000 when a track identity is
// still needed.
int64_t onlineEnrichPriority(std::string_view entityType, bool inBrowseIndex,
                             bool needsTrackIdentity);

// The mode of the entity row under alias a, as SQL: its mode_id when set,
// else the part of its type before the first full stop, else the type.
std::string entityModeSQL(std::string_view a);

}  // namespace orvane::graph
