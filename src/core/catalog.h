// Catalogue records: the entities, edges, files, pictures, outside
// identifiers and libraries that every package passes around, plus the text
// enumerations they carry. Plain values, copied freely; their JSON member
// names are part of the HTTP API and of JSON stored in the catalogue.
//
// Every member of the records of this package has an initializer, so that a
// record can be built with designated initializers naming only what is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvane::core {

// --- text enumerations (stored and written as plain text) ---

// State of a file in the catalogue.
using ScanStatus = std::string;
inline constexpr std::string_view kScanStatusPending = "pending";
inline constexpr std::string_view kScanStatusScanned = "scanned";
inline constexpr std::string_view kScanStatusMissing = "missing";
inline constexpr std::string_view kScanStatusError = "error";

// Role of a picture; an open set of lower-case words.
using ArtworkKind = std::string;
inline constexpr std::string_view kArtworkKindPoster = "poster";
inline constexpr std::string_view kArtworkKindBackdrop = "backdrop";
inline constexpr std::string_view kArtworkKindBanner = "banner";
inline constexpr std::string_view kArtworkKindLogo = "logo";
inline constexpr std::string_view kArtworkKindClearart = "clearart";
inline constexpr std::string_view kArtworkKindThumbnail = "thumbnail";
inline constexpr std::string_view kArtworkKindCover = "cover";
inline constexpr std::string_view kArtworkKindPhoto = "photo";
inline constexpr std::string_view kArtworkKindFanart = "fanart";
inline constexpr std::string_view kArtworkKindScreenshot = "screenshot";

// Kind of a library folder; "local" is the only kind written.
using FolderKind = std::string;
inline constexpr std::string_view kFolderKindLocal = "local";

// Whether a library folder was reachable at the last look.
using Availability = std::string;
inline constexpr std::string_view kAvailabilityAvailable = "available";
inline constexpr std::string_view kAvailabilityUnavailable = "unavailable";
inline constexpr std::string_view kAvailabilityUnknown = "unknown";

// What an entity type is in the catalogue. Inference may also give
// "unknown", which is never valid.
using CatalogRole = std::string;
inline constexpr std::string_view kCatalogRoleWork = "work";
inline constexpr std::string_view kCatalogRoleAgent = "agent";
inline constexpr std::string_view kCatalogRoleAsset = "asset";
inline constexpr std::string_view kCatalogRoleConcept = "concept";
inline constexpr std::string_view kCatalogRoleRelease = "release";
inline constexpr std::string_view kCatalogRoleContainer = "container";
inline constexpr std::string_view kCatalogRoleUnknown = "unknown";

// True exactly for work, agent, asset, concept, release and container,
// compared byte for byte (case matters).
bool Valid(std::string_view role);

// The catalogue role of an entity type id: "agent" when isPerson is set,
// otherwise looked up by the kind after the id's last dot (trimmed and
// lower-cased); a kind not in the table gives "unknown".
CatalogRole InferCatalogRole(std::string_view entityTypeId, bool isPerson);

// Which way a graph edge is followed; "either" only in a GraphStep.
using GraphDirection = std::string;
inline constexpr std::string_view kGraphDirectionOutgoing = "outgoing";
inline constexpr std::string_view kGraphDirectionIncoming = "incoming";
inline constexpr std::string_view kGraphDirectionEither = "either";

// --- records ---

// One node of the catalogue.
struct Entity {
  std::string id{};
  std::string type{};  // mode id, dot, kind: "music.album", "tv.episode"
  std::string canonicalName{};
  std::string sortName{};
  std::string description{};
  std::string modeId{};
  base::JsonObject attrs{};  // merged as a JSON merge patch on update
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const Entity&, const Entity&) = default;
};

// A directed, typed edge between two entities.
struct Relationship {
  std::string id{};
  std::string fromEntityId{};
  std::string toEntityId{};
  std::string relType{};  // mode id, dot, verb: "music.by", "tv.in_season"
  std::string role{};
  std::string source{};
  double confidence = 0;  // 0 means unknown
  base::Time createdAt{};

  friend bool operator==(const Relationship&, const Relationship&) = default;
};

// One media file of a library.
struct File {
  std::string id{};
  std::string libraryId{};
  std::string uri{};
  std::string path{};
  int64_t size = 0;
  std::optional<base::Time> modifiedAt{};
  std::string contentHash{};
  std::string contentFingerprint{};  // never written to JSON
  std::string extension{};           // lower-case, without the dot
  std::string detectedType{};
  ScanStatus scanStatus{};

