// External identifiers of entities (one value per entity and provider, the
// first value recorded winning), the identity claim each of them carries, the
// explicit replacement used by manual matches and repairs, the withdrawal of
// an identifier a repair found false, identity locks (and their release by
// source) and the list of entities whose automatic match awaits the owner's
// review.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "graph/catalog/catalog.h"
#include "graph/catalog/catalog_writer.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Keeps each entity's external identifiers in step with the identity claims drawn from them, and
// stores identity locks and match reasons as one row per entity. Claims written by the replacement
// carry this source, and deletions are limited to it, so claims from other sources survive. Public
// writers take the store's writer hold first. The variants ending in Tx run on an executor given
// by the caller and so can join its transaction. Arguments that are blank after trimming end a
// write quietly, without an error.
constexpr std::string_view kOwnClaimSource = "external_ids";

// substr cuts the length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The entity's stored type, or the query's error (kErrNoRows when missing).
base::Result<std::string> entityType(const WriterHold& hold, const base::Context& ctx,
                                     sql::Executor& db, std::string_view entityId) {
  auto type = CatalogWriter(hold, db).EntityType(ctx, entityId);
  if (!type) return type.error();
  // A missing entity is turned into the error for no rows, so callers can tell it apart from a
  // failed query with base::Is.
  if (!type->has_value()) return sql::kErrNoRows;
  return std::move(**type);
}

}  // namespace

// NUL characters go from the ends along with white space. Replacement and removal both pass values
// through here, so a value stored by one compares equal in the other.
std::string Catalog::normalizeExternalIdentity(std::string_view value) {
  return std::string(
      base::TrimFunc(value, [](char32_t cp) { return cp == U'\0' || base::IsSpace(cp); }));
}

// Builds the provider name used in identity_claims; external_ids keeps the plain one. A provider
// may number films and series separately, so the entity type picks the namespace: tmdb gives
// tmdb.movie for a type starting with movies. and tmdb.tv for tv.show. Names that are already
// qualified pass through unchanged apart from trimming and lower case. If a mapping changes,
// claims stored under the former name are no longer found by the deletions below.
std::string Catalog::namespacedIdentityProvider(std::string_view provider,
                                                std::string_view entityType) {
  std::string p = base::ToLowerSimple(base::TrimSpace(provider));
  if (p == "igdb") return "igdb.game";
  if (p == "imdb") return "imdb.title";
  if (p == "tmdb") {
    if (startsWith(entityType, "movies.")) return "tmdb.movie";
    if (entityType == "tv.show") return "tmdb.tv";
    if (entityType == "tv.episode") return "tmdb.episode";
    // For other types the bare name is kept, so the claim is not put into a namespace it may not
    // belong to.
    return p;
  }
  if (p == "tvdb") {
    // A film's TVDB identifier lives in TVDB's film namespace, not its
    // series one.
    return startsWith(entityType, "movies.") ? "tvdb.movie" : "tvdb.series";
  }
  if (p == "audible") return "audible.asin";
  if (p == "wikidata") return "wikidata.item";
  if (p == "comicvine") {
    // There is no bare fallback here: anything but an issue counts as a series.
    return entityType == "comics.issue" ? "comicvine.issue" : "comicvine.series";
  }
  if (p == "musicbrainz") {
    if (entityType == "music.album") return "musicbrainz.release_group";
    if (entityType == "music.label") return "musicbrainz.label";
    if (entityType == "music.track") return "musicbrainz.recording";
    if (entityType == "music.artist" || entityType == "music.composer") {
      return "musicbrainz.artist";
    }
    return p;
  }
  return p;
}

// The hold lasts over both steps, so no other writer can come in between the identifier and its
// claim. It is handed on to addIdentityClaimLocked, which relies on the caller already holding it.
Error Catalog::AddExternalID(const core::ExternalID& id) {
  const base::Context ctx = base::Context::Background();
  WriterHold hold = store_.HoldWriter();
  auto claim = CatalogWriter(hold, store_.DB())
                   .AddExternalID(ctx, id, CatalogWriter::OverriddenValue::kNotClaimed);
  if (!claim) return claim.error();
  // No claim to record is a normal outcome and is reported as success.
  if (!claim->has_value()) return Error();
  return addIdentityClaimLocked(hold, ctx, std::move(**claim)).err;
}

