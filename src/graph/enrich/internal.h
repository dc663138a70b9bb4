// Helpers the enrichment queue files share; not part of the facet's
// interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"

namespace orvane::graph {

// The claim priority of an online job: 300 for the top-level types (else
// 100), plus 1000 in the browse index, plus 2000 when a track identity is
// still needed.
int64_t onlineEnrichPriority(std::string_view entityType, bool inBrowseIndex,
                             bool needsTrackIdentity);

// The mode of the entity row under alias a, as SQL: its mode_id when set,
// else the part of its type before the first full stop, else the type.
std::string entityModeSQL(std::string_view a);

// Returns the running job jobId of table (the online queue or the refresh
// queue) to pending, due delay after now (below zero: at now), without
// counting the attempt it ran: attempts one less, never below 0, its error
// kept; a job marked for a rerun restarts with no attempts and no error. A
// blank id or a job that is not running changes nothing.
base::Error deferRunningJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                              std::string_view table, std::string_view jobId, base::Duration delay,
                              base::Time now);

}  // namespace orvane::graph
