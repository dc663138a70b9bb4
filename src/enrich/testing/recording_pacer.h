// A request pacer for tests: it writes what it was asked into a shared
// log ("before", "after <status> <retry-after>", "failed" or "failed
// unreachable" for a request that got no answer) and refuses every request
// with a given error when it has one. Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/pacing.h"

namespace orvane::enrich::testing {

// Lines written by pacers, fakes and servers, in the order they came.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// log must outlive the pacer.
class RecordingPacer final : public RequestPacer {
 public:
  explicit RecordingPacer(EventLog& log, base::Error refusal = {})
      : log_(log), refusal_(std::move(refusal)) {}
  base::Error BeforeRequest(const base::Context&) override {
    log_.add("before");
    return refusal_;
  }
  void AfterResponse(int status, std::string_view retryAfter) override {
    log_.add("after " + std::to_string(status) + " " + std::string(retryAfter));
  }
  void AfterFailure(const base::Error& err) override {
    log_.add(base::Is(err, httpclient::kErrUnreachable) ? "failed unreachable" : "failed");
  }

 private:
  EventLog& log_;
  const base::Error refusal_;
};

}  // namespace orvane::enrich::testing
