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

class FileQueues;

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

// Ends the running job jobId of table (one of the enrichment queues) with
// status and errText (blank: no error), at the queues' clock; a job marked
// for a rerun goes back to pending with no attempts and no error instead.
// jobId is bound as given; a blank id (the clock unread) or a job that is
// not running changes nothing.
base::Error finishRunningJobTx(const base::Context& ctx, base::sqlite::Executor& tx,
                               std::string_view table, std::string_view jobId,
                               std::string_view status, std::string_view errText,
                               const FileQueues& clock);

// An error text as a bound value: NULL when blank, else trimmed.
base::sqlite::Arg errorTextArg(std::string_view text);

}  // namespace orvane::graph
