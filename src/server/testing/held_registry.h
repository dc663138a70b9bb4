// A provider-registry source for tests that need a metadata maintenance
// pass caught in the middle: its first call (the pass's registry read)
// waits until the test releases it; later calls answer at once.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "enrich/registry.h"

namespace orvane::server::testing {

class HeldRegistry {
 public:
  // The source to hand to the code under test; it borrows this object.
  std::function<std::shared_ptr<const enrich::Registry>()> source() {
    return [this]() -> std::shared_ptr<const enrich::Registry> {
      if (calls_++ == 0) {
        entered_.set_value();
        released_.wait();
      }
      return registry_;
    };
  }
  // Waits for the first call. Once.
  void waitEntered() { entered_.get_future().wait(); }
  // Lets the first call go on. Once.
  void release() { release_.set_value(); }

 private:
  std::shared_ptr<const enrich::Registry> registry_ = std::make_shared<enrich::Registry>();
  std::atomic<int> calls_{0};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace orvane::server::testing