// Overwrites the stored value and rebuilds the entity's own claim in one transaction, so the
// identifier and its claim change together or not at all. An unknown entity gives kErrNoRows.
Error Catalog::ReplaceExternalID(const base::Context& ctx, const core::ExternalID& id) {
  WriterHold hold = store_.HoldWriter();
  const std::string provider(base::TrimSpace(id.provider));
  const std::string entityId(base::TrimSpace(id.entityId));
  const std::string value = normalizeExternalIdentity(id.externalId);
  if (provider.empty() || entityId.empty() || value.empty()) return Error();

  auto tx = store_.DB().Begin(ctx);
  if (!tx) return tx.error();
  auto type = entityType(hold, ctx, *tx, entityId);
  if (!type) return type.error();
  // On a conflict only the value and the URL change. The row keeps its id, and the one from newID
  // is used only for a new row.
  if (Error err = execError(tx->Exec(
          ctx,
          "INSERT INTO external_ids(id,entity_id,provider,external_id,url) VALUES(?,?,?,?,?) "
          "ON CONFLICT(entity_id,provider) DO UPDATE SET external_id=excluded.external_id, "
          "url=excluded.url",
          {newID(), entityId, provider, value, id.url}))) {
    return err;
  }
  const std::string claimProvider = namespacedIdentityProvider(provider, *type);
  // The former value is not known here, so the condition leaves it out and removes the own claim
  // for this provider whatever value it had.
  if (Error err = execError(tx->Exec(ctx,
                                     "DELETE FROM identity_claims WHERE entity_id=? AND "
                                     "provider=? AND source=?",
                                     {entityId, claimProvider, kOwnClaimSource}))) {
    return err;
  }
  // The election runs after the entity's own claim is gone, so the new
  // claim points at whichever other claim now leads for the identifier.
  std::string canonical;
  // A claim with status canonical leads whatever its confidence; after that the higher confidence
  // and then the older claim decide. With an active claim at 0.9 and a canonical one at 0.5, the
  // second is chosen. A claim without a canonical entity stands for its own entity.
  Error err = tx->QueryRow(ctx,
                           "SELECT COALESCE(canonical_entity_id,entity_id) FROM identity_claims "
                           "WHERE provider=? AND external_id=? "
                           "AND status IN ('canonical','active','accepted') "
                           "ORDER BY (status='canonical') DESC, confidence DESC, created_at ASC "
                           "LIMIT 1",
                           {claimProvider, value}, [&](const sql::Row& row) {
                             canonical = row.Text(0);
                             return Error();
                           });
  // Finding no row is expected when nobody else claims the identifier; only other errors end the
  // call.
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  // With no leading claim the entity becomes its own canonical entity.
  if (canonical.empty()) canonical = entityId;
  const std::string at = base::FormatNineTime(now());
  // A plain insert is enough, since the entity's own claim for this provider was deleted above.
  // Both timestamps share one value.
  if (Error e = execError(tx->Exec(
          ctx,
          "INSERT INTO identity_claims(id,provider,external_id,entity_id,canonical_entity_id,"
          "source,confidence,status,created_at,updated_at) VALUES(?,?,?,?,?,?,1,'active',?,?)",
          {newID(), claimProvider, value, entityId, canonical, kOwnClaimSource, at, at}))) {
    return e;
  }
  return tx->Commit();
}

