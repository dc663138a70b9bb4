// The listing of persisted migration runs, newest first, as the import
// status route and diagnostics show them.
//
// Thread safety: safe from any thread; reads go to the store's read pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::graph {
class Store;
}

namespace orvane::migration {

// One persisted run. JSON: runId, sourceType, instanceId, state, counts,
// errorCode (left out when empty), createdAt, updatedAt.
struct RunStatus {
  std::string runId{};
  std::string sourceType{};
  std::string instanceId{};
  std::string state{};  // "previewed" or "applied"
  std::map<std::string, int64_t> counts{};
  std::string errorCode{};
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const RunStatus&, const RunStatus&) = default;
};
void WriteJSON(base::JsonWriter& w, const RunStatus& s);

// At most limit runs (1 to 100; any other limit means 25), newest first by
// creation time, ties by identifier. counts keeps the stored counts'
// members whose values are numbers. A row that fails to read ends the
// listing with its error.
base::Result<std::vector<RunStatus>> ListRuns(const base::Context& ctx, graph::Store& store,
                                              int limit);

}  // namespace orvane::migration
