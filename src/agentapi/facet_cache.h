// Facet counts kept while the catalogue's write generation stands, so that
// repeated facet_browse calls over an unchanged catalogue skip the grouped
// count. One cache serves the services of a server (a Service is made per
// request and borrows it).
//
// Thread safety: every method is safe from any thread (guarded by mu_).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentapi/records.h"

namespace orvane::agentapi {

class FacetCache {
 public:
  // More keys than this and the kept counts are forgotten.
  static constexpr std::size_t kMaxKeys = 256;

  // The buckets kept for key when they were counted at generation.
  std::optional<std::vector<FacetBucket>> Get(const std::string& key, uint64_t generation);
  // Keeps buckets for key, counted at generation (read before counting, so
  // that a write during the count makes them stale).
  void Put(const std::string& key, uint64_t generation, std::vector<FacetBucket> buckets);

 private:
  struct Entry {
    uint64_t generation = 0;
    std::vector<FacetBucket> buckets;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace orvane::agentapi
