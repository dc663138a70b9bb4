// The console's background jobs.
#include "server/maintenance/console_jobs.h"

#include <utility>

namespace orvane::server::maintenance {

bool ConsoleJobs::start(std::function<void(const base::Context& ctx)> work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    // Counted under the same lock that tests stopped_. stop() sets the flag under mu_ before it
    // waits, so a job is either refused or already counted when Wait() begins.
    running_.Add(1);
  }
  spawn([this, work = std::move(work)] { work(ctx_.ctx); });
  return true;
}

ConsoleJobs::SingleStart ConsoleJobs::startSingle(
    std::string kind, std::string job, std::function<JobReport(const base::Context& ctx)> work) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {Started::kStopping, ""};
    auto [it, added] = kinds_.try_emplace(kind, std::move(job));
    if (!added) return {Started::kRunning, it->second};
    running_.Add(1);
  }
  spawn([this, kind = std::move(kind), work = std::move(work)]() mutable {
    JobReport report = work(ctx_.ctx);
    // Frees what work captured before the kind is released, so the next job of the kind cannot
    // overlap with it.
    work = nullptr;
    {
      std::lock_guard lock(mu_);
      kinds_.erase(kind);
    }
    // Runs outside mu_ and after the erase: the report may itself call startSingle for this kind
    // without deadlocking or getting kRunning.
    if (report) report();
  });
  return {Started::kStarted, ""};
}

void ConsoleJobs::spawn(std::function<void()> body) {
  threads_.Spawn([this, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what the job holds goes before stop() may return
    running_.Done();
  });
}

void ConsoleJobs::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  ctx_.cancel();
  running_.Wait();
  threads_.JoinAll();
}

}  // namespace orvane::server::maintenance
