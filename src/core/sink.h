// The scan sink: where a mode writes what it finds. Besides the six base
// operations a sink may offer optional operations, each a small interface of
// its own that the sink class also inherits. A mode asks for one with
// dynamic_cast on the sink it was given and does without it when the answer
// is null:
//
//   if (auto* marker = dynamic_cast<MarkScanFailureSink*>(&sink)) ...
//
// A sink given to a scan is used from several workers at once and must be
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::core {

class ScanSink {
 public:
  virtual ~ScanSink() = default;

  virtual base::Error AddArtwork(const Artwork& artwork) = 0;
  virtual base::Error AddExternalID(const ExternalID& id) = 0;
  virtual base::Error LinkFileEntity(const std::string& fileId, const std::string& entityId,
                                     const std::string& role) = 0;
  // Each upsert answers the stored record's id.
  virtual base::Result<std::string> UpsertEntity(const Entity& entity) = 0;
  virtual base::Result<std::string> UpsertFile(const File& file) = 0;
  virtual base::Result<std::string> UpsertRelationship(const Relationship& rel) = 0;
};

// --- optional operations ---

// Records a path that could not be read, with its message.
class MarkScanFailureSink {
 public:
  virtual ~MarkScanFailureSink() = default;
  virtual void MarkScanFailure(const std::string& path, const std::string& message) = 0;
};

// Records that the scan did not see everything.
class MarkScanIncompleteSink {
 public:
  virtual ~MarkScanIncompleteSink() = default;
  virtual void MarkScanIncomplete() = 0;
};

// The stored file with the record's library and URI (or path) that is linked
// to an entity, if any.
class ExistingLinkedFileSink {
 public:
  virtual ~ExistingLinkedFileSink() = default;
  virtual base::Result<std::optional<File>> ExistingLinkedFile(const base::Context& ctx,
                                                               const File& file) = 0;
};

// The entity of a type linked to a file under a role, if any.
class EntityForFileRoleSink {
 public:
  virtual ~EntityForFileRoleSink() = default;
  virtual base::Result<std::optional<Entity>> EntityForFileRole(const base::Context& ctx,
                                                                const std::string& fileId,
                                                                const std::string& role,
                                                                const std::string& entityType) = 0;
};

// Upserts the entity that a file holds under a role; answers its id.
class UpsertEntityForFileRoleSink {
 public:
  virtual ~UpsertEntityForFileRoleSink() = default;
  virtual base::Result<std::string> UpsertEntityForFileRole(const base::Context& ctx,
                                                            const std::string& fileId,
                                                            const std::string& role,
                                                            const Entity& entity) = 0;
};

// Removes scan-written edges of an entity of the given types; answers the
// count removed.
class ClearScanRelationshipsForEntitySink {
 public:
  virtual ~ClearScanRelationshipsForEntitySink() = default;
  virtual base::Result<int64_t> ClearScanRelationshipsForEntity(
      const base::Context& ctx, const std::string& entityId,
      const std::vector<std::string>& relTypes) = 0;
};

// Refuses a music file from the catalogue.
class RejectMusicFileSink {
 public:
  virtual ~RejectMusicFileSink() = default;
  virtual base::Error RejectMusicFile(const base::Context& ctx, const std::string& fileId,
                                      const std::string& reason, const std::string& detail) = 0;
};

// Records the album entity a music file was filed under.
class MusicFileAlbumSourceSink {
 public:
  virtual ~MusicFileAlbumSourceSink() = default;
  virtual base::Error SetMusicFileAlbumSource(const std::string& fileId,
                                              const std::string& albumEntityId) = 0;
};

// Removes a file's links to entities of the given types; answers the count
// removed.
class ClearFileEntityLinksByTypeSink {
 public:
  virtual ~ClearFileEntityLinksByTypeSink() = default;
  virtual base::Result<int64_t> ClearFileEntityLinksByType(
      const base::Context& ctx, const std::string& fileId,
      const std::vector<std::string>& entityTypes) = 0;
};

// Counts a file the scan found unchanged, and so did not upsert, as one of
// its writes.
class NoteUnchangedFileSink {
 public:
  virtual ~NoteUnchangedFileSink() = default;
  virtual base::Error NoteUnchangedFile() = 0;
};

// A sink that writes the catalogue itself: the base operations and every
// optional catalogue operation above (not the scan's own failure marks).
class CatalogueSink : public ScanSink,
                      public ExistingLinkedFileSink,
                      public EntityForFileRoleSink,
                      public UpsertEntityForFileRoleSink,
                      public ClearScanRelationshipsForEntitySink,
                      public RejectMusicFileSink,
                      public MusicFileAlbumSourceSink,
                      public ClearFileEntityLinksByTypeSink {};

// Reports a file or folder that could not be read: the message is err's text,
// or "scan incomplete" when err is empty. A sink offering MarkScanFailure
// receives the path and message; otherwise one offering MarkScanIncomplete is
// told the scan is incomplete; otherwise nothing happens.
void ReportScanFailure(ScanSink& sink, const std::string& path, const base::Error& err);

}  // namespace orvane::core
