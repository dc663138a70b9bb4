// Materialisation marks: recording that a picture's bytes are in the
// artwork cache (folding away the entity's duplicates of it, keeping the
// user's choice, completing its queue job) and that they were lost (local
// pictures go back into the queue); the reads of the cache audit and the
// metadata refresh; the one-time migration that queues a refresh for every
// entity with an unmaterialised picture; and the entity update that only
// applies while the entity is still the one its caller read.
#include <algorithm>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "graph/artwork/artwork_records.h"
#include "graph/artwork/artworks.h"
#include "graph/browse/browse_index_sql.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/queues.h"
#include "graph/queues/file_queues.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;

namespace {

// Bounds the number of placeholders in one statement, as SQLite limits how many variables a
// statement may bind.
constexpr std::size_t kUnmaterializeChunk = 500;
// Serves both as the page size when the caller gives none and as the upper limit for memory
// reserved in advance.
constexpr int64_t kDefaultLocationPage = 250;

}  // namespace

// Records the cached copy of a picture. The id, cached URI and hash must all be present, and the
// row must still exist; otherwise the call does nothing and reports success. Moving the choice,
// deleting duplicates, updating the row and completing the job share one transaction, so a failure
// leaves none of them behind.
base::Error Artworks::MarkArtworkMaterialized(const base::Context& ctx, std::string_view artworkId,
                                              std::string_view cachedUri,
                                              std::string_view perceptualHash, int64_t width,
                                              int64_t height, bool hasTransparency) {
  const std::string id(base::TrimSpace(artworkId));
  const std::string cached(base::TrimSpace(cachedUri));
  const std::string hash = base::ToLowerSimple(base::TrimSpace(perceptualHash));
  if (id.empty() || cached.empty() || hash.empty()) return base::Error();

  WriterHold hold = store_.HoldWriter();
  std::string entityId, kind, location;
  base::Error err = store_.DB().QueryRow(
      ctx,
      "SELECT entity_id, kind, CASE WHEN COALESCE(source_uri, '') <> '' THEN source_uri "
      "ELSE uri END FROM artwork WHERE id = ?",
      {id}, [&](const sql::Row& r) {
        entityId = r.Text(0);
        kind = r.Text(1);
        location = r.Text(2);
        return base::Error();
      });
  if (base::Is(err, sql::kErrNoRows)) return base::Error();
  if (err) return err;

  // The identity is computed from the original link, not from the cached one. A later candidate
  // with the same link therefore still finds this row, although its URI now points into the cache.
  core::Artwork probe;
  probe.sourceUri = location;
  probe.uri = cached;
  const std::string identity = artworkIdentity(probe);

  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  // Undoes the transaction and hands the same error on, so each failing step below can return in
  // one expression.
  auto fail = [&](base::Error e) {
    (void)tx->Rollback();
    return e;
  };
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  // The duplicates of this picture among the entity's other rows.
  constexpr char kDuplicates[] =
      "SELECT d.id FROM artwork d WHERE d.entity_id = ?1 AND d.id <> ?2 AND "
      "((d.kind = ?3 AND d.uri = ?4) OR (?5 <> '' AND COALESCE(d.identity_hash, '') = ?5))";
  // These fill ?1 to ?5. A row is a duplicate when it has the same kind and already holds the
  // cached URI, or when it has the same identity, whatever its kind. An empty identity matches
  // nothing.
  const sql::Args dupArgs{entityId, id, kind, cached, identity};
  // The choice moves first: deleting a chosen row would delete the choice.
  auto moved = tx->Exec(ctx,
                        std::string("UPDATE artwork_selections SET artwork_id = ?2, "
                                    "updated_at = ?6 WHERE entity_id = ?1 AND artwork_id IN (") +
                            kDuplicates + ")",
                        {entityId, id, kind, cached, identity, now});
  if (!moved) return fail(moved.error());
  // Then the duplicates go, before this row takes the cached URI that one of
  // them may hold (entity, kind and URI are unique).
  auto removed =
      tx->Exec(ctx, std::string("DELETE FROM artwork WHERE id IN (") + kDuplicates + ")", dupArgs);
  if (!removed) return fail(removed.error());
  // SQL evaluates the right-hand sides against the old row. The original link can therefore move
  // from uri to source_uri in the same statement that overwrites uri with the cached one.
  auto updated =
      tx->Exec(ctx,
               "UPDATE artwork SET source_uri = CASE WHEN COALESCE(source_uri, '') <> '' "
               "THEN source_uri ELSE uri END, uri = ?, identity_hash = ?, perceptual_hash = ?, "
               "width = ?, height = ?, has_transparency = ?, materialized = 1 WHERE id = ?",
               {cached, identity, hash, width > 0 ? sql::Arg(width) : sql::Arg(),
                height > 0 ? sql::Arg(height) : sql::Arg(), int64_t{hasTransparency ? 1 : 0}, id});
  if (!updated) return fail(updated.error());
  // The sync comes after the flag is set and uses the same transaction, so the flag and the job
  // cannot disagree after a commit.
  if (base::Error e =
          syncArtworkMaterializeQueue(*tx, id, base::FormatNineTime(store_.fileQueues().queueNow()))) {
    return fail(e);
  }
  if (base::Error e = tx->Commit()) return e;
  // The browse row is rebuilt after the commit, from the final rows, while the writer is still
  // held.
  return refreshArtworkEntityLocked(ctx, hold, entityId);
}

