// The collection routes over the store's collections facet.
#include "server/routes/routes_collections.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "graph/collections/collections.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/routes/content_flags.h"

namespace orvane::server::routes {

using access::AccessPolicy;
using http::Request;
using http::ResponseWriter;

namespace {

// What a body may hold: a new collection 64 KiB, an item 4 KiB. A longer
// value fails to decode.
constexpr std::size_t kMaxCreateBody = 65536;
constexpr std::size_t kMaxItemBody = 4096;

constexpr std::string_view kAccessDenied = "access denied";
constexpr std::string_view kCollectionNotFound = "collection not found";
constexpr std::string_view kCollectionItemNotFound = "collection item not found";
constexpr std::string_view kEntityNotFound = "entity not found";
constexpr std::string_view kEntityIDRequired = "entityId required";

// The one JSON value at the start of the first max body bytes, as an
// object; null reads as the empty object. Unknown members are ignored by
// the readers that follow.
base::Result<base::JsonObject> decodeBody(Request& r, std::size_t max) {
  // Text after the first value goes unread. A body cut off before its value closes, such as
  // {"name":"M", yields a parse error, which both callers answer with 400.
  auto parsed = base::ParseJsonPrefix(r.Body(max));
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return base::JsonObject();
  if (!parsed->is_object()) return base::Error::New("json: request body is not an object");
  return std::move(parsed->get_object());
}

// The listen-later collection as the server makes it.
core::Collection listenLaterDefinition() {
  // The fixed id makes every call name the same collection. Description, query and items stay
  // unset, so the list answer leaves those members out.
  core::Collection c;
  c.id = std::string(kListenLaterID);
  c.name = "Listen Later";
  c.type = std::string(core::kCollectionTypeManual);
  c.mediaScope = std::string(core::kCollectionScopeGlobal);
  c.createdBy = std::string(core::kCollectionCreatorSystem);
  return c;
}

// Cuts c down for a limited caller: only the items whose entity is among
// visible, in their order, and no query.
void keepVisible(core::Collection& c, const std::vector<core::Entity>& visible) {
  // The set holds views into the ids of visible, which stays untouched while the set is in use;
  // only c.items is changed here. With items film-1, cartoon, film-2 and only cartoon visible,
  // c.items ends as cartoon alone.
  std::set<std::string_view> ids;
  for (const core::Entity& e : visible) ids.insert(e.id);
  std::erase_if(c.items,
                [&](const core::CollectionItem& it) { return !ids.contains(it.entityId); });
  // The query goes even when every entity is visible, while c.type stays, so a limited caller
  // still sees that a collection is smart but not what it selects.
  c.query.reset();
}

// {"collection": c, "items": [entities]}.
void writeCollectionAnswer(ResponseWriter& w, const core::Collection& c,
                           const std::vector<core::Entity>& entities) {
  base::JsonWriter jw;
  jw.BeginObject();
  jw.Member("collection", c);
  jw.MemberArray("items", entities);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// 200 with an object of text members, in the order given.
void writeTexts(ResponseWriter& w,
                std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // The pairs are borrowed views, so the strings behind them must live until the call returns;
  // callers pass locals, constants or arguments that do.
  base::JsonWriter jw;
  jw.BeginObject();
  for (const auto& [key, value] : members) jw.Member(key, value);
  jw.EndObject();
  writeJSONText(w, 200, jw.str());
}

// {"collectionId": id, "added": entityId}.
void writeAdded(ResponseWriter& w, std::string_view collectionId, std::string_view entityId) {
  writeTexts(w, {{"collectionId", collectionId}, {"added", entityId}});
}

// True means the 500 has already been written, so the caller must return at once. Callers put it
// after "!policy ||", which keeps a second answer from following the one given for a missing
// policy.
bool storeMissing(ResponseWriter& w, const graph::Store* store) {
  if (store != nullptr) return false;
  writeErr(w, 500, kErrNotAvailable);
  return true;
}

}  // namespace

// False covers two outcomes, a failed check (500) and an invisible entity (403). In both the
// response is finished, and callers just return.
bool CollectionRoutes::requireVisible(ResponseWriter& w, const base::Context& ctx,
                                      const AccessPolicy& policy, std::string_view entityId) const {
  auto visible = access_.visibleEntity(ctx, &policy, entityId);
  if (!visible) {
    writeErr(w, 500, visible.error());
    return false;
  }
  if (!*visible) writeErr(w, 403, kAccessDenied);
  return *visible;
}

// Three outcomes: nullopt means a 500 was written, while true and false leave the response
// untouched. The caller picks the status for a missing entity: createCollection answers 400, the
// two add routes 404.
std::optional<bool> CollectionRoutes::entityExists(ResponseWriter& w, const base::Context& ctx,
                                                   std::string_view entityId) const {
  auto entity = store_->reads().Entity(ctx, entityId);
  if (!entity) {
    writeErr(w, 500, entity.error());
    return std::nullopt;
  }
  return entity->has_value();
}

base::Result<core::Collection> CollectionRoutes::ensureListenLaterCollection(
    const base::Context& ctx) {
  return store_->collections().EnsureCollection(ctx, listenLaterDefinition());
}

base::Result<std::vector<core::Entity>> CollectionRoutes::resolvedCollectionItems(
    const base::Context& ctx, core::Collection& c) {
  // A smart collection without a query falls through to the stored items instead of dereferencing
  // an empty optional.
  if (c.type == core::kCollectionTypeSmart && c.query) {
    return store_->collections().RunCollection(ctx, *c.query);
  }
  auto items = store_->collections().CollectionItems(ctx, c.id);
  if (!items) return items.error();
  // c.items is filled before the entities are looked up, because keepVisible later matches those
  // items against the visible entities. The entity list can be shorter than c.items, since
  // entities that are gone are skipped.
  c.items = std::move(*items);
  return store_->collections().ItemEntities(ctx, c.items);
}

void CollectionRoutes::listCollections(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy || storeMissing(w, store_)) return;
  // This runs before the listing, so that listen later is among the collections read next, even
  // after it was deleted.
  if (auto ensured = ensureListenLaterCollection(r.ctx); !ensured) {
    writeErr(w, 500, ensured.error());
    return;
  }
  auto list = store_->collections().ListCollections(r.ctx);
  if (!list) {
    writeErr(w, 500, list.error());
    return;
  }
  std::vector<core::Collection> out;
  // A caller over every library skips the loop below, so no items are read and no smart query is
  // run for this answer.
  if (policy->All) {
    out = std::move(*list);
  } else {
    // For a limited caller each collection is resolved and filtered in turn. The answer is written
    // after the loop, so a failure on a later collection can still turn the whole request into a
    // 500 rather than leave half a list.
    for (core::Collection& c : *list) {
      auto entities = resolvedCollectionItems(r.ctx, c);
      if (!entities) {
        writeErr(w, 500, entities.error());
        return;
      }
      auto visible = access_.filterEntities(r.ctx, &*policy, std::move(*entities));
      if (!visible) {
        writeErr(w, 500, visible.error());
        return;
      }
      // Collections with no entities at all are left out here too, an empty listen later among
      // them.
      if (visible->empty()) continue;
      keepVisible(c, *visible);
      out.push_back(std::move(c));
    }
  }
  base::JsonWriter jw;
  jw.BeginArray();
  for (const core::Collection& c : out) jw.Write(c);
  jw.EndArray();
  writeJSONText(w, 200, jw.str());
}

void CollectionRoutes::createCollection(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  auto body = decodeBody(r, kMaxCreateBody);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  core::Collection c;
  // Each read runs only while err is unset, so the first member that fails is the one reported. An
  // id, createdBy or createdAt in the body is not read.
  base::Error err = base::ReadMember(*body, "name", c.name);
  if (!err) err = base::ReadMember(*body, "description", c.description);
  if (!err) err = base::ReadMember(*body, "type", c.type);
  if (!err) err = base::ReadMember(*body, "mediaScope", c.mediaScope);
  if (!err) err = base::ReadMemberRecord(*body, "query", c.query);
  if (!err) err = base::ReadMemberList(*body, "items", c.items);
  if (err) {
    writeErr(w, 400, err);
    return;
  }
  // The name is compared untrimmed: "" is refused, but two spaces pass.
  if (c.name.empty()) {
    writeErr(w, 400, "name required");
    return;
  }
  // A missing type follows from the query: {"name":"Albums","query":{...}} becomes smart,
  // {"name":"Plain"} manual. A type that was given is kept as it is, for example "playlist".
  if (c.type.empty()) {
    c.type = std::string(c.query ? core::kCollectionTypeSmart : core::kCollectionTypeManual);
  }
  if (storeMissing(w, store_)) return;

  if (c.type == core::kCollectionTypeSmart) {
    if (!c.query) {
      writeErr(w, 400, "smart collection requires a query");
      return;
    }
    // The query is run once so that a clause that cannot compile, or a
    // query the catalogue refuses, is never stored.
    if (auto ran = store_->collections().RunCollection(r.ctx, *c.query); !ran) {
      writeErr(w, 400, ran.error());
      return;
    }
  } else {
    for (const core::CollectionItem& item : c.items) {
      // Visibility is asked before existence, so a denied entity ends in 403 without a lookup. The
      // first bad item ends the request, and since saving comes after the loop, nothing is stored
      // for it.
      if (!requireVisible(w, r.ctx, *policy, item.entityId)) return;
      auto exists = entityExists(w, r.ctx, item.entityId);
      if (!exists) return;
      if (!*exists) {
        writeErr(w, 400, "unknown entity in items: " + item.entityId);
        return;
      }
    }
  }

  c.id.clear();
  c.description = std::string(base::TrimSpace(c.description));
  c.createdBy = std::string(core::kCollectionCreatorUser);
  c.createdAt = base::Time();
  // SaveCollection also fills in c: the id was cleared above, and the 201 answer takes the new one
  // from c.
  if (base::Error saveErr = store_->collections().SaveCollection(r.ctx, c)) {
    writeErr(w, 500, saveErr);
    return;
  }
  // The answer lists each stored item once, as the catalogue holds it.
  std::set<std::string> seen;
  // insert reports false for an id already seen, so the first occurrence stays: film-2, film-1,
  // film-2 becomes film-2, film-1. The set owns copies, since erase_if moves items within the
  // vector while it runs and views into them could change.
  std::erase_if(c.items,
                [&](const core::CollectionItem& it) { return !seen.insert(it.entityId).second; });
  writeJSON(w, 201, c);
}

// The collection is taken by value because resolving fills its items and filtering cuts them down.
void CollectionRoutes::answerCollection(ResponseWriter& w, const Request& r,
                                        const AccessPolicy& policy, core::Collection c,
                                        bool forbidIfNoneVisible) {
  auto entities = resolvedCollectionItems(r.ctx, c);
  if (!entities) {
    writeErr(w, 500, entities.error());
    return;
  }
  if (!policy.All) {
    auto visible = access_.filterEntities(r.ctx, &policy, std::move(*entities));
    if (!visible) {
      writeErr(w, 500, visible.error());
      return;
    }
    // This must come before the answer is built. It also catches a collection that holds nothing:
    // a limited caller gets 403 for an empty one, while a caller over every library gets 200 and
    // an empty list.
    if (visible->empty() && forbidIfNoneVisible) {
      writeErr(w, 403, kAccessDenied);
      return;
    }
    // The collection is cut with the visible list before that list is moved into entities, so both
    // halves of the answer show the same selection.
    keepVisible(c, *visible);
    entities = std::move(visible);
  }
  // The play counts and audio figures (a track's length among them) that
  // the list's rows show, as the entity pages' neighbours carry them.
  decorateEntitiesAudio(r.ctx, store_, *entities);
  writeCollectionAnswer(w, c, *entities);
}

void CollectionRoutes::getCollection(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy || storeMissing(w, store_)) return;
  auto c = store_->collections().GetCollection(r.ctx, r.PathValue("id"));
  if (!c) {
    writeErr(w, 500, c.error());
    return;
  }
  // The result has two layers: an error outside means the store failed (500), an empty value
  // inside means the id is unknown (404).
  if (!*c) {
    writeErr(w, 404, kCollectionNotFound);
    return;
  }
  answerCollection(w, r, *policy, std::move(**c), /*forbidIfNoneVisible=*/true);
}

