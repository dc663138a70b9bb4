// Library enrichment queueing, the album facts for album providers and the
// re-enrichment work.
#include "server/enrich/library_enrichment.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "enrich/local_album_track.h"
#include "enrich/pipeline_helpers.h"
#include "graph/browse/browse_index.h"
#include "graph/catalog/catalog.h"
#include "graph/enrich/enrich_queues.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/enrich/album_identify.h"
#include "server/http/events.h"
#include "server/kernel/services.h"
#include "textnorm/textnorm.h"

namespace orvane::server::pipeline {

using artwork::BackfillArtworkHashes;
using http::logEvent;

namespace {

// The store's largest page of file-backed entity ids.
constexpr int64_t kFileBackedPageMax = 10000;

}  // namespace

// The order matters: libraryEnrichmentEntityIDs appends the ids type by type as listed. The views
// point at string literals, so callers may keep them.
std::vector<std::string_view> derivedEnrichTypes(std::string_view mode) {
  if (mode == "music") return {"music.artist", "music.album", "music.genre"};
  if (mode == "tv") return {"tv.show", "tv.season"};
  if (mode == "games") {
    return {"games.developer", "games.publisher", "games.person",
            "games.platform",  "games.franchise", "games.genre"};
  }
  if (mode == "comics") {
    return {"comics.series",    "comics.writer",    "comics.artist",   "comics.cover_artist",
            "comics.publisher", "comics.character", "comics.storyarc", "comics.genre"};
  }
  if (mode == "podcasts") {
    return {"podcasts.podcast", "podcasts.host", "podcasts.network", "podcasts.genre"};
  }
  if (mode == "audiobooks") {
    return {"audiobooks.author", "audiobooks.narrator", "audiobooks.series", "audiobooks.publisher",
            "audiobooks.genre"};
  }
  return {};
}

// Without a recorder the event goes to the plain event log instead of being lost.
void LibraryEnrichment::recordDiag(std::string_view kind, base::JsonObject fields) {
  if (d_.recordDiagEvent) {
    d_.recordDiagEvent(kind, false, std::move(fields));
  } else {
    logEvent(kind, std::move(fields));
  }
}

base::Result<int64_t> LibraryEnrichment::enqueueLibraryEnrichment(const base::Context& ctx,
                                                                  bool force,
                                                                  const core::Library& library) {
  if (d_.store == nullptr) return int64_t{0};
  // Held for the whole call, so the raw pointer passed to the selection stays valid even if the
  // current registry is replaced meanwhile.
  const std::shared_ptr<const enrich::Registry> registry =
      d_.registry ? d_.registry() : std::shared_ptr<const enrich::Registry>();
  // Checked before the selection and the reset, so even a forced call leaves existing jobs
  // untouched when no provider serves the mode.
  if (!registry || registry->Providers(library.modeId).empty()) return int64_t{0};

  auto ids = libraryEnrichmentEntityIDs(ctx, registry.get(), library);
  if (!ids) return ids.error();
  graph::EnrichQueues& queues = d_.store->enrichQueues();
  // A failed reset returns before anything is enqueued. Of eleven jobs with one running, the reset
  // counts 10, while the call still answers 11.
  if (force && !ids->empty()) {
    graph::QueueCount reset = queues.ResetEnrichJobs(ctx, *ids);
    if (reset.err) return reset.err;
    if (reset.count > 0) {
      base::JsonObject fields;
      fields["library"] = library.id;
      fields["mode"] = library.modeId;
      fields["jobs"] = reset.count;
      recordDiag("enrich_reset", std::move(fields));
    }
  }
  if (base::Error err = queues.EnqueueEnrichJobs(ctx, *ids, force)) return err;
  if (!ids->empty()) {
    // Both hooks run after the jobs are stored, so a woken worker can find them. The progress goes
    // out under a background context, which a cancelled ctx does not stop.
    if (d_.wakeImportWorkers) d_.wakeImportWorkers();
    if (d_.publishImportQueueProgress) d_.publishImportQueueProgress(base::Context::Background());
  }
  // Counts the ids chosen, not the rows added: an entity whose job was already queued is counted
  // again.
  return static_cast<int64_t>(ids->size());
}

base::Result<std::vector<std::string>> LibraryEnrichment::libraryEnrichmentEntityIDs(
    const base::Context& ctx, const enrich::Registry* registry, const core::Library& library) {
  std::vector<std::string> ids;
  if (d_.store == nullptr) return ids;
  const std::string& mode = library.modeId;
  if (mode != "music") {
    // Zero, negative and too large sizes become 10,000. Asking for more than the store returns at
    // once would make a full page look short and end the loop early.
    const int64_t page = d_.fileBackedPage > 0 && d_.fileBackedPage < kFileBackedPageMax
                             ? d_.fileBackedPage
                             : kFileBackedPageMax;
    std::string after;
    for (;;) {
      auto got = d_.store->catalog().FileBackedEntityIDsPage(ctx, library.id, after, page);
      if (!got) return got.error();
      ids.insert(ids.end(), got->begin(), got->end());
      // A short page is the last one. Seven ids in pages of 7 take a second, empty read; back()
      // below is safe because a page that passes this test holds at least one id.
      if (static_cast<int64_t>(got->size()) < page) break;
      after = got->back();
    }
  }
  const std::vector<std::string_view> derived = derivedEnrichTypes(mode);
  // These reads take no library id, so a television library also queues shows and seasons of other
  // libraries. Without a network provider they are skipped, which leaves a music library with
  // nothing to queue.
  if (!derived.empty() && enrich::modeHasNetworkEnrich(registry, mode)) {
    graph::BrowseIndex& browse = d_.store->browse();
    for (std::string_view type : derived) {
      const bool reachable = mode == "music" && (type == "music.artist" || type == "music.album");
      auto more = reachable ? browse.EntityIDsByTypeReachableFromContent(ctx, type)
                            : browse.EntityIDsByTypeWithContent(ctx, type);
      if (!more) return more.error();
      ids.insert(ids.end(), more->begin(), more->end());
    }
  }
  return enrich::uniqueStrings(ids);
}

void LibraryEnrichment::injectAlbumTrackCount(const base::Context& ctx, enrich::Input& input) {
  if (d_.store == nullptr || input.entityType != "music.album" || input.entityId.empty()) return;
  auto tracks = d_.store->reads().TracksForAlbum(ctx, input.entityId);
  if (!tracks || tracks->empty()) return;

  // The attributes are built in a copy and moved back at the end, so the input goes from its old
  // state to the finished one in a single step.
  base::JsonObject attrs = input.attrs;
  std::vector<enrich::LocalAlbumTrack> kept;
  std::set<std::tuple<int64_t, int64_t, std::string>> seen;
  for (const core::Entity& track : *tracks) {
    const base::JsonValue* title = track.attrs.if_contains("title");
    // Untitled tracks are left out of the count as well as the list: two titled tracks and one
    // untitled give a trackCount of 2.
    if (title == nullptr || !title->is_string()) continue;
    std::string text(title->as_string().data(), title->as_string().size());
    if (base::TrimSpace(text).empty()) continue;
    // A missing or unreadable disc reads as 0 and becomes 1, so a track without a disc shares its
    // key space with disc 1.
    const int64_t disc = std::max<int64_t>(1, trackPositionAttr(track.attrs, "disc"));
    const int64_t pos = trackPositionAttr(track.attrs, "trackNo");
    // Must run before text is moved below. "Opening" and "opening!" at disc 1, track 1 have the
    // same key, so the first stays and the second is dropped before its duration is read.
    if (!seen.emplace(disc, pos, textnorm::Norm(text)).second) continue;
    int64_t lengthMs = 0;
    auto duration = d_.store->evidence().TrackDurationSec(ctx, track.id);
    // Seconds become whole milliseconds, the rest cut off: 181.5 gives 181500.
    if (duration && *duration > 0) lengthMs = static_cast<int64_t>(*duration * 1000);
    kept.push_back({.disc = disc, .pos = pos, .title = std::move(text), .lengthMs = lengthMs});
  }
  attrs["trackCount"] = static_cast<int64_t>(kept.empty() ? tracks->size() : kept.size());
  if (!kept.empty()) attrs["localAlbumTracks"] = enrich::localAlbumTracksValue(kept);
  input.attrs = std::move(attrs);
}

base::Error LibraryReEnrichmentWork::RecomputeAlbumTrackCounts(const base::Context& ctx) {
  if (!recount_) return kErrNotAvailable;
  return recount_(ctx);
}

base::Result<int64_t> LibraryReEnrichmentWork::CleanArtwork(const base::Context& ctx) {
  return BackfillArtworkHashes(artwork_, ctx);
}

base::Result<int64_t> LibraryReEnrichmentWork::EnqueueLibraryEnrichment(
    const base::Context& ctx, bool force, const core::Library& library) {
  return enrichment_.enqueueLibraryEnrichment(ctx, force, library);
}

}  // namespace orvane::server::pipeline
