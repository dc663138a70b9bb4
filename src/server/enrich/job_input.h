// What the local and the online job both read into a provider input beyond
// the entity itself: the entity's mode, its preferred file and folder, and
// a track's stored acoustic fingerprint.
//
// Thread safety: the functions keep no state; safe from any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "enrich/provider.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::pipeline {

// The entity's mode: its mode id trimmed, else the part of its type before
// the first dot.
std::string entityEnrichMode(const core::Entity& entity);

// Sets in.filePath and in.dirPath (the path's directory part) from the
// preferred file of the entity in.entityId in any library; without one they
// stay as they are. Errors: the read's, other than no file.
base::Error addEntityFileToInput(const base::Context& ctx, graph::Store& store,
                                 enrich::Input& in);

// For a "music.track" whose input holds no MusicBrainz recording: adds the
// stored fingerprint to the input's attributes as "chromaprint" (its text)
// and "chromaprint_duration_sec" (seconds). None stored, or a failed read,
// adds nothing.
void addTrackFingerprintToInput(const base::Context& ctx, graph::Store& store,
                                enrich::Input& in);

}  // namespace orvane::server::pipeline
