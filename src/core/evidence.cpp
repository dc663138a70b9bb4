// JSON forms of the evidence records. Byte fields (vector, peak and body
// blobs) are kept in the catalogue only and never written.
#include "core/evidence.h"

#include "core/internal/json_read.h"

namespace orvane::core {

using internal::MemberReader;

// The subject, namespace, key and creation time are always written; whatever else is empty drops
// out. The value may sit in numValue, textValue or jsonValue, and each is tested for emptiness on
// its own. The writer does not compare valueType with the one that is filled.
void WriteJSON(base::JsonWriter& w, const Observation& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("subjectType", v.subjectType);
  w.Member("subjectId", v.subjectId);
  // The field ends in an underscore because namespace is a C++ keyword; the JSON name has none,
  // here and in ReadJSON.
  w.Member("namespace", v.namespace_);
  w.Member("key", v.key);
  w.MemberOmitEmpty("valueType", v.valueType);
  w.MemberOmitEmpty("numValue", v.numValue);
  w.MemberOmitEmpty("textValue", v.textValue);
  w.MemberOmitEmpty("jsonValue", v.jsonValue);
  w.MemberOmitEmpty("unit", v.unit);
  w.MemberOmitEmpty("confidence", v.confidence);
  w.MemberOmitEmpty("weight", v.weight);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.MemberOmitEmpty("analyzerVersion", v.analyzerVersion);
  w.MemberOmitEmpty("validFrom", v.validFrom);
  w.MemberOmitEmpty("validUntil", v.validUntil);
  w.Member("createdAt", v.createdAt);
  w.EndObject();
}

// Accepts the same members that WriteJSON produces. A missing or null member keeps the value in
// out, so a reused Observation can mix an old value or unit with new data. Pass a fresh one for a
// faithful copy.
base::Error ReadJSON(const base::JsonValue& v, Observation& out) {
  const auto* obj = v.if_object();
  // Arrays, strings and other non-objects are turned away here, with out still untouched.
  if (!obj) return internal::NotAnObject("observation");
  // The fields of out are filled as the chain runs, so after an error out may be partly changed
  // and should be discarded.
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("subjectType", out.subjectType)
      .Read("subjectId", out.subjectId)
      .Read("namespace", out.namespace_)
      .Read("key", out.key)
      .Read("valueType", out.valueType)
      .Read("numValue", out.numValue)
      .Read("textValue", out.textValue)
      .Read("jsonValue", out.jsonValue)
      .Read("unit", out.unit)
      .Read("confidence", out.confidence)
      .Read("weight", out.weight)
      .Read("source", out.source)
      .Read("provenanceId", out.provenanceId)
      .Read("analyzerVersion", out.analyzerVersion)
      .Read("validFrom", out.validFrom)
      .Read("validUntil", out.validUntil)
      .Read("createdAt", out.createdAt)
      .err();
}

// Carries no creation time, unlike an observation. container and key are written even when blank,
// while description and lang appear only when filled, so a reader must not expect them.
void WriteJSON(base::JsonWriter& w, const MediaTag& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("subjectType", v.subjectType);
  w.Member("subjectId", v.subjectId);
  w.Member("container", v.container);
  w.Member("key", v.key);
  w.MemberOmitEmpty("description", v.description);
  w.MemberOmitEmpty("lang", v.lang);
  w.MemberOmitEmpty("valueText", v.valueText);
  w.MemberOmitEmpty("valueNum", v.valueNum);
  w.MemberOmitEmpty("valueJson", v.valueJson);
  // Only the reference goes out; nothing here looks up or embeds the blob it points to.
  w.MemberOmitEmpty("valueBlobRef", v.valueBlobRef);
  w.MemberOmitEmpty("sourceFileId", v.sourceFileId);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// Mirrors the writer name for name. When a member is added, both need a line: with only the writer
// changed, the value would be written but lost on decoding.
base::Error ReadJSON(const base::JsonValue& v, MediaTag& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("media tag");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("subjectType", out.subjectType)
      .Read("subjectId", out.subjectId)
      .Read("container", out.container)
      .Read("key", out.key)
      .Read("description", out.description)
      .Read("lang", out.lang)
      .Read("valueText", out.valueText)
      .Read("valueNum", out.valueNum)
      .Read("valueJson", out.valueJson)
      .Read("valueBlobRef", out.valueBlobRef)
      .Read("sourceFileId", out.sourceFileId)
      .Read("provenanceId", out.provenanceId)
      .err();
}

// Only id is certain to appear, so a lyric with nothing else set is just {"id":"..."}. It may be
// tied to an entity, a file or a recording, and the writer does not insist on any of the three.
void WriteJSON(base::JsonWriter& w, const Lyric& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.MemberOmitEmpty("fileId", v.fileId);
  w.MemberOmitEmpty("recordingMbid", v.recordingMbid);
  w.MemberOmitEmpty("provider", v.provider);
  w.MemberOmitEmpty("lang", v.lang);
  w.MemberOmitEmpty("isSynced", v.isSynced);
  w.MemberOmitEmpty("offsetMs", v.offsetMs);
  // plainText, lrcText and linesJson are independent: one, several or none may be present, and no
  // form is derived from another here.
  w.MemberOmitEmpty("plainText", v.plainText);
  w.MemberOmitEmpty("lrcText", v.lrcText);
  w.MemberOmitEmpty("linesJson", v.linesJson);
  w.MemberOmitEmpty("hash", v.hash);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// Because nearly every member may be absent, decoding over an old Lyric would keep much of it,
// such as lrcText next to a new plainText. Begin with an empty record.
base::Error ReadJSON(const base::JsonValue& v, Lyric& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("lyric");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("entityId", out.entityId)
      .Read("fileId", out.fileId)
      .Read("recordingMbid", out.recordingMbid)
      .Read("provider", out.provider)
      .Read("lang", out.lang)
      .Read("isSynced", out.isSynced)
      .Read("offsetMs", out.offsetMs)
      .Read("plainText", out.plainText)
      .Read("lrcText", out.lrcText)
      .Read("linesJson", out.linesJson)
      .Read("hash", out.hash)
      .Read("provenanceId", out.provenanceId)
      .err();
}

// Describes streams of different kinds with one flat record. Figures that do not apply are left
// empty and drop out, so an absent member can mean either "not applicable" or "not known".
void WriteJSON(base::JsonWriter& w, const FileStream& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("fileId", v.fileId);
  // Written with Member so that the index 0 stays visible; with MemberOmitEmpty a zero would
  // vanish and the stream would lose its place.
  w.Member("streamIndex", v.streamIndex);
  w.Member("streamType", v.streamType);
  w.MemberOmitEmpty("codec", v.codec);
  w.MemberOmitEmpty("profile", v.profile);
  w.MemberOmitEmpty("level", v.level);
  w.MemberOmitEmpty("language", v.language);
  w.MemberOmitEmpty("title", v.title);
  w.MemberOmitEmpty("disposition", v.disposition);
  w.MemberOmitEmpty("durationMs", v.durationMs);
  w.MemberOmitEmpty("bitrate", v.bitrate);
  w.MemberOmitEmpty("sampleRate", v.sampleRate);
  w.MemberOmitEmpty("bitDepth", v.bitDepth);
  w.MemberOmitEmpty("channels", v.channels);
  w.MemberOmitEmpty("channelLayout", v.channelLayout);
  w.MemberOmitEmpty("width", v.width);
  w.MemberOmitEmpty("height", v.height);
  w.MemberOmitEmpty("frameRate", v.frameRate);
  w.MemberOmitEmpty("pixelFormat", v.pixelFormat);
  w.MemberOmitEmpty("colorMetadata", v.colorMetadata);
  // The raw form is written beside the separate members above, and nothing here checks that the
  // two agree.
  w.MemberOmitEmpty("rawJson", v.rawJson);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// A chapter is placed by chapterIndex and startMs, which are therefore always written, while its
// end, title and language are optional.
void WriteJSON(base::JsonWriter& w, const FileChapter& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("fileId", v.fileId);
  w.Member("chapterIndex", v.chapterIndex);
  // A chapter starting at 0 still gives "startMs":0. endMs is dropped when empty, so readers need
  // their own rule for a chapter without an end.
  w.Member("startMs", v.startMs);
  w.MemberOmitEmpty("endMs", v.endMs);
  w.MemberOmitEmpty("title", v.title);
  w.MemberOmitEmpty("lang", v.lang);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("attrs", v.attrs);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// Gives the description of the peaks without the peaks themselves. resolution, channels,
// sampleCount, durationMs and format are always written, so a client sees the full layout even
// where a figure is 0.
void WriteJSON(base::JsonWriter& w, const WaveformPeaks& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("fileId", v.fileId);
  w.MemberOmitEmpty("entityId", v.entityId);
  w.Member("resolution", v.resolution);
  w.Member("channels", v.channels);
  w.Member("sampleCount", v.sampleCount);
  w.Member("durationMs", v.durationMs);
  w.Member("format", v.format);
  w.MemberOmitEmpty("analyzerVersion", v.analyzerVersion);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// Identifies a vector by its subject, space and model, and leaves out the numbers. The dimension
// is always stated, whereas modelVersion and norm appear only when filled.
void WriteJSON(base::JsonWriter& w, const FeatureVector& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("subjectType", v.subjectType);
  w.Member("subjectId", v.subjectId);
  w.Member("space", v.space);
  w.Member("model", v.model);
  w.MemberOmitEmpty("modelVersion", v.modelVersion);
  w.Member("dim", v.dim);
  w.MemberOmitEmpty("norm", v.norm);
  // createdAt comes before provenanceId here, unlike in RelationshipClaim. The order of the calls
  // is the order of the text, so sorting these lines would change the output.
  w.Member("createdAt", v.createdAt);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.EndObject();
}

// Has no id member: profileId, space and model say which vector this is.
void WriteJSON(base::JsonWriter& w, const TasteVector& v) {
  w.BeginObject();
  w.Member("profileId", v.profileId);
  w.Member("space", v.space);
  w.Member("model", v.model);
  w.MemberOmitEmpty("modelVersion", v.modelVersion);
  w.Member("dim", v.dim);
  // signalCount and totalWeight are written even at 0, so a profile without signals shows zeros
  // instead of lacking the members.
  w.Member("signalCount", v.signalCount);
  w.Member("totalWeight", v.totalWeight);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// Reports on a fetched payload, not its body. source, requestKey and fetchedAt are always there;
// the response details appear only when filled, so a record with an error may lack status or
// contentType.
void WriteJSON(base::JsonWriter& w, const RawPayload& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("source", v.source);
  w.Member("requestKey", v.requestKey);
  // The text is written as the record holds it; no redaction happens at this point, so it must be
  // done before the field is set.
  w.MemberOmitEmpty("urlRedacted", v.urlRedacted);
  w.MemberOmitEmpty("method", v.method);
  w.MemberOmitEmpty("status", v.status);
  w.Member("fetchedAt", v.fetchedAt);
  // Absent when no expiry is set, so a reader has to handle a payload that has a fetch time but no
  // end time.
  w.MemberOmitEmpty("expiresAt", v.expiresAt);
  w.MemberOmitEmpty("etag", v.etag);
  w.MemberOmitEmpty("lastModified", v.lastModified);
  w.MemberOmitEmpty("contentType", v.contentType);
  w.MemberOmitEmpty("contentEncoding", v.contentEncoding);
  w.MemberOmitEmpty("sha256", v.sha256);
  w.MemberOmitEmpty("bytes", v.bytes);
  w.MemberOmitEmpty("bodyBlobRef", v.bodyBlobRef);
  w.MemberOmitEmpty("parserVersion", v.parserVersion);
  w.MemberOmitEmpty("error", v.error);
  w.MemberOmitEmpty("robotsStatus", v.robotsStatus);
  w.EndObject();
}

// Links a provider's externalId to entityId, and these are written even when blank.
// canonicalEntityId appears only when filled, so a reader that wants one id must be ready to use
// entityId.
void WriteJSON(base::JsonWriter& w, const IdentityClaim& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("provider", v.provider);
  w.Member("externalId", v.externalId);
  w.Member("entityId", v.entityId);
  w.MemberOmitEmpty("canonicalEntityId", v.canonicalEntityId);
  w.MemberOmitEmpty("source", v.source);
  w.MemberOmitEmpty("confidence", v.confidence);
  w.MemberOmitEmpty("status", v.status);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

// An omitted canonicalEntityId or status does not clear the field in out. Decoding a second claim
// into the same record could thus keep the first claim's canonical id.
base::Error ReadJSON(const base::JsonValue& v, IdentityClaim& out) {
  const auto* obj = v.if_object();
  if (!obj) return internal::NotAnObject("identity claim");
  return MemberReader(*obj)
      .Read("id", out.id)
      .Read("provider", out.provider)
      .Read("externalId", out.externalId)
      .Read("entityId", out.entityId)
      .Read("canonicalEntityId", out.canonicalEntityId)
      .Read("source", out.source)
      .Read("confidence", out.confidence)
      .Read("status", out.status)
      .Read("createdAt", out.createdAt)
      .Read("updatedAt", out.updatedAt)
      .err();
}

// Similar to Relationship, but the type goes out as "relationshipType", not "relType", so the two
// JSON forms cannot be swapped.
void WriteJSON(base::JsonWriter& w, const RelationshipClaim& v) {
  w.BeginObject();
  w.Member("id", v.id);
  // Dropped when empty, so a claim that names no relationship is still complete: both entity ids
  // and the type are always written.
  w.MemberOmitEmpty("relationshipId", v.relationshipId);
  w.Member("fromEntityId", v.fromEntityId);
  w.Member("toEntityId", v.toEntityId);
  w.Member("relationshipType", v.relationshipType);
  w.MemberOmitEmpty("role", v.role);
  // Always present here, even when blank, whereas Relationship and IdentityClaim omit an empty
  // source.
  w.Member("source", v.source);
  w.MemberOmitEmpty("confidence", v.confidence);
  w.MemberOmitEmpty("priority", v.priority);
  w.MemberOmitEmpty("status", v.status);
  w.MemberOmitEmpty("evidenceCode", v.evidenceCode);
  w.MemberOmitEmpty("provenanceId", v.provenanceId);
  w.Member("createdAt", v.createdAt);
  w.Member("updatedAt", v.updatedAt);
  w.EndObject();
}

}  // namespace orvane::core
