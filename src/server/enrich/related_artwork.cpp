/*
 * Prepares the pictures of related entities up front into a map, then answers a function that
 * looks rows up there and fills in the entity id, which is still blank when the picture is
 * prepared.
 */
#include "server/enrich/related_artwork.h"

#include <utility>

#include "core/entity_text.h"
#include "server/artwork/artwork_prepare.h"

namespace orvane::server::pipeline {

using artwork::ArtworkHashContext;
using artwork::prepareArtwork;

RelatedArtwork::RelatedArtwork(const ArtworkHashContext& artwork,
                               const base::Context& ctx, const enrich::Result* result) {
  if (result == nullptr) return;
  for (const enrich::RelatedEntity& r : result->related) {
    // The lookup compares sources exactly, so a blank one has to fall back here as it does where
    // the rows are asked for.
    const std::string source = core::firstNonEmptyString({r.source, "enrich"});
    for (const enrich::Art& art : r.artworkPaths) {
      auto key = std::make_tuple(source, std::string(art.kind), art.path);
      if (rows_.contains(key)) continue;
      if (auto row = prepareArtwork(artwork, ctx, "", source, art)) {
        rows_.emplace(std::move(key), std::move(*row));
      }
    }
  }
}

PrepareArtworkFunc RelatedArtwork::func() const {
  return [this](const base::Context&, std::string_view entityId, std::string_view source,
                const enrich::Art& art) -> std::optional<core::Artwork> {
    auto it = rows_.find(std::make_tuple(std::string(source), std::string(art.kind), art.path));
    if (it == rows_.end()) return std::nullopt;
    // Copied, since several entities may share one picture.
    core::Artwork row = it->second;
    row.entityId = std::string(entityId);
    return row;
  };
}

}  // namespace orvane::server::pipeline
