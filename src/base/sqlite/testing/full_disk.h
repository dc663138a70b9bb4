// A disk for tests that can run out of space: a SQLite file layer over the
// process's default one that refuses every write to the files under one
// folder with SQLITE_FULL ("database or disk is full") while that folder is
// filled, as a disk with no free space refuses them, and passes every other
// call through. Reads, locks and the shared-memory index of a write-ahead
// log go on, so readers keep reading what was committed before. Unlike
// "PRAGMA max_page_count" it also refuses the writes that fit in pages the
// database already has: a write-ahead log takes every commit as new bytes,
// and that commit is what fails.
//
// The layer becomes the process's default file layer when the first
// FullDisk is made (or Install is called); connections opened before that
// keep the layer they have, so a test makes its FullDisk before it opens
// the database. A connection opened through the layer is watched from the
// moment a FullDisk names its folder.
//
// Thread safety: every call is safe from any thread, also while
// connections write through the layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace orvane::base::sqlite::testing {

class FullDisk {
 public:
  // Puts the layer in place as the process's default now; later calls do
  // nothing.
  static void Install();

  // Watches the files under dir; they take writes until Fill.
  explicit FullDisk(const std::filesystem::path& dir);
  // Stops watching: writes under dir pass again. The layer stays the
  // process's default.
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // From now on every write to a file under dir fails with SQLITE_FULL.
  void Fill();
  // Space returns: writes under dir pass again.
  void Free();
  // The writes refused so far.
  int64_t refused() const;

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace orvane::base::sqlite::testing
