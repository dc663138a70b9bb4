/*
 * Checks the int8 codes from layout to score, and the list that keeps the best scores. Vectors are
 * normalised, encoded under a layout, then scored by both the dispatching scan and the portable
 * loop, which must agree exactly. Fixed seeds make the random inputs repeat under the same
 * standard library.
 */
#include "graph/vectors/vector_codes.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::graph {
namespace {

// The input must have a nonzero component, as the length is a divisor.
std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += double{x} * double{x};
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

// The scan's score over the codes equals the portable loop's, and divided
// by the query's factor it stays close to the exact dot product, for
// dimensions whose kept columns do and do not fill the stride.
TEST(VectorCodesTest, ScoresMatchThePortableLoopAndApproximateTheDot) {
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 1);
  // The kept columns and strides are 3 in 32, 28 in 32, 86 in 96, 439 in 448 and 1756 in 1760.
  for (int dim : {3, 32, 100, 512, 2048}) {
    SCOPED_TRACE(dim);
    std::vector<std::vector<float>> vs;
    std::vector<float> maxAbs(dim, 0);
    for (int i = 0; i < 64; ++i) {
      std::vector<float> v(dim);
      // Every seventh column is zero in all vectors, so the layout must drop dim / 7 of them.
      for (int j = 0; j < dim; ++j) v[j] = j % 7 == 6 ? 0 : n(rng);
      vs.push_back(unit(v));
      for (int j = 0; j < dim; ++j) maxAbs[j] = std::max(maxAbs[j], std::fabs(vs.back()[j]));
    }
    const CodeLayout layout = CodeLayout::FromMaxAbs(maxAbs);
    EXPECT_EQ(layout.columns.size(), static_cast<std::size_t>(dim - dim / 7));
    EXPECT_EQ(layout.stride % 32, 0U);
    std::vector<int8_t> codes(vs.size() * layout.stride);
    for (std::size_t i = 0; i < vs.size(); ++i) {
      encodeCodes(layout, vs[i], codes.data() + i * layout.stride);
    }
    std::vector<float> q(dim);
    for (int j = 0; j < dim; ++j) q[j] = n(rng);
    q = unit(q);
    const CodeQuery cq = codeQueryFor(layout, q);
    std::vector<uint32_t> rows;
    // Taking every second row makes rows[i] differ from i, so a scan that ignored the row list
    // would fail.
    for (uint32_t i = 0; i < vs.size(); i += 2) rows.push_back(i);
    std::vector<int32_t> fast(rows.size());
    std::vector<int32_t> slow(rows.size());
    scoreCodeRows(codes.data(), layout.stride, rows.data(), rows.size(), cq.weights.data(),
                  fast.data());
    scoreCodeRowsPortable(codes.data(), layout.stride, rows.data(), rows.size(),
                          cq.weights.data(), slow.data());
    EXPECT_EQ(fast, slow);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      double dot = 0;
      for (int j = 0; j < dim; ++j) dot += double{q[j]} * double{vs[rows[i]][j]};
      // The query is nonzero in the dropped columns too, but the vectors are zero there, so the
      // exact dot product loses nothing.
      EXPECT_NEAR(fast[i] / cq.factor, dot, 0.02) << "row " << rows[i];
    }
  }
}

TEST(VectorCodesTest, ExtremeValuesStayInRange) {
  // Every code at +-127 and every weight at its bound: the sum fits int32.
  const CodeLayout layout = CodeLayout::Full(4096);
  // Encoded without normalising, so that each component of 1 reaches code 127 at scale 1/127.
  std::vector<float> ones(4096, 1.0F);
  std::vector<int8_t> codes(layout.stride);
  encodeCodes(layout, ones, codes.data());
  EXPECT_EQ(codes[0], 127);
  // Each query component is 1/64, so all weights reach the bound of 4128 and the sum is 4096 * 127
  // * 4128 = 2147352576.
  const CodeQuery cq = codeQueryFor(layout, unit(ones));
  const uint32_t row = 0;
  int32_t fast = 0;
  int32_t slow = 0;
  scoreCodeRows(codes.data(), layout.stride, &row, 1, cq.weights.data(), &fast);
  scoreCodeRowsPortable(codes.data(), layout.stride, &row, 1, cq.weights.data(), &slow);
  EXPECT_EQ(fast, slow);
  EXPECT_GT(fast, 0);
  EXPECT_NEAR(fast / cq.factor, 64.0, 0.5);  // 4096 codes of 1 times 1/64
}

TEST(VectorCodesTest, MergedTopListsKeepTheBestOfAll) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> score(0, 50);  // many ties
  TopList whole(20);
  // Each part sees 250 of the keys. A pair among the best 20 overall is also among the best 20 of
  // its part, so merging loses none.
  std::vector<TopList> parts(4, TopList(20));
  for (uint32_t key = 0; key < 1000; ++key) {
    const int32_t s = score(rng);
    whole.offer(s, key);
    parts[key % 4].offer(s, key);
  }
  TopList merged(20);
  for (const TopList& p : parts) merged.merge(p);
  EXPECT_EQ(merged.sorted(), whole.sorted());
  const auto best = whole.sorted();
  ASSERT_EQ(best.size(), 20U);
  // The comparison is strict, so a pair kept twice would fail as well.
  for (std::size_t i = 1; i < best.size(); ++i) {
    EXPECT_TRUE(best[i - 1].first > best[i].first ||
                (best[i - 1].first == best[i].first && best[i - 1].second < best[i].second));
  }
}

}  // namespace
}  // namespace orvane::graph
