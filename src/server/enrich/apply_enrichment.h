// Applying one merged enrichment result to the catalogue entity it
// describes: what the result says about the entity's identity and its place
// in the catalogue graph. In order: the match-review flag and the identity
// lock, the album's track identification against a reference tracklist,
// the signal that music metadata must be finalised again, the identifiers
// (a film's IMDb and TMDB identifiers only past the title guard,
// movie_identity.h), the spread of a track's recording identifier to the
// tracks that share its fingerprint, the genre, mood and occasion edges
// (genre_edges.h), the label, credit, related-entity and place edges
// (related_edges.h), and the merge of the films that share an identifier.
//
// The entity's description, presented attributes and artwork are not
// written here (they come from the providers' presentation sources).
//
// It runs as, or inside, one unit of the pipeline's apply writer
// (EnrichService::RunEnrichWrite): every write goes through the unit's
// ScanWriter, its sink operations and RunInTask with the facets' ...Tx
// forms, and the reads that must see the batch's earlier writes run on the
// unit's transaction. Edges are relationship claims and identifiers keep
// their first value, so applying the same result twice adds nothing.
//
// Thread safety: runs on the unit's thread; the hooks are called there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite/sqlite.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "genres/genres.h"
#include "server/enrich/apply_unit.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

struct ApplyDeps {
  // The catalogue the unit writes (its facets' transaction forms); null:
  // nothing is applied.
  graph::Store* store = nullptr;
  // diagnostic events (kind, urgent, fields); empty: none
  std::function<void(std::string_view, bool, base::JsonObject)> recordDiagEvent;
  std::function<void()> invalidateMetadataFinalization;  // empty: none
  std::function<void()> wakeImportWorkers;               // empty: none
  // The album's tracks read through the unit's transaction. Empty: no
  // album identification.
  std::function<base::Result<std::vector<core::Entity>>(
      const base::Context&, base::sqlite::Executor&, std::string_view albumId)>
      tracksForAlbum;
  // The recording identity spread over the tracks sharing the track's
  // fingerprint, on the unit's transaction; answers the track ids that
  // received it. Empty: nothing propagated.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, base::sqlite::Tx&,
                                                       std::string_view trackId,
                                                       std::string_view recordingId)>
      propagateRecordingIdentity;
  // The artwork store's preparation of a related entity's artwork
  // candidate (entity id, source name, candidate); empty: related entities
  // get no artwork.
  PrepareArtworkFunc prepareArtwork;
  // The music genre taxonomy; empty: every music genre name cleans to
  // nothing and gets no edge.
  genres::GenreTaxonomy genreTaxonomy;
};

// The names under the attribute key of a result's attributes: a list's
// text members in order; nothing for any other value (a single text
// included).
std::vector<std::string> attrTextList(const base::JsonObject& attrs, std::string_view key);

// Applies result to entity on the unit's writer. Never fails the caller (per-write failures are
// skipped); returns an error only when the context ended or the transaction
// itself is unusable, so the caller's unit can roll back.
base::Error applyEnrichmentTx(const base::Context& ctx, graph::ScanWriter& w,
                              const enrich::Result& result, const core::Entity& entity,
                              const ApplyDeps& deps);

}  // namespace orvane::server::pipeline
