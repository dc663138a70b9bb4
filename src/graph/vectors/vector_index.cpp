// The nearest-neighbour index: its build from two reads of the model's
// rows, its catching up from the change table, and the search.
//
// Memory per row of dimension 512: 512 code bytes, 24 bytes of row figures,
// 4 of the code row's subject, and per subject its id (32 bytes for the
// catalogue's hexadecimal ids) with 8 bytes of offsets.
#include "graph/vectors/vector_index.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>
#include <utility>

#include "base/float32_blob.h"
#include "base/json.h"
#include "graph/evidence/feature_vectors.h"
#include "graph/store.h"
#include "graph/vectors/vector_codes.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

// Negative, so the dim > 0 tests leave such rows uncoded and no query's dimension can equal it,
// while the row still takes its place in the subject's row order.
constexpr int32_t kVectorMisaligned = -1;
// Stands for "no codes" because 0 is a real code row: the first one of each block.
constexpr uint32_t kVectorNoCode = UINT32_MAX;
constexpr std::size_t kVectorScanChunk = 512;
// Blocks with fewer code rows are scanned on the caller's thread alone.
constexpr std::size_t kVectorParallelRows = 16384;
// Filter selections kept per built index.
constexpr std::size_t kVectorSelectionsKept = 8;

// The search's row order, as the exact full scan orders its rows.
constexpr std::string_view kVectorRowOrder =
    " ORDER BY subject_id, created_at DESC, model_version DESC, id DESC";

// Rounds up to whole 64-bit words: 0 bits take 0 words, 64 take 1 and 65 take 2.
std::size_t bitWords(std::size_t bits) { return (bits + 63) / 64; }
// Bit i is in word i / 64 at position i % 64, so bit 70 is bit 6 of word 1. Neither helper checks
// the range; the vector must have been sized with bitWords for the number of bits in use.
bool testBit(const std::vector<uint64_t>& v, std::size_t i) { return (v[i >> 6] >> (i & 63)) & 1U; }
void setBit(std::vector<uint64_t>& v, std::size_t i) { v[i >> 6] |= uint64_t{1} << (i & 63); }

// One row of the built index.
struct RowMeta {
  int64_t rowid = 0;     // the row's rowid in feature_vectors
  uint32_t space = 0;    // into MainSegment::spaces
  uint32_t version = 0;  // into MainSegment::versions
  int32_t dim = 0;       // kVectorMisaligned for a blob whose length is not a multiple of 4
  // Keeps kVectorNoCode when the dimension is zero or misaligned, since such rows join no block.
  uint32_t code = kVectorNoCode;  // the row's code row in the block of its dimension
};

// The codes of the rows of one dimension.
struct Block {
  // Gives the scales the codes were made with; codes and query weights are comparable only when
  // both come from the same layout.
  CodeLayout layout;
  std::vector<int8_t> codes;       // layout.stride bytes per code row
  std::vector<uint32_t> subjects;  // the subject of each code row
};

// Per block, the code rows a filter selects (each subject's first row that
// passes it, when that row has codes).
using Selection = std::vector<std::vector<uint64_t>>;

// The built part of the index. States share it by pointer to const, so after the build nothing in
// it changes but the selections cache. Ids and rows are flat arrays cut by offsets: with ids
// "abcde", idEnds {2, 5} and rowStarts {0, 3, 4}, subject 0 is "ab" with rows 0 to 2 and subject 1
// is "cde" with row 3.
struct MainSegment {
  std::string ids;                  // the subject ids, ascending, end to end
  std::vector<uint32_t> idEnds;     // where subject i's id ends in ids
  // Holds one entry more than there are subjects, so that rowStarts[i + 1] is valid for the last
  // subject too.
  std::vector<uint32_t> rowStarts;  // subject i's rows: [rowStarts[i], rowStarts[i + 1])
  std::vector<RowMeta> rows;
  std::vector<std::string> spaces;
  std::vector<std::string> versions;
  std::vector<Block> blocks;

  // Mutable because searches reach the segment through a const pointer yet still have to fill the
  // cache.
  mutable std::mutex selectionsMu;
  // (space, version) -> selection; guarded by selectionsMu.
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const Selection>>
      selections;

  std::size_t subjects() const { return idEnds.size(); }
  std::string_view id(std::size_t i) const {
    const uint32_t begin = i == 0 ? 0 : idEnds[i - 1];
    return std::string_view(ids).substr(begin, idEnds[i] - begin);
  }
  // Binary search for the first id not less than subject, then a test for equality. It relies on
  // the build having appended the ids in ascending byte order, the order in which string_view
  // compares.
  std::optional<uint32_t> find(std::string_view subject) const {
    std::size_t lo = 0;
    std::size_t hi = subjects();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (id(mid) < subject) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < subjects() && id(lo) == subject) return static_cast<uint32_t>(lo);
    return std::nullopt;
  }
  // A linear search over the blocks, one per distinct dimension. Returns -1 when no built row has
  // that dimension, which callers must test before indexing unless they hold a coded row of it.
  int blockIndex(int32_t dim) const {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].layout.dim == dim) return static_cast<int>(b);
    }
    return -1;
  }
  std::shared_ptr<const Selection> selection(const std::string& space,
                                             const std::string& version) const;
  int64_t bytes() const;
};

