/*
 * Keeps started threads in a list and joins them with the mutex released. Under mu_, an entry
 * moves from threads_ to a local list and its id goes into joining_; joinTaken then joins and
 * removes the ids. JoinAll and size look at both members, so a thread in the middle of being
 * joined still counts.
 */
#include "base/owned_threads.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

namespace orvane::base {

OwnedThreads::~OwnedThreads() {
  JoinAll();
  assert(threads_.empty() && "OwnedThreads destroyed on one of its own threads");
}

// Needs lk held and returns with it held. The joins run unlocked because a thread being joined may
// itself call Spawn, JoinAll or size, and would wait for mu_ forever.
void OwnedThreads::joinTaken(std::unique_lock<std::mutex>& lk, std::list<Entry>& taken,
                             const std::vector<std::thread::id>& ids) {
  lk.unlock();
  for (Entry& e : taken) e.thread.join();
  lk.lock();
  for (const std::thread::id& id : ids) {
    joining_.erase(std::find(joining_.begin(), joining_.end(), id));
  }
  joined_.notify_all();
}

void OwnedThreads::Spawn(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  // Finished threads are joined first, outside the lock but before the new
  // one starts, so that a failed start leaves nothing unjoined behind.
  std::list<Entry> finished;
  std::vector<std::thread::id> ids;
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->finished->load(std::memory_order_acquire)) {
      ids.push_back(it->thread.get_id());
      finished.splice(finished.end(), threads_, it);
    }
    it = next;
  }
  if (!finished.empty()) {
    joining_.insert(joining_.end(), ids.begin(), ids.end());
    joinTaken(lk, finished, ids);
  }

  auto flag = std::make_unique<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), done = flag.get()]() mutable {
    fn();
    fn = nullptr;
    done->store(true, std::memory_order_release);
  });
  threads_.push_back(Entry{std::move(t), std::move(flag)});
}

void OwnedThreads::JoinAll() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lk(mu_);
  for (;;) {
    // The caller's entry may already be taken by another thread. If A and B are both kept and A
    // takes B, B finds its id here and returns, which lets A's join end.
    bool own = std::find(joining_.begin(), joining_.end(), self) != joining_.end();
    std::list<Entry> taken;
    std::vector<std::thread::id> ids;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      const std::thread::id id = it->thread.get_id();
      if (id == self) {
        own = true;
      } else {
        ids.push_back(id);
        taken.splice(taken.end(), threads_, it);
      }
      it = next;
    }
    if (!taken.empty()) {
      joining_.insert(joining_.end(), ids.begin(), ids.end());
      joinTaken(lk, taken, ids);
      // Looks again, since threads may have been spawned while the lock was released.
      continue;
    }
    // A kept thread does not wait for other callers: one of them may be
    // joining it.
    if (own || joining_.empty()) return;
    joined_.wait(lk);
  }
}

std::size_t OwnedThreads::size() const {
  std::lock_guard lk(mu_);
  return threads_.size() + joining_.size();
}

}  // namespace orvane::base
