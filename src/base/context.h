// Context: cancellation, deadlines and request-scoped values for background
// work and requests. A Context is a cheap shared handle; copies observe the
// same state. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace orvane::base {

// "context canceled" and "context deadline exceeded".
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no values.
  static Context Background();

  // True once the context (or an ancestor) was cancelled or its deadline passed.
  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once done, else the empty error.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done; returns at once when it already is.
  void Wait() const;
  // Blocks until done or until `d` passed; true when the context is done.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // The value stored under `key` by WithValue on this context or an
  // ancestor, or nullptr. Keys are addresses of objects private to the
  // package that defines them.
  template <typename T>
  std::shared_ptr<T> Value(const void* key) const {
    return std::static_pointer_cast<T>(FindValue(key));
  }

  // Runs fn once when the context is done (at once on this thread when it
  // already is). The returned function stops the registration; it answers
  // true when it stopped fn from running.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct Node;  // shared state; defined in context.cpp

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<void> FindValue(const void* key) const;
  std::shared_ptr<Node> node_;
};

// Cancels the context it came with; safe to call many times from any thread.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds d);
CancelableContext WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// A child that carries `value` under `key`.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);
// A child that keeps the parent's values but is never cancelled by it.
Context WithoutCancel(const Context& parent);

// Sleeps for d or until ctx is done; returns ctx.Err() when interrupted.
Error SleepContext(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace orvane::base