  friend bool operator==(const File&, const File&) = default;
};

// One picture attached to an entity.
struct Artwork {
  std::string id{};
  std::string entityId{};
  ArtworkKind kind{};
  std::string uri{};
  std::string source{};
  std::string sourceUri{};  // never written to JSON
  std::string perceptualHash{};
  int64_t width = 0;
  int64_t height = 0;
  bool hasTransparency = false;
  std::string caption{};
  std::string date{};
  std::string author{};
  std::string license{};
  std::string sourceLabel{};
  bool selected = false;
  std::string selectionSource{};
  bool materialized = false;  // never written to JSON

  friend bool operator==(const Artwork&, const Artwork&) = default;
};

// An entity's identifier at an outside service.
struct ExternalID {
  std::string id{};
  std::string entityId{};
  std::string provider{};  // service, dot, kind: "musicbrainz.release_group"
  std::string externalId{};
  std::string url{};

  friend bool operator==(const ExternalID&, const ExternalID&) = default;
};

// One root folder of a library.
struct LibraryFolder {
  std::string id{};
  std::string libraryId{};
  std::string uri{};
  FolderKind kind{};
  Availability availability{};
  std::optional<base::Time> lastSeen{};  // absent until found available

  friend bool operator==(const LibraryFolder&, const LibraryFolder&) = default;
};

// One library of the household.
struct Library {
  std::string id{};
  std::string name{};
  std::string modeId{};
  std::string type{};  // JSON "libraryType"
  std::vector<LibraryFolder> folders{};
  std::string visibility{};  // "visible" or "hidden"
  base::Time createdAt{};
  base::Time updatedAt{};

  friend bool operator==(const Library&, const Library&) = default;
};

// One relationship of an entity in its detail view, with the entity at the
// other end when it is known.
struct EntityRelation {
  Relationship relationship{};
  std::optional<Entity> entity{};
  std::string direction{};  // "outgoing" or "incoming"

  friend bool operator==(const EntityRelation&, const EntityRelation&) = default;
};

// One step of a graph walk.
struct GraphStep {
  std::vector<std::string> relationshipTypes{};  // empty: any
  GraphDirection direction{};                    // empty: either
  std::vector<std::string> entityTypes{};        // empty: any
  std::vector<CatalogRole> catalogRoles{};       // empty: any
  double minConfidence = 0;

  friend bool operator==(const GraphStep&, const GraphStep&) = default;
};

// A walk along relationships.
struct GraphTraversal {
  std::vector<std::string> startIds{};
  std::vector<GraphStep> steps{};
  int64_t limit = 0;

  friend bool operator==(const GraphTraversal&, const GraphTraversal&) = default;
};

// One path found by a walk.
struct GraphPath {
  std::vector<std::string> entityIds{};  // start first
  std::vector<Relationship> relationships{};
  std::vector<GraphDirection> directions{};
  Entity entity{};  // the end of the path

  friend bool operator==(const GraphPath&, const GraphPath&) = default;
};

// --- JSON ---

void WriteJSON(base::JsonWriter& w, const Entity& v);
void WriteJSON(base::JsonWriter& w, const Relationship& v);
void WriteJSON(base::JsonWriter& w, const File& v);
void WriteJSON(base::JsonWriter& w, const Artwork& v);
void WriteJSON(base::JsonWriter& w, const ExternalID& v);
void WriteJSON(base::JsonWriter& w, const LibraryFolder& v);
void WriteJSON(base::JsonWriter& w, const Library& v);
void WriteJSON(base::JsonWriter& w, const EntityRelation& v);
void WriteJSON(base::JsonWriter& w, const GraphStep& v);
void WriteJSON(base::JsonWriter& w, const GraphTraversal& v);
void WriteJSON(base::JsonWriter& w, const GraphPath& v);

// Decoders: members missing or null keep the record's value; a member of the
// wrong type fails with an error naming it.
base::Error ReadJSON(const base::JsonValue& v, Entity& out);
base::Error ReadJSON(const base::JsonValue& v, Relationship& out);
base::Error ReadJSON(const base::JsonValue& v, File& out);
base::Error ReadJSON(const base::JsonValue& v, Artwork& out);
base::Error ReadJSON(const base::JsonValue& v, ExternalID& out);
base::Error ReadJSON(const base::JsonValue& v, LibraryFolder& out);
base::Error ReadJSON(const base::JsonValue& v, Library& out);

}  // namespace orvane::core
