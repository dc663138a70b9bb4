// The clock of the library scan retries, the start-up resumption of
// interrupted scans and the library scan schedule: the current time and
// one-shot timers. The Server uses the system clock unless its options give
// another one, so that tests move time by hand instead of sleeping.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"

namespace orvane::server::scan {

// A one-shot timer made by ScanClock::AfterFunc. Destroying the handle does
// not stop the timer.
class ScanTimer {
 public:
  virtual ~ScanTimer() = default;
  // Keeps the function from running when it has not started yet; never
  // waits for a function that already runs. Safe from any thread, any number
  // of times, also from inside the timer's own function.
  virtual void Stop() = 0;
};

// Safe from any thread.
class ScanClock {
 public:
  virtual ~ScanClock() = default;
  // The current wall-clock time in the server's local zone.
  virtual base::Time Now() = 0;
  // Runs fn once, d from now (at once when d is 0 or less), on a task of its
  // own, never on the calling thread: callers may hold their locks. fn must
  // keep whatever it uses alive itself; Stop only prevents a late start.
  virtual std::unique_ptr<ScanTimer> AfterFunc(base::Duration d, std::function<void()> fn) = 0;
};

// The process clock: the system's wall-clock time in the local zone, and
// timers that each wait on a thread the clock owns. Destroying the clock
// stops the timers that have not fired and joins every thread, waiting for
// a function that runs; it must not happen on one of its timers.
std::unique_ptr<ScanClock> NewSystemScanClock();

// t shown at the offset from UTC that the local zone has at that instant.
base::Time localTime(base::Time t);

}  // namespace orvane::server::scan
