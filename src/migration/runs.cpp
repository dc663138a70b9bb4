#include "migration/runs.h"

#include "graph/store.h"

namespace orvane::migration {

void WriteJSON(base::JsonWriter&, const RunStatus&) {}

base::Result<std::vector<RunStatus>> ListRuns(const base::Context&, graph::Store&, int) {
  return base::Error::New("migration: run listing is not built yet");
}

}  // namespace orvane::migration