void CollectionRoutes::getListenLater(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy || storeMissing(w, store_)) return;
  // Because the collection is made when missing, this route has no 404 branch.
  auto c = ensureListenLaterCollection(r.ctx);
  if (!c) {
    writeErr(w, 500, c.error());
    return;
  }
  answerCollection(w, r, *policy, std::move(*c), /*forbidIfNoneVisible=*/false);
}

void CollectionRoutes::deleteCollection(ResponseWriter& w, Request& r) {
  if (storeMissing(w, store_)) return;
  const std::string id = r.PathValue("id");
  auto deleted = store_->collections().DeleteCollection(r.ctx, id);
  if (!deleted) {
    writeErr(w, 500, deleted.error());
    return;
  }
  // False means no collection had this id, so deleting the same one twice answers 200 and then
  // 404.
  if (!*deleted) {
    writeErr(w, 404, kCollectionNotFound);
    return;
  }
  writeTexts(w, {{"deleted", id}});
}

void CollectionRoutes::addCollectionItem(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  auto body = decodeBody(r, kMaxItemBody);
  if (!body) {
    writeErr(w, 400, body.error());
    return;
  }
  std::string entityId;
  if (base::Error err = base::ReadMember(*body, "entityId", entityId)) {
    writeErr(w, 400, err);
    return;
  }
  // Trimming comes before the empty check and the lookups, so " film-1 " names film-1 and a blank
  // id is refused.
  entityId = std::string(base::TrimSpace(entityId));
  if (entityId.empty()) {
    writeErr(w, 400, kEntityIDRequired);
    return;
  }
  // The entity is checked before the collection is read, so a caller who may not see the entity
  // gets 403 whether or not the collection exists.
  if (storeMissing(w, store_) || !requireVisible(w, r.ctx, *policy, entityId)) return;
  const std::string id = r.PathValue("id");
  auto c = store_->collections().GetCollection(r.ctx, id);
  if (!c) {
    writeErr(w, 500, c.error());
    return;
  }
  if (!*c) {
    writeErr(w, 404, kCollectionNotFound);
    return;
  }
  // resolvedCollectionItems runs the query of a smart collection and does not read its items, so
  // an item added here would not show.
  if ((*c)->type == core::kCollectionTypeSmart) {
    writeErr(w, 400, "cannot add items to a smart collection");
    return;
  }
  auto exists = entityExists(w, r.ctx, entityId);
  if (!exists) return;
  if (!*exists) {
    writeErr(w, 404, kEntityNotFound);
    return;
  }
  if (base::Error err = store_->collections().AddCollectionItem(r.ctx, id, entityId)) {
    writeErr(w, 500, err);
    return;
  }
  writeAdded(w, id, entityId);
}