// Walks each subject's rows in search order and marks the code row of the first that passes the
// filter. The lock is held throughout, so simultaneous searches with the same new filter compute
// it once. Hidden subjects are still marked here, since the selection outlives single states; the
// scan leaves them out.
std::shared_ptr<const Selection> MainSegment::selection(const std::string& space,
                                                        const std::string& version) const {
  std::lock_guard<std::mutex> lock(selectionsMu);
  if (auto it = selections.find({space, version}); it != selections.end()) return it->second;
  auto sel = std::make_shared<Selection>(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    (*sel)[b].assign(bitWords(blocks[b].subjects.size()), 0);
  }
  for (std::size_t i = 0; i < subjects(); ++i) {
    for (uint32_t r = rowStarts[i]; r < rowStarts[i + 1]; ++r) {
      const RowMeta& row = rows[r];
      if (!space.empty() && spaces[row.space] != space) continue;
      if (!version.empty() && versions[row.version] != version) continue;
      // A first passing row without codes marks nothing, and the break below still ends the
      // subject: an older row must not stand in for it. This agrees with exactSubjectHit, which
      // gives no hit when the first passing row does not fit the query.
      if (row.code != kVectorNoCode) setBit((*sel)[blockIndex(row.dim)], row.code);
      break;
    }
  }
  // The whole cache is dropped at the limit instead of tracking use. Searches still scanning with
  // a dropped selection keep it alive through their own shared_ptr.
  if (selections.size() >= kVectorSelectionsKept) selections.clear();
  selections.emplace(std::make_pair(space, version), sel);
  return sel;
}

// Counts capacities rather than sizes, to report what the containers hold. The selections need the
// lock because a search may be adding one meanwhile.
int64_t MainSegment::bytes() const {
  std::size_t n = sizeof(*this) + ids.capacity() + idEnds.capacity() * sizeof(uint32_t) +
                  rowStarts.capacity() * sizeof(uint32_t) + rows.capacity() * sizeof(RowMeta);
  for (const std::string& s : spaces) n += sizeof(s) + s.capacity();
  for (const std::string& s : versions) n += sizeof(s) + s.capacity();
  for (const Block& b : blocks) {
    n += sizeof(b) + b.codes.capacity() + b.subjects.capacity() * sizeof(uint32_t) +
         b.layout.columns.capacity() * sizeof(uint32_t) + b.layout.scales.capacity() * sizeof(float);
  }
  std::lock_guard<std::mutex> lock(selectionsMu);
  for (const auto& [key, sel] : selections) {
    for (const auto& v : *sel) n += v.capacity() * sizeof(uint64_t);
  }
  return static_cast<int64_t>(n);
}

// A changed subject's row, coded in the layout of its dimension.
struct OverlayRow {
  int64_t rowid = 0;
  std::string space;
  std::string modelVersion;
  int32_t dim = 0;
  std::vector<int8_t> codes;  // empty unless dim > 0
};

// The subjects changed since the build, each with its rows as they are now
// (none: deleted), and the layouts of dimensions the build has no block of.
struct Overlay {
  // An entry with no rows must stay: it records that the subject was deleted, and replaces what an
  // earlier overlay held for it.
  std::map<std::string, std::vector<OverlayRow>, std::less<>> subjects;
  std::map<int32_t, CodeLayout> layouts;
  // The sum of the row counts of all entries, kept up to date by catchUp for its size limit.
  int64_t rows = 0;
};

// The built block's layout comes first, so overlay rows of that dimension get scores on the same
// scale as the built rows they compete with in one top list. Returns null when neither side knows
// the dimension.
const CodeLayout* overlayLayout(const MainSegment& main, const Overlay& overlay, int32_t dim) {
  if (const int b = main.blockIndex(dim); b >= 0) return &main.blocks[b].layout;
  if (auto it = overlay.layouts.find(dim); it != overlay.layouts.end()) return &it->second;
  return nullptr;
}

// A blob of 2048 bytes has dimension 512, an empty one 0, and one of 2050 bytes is
// kVectorMisaligned.
int32_t blobDim(int64_t length) {
  return length % 4 == 0 ? static_cast<int32_t>(length / 4) : kVectorMisaligned;
}

