// A plain substring search over the names of all catalogue entities,
// grouped by entity type, with which the agent tools turn a spoken or typed
// name into entity ids. Both name columns are matched with a leading
// wildcard, so it scans the table; the fixed row cap bounds the work.
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/reads/entity_reads.h"
#include "graph/reads/reads.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kSearchRowLimit = 5000;
constexpr int64_t kDefaultPerTypeLimit = 20;
constexpr int64_t kMaxPerTypeLimit = 100;

}  // namespace

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives the same text as doubling every backslash first and then
  // escaping "%" and "_": each input character maps independently.
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void WriteJSON(base::JsonWriter& w, const SearchResult& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("type", v.type);
  w.Member("canonicalName", v.canonicalName);
  w.MemberOmitEmpty("sortName", v.sortName);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SearchGroup& v) {
  w.BeginObject();
  w.Member("type", v.type);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.Member("total", v.total);
  w.MemberArray("results", v.results);
  w.EndObject();
}

base::Result<std::vector<SearchGroup>> EntityReads::Search(const base::Context& ctx,
                                                           std::string_view query,
                                                           int64_t perTypeLimit) {
  std::vector<SearchGroup> groups;
  query = base::TrimSpace(query);
  if (query.empty()) return groups;
  if (perTypeLimit < 1 || perTypeLimit > kMaxPerTypeLimit) perTypeLimit = kDefaultPerTypeLimit;
  const std::string pattern = "%" + escapeLike(query) + "%";

  std::map<std::string, size_t> groupOf;  // type to index in groups
  Error err =
      store_.DB().Query(ctx,
                        "SELECT id, type, canonical_name, sort_name, mode_id FROM entities "
                        "WHERE canonical_name LIKE ? ESCAPE '\\' OR sort_name LIKE ? ESCAPE '\\' "
                        "ORDER BY type, sort_name LIMIT ?",
                        {pattern, pattern, kSearchRowLimit}, [&](const sql::Row& row) {
                          SearchResult r{.id = row.Text(0),
                                         .type = row.Text(1),
                                         .canonicalName = row.Text(2),
                                         .sortName = row.Text(3),
                                         .modeId = row.Text(4)};
                          auto [it, added] = groupOf.try_emplace(r.type, groups.size());
                          if (added)
                            groups.push_back(SearchGroup{.type = r.type, .modeId = r.modeId});
                          SearchGroup& g = groups[it->second];
                          ++g.total;
                          if (static_cast<int64_t>(g.results.size()) < perTypeLimit)
                            g.results.push_back(std::move(r));
                          return Error();
                        });
  if (err) return err;
  return groups;
}

}  // namespace orvane::graph
