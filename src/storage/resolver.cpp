// Scheme lookup of storage URIs.
#include "storage/resolver.h"

#include "base/format.h"

namespace orvane::storage {

Resolver NewResolver(const std::vector<core::StorageProvider*>& providers) {
  Resolver r;
  for (core::StorageProvider* p : providers) {
    if (p == nullptr) continue;
    r.byScheme_.insert_or_assign(p->Scheme(), p);
  }
  return r;
}

base::Result<core::StorageProvider*> Resolver::For(std::string_view uri) const {
  std::string_view scheme = "file";
  if (auto pos = uri.find("://"); pos != std::string_view::npos) scheme = uri.substr(0, pos);
  // The map's transparent std::less<> lets a string_view be looked up without building a string.
  auto it = byScheme_.find(scheme);
  if (it == byScheme_.end()) {
    return base::errorf("no storage provider for scheme {}", base::Quote(scheme));
  }
  return it->second;
}

}  // namespace orvane::storage
