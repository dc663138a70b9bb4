// Builds a profile's living home record (living_data.h) from the
// catalogue: its candidate pools, its listening, its favourites and its
// genre lanes.
//
// Every read goes to the store's read pool (or a snapshot of it) with the
// caller's context; the build takes no writer lock. Its cost follows the
// pools (at most 1,500 entities), the entities the profile played and the
// catalogue's genres, not the profile's events.
//
// Thread safety: no state; safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "server/home/living_data.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::home {

// The profile's record for day (both as given: "default" for the default
// profile, "2025-03-01"); now dates the genres' 90 days of listening. The
// first error of a read ends the build and is returned (nothing partial);
// only the artwork checks swallow theirs (a pool then keeps its entities
// without artwork, a genre shows none).
base::Result<LivingDataPtr> buildLivingData(const base::Context& ctx, graph::Store& store,
                                            const std::string& profile, const std::string& day,
                                            base::Time now);

// The candidate pool of one entity type for the pool seed (day, zero byte,
// profile): the type's entities with content, most recently updated first,
// then best rated first, then in the day's shuffled order, each list of
// the pool size, merged with the first occurrence of each entity kept; only
// those with artwork when they are at least five or a third of the merged
// list. Adds the pool's entities with artwork to withArtwork, and clears
// artworkKnown when the artwork check failed.
base::Result<std::vector<core::Entity>> livingPool(const base::Context& ctx, graph::Store& store,
                                                   std::string_view entityType,
                                                   std::string_view poolSeed, int64_t size,
                                                   std::set<std::string>& withArtwork,
                                                   bool& artworkKnown);

}  // namespace orvane::server::home
