// The binding of the kit's report store and uploader to the reporter's
// ReportStore.
#include "healthreport/report_store.h"

namespace orvane::healthreport {

base::Result<std::unique_ptr<ReportStore>> OpenReportStore(std::string_view root) {
  (void)root;
  // The kit's store and uploader are not in this build yet.
  return base::Error::New("healthreport: report store is not available in this build");
}

}  // namespace orvane::healthreport
