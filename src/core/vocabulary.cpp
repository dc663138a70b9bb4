// JSON forms of the mode vocabulary and collection records.
#include "core/vocabulary.h"

#include "core/internal/json_read.h"

namespace orvane::core {

using internal::MemberReader;

// id and name appear even when empty; the other three are left out when empty.
void WriteJSON(base::JsonWriter& w, const EntityTypeDef& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("plural", v.plural);
  w.MemberOmitEmpty("isPerson", v.isPerson);
  w.MemberOmitEmpty("catalogRole", v.catalogRole);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, EntityTypeDef& out) {
  const auto* obj = v.if_object();
  // if_object gives null when the value is not an object. The check must come first because the
  // reader below is built from the dereferenced pointer; on this path out is left untouched.
  if (!obj) return internal::NotAnObject("entity type");
  // The names here must match those in WriteJSON above, or a written record would not read back.
  // The reads run as one chain, and its err() is the function's answer.
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("plural", out.plural)
      .Read("isPerson", out.isPerson)
      .Read("catalogRole", out.catalogRole)
      .err();
}

void WriteJSON(base::JsonWriter& w, const RelationshipTypeDef& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  // Written in both states, so a type that is not shared says so outright, while an empty inverse
  // or role list simply disappears.
  w.Member("shared", v.shared);
  w.MemberOmitEmpty("inverse", v.inverse);
  w.MemberOmitEmpty("fromRoles", v.fromRoles);
  w.MemberOmitEmpty("toRoles", v.toRoles);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, RelationshipTypeDef& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("relationship type");
  // The role lists go through plain Read like the single values; List is kept for arrays of
  // records, as in the collection readers below.
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("shared", out.shared)
      .Read("inverse", out.inverse)
      .Read("fromRoles", out.fromRoles)
      .Read("toRoles", out.toRoles)
      .err();
}

// Both members are unconditional, so the object has the same shape for each library type.
void WriteJSON(base::JsonWriter& w, const LibraryTypeDef& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, LibraryTypeDef& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("library type");
  return MemberReader(*obj).Read("id", out.id).Read("name", out.name).err();
}

void WriteJSON(base::JsonWriter& w, const NavSection& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("label", v.label);
  w.Member("route", v.route);
  // The one optional member: a section without an icon still carries its id, label and route.
  w.MemberOmitEmpty("icon", v.icon);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, NavSection& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("nav section");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("label", out.label)
      .Read("route", out.route)
      .Read("icon", out.icon)
      .err();
}

// Title is the one unconditional member, so a card with nothing else set is written as an object
// holding just its title.
void WriteJSON(base::JsonWriter& w, const CardItem& v) {
  w.BeginObject();
  w.MemberOmitEmpty("entityId", v.entityId);
  w.MemberOmitEmpty("entityType", v.entityType);
  w.Member("title", v.title);
  w.MemberOmitEmpty("subtitle", v.subtitle);
  w.MemberOmitEmpty("artworkUri", v.artworkUri);
  w.MemberOmitEmpty("artworkEntityId", v.artworkEntityId);
  w.MemberOmitEmpty("route", v.route);
  w.MemberOmitEmpty("progress", v.progress);
  // Tests whether hasArt is set, not what it holds: unset writes nothing, while a set false is
  // written as false. MemberOmitEmpty would not make that distinction plain, so keep the explicit
  // check.
  if (v.hasArt) w.Member("hasArt", *v.hasArt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const HomeCard& v) {
  w.BeginObject();
  w.Member("modeId", v.modeId);
  w.Member("section", v.section);
  w.Member("title", v.title);
  w.MemberOmitEmpty("subtitle", v.subtitle);
  w.MemberOmitEmpty("route", v.route);
  // A card without items has no items member rather than an empty array, so a client must accept
  // its absence.
  w.MemberOmitEmpty("items", v.items);
  w.MemberOmitEmpty("priority", v.priority);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const QueryClause& v) {
  w.BeginObject();
  w.Member("attr", v.attr);
  w.Member("op", v.op);
  // Written even when empty, so a clause that compares with an empty value keeps all three of its
  // parts.
  w.Member("value", v.value);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, QueryClause& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("query clause");
  return MemberReader(*obj)
      .Read("attr", out.attr)
      .Read("op", out.op)
      .Read("value", out.value)
      .err();
}

// Each member may be left out, so a query with nothing set is written as {}. A limit of 0 is
// likewise dropped and looks the same as no limit given.
void WriteJSON(base::JsonWriter& w, const CollectionQuery& v) {
  w.BeginObject();
  w.MemberOmitEmpty("entityType", v.entityType);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.MemberOmitEmpty("where", v.where);
  w.MemberOmitEmpty("orderBy", v.orderBy);
  w.MemberOmitEmpty("limit", v.limit);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, CollectionQuery& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("collection query");
  // where is an array of clause records and so goes through List; the remaining members are read
  // directly.
  return MemberReader(*obj)
      .Read("entityType", out.entityType)
      .Read("modeId", out.modeId)
      .List("where", out.where)
      .Read("orderBy", out.orderBy)
      .Read("limit", out.limit)
      .err();
}

void WriteJSON(base::JsonWriter& w, const CollectionItem& v) {
  w.BeginObject();
  w.Member("entityId", v.entityId);
  // Written even at 0, so an item in position 0 keeps its place explicitly.
  w.Member("position", v.position);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, CollectionItem& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("collection item");
  return MemberReader(*obj).Read("entityId", out.entityId).Read("position", out.position).err();
}

void WriteJSON(base::JsonWriter& w, const Collection& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.MemberOmitEmpty("description", v.description);
  w.Member("type", v.type);
  w.Member("mediaScope", v.mediaScope);
  // query and items are independent here: either, both or neither may appear, and type is written
  // as it stands without being checked against them.
  w.MemberOmitEmpty("query", v.query);
  w.MemberOmitEmpty("items", v.items);
  w.Member("createdBy", v.createdBy);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, Collection& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("collection");
  // query is a single nested object and items an array of objects, hence Record and List among the
  // plain reads. A new field has to be added both here and in WriteJSON above to survive a round
  // trip.
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("description", out.description)
      .Read("type", out.type)
      .Read("mediaScope", out.mediaScope)
      .Record("query", out.query)
      .List("items", out.items)
      .Read("createdBy", out.createdBy)
      .Read("createdAt", out.createdAt)
      .err();
}

}  // namespace orvane::core
