// Evidence batches: one provenance record with the observations, media-tag
// replacements, lyrics and identity claims it covers, stored in one
// transaction so that readers never see half of a file's tag evidence and a
// re-read replaces exactly what the previous read stored.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/evidence.h"
#include "graph/queues.h"
#include "graph/store.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

void linkToBatch(std::string& provenanceId, const std::string& batchProvenance) {
  if (base::TrimSpace(provenanceId).empty()) provenanceId = batchProvenance;
}

// The columns of a media tag row that a replacement compares, as
// insertMediaTag stores them; id empty when the tag names none (a new one
// is made then, so any stored id matches).
struct mediaTagRow {
  std::string id, key;
  std::optional<std::string> description, lang, valueText, valueJson, valueBlobRef;
  std::optional<double> valueNum;
  std::optional<std::string> provenanceId;
};

std::optional<std::string> storedText(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  return std::string(text);
}

base::Result<mediaTagRow> mediaTagRowOf(const core::MediaTag& t) {
  // jsonDB's rule, including its refusal of text that is not JSON.
  auto json = jsonDB(t.valueJson);
  if (!json) return json.error();
  mediaTagRow r;
  r.id = std::string(base::TrimSpace(t.id));
  r.key = t.key;
  r.description = storedText(t.description);
  r.lang = storedText(t.lang);
  r.valueText = storedText(t.valueText);
  if (!t.valueJson.empty()) r.valueJson = std::string(base::TrimSpace(t.valueJson.text));
  r.valueBlobRef = storedText(t.valueBlobRef);
  r.valueNum = t.valueNum;
  r.provenanceId = storedText(t.provenanceId);
  return r;
}

// Whether the stored row holds what inserting the tag would, provenance
// aside. A NaN number never matches (SQLite stores it as NULL).
bool sameMediaTagValues(const mediaTagRow& stored, const mediaTagRow& tag) {
  return (tag.id.empty() || tag.id == stored.id) && stored.key == tag.key &&
         stored.description == tag.description && stored.lang == tag.lang &&
         stored.valueText == tag.valueText && stored.valueJson == tag.valueJson &&
         stored.valueBlobRef == tag.valueBlobRef && stored.valueNum == tag.valueNum;
}

constexpr std::string_view kMediaTagSetWhere =
    " WHERE subject_type=? AND subject_id=? AND COALESCE(source_file_id,'')=? AND container=?";

// Replaces the replacement's set of media tags (its subject, source file and
// container) by its tags, each linked to the batch's provenance when it
// names none. A set that already holds the same rows in the same order
// (row order is insertion order, which readers of "the latest row of a key"
// rely on) is not rewritten: nothing is written when the provenance links
// match too, and only the links are updated when every tag links to one
// provenance record. Any other difference deletes the stored set and
// inserts the tags; an empty stored set has nothing to delete. Sets added
// when it inserted any tag.
Error replaceMediaTags(const base::Context& ctx, sql::Executor& tx, MediaTagReplacement& rep,
                       const std::string& batchProvenance, bool& added) {
  std::vector<mediaTagRow> want;
  want.reserve(rep.tags.size());
  for (core::MediaTag& tag : rep.tags) {
    // The replacement names the set; a tag never lands outside it.
    tag.subjectType = rep.subjectType;
    tag.subjectId = rep.subjectId;
    tag.sourceFileId = rep.sourceFileId;
    tag.container = rep.container;
    linkToBatch(tag.provenanceId, batchProvenance);
    auto row = mediaTagRowOf(tag);
    if (!row) return row.error();
    want.push_back(std::move(*row));
  }
  const sql::Args set{rep.subjectType, rep.subjectId, rep.sourceFileId, rep.container};

  // A blank but not empty source file is stored as NULL, outside the set
  // the statements below name: only the plain replacement keeps its rule.
  const bool comparable = rep.sourceFileId.empty() || !base::TrimSpace(rep.sourceFileId).empty();
  std::vector<mediaTagRow> stored;
  if (comparable) {
    Error err = tx.Query(ctx,
                         "SELECT id,key,description,lang,value_text,value_num,value_json,"
                         "value_blob_ref,provenance_id FROM media_tags" +
                             std::string(kMediaTagSetWhere) + " ORDER BY rowid",
                         set, [&stored](const sql::Row& row) {
                           stored.push_back(mediaTagRow{
                               .id = row.Text(0),
                               .key = row.Text(1),
                               .description = row.OptText(2),
                               .lang = row.OptText(3),
                               .valueText = row.OptText(4),
                               .valueJson = row.OptText(6),
                               .valueBlobRef = row.OptText(7),
                               .valueNum = row.OptDouble(5),
                               .provenanceId = row.OptText(8),
                           });
                           return Error();
                         });
    if (err) return err;
    bool same = stored.size() == want.size();
    bool sameLinks = true;
    bool oneLink = true;
    for (std::size_t i = 0; same && i < want.size(); ++i) {
      same = sameMediaTagValues(stored[i], want[i]);
      sameLinks = sameLinks && stored[i].provenanceId == want[i].provenanceId;
      oneLink = oneLink && want[i].provenanceId == want.front().provenanceId;
    }
    if (same && sameLinks) return Error();
    if (same && oneLink) {
      sql::Args args{want.front().provenanceId};
      args.insert(args.end(), set.begin(), set.end());
      auto res = tx.Exec(
          ctx, "UPDATE media_tags SET provenance_id=?" + std::string(kMediaTagSetWhere), args);
      return res ? Error() : res.error();
    }
  }
  if (!comparable || !stored.empty()) {
    auto del = tx.Exec(ctx, "DELETE FROM media_tags" + std::string(kMediaTagSetWhere), set);
    if (!del) return del.error();
  }
  for (const core::MediaTag& tag : rep.tags) {
    if (Error err = insertMediaTag(ctx, tx, tag)) return err;
    added = true;
  }
  return Error();
}

}  // namespace

