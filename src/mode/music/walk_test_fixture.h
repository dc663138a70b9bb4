// Test helpers of the music walkers and scan: a temporary folder tree, an
// observer that records what a walk reports, a walk recorder for the three
// callbacks, and an in-memory storage provider with injectable failures and
// stalls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "core/scan_observer.h"
#include "core/storage.h"
#include "mode/music/walk_rules.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"

namespace orvane::mode::music::testing {

// Built on first use and handed out by reference, so contexts derived from it in a test refer to
// an object that outlives the test body.
inline const base::Context& bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempTree {
 public:
  TempTree() {
    // The id in the name keeps the trees of tests running at the same time apart.
    root_ = std::filesystem::temp_directory_path() / ("orvane-musicwalk-" + base::NewID());
    std::filesystem::create_directories(root_);
  }
  ~TempTree() {
    // Both calls below take an error_code instead of throwing, because an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    // Read-only bits do not stop root, but restore them for other users.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // The root is passed without joining "", which would append a slash; WalkLog::fileRels counts on
  // a base without one.
  std::string uri(const std::string& rel = "") const {
    return storage::FileURI(rel.empty() ? root_.string() : path(rel));
  }

  // Writes a file (parents created); `bytes` of filler.
  void file(const std::string& rel, std::size_t bytes = 16) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is flushed and closed on return, so a walk started next sees the full size.
    std::ofstream out(p, std::ios::binary);
    out << std::string(bytes, 'x');
  }
  // Unlike file(), the content is exact; "" makes an empty file, which an ".ignore" marker needs.
  void text(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
  // The target comes first and is stored as given. It is not checked, so a link to a missing path
  // can be made for the dangling-link tests.
  void symlink(const std::string& target, const std::string& rel) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

// Records every observation of a walk.
class Recorder final : public core::ScanObserver {
 public:
  // The local walker reports from several tasks at once, hence the lock. Entries stand in order of
  // arrival, which does not follow the folder order.
  void ObserveScan(const core::ScanObservation& o) override {
    std::lock_guard lock(mu_);
    all_.push_back(o);
  }
  // Returns a copy, so a caller can go through it without the lock. find() relies on this and must
  // not hold mu_ itself, as the mutex is not recursive.
  std::vector<core::ScanObservation> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Observations of the kind whose URI ends with suffix (and with the reason
  // or operation, when given).
  std::vector<core::ScanObservation> find(std::string_view kind, std::string_view uriSuffix,
                                          std::string_view reasonOrOp = "") const {
    std::vector<core::ScanObservation> out;
    // An empty uriSuffix matches each URI. The size test comes before the subtraction, which would
    // wrap around for a URI shorter than the suffix.
    for (const auto& o : all()) {
      if (o.kind != kind) continue;
      if (o.uri.size() < uriSuffix.size() ||
          o.uri.compare(o.uri.size() - uriSuffix.size(), uriSuffix.size(), uriSuffix) != 0) {
        continue;
      }
      // One argument is tried against both fields: "cycle" finds a reason, "read" an operation.
      if (!reasonOrOp.empty() && o.reason != reasonOrOp && o.operation != reasonOrOp) continue;
      out.push_back(o);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::ScanObservation> all_;
};

// The three callbacks of a walk, recording what they hear.
class WalkLog {
 public:
  // The callbacks capture `this`, so the log must stay in place and outlive the walk that uses
  // them.
  WalkCallbacks callbacks() {
    WalkCallbacks cb;
    cb.dir = [this](const std::string& uri) {
      std::lock_guard lock(mu_);
      dirs.push_back(uri);
    };
    cb.file = [this](const std::string& uri, const std::string& name,
                     const core::FileStat& st) -> base::Error {
      std::lock_guard lock(mu_);
      // Keyed by URI: a file handed over twice leaves one entry here but two in `names`. Both are
      // recorded before failOn is tested, so a refused file shows up as well.
      files[uri] = st;
      names.push_back(name);
      if (failOn == name) return base::Error::New("callback refused " + name);
      return {};
    };
    cb.unreadable = [this](const std::string& uri, const base::Error& err) {
      std::lock_guard lock(mu_);
      unreadable[uri] = err.message();
    };
    return cb;
  }
  // Suffixes of the URIs handed to the file callback, below base.
  std::set<std::string> fileRels(const std::string& base) const {
    std::set<std::string> out;
    for (const auto& [uri, st] : files) out.insert(uri.substr(base.size() + 1));
    return out;
  }

  // Guards the containers below while a walk runs. Tests read them without it once walk() has
  // returned, because by then all visits have ended.
  std::mutex mu_;
  std::vector<std::string> dirs;
  std::map<std::string, core::FileStat> files;
  std::vector<std::string> names;
  std::map<std::string, std::string> unreadable;
  std::string failOn;
};

// An in-memory provider of the scheme "smb": folders by URI, file facts by
// URI, and failures or stalls by URI.
class FakeProvider : public core::StorageProvider {
 public:
  // walk() chooses the walker by the scheme, so the default "smb" leads to the provider walker.
  explicit FakeProvider(std::string scheme = "smb") : scheme_(std::move(scheme)) {}

  // These maps are read without the lock, possibly on a worker thread. Fill them before the walk
  // and leave them alone until its listings, abandoned ones included, have ended.
  std::map<std::string, std::vector<core::DirEntry>> dirs;
  std::map<std::string, core::FileStat> stats;
  std::map<std::string, base::Error> listErrors;
  std::map<std::string, base::Error> statErrors;
  std::map<std::string, std::string> contents;  // for Open
  // Join of (folder, name) answered as this URI instead.
  std::map<std::pair<std::string, std::string>, std::string> joins;
  // Listings of these folders wait until release().
  std::set<std::string> stalled;

  // Releasing is permanent: released_ stays true, so later listings of a stalled folder no longer
  // wait.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int listCalls(const std::string& uri) {
    std::lock_guard lock(mu_);
    return listCalls_[uri];
  }
  int totalListCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [u, c] : listCalls_) n += c;
    return n;
  }

  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const std::string& e : elems) {
      // The key is the URI built so far plus the next name, and a hit replaces the whole URI. This
      // lets a child lead to an ancestor or to a folder shared by two parents.
      auto it = joins.find({out, e});
      if (it != joins.end()) {
        out = it->second;
        continue;
      }
      if (out.empty() || out.back() != '/') out += '/';
      out += e;
    }
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view folderUri) override {
    std::string key(folderUri);
    {
      std::unique_lock lock(mu_);
      // Counted before the stall, so a listing that hangs or fails is counted too.
      ++listCalls_[key];
      // The wait does not look at ctx: a time-out or cancellation leaves it blocked until
      // release(). A test that stalls a folder must call release() before it waits for the
      // workers.
      if (stalled.count(key)) cv_.wait(lock, [&] { return released_; });
    }
    if (ctx.Done()) return ctx.Err();
    // An injected error wins over a configured listing, so a test can break a folder that addDir
    // has already set up.
    if (auto it = listErrors.find(key); it != listErrors.end()) return it->second;
    if (auto it = dirs.find(key); it != dirs.end()) return it->second;
    return storage::PathError("open", key, ENOENT);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view fileUri) override {
    auto it = contents.find(std::string(fileUri));
    if (it == contents.end()) return storage::PathError("open", fileUri, ENOENT);
    // The stream gets its own copy of the content and does not depend on the map afterwards.
    return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<StringStream>(it->second));
  }
  std::string Scheme() const override { return scheme_; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view uri) override {
    std::string key(uri);
    if (auto it = statErrors.find(key); it != statErrors.end()) return it->second;
    if (auto it = stats.find(key); it != stats.end()) return it->second;
    // A folder needs no entry in `stats`: being a key of `dirs` is enough to be reported as a
    // directory.
    if (dirs.count(key)) return core::FileStat{.isDir = true};
    return storage::PathError("stat", key, ENOENT);
  }

