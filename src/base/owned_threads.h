// Threads an object starts and keeps until it joins them, so that no thread
// it starts outlives it: the owner's stop (or its destruction) joins every
// one, also those whose callers did not wait for them.
//
// Thread safety: every call is safe from any thread at once, also from the
// kept threads themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::base {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  // Joins every kept thread (JoinAll). Must not run on one of them: a
  // thread cannot join itself, and std::thread ends the process then.
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Starts fn on a new thread and keeps it; the kept threads that have
  // finished are joined first. What fn holds goes before the thread counts
  // as finished. Throws std::system_error when no thread can be started
  // (nothing is kept then).
  void Spawn(std::function<void()> fn);

  // Joins every kept thread, also those started meanwhile, until none is
  // left; while another caller still joins some, waits for that too. On one
  // of the kept threads it joins the others and returns without waiting
  // for itself, which stays kept for a later JoinAll or the destructor.
  void JoinAll();

  // Kept threads: running, or finished and not joined yet.
  std::size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::unique_ptr<std::atomic<bool>> finished;  // set by the thread as it ends
  };
  // Joins the given entries, which the caller has counted in joining_.
  void joinTaken(std::unique_lock<std::mutex>& lk, std::list<Entry>& taken,
                 const std::vector<std::thread::id>& ids);

  mutable std::mutex mu_;
  std::condition_variable joined_;          // signalled when taken threads are joined
  std::list<Entry> threads_;                // guarded by mu_
  std::vector<std::thread::id> joining_;    // guarded by mu_; taken, not joined yet
};

}  // namespace orvane::base
