// The services that stand in for subsystems not built yet.
#include "server/services.h"

namespace orvane::server {

void IdleScanHub::SetFinishHook(FinishHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace orvane::server
