// Failure reports through whichever optional operation a sink offers.
#include "core/sink.h"

namespace orvane::core {

void ReportScanFailure(ScanSink& sink, const std::string& path, const base::Error& err) {
  if (auto* marker = dynamic_cast<MarkScanFailureSink*>(&sink)) {
    marker->MarkScanFailure(path, err ? err.message() : std::string("scan incomplete"));
    return;
  }
  if (auto* marker = dynamic_cast<MarkScanIncompleteSink*>(&sink)) {
    marker->MarkScanIncomplete();
  }
}

}  // namespace orvane::core
