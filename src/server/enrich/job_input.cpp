/*
 * Completes a provider input with what the store holds beside the entity: its preferred file's
 * path and folder, and a track's fingerprint. Both fillers look up in.entityId, so the caller sets
 * it first; the fingerprint step also needs entityType and externalIds in place, since it decides
 * by them whether to read at all.
 */
#include "server/enrich/job_input.h"

#include <string_view>

#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "core/entity_text.h"
#include "enrich/pipeline_helpers.h"
#include "graph/evidence/evidence.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"

namespace orvane::server::pipeline {

namespace {

// The directory part of a slash or backslash path; "" without one.
std::string dirOf(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {};
  // A cut at 0 keeps the separator: "/a.mkv" gives "/", not the empty text that stands for no
  // directory, while "/m/a.mkv" gives "/m".
  if (cut == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, cut));
}

}  // namespace

std::string entityEnrichMode(const core::Entity& entity) {
  std::string mode(base::TrimSpace(entity.modeId));
  if (mode.empty()) mode = core::modeFromType(entity.type);
  return mode;
}

base::Error addEntityFileToInput(const base::Context& ctx, graph::Store& store,
                                 enrich::Input& in) {
  auto file = store.reads().FileForEntityInLibraries(ctx, in.entityId, nullptr);
  if (!file) {
    // An entity without a file is an ordinary case, so no rows counts as success here.
    if (base::Is(file.error(), base::sqlite::kErrNoRows)) return base::Error();
    return file.error();
  }
  in.filePath = file->path;
  in.dirPath = dirOf(file->path);
  return base::Error();
}

void addTrackFingerprintToInput(const base::Context& ctx, graph::Store& store,
                                enrich::Input& in) {
  if (in.entityType != "music.track" || enrich::hasMBRecordingExternalID(in.externalIds)) return;
  auto fp = store.evidence().TrackFingerprint(ctx, in.entityId);
  if (!fp || !fp->found) return;
  in.attrs["chromaprint"] = fp->text;
  in.attrs["chromaprint_duration_sec"] = fp->durationSec;
}

}  // namespace orvane::server::pipeline
