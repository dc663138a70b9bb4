// The run listing: the staging facet's rows with their counts and times
// decoded.
#include "migration/runs.h"

#include <cmath>
#include <limits>

#include "graph/migration/migration_staging.h"
#include "graph/store.h"

namespace orvane::migration {

namespace {

constexpr int kRunsDefaultLimit = 25;
constexpr int kRunsMaxLimit = 100;

// The members of the stored counts whose values are numbers; a fraction is
// cut off and a number beyond the range of int64 is left out with the
// other members that are not counts.
base::Result<std::map<std::string, int64_t>> runsDecodeCounts(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return parsed.error();
  std::map<std::string, int64_t> counts;
  // Stored text of "null" gives an empty map and no error. A list or a bare value is refused on
  // the next line, and the row with it.
  if (parsed->is_null()) return counts;
  if (!parsed->is_object()) return base::Error::New("json: counts is not an object");
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  for (const auto& member : parsed->get_object()) {
    const base::JsonValue& v = member.value();
    const std::string key(member.key());
    if (v.is_int64()) {
      counts[key] = v.get_int64();
    } else if (v.is_uint64()) {
      // An unsigned value is compared as unsigned before the cast, so 9223372036854775808 is
      // dropped and cannot turn into a negative count.
      if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        counts[key] = static_cast<int64_t>(v.get_uint64());
      }
    } else if (v.is_double()) {
      const double d = std::trunc(v.get_double());
      // The upper bound is exclusive because 2^63 is a double but no int64, while -2^63 is both.
      // 1.9 has been cut to 1 and is kept; 1e300 fails the test and its member is left out.
      if (d >= -kLimit && d < kLimit) counts[key] = static_cast<int64_t>(d);
    }
  }
  return counts;
}

base::Result<RunStatus> runsDecode(const graph::ImportRunStatusRow& row) {
  RunStatus s;
  s.runId = row.id;
  s.sourceType = row.sourceType;
  s.instanceId = row.instanceId;
  s.state = row.state;
  s.errorCode = row.errorCode;
  // The first failing field decides the error: counts, then created_at, then updated_at. Each
  // message names the run, so that one bad row can be found among many.
  auto counts = runsDecodeCounts(row.countsJSON);
  if (!counts)
    return base::wrapf(counts.error(), "migration: run {} counts: {}", row.id,
                       counts.error().message());
  s.counts = std::move(*counts);
  auto created = base::ParseRFC3339(row.createdAt);
  if (!created)
    return base::wrapf(created.error(), "migration: run {} created_at: {}", row.id,
                       created.error().message());
  s.createdAt = *created;
  auto updated = base::ParseRFC3339(row.updatedAt);
  if (!updated)
    return base::wrapf(updated.error(), "migration: run {} updated_at: {}", row.id,
                       updated.error().message());
  s.updatedAt = *updated;
  return s;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const RunStatus& s) {
  w.BeginObject();
  w.Member("runId", s.runId);
  w.Member("sourceType", s.sourceType);
  w.Member("instanceId", s.instanceId);
  w.Member("state", s.state);
  // The map is sorted by key, so equal counts give the same text; an empty map is still written,
  // as {}.
  w.Member("counts", s.counts);
  w.MemberOmitEmpty("errorCode", s.errorCode);
  w.Member("createdAt", s.createdAt);
  w.Member("updatedAt", s.updatedAt);
  w.EndObject();
}

base::Result<std::vector<RunStatus>> ListRuns(const base::Context& ctx, graph::Store& store,
                                              int limit) {
  // A limit out of range is replaced, not clamped: 500 gives 25 rows, not 100.
  if (limit < 1 || limit > kRunsMaxLimit) limit = kRunsDefaultLimit;
  auto rows = store.migrationStaging().ListRuns(ctx, limit);
  if (!rows) return rows.error();
  std::vector<RunStatus> out;
  out.reserve(rows->size());
  for (const graph::ImportRunStatusRow& row : *rows) {
    auto s = runsDecode(row);
    // Rows already decoded are dropped with the error; a caller gets the whole page or none of it.
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace orvane::migration
