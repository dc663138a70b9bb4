// Scan retries and resumption. Provisional: replaced by the retry timers.
#include "server/server.h"

namespace orvane::server {

void Server::scheduleLibraryScanRetry(const std::string&, int64_t, base::Time) {}
void Server::cancelLibraryScanRetry(const std::string&) {}
void Server::stopLibraryScanRetries() {}
void Server::resumeInterruptedScans(const base::Context&) {}

}  // namespace orvane::server
