// The attribute browse over the entity reads (attribute lookup by name, the
// answered members) and the browse facet (the member index: members in
// order with their connection counts, a page at a time).
#include "server/routes/routes_browse.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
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

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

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

// An answered member: the relation that reached it first and, for the
// owner, its connection count.
struct Member {
  std::string id;
  std::string_view relType;
  int64_t connections = 0;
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

// One member list: an attribute and a relation of its kind.
struct MemberList {
  std::string_view attributeId;
  std::string_view relType;
};

// Dated before undated, earlier years first, then by folded title and id.
bool datedBefore(const graph::OrderedAttributeMember& a, const graph::OrderedAttributeMember& b) {
  if (a.undated != b.undated) return a.undated < b.undated;
  if (a.year != b.year) return a.year < b.year;
  if (a.title != b.title) return a.title < b.title;
  return a.id < b.id;
}

// Most connected first, then as datedBefore.
bool connectedBefore(const graph::OrderedAttributeMember& a,
                     const graph::OrderedAttributeMember& b) {
  if (a.connections != b.connections) return a.connections > b.connections;
  return datedBefore(a, b);
}

// A member read from list `list`; a member of several lists keeps the
// first list's relation.
struct Listed {
  graph::OrderedAttributeMember keys;
  size_t list = 0;
};

// The members of every list in one order (datedBefore), each once, read a
// page of each list at a time.
class MergedMembers {
 public:
  MergedMembers(graph::BrowseIndex& browse, const base::Context& ctx,
                const std::vector<MemberList>& lists, int64_t page)
      : browse_(browse), ctx_(ctx), lists_(lists), page_(page), heads_(lists.size()) {}

  // The next member, nullopt after the last; an error of a read.
  base::Result<std::optional<Listed>> next() {
    for (;;) {
      std::optional<size_t> best;
      for (size_t i = 0; i < heads_.size(); ++i) {
        if (base::Error err = fill(i)) return err;
        const Head& h = heads_[i];
        if (h.at >= h.rows.size()) continue;
        if (!best || datedBefore(h.rows[h.at], heads_[*best].rows[heads_[*best].at])) best = i;
      }
      if (!best) return std::optional<Listed>();
      Head& h = heads_[*best];
      Listed out{h.rows[h.at++], *best};
      // Equal keys order by list, so a member's first list comes first.
      if (emitted_.insert(out.keys.id).second) return std::optional<Listed>(std::move(out));
    }
  }

 private:
  struct Head {
    std::vector<graph::OrderedAttributeMember> rows;
    size_t at = 0;
    bool done = false;
  };

  base::Error fill(size_t i) {
    Head& h = heads_[i];
    if (h.at < h.rows.size() || h.done) return base::Error();
    const graph::OrderedAttributeMember* after = h.rows.empty() ? nullptr : &h.rows.back();
    auto rows = browse_.AttributeMembersAfter(ctx_, lists_[i].attributeId, lists_[i].relType,
                                              after, page_);
    if (!rows) return rows.error();
    h.done = static_cast<int64_t>(rows->size()) < page_;
    h.rows = std::move(*rows);
    h.at = 0;
    return base::Error();
  }

  graph::BrowseIndex& browse_;
  const base::Context& ctx_;
  const std::vector<MemberList>& lists_;
  int64_t page_;
  std::vector<Head> heads_;
  std::unordered_set<std::string> emitted_;
};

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

  // Every member once, with the relation that reached it first, in the
  // browse's order: read from the member index a page at a time.
  std::vector<MemberList> lists;
  for (const core::Entity& attribute : *matched) {
    for (const BrowseRelSpec& rel : spec->rels) {
      if (rel.entityType == attribute.type) lists.push_back(MemberList{attribute.id, rel.relType});
    }
  }

  std::vector<Member> members;
  std::vector<std::string> ids;
  if (policy->All) {
    // The first `limit` members of the union are among the first `limit`
    // of each list.
    std::vector<Listed> listed;
    for (size_t i = 0; i < lists.size(); ++i) {
      auto found = store_->browse().MostConnectedAttributeMembers(r.ctx, lists[i].attributeId,
                                                                  lists[i].relType, limit);
      if (!found) {
        writeErr(w, 500, found.error());
        return;
      }
      for (auto& m : *found) listed.push_back(Listed{std::move(m), i});
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
      if (connectedBefore(a.keys, b.keys)) return true;
      if (connectedBefore(b.keys, a.keys)) return false;
      return a.list < b.list;
    });
    std::unordered_set<std::string> seen;
    for (Listed& m : listed) {
      if (static_cast<int64_t>(members.size()) >= limit) break;
      if (!seen.insert(m.keys.id).second) continue;
      members.push_back(Member{std::move(m.keys.id), lists[m.list].relType, m.keys.connections});
    }
  } else {
    // Members of libraries the caller may not see go; the others are
    // answered without connection counts. Their order depends on nothing
    // but themselves, so they are asked about in that order, a chunk at a
    // time, until the page is full.
    constexpr int64_t kVisibilityChunk = 500;
    MergedMembers merged(store_->browse(), r.ctx, lists, kVisibilityChunk);
    std::vector<Member> chunk;
    bool exhausted = false;
    while (!exhausted && static_cast<int64_t>(members.size()) < limit) {
      chunk.clear();
      ids.clear();
      while (static_cast<int64_t>(chunk.size()) < kVisibilityChunk) {
        auto m = merged.next();
        if (!m) {
          writeErr(w, 500, m.error());
          return;
        }
        if (!*m) {
          exhausted = true;
          break;
        }
        ids.push_back((*m)->keys.id);
        chunk.push_back(Member{std::move((*m)->keys.id), lists[(*m)->list].relType, 0});
      }
      if (chunk.empty()) break;
      auto keep = access_.policyKeepSet(r.ctx, &*policy, ids);
      if (!keep) {
        writeErr(w, 500, keep.error());
        return;
      }
      for (Member& m : chunk) {
        if (static_cast<int64_t>(members.size()) >= limit) break;
        if ((*keep)(m.id)) members.push_back(std::move(m));
      }
    }
  }

  ids.clear();
  for (const Member& m : members) ids.push_back(m.id);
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
    auto it = placeOf.find(m.id);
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
