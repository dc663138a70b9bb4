// The route families made from their services (the list that binds them is
// in routes.cpp).
#include "server/routes/route_table.h"

#include <chrono>
#include <string>
#include <vector>

#include "enrich/secure_client.h"
#include "httpclient/httpclient.h"

namespace orvane::server::routes {

RouteTable::RouteTable(RouteFamilies families)
    : f_(std::move(families)),
      faviconClient_(enrich::SecureHTTPClientWithRedirectCheck(std::chrono::seconds(8), nullptr)),
      favicon_(*faviconClient_, f_.favicon) {
  builtServices_ = OfferedServices(RouteRows(), true);
}

std::vector<std::string> RouteTable::offeredServices() const {
  std::vector<std::string> out = builtServices_;
  if (dynamic_cast<HealthReportService*>(*f_.healthReports) == nullptr) {
    std::erase(out, "healthReport");
  }
  return out;
}

RouteTable::~RouteTable() = default;

}  // namespace orvane::server::routes
