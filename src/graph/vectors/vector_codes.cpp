// The codes and their scan. The AVX2 loop widens 16 codes at a time to
// int16 and multiplies them with the int16 weights in pairs (vpmaddwd),
// adding the int32 pairs; the weight bound keeps every sum inside int32.
#include "graph/vectors/vector_codes.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::graph {

namespace {

constexpr int32_t kCodeMax = 127;
constexpr std::size_t kStrideAlign = 32;
// The cap decides for strides up to 1024; from 1056 on the int32 limit in codeQueryFor is smaller
// (16012 there).
constexpr double kWeightCap = 16383;

// Rounds up to whole 32-byte steps: 86 columns take 96 bytes, 32 stay 32, and 0 stays 0.
std::size_t alignedStride(std::size_t columns) {
  return (columns + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
}

// A before b: higher score, then lower key.
bool better(const std::pair<int32_t, uint32_t>& a, const std::pair<int32_t, uint32_t>& b) {
  return a.first > b.first || (a.first == b.first && a.second < b.second);
}

// Needs a stride that is a multiple of 32, since each step reads 32 codes and 32 weights. The
// caller must have checked that the processor has AVX2.
__attribute__((target("avx2"))) void scoreCodeRowsAVX2(const int8_t* codes, std::size_t stride,
                                                       const uint32_t* rows, std::size_t n,
                                                       const int16_t* weights, int32_t* out) {
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < n; ++i) {
    const int8_t* c = codes + static_cast<std::size_t>(rows[i]) * stride;
    // The rows may lie anywhere in codes, so the row four places ahead is fetched into the cache
    // now; the test keeps the lookup inside rows.
    if (i + kAhead < n) {
      const char* next = reinterpret_cast<const char*>(codes) +
                         static_cast<std::size_t>(rows[i + kAhead]) * stride;
      for (std::size_t j = 0; j < stride; j += 64) _mm_prefetch(next + j, _MM_HINT_T0);
    }
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    for (std::size_t j = 0; j < stride; j += 32) {
      const __m256i x0 =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
      const __m256i x1 =
          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j + 16)));
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + j));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + j + 16));
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x0, w0));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x1, w1));
    }
    // Folds eight int32 lanes into one: the upper half is added to the lower, then 0x4e swaps the
    // 64-bit halves and 0xb1 the neighbours, leaving the total in lane 0.
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    out[i] = _mm_cvtsi128_si32(s);
  }
}

}  // namespace

// Kept columns are packed together, so position j of a code belongs to component columns[j] of the
// vector, not to component j. A column whose largest value is 0.254 gets scale 0.002.
CodeLayout CodeLayout::FromMaxAbs(const std::vector<float>& maxAbs) {
  CodeLayout l;
  l.dim = static_cast<int32_t>(maxAbs.size());
  for (std::size_t j = 0; j < maxAbs.size(); ++j) {
    if (!(maxAbs[j] > 0)) continue;
    l.columns.push_back(static_cast<uint32_t>(j));
    l.scales.push_back(maxAbs[j] / kCodeMax);
  }
  l.stride = alignedStride(l.columns.size());
  return l;
}

CodeLayout CodeLayout::Full(int32_t dim) {
  return FromMaxAbs(std::vector<float>(static_cast<std::size_t>(std::max(dim, 0)), 1.0F));
}

void encodeCodes(const CodeLayout& layout, std::span<const float> unit, int8_t* out) {
  // Clears the whole stride first, so that the padding after the last kept column is zero and an
  // empty vector yields a row of zeros.
  std::fill(out, out + layout.stride, int8_t{0});
  if (unit.empty()) return;
  for (std::size_t j = 0; j < layout.columns.size(); ++j) {
    // At scale 0.002 a component of 0.1 becomes code 50; one beyond the column's largest value
    // saturates at 127 rather than wrapping in int8.
    const double q = std::nearbyint(static_cast<double>(unit[layout.columns[j]]) / layout.scales[j]);
    out[j] = static_cast<int8_t>(std::clamp(q, double{-kCodeMax}, double{kCodeMax}));
  }
}