// Deletes the identifier only while it still has the given value. True means that a row was
// deleted and the commit succeeded; blank arguments, an unknown entity or a different stored value
// give false.
base::Result<bool> Catalog::RemoveExternalIDIfMatches(const base::Context& ctx,
                                                      std::string_view entityId,
                                                      std::string_view provider,
                                                      std::string_view value) {
  const std::string entity(base::TrimSpace(entityId));
  const std::string prov(base::TrimSpace(provider));
  const std::string val = normalizeExternalIdentity(value);
  // Checked before HoldWriter, so a store without a writer pool answers false and never asks for
  // the hold.
  if (!store_.HasWriterPool() || entity.empty() || prov.empty() || val.empty()) return false;

  WriterHold hold = store_.HoldWriter();
  // Immediate: the transaction reads the entity before it writes. Every
  // early return rolls back as the transaction goes out of scope, before
  // the writer lock is released.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto type = entityType(hold, ctx, *tx, entity);
  if (!type) {
    // An entity that is gone has nothing to remove, so this is false here, whereas the replacement
    // reports it as an error.
    if (base::Is(type.error(), sql::kErrNoRows)) return false;
    return type.error();
  }
  // The value is part of the condition. If the caller wants 123 removed but the row has since
  // changed to 456, no row is deleted and the newer value stays.
  auto removed =
      tx->Exec(ctx, "DELETE FROM external_ids WHERE entity_id=? AND provider=? AND external_id=?",
               {entity, prov, val});
  if (!removed) return removed.error();
  // Leaves before the claims are touched, so a mismatch changes nothing.
  if (removed->rowsAffected == 0) return false;
  // Here the value is known, so only the claim for exactly this identifier goes, and only if its
  // source is kOwnClaimSource.
  if (Error err = execError(
          tx->Exec(ctx,
                   "DELETE FROM identity_claims WHERE entity_id=? AND "
                   "provider=? AND external_id=? AND source=?",
                   {entity, namespacedIdentityProvider(prov, *type), val, kOwnClaimSource}))) {
    return err;
  }
  if (Error err = tx->Commit()) return err;
  return true;
}

// A read, so it takes no writer hold.
base::Result<std::vector<core::ExternalID>> Catalog::ExternalIDsFor(const base::Context& ctx,
                                                                    std::string_view entityId) {
  return externalIDsForTx(ctx, store_.DB(), entityId);
}

// Given a transaction as executor, it also sees rows written there and not yet committed. An
// entity without identifiers gives an empty list. With one row per provider, the ordering is fully
// determined.
base::Result<std::vector<core::ExternalID>> Catalog::externalIDsForTx(const base::Context& ctx,
                                                                      sql::Executor& db,
                                                                      std::string_view entityId) {
  std::vector<core::ExternalID> out;
  Error err = db.Query(ctx,
                       "SELECT id,entity_id,provider,external_id,url FROM external_ids "
                       "WHERE entity_id=? ORDER BY provider",
                       {base::TrimSpace(entityId)}, [&](const sql::Row& row) {
                         core::ExternalID x;
                         x.id = row.Text(0);
                         x.entityId = row.Text(1);
                         x.provider = row.Text(2);
                         x.externalId = row.Text(3);
                         x.url = row.Text(4);
                         out.push_back(std::move(x));
                         return Error();
                       });
  if (err) return err;
  return out;
}

// Only the stored provider is lower-cased, so the caller must pass it in lower case: TMDB would
// match nothing, while tmdb also finds rows stored as TMDB. The value has to be normalized
// beforehand as well.
base::Result<std::vector<std::string>> Catalog::externalIDHoldersTx(
    const base::Context& ctx, sql::Executor& db, std::string_view provider, std::string_view value,
    std::string_view entityType, std::string_view exceptEntityId) {
  std::vector<std::string> out;
  // DISTINCT covers an entity that has the value under two spellings of one provider. The join on
  // the type keeps apart entities of different types that happen to share a number.
  Error err = db.Query(ctx,
                       "SELECT DISTINCT x.entity_id FROM external_ids x "
                       "JOIN entities e ON e.id=x.entity_id "
                       "WHERE x.external_id=?1 AND lower(x.provider)=?2 AND e.type=?3 "
                       "AND x.entity_id<>?4 ORDER BY x.entity_id",
                       {value, provider, entityType, exceptEntityId}, [&](const sql::Row& row) {
                         out.push_back(row.Text(0));
                         return Error();
                       });
  if (err) return err;
  return out;
}

