// The decode budget: a byte count and a queue of tickets under one mutex;
// each change wakes every waiter, and only the one at the head of the queue
// may take its bytes.
#include "artphash/decode_budget.h"

#include <algorithm>
#include <utility>

namespace orvane::artphash {

const base::Error kErrOverBudget =
    base::Error::Sentinel("picture decode larger than the decode budget");
const base::Error kErrDecodeBusy = base::Error::Sentinel("too many picture decodes waiting");

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DecodeBudget::Lease::Release() {
  if (budget_ == nullptr) return;
  std::exchange(budget_, nullptr)->release(bytes_);
}

base::Result<DecodeBudget::Lease> DecodeBudget::Acquire(const base::Context& ctx, int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 1);
  if (bytes > capacity_) {
    return base::wrapf(kErrOverBudget, "{} ({} bytes, the budget holds {})",
                       kErrOverBudget.message(), bytes, capacity_);
  }
  if (ctx.Done()) return ctx.Err();
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && inFlight_ + bytes <= capacity_) {
      take(bytes);
      return Lease(this, bytes);
    }
    if (queue_.size() >= static_cast<size_t>(maxWaiting_)) return kErrDecodeBusy;
    ticket = nextTicket_++;
    queue_.push_back(ticket);
    changed_.notify_all();  // waitForWaitingForTest
  }
  // Registered without mu_: on a context already done the function runs at
  // once, on this thread.
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  bool granted = false;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      granted = queue_.front() == ticket && inFlight_ + bytes <= capacity_;
      return granted || ctx.Done();
    });
    if (granted) take(bytes);
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The next in line may fit now, or may have become the head.
    changed_.notify_all();
  }
  stop();
  if (!granted) return ctx.Err();
  return Lease(this, bytes);
}

void DecodeBudget::take(int64_t bytes) {
  inFlight_ += bytes;
  mostInFlight_ = std::max(mostInFlight_, inFlight_);
}

void DecodeBudget::release(int64_t bytes) {
  std::lock_guard lock(mu_);
  inFlight_ -= bytes;
  changed_.notify_all();
}

int64_t DecodeBudget::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int64_t DecodeBudget::mostInFlight() const {
  std::lock_guard lock(mu_);
  return mostInFlight_;
}

int DecodeBudget::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

bool DecodeBudget::waitForWaitingForTest(int n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return static_cast<int>(queue_.size()) >= n; });
}

}  // namespace orvane::artphash
