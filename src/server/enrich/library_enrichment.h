// Library enrichment queueing: which entities of a library go on the
// durable enrichment queue after a scan, after the music metadata pass, for
// a backfill and for the owner's re-enrichment, and the album facts the job
// bodies hand to album providers (how many tracks the local album has, and
// which). Also the catalogue work of a re-enrichment as this build does it.
//
// Thread safety: LibraryEnrichment keeps nothing but its dependencies;
// every call is safe from any thread at once. The queue writes take the
// store's writer lock through the queue facet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "enrich/registry.h"
#include "server/artwork/artwork_hashes.h"
#include "server/scan/scan_work.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The entity types enriched for a mode besides the entities linked to files,
// in order: music artists, albums and genres; TV shows and seasons; the
// people, series, publishers and genres of games, comics, podcasts and
// audiobooks; none for any other mode (films included).
std::vector<std::string_view> derivedEnrichTypes(std::string_view mode);

class LibraryEnrichment {
 public:
  // What the queueing uses. The functions are called from the caller's
  // thread and may be empty; store and what the functions reach must
  // outlive this object.
  struct Deps {
    graph::Store* store = nullptr;  // null: nothing is read or queued
    // The current provider registry; empty or null: none.
    std::function<std::shared_ptr<const enrich::Registry>()> registry;
    std::function<void()> wakeImportWorkers;
    std::function<void(const base::Context&)> publishImportQueueProgress;
    std::function<void(std::string_view kind, bool urgent, base::JsonObject fields)>
        recordDiagEvent;
    // The ids read per statement from the library's file links (0: the
    // store's largest page, 10,000).
    int64_t fileBackedPage = 0;
  };

  explicit LibraryEnrichment(Deps deps) : d_(std::move(deps)) {}
  LibraryEnrichment(const LibraryEnrichment&) = delete;
  LibraryEnrichment& operator=(const LibraryEnrichment&) = delete;

  // Queues the library's entities (libraryEnrichmentEntityIDs) as jobs of
  // the enrichment queue, force raising their force flag; forced, their
  // jobs that do not run are first reset to pending (the event
  // "enrich_reset" with library, mode and jobs when any was). Then the
  // import workers are woken and the import-queue progress published.
  // Answers the number of entities chosen: 0 without a store, without a
  // registry or when no provider serves the library's mode. Errors: the
  // first of the selection, the reset and the enqueue, after which nothing
  // more is queued.
  base::Result<int64_t> enqueueLibraryEnrichment(const base::Context& ctx, bool force,
                                                 const core::Library& library);

  // The entities to queue for the library: those linked to its files that
  // are neither missing nor in error (not for a music library, whose tracks
  // are enriched through their analysis), then, when the mode has a network
  // provider in registry, every entity of the catalogue of each derived
  // type that has content (music artists and albums: reachable from a
  // present file); blanks and repeats dropped, first place kept.
  base::Result<std::vector<std::string>> libraryEnrichmentEntityIDs(
      const base::Context& ctx, const enrich::Registry* registry, const core::Library& library);

  // For a "music.album" input with an entity id, adds "trackCount" and,
  // when any track was kept, "localAlbumTracks" (enrich::LocalAlbumTrack)
  // to input's attributes: the album's tracks in disc and track order, each
  // with a text title, one per disc, track number and title key; its length
  // from its stored duration. trackCount counts the kept tracks, or every
  // track when none was kept. Never fails: when the tracks cannot be read
  // or there are none, input is left as it was; a failed duration read
  // gives length 0.
  void injectAlbumTrackCount(const base::Context& ctx, enrich::Input& input);

 private:
  void recordDiag(std::string_view kind, base::JsonObject fields);

  const Deps d_;
};

// The catalogue work of a re-enrichment: the library's enrichment queue
// (LibraryEnrichment), the artwork clean-up (BackfillArtworkHashes over
// the readers' context) and the album track counts (recount; empty:
// kErrNotAvailable). Both borrowed objects, and what recount reaches, must
// outlive every run that holds this work.
class LibraryReEnrichmentWork final : public scan::ReEnrichmentWork {
 public:
  LibraryReEnrichmentWork(LibraryEnrichment& enrichment, const artwork::ArtworkHashContext& artwork,
                          std::function<base::Error(const base::Context&)> recount = {})
      : enrichment_(enrichment), artwork_(artwork), recount_(std::move(recount)) {}

  base::Error RecomputeAlbumTrackCounts(const base::Context& ctx) override;
  base::Result<int64_t> CleanArtwork(const base::Context& ctx) override;
  base::Result<int64_t> EnqueueLibraryEnrichment(const base::Context& ctx, bool force,
                                                 const core::Library& library) override;

 private:
  LibraryEnrichment& enrichment_;
  const artwork::ArtworkHashContext& artwork_;
  std::function<base::Error(const base::Context&)> recount_;
};

}  // namespace orvane::server::pipeline
