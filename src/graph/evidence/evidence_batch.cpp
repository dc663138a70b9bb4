// Evidence batches: one provenance record with the observations, media-tag
// replacements, lyrics and identity claims it covers, stored in one
// transaction so that readers never see half of a file's tag evidence and a
// re-read replaces exactly what the previous read stored.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "graph/catalog/catalog.h"
#include "graph/evidence/evidence.h"
#include "graph/queues.h"
#include "graph/sql_helpers.h"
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

constexpr std::string_view kMediaTagInsert =
    "INSERT INTO media_tags(id,subject_type,subject_id,container,key,description,lang,value_text,"
    "value_num,value_json,value_blob_ref,source_file_id,provenance_id)";
constexpr std::size_t kMediaTagColumns = 13;

// Advances the music graph revision once when any of the files (?1, a JSON
// list) is in a music library.
constexpr std::string_view kMusicTagRevisionAdvance =
    "UPDATE music_graph_revision SET revision=revision+1 WHERE singleton=1 AND EXISTS ("
    "SELECT 1 FROM files f JOIN libraries l ON l.id=f.library_id "
    "WHERE f.id IN (SELECT value FROM json_each(?1)) AND l.mode_id='music')";

// Appends the tag's row, as kMediaTagInsert names the columns.
Error appendMediaTagRow(const core::MediaTag& t, sql::Args& args) {
  auto json = jsonDB(t.valueJson);
  if (!json) return json.error();
  std::string_view given = base::TrimSpace(t.id);
  sql::Arg row[] = {given.empty() ? newID() : std::string(given),
                    t.subjectType,
                    t.subjectId,
                    t.container,
                    t.key,
                    nullString(t.description),
                    nullString(t.lang),
                    nullString(t.valueText),
                    nullableFloatPtr(t.valueNum),
                    std::move(*json),
                    nullString(t.valueBlobRef),
                    nullString(t.sourceFileId),
                    nullString(t.provenanceId)};
  static_assert(std::size(row) == kMediaTagColumns);
  args.insert(args.end(), std::make_move_iterator(std::begin(row)),
              std::make_move_iterator(std::end(row)));
  return Error();
}

// The media-tag writes of one batch. Each replacement compares its set with
// the stored one and deletes or relinks it at once; the rows it inserts wait
// in inserts_ and go in together at the end (or before a set of the batch
// is read again), in the order the replacements give them. Sets of one
// subject and source file are read in one query, each set in rowid order.
class mediaTagWriter {
 public:
  mediaTagWriter(const base::Context& ctx, sql::Executor& tx) : ctx_(ctx), tx_(tx) {}

  Error Replace(MediaTagReplacement& rep, const std::string& batchProvenance);
  bool Added() const { return added_; }
  // The source files of added tags the music reconciliation reads (the
  // normalised and MusicBrainz containers), sorted and unique.
  std::vector<std::string> AddedMusicTagFiles() const {
    return {musicTagFiles_.begin(), musicTagFiles_.end()};
  }
  Error Flush() {
    sql::Args rows = std::exchange(inserts_, {});
    return insertRowsTx(ctx_, tx_, kMediaTagInsert, kMediaTagColumns, "", std::move(rows));
  }

 private:
  // The stored sets of one subject and source file, by container.
  struct subjectSets {
    std::string subjectType, subjectId, sourceFileId;
    std::map<std::string, std::vector<mediaTagRow>> byContainer;
    std::set<std::string> written;  // containers this batch has written
  };
  base::Result<subjectSets*> setsOf(const MediaTagReplacement& rep);

  const base::Context& ctx_;
  sql::Executor& tx_;
  std::vector<subjectSets> read_;
  sql::Args inserts_;
  bool added_ = false;  // a tag row was appended
  std::set<std::string> musicTagFiles_;
};

