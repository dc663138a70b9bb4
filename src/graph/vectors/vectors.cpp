// The stored feature vectors' reads and the change table that keeps the
// nearest-neighbour indexes current.
//
// Change table (made on first need by EnsureChangeSchema, never by the
// schema script): orvane_feature_vector_changes, one row per subject type,
// model and subject whose rows changed, with the change's sequence number
// (one above the table's largest), and an index on that number. Triggers
// on feature_vectors mark the row's key when a row is inserted or deleted
// and both keys on any update; they are never suspended. The indexes read
// the numbers above the last they saw, so the table is never drained: it
// holds at most one row per key that was ever written.
#include "graph/vectors/vectors.h"

#include <algorithm>

#include "base/float32_blob.h"
#include "base/text.h"
#include "graph/evidence/feature_vectors.h"
#include "graph/reads/entity_reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "graph/vectors/vector_index.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr std::string_view kVectorInsertTrigger = "orvane_feature_vector_changes_insert";
constexpr std::string_view kVectorUpdateTrigger = "orvane_feature_vector_changes_update";
constexpr std::string_view kVectorDeleteTrigger = "orvane_feature_vector_changes_delete";
constexpr int64_t kVectorChangeSchemaObjects = 4;  // the table and three triggers

// Marking a key: a new row or the existing one, with the next number.
#define ORVANE_VECTOR_MARK(ROW)                                                         \
  "INSERT INTO orvane_feature_vector_changes(subject_type, model, subject_id, seq) "    \
  "VALUES (" ROW ".subject_type, " ROW ".model, " ROW ".subject_id, "                    \
  "(SELECT COALESCE(MAX(seq), 0) + 1 FROM orvane_feature_vector_changes)) "             \
  "ON CONFLICT(subject_type, model, subject_id) DO UPDATE SET seq = excluded.seq"

constexpr std::string_view kCreateChangeObjects[] = {
    "CREATE TABLE IF NOT EXISTS orvane_feature_vector_changes (subject_type TEXT NOT NULL, "
    "model TEXT NOT NULL, subject_id TEXT NOT NULL, seq INTEGER NOT NULL, "
    "PRIMARY KEY (subject_type, model, subject_id)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS orvane_idx_feature_vector_changes_seq "
    "ON orvane_feature_vector_changes(seq)",
    "CREATE TRIGGER IF NOT EXISTS orvane_feature_vector_changes_insert "
    "AFTER INSERT ON feature_vectors BEGIN " ORVANE_VECTOR_MARK("NEW") "; END",
    "CREATE TRIGGER IF NOT EXISTS orvane_feature_vector_changes_delete "
    "AFTER DELETE ON feature_vectors BEGIN " ORVANE_VECTOR_MARK("OLD") "; END",
    "CREATE TRIGGER IF NOT EXISTS orvane_feature_vector_changes_update "
    "AFTER UPDATE ON feature_vectors BEGIN " ORVANE_VECTOR_MARK("NEW") "; " ORVANE_VECTOR_MARK(
        "OLD") "; END",
};

#undef ORVANE_VECTOR_MARK

std::string subjectTypeOrEntity(std::string_view subjectType) {
  const std::string_view t = base::TrimSpace(subjectType);
  return t.empty() ? std::string("entity") : std::string(t);
}

bool blankText(std::string_view s) { return base::TrimSpace(s).empty(); }

base::Result<bool> changeSchemaReady(const base::Context& ctx, sql::Executor& db) {
  int64_t objects = 0;
  Error err = db.QueryRow(
      ctx,
      "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = ?) "
      "OR (type = 'trigger' AND name IN (?, ?, ?))",
      {kVectorChangeTable, kVectorInsertTrigger, kVectorUpdateTrigger, kVectorDeleteTrigger},
      [&](const sql::Row& r) {
        objects = r.Int(0);
        return Error();
      });
  if (err) return err;
  return objects == kVectorChangeSchemaObjects;
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const VectorMatch& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.Member("subjectId", v.subjectId);
  w.Member("space", v.space);
  w.Member("model", v.model);
  w.Member("modelVersion", v.modelVersion);
  w.Member("similarity", v.similarity);
  w.Member("distance", v.distance);
  w.Member("score", v.score);
  w.Member("basis", v.basis);
  w.EndObject();
}

Vectors::Vectors(Store& store) : store_(store) {}

Vectors::~Vectors() = default;

