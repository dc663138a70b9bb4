// The memory budget of picture decodes: each decode holds, for as long as it
// runs, a lease on the bytes its picture decodes to, and the leases held at
// once never add up to more than the budget's capacity. A decode that does
// not fit waits its turn, first come first served, so a large picture is not
// starved by a stream of small ones; the number of callers that may wait is
// bounded too, so a burst of requests never grows an unbounded queue.
//
// Thread safety: every call is safe from any thread at once; mu_ guards the
// bytes in flight and the queue. A caller must not ask for a second lease
// while it holds one (two such callers could each wait for the other's
// bytes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace orvane::artphash {

// "picture decode larger than the decode budget": the bytes asked for alone
// exceed the capacity; refused at once, without waiting.
extern const base::Error kErrOverBudget;
// "too many picture decodes waiting": the queue is full; refused at once.
extern const base::Error kErrDecodeBusy;

class DecodeBudget {
 public:
  // The server's budget: what the decodes of one process may hold at once.
  static constexpr int64_t kDefaultBytes = int64_t{256} << 20;
  // How many callers may wait for room at once.
  static constexpr int kDefaultMaxWaiting = 64;

  explicit DecodeBudget(int64_t capacity = kDefaultBytes, int maxWaiting = kDefaultMaxWaiting)
      : capacity_(capacity), maxWaiting_(maxWaiting) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes held until the lease goes (or Release is called). Move-only; an
  // empty lease holds nothing. The budget must outlive its leases.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    int64_t bytes() const { return bytes_; }
    // Gives the bytes back now; later calls do nothing.
    void Release();

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  // A lease on bytes (at least 1 is taken), granted once every caller that
  // came earlier has been served and the bytes fit beside those in flight.
  // Errors: kErrOverBudget when bytes exceed the capacity, kErrDecodeBusy
  // when maxWaiting callers wait already (both at once), ctx's error when
  // ctx ends before the lease is granted.
  base::Result<Lease> Acquire(const base::Context& ctx, int64_t bytes);

  int64_t capacity() const { return capacity_; }
  // The bytes of the leases held now.
  int64_t inFlight() const;
  // The most bytes the leases held at once, since the budget was made.
  int64_t mostInFlight() const;
  // How many callers wait for room now.
  int waiting() const;
  // Test seam: blocks until at least n callers wait (true) or limit passes
  // (false).
  bool waitForWaitingForTest(int n, std::chrono::steady_clock::duration limit =
                                        std::chrono::seconds(60)) const;

 private:
  void release(int64_t bytes);
  // Adds a granted lease's bytes; mu_ held.
  void take(int64_t bytes);

  const int64_t capacity_;
  const int maxWaiting_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // bytes came back, or the queue changed
  int64_t inFlight_ = 0;                     // guarded by mu_
  int64_t mostInFlight_ = 0;                 // guarded by mu_
  uint64_t nextTicket_ = 0;                  // guarded by mu_
  std::deque<uint64_t> queue_;               // guarded by mu_; the waiters' tickets in order
};

}  // namespace orvane::artphash