 private:
  class StringStream final : public core::ReadSeekCloser {
   public:
    explicit StringStream(std::string s) : s_(std::move(s)) {}
    base::Error Close() override { return {}; }
    base::Result<std::size_t> Read(char* buf, std::size_t n) override {
      // At the end of the data k is 0, so the end shows as a successful read of no bytes.
      std::size_t k = std::min(n, s_.size() - pos_);
      std::copy_n(s_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
      int64_t base = origin == core::SeekOrigin::kStart     ? 0
                     : origin == core::SeekOrigin::kCurrent ? static_cast<int64_t>(pos_)
                                                            : static_cast<int64_t>(s_.size());
      pos_ = static_cast<std::size_t>(base + offset);
      return static_cast<int64_t>(pos_);
    }

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };

  std::string scheme_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> listCalls_;
};

// Wraps a provider and counts its listings.
class CountingProvider : public core::StorageProvider {
 public:
  // The inner provider is borrowed and must outlive this wrapper.
  explicit CountingProvider(core::StorageProvider& inner) : inner_(inner) {}
  // Atomic because a listing may run on a worker thread while others are counted.
  std::atomic<int> lists{0};

  std::unique_ptr<core::DirFS> FS(std::string_view u) override { return inner_.FS(u); }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    return inner_.Join(uri, elems);
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view u) override {
    ++lists;
    return inner_.List(ctx, u);
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context& ctx,
                                                           std::string_view u) override {
    return inner_.Open(ctx, u);
  }
  // Forwarded so that walk() picks the same walker as for the bare provider: a wrapped "file"
  // provider still gets the local walk.
  std::string Scheme() const override { return inner_.Scheme(); }
  base::Result<core::FileStat> Stat(const base::Context& ctx, std::string_view u) override {
    return inner_.Stat(ctx, u);
  }

 private:
  core::StorageProvider& inner_;
};

// Walk settings for tests: no retry waits, short time-outs, a group whose
// abandoned workers the test can wait for.
inline WalkOptions testWalkOptions() {
  // listTimeout keeps its default of ten minutes, so a test of a hung listing must set its own.
  WalkOptions o;
  // Three entries as in the defaults: retries happen as often as in a real walk, but without the
  // pauses.
  o.retryWaits = {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0),
                  std::chrono::nanoseconds(0)};
  // Each call makes a new group, so one test's WaitIdle does not wait for the jobs of another.
  o.workers = std::make_shared<WorkerGroup>();
  return o;
}

}  // namespace orvane::mode::music::testing
