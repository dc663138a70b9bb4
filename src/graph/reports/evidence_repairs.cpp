// Three repairs of old data faults, each run once per catalogue and
// recorded by a versioned meta marker written in the repair's own
// transaction: probe and enrichment rows of files and entities that no
// longer exist; identifiers that TV episodes inherited from their show; and
// TV episode titles (the IMDb title promoted, file-name noise taken out of
// titles read from file names).
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "episodetitle/episodetitle.h"
#include "graph/reports/reports.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// All three repairs compare their stored marker with this value, so changing it makes each of them
// run once more on a catalogue that was already repaired.
constexpr std::string_view kMarkerDone = "1";

// A failed statement passes its error on, while zero rows is a success: a repair that finds
// nothing to delete still goes on to write its marker.
base::Result<int64_t> rowsChanged(const base::Result<sql::ExecResult>& r) {
  if (!r) return r.error();
  return r->rowsAffected;
}

// True when the marker already holds the current version.
base::Result<bool> markerDone(const base::Context& ctx, sql::Tx& tx, std::string_view key) {
  std::string value;
  // COALESCE turns a NULL value into an empty string, which differs from kMarkerDone and so counts
  // as not done.
  Error err = tx.QueryRow(ctx, "SELECT COALESCE(value,'') FROM meta WHERE key=?", {key},
                          [&](const sql::Row& r) {
                            value = r.Text(0);
                            return Error();
                          });
  // A key with no row is the normal state before the first run. This test has to come before the
  // general one below, or the first run would end in an error instead of doing its work.
  if (base::Is(err, sql::kErrNoRows)) return false;
  if (err) return err;
  return value == kMarkerDone;
}

// The upsert covers a key that exists with another value, a case markerDone reports as not done; a
// plain INSERT would then fail on the conflict. Call it inside the transaction that makes the
// changes, so that marker and changes are kept or lost together.
Error writeMarker(const base::Context& ctx, sql::Tx& tx, std::string_view key) {
  return execError(tx.Exec(ctx,
                           "INSERT INTO meta(key,value) VALUES(?,?) "
                           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                           {key, kMarkerDone}));
}

// The family of a TV identifier's provider, in SQL over column col.
std::string providerFamilySQL(std::string_view col) {
  // Folds spellings and scopes of one provider together: 'IMDb' and 'imdb.title' both become
  // 'imdb'. A provider outside the list becomes its own lower-case name and so matches only
  // itself. The text of col is pasted into the SQL as it stands, so pass column names written in
  // the code, not data.
  return fmt::format(
      "(CASE lower({0}) WHEN 'imdb' THEN 'imdb' WHEN 'imdb.title' THEN 'imdb' "
      "WHEN 'tmdb' THEN 'tmdb' WHEN 'tmdb.tv' THEN 'tmdb' WHEN 'tmdb.episode' THEN 'tmdb' "
      "WHEN 'tvdb' THEN 'tvdb' WHEN 'tvdb.series' THEN 'tvdb' WHEN 'tvdb.episode' THEN 'tvdb' "
      "ELSE lower({0}) END)",
      col);
}

// Holds the exact identifiers to remove, with the provider spelled as the episode has it. The
// primary key, together with INSERT OR IGNORE, keeps one row where several show identifiers or
// seasons lead to the same episode identifier.
constexpr std::string_view kParentRepairTable =
    "CREATE TABLE IF NOT EXISTS temp.tv_episode_parent_identity_repair ("
    "entity_id TEXT NOT NULL, provider TEXT NOT NULL, external_id TEXT NOT NULL, "
    "PRIMARY KEY(entity_id, provider, external_id)) WITHOUT ROWID";

// The episode attributes as JSON ('{}' when they are none), its trimmed
// title and IMDb title, and whether the owner or an NFO settled its
// identity.
constexpr std::string_view kEpisodeAttrs =
    "(CASE WHEN json_valid(e.attrs) THEN e.attrs ELSE '{}' END)";