SubjectVectorRead Vectors::VectorForSubjectSpace(const base::Context& ctx,
                                                 std::string_view subjectType,
                                                 std::string_view subjectId,
                                                 std::string_view space, std::string_view model,
                                                 std::string_view modelVersion) {
  SubjectVectorRead out;
  if (blankText(subjectId) || (blankText(space) && blankText(model))) return out;
  // The filters after the subject are unary "+" terms: the subject's few
  // rows are the way in, whatever statistics the planner has (without
  // them it would walk the model index over every vector of the model).
  std::string q =
      "SELECT vector_blob, model, model_version FROM feature_vectors "
      "WHERE subject_type = ? AND subject_id = ?";
  sql::Args args{subjectTypeOrEntity(subjectType), subjectId};
  if (!blankText(space)) {
    q += " AND +space = ?";
    args.emplace_back(space);
  }
  if (!blankText(model)) {
    q += " AND +model = ?";
    args.emplace_back(model);
  }
  if (!blankText(modelVersion)) {
    q += " AND +model_version = ?";
    args.emplace_back(modelVersion);
  }
  q += " ORDER BY created_at DESC LIMIT 1";
  std::string blob;
  Error err = store_.readDB().QueryRow(ctx, q, args, [&](const sql::Row& r) {
    blob = r.BlobBytes(0);
    out.model = r.Text(1);
    out.modelVersion = r.Text(2);
    return Error();
  });
  if (base::Is(err, sql::kErrNoRows)) return out;
  if (err) {
    out.err = err;
    return out;
  }
  auto v = base::DecodeFloat32Vector(blob);
  if (!v) {
    out.err = v.error();
    return out;
  }
  out.vector = std::move(*v);
  return out;
}

std::string_view latestVectorsOfSubjectsSQL() {
  // Each listed id seeks the subject index: the CROSS JOIN keeps the id list
  // outside, since without statistics the planner would walk every vector of
  // the subject type and scan the list for each. The model is a unary "+"
  // term so that no statistics turn the read into a walk of the model index.
  return "SELECT fv.subject_id, fv.vector_blob, fv.created_at FROM json_each(?3) AS j "
         "CROSS JOIN feature_vectors AS fv ON fv.subject_type = ?1 AND fv.subject_id = j.value "
         "WHERE +fv.model = ?2";
}

base::Result<std::map<std::string, std::vector<float>>> Vectors::LatestVectorsOfSubjects(
    const base::Context& ctx, std::string_view subjectType, std::string_view model,
    const std::vector<std::string>& subjectIds) {
  std::map<std::string, std::vector<float>> out;
  const std::vector<std::string> ids = uniqueNonEmpty(subjectIds);
  if (ids.empty() || blankText(model)) return out;
  // subject id -> (created_at, blob) of its newest row seen so far.
  std::map<std::string, std::pair<std::string, std::string>> newest;
  Error err = store_.readDB().Query(
      ctx, latestVectorsOfSubjectsSQL(),
      {subjectTypeOrEntity(subjectType), std::string(model), jsonTextList(ids)},
      [&](const sql::Row& r) {
        std::string createdAt = r.Text(2);
        auto [it, added] = newest.try_emplace(r.Text(0));
        if (added || createdAt > it->second.first) {
          it->second = {std::move(createdAt), r.BlobBytes(1)};
        }
        return Error();
      });
  if (err) return err;
  for (auto& [id, row] : newest) {
    auto v = base::DecodeFloat32Vector(row.second);
    if (v && !v->empty()) out.emplace(id, std::move(*v));
  }
  return out;
}

base::Result<std::vector<VectorMatch>> Vectors::VectorKNN(
    const base::Context& ctx, std::string_view subjectType, std::string_view space,
    std::string_view model, std::string_view modelVersion, const std::vector<float>& query,
    const std::vector<std::string>& candidateIds, int64_t k) {
  std::vector<VectorMatch> out;
  if (query.empty() || blankText(model)) return out;
  const std::vector<float> unit = normalizeVector(query);
  if (unit.empty()) return out;
  std::set<std::string> candidates;
  for (const std::string& id : candidateIds) {
    if (!blankText(id)) candidates.emplace(base::TrimSpace(id));
  }
  if (k < 1 || k > kVectorKNNMaxK) k = kVectorKNNDefaultK;
  if (Error err = EnsureChangeSchema(ctx)) return err;

  const std::string type = subjectTypeOrEntity(subjectType);
  auto hits = indexFor(type, std::string(model))
                  .Search(ctx, blankText(space) ? std::string_view() : space,
                          blankText(modelVersion) ? std::string_view() : modelVersion,
                          unit, candidates, k);
  if (!hits) return hits.error();
  std::vector<std::string> ids;
  for (VectorHit& h : *hits) {
    VectorMatch m;
    m.subjectId = std::move(h.subjectId);
    m.space = std::move(h.space);
    m.model = std::string(model);
    m.modelVersion = std::move(h.modelVersion);
    m.similarity = h.similarity;
    m.distance = 1 - h.similarity;
    m.score = h.similarity;
    ids.push_back(m.subjectId);
    out.push_back(std::move(m));
  }
  // Entities only for the kept matches; a failed load leaves them empty.
  if (auto entities = store_.reads().EntitiesByIDs(ctx, ids)) {
    std::map<std::string, core::Entity*, std::less<>> byId;
    for (core::Entity& e : *entities) byId.emplace(e.id, &e);
    for (VectorMatch& m : out) {
      if (auto it = byId.find(m.subjectId); it != byId.end()) m.entity = *it->second;
    }
  }
  return out;
}

