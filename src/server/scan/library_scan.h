// Library scans: what a scan request names once it has been checked, the
// request errors, and the services a scan run calls in subsystems that live
// beside the scan (metadata finalisation, queue progress, soundtracks, album
// track counts, enrichment, diagnostic events). The run itself is the
// scan service's (scan_service.h, library_scan.cpp).
#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "core/mode.h"

namespace orvane::server::scan {

// The request errors of ScanService::startLibraryScanPath; the folder errors of
// scan_folders.h come back unchanged.
extern const base::Error kErrLibraryNotFound;          // "library not found"
extern const base::Error kErrLibraryModeNotInstalled;  // "library mode not installed"

// One checked scan request: the scan's library (for a folder scan a copy
// holding only the resolved folder), its mode and why it was asked for.
struct LibraryScanRequest {
  core::Library library;
  std::shared_ptr<core::ServerMode> mode;
  std::string reason;     // "manual", "scheduled", "partial_retry", "resume", "migration"
  std::string folderUri;  // the resolved folder; empty for a whole-library scan
};

// The calls a scan run makes into neighbouring subsystems. The scan service
// holds one; every operation may be called from the scan's task.
class LibraryScanServices {
 public:
  // The form of enqueueLibraryEnrichment.
  using EnqueueFunc = std::function<base::Result<int64_t>(const base::Context& ctx, bool force,
                                                          const core::Library& library)>;
  // The form of linkSoundtracks.
  using LinkSoundtracksFunc = std::function<base::Result<int64_t>(const base::Context& ctx)>;

  virtual ~LibraryScanServices() = default;

  // Marks the music metadata finalisation stale: the catalogue changed.
  virtual void invalidateMetadataFinalization() = 0;
  // Publishes the import queues' progress to live clients.
  virtual void publishImportQueueProgress(const base::Context& ctx) = 0;
  // Links games to soundtrack albums with matching names; the links
  // asserted, those already there included.
  virtual base::Result<int64_t> linkSoundtracks(const base::Context& ctx) = 0;
  // Rewrites every music album's track count from its track edges.
  virtual base::Error recomputeAlbumTrackCounts(const base::Context& ctx) = 0;
  // Queues enrichment of the library's entities; the number queued.
  virtual base::Result<int64_t> enqueueLibraryEnrichment(const base::Context& ctx, bool force,
                                                         const core::Library& library) = 0;
  // Records a diagnostic event; urgent asks for a prompt upload.
  virtual void recordDiagEvent(std::string_view kind, bool urgent, base::JsonObject fields) = 0;
};

// The services as this build has them: the queue progress goes to
// publishProgress and the finalisation's invalidation to
// invalidateMetadataFinalization (either may be empty), the library's
// enrichment is enqueueLibraryEnrichment (empty: nothing is queued),
// diagnostic events go to recordDiagEvent (empty: only the process log),
// the album track counts are recomputeAlbumTrackCounts and the game
// soundtrack links linkSoundtracks (each empty: kErrNotAvailable).
std::unique_ptr<LibraryScanServices> newLibraryScanServices(
    std::function<void(const base::Context&)> publishProgress,
    std::function<void()> invalidateMetadataFinalization = {},
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent = {},
    LibraryScanServices::EnqueueFunc enqueueLibraryEnrichment = {},
    std::function<base::Error(const base::Context&)> recomputeAlbumTrackCounts = {},
    LibraryScanServices::LinkSoundtracksFunc linkSoundtracks = {});

}  // namespace orvane::server::scan
