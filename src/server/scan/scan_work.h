// What a scan request and a library re-enrichment need from the rest of
// the server: the function that starts a scan and the catalogue work of a
// re-enrichment, done by the subsystems that own it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"

namespace orvane::server::scan {

// Requests a scan of a library (path empty: the whole library) with a reason
// ("manual", "scheduled", ...); an error only when it cannot start.
using ScanStarter = std::function<base::Error(const std::string& libraryId,
                                              const std::string& reason, const std::string& path)>;

// The catalogue work of a re-enrichment, done by the subsystems that own it.
class ReEnrichmentWork {
 public:
  virtual ~ReEnrichmentWork() = default;
  // Rewrites the track count of every music album from its tracks.
  virtual base::Error RecomputeAlbumTrackCounts(const base::Context& ctx) = 0;
  // Cleans the artwork of every entity that has artwork; the number of
  // entities handled. An ended context is an error.
  virtual base::Result<int64_t> CleanArtwork(const base::Context& ctx) = 0;
  // Queues the library's enrichment (force: reset earlier jobs first); the
  // number of entities queued.
  virtual base::Result<int64_t> EnqueueLibraryEnrichment(const base::Context& ctx, bool force,
                                                         const core::Library& library) = 0;
};

// Until the album repairs, the artwork store and the enrichment pipeline
// exist: every step fails with kErrNotAvailable, so a re-enrichment ends in
// "error" instead of reporting work that was not done.
class UnavailableReEnrichmentWork final : public ReEnrichmentWork {
 public:
  base::Error RecomputeAlbumTrackCounts(const base::Context&) override;
  base::Result<int64_t> CleanArtwork(const base::Context&) override;
  base::Result<int64_t> EnqueueLibraryEnrichment(const base::Context&, bool,
                                                 const core::Library&) override;
};

}  // namespace orvane::server::scan
