// Stored feature vectors (the table feature_vectors): the newest vector of
// one subject, a cosine nearest-neighbour search over the newest vector of
// every subject of a model, and the list of every row of one subject. The
// rows are written elsewhere (the audio evidence write, the merges and
// prunes); this facet only reads them, through the read pool, and keeps
// the in-process search indexes (graph/vectors/vector_index.h) with the
// change table their triggers fill.
//
// A subject type argument is trimmed, blank meaning "entity"; other filter
// values are bound exactly as given, and only the tests for blankness
// ignore surrounding white space.
//
// Thread safety: every operation is safe from any thread and holds no lock
// of its own beyond the indexes' (never the writer lock, except the one
// short creation of the change table and its triggers on a catalogue that
// lacks them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "graph/vectors/vector_index.h"

namespace orvane::graph {

class Store;

// One match of VectorKNN.
struct VectorMatch {
  core::Entity entity{};  // empty when the subject's entity could not be loaded
  std::string subjectId{};
  std::string space{};  // of the row that was compared
  std::string model{};
  std::string modelVersion{};
  double similarity = 0;  // cosine, in [-1, 1]
  double distance = 0;    // 1 - similarity
  double score = 0;       // = similarity
  std::string basis = "vector";

  friend bool operator==(const VectorMatch&, const VectorMatch&) = default;
};

void WriteJSON(base::JsonWriter& w, const VectorMatch& v);

// The answer of VectorForSubjectSpace: the vector with the model and
// version of its row; err is the read error, or the decoding error
// (base::kErrFloat32Misaligned) with the row's model and version kept.
struct [[nodiscard]] SubjectVectorRead {
  std::vector<float> vector{};
  std::string model{};
  std::string modelVersion{};
  base::Error err{};
};

// The answer of FeatureVectorsForSubject: the rows read, and the error
// that ended the read (a failure before the first row leaves no rows).
struct [[nodiscard]] FeatureVectorList {
  std::vector<core::FeatureVector> vectors{};
  base::Error err{};
};

// VectorKNN's k outside 1..kVectorKNNMaxK means kVectorKNNDefaultK.
inline constexpr int64_t kVectorKNNDefaultK = 50;
inline constexpr int64_t kVectorKNNMaxK = 500;

// The statement of Vectors::LatestVectorsOfSubjects (bound: subject type,
// model, the ids as one JSON array), for the test of its plan.
std::string_view latestVectorsOfSubjectsSQL();

class Vectors {
 public:
  // Borrows store, which must outlive the facet (the store owns it).
  explicit Vectors(Store& store);
  ~Vectors();
  Vectors(const Vectors&) = delete;
  Vectors& operator=(const Vectors&) = delete;

  // The newest row (by created_at) of the subject, narrowed by each of
  // space, model and version that is not blank. A blank subject id, or a
  // blank space and model together, answer nothing without a read; no row
  // answers nothing and no error.
  SubjectVectorRead VectorForSubjectSpace(const base::Context& ctx, std::string_view subjectType,
                                          std::string_view subjectId, std::string_view space,
                                          std::string_view model, std::string_view modelVersion);

  // The k subjects (k outside 1..500: 50) whose newest vector of the model
  // (narrowed by space and version when they are not blank) is closest to
  // query by cosine similarity, highest first, equal scores by ascending
  // subject id. Only each subject's first row in the order subject id,
  // created_at, model_version and id (the last three descending) is
  // compared; a subject whose first row is not float32-aligned or has
  // another dimension than the query is left out. A stored zero vector has
  // similarity 0. Non-blank candidate ids (trimmed) restrict the subjects;
  // none restricts nothing. An empty or all-zero query or a blank model
  // answer an empty list. Each kept match carries its entity, or an empty
  // one when it cannot be loaded. Errors: read errors, with no list.
  //
  // Served by the in-process index of the subject type and model
  // (vector_index.h): built on first use, brought up to date from the
  // change table at each call, its best candidates re-ranked exactly from
  // their stored blobs.
  base::Result<std::vector<VectorMatch>> VectorKNN(const base::Context& ctx,
                                                   std::string_view subjectType,
                                                   std::string_view space, std::string_view model,
                                                   std::string_view modelVersion,
                                                   const std::vector<float>& query,
                                                   const std::vector<std::string>& candidateIds,
                                                   int64_t k);

  // The newest row (by created_at) of the model of each subject of the
  // type (blank: "entity"), decoded, by subject id; ids trimmed, blanks
  // and repeats dropped. A subject whose newest row is empty or not whole
  // 32-bit floats is left out. One statement on the read pool, the ids
  // bound as one JSON array; no ids or a blank model answer an empty map
  // without a query. Errors: read errors.
  base::Result<std::map<std::string, std::vector<float>>> LatestVectorsOfSubjects(
      const base::Context& ctx, std::string_view subjectType, std::string_view model,
      const std::vector<std::string>& subjectIds);

  // Every row of the subject (type and id as given), by space, model and
  // version ascending, then created_at descending; blobs raw, a NULL norm
  // 0, a NULL provenance empty, an unparsable created_at the zero time.
  FeatureVectorList FeatureVectorsForSubject(const base::Context& ctx,
                                             std::string_view subjectType,
                                             std::string_view subjectId);

  // Makes the change table and its triggers when they are missing (one
  // short transaction under the writer lock); when a trigger was missing,
  // every index built so far is built again at its next use, since changes
  // went unseen.
  base::Error EnsureChangeSchema(const base::Context& ctx);

  // Builds the index of the subject type and model when it is not built,
  // else brings it up to date: a read of seconds for hundreds of thousands
  // of vectors, which a server runs in the background at start-up so that
  // the first search does not wait for it. Errors: read errors.
  base::Error WarmVectorIndex(const base::Context& ctx, std::string_view subjectType,
                              std::string_view model);

  // The figures of the index of the subject type and model, building it
  // (or bringing it up to date) first (for benchmarks and tests).
  base::Result<VectorIndexStats> IndexStats(const base::Context& ctx, std::string_view subjectType,
                                            std::string_view model);

 private:
  VectorIndex& indexFor(const std::string& subjectType, const std::string& model);

  Store& store_;
  std::mutex mu_;  // guards indexes_
  // (subject type, model) -> its index; never removed.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<VectorIndex>> indexes_;
  std::mutex schemaMu_;  // serialises the change schema's creation
  // The store's write generation + 1 at which the change schema was last
  // found ready (0: never): no table or trigger goes without a write.
  std::atomic<uint64_t> schemaReadyAt_{0};
};

}  // namespace orvane::graph
