// JSON forms of the catalogue records.
#include "core/catalog.h"

#include "core/internal/json_read.h"

namespace orvane::core {

using internal::MemberReader;

// Members go out in the order of the calls, so moving a line changes the text. The first three and
// both times are always there; the rest vanish when empty. An Entity with only id "e1", type
// "music.album" and canonicalName "Blue" gives those three, then createdAt and updatedAt as
// "0001-01-01T00:00:00Z".
void WriteJSON(base::JsonWriter& w, const Entity& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("type", v.type);
  w.Member("canonicalName", v.canonicalName);
  w.MemberOmitEmpty("sortName", v.sortName);
  w.MemberOmitEmpty("description", v.description);
  w.MemberOmitEmpty("modeId", v.modeId);
  w.MemberOmitEmpty("attrs", v.attrs);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// Reverses WriteJSON under the same member names. The writer drops empty members and a missing
// member keeps the value already in out, so decoding into a used record can leave an old sortName
// behind. Start from a fresh Entity to get an exact copy.
base::Error ReadJSON(const base::JsonValue& v, Entity& out) {
  const auto* obj = v.if_object();
  // Input such as [] stops here, before out is touched; the word passed on tells the kind of
  // record in the error.
  if (!obj) return internal::NotAnObject("entity");
  // Each Read gets a field of out itself, not of a temporary, so do not count on out being
  // unchanged when err() reports a failure.
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("type", out.type)
      .Read("canonicalName", out.canonicalName)
      .Read("sortName", out.sortName)
      .Read("description", out.description)
      .Read("modeId", out.modeId)
      .Read("attrs", out.attrs)
      .Read("createdAt", out.createdAt)
      .Read("updatedAt", out.updatedAt)
      .err();
}

// Both end ids and relType are written even when blank, so an edge shows its full shape.
void WriteJSON(base::JsonWriter& w, const Relationship& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("fromEntityId", v.fromEntityId);
  w.Member("toEntityId", v.toEntityId);
  w.Member("relType", v.relType);
  w.MemberOmitEmpty("role", v.role);
  w.MemberOmitEmpty("source", v.source);
  // 0 stands for unknown and is left out, while 0.5 appears as "confidence":0.5. A fresh record
  // decoded without the member holds 0 again, so the meaning survives the trip.
  w.MemberOmitEmpty("confidence", v.confidence);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, Relationship& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("relationship");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("fromEntityId", out.fromEntityId)
      .Read("toEntityId", out.toEntityId)
      .Read("relType", out.relType)
      .Read("role", out.role)
      .Read("source", out.source)
      .Read("confidence", out.confidence)
      .Read("createdAt", out.createdAt)
      .err();
}

// contentFingerprint has no call here, and that alone keeps it out of the output. A File that has
// one set does not compare equal after a round trip.
void WriteJSON(base::JsonWriter& w, const File& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("libraryId", v.libraryId);
  w.Member("uri", v.uri);
  w.Member("path", v.path);
  // A size of 0 is dropped, so a reader cannot tell a file of zero bytes from one whose size was
  // never set.
  w.MemberOmitEmpty("size", v.size);
  w.MemberOmitEmpty("modifiedAt", v.modifiedAt);
  w.MemberOmitEmpty("contentHash", v.contentHash);
  w.MemberOmitEmpty("extension", v.extension);
  w.MemberOmitEmpty("detectedType", v.detectedType);
  // Written even when unset, as "scanStatus":"".
  w.Member("scanStatus", v.scanStatus);
  w.EndObject();
}

// Takes no contentFingerprint: such a member in the input has no effect, and the value in out
// stays.
base::Error ReadJSON(const base::JsonValue& v, File& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("file");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("libraryId", out.libraryId)
      .Read("uri", out.uri)
      .Read("path", out.path)
      .Read("size", out.size)
      .Read("modifiedAt", out.modifiedAt)
      .Read("contentHash", out.contentHash)
      .Read("extension", out.extension)
      .Read("detectedType", out.detectedType)
      .Read("scanStatus", out.scanStatus)
      .err();
}

// sourceUri and materialized are held back by having no call. With only an id of "a" the result is
// {"id":"a","entityId":"","kind":"","uri":""}.
void WriteJSON(base::JsonWriter& w, const Artwork& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("entityId", v.entityId);
  w.Member("kind", v.kind);
  w.Member("uri", v.uri);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("perceptualHash", v.perceptualHash);
  w.MemberOmitEmpty("width", v.width);
  w.MemberOmitEmpty("height", v.height);
  // False counts as empty, so this flag and selected appear only as true; readers must take
  // absence as false.
  w.MemberOmitEmpty("hasTransparency", v.hasTransparency);
  w.MemberOmitEmpty("caption", v.caption);
  w.MemberOmitEmpty("date", v.date);
  w.MemberOmitEmpty("author", v.author);
  w.MemberOmitEmpty("license", v.license);
  w.MemberOmitEmpty("sourceLabel", v.sourceLabel);
  w.MemberOmitEmpty("selected", v.selected);
  w.MemberOmitEmpty("selectionSource", v.selectionSource);
  w.EndObject();
}

// Since false is never written, decoding over a record whose selected is already true leaves it
// true. Use a fresh Artwork unless merging is wanted.
base::Error ReadJSON(const base::JsonValue& v, Artwork& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("artwork");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("entityId", out.entityId)
      .Read("kind", out.kind)
      .Read("uri", out.uri)
      .Read("source", out.source)
      .Read("perceptualHash", out.perceptualHash)
      .Read("width", out.width)
      .Read("height", out.height)
      .Read("hasTransparency", out.hasTransparency)
      .Read("caption", out.caption)
      .Read("date", out.date)
      .Read("author", out.author)
      .Read("license", out.license)
      .Read("sourceLabel", out.sourceLabel)
      .Read("selected", out.selected)
      .Read("selectionSource", out.selectionSource)
      .err();
}

// id is the key of this record, while externalId is the identifier at the provider; both are
// always written, and only url may be absent.
void WriteJSON(base::JsonWriter& w, const ExternalID& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("entityId", v.entityId);
  w.Member("provider", v.provider);
  w.Member("externalId", v.externalId);
  w.MemberOmitEmpty("url", v.url);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, ExternalID& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("external id");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("entityId", out.entityId)
      .Read("provider", out.provider)
      .Read("externalId", out.externalId)
      .Read("url", out.url)
      .err();
}

void WriteJSON(base::JsonWriter& w, const LibraryFolder& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("libraryId", v.libraryId);
  w.Member("uri", v.uri);
  w.Member("kind", v.kind);
  w.Member("availability", v.availability);
  // An optional time: without a value the member is absent, unlike a plain base::Time, which would
  // show the year 1.
  w.MemberOmitEmpty("lastSeen", v.lastSeen);
  w.EndObject();
}

base::Error ReadJSON(const base::JsonValue& v, LibraryFolder& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("library folder");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("libraryId", out.libraryId)
      .Read("uri", out.uri)
      .Read("kind", out.kind)
      .Read("availability", out.availability)
      .Read("lastSeen", out.lastSeen)
      .err();
}

// Nests the folders inside the library, each in the form of its own WriteJSON.
void WriteJSON(base::JsonWriter& w, const Library& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("name", v.name);
  w.Member("modeId", v.modeId);
  // The field is called type but the member is "libraryType"; ReadJSON below uses the same name,
  // and the two must change together.
  w.Member("libraryType", v.type);
  // Member rather than MemberOmitEmpty, so a library without folders gives "folders":null, neither
  // [] nor a missing member.
  w.Member("folders", v.folders);
  w.Member("visibility", v.visibility);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// Folders go through List, which decodes records inside an array. The null written for no folders
// keeps what out.folders holds, so a fresh Library stays empty. A bad element, as in
// {"folders":[{"uri":1}]}, fails the whole decode with an error that names folders.
base::Error ReadJSON(const base::JsonValue& v, Library& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("library");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("modeId", out.modeId)
      .Read("libraryType", out.type)
      .List("folders", out.folders)
      .Read("visibility", out.visibility)
      .Read("createdAt", out.createdAt)
      .Read("updatedAt", out.updatedAt)
      .err();
}

void WriteJSON(base::JsonWriter& w, const EntityRelation& v) {
  w.BeginObject();
  w.Member("relationship", v.relationship);
  // When the other end is not known the member is missing altogether, so clients must test for it
  // before use.
  w.MemberOmitEmpty("entity", v.entity);
  w.Member("direction", v.direction);
  w.EndObject();
}

// Each member can be dropped, so a default step is {}. Absence carries meaning: any type, any
// role, either direction, no lower bound on confidence.
void WriteJSON(base::JsonWriter& w, const GraphStep& v) {
  w.BeginObject();
  w.MemberOmitEmpty("relationshipTypes", v.relationshipTypes);
  w.MemberOmitEmpty("direction", v.direction);
  w.MemberOmitEmpty("entityTypes", v.entityTypes);
  w.MemberOmitEmpty("catalogRoles", v.catalogRoles);
  w.MemberOmitEmpty("minConfidence", v.minConfidence);
  w.EndObject();
}

// Empty startIds or steps are written as null, while a limit of 0 disappears. One default step and
// no start gives {"startIds":null,"steps":[{}]}.
void WriteJSON(base::JsonWriter& w, const GraphTraversal& v) {
  w.BeginObject();
  w.Member("startIds", v.startIds);
  w.Member("steps", v.steps);
  w.MemberOmitEmpty("limit", v.limit);
  w.EndObject();
}

// Nothing is omitted here: unset lists become null, and a default entity is still written as a
// full object with its zero times.
void WriteJSON(base::JsonWriter& w, const GraphPath& v) {
  w.BeginObject();
  w.Member("entityIds", v.entityIds);
  w.Member("relationships", v.relationships);
  w.Member("directions", v.directions);
  w.Member("entity", v.entity);
  w.EndObject();
}

}  // namespace orvane::core
