// Genre, mood and occasion edges of an entity, written on the apply unit's
// writer: the entity's genre node of its mode (for music the taxonomy node
// a name resolves to, then the chain of its parent genres), and the music
// mood and occasion nodes of controlled names. The names are cleaned by the
// genre rules (genres/genres.h).
//
// A music genre node that has no description yet (a new one) takes its
// editorial text (genres/genre_editorial.h) when it is written.
//
// An edge the entity already has to a node of that type and name, whoever
// wrote it, is left alone (and a music genre then gets no parent chain from
// this call); nodes are found again by type and name, so applying the same
// names twice adds no second node or edge. A failed read counts as a
// missing edge, a failed node write ends that name's edges, a failed edge
// write is ignored. The error is only that the unit itself ended.
//
// ensureGenreEdges is the read side: it cleans the genre names an entity
// detail shows, in memory only.
//
// Thread safety: runs on the unit's thread (ensureGenreEdges on the
// caller's, changing only the caller's detail).
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/catalog.h"
#include "genres/genres.h"

namespace orvane::graph {
class ScanWriter;
struct EntityDetail;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// The confidence of an entity's edge to a genre, mood or occasion.
inline constexpr double kGenreEdgeConfidence = 0.85;
// The confidence of a genre's edge to its parent genre.
inline constexpr double kSubgenreEdgeConfidence = 1.0;

// Links entity to the genre name names for its mode; nothing for a type
// without genres or a name that cleans to nothing (for music: one the
// taxonomy does not resolve).
base::Error addGenreEdgeTx(const base::Context& ctx, graph::ScanWriter& w, std::string_view name,
                           const core::Entity& entity, const genres::GenreTaxonomy& taxonomy);

// Links the music genre genreId (the node named node) to its ancestors, one
// "music.subgenre_of" edge per step up to the root.
base::Error ensureGenreParentChainTx(const base::Context& ctx, graph::ScanWriter& w,
                                     std::string_view genreId, std::string_view node,
                                     const genres::GenreTaxonomy& taxonomy);

// Links a music entity (not itself a node of that kind) to the mood
// ("mood") or occasion ("occasion") node of the controlled form of name.
base::Error addMoodOccasionEdgeTx(const base::Context& ctx, graph::ScanWriter& w,
                                  std::string_view name, std::string_view kind,
                                  const core::Entity& entity);

// Cleans the "genres" attribute of the detail's entity for its mode
// (genres::cleanGenreNames; of a list, its string elements are read, and
// anything else counts as no genres) and replaces it when the cleaned list
// differs. Nothing happens without a detail or attributes; nothing is
// written to the catalogue.
void ensureGenreEdges(graph::EntityDetail* detail, const genres::GenreTaxonomy& taxonomy);

}  // namespace orvane::server::pipeline
