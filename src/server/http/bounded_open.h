// Bounded storage opens: an open that a caller may give up on after a fixed
// time while the provider's Open goes on in a task of its own, limited by a
// pool of open slots, so that a share that has gone away cannot tie up the
// request tasks. Also the capped capture buffer that keeps the head of an
// external program's error output.
//
// Everything here is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/storage.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::server::http {

// "storage open timed out": the bound ran out before the open finished.
extern const base::Error kErrStorageOpenTimedOut;

// A counting limit of open slots. Copies share the same pool, and with it the
// workers that run the bounded opens; destroying the last copy waits until
// every open task, also those whose callers gave up on them, has finished.
class OpenSlots {
 public:
  explicit OpenSlots(int slots);

  enum class Take { kTaken, kContextDone, kTimedOut };
  // Waits for a free slot until ctx ends or the deadline passes.
  Take TakeUntil(const base::Context& ctx, base::Context::Clock::time_point deadline) const;
  // Takes a slot when one is free, without waiting.
  bool TryTake() const;
  void Give() const;
  int free() const;
  // Test seam: how many callers wait in TakeUntil for a slot right now.
  int waitingForTest() const;

  struct State;

 private:
  friend base::Result<std::unique_ptr<core::ReadSeekCloser>> openStorageBoundedIn(
      const base::Context& ctx, core::StorageProvider& provider, std::string_view path,
      const OpenSlots& slots, std::chrono::nanoseconds bound);
  std::shared_ptr<State> state_;
};

// Opens path through provider within bound (the wait for a slot included).
// Returns the stream, the context's error when ctx ends first,
// kErrStorageOpenTimedOut when the bound runs out first, or the provider's
// error. The slot is held only while the provider's Open runs; a stream that
// opens after the caller gave up is closed at once. provider is borrowed and
// must outlive the open task, which the destruction of slots' last copy
// waits for (the storage providers live for the process).
base::Result<std::unique_ptr<core::ReadSeekCloser>> openStorageBoundedIn(
    const base::Context& ctx, core::StorageProvider& provider, std::string_view path,
    const OpenSlots& slots, std::chrono::nanoseconds bound);

// A provider that forwards every operation to another except Open, which
// goes through the batch slots with a 60 s bound. Borrows inner and slots'
// pool.
class BatchBoundedProvider final : public core::StorageProvider {
 public:
  BatchBoundedProvider(core::StorageProvider& inner, OpenSlots slots,
                       std::chrono::nanoseconds bound = std::chrono::seconds(60));

  std::unique_ptr<core::DirFS> FS(std::string_view folderUri) override;
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override;
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view folderUri) override;
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& ctx,
                                                           std::string_view fileUri) override;
  std::string Scheme() const override;
  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view uri) override;

 private:
  core::StorageProvider& inner_;
  OpenSlots slots_;
  std::chrono::nanoseconds bound_;
};

// The resolver that metadata jobs and audio analysis use: the inner
// resolver's providers wrapped as BatchBoundedProvider. The wrappers live as
// long as this resolver; inner must outlive it.
class BatchBoundedResolver {
 public:
  BatchBoundedResolver(const storage::Resolver& inner, OpenSlots slots);
  // The wrapped provider for the URI's scheme (borrowed from this resolver),
  // or the inner resolver's error.
  base::Result<core::StorageProvider*> Get(std::string_view uri) const;

 private:
  const storage::Resolver& inner_;
  OpenSlots slots_;
  mutable std::mutex mu_;
  mutable std::map<core::StorageProvider*, std::unique_ptr<BatchBoundedProvider>>
      wrapped_;  // guarded by mu_
};

// Keeps the first max bytes written to it and drops the rest. Write always
// reports every byte as taken.
class boundedBuffer {
 public:
  explicit boundedBuffer(std::size_t max) : max_(max) {}
  std::size_t Write(std::string_view data);
  std::string String() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
  const std::size_t max_;
};

}  // namespace orvane::server::http
