// The facet count cache.
#include "agentapi/facet_cache.h"

namespace orvane::agentapi {

std::optional<std::vector<FacetBucket>> FacetCache::Get(const std::string& key,
                                                        uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  // A mismatch counts as a miss but leaves the entry in place; it stays until a later Put sweeps
  // it out or overwrites it.
  if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
  return it->second.buckets;
}

void FacetCache::Put(const std::string& key, uint64_t generation,
                     std::vector<FacetBucket> buckets) {
  std::lock_guard<std::mutex> lock(mu_);
  // Entries of an older generation can never be served again.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.generation != generation; });
  // Runs after the sweep, so only entries of this generation count toward the limit. With 256 keys
  // kept, a new key empties the map and is then stored alone, while replacing a kept key clears
  // nothing.
  if (entries_.size() >= kMaxKeys && !entries_.count(key)) entries_.clear();
  entries_[key] = Entry{generation, std::move(buckets)};
}

}  // namespace orvane::agentapi