base::Result<mediaTagWriter::subjectSets*> mediaTagWriter::setsOf(const MediaTagReplacement& rep) {
  auto it = std::find_if(read_.begin(), read_.end(), [&](const subjectSets& s) {
    return s.subjectType == rep.subjectType && s.subjectId == rep.subjectId &&
           s.sourceFileId == rep.sourceFileId;
  });
  // A set written earlier in the batch is read again, with the pending rows
  // stored first.
  if (it != read_.end() && !it->written.contains(rep.container)) return &*it;
  if (it != read_.end()) {
    if (Error err = Flush()) return err;
    read_.erase(it);
  }
  subjectSets sets{rep.subjectType, rep.subjectId, rep.sourceFileId, {}, {}};
  Error err = tx_.Query(
      ctx_,
      "SELECT container,id,key,description,lang,value_text,value_num,value_json,value_blob_ref,"
      "provenance_id FROM media_tags WHERE subject_id=? AND subject_type=? "
      "AND COALESCE(source_file_id,'')=? ORDER BY container,rowid",
      {rep.subjectId, rep.subjectType, rep.sourceFileId}, [&sets](const sql::Row& row) {
        sets.byContainer[row.Text(0)].push_back(mediaTagRow{
            .id = row.Text(1),
            .key = row.Text(2),
            .description = row.OptText(3),
            .lang = row.OptText(4),
            .valueText = row.OptText(5),
            .valueJson = row.OptText(7),
            .valueBlobRef = row.OptText(8),
            .valueNum = row.OptDouble(6),
            .provenanceId = row.OptText(9),
        });
        return Error();
      });
  if (err) return err;
  read_.push_back(std::move(sets));
  return &read_.back();
}

// Replaces the replacement's set of media tags (its subject, source file and
// container) by its tags, each linked to the batch's provenance when it
// names none. A set that already holds the same rows in the same order
// (row order is insertion order, which readers of "the latest row of a key"
// rely on) is not rewritten: nothing is written when the provenance links
// match too, and only the links are updated when every tag links to one
// provenance record. Any other difference deletes the stored set and
// inserts the tags; an empty stored set has nothing to delete. Added()
// tells whether it inserted any tag.
Error mediaTagWriter::Replace(MediaTagReplacement& rep, const std::string& batchProvenance) {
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
  bool storedEmpty = true;
  if (comparable) {
    auto sets = setsOf(rep);
    if (!sets) return sets.error();
    (*sets)->written.insert(rep.container);
    const std::vector<mediaTagRow>& stored = (*sets)->byContainer[rep.container];
    storedEmpty = stored.empty();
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
      auto res = tx_.Exec(
          ctx_, "UPDATE media_tags SET provenance_id=?" + std::string(kMediaTagSetWhere), args);
      return res ? Error() : res.error();
    }
  }
  if (!storedEmpty || !comparable) {
    auto del = tx_.Exec(ctx_, "DELETE FROM media_tags" + std::string(kMediaTagSetWhere), set);
    if (!del) return del.error();
  }
  for (const core::MediaTag& tag : rep.tags) {
    if (Error err = appendMediaTagRow(tag, inserts_)) return err;
    added_ = true;
  }
  if (!rep.tags.empty() && !rep.sourceFileId.empty() &&
      (rep.container == "tag.normalized" || rep.container == "tag.musicbrainz")) {
    musicTagFiles_.insert(rep.sourceFileId);
  }
  return Error();
}

}  // namespace

base::Error insertMediaTag(const base::Context& ctx, sql::Executor& db, const core::MediaTag& t) {
  sql::Args args;
  if (Error err = appendMediaTagRow(t, args)) return err;
  return insertRowsTx(ctx, db, kMediaTagInsert, kMediaTagColumns, "", std::move(args));
}

base::Result<std::string> persistEvidenceBatchTx(const base::Context& ctx, sql::Executor& tx,
                                                 EvidenceBatch batch) {
  EvidenceWrite prov = insertEvidenceBatchProvenance(ctx, tx, batch.provenance);
  if (prov.err) return prov.err;
  const std::string& p = prov.id;

  for (core::Observation& obs : batch.observations) linkToBatch(obs.provenanceId, p);
  if (Error err = insertEvidenceBatchObservations(ctx, tx, batch.observations)) return err;

  mediaTagWriter tags(ctx, tx);
  for (MediaTagReplacement& rep : batch.mediaTags) {
    if (Error err = tags.Replace(rep, p)) return err;
  }
  if (Error err = tags.Flush()) return err;
  // Added tags advance the migration revision once per batch (the schema
  // has no trigger on their insert; updates and deletes keep theirs).
  if (tags.Added()) {
    auto res =
        tx.Exec(ctx, "UPDATE migration_graph_revision SET revision=revision+1 WHERE singleton=1");
    if (!res) return res.error();
  }
  // The music graph revision likewise, when a music-library file got tags
  // the music reconciliation reads.
  if (std::vector<std::string> files = tags.AddedMusicTagFiles(); !files.empty()) {
    auto res = tx.Exec(ctx, kMusicTagRevisionAdvance, {jsonTextList(files)});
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