// Returns how many rows went from materialised to not; rows that were unmarked already are not
// counted. Blank and repeated ids are removed first.
base::Result<int64_t> Artworks::MarkArtworkUnmaterialized(
    const base::Context& ctx, const std::vector<std::string>& artworkIds) {
  const std::vector<std::string> ids = uniqueNonEmptyStrings(artworkIds);
  if (ids.empty()) return int64_t{0};

  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  auto fail = [&](base::Error e) -> base::Result<int64_t> {
    (void)tx->Rollback();
    return e;
  };
  // The flag is no column of the browse index, yet its update triggers
  // recompute each row's entity there; they are held for this write, as
  // the scan writer holds them, and nothing is left to refresh.
  if (auto held = tx->Exec(ctx, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, '1')",
                           {std::string(kHydrateIndexSuspendedKey)});
      !held) {
    return fail(held.error());
  }
  int64_t changed = 0;
  // With 1200 ids this runs three times, for 500, 500 and 200 of them. All rounds share one
  // transaction, so either every chunk is applied or none.
  for (std::size_t start = 0; start < ids.size(); start += kUnmaterializeChunk) {
    const std::size_t end = std::min(ids.size(), start + kUnmaterializeChunk);
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                         ids.begin() + static_cast<std::ptrdiff_t>(end));
    sql::Args args(chunk.begin(), chunk.end());
    auto res = tx->Exec(ctx,
                        "UPDATE artwork SET materialized = 0 WHERE materialized = 1 AND id IN (" +
                            placeholders(static_cast<int>(end - start)) + ")",
                        args);
    if (!res) return fail(res.error());
    changed += res->rowsAffected;
    // Passes the entire chunk, including ids whose flag was already 0, so their jobs are brought
    // in line too.
    if (base::Error e = syncArtworkMaterializeQueueFor(
            *tx, chunk, base::FormatNineTime(store_.fileQueues().queueNow()))) {
      return fail(e);
    }
  }
  // The key has to go before the commit, or the triggers would stay held for later writes. On a
  // failure the rollback removes it together with the rest.
  if (auto released =
          tx->Exec(ctx, "DELETE FROM meta WHERE key = ?", {std::string(kHydrateIndexSuspendedKey)});
      !released) {
    return fail(released.error());
  }
  if (base::Error e = tx->Commit()) return e;
  return changed;
}

// Goes through the read connection and takes no writer hold. The alias in the query must be "a",
// and the reader starts at column 0 because nothing is selected before the artwork columns.
base::Result<std::vector<core::Artwork>> Artworks::UnmaterializedArtworkFor(
    const base::Context& ctx, std::string_view entityId) {
  std::vector<core::Artwork> out;
  base::Error err =
      store_.readDB().Query(ctx,
                            std::string("SELECT ") + std::string(artworkColumnsSQL()) +
                                " FROM artwork a WHERE a.entity_id = ? AND a.materialized = 0 "
                                "ORDER BY a.id",
                            {std::string(entityId)}, [&](const sql::Row& r) {
                              out.push_back(readArtworkColumns(r, 0));
                              return base::Error();
                            });
  if (err) return err;
  return out;
}

// Pages by id: the caller passes the last id it received, or "" to begin. Rows deleted between two
// calls do not shift the next page, as they would with an offset.
base::Result<std::vector<MaterializedArtworkLocation>> Artworks::MaterializedArtworkLocations(
    const base::Context& ctx, std::string_view after, int64_t pageSize) {
  if (pageSize <= 0) pageSize = kDefaultLocationPage;
  std::vector<MaterializedArtworkLocation> out;
  // The cap keeps a very large page size from reserving memory for rows that may not exist.
  out.reserve(static_cast<std::size_t>(std::min<int64_t>(pageSize, kDefaultLocationPage)));
  base::Error err = store_.readDB().Query(
      ctx,
      "SELECT id, entity_id, uri FROM artwork WHERE materialized = 1 AND id > ? "
      "ORDER BY id LIMIT ?",
      {std::string(base::TrimSpace(after)), pageSize}, [&](const sql::Row& r) {
        out.push_back({r.Text(0), r.Text(1), r.Text(2)});
        return base::Error();
      });
  if (err) return err;
  return out;
}

