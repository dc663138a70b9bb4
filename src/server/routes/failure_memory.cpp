// The failure memory: a map from key to failure, pruned of expired entries
// whenever one is added.
#include "server/routes/failure_memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace orvane::server::routes {

// A file that cannot be examined has the all-zero stamp, which equals itself, so a failure on a
// missing file is answered from memory until the file appears or the entry expires.
FailureMemory::FileStamp FailureMemory::Stamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return FileStamp{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Callers hold mu_, as e lives in the map. An age equal to the lifetime already counts as expired,
// and so does a negative one.
bool FailureMemory::expired(const Entry& e, base::Time now) const {
  const base::Duration age = now.Sub(e.at);
  return age < base::Duration::zero() || age >= lifetime_;
}

base::Error FailureMemory::Find(const std::string& key, const FileStamp& stamp, base::Time now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  if (!expired(it->second, now) && it->second.stamp == stamp) return it->second.err;
  entries_.erase(it);
  return {};
}

void FailureMemory::Remember(const std::string& key, base::Error err, const FileStamp& stamp,
                             base::Time now) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& entry) { return expired(entry.second, now); });
  // A key already present is overwritten and needs no room. Otherwise, with capacity 2 and entries
  // made at 10 and 20, a new key pushes out the one from 10.
  while (!entries_.empty() && entries_.size() >= capacity_ && !entries_.contains(key)) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a,
                                                                          const auto& b) {
      return a.second.at.Before(b.second.at);
    }));
  }
  entries_[key] = Entry{std::move(err), now, stamp};
}

}  // namespace orvane::server::routes
