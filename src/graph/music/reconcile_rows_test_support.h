// Texts for reconciliation rows built by hand in tests. Rows view their
// texts; these helpers copy a text once into a store that lives as long as
// the test program, so that rows built from temporaries may be copied and
// returned freely.
#pragma once

#include <initializer_list>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/music/reconcile_inputs.h"

namespace orvane::graph {

namespace rows_test_detail {

struct TestTexts {
  std::mutex mu;
  MusicReconcileTextStore store;
  std::set<std::string_view, std::less<>> seen;  // views into store

  static TestTexts& get() {
    static TestTexts texts;
    return texts;
  }
};

}  // namespace rows_test_detail

// A copy of text that outlives every row of the test.
inline std::string_view musicTestText(std::string_view text) {
  auto& t = rows_test_detail::TestTexts::get();
  std::lock_guard<std::mutex> lock(t.mu);
  if (auto it = t.seen.find(text); it != t.seen.end()) return *it;
  const std::string_view copy = t.store.text(text);
  t.seen.insert(copy);
  return copy;
}

// A list of copies of the identifiers that outlives every row of the test.
inline MusicReconcileTrack::Ids musicTestIds(std::span<const std::string_view> ids) {
  std::vector<std::string_view> kept;
  for (std::string_view id : ids) kept.push_back(musicTestText(id));
  auto& t = rows_test_detail::TestTexts::get();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.store.views(kept);
}

inline MusicReconcileTrack::Ids musicTestIds(std::initializer_list<std::string_view> ids) {
  return musicTestIds(std::span<const std::string_view>(ids.begin(), ids.size()));
}

inline MusicReconcileTrack::Ids musicTestIds(const std::vector<std::string>& ids) {
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  return musicTestIds(std::span<const std::string_view>(views));
}

// The texts of a list, for comparisons.
inline std::vector<std::string> musicTestStrings(MusicReconcileTrack::Ids ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace orvane::graph