FeatureVectorList Vectors::FeatureVectorsForSubject(const base::Context& ctx,
                                                    std::string_view subjectType,
                                                    std::string_view subjectId) {
  FeatureVectorList out;
  out.err = store_.readDB().Query(
      ctx,
      "SELECT id, subject_type, subject_id, space, model, model_version, dim, vector_blob, norm, "
      "quantized_blob, created_at, provenance_id FROM feature_vectors "
      "WHERE subject_type = ? AND subject_id = ? "
      "ORDER BY space, model, model_version, created_at DESC",
      {subjectTypeOrEntity(subjectType), subjectId}, [&](const sql::Row& r) {
        core::FeatureVector v;
        v.id = r.Text(0);
        v.subjectType = r.Text(1);
        v.subjectId = r.Text(2);
        v.space = r.Text(3);
        v.model = r.Text(4);
        v.modelVersion = r.Text(5);
        v.dim = r.Int(6);
        v.vectorBlob = r.BlobBytes(7);
        v.norm = r.Double(8);
        v.quantizedBlob = r.BlobBytes(9);
        v.createdAt = parseGraphTime(r.TextView(10));
        v.provenanceId = r.Text(11);
        out.vectors.push_back(std::move(v));
        return Error();
      });
  return out;
}

Error Vectors::EnsureChangeSchema(const base::Context& ctx) {
  // Read before the check: a write that commits during it raises the
  // generation, and the next call checks again.
  const uint64_t generation = store_.WriteGeneration();
  if (schemaReadyAt_.load(std::memory_order_acquire) == generation + 1) return Error();
  if (auto ready = changeSchemaReady(ctx, store_.readDB()); ready && *ready) {
    schemaReadyAt_.store(generation + 1, std::memory_order_release);
    return Error();
  }
  std::lock_guard<std::mutex> lock(schemaMu_);
  if (auto ready = changeSchemaReady(ctx, store_.readDB()); ready && *ready) return Error();

  store_.YieldToInteractiveWriters(ctx);
  WriterHold hold = store_.HoldWriter();
  auto tx = store_.DB().Begin(ctx, /*immediate=*/true);
  if (!tx) return tx.error();
  // Whether the change triggers were all there: without them changes went
  // unseen, so every index built so far is built again.
  int64_t triggers = 0;
  Error err = tx->QueryRow(
      ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?, ?, ?)",
      {kVectorInsertTrigger, kVectorUpdateTrigger, kVectorDeleteTrigger}, [&](const sql::Row& r) {
        triggers = r.Int(0);
        return Error();
      });
  if (err) return err;
  for (std::string_view stmt : kCreateChangeObjects) {
    if (auto res = tx->Exec(ctx, stmt); !res) return res.error();
  }
  if (Error commit = tx->Commit()) return commit;
  if (triggers != 3) {
    std::lock_guard<std::mutex> indexes(mu_);
    for (auto& [key, index] : indexes_) index->Invalidate();
  }
  return Error();
}

Error Vectors::WarmVectorIndex(const base::Context& ctx, std::string_view subjectType,
                               std::string_view model) {
  if (blankText(model)) return Error();
  if (Error err = EnsureChangeSchema(ctx)) return err;
  return indexFor(subjectTypeOrEntity(subjectType), std::string(model)).Warm(ctx);
}

base::Result<VectorIndexStats> Vectors::IndexStats(const base::Context& ctx,
                                                   std::string_view subjectType,
                                                   std::string_view model) {
  if (Error err = EnsureChangeSchema(ctx)) return err;
  return indexFor(subjectTypeOrEntity(subjectType), std::string(model)).Stats(ctx);
}

VectorIndex& Vectors::indexFor(const std::string& subjectType, const std::string& model) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = indexes_[{subjectType, model}];
  if (!slot) slot = std::make_unique<VectorIndex>(store_, subjectType, model);
  return *slot;
}

}  // namespace orvane::graph
