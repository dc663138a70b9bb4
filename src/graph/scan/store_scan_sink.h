// The store as a scan sink: a mode that scans straight through the store
// (the backfill run) writes with the same operations as through a scan
// writer, and finds the optional operations below with dynamic_cast. Each
// operation is the catalogue's own write (graph/catalog/catalog.h), or the
// artwork's, taking the writer lock for itself; nothing is batched.
//
// Thread safety: safe from any thread. Must not outlive its store; callers
// reach the store's one sink through Store::scanWriters().sink().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "core/sink.h"

namespace orvane::graph {

class Store;

class StoreScanSink final : public core::ScanSink,
                            public core::ExistingLinkedFileSink,
                            public core::EntityForFileRoleSink,
                            public core::UpsertEntityForFileRoleSink,
                            public core::ClearScanRelationshipsForEntitySink,
                            public core::RejectMusicFileSink,
                            public core::MusicFileAlbumSourceSink,
                            public core::ClearFileEntityLinksByTypeSink {
 public:
  explicit StoreScanSink(Store& store) : store_(store) {}
  StoreScanSink(const StoreScanSink&) = delete;
  StoreScanSink& operator=(const StoreScanSink&) = delete;

  // --- scan sink ---

  base::Error AddArtwork(const core::Artwork& artwork) override;
  base::Error AddExternalID(const core::ExternalID& id) override;
  base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                             const std::string& role) override;
  base::Result<std::string> UpsertEntity(const core::Entity& entity) override;
  base::Result<std::string> UpsertFile(const core::File& file) override;
  base::Result<std::string> UpsertRelationship(const core::Relationship& rel) override;

  // --- optional sink operations ---

  base::Result<std::optional<core::File>> ExistingLinkedFile(const base::Context& ctx,
                                                             const core::File& file) override;
  base::Result<std::optional<core::Entity>> EntityForFileRole(
      const base::Context& ctx, const std::string& fileId, const std::string& role,
      const std::string& entityType) override;
  base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                    const std::string& fileId,
                                                    const std::string& role,
                                                    const core::Entity& entity) override;
  base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) override;
  base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                              const std::string& reason, const std::string& detail) override;
  base::Error SetMusicFileAlbumSource(const std::string& fileId,
                                      const std::string& albumEntityId) override;
  base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) override;

 private:
  Store& store_;
};

}  // namespace orvane::graph
