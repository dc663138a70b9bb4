// The artwork facet of the catalogue store: the artwork rows (one per picture
// and entity), the owner's choice of the primary picture among them, which
// outranks every automatic ranking and follows a picture when a write folds
// pictures together (artwork_selections), the materialisation queue
// (artwork_materialize_queue) that fetches local pictures into the artwork
// cache, and the marks that record what the cache holds. The rules that keep
// one row per picture are in graph/artwork/artwork_records.h.
//
// Thread safety: every public operation is safe from any thread. Every write
// holds the store's writer lock as a plain background writer (it neither
// counts as interactive nor yields) for its whole run; callers must not hold
// it. The ...Locked helpers run under the lock their caller holds and take
// its WriterHold as proof. Reads use the read pool without the lock.
//
// Errors: database errors are returned unchanged. A key argument that is
// blank after trimming (entity id, artwork id, job id) makes a write return
// at once with no error and no change, except in SetArtworkSelection.
#pragma once

#include <cstdint>
#include <map>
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

namespace orvane::graph {

class Store;
class WriterHold;

// "artwork candidate not found": the chosen picture is not one of the
// entity's artwork rows (or an identifier was blank).
extern const base::Error kErrArtworkCandidateNotFound;

// The owner's choice of an entity's primary picture.
struct ArtworkSelection {
  std::string artworkId{};
  std::string source{};  // who chose: "user" unless a caller named another

  friend bool operator==(const ArtworkSelection&, const ArtworkSelection&) = default;
};

// The entity's "primary" choice on tx, the caller's open transaction (the
// caller holds the writer lock); nullopt when it has none.
base::Result<std::optional<ArtworkSelection>> artworkSelectionTx(const base::Context& ctx,
                                                                 base::sqlite::Tx& tx,
                                                                 std::string_view entityId);

// A materialisation job handed out by the claim; attempts counts the claim.
struct ArtworkMaterializeJob {
  std::string id{};
  int64_t attempts = 0;
  core::Artwork artwork{};
};

// A materialised picture, as the cache audit walks them.
struct MaterializedArtworkLocation {
  std::string id{};
  std::string entityId{};
  std::string uri{};

  friend bool operator==(const MaterializedArtworkLocation&,
                         const MaterializedArtworkLocation&) = default;
};

// Brings one artwork row's artwork_materialize_queue job in line with the
// row, on db (the writer pool or the caller's transaction; the caller holds
// the writer lock). now is the queue time text. A blank id or an id that
// names no row changes nothing. Runs without cancellation of its own.
base::Error syncArtworkMaterializeQueue(base::sqlite::Executor& db, std::string_view artworkId,
                                        std::string_view now);
// The same rule for each of the rows artworkIds names (trimmed, unique,
// not blank), in two statements; the ids are bound, so the caller keeps
// their number within the statement's parameter limit.
base::Error syncArtworkMaterializeQueueFor(base::sqlite::Executor& db,
                                           const std::vector<std::string>& artworkIds,
                                           std::string_view now);

// The record form of the local-source rule: a local source word, or a
// source location (the source URI when not blank, else the URI) that is a
// file or SMB URI or a bare path.
bool ArtworkUsesLocalSource(const core::Artwork& artwork);

// The statement form of the same rule, a condition over the artwork row
// aliased "a". It treats source_uri as absent only when NULL or exactly
// empty and trims spaces only.
std::string_view artworkLocalSourceSQL();

// The sixteen artwork columns read into an Artwork record, over alias "a",
// and their reader starting at column first.
std::string_view artworkColumnsSQL();
core::Artwork readArtworkColumns(const base::sqlite::Row& r, int first);

class Artworks {
 public:
  // Borrows store, which must outlive the facet (the store owns it).
  explicit Artworks(Store& store) : store_(store) {}
  Artworks(const Artworks&) = delete;
  Artworks& operator=(const Artworks&) = delete;

  // --- Artwork rows (artwork.cpp) ---

  // Adds the picture to the entity: a stored row with the same link identity,
  // else (for a candidate with a perceptual hash) the first stored row of
  // the same kind whose hash is near, takes the candidate when the candidate
  // is better; otherwise the candidate becomes a new row (dropped without
  // error when the entity has a row of that kind and uri). Then the row's
  // materialisation job and the entity's browse row are brought up to date.
  // A scan-sink operation: runs with a background context.
  base::Error AddArtwork(const core::Artwork& artwork);
  // Stores the measured hash, size and transparency of one row (a size that
  // is not positive is cleared) and refreshes the entity's browse row. A
  // blank hash or an unknown artwork id writes nothing.
  base::Error UpdateArtworkComputed(const base::Context& ctx, std::string_view artworkId,
                                    std::string_view perceptualHash, int64_t width, int64_t height,
                                    bool hasTransparency);
  // Folds the entity's near-duplicate pictures of one kind into the best of
  // each group: every selection of a removed row is moved to the kept row
  // before the row is deleted. Rows without a perceptual hash stay. The
  // browse row is refreshed only when something was removed.
  base::Error CollapseArtworkDuplicates(const base::Context& ctx, std::string_view entityId);
  // The two writes above on the caller's transaction (the caller holds the
  // writer lock); they take no lock and refresh no browse row: the first
  // answers the entity whose row the write changed ("" when none), the
  // second whether it removed a picture.
  base::Result<std::string> updateArtworkComputedTx(const base::Context& ctx,
                                                    base::sqlite::Executor& tx,
                                                    std::string_view artworkId,
                                                    std::string_view perceptualHash,
                                                    int64_t width, int64_t height,
                                                    bool hasTransparency);
  base::Result<bool> collapseArtworkDuplicatesTx(const base::Context& ctx,
                                                 base::sqlite::Executor& tx,
                                                 std::string_view entityId);

