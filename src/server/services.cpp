// The services that stand in for subsystems not built yet.
#include "server/services.h"

namespace orvane::server {

void NoClientsHub::CloseAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

bool NoClientsHub::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace orvane::server