Error Catalog::LockEntityIdentity(const base::Context& ctx, std::string_view entityId,
                                  std::string_view source) {
  const std::string_view id = base::TrimSpace(entityId);
  const std::string_view src = base::TrimSpace(source);
  // Tested before the hold is taken, so an empty call does not wait for other writers.
  if (id.empty() || src.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  return lockEntityIdentityTx(ctx, store_.DB(), id, src);
}

Error Catalog::lockEntityIdentityTx(const base::Context& ctx, sql::Executor& tx,
                                    std::string_view entityId, std::string_view source) {
  const std::string_view id = base::TrimSpace(entityId);
  const std::string_view src = base::TrimSpace(source);
  if (id.empty() || src.empty()) return Error();
  // A lock already there changes its source only when the new one is manual, and locked_at keeps
  // the time of the first lock. After scan and then manual the source is manual, and a later scan
  // leaves it so.
  return execError(tx.Exec(ctx,
                           "INSERT INTO identity_locks(entity_id,source,locked_at) "
                           "VALUES(?,?,?) ON CONFLICT(entity_id) DO UPDATE SET "
                           "source=CASE WHEN excluded.source='manual' THEN excluded.source "
                           "ELSE identity_locks.source END",
                           {id, src, base::FormatNineTime(now())}));
}

// The source is part of the condition, so a process can release its own lock but not one that has
// since become manual. False covers both no lock and a lock from another source.
base::Result<bool> Catalog::ClearEntityIdentityLockIfSource(const base::Context& ctx,
                                                            std::string_view entityId,
                                                            std::string_view source) {
  const std::string_view id = base::TrimSpace(entityId);
  const std::string_view src = base::TrimSpace(source);
  if (!store_.HasWriterPool() || id.empty() || src.empty()) return false;
  WriterHold hold = store_.HoldWriter();
  auto res =
      store_.DB().Exec(ctx, "DELETE FROM identity_locks WHERE entity_id=? AND source=?", {id, src});
  if (!res) return res.error();
  return res->rowsAffected > 0;
}

Error Catalog::MarkEntityMatchReview(const base::Context& ctx, std::string_view entityId,
                                     std::string_view reason) {
  const std::string_view id = base::TrimSpace(entityId);
  const std::string_view why = base::TrimSpace(reason);
  if (id.empty() || why.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  return markEntityMatchReviewTx(ctx, store_.DB(), id, why);
}

// Repeated calls keep one row per entity with the latest reason. A blank reason leaves an existing
// row as it is and does not clear it.
Error Catalog::markEntityMatchReviewTx(const base::Context& ctx, sql::Executor& tx,
                                       std::string_view entityId, std::string_view reason) {
  const std::string_view id = base::TrimSpace(entityId);
  const std::string_view why = base::TrimSpace(reason);
  if (id.empty() || why.empty()) return Error();
  const std::string at = base::FormatNineTime(now());
  // created_at is left out of the update, so it still tells when the entity was first listed.
  return execError(tx.Exec(ctx,
                           "INSERT INTO match_reviews(entity_id,reason,created_at,updated_at) "
                           "VALUES(?,?,?,?) ON CONFLICT(entity_id) DO UPDATE SET "
                           "reason=excluded.reason, updated_at=excluded.updated_at",
                           {id, why, at, at}));
}

Error Catalog::ClearEntityMatchReview(const base::Context& ctx, std::string_view entityId) {
  const std::string_view id = base::TrimSpace(entityId);
  if (id.empty()) return Error();
  WriterHold hold = store_.HoldWriter();
  return clearEntityMatchReviewTx(ctx, store_.DB(), id);
}

// Deleting a row that is not there is no error, so callers need not check first.
Error Catalog::clearEntityMatchReviewTx(const base::Context& ctx, sql::Executor& tx,
                                        std::string_view entityId) {
  const std::string_view id = base::TrimSpace(entityId);
  if (id.empty()) return Error();
  return execError(tx.Exec(ctx, "DELETE FROM match_reviews WHERE entity_id=?", {id}));
}

}  // namespace orvane::graph