// Any name other than "title" selects the imdbTitle expression. Both expressions need the entities
// row under the alias e. An absent attribute, a JSON null and invalid JSON all yield '', so
// callers need only test for ''. The character list is given because SQLite's TRIM removes only
// spaces by default. The returned references stay valid because the strings are static.
const std::string& trimmedAttr(std::string_view name) {
  static const std::string title = fmt::format(
      "TRIM(COALESCE(CAST(json_extract({},'$.title') AS TEXT),''),char(32,9,10,11,12,13))",
      kEpisodeAttrs);
  static const std::string imdbTitle = fmt::format(
      "TRIM(COALESCE(CAST(json_extract({},'$.imdbTitle') AS TEXT),''),char(32,9,10,11,12,13))",
      kEpisodeAttrs);
  return name == "title" ? title : imdbTitle;
}
// Only 'manual' and 'nfo' locks hold a title back, compared without case or outer whitespace; an
// episode locked by 'external_id' still counts as unlocked. Needs the alias e as well.
constexpr std::string_view kEpisodeUnlocked =
    "NOT EXISTS(SELECT 1 FROM identity_locks l WHERE l.entity_id=e.id AND "
    "lower(TRIM(l.source,char(32,9,10,11,12,13))) IN ('manual','nfo'))";

}  // namespace

base::Result<OrphanedEvidenceRepairCounts> Reports::RepairOrphanedEvidence(
    const base::Context& ctx) {
  // Without a writer pool the result is zero counts and no error. The marker is left unwritten, so
  // a later run that has a writer still does the repair.
  if (!store_.HasWriterPool()) return OrphanedEvidenceRepairCounts{};
  // Declared before the transaction, so on every return the transaction is destroyed first and the
  // hold is released after it.
  WriterHold hold = store_.HoldWriter();
  // An immediate transaction takes SQLite's write lock at once, so no other writer can come in
  // between reading the marker and changing the rows.
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto done = markerDone(ctx, *tx, kOrphanedEvidenceRepairMarker);
  if (!done) return done.error();
  if (*done) {
    if (Error e = tx->Rollback()) return e;
    return OrphanedEvidenceRepairCounts{};
  }
  OrphanedEvidenceRepairCounts out;
  // NOT EXISTS also removes a row whose file_id is NULL, since NULL equals no file id. The count
  // is of rows, not of files.
  auto streams =
      rowsChanged(tx->Exec(ctx,
                           "DELETE FROM file_streams WHERE NOT EXISTS(SELECT 1 FROM files f WHERE "
                           "f.id=file_streams.file_id)"));
  if (!streams) return streams.error();
  out.streams = *streams;
  auto chapters =
      rowsChanged(tx->Exec(ctx,
                           "DELETE FROM file_chapters WHERE NOT EXISTS(SELECT 1 FROM files f WHERE "
                           "f.id=file_chapters.file_id)"));
  if (!chapters) return chapters.error();
  out.chapters = *chapters;
  auto enrichment = rowsChanged(
      tx->Exec(ctx,
               "DELETE FROM entity_enrich WHERE NOT EXISTS(SELECT 1 FROM entities e WHERE "
               "e.id=entity_enrich.entity_id)"));
  if (!enrichment) return enrichment.error();
  out.enrichment = *enrichment;
  // Written last: an error return above leaves the marker unset, and the next run starts again
  // from the beginning.
  if (Error e = writeMarker(ctx, *tx, kOrphanedEvidenceRepairMarker)) return e;
  if (Error e = tx->Commit()) return e;
  return out;
}

