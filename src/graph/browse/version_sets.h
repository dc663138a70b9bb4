// Version sets: alternate album and track versions grouped under one
// primary member, as an overlay on the catalogue (never a merge). This
// header holds the records the readers answer, the helpers that name
// members and derive identifiers, and the hidden-version refresh of the
// browse index. The readers are operations of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"

namespace orvane::graph {

class Store;

// Names a member before it is stored.
struct VersionMemberRef {
  std::string entityId{};
  std::string fileId{};  // left out when empty

  friend bool operator==(const VersionMemberRef&, const VersionMemberRef&) = default;
};

// One member of a set with the facts that tell versions apart.
struct VersionMemberDetail {
  std::string id{};
  core::Entity entity{};  // only the identifier when the entity is gone
  std::optional<core::File> file{};
  std::string fileId{};
  std::string edition{};
  std::string format{};
  std::string codec{};
  int64_t bitrate = 0;
  int64_t sampleRate = 0;
  int64_t bitDepth = 0;
  int64_t channels = 0;
  std::string channelLayout{};
  int64_t durationMs = 0;
  std::string provenance{};
  bool primary = false;

  friend bool operator==(const VersionMemberDetail&, const VersionMemberDetail&) = default;
};

// One set: the primary member first, then the others by identifier.
struct VersionSetDetail {
  std::string id{};
  std::string mediaType{};  // "album" or "track"
  std::string primaryMemberId{};
  std::string provenance{};  // "auto" or "owner"
  std::vector<VersionMemberDetail> members{};

  friend bool operator==(const VersionSetDetail&, const VersionSetDetail&) = default;
};

// The primary member a track plays through.
struct VersionPrimary {
  std::string entityId{};
  std::string fileId{};  // empty when the primary member has no file
  bool found = false;

  friend bool operator==(const VersionPrimary&, const VersionPrimary&) = default;
};

void WriteJSON(base::JsonWriter& w, const VersionMemberRef& v);
void WriteJSON(base::JsonWriter& w, const VersionMemberDetail& v);
void WriteJSON(base::JsonWriter& w, const VersionSetDetail& v);
base::Error ReadJSON(const base::JsonValue& v, VersionMemberRef& out);

// The member key: trimmed entity identifier, a zero byte, trimmed file
// identifier (empty for albums). Members compare and sort by it.
std::string versionMemberKey(std::string_view entityId, std::string_view fileId);
// The owner-lock field of a member: "version_set:file:" and the trimmed
// file identifier, or "version_set" when the file identifier is blank.
std::string versionField(std::string_view entityId, std::string_view fileId);
// prefix, "-" and 24 hexadecimal digits of the SHA-256 digest of the
// prefix, a zero byte and the parts (sorted in place) joined by zero bytes.
std::string stableVersionID(std::string_view prefix, std::vector<std::string>& parts);
// "vsm-" and 24 hexadecimal digits derived from the set and the member key.
std::string versionMemberID(std::string_view setId, std::string_view entityId,
                            std::string_view fileId);

// References trimmed, blank entities dropped, the first of equal member
// keys kept, sorted by member key.
std::vector<VersionMemberRef> uniqueVersionRefs(const std::vector<VersionMemberRef>& refs);
void sortVersionRefs(std::vector<VersionMemberRef>& refs);
// The distinct non-blank entity identifiers of refs, sorted.
std::vector<std::string> versionEntityIDs(const std::vector<VersionMemberRef>& refs);
// The non-blank keys of a set, in byte order.
std::vector<std::string> mapKeys(const std::set<std::string>& keys);
// Texts trimmed, blanks and repeats dropped, sorted in byte order.
std::vector<std::string> uniqueVersionStrings(const std::vector<std::string>& values);

// The set with its members (the primary first), read through the store's
// read pool, or nullopt when no set has the identifier. The browse facet's
// reader and the version-set writers share it.
base::Result<std::optional<VersionSetDetail>> versionSetByID(Store& store, const base::Context& ctx,
                                                             std::string_view setId);

// The primary entity of each of the entities that is a non-primary member
// of a version set (member id to primary id; of several sets the last row
// read wins), in one statement on db. No ids: an empty map, no statement.
base::Result<std::unordered_map<std::string, std::string>> versionPrimaryPairs(
    const base::Context& ctx, base::sqlite::Executor& db, const std::vector<std::string>& ids);

// Recomputes hidden_version of the browse-index rows of the named music
// albums and tracks inside the caller's transaction (the caller holds the
// writer lock); an empty list recomputes every music album and track row.
base::Error refreshHydrateVersionVisibilityTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                              const std::vector<std::string>& entityIds);

}  // namespace orvane::graph
