// The attribute browse over the entity reads (attribute lookup by name, the
// answered members) and the browse facet (members with their order keys,
// connection counts).
#include "server/routes/routes_browse.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "core/catalog.h"
#include "graph/browse/browse_index.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/routes/content_flags.h"
#include "server/http/reply.h"
#include "server/routes/routes_reference.h"
#include "textnorm/textnorm.h"

namespace orvane::server::inline routes {

namespace {

// Every member but music's genre relation points to its attribute with an
// "in_" relationship; networks and studios point to their series and films.
const std::map<std::string_view, BrowseKindSpec, std::less<>>& browseKinds() {
  static const auto* kinds = new std::map<std::string_view, BrowseKindSpec, std::less<>>{
      {"genre",
       {"Genre",
        {{"music.genre", "music.genre", false},
         {"movies.genre", "movies.in_genre", false},
         {"tv.genre", "tv.in_genre", false},
         {"games.genre", "games.in_genre", false},
         {"comics.genre", "comics.in_genre", false},
         {"audiobooks.genre", "audiobooks.in_genre", false},
         {"podcasts.genre", "podcasts.in_genre", false}}}},
      {"decade", {"Decade", {{"movies.decade", "movies.in_decade", false}}}},
      {"year",
       {"Year",
        {{"tv.year", "tv.in_year", false},
         {"comics.year", "comics.in_year", false},
         {"audiobooks.year", "audiobooks.in_year", false},
         {"podcasts.year", "podcasts.in_year", false}}}},
      {"network",
       {"Network",
        {{"tv.network", "tv.aired_on", true}, {"podcasts.network", "podcasts.in_network", false}}}},
      {"label", {"Label", {{"music.label", "music.released_by", false}}}},
      {"studio",
       {"Studio",
        {{"movies.studio", "movies.produced", true}, {"tv.studio", "tv.produced", true}}}},
      {"place",
       {"Place",
        {{"core.place", "core.from_place", false}, {"core.place", "core.from_country", false}}}},
  };
  return *kinds;
}

// A member while the browse orders it.
struct Member {
  graph::AttributeMember keys;
  std::string_view relType;  // of the relation that reached it first
  int64_t connections = 0;
  std::string lowerTitle;
};

// What one answered item is.
struct BrowseItem {
  core::Entity entity;
  std::string_view relationship;
  int64_t connectionCount = 0;
};

void WriteJSON(base::JsonWriter& w, const BrowseItem& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.MemberOmitEmpty("relationship", v.relationship);
  w.MemberOmitEmpty("connectionCount", v.connectionCount);
  w.EndObject();
}

// Most connected first; then dated before undated, earlier years first;
// then by lower-cased title and, for the same title, by id.
bool memberBefore(const Member& a, const Member& b) {
  if (a.connections != b.connections) return a.connections > b.connections;
  const bool aDated = a.keys.year != 0;
  const bool bDated = b.keys.year != 0;
  if (aDated != bDated) return aDated;
  if (a.keys.year != b.keys.year) return a.keys.year < b.keys.year;
  if (a.lowerTitle != b.lowerTitle) return a.lowerTitle < b.lowerTitle;
  return a.keys.id < b.keys.id;
}

// The distinct attribute entity types of the kind, in table order.
std::vector<std::string> attributeTypes(const BrowseKindSpec& spec) {
  std::vector<std::string> types;
  for (const BrowseRelSpec& rel : spec.rels) {
    if (rel.entityType.empty()) continue;
    if (std::find(types.begin(), types.end(), rel.entityType) == types.end()) {
      types.emplace_back(rel.entityType);
    }
  }
  return types;
}

core::Entity summaryEntity(std::string_view kind, const std::string& name,
                           const std::vector<core::Entity>& matched) {
  core::Entity e;
  e.type = "browse." + std::string(kind);
  e.canonicalName = name;
  e.sortName = name;
  e.attrs["kind"] = kind;
  e.attrs["matches"] = static_cast<int64_t>(matched.size());
  base::JsonObject modeCounts;
  for (const core::Entity& m : matched) {
    if (m.modeId.empty()) continue;
    auto it = modeCounts.find(m.modeId);
    if (it == modeCounts.end()) {
      modeCounts[m.modeId] = int64_t{1};
    } else {
      it->value() = it->value().as_int64() + 1;
    }
  }
  if (!modeCounts.empty()) e.attrs["modeCounts"] = std::move(modeCounts);
  return e;
}

}  // namespace

const BrowseKindSpec* browseKind(std::string_view kind) {
  const auto& kinds = browseKinds();
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : &it->second;
}

void BrowseRoutes::browseEntity(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  const std::string rawKind = r.PathValue("kind");
  const std::string kind = base::ToLowerSimple(base::TrimSpace(rawKind));
  const BrowseKindSpec* spec = browseKind(kind);
  if (spec == nullptr) {
    writeErr(w, 400, "unknown browse kind");
    return;
  }
  const std::string name = textnorm::Clean(r.PathValue("name"));
  if (name.empty()) {
    writeErr(w, 400, "missing browse name");
    return;
  }
  if (store_ == nullptr) {
    writeErr(w, 503, "graph store unavailable");
    return;
  }
  const int64_t limit = encyclopediaLimit(r);

  auto matched = store_->reads().EntitiesNamed(r.ctx, attributeTypes(*spec), name);
  if (!matched) {
    writeErr(w, 500, matched.error());
    return;
  }
  if (matched->empty()) {
    writeErr(w, 404, "browse entity not found");
    return;
  }
  if (!policy->All) {
    matched = access_.filterEntities(r.ctx, &*policy, std::move(*matched));
    if (!matched) {
      writeErr(w, 500, matched.error());
      return;
    }
    if (matched->empty()) {
      writeErr(w, 403, "access denied");
      return;
    }
  }

  // Every member once, with the relation that reached it first.
  std::vector<Member> members;
  std::unordered_set<std::string> seen;
  for (const core::Entity& attribute : *matched) {
    for (const BrowseRelSpec& rel : spec->rels) {
      if (rel.entityType != attribute.type) continue;
      auto found =
          store_->browse().AttributeMembers(r.ctx, attribute.id, rel.relType, rel.outgoing);
      if (!found) {
        writeErr(w, 500, found.error());
        return;
      }
      for (graph::AttributeMember& m : *found) {
        if (m.id.empty() || !seen.insert(m.id).second) continue;
        std::string lower = base::ToLowerSimple(m.title);
        members.push_back(Member{std::move(m), rel.relType, 0, std::move(lower)});
      }
    }
  }
  seen.clear();

  std::vector<std::string> ids;
  if (policy->All) {
    ids.reserve(members.size());
    for (const Member& m : members) ids.push_back(m.keys.id);
    auto counts = store_->browse().EntityConnectionCounts(r.ctx, ids);
    if (!counts) {
      writeErr(w, 500, counts.error());
      return;
    }
    for (Member& m : members) {
      auto it = counts->find(m.keys.id);
      if (it != counts->end()) m.connections = it->second;
    }
    std::stable_sort(members.begin(), members.end(), memberBefore);
    if (static_cast<int64_t>(members.size()) > limit) members.resize(static_cast<size_t>(limit));
  } else {
    // Members of libraries the caller may not see go; the others are
    // answered without connection counts. Their order depends on nothing
    // but themselves, so the members are ordered first and asked about in
    // that order, a chunk at a time, until the page is full.
    std::stable_sort(members.begin(), members.end(), memberBefore);
    constexpr size_t kVisibilityChunk = 500;
    std::vector<Member> kept;
    for (size_t start = 0; start < members.size() && static_cast<int64_t>(kept.size()) < limit;
         start += kVisibilityChunk) {
      const size_t end = std::min(members.size(), start + kVisibilityChunk);
      ids.clear();
      for (size_t i = start; i < end; ++i) ids.push_back(members[i].keys.id);
      auto keep = access_.policyKeepSet(r.ctx, &*policy, ids);
      if (!keep) {
        writeErr(w, 500, keep.error());
        return;
      }
      for (size_t i = start; i < end && static_cast<int64_t>(kept.size()) < limit; ++i) {
        if ((*keep)(members[i].keys.id)) kept.push_back(std::move(members[i]));
      }
    }
    members = std::move(kept);
  }

  ids.clear();
  for (const Member& m : members) ids.push_back(m.keys.id);
  auto entities = store_->reads().EntitiesByIDs(r.ctx, ids);
  if (!entities) {
    writeErr(w, 500, entities.error());
    return;
  }
  decorateEntitiesContent(r.ctx, store_, *entities);
  std::unordered_map<std::string, size_t> placeOf;
  for (size_t i = 0; i < entities->size(); ++i) placeOf.emplace((*entities)[i].id, i);
  std::vector<BrowseItem> items;
  items.reserve(members.size());
  for (const Member& m : members) {
    auto it = placeOf.find(m.keys.id);
    if (it == placeOf.end()) continue;  // gone since the members were read
    items.push_back(BrowseItem{std::move((*entities)[it->second]), m.relType, m.connections});
  }

  const core::Entity entity =
      matched->size() == 1 ? matched->front() : summaryEntity(kind, name, *matched);
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("kind", kind);
  jw.Member("label", spec->label);
  jw.Member("name", entity.canonicalName);
  jw.Member("entity", entity);
  jw.MemberArray("entities", *matched);
  jw.MemberArray("items", items);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

}  // namespace orvane::server::routes