base::Result<TVEpisodeParentIdentityRepairCounts> Reports::RepairTVEpisodeParentExternalIDs(
    const base::Context& ctx) {
  if (!store_.HasWriterPool()) return TVEpisodeParentIdentityRepairCounts{};
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto done = markerDone(ctx, *tx, kTVEpisodeParentIdentityRepairMarker);
  if (!done) return done.error();
  if (*done) return TVEpisodeParentIdentityRepairCounts{};  // rolled back on return

  if (Error e = execError(tx->Exec(ctx, kParentRepairTable))) return e;
  // A temp table belongs to the connection and outlives a committed transaction, so rows from an
  // earlier use could still be there and would be deleted as if they were this run's.
  if (Error e = execError(tx->Exec(ctx, "DELETE FROM temp.tv_episode_parent_identity_repair"))) {
    return e;
  }
  // An episode's identifier whose value its show carries under a provider
  // of the same family; the show is reached through the season.
  static const std::string kFill = fmt::format(
      "INSERT OR IGNORE INTO temp.tv_episode_parent_identity_repair(entity_id,provider,"
      "external_id) SELECT x.entity_id,x.provider,x.external_id FROM entities ep "
      "JOIN external_ids x ON x.entity_id=ep.id "
      "JOIN relationships rs ON rs.from_entity_id=ep.id AND rs.rel_type='tv.in_season' "
      "JOIN relationships rh ON rh.from_entity_id=rs.to_entity_id AND rh.rel_type='tv.in_show' "
      "JOIN external_ids sx ON sx.entity_id=rh.to_entity_id AND sx.external_id=x.external_id "
      "WHERE ep.type='tv.episode' AND {}={}",
      providerFamilySQL("x.provider"), providerFamilySQL("sx.provider"));
  // With a show carrying imdb tt100 and tvdb 555, an episode's 'IMDb' tt100 is collected, but its
  // tmdb 555 is not: the values agree and the families differ.
  if (Error e = execError(tx->Exec(ctx, kFill))) return e;

  TVEpisodeParentIdentityRepairCounts out;
  // DISTINCT, because one episode may have several collected identifiers but should be reported
  // once.
  Error err = tx->Query(
      ctx, "SELECT DISTINCT entity_id FROM temp.tv_episode_parent_identity_repair ORDER BY 1", {},
      [&](const sql::Row& r) {
        out.episodeIds.push_back(r.Text(0));
        return Error();
      });
  if (err) return err;

  static const std::string kClaims = fmt::format(
      "DELETE FROM identity_claims WHERE entity_id IN (SELECT entity_id FROM "
      "temp.tv_episode_parent_identity_repair) AND EXISTS(SELECT 1 FROM "
      "temp.tv_episode_parent_identity_repair r WHERE r.entity_id=identity_claims.entity_id AND "
      "r.external_id=identity_claims.external_id AND {}={})",
      providerFamilySQL("r.provider"), providerFamilySQL("identity_claims.provider"));
  // Claims are matched by provider family, so a claim under 'imdb.title' goes along with an
  // identifier stored under 'imdb'. The claim's source is not tested: claims from every source go.
  auto claims = rowsChanged(tx->Exec(ctx, kClaims));
  if (!claims) return claims.error();
  out.claims = *claims;

  // Here the provider must match exactly, which works because the temp table was filled from these
  // same rows.
  auto identifiers = rowsChanged(tx->Exec(
      ctx,
      "DELETE FROM external_ids WHERE EXISTS(SELECT 1 FROM temp.tv_episode_parent_identity_repair "
      "r WHERE r.entity_id=external_ids.entity_id AND r.provider=external_ids.provider AND "
      "r.external_id=external_ids.external_id)"));
  if (!identifiers) return identifiers.error();
  out.identifiers = *identifiers;

  // Has to follow the identifier delete, since it looks at what remains. An episode that keeps
  // another identifier keeps its 'external_id' lock; one left with none loses it. Locks from other
  // sources stay.
  if (Error e = execError(tx->Exec(
          ctx,
          "DELETE FROM identity_locks WHERE source='external_id' AND entity_id IN (SELECT "
          "entity_id FROM temp.tv_episode_parent_identity_repair) AND NOT EXISTS(SELECT 1 FROM "
          "external_ids x WHERE x.entity_id=identity_locks.entity_id)"))) {
    return e;
  }
  if (Error e = writeMarker(ctx, *tx, kTVEpisodeParentIdentityRepairMarker)) return e;
  if (Error e = tx->Commit()) return e;
  return out;
}