void CollectionRoutes::removeCollectionItem(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  if (!access_.requireEntityAccess(w, r, entityId) || storeMissing(w, store_)) return;
  const std::string id = r.PathValue("id");
  auto removed = store_->collections().RemoveCollectionItem(r.ctx, id, entityId);
  if (!removed) {
    writeErr(w, 500, removed.error());
    return;
  }
  // The extra read happens only on this path; a successful removal needs no lookup of the
  // collection.
  if (!*removed) {
    // Nothing was removed: say whether the collection or only the item is
    // unknown.
    auto c = store_->collections().GetCollection(r.ctx, id);
    if (!c) {
      writeErr(w, 500, c.error());
      return;
    }
    writeErr(w, 404, *c ? kCollectionItemNotFound : kCollectionNotFound);
    return;
  }
  writeTexts(w, {{"removed", entityId}});
}

void CollectionRoutes::addListenLater(ResponseWriter& w, Request& r) {
  const std::string pathEntity = r.PathValue("entityId");
  const std::string entityId(base::TrimSpace(pathEntity));
  if (entityId.empty()) {
    writeErr(w, 400, kEntityIDRequired);
    return;
  }
  if (storeMissing(w, store_)) return;
  // Existence is settled before listen later is ensured, so an unknown entity answers 404 without
  // touching the list.
  auto exists = entityExists(w, r.ctx, entityId);
  if (!exists) return;
  if (!*exists) {
    writeErr(w, 404, kEntityNotFound);
    return;
  }
  // The list may have been deleted since it was last used, so it is ensured again before the item
  // goes in.
  if (auto ensured = ensureListenLaterCollection(r.ctx); !ensured) {
    writeErr(w, 500, ensured.error());
    return;
  }
  if (base::Error err = store_->collections().AddCollectionItem(r.ctx, kListenLaterID, entityId)) {
    writeErr(w, 500, err);
    return;
  }
  writeAdded(w, kListenLaterID, entityId);
}

}  // namespace orvane::server::routes
