// The catalogue's whole schema script: the core of graph/schema.h with the
// facets' parts in their places. The registration list here names every
// facet part the script holds, so that the schema includes no facet.
#pragma once

#include <span>
#include <string_view>

#include "graph/schema.h"

namespace orvane::graph {

// The facets' parts of the schema script, in the order each place holds
// them.
std::span<const SchemaPart> facetSchemaParts();

// schemaScriptWith(facetSchemaParts()), built once per process; the text
// has static storage.
std::string_view schemaScript();

}  // namespace orvane::graph
