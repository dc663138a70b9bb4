// The entities a provider result names besides the one it describes, and
// the edges to them: person credits mapped by the mode and the credit's
// role (creditRelated), related entities created or found and linked, with
// their identifiers and artwork (addEnrichedRelatedTx), and the country and
// city places of the attributes "city", "country" and "countryCode"
// (addPlaceEdgesTx).
//
// The ...Tx operations write on the apply unit's writer (sink operations,
// and RunInTask for the rest); a failed write is skipped, the next goes on.
// Edges are relationship claims, so writing the same edge again adds none.
// Their error is only that the unit itself ended (applyUnitEnded).
//
// Thread safety: the helpers are pure; the writes run on the unit's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/catalog.h"
#include "enrich/provider.h"
#include "server/enrich/apply_unit.h"

namespace orvane::graph {
class ScanWriter;
class Store;
}  // namespace orvane::graph

namespace orvane::server::pipeline {

// The confidence of the edges to related entities and places.
inline constexpr double kEnrichedRelatedConfidence = 0.85;
// The confidence of a city's edge to its country.
inline constexpr double kCityInCountryConfidence = 0.9;

// The credit's trimmed role, followed by ": " and the trimmed character
// when that is not blank.
std::string displayCreditRole(const enrich::Credit& credit);

// The flag emoji of a two-letter country code (trimmed, any case): the two
// regional indicator symbols of its letters; "" for anything else.
std::string countryFlag(std::string_view code);

// The related entity a credit names on an entity of that type's mode, by
// the credit's trimmed lower-cased role: actors, directors, writers and so
// on of films and series, every music credit as an artist, game, comic,
// podcast and audiobook people and companies. nullopt for a blank name or
// a role the mode does not know.
std::optional<enrich::RelatedEntity> creditRelated(const enrich::Credit& credit,
                                                   const core::Entity& entity);

// Creates or finds the related entity (a "music.composer" as a
// "music.artist", its composer credits as "music.composed"), gives it its
// identifiers and prepared artwork (prepare may be empty: none), folds its
// duplicate artwork, and links it to entity in the direction its reverse
// flag says. Nothing for a blank name, type or kind.
base::Error addEnrichedRelatedTx(const base::Context& ctx, graph::ScanWriter& w,
                                 graph::Store& store, const core::Entity& entity,
                                 const enrich::RelatedEntity& related,
                                 const PrepareArtworkFunc& prepare);

// Links entity to the country and city places that attrs name, and the
// city to its country. Nothing when all three attributes are blank.
base::Error addPlaceEdgesTx(const base::Context& ctx, graph::ScanWriter& w,
                            const base::JsonObject& attrs, const core::Entity& entity);

}  // namespace orvane::server::pipeline
