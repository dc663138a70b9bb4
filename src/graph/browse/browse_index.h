// The browse index and what reads it: the hydrate_index table with its
// twenty triggers, the hydrate_revision counter and the meta markers
// hydrate_index_ready_version, hydrate_index_trigger_version and
// hydrate_index_triggers_suspended; the background backfill that fills the
// index and proves it complete; the bulk refreshes bulk writers run; the
// snapshot read; the version-set readers; and the content-aware listing and
// counts of entities (content_predicates.h).
//
// Thread safety: every operation is safe from any thread. Reads take no lock
// and use the store's read pool unless said otherwise. The backfill runs as
// a background task of the store and takes the writer lock for each batch
// only. The ...Tx forms run inside the caller's transaction under the writer
// lock the caller holds. The content-aware listing and counts never take the
// writer lock nor write.
//
// Errors: database errors are returned unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "graph/browse/snapshot.h"
#include "graph/browse/version_sets.h"
#include "graph/household/library_scope.h"

namespace orvane::graph {

class Store;

// One member of an attribute browse with what its order needs (see
// BrowseIndex::AttributeMembers).
struct AttributeMember {
  std::string id{};
  int64_t year = 0;  // 0: unknown
  std::string title{};

  friend bool operator==(const AttributeMember&, const AttributeMember&) = default;
};

// One member with its order keys as the attribute_members table holds
// them (attribute_members.h): title is the title folded to lower case,
// undated 1 when year is 0.
struct OrderedAttributeMember {
  std::string id{};
  int64_t connections = 0;
  int64_t undated = 0;
  int64_t year = 0;
  std::string title{};

  friend bool operator==(const OrderedAttributeMember&, const OrderedAttributeMember&) = default;
};

class BrowseIndex {
 public:
  // Borrows store, which must outlive the facet (the store owns it).
  explicit BrowseIndex(Store& store) : store_(store) {}
  BrowseIndex(const BrowseIndex&) = delete;
  BrowseIndex& operator=(const BrowseIndex&) = delete;

  // --- Browse index, snapshot and version sets ---

  // Version, visible row count and readiness of the snapshot; starts the
  // backfill when the index is not ready. The count moves only with the
  // revision counter, so it is counted once per revision and otherwise
  // only the counter's row is read.
  base::Result<HydrateStatus> HydrateVersionStatus(const base::Context& ctx);
  // Writes the snapshot's JSON to sink in pieces, straight from the index
  // rows, in one read transaction; before the index is ready, the partial
  // version with no items (and the backfill is started). Answers the
  // envelope written (for the defaults, the snapshot's own status). On an
  // error the pieces already written are not a snapshot and must be
  // discarded.
  // With opts.select, the visibility of the items is asked outside the
  // read transaction; items that appear after the last of a few rounds of
  // asking count as not kept.
  base::Result<HydrateStatus> Hydrate(const base::Context& ctx, const HydrateSink& sink,
                                      const HydrateOptions& opts = {});
  // Row count of the index and whether it is ready (starting the backfill
  // when not); total is the count once ready, else 0.
  base::Result<HydrateIndexCounts> HydrateIndexStatus(const base::Context& ctx);

  // Starts the backfill as a background task of the store unless the index
  // is ready, a backfill already runs or the store is closed.
  void startHydrateIndexBackfill();
  // The refresh statement for exactly these entities on a dedicated writer
  // connection; serialized takes the writer lock first (callers holding it
  // pass false). An empty updatedAt means the entity's own time, else now.
  base::Error refreshHydrateIndexIDsWithUpdatedAt(const base::Context& ctx,
                                                  const std::vector<std::string>& ids,
                                                  std::string_view updatedAt, bool serialized);

  // The sets that hold the entity, or whose track members are files of the
  // album entity; empty when none.
  base::Result<std::vector<VersionSetDetail>> VersionSetsForEntity(const base::Context& ctx,
                                                                   std::string_view entityId);
  // Each hidden version replaced by its set's primary entity, repeats and
  // blank identifiers dropped, first-appearance order kept.
  base::Result<std::vector<core::Entity>> CollapseVersionEntities(
      const base::Context& ctx, const std::vector<core::Entity>& entities);
  // The primary member of the first (by set identifier) track set of the
  // entity; with allowedLibraries (library id to flag; null means any), the
  // primary's file must lie in an allowed library.
  base::Result<VersionPrimary> VersionPrimaryTarget(
      const base::Context& ctx, std::string_view entityId,
      const std::map<std::string, bool>* allowedLibraries);