// The rows of the subjects in ?3 (a JSON array), each subject one seek by
// (subject_type, subject_id): the cross join keeps json_each the outer
// loop, and the unary plus keeps the model's index, whose subject column
// comes after the version, out of it.
constexpr std::string_view kSubjectRowsSQL =
    "SELECT f.subject_id, f.space, f.model_version, f.vector_blob, f.created_at, f.id, f.rowid "
    "FROM json_each(?3) AS j CROSS JOIN feature_vectors AS f "
    "WHERE f.subject_type = ?1 AND f.subject_id = j.value AND +f.model = ?2 "
    "AND f.vector_blob IS NOT NULL";

// The rows of the rowids in ?1 (a JSON array), each one seek.
constexpr std::string_view kRerankRowsSQL =
    "SELECT f.rowid, f.subject_id, f.space, f.model_version, f.vector_blob "
    "FROM json_each(?1) AS j CROSS JOIN feature_vectors AS f WHERE f.rowid = j.value";

}  // namespace

// One immutable view of the index. Catching up copies this struct and swaps in a new overlay and
// hidden set while sharing main, so a search still holding the older state is undisturbed.
struct VectorIndex::State {
  std::shared_ptr<const MainSegment> main;
  std::shared_ptr<const Overlay> overlay;
  // The built subjects the overlay replaces (a bit per subject of main).
  std::shared_ptr<const std::vector<uint64_t>> hidden;
  // Lets a search skip the per-row hidden test; it stays false while the overlay holds only
  // subjects the build did not have.
  bool anyHidden = false;
  int64_t seenSeq = 0;
};

std::optional<VectorHit> exactSubjectHit(std::span<const StoredVectorRow> rows,
                                         std::string_view space, std::string_view modelVersion,
                                         std::span<const float> unitQuery) {
  for (const StoredVectorRow& r : rows) {
    if (!space.empty() && r.space != space) continue;
    if (!modelVersion.empty() && r.modelVersion != modelVersion) continue;
    auto v = base::DecodeFloat32Vector(r.blob);
    // The first passing row decides: when it is misaligned or of another dimension the subject has
    // no hit, and its later rows are not tried.
    if (!v || v->size() != unitQuery.size()) return std::nullopt;
    VectorHit h{r.subjectId, r.space, r.modelVersion, 0};
    const std::vector<float> unit = normalizeVector(*v);
    // normalizeVector gives an empty result for a vector it cannot scale to unit length, and the
    // similarity then stays 0.
    if (!unit.empty()) {
      double sum = 0;
      for (std::size_t i = 0; i < unit.size(); ++i) {
        sum += static_cast<double>(unitQuery[i]) * static_cast<double>(unit[i]);
      }
      // Rounding can carry the sum of two unit vectors' products just past 1 or -1.
      h.similarity = std::clamp(sum, -1.0, 1.0);
    }
    return h;
  }
  return std::nullopt;
}

VectorIndex::VectorIndex(Store& store, std::string subjectType, std::string model)
    : store_(store), subjectType_(std::move(subjectType)), model_(std::move(model)) {}

VectorIndex::~VectorIndex() = default;

// Only sets the flag, so searches under way keep their state. The flag is cleared once a build has
// succeeded; if that build fails, the next use tries again.
void VectorIndex::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  stale_ = true;
}

base::Result<std::map<std::string, std::vector<StoredVectorRow>, std::less<>>>
VectorIndex::subjectRows(const base::Context& ctx, sql::Executor& db,
                         const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<StoredVectorRow>, std::less<>> out;
  if (ids.empty()) return out;
  // Sorted here rather than by the statement, whose sort would copy every
  // blob: each subject's rows by created_at, model_version and id, all
  // descending.
  struct Keyed {
    StoredVectorRow row;
    std::string createdAt;
    std::string id;
  };
  // Keyed by subject so that each sort below compares only the rows of one subject. Subjects
  // without rows get no entry, which catchUp reads as deleted.
  std::map<std::string, std::vector<Keyed>, std::less<>> keyed;
  Error err = db.Query(ctx, kSubjectRowsSQL, {subjectType_, model_, base::ToJSON(ids)},
                       [&](const sql::Row& r) {
                         Keyed k{{r.Text(0), r.Text(1), r.Text(2), r.BlobBytes(3), r.Int(6)},
                                 r.Text(4),
                                 r.Text(5)};
                         keyed[k.row.subjectId].push_back(std::move(k));
                         return Error();
                       });
  if (err) return err;
  for (auto& [subject, rows] : keyed) {
    std::sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
      // Swapping a and b in the ties makes all three keys descending. The order must match
      // kVectorRowOrder, or a changed subject could be represented by a different row than after a
      // build.
      return std::tie(b.createdAt, b.row.modelVersion, b.id) <
             std::tie(a.createdAt, a.row.modelVersion, a.id);
    });
    std::vector<StoredVectorRow>& kept = out[subject];
    for (Keyed& k : rows) kept.push_back(std::move(k.row));
  }
  return out;
}

