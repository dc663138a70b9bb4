// The artwork store's jobs, refresh step and cache audit; see
// artwork_store.h.
#include "server/artwork/artwork_store.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

#include "artphash/artphash.h"
#include "base/log.h"
#include "base/text.h"
#include "graph/artwork/artworks.h"
#include "graph/store.h"
#include "server/artwork/artwork_prepare.h"
#include "storage/file_uri.h"

namespace orvane::server::artwork {

// Missing picture bytes are brought into the artwork cache and the rows are kept in step with what
// the cache holds. A job run claims one job, prepares its picture through hash_ and either marks
// the row or settles the failure as a retry or an end. The refresh step does the same for one
// entity's remote rows without jobs, and the audit pages through materialised rows and resets
// those whose cache file is gone. Remote pictures go through remote_, which hash_ reaches by a
// callback.
const base::Error kErrLocalArtworkUnavailable =
    base::Error::Sentinel("local artwork bytes unavailable or invalid");
// The refresh step reports this one, while the job path stores the local one with its retries.
const base::Error kErrArtworkBytesUnavailable = base::Error::Sentinel("artwork bytes unavailable");

namespace {

// Attempts a job may use; the one after fails it.
constexpr int64_t kArtworkJobAttempts = 3;

// The row's location: its trimmed source URI, else its trimmed URI.
std::string artworkLocation(const core::Artwork& row) {
  // The source comes first because uri points at the cached copy once a row is materialised. After
  // the audit finds that copy gone, only the source can supply the bytes again.
  std::string_view loc = base::TrimSpace(row.sourceUri);
  if (loc.empty()) loc = base::TrimSpace(row.uri);
  return std::string(loc);
}

// The row as a candidate at its own location.
enrich::Art rowCandidate(const core::Artwork& row) {
  // The provider is not part of a candidate, so callers pass row.source beside it.
  return enrich::Art{.kind = row.kind,
                     .path = artworkLocation(row),
                     .caption = row.caption,
                     .date = row.date,
                     .author = row.author,
                     .license = row.license,
                     .sourceLabel = row.sourceLabel};
}

// Only the measures are taken from the prepared row; the caller passes its URI separately, and the
// stored row keeps its own texts.
artphash::HashResult measuresOf(const core::Artwork& row) {
  return artphash::HashResult{.text = row.perceptualHash,
                              .width = row.width,
                              .height = row.height,
                              .hasTransparency = row.hasTransparency};
}

// With three attempts allowed, the waits are 60, 300 and 1800 seconds after attempts 1, 2 and 3;
// the fourth failure ends the job.
int64_t retrySeconds(int64_t attempt) {
  if (attempt <= 1) return 60;
  if (attempt == 2) return 300;
  return 1800;
}

// The cast drops part minutes, so 90 seconds gives 1; the value is used for the log line only.
int64_t minutesOf(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::minutes>(d).count();
}

}  // namespace

// The deps are moved into d_ first and the other members read d_, so d_ has to be declared before
// remote_ and hash_ in the class.
ArtworkStore::ArtworkStore(ArtworkStoreDeps deps)
    : d_(std::move(deps)),
      remote_(d_.artworkCacheDir, d_.remoteClient),
      hash_{.store = d_.store,
            .storage = d_.storage,
            .batchOpenSlots = d_.batchOpenSlots,
            .artworkCacheDir = d_.artworkCacheDir,
            .cacheRemoteArtwork = [this](const base::Context& ctx, std::string_view uri) {
              // The callback holds this, so the object has to stay at its address for as long as
              // hash_ is used.
              return remote_.cacheRemoteArtwork(ctx, uri);
            }} {
  // libvips starts here, with only the artwork loaders open, before any
  // picture reaches it.
  if (const base::Error& err = artphash::StartVips()) base::Logf("artwork: {}", err);
}

void ArtworkStore::diag(std::string_view kind, bool urgent, base::JsonObject fields) {
  if (d_.recordDiagEvent) d_.recordDiagEvent(kind, urgent, std::move(fields));
}

void ArtworkStore::publish(const base::Context& ctx) {
  if (d_.publishProgress) d_.publishProgress(ctx);
}

// The first part of the result tells whether a job was claimed, the second carries an error. A
// refused or unavailable picture is settled on the job and still returns without an error.
LaneResult ArtworkStore::runOneArtworkMaterializeJob(const base::Context& ctx) {
  if (d_.store == nullptr) return {};
  graph::Artworks& artworks = d_.store->artworks();
  auto claimed = artworks.ClaimArtworkMaterializeJob(ctx);
  if (!claimed) return {false, claimed.error()};
  if (!*claimed) return {};
  const graph::ArtworkMaterializeJob job = std::move(**claimed);
  const core::Artwork& row = job.artwork;
  const std::string location = artworkLocation(row);

  // Only a definite "not reachable" defers the job. A failed lookup, an empty root or a failed
  // check falls through to a normal attempt.
  if (auto root = artworks.ArtworkLibraryRoot(ctx, location);
      root && !root->rootUri.empty() && d_.rootReachable) {
    auto reachable = d_.rootReachable(ctx, root->rootUri);
    if (reachable && !*reachable) {
      deferArtworkJobsForOfflineRoot(job.id, root->rootUri);
      return {true, {}};
    }
  }

  base::Result<core::Artwork> prepared = kErrArtworkNotPrepared;
  {
    // The time limit covers the preparation alone, so a slow source cannot use up the time of the
    // store write that follows.
    auto limited = base::WithTimeout(ctx, kArtworkJobLimit);
    prepared = materializeArtworkCandidate(hash_, limited.ctx, row.entityId, row.source,
                                           rowCandidate(row));
    limited.cancel();
  }
  if (prepared) {
    // The store write completes the job; it must not be lost to a stop.
    const base::Context never = base::WithoutCancel(ctx);
    // The row as claimed is passed, with its old URI and hash, so that a changed picture is
    // noticed and its renditions go.
    if (base::Error err = markArtworkMaterialized(*d_.store, d_.artworkCacheDir, never, row,
                                                  prepared->uri, measuresOf(*prepared))) {
      settleArtworkMaterializeFailure(job.id, row.id, row.entityId, job.attempts, err);
      return {true, err};
    }
  } else if (ctx.Done()) {
    (void)artworks.RetryArtworkMaterializeJobAfter(base::WithoutCancel(ctx), job.id,
                                                   kErrLocalArtworkUnavailable, base::Duration(0));
    return {true, ctx.Err()};
  } else if (artphash::IsRefusedPicture(prepared.error())) {
    // The refusal itself is handed on, because settling recognises it and fails the job at once.
    // Other reasons are replaced by the general error and may be retried. The stop is tested
    // before both on the outer context, so shutting down puts the job back with no wait, while
    // running out of the job's own time counts as a failure.
    settleArtworkMaterializeFailure(job.id, row.id, row.entityId, job.attempts, prepared.error());
  } else {
    settleArtworkMaterializeFailure(job.id, row.id, row.entityId, job.attempts,
                                    kErrLocalArtworkUnavailable);
  }
  publish(ctx);
  return {true, {}};
}

// A background context is used so that the outcome is stored even when the caller's context has
// ended.
void ArtworkStore::settleArtworkMaterializeFailure(std::string_view jobId,
                                                   std::string_view artworkId,
                                                   std::string_view entityId, int64_t attempt,
                                                   const base::Error& err) {
  if (d_.store == nullptr) return;
  const base::Context ctx = base::Context::Background();
  base::JsonObject fields{
      {"artwork", artworkId}, {"entity", entityId}, {"attempt", attempt}, {"error", err.message()}};
  // A refused picture is refused again on every attempt.
  if (attempt > kArtworkJobAttempts || artphash::IsRefusedPicture(err)) {
    // A failed store write is only logged; the event below is still recorded and carries the
    // picture's error, not the store's.
    if (auto failErr = d_.store->artworks().FailArtworkMaterializeJob(ctx, jobId, err)) {
      base::Logf("artwork materialise: fail job {}: {}", jobId, failErr);
    }
    fields["status"] = "failed";
    diag("local_artwork_import", true, std::move(fields));
    return;
  }
  const int64_t seconds = retrySeconds(attempt);
  if (auto retryErr = d_.store->artworks().RetryArtworkMaterializeJobAfter(
          ctx, jobId, err, std::chrono::seconds(seconds))) {
    base::Logf("artwork materialise: retry job {}: {}", jobId, retryErr);
  }
  fields["status"] = "retry";
  fields["retryAfterSeconds"] = seconds;
  diag("local_artwork_import", false, std::move(fields));
}

// An offline root says nothing about the picture, so no attempt is used up. The claimed job is
// deferred by its id, then the jobs pending for the same root together, which saves finding the
// root offline once for each. The second step runs even if the first fails.
void ArtworkStore::deferArtworkJobsForOfflineRoot(std::string_view jobId, std::string_view root) {
  if (d_.store == nullptr) return;
  const base::Context ctx = base::Context::Background();
  graph::Artworks& artworks = d_.store->artworks();
  if (auto err =
          artworks.DeferArtworkMaterializeJobWithoutAttempt(ctx, jobId, kOfflineArtworkDeferral)) {
    base::Logf("artwork root {} offline: defer job {}: {}", root, jobId, err);
  }
  auto moved =
      artworks.DeferPendingArtworkMaterializeJobsForRoot(ctx, root, kOfflineArtworkDeferral);
  if (!moved) {
    base::Logf("artwork root {} offline: batch defer: {}", root, moved.error());
  } else if (*moved > 0) {
    base::Logf("artwork root {} unreachable: deferred {} local artwork job(s) for {}m", root,
               *moved, minutesOf(kOfflineArtworkDeferral));
  }
  publish(ctx);
}

// A failing row does not stop the others: lastErr keeps the latest failure and the count covers
// only rows that were marked.
ArtworkStore::MaterializeCount ArtworkStore::materializeExistingArtwork(const base::Context& ctx,
                                                                        std::string_view entityId) {
  MaterializeCount out;
  if (d_.store == nullptr) return out;
  auto rows = d_.store->artworks().UnmaterializedArtworkFor(ctx, entityId);
  if (!rows) {
    out.lastErr = rows.error();
    return out;
  }
  for (const core::Artwork& row : *rows) {
    // Local pictures belong to the materialisation jobs.
    if (graph::ArtworkUsesLocalSource(row)) continue;
    // This form gives no reason for an empty result, hence the general error below.
    std::optional<core::Artwork> prepared =
        prepareMaterializedArtwork(hash_, ctx, row.entityId, row.source, rowCandidate(row));
    if (!prepared) {
      out.lastErr = kErrArtworkBytesUnavailable;
      continue;
    }
    if (base::Error err = markArtworkMaterialized(*d_.store, d_.artworkCacheDir, ctx, row,
                                                  prepared->uri, measuresOf(*prepared))) {
      out.lastErr = err;
      continue;
    }
    ++out.materialized;
  }
  return out;
}

// Lying inside the cache is not enough, since a missing file is judged by its folder. The stat
// call then demands a regular file that is not empty.
bool ArtworkStore::cacheFilePresent(std::string_view uri) const {
  if (isRemoteArtworkURI(uri)) return cachedRemoteArtwork(d_.artworkCacheDir, uri).has_value();
  if (!artworkURIInPersistentCache(d_.artworkCacheDir, uri)) return false;
  struct stat st {};
  const std::string path = storage::LocalPath(uri);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

ArtworkStore::ReconcileResult ArtworkStore::reconcileMaterializedArtworkCache(
    const base::Context& ctx, std::string_view cursor, int64_t limit) {
  ReconcileResult out;
  // The cursor is handed back unchanged on every early return, so the caller can repeat the same
  // page after an error or a stop.
  out.next = std::string(cursor);
  if (d_.store == nullptr) return out;
  auto page = d_.store->artworks().MaterializedArtworkLocations(ctx, cursor, limit);
  if (!page) {
    out.err = page.error();
    return out;
  }
  // Ids are collected first and reset in one call, so a stop in the middle of the page resets
  // nothing.
  std::vector<std::string> missing;
  for (const graph::MaterializedArtworkLocation& loc : *page) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    ++out.examined;
    if (!cacheFilePresent(loc.uri)) missing.push_back(loc.id);
  }
  if (!missing.empty()) {
    auto reset = d_.store->artworks().MarkArtworkUnmaterialized(ctx, missing);
    if (!reset) {
      out.err = reset.error();
      return out;
    }
    out.reset = *reset;
  }
  // The fallback has to equal the page size the store uses for a limit of zero or less, or a full
  // page would be taken for the last.
  const int64_t pageSize = limit > 0 ? limit : 250;
  // A full page continues after its last id and a shorter one ends the walk with an empty cursor:
  // with limit 100, 100 rows give the last id and 40 give "". pageSize is above zero, so back() is
  // not reached on an empty page.
  out.next = static_cast<int64_t>(page->size()) == pageSize ? page->back().id : "";
  return out;
}

}  // namespace orvane::server::artwork
