// The storage resolver: the provider for a URI by its scheme. One resolver is
// built at start over the local and SMB providers and shared by every task.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/storage.h"

namespace orvane::storage {

// Immutable after construction; safe from any thread without locking.
class Resolver {
 public:
  Resolver() = default;

  // The provider for the URI's scheme: the text before the first "://"
  // (exact letter case), or "file" for text without "://". Fails with
  // "no storage provider for scheme \"...\"".
  base::Result<core::StorageProvider*> For(std::string_view uri) const;
  // The same lookup, under the name that scan contexts use.
  base::Result<core::StorageProvider*> Get(std::string_view uri) const { return For(uri); }

 private:
  friend Resolver NewResolver(const std::vector<core::StorageProvider*>& providers);
  std::map<std::string, core::StorageProvider*, std::less<>> byScheme_;  // borrowed
};

// A resolver holding each provider under its Scheme(); a later provider with
// the same scheme replaces an earlier one. Null entries are skipped. The
// providers are borrowed and must outlive the resolver.
Resolver NewResolver(const std::vector<core::StorageProvider*>& providers);

}  // namespace orvane::storage
