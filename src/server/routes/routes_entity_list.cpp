// The entity list route and the cache of its totals.
#include "server/routes/routes_entity_list.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "graph/browse/browse_index.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/routes_playstate.h"

namespace orvane::server::routes {

using access::libraryScopeOf;
using http::Request;
using http::ResponseWriter;

namespace {

constexpr int64_t kDefaultPageLimit = 100;

// Only these words, trimmed and in any case, list entities without
// content; anything else (or nothing) lists content only.
bool listsContentOnly(std::string_view inLibrary) {
  const std::string word = base::ToLowerSimple(base::TrimSpace(inLibrary));
  return word != "0" && word != "false" && word != "no";
}

// The types whose lists leave out the non-primary members of version sets.
bool hidesVersions(std::string_view type) { return type == "music.album" || type == "music.track"; }

}  // namespace

// --- the total cache ---

base::Result<int64_t> ListTotalCache::total(std::string_view key, uint64_t generation,
                                            const std::function<base::Time()>& now,
                                            const std::function<base::Result<int64_t>()>& count,
                                            base::Duration maxAge) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) {
      // Requests that still hold a forgotten slot finish with it alone.
      if (slots_.size() >= kMaxKeys) slots_.clear();
      it = slots_.emplace(std::string(key), std::make_shared<Slot>()).first;
    }
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  if (slot->known && slot->generation == generation) {
    const base::Duration age = now().Sub(slot->countedAt);
    if (age >= base::Duration::zero() && age < maxAge) return slot->count;
  }
  auto counted = count();
  if (!counted) return counted.error();
  slot->known = true;
  slot->generation = generation;
  slot->countedAt = now();
  slot->count = *counted;
  return *counted;
}

// --- the route ---

base::Result<int64_t> EntityListRoutes::storeTotal(const base::Context& ctx,
                                                   const std::string& type, bool contentOnly,
                                                   const graph::LibraryScope& scope) {
  std::string key = type;
  key += '\0';
  key += contentOnly ? "content" : "all";
  // A limited caller's total is its libraries' own, kept under their ids.
  if (!scope.all) {
    key += '\0';
    key += "scoped";
    for (const std::string& lib : scope.libraryIds) {
      key += '\0';
      key += lib;
    }
  }
  const auto count = [&]() -> base::Result<int64_t> {
    return contentOnly ? store_->browse().CountEntitiesByTypeWithContent(ctx, type, scope)
                       : store_->browse().CountEntitiesByType(ctx, type, scope);
  };
  // The whole catalogue's total of a type without hidden versions moves
  // only with the content revision (files going live or not, file links,
  // relationships, entities added, removed or retyped), so it is kept
  // while that stands, however long; the others (a scope's, whose files
  // may change library, and the albums' and tracks', which version sets
  // hide) while the write generation stands, for at most kMaxAge.
  if (scope.all && !hidesVersions(type)) {
    auto revision = store_->browse().ContentRevision(ctx);
    if (!revision) return revision.error();
    key += '\0';
    key += "revision";
    return totals_.total(key, static_cast<uint64_t>(*revision), now_, count, base::Duration::max());
  }
  return totals_.total(key, store_->WriteGeneration(), now_, count);
}

void EntityListRoutes::listEntities(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string type = r.QueryValue("type");
  if (type.empty()) {
    writeErr(w, 400, "type required");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  const int64_t limit = listQueryNumber(r.QueryValue("limit"), kDefaultPageLimit);
  const int64_t offset = listQueryNumber(r.QueryValue("offset"), 0);
  const std::string orderBy = r.QueryValue("orderBy");
  const bool contentOnly = listsContentOnly(r.QueryValue("inLibrary"));
  // A limited caller's page and total are read within its libraries, so the
  // page is full and the total is what it may see.
  const graph::LibraryScope scope = libraryScopeOf(*policy);

  auto page = contentOnly ? store_->browse().EntitiesByTypeWithContentOrdered(r.ctx, type, orderBy,
                                                                              limit, offset, scope)
                          : store_->reads().EntitiesByTypeOrdered(r.ctx, type, orderBy, limit,
                                                                  offset, scope);
  if (!page) {
    writeErr(w, 500, page.error());
    return;
  }
  auto counted = storeTotal(r.ctx, type, contentOnly, scope);
  if (!counted) {
    writeErr(w, 500, counted.error());
    return;
  }
  const int64_t total = *counted;

  // Which entities have artwork: each answered entity says so (hasArt), so
  // that a client asks for pictures only where there are some. The flag
  // and the filter are niceties: when the read fails the page stays whole
  // and carries no flag.
  std::optional<std::set<std::string>> withArt;
  if (!page->empty()) {
    std::vector<std::string> ids;
    ids.reserve(page->size());
    for (const auto& e : *page) ids.push_back(e.id);
    if (auto read = store_->reads().EntityIDsWithArtwork(r.ctx, ids)) withArt = std::move(*read);
  }
  if (r.QueryValue("withArtwork") == "1" && withArt) {
    std::erase_if(*page, [&](const core::Entity& e) {
      return withArt->count(std::string(base::TrimSpace(e.id))) == 0;
    });
  }
  if (type.ends_with(".track") && decorateAudio_) decorateAudio_(r.ctx, *page);

  auto payload = watchedListPayload(*store_, r.ctx, active_.activeProfileID(r), type, *page,
                                    withArt ? &*withArt : nullptr);
  if (!payload) {
    writeErr(w, 500, payload.error());
    return;
  }
  w.header().Set("X-Total-Count", std::to_string(total));
  writeJSONBody(w, 200, std::move(*payload));
}

}  // namespace orvane::server::routes