// Does its work once per marker key. The result is the number of entities queued, and it is 0 as
// well when the key is blank or the marker is already complete.
base::Result<int64_t> Artworks::EnqueueUnmaterializedArtworkMigration(const base::Context& ctx,
                                                                      std::string_view markerKey) {
  const std::string key(base::TrimSpace(markerKey));
  if (key.empty()) return int64_t{0};

  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  auto fail = [&](base::Error e) -> base::Result<int64_t> {
    (void)tx->Rollback();
    return e;
  };
  std::string marker;
  base::Error err =
      tx->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", {key}, [&](const sql::Row& r) {
        marker = r.Text(0);
        return base::Error();
      });
  // A missing marker row is the normal first run and goes on; any other error ends the call.
  if (err && !base::Is(err, sql::kErrNoRows)) return fail(err);
  // Only the exact value "complete" stops the migration; a row with another value lets it run and
  // is then overwritten. Nothing has been written yet, so the rollback merely closes the
  // transaction.
  if (!err && marker == "complete") {
    (void)tx->Rollback();
    return int64_t{0};
  }
  std::vector<MetadataRefreshRequest> requests;
  // DISTINCT gives one request per entity however many pictures it lacks, and the join leaves out
  // artwork whose entity does not exist.
  err = tx->Query(ctx,
                  "SELECT DISTINCT a.entity_id FROM artwork a JOIN entities e "
                  "ON e.id = a.entity_id WHERE a.materialized = 0 ORDER BY a.entity_id",
                  {}, [&](const sql::Row& r) {
                    requests.push_back({r.Text(0), false, false});
                    return base::Error();
                  });
  if (err) return fail(err);
  const std::string now = base::FormatNineTime(store_.fileQueues().queueNow());
  if (base::Error e = enqueueMetadataRefreshJobsTx(ctx, *tx, requests, now)) return fail(e);
  // The marker commits together with the jobs. An interruption before the commit leaves neither,
  // and the next start repeats the whole step. The marker is also written when there was nothing
  // to queue.
  auto mark = tx->Exec(ctx,
                       "INSERT INTO settings(key, value, updated_at) VALUES (?, 'complete', ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                       "updated_at = excluded.updated_at",
                       {key, now});
  if (!mark) return fail(mark.error());
  if (base::Error e = tx->Commit()) return e;
  return static_cast<int64_t>(requests.size());
}

base::Result<bool> Artworks::UpdateEntityPresentationIfCurrent(
    const base::Context& ctx, std::string_view entityId, std::string_view entityType,
    std::string_view canonicalName, std::string_view description,
    const std::map<std::string, base::JsonValue>* attrs) {
  if (base::TrimSpace(entityId).empty() || base::TrimSpace(entityType).empty()) return false;
  WriterHold hold = store_.HoldWriter();
  return updateEntityPresentationIfCurrentTx(ctx, store_.DB(), entityId, entityType, canonicalName,
                                             description, attrs);
}

// Writes only while id, type and canonical name all match what the caller read. If the entity was
// renamed, retyped or deleted meanwhile, no row matches and the result is false, not an error. The
// check and the write are one statement, so nothing can slip in between them.
base::Result<bool> Artworks::updateEntityPresentationIfCurrentTx(
    const base::Context& ctx, sql::Executor& tx, std::string_view entityId,
    std::string_view entityType, std::string_view canonicalName, std::string_view description,
    const std::map<std::string, base::JsonValue>* attrs) {
  const std::string id(base::TrimSpace(entityId));
  const std::string type(base::TrimSpace(entityType));
  if (id.empty() || type.empty()) return false;

  // An empty patch leaves the attributes as they are. json_patch merges: keys in the patch replace
  // those of the same name, a null value removes its key, and other keys stay.
  std::string patch = "{}";
  if (attrs != nullptr && !attrs->empty()) {
    // An exception from building or serialising the JSON becomes an error result, and the update
    // is then not attempted.
    try {
      base::JsonObject obj;
      for (const auto& [k, v] : *attrs) obj[k] = v;
      patch = base::SerializeJson(base::JsonValue(std::move(obj)));
    } catch (const std::exception& e) {
      return base::errorf("encode entity attributes: {}", e.what());
    }
  }

  // A blank description keeps the stored one. The text appears twice in the arguments because each
  // plain "?" takes its own value.
  const std::string desc(base::TrimSpace(description));
  const std::string stamp = now().UTC().FormatRFC3339();
  auto res = tx.Exec(ctx,
                     "UPDATE entities SET description = CASE WHEN ? <> '' THEN ? "
                     "ELSE description END, "
                     "attrs = json_patch(COALESCE(attrs, '{}'), ?), updated_at = ? "
                     "WHERE id = ? AND type = ? AND canonical_name = ?",
                     {desc, desc, patch, stamp, id, type, std::string(canonicalName)});
  if (!res) return res.error();
  // SQLite counts rows that matched, even if their values stay the same, so true means the entity
  // was still current, not that its content changed.
  return res->rowsAffected == 1;
}

}  // namespace orvane::graph
