// Evidence batches: one provenance record with the observations, media-tag
// replacements, lyrics and identity claims it covers, stored in one
// transaction so that readers never see half of a file's tag evidence and a
// re-read replaces exactly what the previous read stored.
#include <string>
#include <string_view>
#include <utility>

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

  for (MediaTagReplacement& rep : batch.mediaTags) {
    auto del = tx.Exec(ctx,
                       "DELETE FROM media_tags WHERE subject_type=? AND subject_id=? "
                       "AND COALESCE(source_file_id,'')=? AND container=?",
                       {rep.subjectType, rep.subjectId, rep.sourceFileId, rep.container});
    if (!del) return del.error();
    for (core::MediaTag& tag : rep.tags) {
      // The replacement names the set; a tag never lands outside it.
      tag.subjectType = rep.subjectType;
      tag.subjectId = rep.subjectId;
      tag.sourceFileId = rep.sourceFileId;
      tag.container = rep.container;
      linkToBatch(tag.provenanceId, p);
      if (Error err = insertMediaTag(ctx, tx, tag)) return err;
    }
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