  // Pausing the twenty index triggers inside a bulk writer's transaction.
  static base::Error dropHydrateIndexTriggersTx(const base::Context& ctx, base::sqlite::Tx& tx);
  static base::Error restoreHydrateIndexTriggersTx(const base::Context& ctx, base::sqlite::Tx& tx);
  // Refreshes and prunes every music row, then recomputes their hidden
  // versions (music reconciliation, with the triggers dropped).
  static base::Error rebuildMusicHydrateIndexTx(const base::Context& ctx, base::sqlite::Tx& tx);
  // Refreshes and prunes the rows a scan stretch touched: ids (sorted by
  // the caller) and everything they affect; the three sets mark which ids
  // are music tracks, music albums and TV seasons. One refresh and one
  // prune statement, whatever the number of ids.
  static base::Error refreshHydrateIndexScanImpactTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                                     const std::vector<std::string>& ids,
                                                     const std::set<std::string>& musicTracks,
                                                     const std::set<std::string>& musicAlbums,
                                                     const std::set<std::string>& tvSeasons);

  // --- Browse by attribute (attribute_members.cpp) ---

  // The members an attribute entity (a genre, label, year...) is joined to
  // by relationships of relType: with outgoing the entities it points to,
  // else the entities that point to it; one per relationship, by sort name,
  // without limit. Each member's year is its attribute "year" when that is
  // a number (truncated; 0 for none, another kind of value or attributes
  // that are not a JSON object); its title is the first non-blank text
  // among the attributes "title", "name", "album", "series" and "podcast",
  // else the sort name, else the canonical name, trimmed.
  base::Result<std::vector<AttributeMember>> AttributeMembers(const base::Context& ctx,
                                                              std::string_view attributeId,
                                                              std::string_view relType,
                                                              bool outgoing);
  // The same members (one per member, whatever the number of relationships
  // behind it), from the member index (attribute_members.h), the most
  // connected first, then dated before undated, by year, folded title and
  // id: the first limit of them and every other member with the last one's
  // connection count and year, so the first limit of any merge of such
  // lists is exact. Only those members' records are read (for the titles).
  base::Result<std::vector<OrderedAttributeMember>> MostConnectedAttributeMembers(
      const base::Context& ctx, std::string_view attributeId, std::string_view relType,
      int64_t limit);
  // The members dated before undated, by year, folded title and id, from
  // the first or from the year after the given member's: at least limit of
  // them when that many are left, and whole years (every member of the
  // last one's year), so the next call continues after the last returned.
  base::Result<std::vector<OrderedAttributeMember>> AttributeMembersAfter(
      const base::Context& ctx, std::string_view attributeId, std::string_view relType,
      const OrderedAttributeMember* after, int64_t limit);

  // --- Content-aware listing and counts ---
  // "Content" is a live file reached through the type's direct content
  // predicate or, for types without one, through the content-target closure
  // (content_predicates.h). The virtual type "music.composer" is every
  // artist that composed something. Listings clamp limit to 1..500 (else
  // 100).

