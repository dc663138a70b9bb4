// Library scan runs. Provisional: replaced by the scan run itself.
#include "server/server.h"

namespace orvane::server {

base::Error Server::startLibraryScanPath(const std::string&, const std::string&,
                                         const std::string&) {
  return kErrNotAvailable;
}

}  // namespace orvane::server
