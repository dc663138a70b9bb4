// The in-process nearest-neighbour index of one subject type and model over
// feature_vectors, and the change table that keeps it current.
//
// The index holds, for every row of the model with a blob, its subject,
// space, version and dimension in the search's row order (subject id
// ascending, then created_at, model_version and id descending), and for
// every row of a positive dimension the int8 codes of its unit vector
// (vector_codes.h), in one block per dimension with a scale per column.
// A search picks each subject's first row that passes the space and
// version filter, scans the codes of those of the query's dimension on up
// to kVectorScanThreads threads (each with its own top list), and re-ranks
// the best max(4k, kVectorRerankFloor) exactly from their stored blobs in
// one read by rowid, in the order of the exact full scan.
//
// Keeping current: triggers on feature_vectors give every subject whose
// rows of a model change a new sequence number in the change table
// (kVectorChangeTable: one row per subject type, model and subject, the
// number raised on every change, never drained). Each search first reads,
// in its own read transaction, the rows numbered above what the index has
// seen; the changed subjects' rows are read again and coded into a small
// overlay that hides their old rows. When the overlay outgrows
// kVectorOverlayShare of the index, the index is built again. Building
// reads the model's rows twice (the scales, then the codes) in one read
// transaction of the read pool: it never takes the writer lock.
//
// Thread safety: every public operation is safe from any thread; a search
// uses an immutable state, replaced under mu_ by catching up and building
// (which take a read connection before mu_, never the other way round).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace orvane::graph {

class Store;

inline constexpr std::string_view kVectorChangeTable = "orvane_feature_vector_changes";
inline constexpr int kVectorScanThreads = 4;
// At least this many candidates are re-ranked, however small k is.
inline constexpr int64_t kVectorRerankFloor = 200;
// The overlay may hold at most this share of the index's rows (and at
// least kVectorOverlayMinRows) before the index is built again.
inline constexpr int64_t kVectorOverlayShare = 16;  // one sixteenth
inline constexpr int64_t kVectorOverlayMinRows = 1024;

// The figures of one index.
struct VectorIndexStats {
  int64_t subjects = 0;   // subjects with at least one row
  int64_t rows = 0;       // rows held (built and overlay)
  int64_t codedRows = 0;  // rows with codes
  int64_t bytes = 0;      // memory the index holds
  int64_t columns = 0;    // dimension of the largest block
  int64_t keptColumns = 0;
  int64_t overlayRows = 0;
  int64_t builds = 0;     // full builds since the index was made
  int64_t seenSeq = 0;    // the last change number read
};

// One row of a subject as the exact comparison reads it.
struct StoredVectorRow {
  std::string subjectId{};
  std::string space{};
  std::string modelVersion{};
  std::string blob{};
  int64_t rowid = 0;
};

// A subject's exact match.
struct VectorHit {
  std::string subjectId{};
  std::string space{};
  std::string modelVersion{};
  double similarity = 0;
};

// The comparison of one subject: of its rows (in the search's row order)
// the first whose space and version equal the filter's non-blank ones;
// nullopt when there is none, when its blob is not float32-aligned or when
// its dimension differs from the unit query's. A zero vector has
// similarity 0; otherwise the sum of the products of the unit components
// in double precision, clamped to [-1, 1].
std::optional<VectorHit> exactSubjectHit(std::span<const StoredVectorRow> rows,
                                         std::string_view space, std::string_view modelVersion,
                                         std::span<const float> unitQuery);

class VectorIndex {
 public:
  // Borrows store, which must outlive the index.
  VectorIndex(Store& store, std::string subjectType, std::string model);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // The best k (1..500) hits for the unit query among the subjects in
  // candidates (all when empty), by similarity descending, then subject
  // id. Space and version blank mean any. Errors: read errors.
  base::Result<std::vector<VectorHit>> Search(const base::Context& ctx, std::string_view space,
                                              std::string_view modelVersion,
                                              std::span<const float> unitQuery,
                                              const std::set<std::string>& candidates, int64_t k);
  // Builds the index or brings it up to date. Errors: read errors.
  base::Error Warm(const base::Context& ctx);
  // The index's figures after it is built or brought up to date.
  base::Result<VectorIndexStats> Stats(const base::Context& ctx);
  // The next search builds the index again.
  void Invalidate();

  struct State;

 private:
  // A read transaction of the read pool and the current state in it.
  base::Result<std::pair<base::sqlite::Tx, std::shared_ptr<const State>>> readCurrent(
      const base::Context& ctx);
  // The current state, built or brought up to date in tx.
  base::Result<std::shared_ptr<const State>> current(const base::Context& ctx,
                                                     base::sqlite::Tx& tx);
  base::Result<std::shared_ptr<const State>> build(const base::Context& ctx, base::sqlite::Tx& tx);
  // state brought up to date from the change table; null when the
  // overlay would outgrow its share and the index is to be built again.
  base::Result<std::shared_ptr<const State>> catchUp(const base::Context& ctx,
                                                     base::sqlite::Tx& tx,
                                                     const std::shared_ptr<const State>& state);
  // The rows of the subjects with a blob, each subject's in the search's
  // row order, by subject id.
  base::Result<std::map<std::string, std::vector<StoredVectorRow>, std::less<>>> subjectRows(
      const base::Context& ctx, base::sqlite::Executor& db, const std::vector<std::string>& ids);

  Store& store_;
  const std::string subjectType_;
  const std::string model_;
  std::mutex mu_;                        // guards state_, stale_ and builds_
  std::shared_ptr<const State> state_;   // null until built
  bool stale_ = false;                   // build again at the next use
  int64_t builds_ = 0;
};

}  // namespace orvane::graph
