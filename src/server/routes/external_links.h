// The web links of an entity as the detail answer shows them: the
// attribute "externalLinks" read as link records and cleaned (normalised,
// labelled, de-duplicated, at most 16) in the answer's copy only; nothing
// is written back to the catalogue.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <vector>

#include "base/json.h"
#include "enrich/external_links.h"

namespace orvane::graph {
struct EntityDetail;
}

namespace orvane::server::routes {

// The most links an entity's detail answer carries.
inline constexpr int kMaxEntityLinks = 16;

// The links one attribute value holds: for a list, one link for every
// element that is an object, with "label", "url" and "provider" each taken
// when it holds a text, else empty (other elements are skipped); nothing for
// any other value or a missing one (null value).
std::vector<enrich::ExternalLink> attrExternalLinks(const base::JsonValue* value);

// Replaces the entity attribute "externalLinks" of detail by its cleaned
// list (enrich::CleanExternalLinks, kMaxEntityLinks; possibly empty) when
// that differs from the links it holds; leaves it as it is otherwise, and
// when it holds no links. Does nothing for a null detail or an entity
// without attributes.
void ensureExternalLinks(graph::EntityDetail* detail);

}  // namespace orvane::server::routes
