// The scan endpoints and the library re-enrichment run. A re-enrichment
// goes to the hub under the library's own key, so it never runs beside a
// whole-library scan of the same library, and a request for one while the
// other waits or runs is dropped by the hub.
#include "server/routes/routes_scans.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "server/http/events.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"
#include "server/scan/library_scan.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;
using scan::kErrLibraryNotFound;
using scan::ReEnrichmentWork;
using scan::ScanProgressFunc;

namespace {

base::JsonObject reEnrichFields(const core::Library& library, bool force) {
  base::JsonObject fields;
  fields["library"] = library.id;
  fields["mode"] = library.modeId;
  fields["force"] = force;
  return fields;
}

// The run of one re-enrichment: the album track counts of a music library,
// the artwork clean-up, then the library's enrichment queue. Only the hub
// reports the final phase.
base::Error runReEnrichment(
    ReEnrichmentWork& work, const base::Context& ctx, const ScanProgressFunc& progress,
    const core::Library& library, bool force,
    const std::function<void(std::string_view, bool, base::JsonObject)>& diag) {
  const auto start = std::chrono::steady_clock::now();
  core::ScanProgress p;
  p.phase = "import";
  progress(p);

  auto run = [&]() -> base::Error {
    if (library.modeId == "music") {
      // Counts that stay stale are repaired by the next recompute; they
      // never fail the run.
      (void)work.RecomputeAlbumTrackCounts(ctx);
    }
    auto cleaned = work.CleanArtwork(ctx);
    if (!cleaned) return cleaned.error();
    if (*cleaned > 0) {
      core::ScanProgress a;
      a.phase = "artwork";
      a.found = a.processed = *cleaned;
      progress(a);
    }
    auto queued = work.EnqueueLibraryEnrichment(ctx, force, library);
    if (!queued) return queued.error();
    if (*queued > 0) {
      core::ScanProgress q;
      q.phase = "queued";
      q.found = q.processed = *queued;
      progress(q);
    }
    return {};
  };
  base::Error err = run();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  base::JsonObject fields = reEnrichFields(library, force);
  fields["duration_ms"] = static_cast<int64_t>(ms);
  if (err) {
    fields["error"] = std::string(err.message());
    diag("reenrich_error", false, std::move(fields));
  } else {
    diag("reenrich_done", false, std::move(fields));
  }
  return err;
}

}  // namespace

void ScanRoutes::scanLibrary(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");  // untrimmed, as the library table keys it
  std::string path;
  if (r.HasQuery("path")) {
    path = r.QueryValue("path");
    if (base::TrimSpace(path).empty()) {
      writeErr(w, 400, "path is required");
      return;
    }
  }
  if (auto err = start_(id, "manual", path)) {
    if (base::Is(err, kErrLibraryNotFound)) {
      writeErr(w, 404, "library not found");
    } else {
      writeErr(w, 400, err);
    }
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("scanning", id);
  j.EndObject();
  writeJSONText(w, 202, j.str());
}

void ScanRoutes::cancelScan(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  scans_->Stop(id);
  base::JsonWriter j;
  j.BeginObject();
  j.Member("canceling", id);
  j.EndObject();
  writeJSONText(w, 202, j.str());
}

void ScanRoutes::scanStatus(ResponseWriter& w, Request&) {
  w.header().Set("Cache-Control", "no-store");
  base::JsonWriter j;
  j.Write(scans_->snapshot());
  writeJSONText(w, 200, j.str());
}

void ScanRoutes::reEnrich(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  const bool force = r.QueryValue("force") == "1";
  if (Store == nullptr) {
    writeErr(w, 404, "library not found");
    return;
  }
  auto lib = Store->libraries().GetLibrary(r.ctx, id);
  if (!lib || !*lib) {
    writeErr(w, 404, "library not found");
    return;
  }
  core::Library library = std::move(**lib);
  diag_("reenrich_start", false, reEnrichFields(library, force));
  const std::string modeId = library.modeId;
  scans_->startKeyMode(id, id, modeId,
                       [work = work_, library = std::move(library), force, diag = diag_](
                           const base::Context& ctx, const ScanProgressFunc& progress) {
                         return runReEnrichment(*work, ctx, progress, library, force, diag);
                       });
  base::JsonWriter j;
  j.BeginObject();
  j.Member("enriching", id);
  j.EndObject();
  writeJSONText(w, 202, j.str());
}

}  // namespace orvane::server::routes
