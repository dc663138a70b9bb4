// Bounded opens: the open runs on a task of its own so that the caller can
// stop waiting; a one-place box carries the outcome back, or the task closes
// the stream itself when the caller has gone.
#include "server/http/bounded_open.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "base/owned_threads.h"
#include "storage/resolver.h"

namespace orvane::server::http {

const base::Error kErrStorageOpenTimedOut = base::Error::Sentinel("storage open timed out");

// How long an idle open worker waits for the next task before it ends.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

struct OpenSlots::State {
  // Ends the idle workers at once and joins every worker, after the open
  // tasks still running or queued have finished.
  ~State();

  std::mutex mu;
  std::condition_variable cv;
  int free = 0;  // guarded by mu
  int waiting = 0;  // callers in TakeUntil's wait; guarded by mu

  void give();

  // The threads that run the open tasks, kept for the next task instead of
  // one thread started per open. A task holds a slot while it runs, so
  // there are about as many workers as slots. Workers and tasks borrow the
  // state, which outlives them since its destruction joins the workers.
  std::mutex workMu;
  std::condition_variable workCv;
  std::deque<std::function<void()>> work;  // guarded by workMu
  int idleWorkers = 0;                     // guarded by workMu
  bool stopping = false;                   // guarded by workMu
  base::OwnedThreads workers;
};

namespace {

void runWorker(OpenSlots::State& st);

// Runs task on an idle worker of st, or on a new one.
void runTask(OpenSlots::State& st, std::function<void()> task) {
  std::unique_lock lk(st.workMu);
  st.work.push_back(std::move(task));
  if (st.work.size() > static_cast<std::size_t>(st.idleWorkers)) {
    lk.unlock();
    st.workers.Spawn([&st] { runWorker(st); });
    return;
  }
  lk.unlock();
  st.workCv.notify_one();
}

void runWorker(OpenSlots::State& st) {
  std::unique_lock lk(st.workMu);
  while (true) {
    ++st.idleWorkers;
    bool got = st.workCv.wait_for(lk, kWorkerIdle, [&] { return !st.work.empty() || st.stopping; });
    --st.idleWorkers;
    if (!got || st.work.empty()) return;
    auto task = std::move(st.work.front());
    st.work.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what the task holds goes now, not when the next one comes
    lk.lock();
  }
}

}  // namespace

OpenSlots::State::~State() {
  {
    std::lock_guard lk(workMu);
    stopping = true;
  }
  workCv.notify_all();
  workers.JoinAll();
}

void OpenSlots::State::give() {
  {
    std::lock_guard lk(mu);
    ++free;
  }
  cv.notify_one();
}

OpenSlots::OpenSlots(int slots) : state_(std::make_shared<State>()) {
  state_->free = std::max(slots, 1);
}

OpenSlots::Take OpenSlots::TakeUntil(const base::Context& ctx,
                                     base::Context::Clock::time_point deadline) const {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (ctx.Done()) return Take::kContextDone;
    if (st->free > 0) {
      --st->free;
      return Take::kTaken;
    }
  }
  auto stop = ctx.AfterFunc([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  Take out = Take::kTaken;
  {
    std::unique_lock lk(st->mu);
    ++st->waiting;
    while (true) {
      if (ctx.Done()) {
        out = Take::kContextDone;
        break;
      }
      if (st->free > 0) {
        --st->free;
        break;
      }
      if (st->cv.wait_until(lk, deadline) == std::cv_status::timeout && st->free == 0 &&
          !ctx.Done()) {
        out = Take::kTimedOut;
        break;
      }
    }
    --st->waiting;
    // A returned slot wakes one waiter; one that leaves without it passes
    // the wake-up on.
    if (out != Take::kTaken && st->free > 0) st->cv.notify_one();
  }
  stop();
  return out;
}

bool OpenSlots::TryTake() const {
  std::lock_guard lk(state_->mu);
  if (state_->free == 0) return false;
  --state_->free;
  return true;
}

void OpenSlots::Give() const { state_->give(); }

int OpenSlots::free() const {
  std::lock_guard lk(state_->mu);
  return state_->free;
}

int OpenSlots::waitingForTest() const {
  std::lock_guard lk(state_->mu);
  return state_->waiting;
}

namespace {

// The one-place box between the caller and its open task.
struct OpenBox {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                                           // guarded by mu
  bool abandoned = false;                                                      // guarded by mu
  std::optional<base::Result<std::unique_ptr<core::ReadSeekCloser>>> outcome;  // guarded by mu
};

}  // namespace

base::Result<std::unique_ptr<core::ReadSeekCloser>> openStorageBoundedIn(
    const base::Context& ctx, core::StorageProvider& provider, std::string_view path,
    const OpenSlots& slots, std::chrono::nanoseconds bound) {
  const auto deadline = base::Context::Clock::now() + bound;
  switch (slots.TakeUntil(ctx, deadline)) {
    case OpenSlots::Take::kContextDone:
      return ctx.Err();
    case OpenSlots::Take::kTimedOut:
      return kErrStorageOpenTimedOut;
    case OpenSlots::Take::kTaken:
      break;
  }

  auto box = std::make_shared<OpenBox>();
  OpenSlots::State& st = *slots.state_;
  runTask(st, [box, ctx, &provider, path = std::string(path), &st] {
    auto opened = provider.Open(ctx, path);
    st.give();
    std::unique_lock lk(box->mu);
    if (box->abandoned) {
      lk.unlock();
      if (opened && *opened) (void)(*opened)->Close();
      return;
    }
    box->outcome.emplace(std::move(opened));
    box->done = true;
    box->cv.notify_all();
  });

  auto stop = ctx.AfterFunc([box] {
    std::lock_guard lk(box->mu);
    box->cv.notify_all();
  });
  std::unique_lock lk(box->mu);
  while (!box->done) {
    if (ctx.Done()) break;
    if (box->cv.wait_until(lk, deadline) == std::cv_status::timeout && !box->done) break;
  }
  if (box->done) {
    auto out = std::move(*box->outcome);
    lk.unlock();
    stop();
    return out;
  }
  box->abandoned = true;
  lk.unlock();
  stop();
  if (ctx.Done()) return ctx.Err();
  return kErrStorageOpenTimedOut;
}

// --- batch-bounded provider and resolver ---

BatchBoundedProvider::BatchBoundedProvider(core::StorageProvider& inner, OpenSlots slots,
                                           std::chrono::nanoseconds bound)
    : inner_(inner), slots_(std::move(slots)), bound_(bound) {}

std::unique_ptr<core::DirFS> BatchBoundedProvider::FS(std::string_view folderUri) {
  return inner_.FS(folderUri);
}

std::string BatchBoundedProvider::Join(std::string_view uri,
                                       const std::vector<std::string>& elems) const {
  return inner_.Join(uri, elems);
}

base::Result<std::vector<core::DirEntry>> BatchBoundedProvider::List(const base::Context& ctx,
                                                                     std::string_view folderUri) {
  return inner_.List(ctx, folderUri);
}

base::Result<std::unique_ptr<core::ReadSeekCloser>> BatchBoundedProvider::Open(
    const base::Context& ctx, std::string_view fileUri) {
  return openStorageBoundedIn(ctx, inner_, fileUri, slots_, bound_);
}

std::string BatchBoundedProvider::Scheme() const { return inner_.Scheme(); }

base::Result<core::FileStat> BatchBoundedProvider::Stat(const base::Context& ctx,
                                                        std::string_view uri) {
  return inner_.Stat(ctx, uri);
}

BatchBoundedResolver::BatchBoundedResolver(const storage::Resolver& inner, OpenSlots slots)
    : inner_(inner), slots_(std::move(slots)) {}

base::Result<core::StorageProvider*> BatchBoundedResolver::Get(std::string_view uri) const {
  auto provider = inner_.Get(uri);
  if (!provider) return provider.error();
  std::lock_guard lk(mu_);
  auto& slot = wrapped_[*provider];
  if (!slot) slot = std::make_unique<BatchBoundedProvider>(**provider, slots_);
  return static_cast<core::StorageProvider*>(slot.get());
}

// --- capped capture buffer ---

std::size_t boundedBuffer::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (buf_.size() < max_) buf_.append(data.substr(0, max_ - buf_.size()));
  return data.size();
}

std::string boundedBuffer::String() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void boundedBuffer::Reset() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

}  // namespace orvane::server::http
