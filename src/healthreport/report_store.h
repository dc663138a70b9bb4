// What the health reporter needs of the kit's report store and uploader:
// the store's records and queue, and one flush of that queue to the relay.
// The reporter owns one ReportStore for its whole life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "health/report.h"
#include "health/runner.h"
#include "httpclient/httpclient.h"

namespace orvane::healthreport {

// Performs one HTTP request and gives the whole response, or the error of
// a request that got none. Called from the reporter's runs and flushes
// (never two at once for one reporter).
using HTTPDoer = std::function<base::Result<httpclient::Response>(const base::Context& ctx,
                                                                  const httpclient::Request& req)>;

// What one flush of the queue left behind.
struct FlushTally {
  int64_t remaining = 0;  // reports still queued
  base::Error error;      // why the flush stopped early, if it did
};

// The report store as the reporter uses it. Record (the runner's role)
// keeps a report in history, as the latest and in the upload queue. Safe
// from any thread: the store serialises its own work.
class ReportStore : public health::ReportRecorder {
 public:
  // The latest recorded report; a not-found error when none was recorded.
  virtual base::Result<health::Report> Latest() = 0;
  // The recorded history, oldest first.
  virtual base::Result<std::vector<health::Report>> History() = 0;
  // The upload queue, oldest first.
  virtual base::Result<std::vector<health::Report>> Pending() = 0;
  // Removes report from the queue; a report not queued is no error.
  virtual base::Error MarkUploaded(const health::Report& report) = 0;
  // Sends the queue, oldest first, to endpoint with the extra headers
  // through doer, removing each report the relay accepted.
  virtual FlushTally FlushQueue(const base::Context& ctx, std::string_view endpoint,
                                const std::vector<httpclient::Header>& headers,
                                const HTTPDoer& doer) = 0;
};

// The kit's store at root with its default limits (30 reports of history,
// 10 queued), bound to the kit's uploader for FlushQueue. Errors of the
// store's opening are returned unchanged.
base::Result<std::unique_ptr<ReportStore>> OpenReportStore(std::string_view root);

}  // namespace orvane::healthreport