base::Result<TVEpisodeTitleRepairCounts> Reports::RepairTVEpisodeTitles(const base::Context& ctx) {
  if (!store_.HasWriterPool()) return TVEpisodeTitleRepairCounts{};
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  auto done = markerDone(ctx, *tx, kTVEpisodeTitleRepairMarker);
  if (!done) return done.error();
  if (*done) return TVEpisodeTitleRepairCounts{};  // rolled back on return

  // Taken once, so all episodes changed by this run carry the same updated_at.
  const std::string stamp = base::FormatNineTime(now());
  const std::string& title = trimmedAttr("title");
  const std::string& imdbTitle = trimmedAttr("imdbTitle");
  TVEpisodeTitleRepairCounts out;

  // Both titles are compared trimmed, so " Same " against "Same" is no change and updated_at stays
  // as it was.
  static const std::string kPromote = fmt::format(
      "UPDATE entities AS e SET attrs=json_set({0},'$.title',json_extract({0},'$.imdbTitle')),"
      "updated_at=? WHERE e.type='tv.episode' AND {1}<>'' AND {1}<>{2} AND {3}",
      kEpisodeAttrs, imdbTitle, title, kEpisodeUnlocked);
  // Promoted episodes are only counted; episodeIds lists those changed by the loop below.
  auto promoted = rowsChanged(tx->Exec(ctx, kPromote, {stamp}));
  if (!promoted) return promoted.error();
  out.promotions = *promoted;

  struct Episode {
    std::string id;
    std::string title;
  };
  // Collected first and updated afterwards, so that no row is changed while the query reading it
  // is still open.
  std::vector<Episode> episodes;
  // Takes only episodes without an IMDb title, which the promotion above skips, so no episode is
  // handled by both steps.
  static const std::string kScanTitled = fmt::format(
      "SELECT e.id,CAST(json_extract({0},'$.title') AS TEXT) FROM entities e "
      "WHERE e.type='tv.episode' AND {1}='' AND {2}<>'' AND {3} ORDER BY e.id",
      kEpisodeAttrs, imdbTitle, title, kEpisodeUnlocked);
  Error err = tx->Query(ctx, kScanTitled, {}, [&](const sql::Row& r) {
    episodes.push_back({r.Text(0), r.Text(1)});
    return Error();
  });
  if (err) return err;

  for (const Episode& ep : episodes) {
    const std::string cleaned = episodetitle::Clean(ep.title);
    // Compared with the trimmed title: outer whitespace alone is no reason to rewrite a row.
    if (cleaned == base::TrimSpace(ep.title)) continue;
    // A title that was all noise, such as "1080p", is removed and the other attributes stay.
    // Otherwise the cleaned text moves to scanTitle and title goes:
    // "The.Long.Night.1080p.WEB-DL.x264-GROUP" leaves scanTitle "The Long Night" and no title.
    base::Result<sql::ExecResult> res =
        cleaned.empty()
            ? tx->Exec(ctx,
                       "UPDATE entities SET attrs=json_remove(COALESCE(attrs,'{}'),'$.title'),"
                       "updated_at=? WHERE id=?",
                       {stamp, ep.id})
            : tx->Exec(ctx,
                       "UPDATE entities SET attrs=json_set(json_remove(COALESCE(attrs,'{}'),"
                       "'$.title'),'$.scanTitle',?),updated_at=? WHERE id=?",
                       {cleaned, stamp, ep.id});
    if (!res) return res.error();
    ++(cleaned.empty() ? out.technicalRemovals : out.cleaned);
    out.episodeIds.push_back(ep.id);
  }
  if (Error e = writeMarker(ctx, *tx, kTVEpisodeTitleRepairMarker)) return e;
  if (Error e = tx->Commit()) return e;
  return out;
}

}  // namespace orvane::graph
