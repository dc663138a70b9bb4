// A scripted storage provider for tests of warm-ups and folder checks: per
// URI, a stat answer or an open outcome, with calls that hang until the test
// lets them go (ignoring their context, as a share that has gone away may),
// and counts of opens and first-byte reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/storage.h"

namespace orvane::server::testing {

class FakeStorage final : public core::StorageProvider {
 public:
  enum class Answer { kDir, kFile, kFail };

  explicit FakeStorage(std::string scheme = "file") : scheme_(std::move(scheme)) {}
  // Lets every hanging call go and waits until none is left inside the
  // provider, so that no abandoned task outlives it.
  ~FakeStorage() override {
    release();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == 0; });
  }

  // What Stat answers for uri (default kDir) and what Open does (default
  // kFile: a stream; kFail: an error); with hang, only once released.
  void setStat(const std::string& uri, Answer a, std::string message = "stat failed",
               bool hang = false) {
    std::lock_guard lk(mu_);
    stat_[uri] = {a, std::move(message), hang};
  }
  void setOpen(const std::string& uri, Answer a, bool hang = false) {
    std::lock_guard lk(mu_);
    open_[uri] = {a, "open failed", hang};
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Blocks until n calls hang inside the provider.
  void waitHanging(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return hanging_ >= n; });
  }

  // Blocks until n calls have entered the provider in all (a test whose
  // code under test leaves tasks behind waits for them before it ends).
  void waitCalls(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return calls_ >= n; });
  }

  int opens(const std::string& uri) {
    std::lock_guard lk(mu_);
    return opens_[uri];
  }
  int reads(const std::string& uri) {
    std::lock_guard lk(mu_);
    return reads_[uri];
  }
  std::vector<std::string> opened() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [uri, n] : opens_) {
      if (n > 0) out.push_back(uri);
    }
    return out;
  }

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context&, std::string_view) override {
    return std::vector<core::DirEntry>{};
  }
  std::string Scheme() const override { return scheme_; }

  base::Result<core::FileStat> Stat(const base::Context&, std::string_view uri) override {
    Inside in(*this);
    std::unique_lock lk(mu_);
    auto it = stat_.find(std::string(uri));
    const Script a = it == stat_.end() ? Script{} : it->second;
    if (a.hang) hangLocked(lk);
    switch (a.answer) {
      case Answer::kFile:
        return core::FileStat{.size = 1};
      case Answer::kFail:
        return base::Error::New(a.message);
      case Answer::kDir:
        break;
    }
    return core::FileStat{.isDir = true};
  }

  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view uri) override {
    Inside in(*this);
    std::unique_lock lk(mu_);
    const std::string key(uri);
    ++opens_[key];
    auto it = open_.find(key);
    const Script a = it == open_.end() ? Script{Answer::kFile} : it->second;
    if (a.hang) hangLocked(lk);
    if (a.answer == Answer::kFail) return base::Error::New(a.message);
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<Stream>(*this, key));
  }

 private:
  struct Script {
    Answer answer = Answer::kDir;
    std::string message;
    bool hang = false;
  };
  // Counts a call inside the provider for the destructor's wait.
  struct Inside {
    explicit Inside(FakeStorage& f) : f(f) {
      std::lock_guard lk(f.mu_);
      ++f.inside_;
      ++f.calls_;
      f.cv_.notify_all();
    }
    ~Inside() {
      std::lock_guard lk(f.mu_);
      --f.inside_;
      f.cv_.notify_all();
    }
    FakeStorage& f;
  };
  class Stream final : public core::ReadSeekCloser {
   public:
    Stream(FakeStorage& f, std::string uri) : f_(f), uri_(std::move(uri)) {}
    base::Error Close() override { return base::Error(); }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      std::lock_guard lk(f_.mu_);
      ++f_.reads_[uri_];
      if (n > 0) buf[0] = 'x';
      return std::size_t{n > 0 ? 1u : 0u};
    }
    base::Result<int64_t> Seek(int64_t, core::SeekOrigin) override { return int64_t{0}; }

   private:
    FakeStorage& f_;
    std::string uri_;
  };

  void hangLocked(std::unique_lock<std::mutex>& lk) {
    ++hanging_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    --hanging_;
  }

  const std::string scheme_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> stat_;  // guarded by mu_
  std::map<std::string, Script> open_;  // guarded by mu_
  std::map<std::string, int> opens_;    // guarded by mu_
  std::map<std::string, int> reads_;    // guarded by mu_
  int inside_ = 0;                      // guarded by mu_
  int calls_ = 0;                       // guarded by mu_
  int hanging_ = 0;                     // guarded by mu_
  bool released_ = false;               // guarded by mu_
};

}  // namespace orvane::server::testing
