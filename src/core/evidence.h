// Evidence records: sourced facts, embedded tags, lyrics, stream and chapter
// probes, waveforms, vectors, stored provider responses and the claims from
// which identities and edges are elected. Plain values; the evidence
// subsystem owns the behaviour around them.
//
// Subjects are named by a subject type and id: "entity" with an entity id or
// "file" with a file id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace orvane::core {

// One sourced fact about a subject.
struct Observation {
  std::string id{};
  std::string subjectType{};  // "entity" or "file"
  std::string subjectId{};
  std::string namespace_{};  // JSON "namespace": "local.audio", "enrichment", ...
  std::string key{};
  std::string valueType{};  // "number", "text" or "json"
  std::optional<double> numValue{};
  std::string textValue{};
  base::RawJson jsonValue{};
  std::string unit{};
  double confidence = 0;
  double weight = 0;
  std::string source{};  // source id with a version: "musicbrainz/v1"
  std::string provenanceId{};
  std::string analyzerVersion{};
  std::optional<base::Time> validFrom{};
  std::optional<base::Time> validUntil{};
  base::Time createdAt{};

  friend bool operator==(const Observation&, const Observation&) = default;
};

// One embedded tag value of a file or entity.
struct MediaTag {
  std::string id{};
  std::string subjectType{};
  std::string subjectId{};
  std::string container{};  // "tag.raw", "tag.normalized", "tag.musicbrainz", "tag.credits"
  std::string key{};
  std::string description{};
  std::string lang{};
  std::string valueText{};
  std::optional<double> valueNum{};
  base::RawJson valueJson{};
  std::string valueBlobRef{};
  std::string sourceFileId{};
  std::string provenanceId{};

  friend bool operator==(const MediaTag&, const MediaTag&) = default;
};

// Lyrics of a track or file.
struct Lyric {
  std::string id{};
  std::string entityId{};
  std::string fileId{};
  std::string recordingMbid{};
  std::string provider{};
  std::string lang{};
  bool isSynced = false;
  int64_t offsetMs = 0;
  std::string plainText{};
  std::string lrcText{};
  base::RawJson linesJson{};
  std::string hash{};
  std::string provenanceId{};

  friend bool operator==(const Lyric&, const Lyric&) = default;
};

// One elementary stream of a media file as probed.
struct FileStream {
  std::string id{};
  std::string fileId{};
  int64_t streamIndex = 0;
  std::string streamType{};  // "audio", "video", "subtitle", ...
  std::string codec{};
  std::string profile{};
  std::string level{};
  std::string language{};
  std::string title{};
  base::RawJson disposition{};
  int64_t durationMs = 0;
  int64_t bitrate = 0;
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;
  int64_t channels = 0;
  std::string channelLayout{};
  int64_t width = 0;
  int64_t height = 0;
  std::string frameRate{};
  std::string pixelFormat{};
  base::RawJson colorMetadata{};
  base::RawJson rawJson{};
  std::string source{};
  std::string provenanceId{};

  friend bool operator==(const FileStream&, const FileStream&) = default;
};

// One chapter of a media file.
struct FileChapter {
  std::string id{};
  std::string fileId{};
  int64_t chapterIndex = 0;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string title{};
  std::string lang{};
  std::string source{};
  base::RawJson attrs{};
  std::string provenanceId{};

  friend bool operator==(const FileChapter&, const FileChapter&) = default;
};

// The stored waveform of a file.
struct WaveformPeaks {
  std::string id{};
  std::string fileId{};
  std::string entityId{};
  int64_t resolution = 0;
  int64_t channels = 0;
  int64_t sampleCount = 0;
  int64_t durationMs = 0;
  std::string format{};
  std::string blob{};  // never written to JSON
  std::string analyzerVersion{};
  std::string provenanceId{};

  friend bool operator==(const WaveformPeaks&, const WaveformPeaks&) = default;
};

// A stored embedding or feature vector of a subject.
struct FeatureVector {
  std::string id{};
  std::string subjectType{};
  std::string subjectId{};
  std::string space{};  // "semantic" or "audio"
  std::string model{};
  std::string modelVersion{};
  int64_t dim = 0;
  std::string vectorBlob{};  // little-endian 32-bit floats; never written to JSON
  double norm = 0;
  std::string quantizedBlob{};  // never written to JSON
  base::Time createdAt{};
  std::string provenanceId{};

  friend bool operator==(const FeatureVector&, const FeatureVector&) = default;
};

// A profile's preference centroid in one vector space.
struct TasteVector {
  std::string profileId{};
  std::string space{};
  std::string model{};
  std::string modelVersion{};
  int64_t dim = 0;
  std::string vectorBlob{};  // little-endian 32-bit floats; never written to JSON
  int64_t signalCount = 0;
  double totalWeight = 0;
  base::Time updatedAt{};

  friend bool operator==(const TasteVector&, const TasteVector&) = default;
};

// A stored response of an outside source.
struct RawPayload {
  std::string id{};
  std::string source{};
  std::string requestKey{};
  std::string urlRedacted{};
  std::string method{};  // "ENRICH" marks a stored provider result
  int64_t status = 0;
  base::Time fetchedAt{};
  std::optional<base::Time> expiresAt{};
  std::string etag{};
  std::string lastModified{};
  std::string contentType{};
  std::string contentEncoding{};
  std::string sha256{};
  int64_t bytes = 0;
  std::string bodyBlobRef{};
  std::string bodyZstd{};  // never written to JSON
  std::string parserVersion{};
  std::string error{};
  std::string robotsStatus{};

  friend bool operator==(const RawPayload&, const RawPayload&) = default;
};

// A sourced claim that an entity has an identity at an outside service.
struct IdentityClaim {
  std::string id{};
  std::string provider{};
  std::string externalId{};
  std::string entityId{};
  std::string canonicalEntityId{};
  std::string source{};
  double confidence = 0;
  std::string status{};  // "active", "canonical", "superseded", "rejected"
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const IdentityClaim&, const IdentityClaim&) = default;
};

// One source's assertion of an edge.
struct RelationshipClaim {
  std::string id{};
  std::string relationshipId{};
  std::string fromEntityId{};
  std::string toEntityId{};
  std::string relationshipType{};
  std::string role{};
  std::string source{};
  double confidence = 0;
  int64_t priority = 0;
  std::string status{};  // "accepted" by default
  std::string evidenceCode{};
  std::string provenanceId{};
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const RelationshipClaim&, const RelationshipClaim&) = default;
};

void WriteJSON(base::JsonWriter& w, const Observation& v);
void WriteJSON(base::JsonWriter& w, const MediaTag& v);
void WriteJSON(base::JsonWriter& w, const Lyric& v);
void WriteJSON(base::JsonWriter& w, const FileStream& v);
void WriteJSON(base::JsonWriter& w, const FileChapter& v);
void WriteJSON(base::JsonWriter& w, const WaveformPeaks& v);
void WriteJSON(base::JsonWriter& w, const FeatureVector& v);
void WriteJSON(base::JsonWriter& w, const TasteVector& v);
void WriteJSON(base::JsonWriter& w, const RawPayload& v);
void WriteJSON(base::JsonWriter& w, const IdentityClaim& v);
void WriteJSON(base::JsonWriter& w, const RelationshipClaim& v);

base::Error ReadJSON(const base::JsonValue& v, Observation& out);
base::Error ReadJSON(const base::JsonValue& v, MediaTag& out);
base::Error ReadJSON(const base::JsonValue& v, Lyric& out);
base::Error ReadJSON(const base::JsonValue& v, IdentityClaim& out);

}  // namespace orvane::core
