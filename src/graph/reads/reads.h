// Records answered by the catalogue's read side (entity detail, settings,
// the reference cache, scheduled-task receipts and the name search), and
// LIKE escaping; the entity row reader every entity read shares is
// graph/entity_rows.h. The operations themselves are members of
// the store's facets (the entity reads: graph/reads/entity_reads.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/entity_rows.h"

namespace orvane::graph {

// One file linked to an entity, as its detail view lists it: every member of
// the file at the top level, then the link's facts.
struct EntityFileLink : core::File {
  std::string role{};        // the link's role, "" when NULL
  int64_t videoWidth = 0;    // largest width among the file's video streams
  int64_t videoHeight = 0;   // largest height among its video streams
  int64_t videoBitrate = 0;  // largest bitrate among its video streams
  bool playable = false;     // live file and a role that is not an extra
  bool selected = false;     // this file is the detail's File

  friend bool operator==(const EntityFileLink&, const EntityFileLink&) = default;
};

// Everything the detail page of one entity shows, for one profile. Every
// list is present (empty when there is nothing); file is absent when the
// entity has no playable file.
struct EntityDetail {
  core::Entity entity{};
  std::vector<core::Entity> outgoing{};  // targets of outgoing relationships
  std::vector<core::Entity> incoming{};  // sources of incoming relationships
  std::vector<core::Artwork> artwork{};  // display order, selection marked
  std::vector<core::ExternalID> externalIds{};
  std::vector<core::EntityRelation> relationships{};  // entity never set
  bool favorite = false;
  std::optional<core::File> file{};  // the file that plays
  std::vector<EntityFileLink> files{};
  std::vector<core::FileChapter> chapters{};
  std::optional<core::Lyric> lyrics{};  // music.track only

  friend bool operator==(const EntityDetail&, const EntityDetail&) = default;
};

// One cached reference item; the payload is JSON text kept byte for byte.
struct ReferenceCacheItem {
  std::string key{};
  std::string payload{};

  friend bool operator==(const ReferenceCacheItem&, const ReferenceCacheItem&) = default;
};

// The last run of one scheduled task.
struct ScheduledTaskReceipt {
  std::string taskName{};
  base::Time startedAt{};
  base::Time completedAt{};
  base::Duration duration{};  // stored in whole milliseconds
  std::string outcome{};
  std::string message{};

  friend bool operator==(const ScheduledTaskReceipt&, const ScheduledTaskReceipt&) = default;
};

// One entity found by the name search.
struct SearchResult {
  std::string id{};
  std::string type{};
  std::string canonicalName{};
  std::string sortName{};  // left out of JSON when empty
  std::string modeId{};    // left out of JSON when empty

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// The matches of one entity type; total counts every match read, which can
// exceed the results kept.
struct SearchGroup {
  std::string type{};
  std::string modeId{};  // left out of JSON when empty
  int64_t total = 0;
  std::vector<SearchResult> results{};

  friend bool operator==(const SearchGroup&, const SearchGroup&) = default;
};

void WriteJSON(base::JsonWriter& w, const EntityFileLink& v);
void WriteJSON(base::JsonWriter& w, const SearchResult& v);
void WriteJSON(base::JsonWriter& w, const SearchGroup& v);

// text with every backslash doubled, then "%" and "_" escaped with a
// backslash, for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);

}  // namespace orvane::graph