// Reads the ids and row figures first, then the blobs twice, all in the one transaction tx, so
// that the three reads see the same rows. The result has an empty overlay and nothing hidden. On a
// read error the half-built state is dropped and the caller's state is left alone.
base::Result<std::shared_ptr<const VectorIndex::State>> VectorIndex::build(const base::Context& ctx,
                                                                           sql::Tx& tx) {
  LongReadScope longRead = store_.BeginLongRead();
  auto state = std::make_shared<State>();
  // The highest change number visible to this transaction; later catching up starts just above it.
  // An empty change table gives 0.
  Error err = tx.QueryRow(ctx, "SELECT COALESCE(MAX(seq), 0) FROM orvane_feature_vector_changes",
                          {}, [&](const sql::Row& r) {
                            state->seenSeq = r.Int(0);
                            return Error();
                          });
  if (err) return err;

  // The rows in the search's order, without their blobs.
  auto main = std::make_shared<MainSegment>();
  std::map<std::string, uint32_t, std::less<>> spaceIds;
  std::map<std::string, uint32_t, std::less<>> versionIds;
  // Replaces a repeated name by its position in names: the first distinct name gets 0, the next 1,
  // and a name seen before gets its old number. Rows then carry four bytes instead of a string.
  auto intern = [](std::map<std::string, uint32_t, std::less<>>& ids,
                   std::vector<std::string>& names, std::string_view name) {
    auto it = ids.find(name);
    if (it != ids.end()) return it->second;
    const auto id = static_cast<uint32_t>(names.size());
    names.emplace_back(name);
    ids.emplace(std::string(name), id);
    return id;
  };
  std::vector<std::pair<int64_t, uint32_t>> byRowid;  // coded rows: rowid -> row
  std::vector<uint32_t> rowSubject;
  err = tx.Query(ctx,
                 "SELECT rowid, subject_id, space, model_version, length(vector_blob) "
                 "FROM feature_vectors WHERE subject_type = ? AND model = ? "
                 "AND vector_blob IS NOT NULL" +
                     std::string(kVectorRowOrder),
                 {subjectType_, model_}, [&](const sql::Row& r) {
                   const std::string_view subject = r.TextView(1);
                   // Rows arrive grouped by subject, so a differing id means a new subject begins.
                   // The empty test keeps id() from being asked for a subject before the first.
                   if (main->idEnds.empty() || main->id(main->subjects() - 1) != subject) {
                     main->ids.append(subject);
                     main->idEnds.push_back(static_cast<uint32_t>(main->ids.size()));
                     main->rowStarts.push_back(static_cast<uint32_t>(main->rows.size()));
                   }
                   RowMeta row;
                   row.rowid = r.Int(0);
                   row.space = intern(spaceIds, main->spaces, r.TextView(2));
                   row.version = intern(versionIds, main->versions, r.TextView(3));
                   row.dim = blobDim(r.Int(4));
                   if (row.dim > 0) {
                     byRowid.emplace_back(r.Int(0), static_cast<uint32_t>(main->rows.size()));
                   }
                   main->rows.push_back(row);
                   rowSubject.push_back(static_cast<uint32_t>(main->subjects() - 1));
                   return Error();
                 });
  if (err) return err;
  // Closes the last subject's range. With no rows at all this leaves rowStarts as {0} and
  // subjects() at 0.
  main->rowStarts.push_back(static_cast<uint32_t>(main->rows.size()));
  // The rows came in the search's order, but eachUnit finds them by binary search on rowid.
  std::sort(byRowid.begin(), byRowid.end());

  // One block per dimension, its code rows in the rows' order.
  for (RowMeta& row : main->rows) {
    if (row.dim <= 0) continue;
    int b = main->blockIndex(row.dim);
    if (b < 0) {
      b = static_cast<int>(main->blocks.size());
      main->blocks.emplace_back();
      main->blocks.back().layout.dim = row.dim;
    }
    Block& block = main->blocks[b];
    // The next free code row of the block. Since rows are visited in order, code rows of a block
    // ascend with their subjects.
    row.code = static_cast<uint32_t>(block.subjects.size());
    // The address difference is the row's index in main->rows, which is also its index in
    // rowSubject; main->rows must not grow during this loop.
    block.subjects.push_back(rowSubject[&row - main->rows.data()]);
  }
  rowSubject = {};
  for (Block& b : main->blocks) b.subjects.shrink_to_fit();

  // Every coded row's unit vector, twice: for the scales, then the codes.
  auto eachUnit = [&](const std::function<void(const RowMeta&, const std::vector<float>&)>& fn) {
    return tx.Query(
        ctx,
        "SELECT rowid, vector_blob FROM feature_vectors NOT INDEXED "
        "WHERE subject_type = ? AND model = ? AND vector_blob IS NOT NULL",
        {subjectType_, model_}, [&](const sql::Row& r) {
          const int64_t rowid = r.Int(0);
          auto it = std::lower_bound(byRowid.begin(), byRowid.end(),
                                     std::make_pair(rowid, uint32_t{0}));
          if (it == byRowid.end() || it->first != rowid) return Error();
          const RowMeta& row = main->rows[it->second];
          auto v = base::DecodeFloat32Vector(r.BlobBytes(1));
          if (!v || static_cast<int32_t>(v->size()) != row.dim) return Error();
          fn(row, normalizeVector(*v));
          return Error();
        });
  };
  std::vector<std::vector<float>> maxAbs(main->blocks.size());
  for (std::size_t b = 0; b < main->blocks.size(); ++b) {
    maxAbs[b].assign(static_cast<std::size_t>(main->blocks[b].layout.dim), 0.0F);
  }
  err = eachUnit([&](const RowMeta& row, const std::vector<float>& unit) {
    std::vector<float>& m = maxAbs[main->blockIndex(row.dim)];
    // Collects the largest magnitude of each column: components 0.2 and -0.5 in one column give
    // 0.5. An empty unit vector adds nothing.
    for (std::size_t j = 0; j < unit.size(); ++j) m[j] = std::max(m[j], std::fabs(unit[j]));
  });
  if (err) return err;
  for (std::size_t b = 0; b < main->blocks.size(); ++b) {
    Block& block = main->blocks[b];
    block.layout = CodeLayout::FromMaxAbs(maxAbs[b]);
    // Possible only now, because the stride comes from the finished layout. Zero filling gives
    // every code row defined contents before the second pass writes it.
    block.codes.assign(block.subjects.size() * block.layout.stride, 0);
  }
  maxAbs = {};
  err = eachUnit([&](const RowMeta& row, const std::vector<float>& unit) {
    Block& block = main->blocks[main->blockIndex(row.dim)];
    // Code row c starts at byte c * stride, so with a stride of 512 code row 3 starts at byte
    // 1536.
    encodeCodes(block.layout, unit, block.codes.data() + std::size_t{row.code} * block.layout.stride);
  });
  if (err) return err;

  state->hidden = std::make_shared<const std::vector<uint64_t>>(bitWords(main->subjects()), 0);
  state->overlay = std::make_shared<const Overlay>();
  state->main = std::move(main);
  return std::shared_ptr<const State>(std::move(state));
}

