// The server's background context: the start-up task and every long-lived
// loop and timer of the services take it; the shutdown cancels it once,
// early, and everything that took it winds down from there. The Server owns
// one and lends it to its services. Beside it, the one-thread task a service
// owns and joins when it stops, and what a pass of background work did.
//
// Thread safety: every call is safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace orvane::server {

class BackgroundContext {
 public:
  BackgroundContext() {
    auto background = base::WithCancel(base::Context::Background());
    ctx_ = background.ctx;
    cancel_ = background.cancel;
  }
  BackgroundContext(const BackgroundContext&) = delete;
  BackgroundContext& operator=(const BackgroundContext&) = delete;

  // The context; done once cancelled.
  base::Context ctx() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ctx_;
  }
  // Runs fn with the context under the lock that cancel takes, so that work
  // fn counts while the context is not done is counted before cancel
  // returns. fn must not call cancel.
  void withContext(const std::function<void(const base::Context&)>& fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    fn(ctx_);
  }
  // The long-lived loops that take the context and are counted rather than
  // owned (the access-audit writer); Shutdown waits for them.
  base::WaitGroup& loops() { return loops_; }
  // Cancels the context; later calls do nothing.
  void cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

 private:
  mutable std::mutex mu_;
  base::Context ctx_ = base::Context::Background();  // guarded by mu_
  base::CancelFunc cancel_;                          // guarded by mu_; cleared once called
  base::WaitGroup loops_;
};

// One thread a service owns, on a context of its own under the one it is
// started with: Stop cancels that context and joins the thread.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { Stop(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs fn on the thread with a child of parent; does nothing when the
  // task started already or Stop ran.
  void Start(const base::Context& parent, std::function<void(const base::Context&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || thread_.joinable()) return;
    auto child = base::WithCancel(parent);
    cancel_ = child.cancel;
    thread_ = std::thread([ctx = child.ctx, fn = std::move(fn)] { fn(ctx); });
  }
  // Cancels the thread's context and joins it; later Starts do nothing.
  // Idempotent; never from the task's own thread.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      if (cancel_) {
        cancel_();
        cancel_ = nullptr;
      }
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;  // guarded by mu_
  std::thread thread_;       // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
};

// What a lane or a pass of background work did: worked is true whenever a
// job was claimed, whatever its outcome; err ends the pass.
struct LaneResult {
  bool worked = false;
  base::Error err{};
};

// One thread a service owns that runs posted tasks in order, each on its
// own (the tasks take what they need; the thread gives them no context).
// Post before Start queues the task for the start; a task posted while
// capacity tasks wait, or after Stop, is dropped unrun (destroyed). Stop
// joins the thread after the running task and drops the waiting ones.
class SerialTasks {
 public:
  explicit SerialTasks(std::size_t capacity = 512) : queue_(capacity) {}
  ~SerialTasks() { Stop(); }
  SerialTasks(const SerialTasks&) = delete;
  SerialTasks& operator=(const SerialTasks&) = delete;

  void Start(const base::Context& parent) {
    task_.Start(parent, [this](const base::Context& ctx) {
      while (auto fn = queue_.Receive(ctx)) (*fn)();
    });
  }
  void Post(std::function<void()> fn) {
    if (stopped_.load()) return;
    (void)queue_.TrySend(std::move(fn));
  }
  void Stop() {
    stopped_.store(true);
    task_.Stop();
    while (queue_.TryReceive()) {
    }
  }

 private:
  base::WakeQueue<std::function<void()>> queue_;
  std::atomic<bool> stopped_{false};
  BackgroundTask task_;
};

}  // namespace orvane::server
