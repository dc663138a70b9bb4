// The playback prewarm endpoint.
#include "server/routes/routes_prewarm.h"

#include <fcntl.h>

#include <utility>

#include "graph/queues/file_queues.h"
#include "graph/store.h"
#include "server/access/access_policy.h"
#include "storage/local_provider.h"
#include "storage/resolver.h"

namespace orvane::server::routes {

using http::openStorageBoundedIn;
using http::Request;
using http::ResponseWriter;
using play::prewarmReadRegions;
using play::systemMountedPath;

namespace {

// Bounds a whole prewarm, from finding the file to reading it; the shorter bound below covers only
// the opening through a storage provider.
constexpr std::chrono::seconds kPrewarmLimit{20};
constexpr std::chrono::seconds kPrewarmOpenBound{8};

}  // namespace

PrewarmRoutes::PrewarmRoutes(Services services) : s_(std::move(services)) {
  // prewarm calls mountedPath without testing it, so an empty one is filled here. The other
  // services may be absent and are tested where they are used.
  if (!s_.mountedPath) s_.mountedPath = systemMountedPath;
}

PrewarmRoutes::~PrewarmRoutes() { Stop(); }

// The flag is set under the mutex that also guards tasks_.Add, so no task can join once the wait
// begins. Cancelling comes before waiting, so that running tasks need not use up their full limit.
void PrewarmRoutes::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  life_.cancel();
  tasks_.Wait();
  taskThreads_.JoinAll();
}

void PrewarmRoutes::playbackPrewarm(ResponseWriter& w, Request& r) {
  const std::string entityId = r.PathValue("entityId");
  // The file is looked for in the caller's libraries only.
  std::optional<std::map<std::string, bool>> allowed;
  // Without a policy, or with one that allows all, the filter stays unset and a null pointer is
  // passed on. The grants are copied because the task outlives the request.
  if (auto policy = policyFromContext(r.ctx); policy && !policy->All) {
    allowed.emplace(policy->allowed.begin(), policy->allowed.end());
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // insert reports false while the same entity is being prewarmed, so repeated requests start
    // one task.
    if (!stopped_ && !entityId.empty() && inFlight_.insert(entityId).second) {
      start = true;
      tasks_.Add();
    }
  }
  if (start) {
    taskThreads_.Spawn([this, entityId, allowed = std::move(allowed)] {
      // Derived from life_ and not from the request, so the work goes on after the reply but ends
      // on Stop.
      base::CancelableContext bounded = base::WithTimeout(life_.ctx, kPrewarmLimit);
      prewarm(bounded.ctx, entityId, allowed);
      bounded.cancel();
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Erased after failures too, as prewarm simply returns, so a later request can try again.
        inFlight_.erase(entityId);
      }
      tasks_.Done();
    });
  }
  // The answer is the same whether a task was started or not.
  w.WriteHeader(202);
}

void PrewarmRoutes::prewarm(const base::Context& ctx, const std::string& entityId,
                            const std::optional<std::map<std::string, bool>>& allowed) {
  if (s_.streams == nullptr) return;
  StreamRoutes::StreamTarget target =
      s_.streams->resolveStreamTarget(ctx, entityId, allowed ? &*allowed : nullptr);
  if (target.status != 0) return;
  const core::File& file = target.file;
  if (!file.id.empty() && s_.store != nullptr) {
    (void)s_.store->fileQueues().BoostPendingJobsForFiles(ctx, {file.id});
  }

  std::unique_ptr<core::ReadSeekCloser> stream;
  if (auto mounted = s_.mountedPath(target.path, file.size)) {
    const int fd = ::open(mounted->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) stream = storage::NewFdStream(fd, *mounted);
  }
  // Reached with no stream when the path is not mounted or the mounted file cannot be opened; the
  // storage provider is then tried.
  if (!stream) {
    if (s_.storage == nullptr) return;
    auto provider = s_.storage->For(target.path);
    if (!provider) return;
    auto opened = openStorageBoundedIn(ctx, **provider, target.path, s_.slots, kPrewarmOpenBound);
    if (!opened) return;
    stream = std::move(*opened);
  }
  const auto [head, tail] = prewarmReadRegions(*stream);
  (void)stream->Close();
  if (s_.diagEvent) {
    s_.diagEvent("playback_prewarm", false,
                 base::JsonObject{{"entity", entityId},
                                  {"file", file.id},
                                  {"bytes", head},
                                  {"tailBytes", tail}});
  }
}

}  // namespace orvane::server::routes
