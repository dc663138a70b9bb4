// The re-enrichment work that is not there.
#include "server/scan/scan_work.h"

#include "server/kernel/services.h"

namespace orvane::server::scan {

base::Error UnavailableReEnrichmentWork::RecomputeAlbumTrackCounts(const base::Context&) {
  return kErrNotAvailable;
}
// The error takes the place of the count; a 0 here would read as a finished run that had no
// entities to handle.
base::Result<int64_t> UnavailableReEnrichmentWork::CleanArtwork(const base::Context&) {
  return kErrNotAvailable;
}
// Neither the force flag nor the library is looked at, as the answer is the same for both.
base::Result<int64_t> UnavailableReEnrichmentWork::EnqueueLibraryEnrichment(const base::Context&,
                                                                            bool,
                                                                            const core::Library&) {
  return kErrNotAvailable;
}

}  // namespace orvane::server::scan
