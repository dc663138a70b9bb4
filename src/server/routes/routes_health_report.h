// The health-report route: the local console's way into the health
// reporter, for the latest stored report (optionally with the history) and
// a report run on request.
//
// Thread safety: every call is safe from any thread at once.
#pragma once

#include "server/http/http.h"
#include "server/kernel/services.h"

namespace orvane::server::routes {

class HealthReportRoutes {
 public:
  // reporter is the Server's slot of the health reporter, which the entry
  // point sets before serving (null: no reporter); it must outlive this
  // object.
  // releaseHealthTimeout is the configured timeout text (empty: the
  // default).
  struct Services {
    HealthReporter* const* reporter = nullptr;
    std::string releaseHealthTimeout;
  };
  explicit HealthReportRoutes(Services s)
      : HealthReports(*s.reporter), releaseHealthTimeout_(std::move(s.releaseHealthTimeout)) {}

  // GET and POST /api/health-report.
  void healthReport(http::ResponseWriter& w, http::Request& r);

 private:
  // Named as the Server's reference, so that the handler reads the same.
  HealthReporter* const& HealthReports;
  const std::string releaseHealthTimeout_;
};

}  // namespace orvane::server::routes