// Returns the same state when nothing is new, a copy with a higher seenSeq when only other types
// or models changed, and null when a rebuild is due. Otherwise it copies the overlay and hidden
// set, replaces each changed subject whole, and leaves the given state untouched for searches
// still using it.
base::Result<std::shared_ptr<const VectorIndex::State>> VectorIndex::catchUp(
    const base::Context& ctx, sql::Tx& tx, const std::shared_ptr<const State>& state) {
  int64_t last = state->seenSeq;
  std::set<std::string> changed;
  Error err = tx.Query(ctx,
                       "SELECT subject_type, model, subject_id, seq FROM "
                       "orvane_feature_vector_changes WHERE seq > ? ORDER BY seq",
                       {state->seenSeq}, [&](const sql::Row& r) {
                         // Taken from every row, before the type and model test, so that changes
                         // of other models are not read again next time. The ascending order makes
                         // the final value the highest.
                         last = r.Int(3);
                         if (r.TextView(0) == subjectType_ && r.TextView(1) == model_) {
                           changed.insert(r.Text(2));
                         }
                         return Error();
                       });
  if (err) return err;
  if (last == state->seenSeq) return state;
  auto next = std::make_shared<State>(*state);
  next->seenSeq = last;
  if (changed.empty()) return std::shared_ptr<const State>(std::move(next));

  const MainSegment& main = *state->main;
  // With 160000 built rows the limit is 10000; below 16384 built rows the minimum of 1024 applies.
  const int64_t limit = std::max<int64_t>(kVectorOverlayMinRows,
                                          static_cast<int64_t>(main.rows.size()) / kVectorOverlayShare);
  // Tested before any blob is read, with each changed subject counted as one row. Null here is not
  // an error: current() answers it with a build.
  if (state->overlay->rows + static_cast<int64_t>(changed.size()) > limit) return nullptr;

  auto rows = subjectRows(ctx, tx, std::vector<std::string>(changed.begin(), changed.end()));
  if (!rows) return rows.error();
  auto overlay = std::make_shared<Overlay>(*state->overlay);
  auto hidden = std::make_shared<std::vector<uint64_t>>(*state->hidden);
  for (const std::string& subject : changed) {
    // A subject unknown to the build has no bit to set and lives in the overlay alone. Bits are
    // never cleared here, since the built rows of a changed subject stay out of date until the
    // next build.
    if (auto i = main.find(subject)) setBit(*hidden, *i);
    std::vector<OverlayRow> coded;
    if (auto it = rows->find(subject); it != rows->end()) {
      for (const StoredVectorRow& r : it->second) {
        OverlayRow o{r.rowid, r.space, r.modelVersion,
                     blobDim(static_cast<int64_t>(r.blob.size())), {}};
        if (o.dim > 0) {
          const CodeLayout* layout = overlayLayout(main, *overlay, o.dim);
          if (layout == nullptr) {
            // The map's nodes do not move, so the pointer stays good while further layouts are
            // added. Later rows of this dimension find this layout and share it.
            layout = &overlay->layouts.emplace(o.dim, CodeLayout::Full(o.dim)).first->second;
          }
          auto v = base::DecodeFloat32Vector(r.blob);
          o.codes.resize(layout->stride);
          encodeCodes(*layout, normalizeVector(*v), o.codes.data());
        }
        coded.push_back(std::move(o));
      }
    }
    auto& slot = overlay->subjects[subject];
    // Adds only the difference to what the overlay already held: a subject going from 3 overlay
    // rows to 2 lowers the count by 1, and a deleted one takes all of its rows off.
    overlay->rows += static_cast<int64_t>(coded.size()) - static_cast<int64_t>(slot.size());
    slot = std::move(coded);
  }
  next->overlay = std::move(overlay);
  next->hidden = std::move(hidden);
  next->anyHidden = std::any_of(next->hidden->begin(), next->hidden->end(),
                                [](uint64_t w) { return w != 0; });
  return std::shared_ptr<const State>(std::move(next));
}