  // --- The owner's choice (artwork_selection.cpp) ---

  // Makes the artwork row the entity's primary picture, replacing an earlier
  // choice, in one transaction. The row must belong to the entity, else
  // kErrArtworkCandidateNotFound and the earlier choice stays (a blank id
  // fails the same way without touching the database). source is trimmed,
  // "user" when blank, and cut to its first 64 bytes at a character
  // boundary. Which kinds may be chosen is the caller's decision.
  base::Error SetArtworkSelection(const base::Context& ctx, std::string_view entityId,
                                  std::string_view artworkId, std::string_view source);

  // --- Materialisation queue (artwork_materialize_queue.cpp) ---

  // Pending jobs for every unmaterialised local artwork row without one;
  // completed jobs of such rows back to pending. The count is both.
  base::Result<int64_t> EnqueueUnmaterializedLocalArtwork(const base::Context& ctx);
  // Once per higher engine version (meta "artwork_materialize_engine_version"):
  // every job of unmaterialised local artwork back to pending, attempts 0.
  base::Result<int64_t> RequeueArtworkMaterializationForEngine(const base::Context& ctx,
                                                               int64_t version);
  // The oldest due pending job of unmaterialised local artwork, now running.
  base::Result<std::optional<ArtworkMaterializeJob>> ClaimArtworkMaterializeJob(
      const base::Context& ctx);
  base::Error FailArtworkMaterializeJob(const base::Context& ctx, std::string_view jobId,
                                        const base::Error& cause);
  base::Error RetryArtworkMaterializeJobAfter(const base::Context& ctx, std::string_view jobId,
                                              const base::Error& cause, base::Duration delay);
  base::Error DeferArtworkMaterializeJobWithoutAttempt(const base::Context& ctx,
                                                       std::string_view jobId,
                                                       base::Duration delay);
  // Pushes back the due time of pending jobs whose picture lies at or under
  // root (trailing "/" ignored).
  base::Result<int64_t> DeferPendingArtworkMaterializeJobsForRoot(const base::Context& ctx,
                                                                  std::string_view rootUri,
                                                                  base::Duration delay);
  // The library folder (longest match) that holds uri: library id and the
  // folder URI without trailing "/"; two empty strings when none.
  struct ArtworkRoot {
    std::string libraryId{};
    std::string rootUri{};
  };
  base::Result<ArtworkRoot> ArtworkLibraryRoot(const base::Context& ctx, std::string_view uri);
  // True while a pending or running job belongs to a visual picture of the
  // entity (poster, cover, photo, thumbnail).
  base::Result<bool> LocalVisualArtworkPending(const base::Context& ctx, std::string_view entityId);

  // --- Materialisation marks (artwork_marks.cpp) ---

  // Records that the picture is in the cache at cachedUri: folds away the
  // entity's duplicates (moving the user's choice first), completes the job
  // and refreshes the entity's browse rows.
  base::Error MarkArtworkMaterialized(const base::Context& ctx, std::string_view artworkId,
                                      std::string_view cachedUri, std::string_view perceptualHash,
                                      int64_t width, int64_t height, bool hasTransparency);
  // Clears the materialised flag (500 ids per statement) and re-syncs the
  // jobs; the count is the rows that were materialised.
  base::Result<int64_t> MarkArtworkUnmaterialized(const base::Context& ctx,
                                                  const std::vector<std::string>& artworkIds);
  base::Result<std::vector<core::Artwork>> UnmaterializedArtworkFor(const base::Context& ctx,
                                                                    std::string_view entityId);
  // Materialised pictures with an id after `after`, by id; pageSize <= 0: 250.
  base::Result<std::vector<MaterializedArtworkLocation>> MaterializedArtworkLocations(
      const base::Context& ctx, std::string_view after, int64_t pageSize);
  // Once per marker key: a refresh for every entity with an unmaterialised
  // picture; the count is the entities queued.
  base::Result<int64_t> EnqueueUnmaterializedArtworkMigration(const base::Context& ctx,
                                                              std::string_view markerKey);
  // Updates description and attrs only while the entity still has this id,
  // type and canonical name; true when applied.
  base::Result<bool> UpdateEntityPresentationIfCurrent(
      const base::Context& ctx, std::string_view entityId, std::string_view entityType,
      std::string_view canonicalName, std::string_view description,
      const std::map<std::string, base::JsonValue>* attrs);
  // The same update on tx, the caller's open transaction (the caller holds
  // the writer lock), so that one take can carry many of them.
  base::Result<bool> updateEntityPresentationIfCurrentTx(
      const base::Context& ctx, base::sqlite::Executor& tx, std::string_view entityId,
      std::string_view entityType, std::string_view canonicalName, std::string_view description,
      const std::map<std::string, base::JsonValue>* attrs);

 private:
  // The entity's row with this link identity, if any.
  base::Result<std::optional<core::Artwork>> artworkByIdentityLocked(const base::Context& ctx,
                                                                     const WriterHold& hold,
                                                                     std::string_view entityId,
                                                                     std::string_view identity);
  // The first of the entity's rows of this kind whose hash is near, if any.
  base::Result<std::optional<core::Artwork>> nearArtworkLocked(const base::Context& ctx,
                                                               const WriterHold& hold,
                                                               std::string_view entityId,
                                                               std::string_view kind,
                                                               std::string_view perceptualHash);
  // The browse-row refresh every artwork write ends with.
  base::Error refreshArtworkEntityLocked(const base::Context& ctx, const WriterHold& hold,
                                         std::string_view entityId);

  Store& store_;
};

}  // namespace orvane::graph
