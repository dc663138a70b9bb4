/*
 * Builds contexts as a chain of shared nodes in which children own their parents and parents know
 * their children only weakly. Each node points at the nearest cancellable node, whose mutex guards
 * the error that Done, Err and the waits read. Cancellation, whether from a cancel function, a
 * parent or the deadline thread, goes through CancelNode, which records the first error, wakes
 * waiters, passes the error down and then runs callbacks.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orvane::base {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::Node {
  // Value chain.
  std::shared_ptr<Node> parent;
  // Null on nodes that carry no value; FindValue passes over those.
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // The nearest node that can be cancelled (this one when it can), or null
  // for contexts that are never cancelled. It is this node or an ancestor, so
  // the parent chain keeps it alive.
  Node* cancel = nullptr;
  // Lets AfterFunc get back a shared_ptr from the raw cancel pointer.
  std::weak_ptr<Node> self;
  std::optional<Clock::time_point> deadline;

  // Cancellation state, used only on cancellable nodes.
  std::mutex mu;
  std::condition_variable cv;
  Error err;                                                  // guarded by mu
  std::vector<std::weak_ptr<Node>> children;                  // guarded by mu
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  uint64_t next_callback = 0;                                 // guarded by mu
};

namespace {

// The first error wins: a later call finds err set and returns, so callbacks run once. Both lists
// are moved out under the lock and used after it is released, because a callback may call Done or
// AfterFunc on this same context, which would deadlock if mu were still held.
void CancelNode(const std::shared_ptr<Context::Node>& node, const Error& err) {
  std::vector<std::weak_ptr<Context::Node>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<std::mutex> lock(node->mu);
    if (node->err) return;
    node->err = err;
    children.swap(node->children);
    callbacks.swap(node->callbacks);
  }
  node->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelNode(child, err);
  }
  // Callbacks run on the cancelling thread in order of registration, after the children have been
  // cancelled. For an expired deadline that may be the shared timer thread, where a slow callback
  // delays other deadlines.
  for (auto& [id, fn] : callbacks) fn();
}

// Fires deadlines. One thread serves every context with a deadline; it holds
// nodes weakly so a dropped context costs nothing but its heap entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::Node> node) {
    bool earliest = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The thread sleeps until the earliest deadline; one that comes later
      // needs no wake-up (a request's time limit is added for every call).
      earliest = heap_.empty() || when < heap_.top().when;
      heap_.push(Entry{when, std::move(node)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::Node> node;
    // With std::greater this puts the earliest deadline on top; priority_queue would otherwise
    // surface the latest.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        // Starts over after a wake-up instead of popping, since an earlier entry may have been
        // added or the wake-up may be spurious.
        continue;
      }
      auto weak = heap_.top().node;
      heap_.pop();
      // Released while cancelling, because a callback may create a context with a timeout and so
      // enter Add, which takes mu_.
      lock.unlock();
      if (auto node = weak.lock()) CancelNode(node, kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;  // guarded by mu_
  bool started_ = false;                                                      // guarded by mu_
};

}  // namespace

// The friend through which the free functions below reach a context's node and private
// constructor.
struct ContextAccess {
  static const std::shared_ptr<Context::Node>& NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<Context::Node> n) { return Context(std::move(n)); }
};

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

bool Context::Done() const {
  if (!node_->cancel) return false;
  std::lock_guard<std::mutex> lock(node_->cancel->mu);
  return static_cast<bool>(node_->cancel->err);
}

Error Context::Err() const {
  if (!node_->cancel) return Error();
  std::lock_guard<std::mutex> lock(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  // Read without the lock: the deadline is set before the node is shared and not changed
  // afterwards.
  return node_->cancel ? node_->cancel->deadline : std::nullopt;
}

void Context::Wait() const {
  if (!node_->cancel) {
    // Never cancelled: block for good, as waiting on a channel that never closes.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [] { return false; });
    return;
  }
  auto& n = *node_->cancel;
  std::unique_lock<std::mutex> lock(n.mu);
  // The predicate is tested under the mutex that CancelNode holds while setting err, so a
  // cancellation just before the wait is not missed.
  n.cv.wait(lock, [&] { return static_cast<bool>(n.err); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  if (!node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto& n = *node_->cancel;
  std::unique_lock<std::mutex> lock(n.mu);
  return n.cv.wait_for(lock, d, [&] { return static_cast<bool>(n.err); });
}

// Walks from this node towards the root, so the nearest value under a key hides one set further
// up.
std::shared_ptr<void> Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key && n->key != nullptr) return n->value;
  }
  return nullptr;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  if (!node_->cancel) return [] { return true; };
  std::shared_ptr<Node> node = node_->cancel->self.lock();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(node->mu);
    if (!node->err) {
      // An id rather than a position names the registration, as erasing one callback shifts those
      // after it.
      id = node->next_callback++;
      node->callbacks.emplace_back(id, std::move(fn));
      // Held weakly, so keeping the stop function does not keep the context alive.
      std::weak_ptr<Node> weak = node;
      return [weak, id] {
        auto n = weak.lock();
        if (!n) return false;
        std::lock_guard<std::mutex> lock(n->mu);
        auto it = std::find_if(n->callbacks.begin(), n->callbacks.end(),
                               [&](const auto& cb) { return cb.first == id; });
        // Already stopped, or taken by CancelNode to be run.
        if (it == n->callbacks.end()) return false;
        n->callbacks.erase(it);
        return true;
      };
    }
  }
  // Already cancelled: fn runs here, after the lock is released, and there is nothing left to
  // stop.
  fn();
  return [] { return false; };
}

namespace {

CancelableContext MakeCancelable(const Context& parent,
                                 std::optional<Context::Clock::time_point> deadline) {
  const auto& pnode = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Context::Node>();
  node->parent = pnode;
  auto parent_deadline = pnode->cancel ? pnode->cancel->deadline : std::nullopt;
  node->deadline = parent_deadline;
  bool own_deadline = false;
  // Only a deadline earlier than the inherited one needs a timer. With the parent due in 5 s and
  // 10 s asked for, the node keeps 5 s and is ended through its parent.
  if (deadline && (!parent_deadline || *deadline < *parent_deadline)) {
    node->deadline = deadline;
    own_deadline = true;
  }
  Context ctx = ContextAccess::Make(node);
  std::weak_ptr<Context::Node> weak = node;
  node->self = weak;
  node->cancel = node.get();

  if (pnode->cancel) {
    auto& p = *pnode->cancel;
    Error perr;
    {
      // The check and the registration share one lock; otherwise the parent could be cancelled
      // between them and this child would not hear of it.
      std::lock_guard<std::mutex> lock(p.mu);
      perr = p.err;
      if (!perr) {
        // Sweeps out dropped children, so a long-lived parent's list does not grow with each
        // request.
        std::erase_if(p.children, [](const auto& w) { return w.expired(); });
        p.children.push_back(weak);
      }
    }
    if (perr) CancelNode(node, perr);
  }
  if (own_deadline) {
    // A deadline already past cancels before returning, so the caller gets a context that is done.
    // If the parent's error was set above, that one stays.
    if (Context::Clock::now() >= *deadline) {
      CancelNode(node, kErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) CancelNode(n, kErrCanceled);
  };
  return {ctx, cancel};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeCancelable(parent, std::nullopt); }

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return MakeCancelable(parent, Context::Clock::now() + d);
}

CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return MakeCancelable(parent, deadline);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  const auto& pnode = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Context::Node>();
  node->parent = pnode;
  node->key = key;
  node->value = std::move(value);
  // Shares the parent's cancellable node, so cancelling and waiting work through a value node
  // without registering it as a child.
  node->cancel = pnode->cancel;
  return ContextAccess::Make(node);
}

Context WithoutCancel(const Context& parent) {
  const auto& pnode = ContextAccess::NodeOf(parent);
  auto node = std::make_shared<Context::Node>();
  node->parent = pnode;
  // Cuts off cancellation and the inherited deadline, while the parent link still serves value
  // lookups.
  node->cancel = nullptr;
  return ContextAccess::Make(node);
}

Error SleepContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace orvane::base