// Holds mu_ through catching up or building, so that simultaneous callers wait for one result
// rather than each building their own. A read error leaves state_ as it was.
base::Result<std::shared_ptr<const VectorIndex::State>> VectorIndex::current(
    const base::Context& ctx, sql::Tx& tx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ && !stale_) {
    auto next = catchUp(ctx, tx, state_);
    if (!next) return next.error();
    if (*next) {
      state_ = std::move(*next);
      return state_;
    }
  }
  // Reached when there is no state yet, when Invalidate was called, or when catchUp returned null.
  auto built = build(ctx, tx);
  if (!built) return built.error();
  state_ = std::move(*built);
  stale_ = false;
  ++builds_;
  return state_;
}

// Hands the transaction back with the state so that the caller's later reads of the rows run in
// the same one that brought the state up to date.
base::Result<std::pair<sql::Tx, std::shared_ptr<const VectorIndex::State>>>
VectorIndex::readCurrent(const base::Context& ctx) {
  auto tx = store_.readDB().Begin(ctx);
  if (!tx) return tx.error();
  auto state = current(ctx, *tx);
  if (!state) return state.error();
  return std::make_pair(std::move(*tx), std::move(*state));
}

// Scans the built codes, then the overlay, into one top list, and re-reads the winners' blobs for
// exact similarities. Code scores only choose the pool; the order and the similarities returned
// come from the stored vectors.
base::Result<std::vector<VectorHit>> VectorIndex::Search(const base::Context& ctx,
                                                         std::string_view space,
                                                         std::string_view modelVersion,
                                                         std::span<const float> unitQuery,
                                                         const std::set<std::string>& candidates,
                                                         int64_t k) {
  auto read = readCurrent(ctx);
  if (!read) return read.error();
  sql::Tx& tx = read->first;
  // read keeps the state alive to the end of the search; main, overlay, hidden and the string
  // views taken below all point into it.
  const State& state = *read->second;
  const MainSegment& main = *state.main;
  const Overlay& overlay = *state.overlay;
  const std::vector<uint64_t>& hidden = *state.hidden;
  const auto dim = static_cast<int32_t>(unitQuery.size());
  // The surplus over k gives a good match that scored a little low in the codes a chance to be
  // re-ranked: k = 10 gives a pool of 200, k = 500 one of 2000.
  const std::size_t pool = static_cast<std::size_t>(std::max<int64_t>(4 * k, kVectorRerankFloor));
  const bool restricted = !candidates.empty();
  const std::string spaceFilter(space);
  const std::string versionFilter(modelVersion);

  std::vector<uint64_t> mainCandidates;
  if (restricted) {
    mainCandidates.assign(bitWords(main.subjects()), 0);
    for (const std::string& id : candidates) {
      // Candidates unknown to the build are passed over here; if they were added since, the
      // overlay loop checks them by id.
      if (auto i = main.find(id)) setBit(mainCandidates, *i);
    }
  }

  TopList top(pool);
  std::optional<CodeQuery> mainQuery;
  if (const int b = main.blockIndex(dim); b >= 0) {
    const Block& block = main.blocks[b];
    mainQuery = codeQueryFor(block.layout, unitQuery);
    const std::shared_ptr<const Selection> selection = main.selection(spaceFilter, versionFilter);
    const std::vector<uint64_t>& selected = (*selection)[b];
    const bool plain = !restricted && !state.anyHidden;
    // Scans code rows [begin, end) in chunks: first gathers the rows that pass, then scores them
    // together. It writes only to its own buffers and list, so several threads can run it at once
    // over the shared, unchanging data.
    auto scan = [&](std::size_t begin, std::size_t end, TopList& list) {
      std::vector<uint32_t> rows;
      rows.reserve(kVectorScanChunk);
      std::vector<int32_t> scores(kVectorScanChunk);
      for (std::size_t c = begin; c < end; c += kVectorScanChunk) {
        const std::size_t e = std::min(end, c + kVectorScanChunk);
        rows.clear();
        for (std::size_t r = c; r < e; ++r) {
          // Whole words of selected rows when nothing else narrows.
          if (plain && (r & 63) == 0 && r + 64 <= e && selected[r >> 6] == ~uint64_t{0}) {
            for (std::size_t i = 0; i < 64; ++i) rows.push_back(static_cast<uint32_t>(r + i));
            // With the loop's own increment this moves on by 64. A thread's range may start in the
            // middle of a word, hence the alignment test above.
            r += 63;
            continue;
          }
          if (!testBit(selected, r)) continue;
          const uint32_t subject = block.subjects[r];
          if (testBit(hidden, subject)) continue;
          if (restricted && !testBit(mainCandidates, subject)) continue;
          rows.push_back(static_cast<uint32_t>(r));
        }
        scoreCodeRows(block.codes.data(), block.layout.stride, rows.data(), rows.size(),
                      mainQuery->weights.data(), scores.data());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // A cheap rejection before the offer. Scores equal to the floor still go through,
          // leaving ties to the list.
          if (list.full() && scores[i] < list.floor()) continue;
          // The key is the subject's index in main, and scores[i] belongs to rows[i], not to code
          // row i.
          list.offer(scores[i], block.subjects[rows[i]]);
        }
      }
    };
    const std::size_t n = block.subjects.size();
    const std::size_t threads = n >= kVectorParallelRows ? kVectorScanThreads : 1;
    std::vector<TopList> lists(threads, TopList(pool));
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      // The ranges meet without gap or overlap: 20001 rows over 4 threads split at 5000, 10000 and
      // 15000. Each helper gets its own copy of scan, but that copy refers to locals here, so all
      // helpers must be joined before this block ends.
      helpers.emplace_back(scan, n * t / threads, n * (t + 1) / threads, std::ref(lists[t]));
    }
    scan(0, n / threads, lists[0]);
    for (std::thread& h : helpers) h.join();
    for (const TopList& l : lists) top.merge(l);
  }

  // The changed subjects: each one's first row that passes the filter.
  // The changed subjects scanned: their ids and the rowids of their rows.
  std::vector<std::pair<const std::string*, int64_t>> overlayPicks;
  if (const CodeLayout* layout = overlayLayout(main, overlay, dim)) {
    // When a block exists, the overlay rows were coded in its layout, so its query weights fit
    // them and are used again.
    const CodeQuery query =
        main.blockIndex(dim) >= 0 ? *mainQuery : codeQueryFor(*layout, unitQuery);
    for (const auto& [id, rows] : overlay.subjects) {
      if (restricted && !candidates.contains(id)) continue;
      for (const OverlayRow& r : rows) {
        if (!spaceFilter.empty() && r.space != spaceFilter) continue;
        if (!versionFilter.empty() && r.modelVersion != versionFilter) continue;
        if (r.dim == dim) {
          const uint32_t zero = 0;
          int32_t score = 0;
          scoreCodeRows(r.codes.data(), layout->stride, &zero, 1, query.weights.data(), &score);
          // Keys from main.subjects() upward stand for overlay picks: with 1000 built subjects,
          // the third pick has key 1002. The key must be formed before the pick is appended.
          top.offer(score, static_cast<uint32_t>(main.subjects() + overlayPicks.size()));
          overlayPicks.emplace_back(&id, r.rowid);
        }
        // Ends the subject at its first passing row even when that row has another dimension, as
        // the built selection does.
        break;
      }
    }
  }

  // The candidates' rows (each subject's row the filter picked, which the
  // catching up above keeps as this transaction sees it), by rowid.
  std::map<int64_t, std::string_view> picked;
  // Turns keys back into rowids. For a built subject the filter is applied again, because the key
  // names the subject and not the row; the same first passing row is found as in the selection.
  for (const auto& [score, key] : top.sorted()) {
    if (key >= main.subjects()) {
      const auto& [id, rowid] = overlayPicks[key - main.subjects()];
      picked.emplace(rowid, *id);
      continue;
    }
    for (uint32_t r = main.rowStarts[key]; r < main.rowStarts[key + 1]; ++r) {
      const RowMeta& row = main.rows[r];
      if (!spaceFilter.empty() && main.spaces[row.space] != spaceFilter) continue;
      if (!versionFilter.empty() && main.versions[row.version] != versionFilter) continue;
      picked.emplace(row.rowid, main.id(key));
      break;
    }
  }
  std::vector<int64_t> rowids;
  for (const auto& [rowid, subject] : picked) rowids.push_back(rowid);
  std::vector<VectorHit> hits;
  Error err = tx.Query(ctx, kRerankRowsSQL, {base::ToJSON(rowids)}, [&](const sql::Row& r) {
    auto it = picked.find(r.Int(0));
    // Takes a row only if it still belongs to the subject it was picked for.
    if (it == picked.end() || r.TextView(1) != it->second) return Error();
    const StoredVectorRow row{r.Text(1), r.Text(2), r.Text(3), r.BlobBytes(4), r.Int(0)};
    // The filters are blank because the row was already chosen by them; a row that does not decode
    // to the query's dimension is left out.
    if (auto h = exactSubjectHit(std::span(&row, 1), "", "", unitQuery)) {
      hits.push_back(std::move(*h));
    }
    return Error();
  });
  if (err) return err;
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    // Ties go to the smaller id, so equal similarities come out in a fixed order whatever order
    // the rows were read in.
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.subjectId < b.subjectId;
  });
  // Cuts only when there are more than k, as resize would otherwise pad the result with empty
  // hits.
  if (hits.size() > static_cast<std::size_t>(k)) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