// Scales the query so that its largest weight reaches the bound, which uses as much of the int16
// range as the int32 sum allows.
CodeQuery codeQueryFor(const CodeLayout& layout, std::span<const float> unitQuery) {
  CodeQuery q;
  q.weights.assign(layout.stride, 0);
  double largest = 0;
  for (std::size_t j = 0; j < layout.columns.size(); ++j) {
    largest = std::max(largest, std::fabs(static_cast<double>(unitQuery[layout.columns[j]]) *
                                          layout.scales[j]));
  }
  // A query that is zero in every kept column keeps zero weights and factor 0, so its scores must
  // not be divided by the factor.
  if (!(largest > 0)) return q;
  // The worst sum is stride * 127 * bound. At stride 4096 the bound is 4128, and the sum
  // 2147352576 still fits below 2147483647.
  const double bound = std::min(
      kWeightCap, std::floor(static_cast<double>(std::numeric_limits<int32_t>::max()) /
                             (double{kCodeMax} * static_cast<double>(std::max<std::size_t>(
                                                     layout.stride, 1)))));
  q.factor = bound / largest;
  for (std::size_t j = 0; j < layout.columns.size(); ++j) {
    const double w =
        static_cast<double>(unitQuery[layout.columns[j]]) * layout.scales[j] * q.factor;
    q.weights[j] = static_cast<int16_t>(std::clamp(std::nearbyint(w), -bound, bound));
  }
  return q;
}

void scoreCodeRowsPortable(const int8_t* codes, std::size_t stride, const uint32_t* rows,
                           std::size_t n, const int16_t* weights, int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const int8_t* c = codes + static_cast<std::size_t>(rows[i]) * stride;
    int32_t sum = 0;
    for (std::size_t j = 0; j < stride; ++j) sum += int32_t{c[j]} * int32_t{weights[j]};
    out[i] = sum;
  }
}

bool codeScanUsesAVX2() { return __builtin_cpu_supports("avx2") != 0; }

void scoreCodeRows(const int8_t* codes, std::size_t stride, const uint32_t* rows, std::size_t n,
                   const int16_t* weights, int32_t* out) {
  // Any other stride would make the 32-code steps run past the end of a row, so it takes the
  // portable loop.
  if (codeScanUsesAVX2() && stride % 32 == 0) {
    scoreCodeRowsAVX2(codes, stride, rows, n, weights, out);
  } else {
    scoreCodeRowsPortable(codes, stride, rows, n, weights, out);
  }
}

// With better as the heap's ordering, the front is the pair that no kept pair is worse than, so
// one comparison decides whether a full list changes.
void TopList::offer(int32_t score, uint32_t key) {
  const std::pair<int32_t, uint32_t> p{score, key};
  // Without this, a list of capacity 0 would read the front of an empty heap below.
  if (capacity_ == 0) return;
  if (heap_.size() < capacity_) {
    heap_.push_back(p);
    std::push_heap(heap_.begin(), heap_.end(), better);
    return;
  }
  // With (5, 9) at the front of a full list, (5, 3) replaces it, while (5, 12) is dropped.
  if (!better(p, heap_.front())) return;
  // pop_heap moves the worst pair to the back, where it is overwritten, so the heap never grows
  // past its capacity.
  std::pop_heap(heap_.begin(), heap_.end(), better);
  heap_.back() = p;
  std::push_heap(heap_.begin(), heap_.end(), better);
}

void TopList::merge(const TopList& other) {
  for (const auto& p : other.heap_) offer(p.first, p.second);
}

// Sorts a copy, because the heap order must survive for later offers.
std::vector<std::pair<int32_t, uint32_t>> TopList::sorted() const {
  std::vector<std::pair<int32_t, uint32_t>> out = heap_;
  std::sort(out.begin(), out.end(), better);
  return out;
}

}  // namespace orvane::graph
