// The pictures of a result's related entities, read and hashed before the
// apply unit that stores them (reading files and the network has no place
// inside a unit); the apply finds each by its source, kind and path.
//
// Thread safety: immutable after construction; the function it answers
// borrows it and must not outlive it.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "base/context.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "server/artwork/artwork_hashes.h"
#include "server/enrich/apply_unit.h"

namespace orvane::server::pipeline {

class RelatedArtwork {
 public:
  // Prepares every picture of result's related entities (none without a
  // result); a blank related source counts as "enrich".
  RelatedArtwork(const artwork::ArtworkHashContext& artwork, const base::Context& ctx,
                 const enrich::Result* result);
  // The prepared row of a picture for the entity; nothing when it was not
  // prepared.
  PrepareArtworkFunc func() const;

 private:
  std::map<std::tuple<std::string, std::string, std::string>, core::Artwork> rows_;
};

}  // namespace orvane::server::pipeline
