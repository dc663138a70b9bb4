// Test fakes of the scan frame's tests: an in-memory storage provider that
// lists folders like a share (no directory view) and a recording sink.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/sink.h"
#include "core/storage.h"

namespace orvane::mode::scanframe::testing {

// Folders by URI ("mem://root/a"); files are entries with a size. A folder
// listed in failing fails to list. Contents of ".ignore" files by folder.
class MemProvider final : public core::StorageProvider {
 public:
  // Entries keep the order in which they were added, and List returns them in that order.
  std::map<std::string, std::vector<core::DirEntry>> folders;
  std::map<std::string, std::string> ignoreContent;  // by folder URI
  // Folder URIs. The parent still lists such a folder, so a walk finds it and fails only on
  // opening it.
  std::set<std::string> failing;

  // Adds a file (and every folder on its way) below root "mem://root".
  void add(const std::string& rel, int64_t size = 1) {
    std::string folder = "mem://root";
    std::size_t start = 0;
    while (true) {
      std::size_t slash = rel.find('/', start);
      std::string name = rel.substr(start, slash == std::string::npos ? slash : slash - start);
      auto& entries = folders[folder];
      bool isDir = slash != std::string::npos;
      bool known = false;
      // A name is listed once per folder, so two files under "Show" share one directory entry.
      // Adding the same file again keeps the size it was first given.
      for (auto& e : entries) known = known || e.name == name;
      if (!known) entries.push_back({.name = name, .isDir = isDir, .size = isDir ? 0 : size});
      if (!isDir) return;
      folder += "/" + name;
      // Indexing the map creates the folder with an empty list, so it exists from the moment its
      // parent names it.
      folders[folder];
      start = slash + 1;
    }
  }

  // Returning no directory view leaves List as the way to see the contents.
  std::unique_ptr<core::DirFS> FS(std::string_view) override { return nullptr; }
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<core::DirEntry>> List(const base::Context& ctx,
                                                 std::string_view folderUri) override {
    if (ctx.Done()) return ctx.Err();
    std::string key(folderUri);
    // The failing set is consulted before the folder map, so a folder that has entries can still
    // refuse to list.
    if (failing.count(key)) return base::errorf("list {}: permission denied", key);
    auto it = folders.find(key);
    if (it == folders.end()) return base::errorf("list {}: no such folder", key);
    return it->second;
  }
  base::Result<std::unique_ptr<core::ReadSeekCloser>> Open(const base::Context&,
                                                           std::string_view fileUri) override;
  std::string Scheme() const override { return "mem"; }
  base::Result<core::FileStat> Stat(const base::Context&, std::string_view) override {
    return base::errorf("stat: not supported");
  }
};

class StringStream final : public core::ReadSeekCloser {
 public:
  explicit StringStream(std::string s) : s_(std::move(s)) {}
  base::Error Close() override { return {}; }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // A read is cut to the bytes that remain: with 3 left and a buffer of 10 it copies 3, and at
    // the end it returns 0 without an error.
    std::size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin) override {
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Defined after StringStream because it needs the complete type, and inline because it sits in a
// header.
inline base::Result<std::unique_ptr<core::ReadSeekCloser>> MemProvider::Open(
    const base::Context&, std::string_view fileUri) {
  std::string uri(fileUri);
  std::size_t slash = uri.rfind('/');
  auto it = ignoreContent.find(uri.substr(0, slash));
  if (it == ignoreContent.end()) return base::errorf("open {}: no such file", uri);
  return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<StringStream>(it->second));
}

// Records files and failures; every other write succeeds.
class RecordingSink : public core::ScanSink {
 public:
  base::Error AddArtwork(const core::Artwork&) override { return {}; }
  base::Error AddExternalID(const core::ExternalID&) override { return {}; }
  base::Error LinkFileEntity(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  // The canonical name doubles as the entity id, which makes ids predictable in tests.
  base::Result<std::string> UpsertEntity(const core::Entity& e) override { return e.canonicalName; }
  base::Result<std::string> UpsertFile(const core::File& f) override {
    // Pool workers can register files at the same time, hence the lock; the file's URI serves as
    // its id.
    std::lock_guard lock(mu);
    files.push_back(f);
    return f.uri;
  }
  base::Result<std::string> UpsertRelationship(const core::Relationship&) override {
    return std::string("rel");
  }

  std::mutex mu;
  std::vector<core::File> files;  // guarded by mu
};

// Adds failure marking to the recording sink by a second interface, so a test picks the behaviour
// by its choice of sink. Marks are stored as "path: message" under the same mutex as the files.
class FailureSink final : public RecordingSink, public core::MarkScanFailureSink {
 public:
  void MarkScanFailure(const std::string& path, const std::string& message) override {
    std::lock_guard lock(mu);
    failures.push_back(path + ": " + message);
  }
  std::vector<std::string> failures;  // guarded by mu
};

}  // namespace orvane::mode::scanframe::testing
