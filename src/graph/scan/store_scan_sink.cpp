// The store's scan sink: each operation handed to the catalogue (or, for
// pictures, the artwork operations) unchanged.
#include "graph/scan/store_scan_sink.h"

#include "graph/artwork/artworks.h"
#include "graph/catalog/catalog.h"
#include "graph/store.h"

namespace orvane::graph {

// The one operation that goes to artworks() instead of catalog(). As in the methods below, no lock
// or transaction is taken at this level, so when a later call fails nothing here takes back an
// earlier one.
base::Error StoreScanSink::AddArtwork(const core::Artwork& artwork) {
  return store_.artworks().AddArtwork(artwork);
}

base::Error StoreScanSink::AddExternalID(const core::ExternalID& id) {
  return store_.catalog().AddExternalID(id);
}

// All three arguments are strings, so a swapped pair still compiles. Role comes last here, but
// second in EntityForFileRole and UpsertEntityForFileRole.
base::Error StoreScanSink::LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                          const std::string& role) {
  return store_.catalog().LinkFileEntity(fileId, entityId, role);
}

// The string in the result comes from the catalogue as it is; no name cache is consulted or filled
// here, unlike in a scan writer.
base::Result<std::string> StoreScanSink::UpsertEntity(const core::Entity& entity) {
  return store_.catalog().UpsertEntity(entity);
}

base::Result<std::string> StoreScanSink::UpsertFile(const core::File& file) {
  return store_.catalog().UpsertFile(file);
}

base::Result<std::string> StoreScanSink::UpsertRelationship(const core::Relationship& rel) {
  return store_.catalog().UpsertRelationship(rel);
}

// Three outcomes reach the caller separately: an error, an empty optional and a file. An empty
// optional is not turned into an error.
base::Result<std::optional<core::File>> StoreScanSink::ExistingLinkedFile(const base::Context& ctx,
                                                                          const core::File& file) {
  return store_.catalog().ExistingLinkedFile(ctx, file);
}

base::Result<std::optional<core::Entity>> StoreScanSink::EntityForFileRole(
    const base::Context& ctx, const std::string& fileId, const std::string& role,
    const std::string& entityType) {
  return store_.catalog().EntityForFileRole(ctx, fileId, role, entityType);
}

// Handed over as one catalogue call rather than put together here from EntityForFileRole,
// UpsertEntity and LinkFileEntity, which would leave a failure between the steps for this class to
// handle.
base::Result<std::string> StoreScanSink::UpsertEntityForFileRole(const base::Context& ctx,
                                                                 const std::string& fileId,
                                                                 const std::string& role,
                                                                 const core::Entity& entity) {
  return store_.catalog().UpsertEntityForFileRole(ctx, fileId, role, entity);
}

// The number is passed on unjudged, so zero reaches the caller as a success, not as an error.
base::Result<int64_t> StoreScanSink::ClearScanRelationshipsForEntity(
    const base::Context& ctx, const std::string& entityId,
    const std::vector<std::string>& relTypes) {
  return store_.catalog().ClearScanRelationshipsForEntity(ctx, entityId, relTypes);
}

// Reason goes before detail; both are strings, so the compiler would not notice them swapped.
base::Error StoreScanSink::RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                                           const std::string& reason, const std::string& detail) {
  return store_.catalog().RejectMusicFile(ctx, fileId, reason, detail);
}

base::Error StoreScanSink::SetMusicFileAlbumSource(const std::string& fileId,
                                                   const std::string& albumEntityId) {
  return store_.catalog().SetMusicFileAlbumSource(fileId, albumEntityId);
}

base::Result<int64_t> StoreScanSink::ClearFileEntityLinksByType(
    const base::Context& ctx, const std::string& fileId,
    const std::vector<std::string>& entityTypes) {
  return store_.catalog().ClearFileEntityLinksByType(ctx, fileId, entityTypes);
}

}  // namespace orvane::graph
