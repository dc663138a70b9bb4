// The scan observer carried in a context, behind a mutex so that concurrent
// walkers reach it one at a time.
#include "core/scan_observer.h"

#include <mutex>
#include <utility>

namespace orvane::core {

namespace {

// Only its address matters: the key under which the state is stored.
constexpr char kObserverKey = 0;

struct ObserverState {
  std::mutex mu;                           // serialises calls into observer
  std::shared_ptr<ScanObserver> observer;  // set once, before the state is shared
};

}  // namespace

base::Context WithScanObserver(const base::Context& ctx, std::shared_ptr<ScanObserver> observer) {
  if (!observer) return ctx;
  auto state = std::make_shared<ObserverState>();
  state->observer = std::move(observer);
  return base::WithValue(ctx, &kObserverKey, std::move(state));
}

bool HasScanObserver(const base::Context& ctx) {
  return ctx.Value<ObserverState>(&kObserverKey) != nullptr;
}

void ObserveScan(const base::Context& ctx, std::string_view kind, std::string_view operation,
                 std::string_view uri, std::string_view path, std::string_view name, int64_t size,
                 std::string_view reason, const base::Error& err) {
  auto state = ctx.Value<ObserverState>(&kObserverKey);
  if (!state) return;
  ScanObservation observation{
      .kind = std::string(kind),
      .operation = std::string(operation),
      .uri = std::string(uri),
      .path = std::string(path),
      .name = std::string(name),
      .size = size,
      .reason = std::string(reason),
      .err = err,
  };
  std::lock_guard<std::mutex> lock(state->mu);
  state->observer->ObserveScan(observation);
}

}  // namespace orvane::core
