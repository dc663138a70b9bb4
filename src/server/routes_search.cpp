/*
 * Answers a library search in three steps: read the limit, run the search, then cut the result
 * down to what the caller may see. The policy is settled before anything is searched, and a caller
 * with full access skips the cutting step. For others, the ids of all groups are filtered in one
 * call and the groups are rebuilt from the ids that remain.
 */
#include "server/routes_search.h"

#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "server/library_search.h"
#include "server/reply.h"

namespace orvane::server {

int64_t searchLimitParam(std::string_view raw) {
  if (raw.empty()) return kLibrarySearchDefaultLimit;
  int64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return kLibrarySearchDefaultLimit;
    // Past any usable limit: the search would use its default anyway.
    if (v > kLibrarySearchMaxLimit) continue;
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Result<std::vector<graph::LibrarySearchGroup>> scopeSearchGroups(
    const base::Context& ctx, const AccessControl& access, const AccessPolicy& policy,
    std::vector<graph::LibrarySearchGroup> groups) {
  std::vector<std::string> ids;
  for (const auto& g : groups) {
    for (const auto& res : g.results) ids.push_back(res.id);
  }
  auto visible = access.filterEntityIDs(ctx, &policy, std::move(ids));
  if (!visible) return visible.error();
  const std::unordered_set<std::string> keep(visible->begin(), visible->end());
  std::vector<graph::LibrarySearchGroup> out;
  for (auto& g : groups) {
    std::erase_if(g.results,
                  [&](const graph::LibrarySearchResult& res) { return !keep.contains(res.id); });
    if (g.results.empty()) continue;
    // The earlier total could count matches the caller may not see, so it is replaced.
    g.total = static_cast<int64_t>(g.results.size());
    out.push_back(std::move(g));
  }
  return out;
}

void SearchRoutes::search(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string q = r.QueryValue("q");
  if (q.empty()) {
    writeErr(w, 400, "q required");
    return;
  }
  auto groups = search_.librarySearch(r.ctx, q, searchLimitParam(r.QueryValue("limit")));
  if (!groups) {
    writeErr(w, 500, groups.error());
    return;
  }
  if (!policy->All) {
    auto scoped = scopeSearchGroups(r.ctx, access_, *policy, std::move(*groups));
    if (!scoped) {
      writeErr(w, 500, scoped.error());
      return;
    }
    groups = std::move(*scoped);
  }
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("query", q);
  jw.MemberArray("groups", *groups);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

}  // namespace orvane::server