Error VectorIndex::Warm(const base::Context& ctx) {
  auto read = readCurrent(ctx);
  return read ? Error() : read.error();
}

// Subjects and rows are the built ones less the hidden ones plus the overlay's. With 100 built
// subjects, 5 of them changed, 1 of those deleted, and 2 new ones, the count is 100 - 5 + 6 = 101.
base::Result<VectorIndexStats> VectorIndex::Stats(const base::Context& ctx) {
  auto read = readCurrent(ctx);
  if (!read) return read.error();
  const State& state = *read->second;
  const MainSegment& main = *state.main;
  VectorIndexStats s;
  int64_t overlayBytes = 0;
  for (const auto& [id, rows] : state.overlay->subjects) {
    overlayBytes += static_cast<int64_t>(sizeof(id) + id.capacity() + 64);
    for (const OverlayRow& r : rows) {
      overlayBytes += static_cast<int64_t>(sizeof(r) + r.codes.capacity() + r.space.capacity() +
                                           r.modelVersion.capacity());
    }
  }
  int64_t hiddenSubjects = 0;
  int64_t hiddenRows = 0;
  for (std::size_t i = 0; i < main.subjects(); ++i) {
    if (!testBit(*state.hidden, i)) continue;
    ++hiddenSubjects;
    hiddenRows += main.rowStarts[i + 1] - main.rowStarts[i];
  }
  int64_t overlaySubjects = 0;
  // Deleted subjects have an entry without rows and are not counted.
  for (const auto& [id, rows] : state.overlay->subjects) overlaySubjects += rows.empty() ? 0 : 1;
  s.subjects = static_cast<int64_t>(main.subjects()) - hiddenSubjects + overlaySubjects;
  s.rows = static_cast<int64_t>(main.rows.size()) - hiddenRows + state.overlay->rows;
  for (const Block& b : main.blocks) {
    s.codedRows += static_cast<int64_t>(b.subjects.size());
    // The column figures describe the block of the largest dimension alone; they stay 0 when
    // nothing built has codes.
    if (b.layout.dim > s.columns) {
      s.columns = b.layout.dim;
      s.keptColumns = static_cast<int64_t>(b.layout.columns.size());
    }
  }
  s.bytes = main.bytes() + overlayBytes +
            static_cast<int64_t>(state.hidden->capacity() * sizeof(uint64_t));
  s.overlayRows = state.overlay->rows;
  s.seenSeq = state.seenSeq;
  // readCurrent has released mu_ by now, so it can be taken here; builds_ may already include a
  // build finished since this state was obtained.
  std::lock_guard<std::mutex> lock(mu_);
  s.builds = builds_;
  return s;
}

}  // namespace orvane::graph
