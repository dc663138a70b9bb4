// The server's shared pieces (shared_services.h).
#include "server/shared_services.h"

#include <utility>

namespace orvane::server {

SharedServices::SharedServices(Deps deps) : d_(std::move(deps)) {}

std::shared_ptr<const enrich::Registry> SharedServices::enrichRegistry() {
  std::lock_guard lock(enrichMu_);
  // The returned copy shares ownership, so a caller's registry stays alive after a later swap; the
  // lock covers only the copying of the pointer.
  return enrich_;
}

void SharedServices::setEnrichRegistry(std::shared_ptr<const enrich::Registry> fresh) {
  std::lock_guard lock(enrichMu_);
  enrich_ = std::move(fresh);
}

}  // namespace orvane::server
