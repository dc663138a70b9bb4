/*
 * Turns the records of a dry scanner run into JSON objects, with one overload per record type.
 * Each overload opens an object, writes its members and closes it again, so overloads can nest:
 * the report hands its lists to the writer, and an assignment does the same with its entities and
 * relationships. The order of the calls is the order of the members in the text. Member writes a
 * value whatever it is, while MemberOmitEmpty drops empty text, empty lists, zero and false.
 */
#include "supportdiag/scanner_report.h"

namespace orvane::supportdiag {

void WriteJSON(base::JsonWriter& w, const ExtensionCount& v) {
  w.BeginObject();
  w.Member("extension", v.extension);
  w.Member("discovered", v.discovered);
  w.Member("recognized", v.recognized);
  w.Member("emitted", v.emitted);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScanFailure& v) {
  w.BeginObject();
  w.Member("path", v.path);
  w.Member("error", v.error);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const InventoryEntry& v) {
  w.BeginObject();
  w.Member("kind", v.kind);
  w.MemberOmitEmpty("uri", v.uri);
  w.MemberOmitEmpty("path", v.path);
  w.MemberOmitEmpty("name", v.name);
  w.MemberOmitEmpty("extension", v.extension);
  // A size of 0 is dropped here, so an empty file and an entry without a size look the same in the
  // output.
  w.MemberOmitEmpty("size", v.size);
  w.MemberOmitEmpty("reason", v.reason);
  w.MemberOmitEmpty("error", v.error);
  // Appears only as true; a reader has to take a missing member as false.
  w.MemberOmitEmpty("recognized", v.recognized);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScannerAssignedEntity& v) {
  w.BeginObject();
  w.Member("entityId", v.entityId);
  w.Member("entityType", v.entityType);
  w.MemberOmitEmpty("role", v.role);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScannerAssignmentRelationship& v) {
  w.BeginObject();
  w.Member("relationshipId", v.relationshipId);
  w.Member("fromEntityId", v.fromEntityId);
  w.MemberOmitEmpty("fromEntityType", v.fromEntityType);
  w.Member("toEntityId", v.toEntityId);
  w.MemberOmitEmpty("toEntityType", v.toEntityType);
  w.Member("relType", v.relType);
  w.MemberOmitEmpty("role", v.role);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScannerAssignment& v) {
  w.BeginObject();
  w.Member("uri", v.uri);
  w.MemberOmitEmpty("path", v.path);
  // Written even when 0, unlike the size of an inventory entry.
  w.Member("size", v.size);
  w.Member("scannerFileId", v.scannerFileId);
  w.MemberOmitEmpty("entities", v.entities);
  w.MemberOmitEmpty("relationships", v.relationships);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const ScannerReport& v) {
  w.BeginObject();
  w.Member("libraryId", v.libraryId);
  w.Member("libraryName", v.libraryName);
  w.Member("mode", v.mode);
  w.Member("startedAt", v.startedAt);
  w.Member("durationMs", v.durationMs);
  w.Member("completed", v.completed);
  w.Member("incomplete", v.incomplete);
  w.MemberOmitEmpty("error", v.error);
  w.Member("filesDiscovered", v.filesDiscovered);
  w.Member("filesRecognized", v.filesRecognized);
  w.Member("filesEmitted", v.filesEmitted);
  w.Member("databaseFiles", v.databaseFiles);
  // Signed: 1 emitted file against 3 catalogue files is written as -2.
  w.Member("fileDelta", v.fileDelta);
  w.Member("entitiesEmitted", v.entitiesEmitted);
  w.Member("relationshipsEmitted", v.relationshipsEmitted);
  w.Member("fileEntityLinksEmitted", v.fileEntityLinksEmitted);
  w.Member("metadataRequests", v.metadataRequests);
  w.Member("analysisRequests", v.analysisRequests);
  w.Member("directoriesVisited", v.directoriesVisited);
  w.Member("directoriesIgnored", v.directoriesIgnored);
  // From here on the members are lists, and an empty one leaves no key at all rather than an empty
  // array.
  w.MemberOmitEmpty("extensionCounts", v.extensionCounts);
  w.MemberOmitEmpty("failures", v.failures);
  w.MemberOmitEmpty("progress", v.progress);
  w.MemberOmitEmpty("inventory", v.inventory);
  w.MemberOmitEmpty("assignments", v.assignments);
  w.EndObject();
}

}  // namespace orvane::supportdiag
