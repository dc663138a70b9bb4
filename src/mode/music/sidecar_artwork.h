// Sidecar artwork of music folders: the pictures beside an album's audio
// files (front cover, folder image), looked up once per folder and scan and
// handed to every audio file of that folder; the metadata job later attaches
// them to the album the file was imported into.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/sidecar.h"
#include "base/context.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"
#include "mode/music/walk_rules.h"

namespace orvane::mode::music {

// The sidecar pictures of a folder (the core's sidecar finder), given up
// after `timeout` (logged: "music artwork: timed out scanning <path> after
// 2s; skipping sidecar art") or when ctx ends; empty then and when the folder
// cannot be listed. The finder runs on `workers` with a child context that is
// cancelled when this returns; the provider must outlive that run.
std::vector<artwork::Found> findArtworkInDirWithTimeout(const base::Context& ctx,
                                                        core::StorageProvider& provider,
                                                        std::string_view folderUri,
                                                        std::chrono::nanoseconds timeout,
                                                        WorkerGroup& workers);

// One scan's folder cache: each folder is listed at most once, by the first
// caller; concurrent callers for that folder wait for it (and get nothing
// when their own context ends first). Results, empty ones included, are kept
// for the life of the cache. Safe from any thread.
class scanArtworkCache {
 public:
  // workers must outlive the cache.
  scanArtworkCache(std::chrono::nanoseconds timeout, WorkerGroup& workers);
  scanArtworkCache(const scanArtworkCache&) = delete;
  scanArtworkCache& operator=(const scanArtworkCache&) = delete;

  // The sidecar pictures of the folder holding fileUri, as Artwork records
  // with kind, URI and source "sidecar" (no entity). Empty for a null
  // provider, an empty URI, a URI without a folder part, or a listing that
  // failed or timed out. Never fails.
  std::vector<core::Artwork> find(const base::Context& ctx, core::StorageProvider* provider,
                                  std::string_view fileUri);

  // Folders listed so far.
  std::size_t listings() const;

 private:
  struct Entry;  // one folder: a ready signal and its pictures

  const std::chrono::nanoseconds timeout_;
  WorkerGroup& workers_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> dirs_;  // guarded by mu_
};

// Adds each picture to the entity through scan.sink: a copy with the entity
// id and the source "sidecar" when it has none. Nothing for an empty id;
// failures are ignored.
void attachSidecarArtwork(const std::string& entityId, const std::vector<core::Artwork>& artwork,
                          const core::ScanContext& scan);

}  // namespace orvane::mode::music