base::Error insertMediaTag(const base::Context& ctx, sql::Executor& db, const core::MediaTag& t) {
  auto json = jsonDB(t.valueJson);
  if (!json) return json.error();
  std::string_view given = base::TrimSpace(t.id);
  const std::string id = given.empty() ? newID() : std::string(given);
  auto res = db.Exec(ctx,
                     "INSERT INTO media_tags(id,subject_type,subject_id,container,key,description,"
                     "lang,value_text,value_num,value_json,value_blob_ref,source_file_id,"
                     "provenance_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     {id, t.subjectType, t.subjectId, t.container, t.key, nullString(t.description),
                      nullString(t.lang), nullString(t.valueText), nullableFloatPtr(t.valueNum),
                      *json, nullString(t.valueBlobRef), nullString(t.sourceFileId),
                      nullString(t.provenanceId)});
  return res ? Error() : res.error();
}

base::Result<std::string> persistEvidenceBatchTx(const base::Context& ctx, sql::Executor& tx,
                                                 EvidenceBatch batch) {
  EvidenceWrite prov = insertEvidenceBatchProvenance(ctx, tx, batch.provenance);
  if (prov.err) return prov.err;
  const std::string& p = prov.id;

  for (core::Observation& obs : batch.observations) {
    linkToBatch(obs.provenanceId, p);
    if (auto id = insertEvidenceBatchObservation(ctx, tx, obs); !id) return id.error();
  }

  bool tagsAdded = false;
  for (MediaTagReplacement& rep : batch.mediaTags) {
    if (Error err = replaceMediaTags(ctx, tx, rep, p, tagsAdded)) return err;
  }
  // Added tags advance the migration revision once per batch (the schema
  // has no trigger on their insert; updates and deletes keep theirs).
  if (tagsAdded) {
    auto res =
        tx.Exec(ctx, "UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1");
    if (!res) return res.error();
  }

  for (core::Lyric& lyric : batch.lyrics) {
    linkToBatch(lyric.provenanceId, p);
    if (EvidenceWrite w = insertEvidenceBatchLyric(ctx, tx, lyric); w.err) return w.err;
  }

  for (const core::IdentityClaim& claim : batch.identityClaims) {
    if (auto w = insertEvidenceBatchIdentityClaim(ctx, tx, claim); w.err) return w.err;
  }
  return p;
}

base::Result<std::string> Evidence::PersistEvidenceBatch(const base::Context& ctx,
                                                         EvidenceBatch batch) {
  std::string provenanceId;
  Error err = store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    auto p = persistEvidenceBatchTx(ctx, tx, std::move(batch));
    if (!p) return p.error();
    provenanceId = std::move(*p);
    return Error();
  });
  if (err) return err;
  return provenanceId;
}

base::Result<std::string> Evidence::PersistEvidenceBatchForMetadataJob(const base::Context& ctx,
                                                                       std::string_view jobId,
                                                                       std::string_view fileId,
                                                                       EvidenceBatch batch) {
  if (!store_.HasWriterPool() || base::TrimSpace(fileId).empty()) return std::string();
  std::string provenanceId;
  Error err = store_.RunExclusiveWriteTx(ctx, [&](sql::Tx& tx) {
    // The check and the writes share the transaction: a job superseded
    // after the check cannot slip its evidence in.
    if (Error guard = requireRunningMetadataJobTx(ctx, tx, jobId, fileId)) return guard;
    auto p = persistEvidenceBatchTx(ctx, tx, std::move(batch));
    if (!p) return p.error();
    provenanceId = std::move(*p);
    return Error();
  });
  if (err) return err;
  return provenanceId;
}

}  // namespace orvane::graph