  // One page of the type's entities that have content, in the order the
  // order key names; albums and tracks leave out hidden versions unless
  // show_hidden_tracks_albums is on. A limited scope keeps only the
  // entities of its libraries before the page is cut (none without a query
  // when it has no library).
  base::Result<std::vector<core::Entity>> EntitiesByTypeWithContentOrdered(
      const base::Context& ctx, std::string_view entityType, std::string_view orderKey,
      int64_t limit, int64_t offset, const LibraryScope& scope = {});
  // The number of the type's entities that have content (same filters and
  // scope).
  base::Result<int64_t> CountEntitiesByTypeWithContent(const base::Context& ctx,
                                                       std::string_view entityType,
                                                       const LibraryScope& scope = {});
  // The ids of the type's entities with content, ascending, with hidden
  // versions (writer pool).
  base::Result<std::vector<std::string>> EntityIDsByTypeWithContent(const base::Context& ctx,
                                                                    std::string_view entityType);
  // The ids of the type's entities that are content roots of the closure,
  // whatever the type's predicate, ascending (writer pool).
  base::Result<std::vector<std::string>> EntityIDsByTypeReachableFromContent(
      const base::Context& ctx, std::string_view entityType);
  // The number of the type's entities regardless of content (hidden
  // versions of albums and tracks left out unless shown), within scope.
  base::Result<int64_t> CountEntitiesByType(const base::Context& ctx, std::string_view entityType,
                                            const LibraryScope& scope = {});
  // For each cleaned id, the distinct live files reachable through the
  // closure (0 when none); 500 ids per statement.
  base::Result<std::map<std::string, int64_t>> LibraryTrackCounts(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // The live files behind one entity of the given type.
  base::Result<int64_t> EntityLibraryTrackCount(const base::Context& ctx, std::string_view entityId,
                                                std::string_view entityType);
  // The content revision: it moves with every committed change that can
  // move an EntityLibraryTrackCount (file links, relationships, album
  // merges, files going live or not, entity ids and types, artist names),
  // whichever connection or process wrote it.
  base::Result<int64_t> ContentRevision(const base::Context& ctx);
  // Outside identifier to the smallest entity id that holds it and has a live
  // file itself or through its tracks. Blank provider or list: empty, no query.
  base::Result<std::map<std::string, std::string>> OwnedAlbumEntityIDsByExternalIDs(
      const base::Context& ctx, std::string_view provider,
      const std::vector<std::string>& externalIds);
  // The same in the one statement, and into *inLibraries the answered
  // entities whose own live file, or a track's, lies in one of libraryIds
  // (such an entity lives there by the library scope's first paths). No
  // libraries: as the call above.
  base::Result<std::map<std::string, std::string>> OwnedAlbumEntityIDsByExternalIDs(
      const base::Context& ctx, std::string_view provider,
      const std::vector<std::string>& externalIds, const std::vector<std::string>& libraryIds,
      std::set<std::string>* inLibraries);
  // The same with ownership as content through the closure.
  base::Result<std::map<std::string, std::string>> OwnedEntityIDsByExternalIDs(
      const base::Context& ctx, std::string_view provider,
      const std::vector<std::string>& externalIds);
  // For each cleaned id, its relationships in either direction and of any
  // type (one from the entity to itself counts once); 0 when none; 500 ids
  // per statement.
  base::Result<std::map<std::string, int64_t>> EntityConnectionCounts(
      const base::Context& ctx, const std::vector<std::string>& entityIds);
  // For each cleaned id, its start, play, complete and repeat events over
  // every profile (0 when none); 500 ids per statement.
  base::Result<std::map<std::string, int64_t>> EntityPlayCounts(
      const base::Context& ctx, const std::vector<std::string>& entityIds);

 private:
  // The handle's migration creates the index and its triggers and loads the
  // ready flag from the meta marker.
  friend class Store;
  friend class BrowseIndexTestPeer;

  base::Error ensureHydrateIndexTriggers();
  // Creates the list order of albums and tracks and its triggers, filling
  // it from the browse index when its layout is new (content_listing.cpp).
  base::Error migrateEntityListRows();
  // True when the list order answers the content listing and count of
  // entityType: albums and tracks, once the browse index is complete.
  bool servesFromListOrder(std::string_view entityType) const;
  base::Error backfillHydrateIndexIfNeeded(const base::Context& ctx);
  base::Error pruneHydrateIndexRows(const base::Context& ctx);
  // Up to 500 indexable entity ids after `after`, ascending.
  base::Result<std::vector<std::string>> hydrateIndexBackfillIDs(const base::Context& ctx,
                                                                 std::string_view after);
  base::Error withHydrateIndexBackfillConn(
      const base::Context& ctx, const std::function<base::Error(base::sqlite::Executor&)>& fn);
  base::Error withSerializedHydrateIndexBackfillConn(
      const base::Context& ctx, const std::function<base::Error(base::sqlite::Executor&)>& fn);
  base::Result<bool> hydrateIndexReadyFromDB(const base::Context& ctx);
  base::Error markHydrateIndexReady(const base::Context& ctx);
  // The set, or nullopt when no set has the identifier.
  base::Result<std::optional<VersionSetDetail>> versionSetByID(const base::Context& ctx,
                                                               std::string_view setId);

  Store& store_;
  // True once the index is known complete: set by the migration from the
  // meta marker and by a finished backfill.
  std::atomic<bool> hydrateIndexReady_{false};
  // True while a backfill task runs; at most one runs at a time.
  std::atomic<bool> hydrateIndexBackfillActive_{false};

  // The visible row count last counted, and the revision it was counted at.
  struct VisibleCount {
    bool known = false;
    int64_t revision = 0;
    int64_t count = 0;
  };
  std::optional<int64_t> cachedVisibleCount(int64_t revision);
  void noteVisibleCount(int64_t revision, int64_t count);
  std::mutex visibleCountMu_;
  VisibleCount visibleCount_;  // guarded by visibleCountMu_
};

}  // namespace orvane::graph
