#include "server/routes/routes_search.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "graph/store.h"
#include "server/routes/library_search.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using access::libraryScopeOf;
using http::Request;
using http::ResponseWriter;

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

std::string searchQueryProblem(std::string_view q) {
  std::size_t runes = 0;
  std::size_t words = 0;
  bool inWord = false;
  bool control = false;
  // The search trims the query, so the blanks around it count for nothing.
  base::ForEachRune(base::TrimSpace(q), [&](char32_t cp, std::size_t, std::size_t) {
    ++runes;
    // White space separates words; any other control character (NUL among
    // them) cannot be matched and is refused.
    if (!base::IsSpace(cp) && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) control = true;
    const bool wordChar = base::IsLetter(cp) || base::IsNumber(cp);
    if (wordChar && !inWord) ++words;
    inWord = wordChar;
  });
  if (control) return "q must not contain control characters";
  if (runes > kSearchQueryMaxChars) {
    return fmt::format("q too long: at most {} characters", kSearchQueryMaxChars);
  }
  if (words > kSearchQueryMaxWords) {
    return fmt::format("q has too many words: at most {}", kSearchQueryMaxWords);
  }
  return {};
}

void SearchRoutes::search(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string q = r.QueryValue("q");
  if (q.empty()) {
    writeErr(w, 400, "q required");
    return;
  }
  if (std::string problem = searchQueryProblem(q); !problem.empty()) {
    writeErr(w, 400, problem);
    return;
  }
  // A limited caller's search reads only its libraries, so its groups are
  // as full as the limit allows.
  auto groups = search_.librarySearch(r.ctx, q, searchLimitParam(r.QueryValue("limit")),
                                      libraryScopeOf(*policy));
  if (!groups) {
    writeErr(w, 500, groups.error());
    return;
  }
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("query", q);
  jw.MemberArray("groups", *groups);
  if (store_ != nullptr) {
    std::vector<std::string> ids;
    for (const auto& g : *groups) {
      for (const auto& hit : g.results) ids.push_back(hit.id);
    }
    if (auto withArt = store_->reads().EntityIDsWithArtwork(r.ctx, ids)) {
      jw.MemberArray("withArtwork", std::vector<std::string>(withArt->begin(), withArt->end()));
    }
  }
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

}  // namespace orvane::server::routes
