// The int8 codes of the nearest-neighbour index: unit vectors of one
// dimension quantised column by column (a scale per column, columns that
// are zero in every vector dropped), and the approximate dot product of a
// query with many codes, scanned with AVX2 where the processor has it and
// by a portable loop otherwise. The scores only choose candidates; the
// caller re-ranks them exactly.
//
// Thread safety: a CodeLayout and a CodeBlock are plain values; the scan
// functions only read them and may run on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvane::graph {

// How vectors of one dimension become codes: the kept columns, their
// scales, and the code stride (kept columns rounded up to 32 bytes, the
// padding zero).
struct CodeLayout {
  int32_t dim = 0;
  std::vector<uint32_t> columns{};  // kept columns, ascending
  std::vector<float> scales{};      // per kept column: code 127 is this value
  std::size_t stride = 0;

  // A layout from the largest absolute value of each column over the
  // vectors to be coded (maxAbs.size() is the dimension): columns at 0 are
  // dropped.
  static CodeLayout FromMaxAbs(const std::vector<float>& maxAbs);
  // Every column kept, each at scale 1/127 (any unit vector fits).
  static CodeLayout Full(int32_t dim);
};

// Writes the codes of a unit vector (layout.dim components) to out
// (layout.stride bytes): each kept component over its scale, rounded and
// clamped to [-127, 127]. A zero vector codes as zeros.
void encodeCodes(const CodeLayout& layout, std::span<const float> unit, int8_t* out);

// A query against a layout: the query's component times the column's
// scale as int16, at most maxWeight in magnitude, so that a score never
// leaves int32 (approximate dot = score / factor).
struct CodeQuery {
  std::vector<int16_t> weights{};  // layout.stride entries, padding zero
  double factor = 0;               // weights = round(q * scale * factor)
};
CodeQuery codeQueryFor(const CodeLayout& layout, std::span<const float> unitQuery);

// The approximate score of rows[i] (a row index into codes, stride bytes
// each) with the query, for i below n, into out[i].
void scoreCodeRows(const int8_t* codes, std::size_t stride, const uint32_t* rows, std::size_t n,
                   const int16_t* weights, int32_t* out);
// The same by the portable loop only (for tests of the AVX2 path).
void scoreCodeRowsPortable(const int8_t* codes, std::size_t stride, const uint32_t* rows,
                           std::size_t n, const int16_t* weights, int32_t* out);
// Whether scoreCodeRows uses AVX2 on this processor.
bool codeScanUsesAVX2();

// The best `capacity` of many (score, key) pairs: higher score first,
// lower key on equal scores, so that a merge of several lists keeps the
// same best ones as one list over everything.
class TopList {
 public:
  explicit TopList(std::size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }
  // The lowest score that a new pair must reach to be kept.
  bool full() const { return heap_.size() >= capacity_; }
  int32_t floor() const { return heap_.front().first; }
  void offer(int32_t score, uint32_t key);
  void merge(const TopList& other);
  // The pairs kept, best first.
  std::vector<std::pair<int32_t, uint32_t>> sorted() const;

 private:
  std::size_t capacity_;
  std::vector<std::pair<int32_t, uint32_t>> heap_;  // the worst kept pair at the front
};

}  // namespace orvane::graph
