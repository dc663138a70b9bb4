// The rail cache: kept answers with their age and generation, a least
// recently used order, the first computations callers wait for, and the
// background recomputes of stale answers.
#include "server/routes/rail_cache.h"

#include <cassert>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.h"

namespace orvane::server::routes {

struct RailCache::State {
  struct Entry {
    std::type_index type;
    Value value;
    // When and at which generation the computation of value began.
    Clock::time_point computedAt;
    uint64_t generation = 0;
    // A recompute was handed to the executor and has not finished.
    bool refreshing = false;
    std::list<std::string>::iterator recent;
  };
  // The first computation of a key, which its other callers wait for.
  struct Pending {
    bool done = false;
    base::Result<Value> result = base::Error::New("rail cache: not computed");
  };

  Post post;
  Now now;
  std::function<void(const std::string&)> waitObserver;

  std::mutex mu;
  std::condition_variable firstDone;                               // with mu
  uint64_t generation = 0;                                         // guarded by mu
  std::unordered_map<std::string, Entry> entries;                  // guarded by mu
  std::list<std::string> recent;                                   // guarded by mu; front newest
  std::unordered_map<std::string, std::shared_ptr<Pending>> first;  // guarded by mu

  bool stale(const Entry& e, Clock::time_point at) const {
    return e.generation < generation || at - e.computedAt > kMaxAge;
  }

  // Keeps value under key as computed at (at, gen), as the newest key, and
  // pushes out the oldest keys past the capacity.
  void store(const std::string& key, std::type_index type, Value value, Clock::time_point at,
             uint64_t gen) {
    auto it = entries.find(key);
    if (it == entries.end()) {
      recent.push_front(key);
      it = entries.emplace(key, Entry{type, nullptr, at, gen, false, recent.begin()}).first;
    }
    it->second.value = std::move(value);
    it->second.computedAt = at;
    it->second.generation = gen;
    while (entries.size() > kCapacity) {
      entries.erase(recent.back());
      recent.pop_back();
    }
  }
};

// One background recompute of a key. Holds the state weakly, so a task run
// after the cache is gone does nothing; a task destroyed unrun (the executor
// dropped it) clears the key's refreshing mark.
class RailCache::Refresh {
 public:
  Refresh(std::weak_ptr<State> state, std::string key, Compute compute)
      : state_(std::move(state)), key_(std::move(key)), compute_(std::move(compute)) {}
  Refresh(const Refresh&) = delete;
  Refresh& operator=(const Refresh&) = delete;

  ~Refresh() {
    if (ran_) return;
    if (auto s = state_.lock()) finish(*s, std::nullopt);
  }

  void Run() {
    ran_ = true;
    auto s = state_.lock();
    if (!s) return;
    {
      // A Bump during the computation leaves its answer stale.
      std::lock_guard<std::mutex> lock(s->mu);
      at_ = s->now();
      gen_ = s->generation;
    }
    auto r = compute_();
    if (!r) base::Logf("rail cache: recompute {}: {}", key_, r.error());
    finish(*s, r ? std::optional<Value>(std::move(*r)) : std::nullopt);
  }

 private:
  // Ends the recompute: a fresh value replaces the kept one while the key is
  // still kept and still marked as refreshing (it may have been pushed out
  // and computed anew meanwhile).
  void finish(State& s, std::optional<Value> value) {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.entries.find(key_);
    if (it == s.entries.end() || !it->second.refreshing) return;
    it->second.refreshing = false;
    if (value) s.store(key_, it->second.type, std::move(*value), at_, gen_);
  }

  std::weak_ptr<State> state_;
  std::string key_;
  Compute compute_;
  bool ran_ = false;
  Clock::time_point at_;
  uint64_t gen_ = 0;
};

RailCache::RailCache(Post post, Now now) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
  state_->now = now ? std::move(now) : Now([] { return Clock::now(); });
}

RailCache::~RailCache() = default;

void RailCache::Bump() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->generation;
}

void RailCache::SetWaitObserverForTest(std::function<void(const std::string& key)> observer) {
  state_->waitObserver = std::move(observer);
}

base::Result<RailCache::Value> RailCache::get(const std::string& key, std::type_index type,
                                              Compute compute) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (auto it = s.entries.find(key); it != s.entries.end()) {
    State::Entry& e = it->second;
    assert(e.type == type && "rail cache: one key, one answer type");
    s.recent.splice(s.recent.begin(), s.recent, e.recent);
    Value value = e.value;
    const bool schedule = !e.refreshing && s.stale(e, s.now());
    if (schedule) e.refreshing = true;
    lock.unlock();
    if (schedule) {
      auto task = std::make_shared<Refresh>(state_, key, std::move(compute));
      s.post([task] { task->Run(); });
    }
    return value;
  }
  if (auto it = s.first.find(key); it != s.first.end()) {
    auto pending = it->second;
    if (s.waitObserver) s.waitObserver(key);
    s.firstDone.wait(lock, [&] { return pending->done; });
    return pending->result;
  }
  auto pending = std::make_shared<State::Pending>();
  s.first.emplace(key, pending);
  const Clock::time_point at = s.now();
  const uint64_t gen = s.generation;
  lock.unlock();

  auto r = compute();

  lock.lock();
  if (r) s.store(key, type, *r, at, gen);
  s.first.erase(key);
  pending->result = r;
  pending->done = true;
  lock.unlock();
  s.firstDone.notify_all();
  return r;
}

}  // namespace orvane::server::routes
