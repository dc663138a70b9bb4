// The registration list of the schema script: each facet part, in the order
// its place holds it.
#include "graph/open/catalogue_schema.h"

#include <array>
#include <string>

#include "graph/browse/attribute_members.h"
#include "graph/libraries/unmatched_files.h"

namespace orvane::graph {

std::span<const SchemaPart> facetSchemaParts() {
  static const std::array<SchemaPart, 4> parts = {
      attributeMembersSchemaTables(),
      unmatchedFilesSchemaTables(),
      attributeMembersSchemaTriggers(),
      unmatchedFilesSchemaTriggers(),
  };
  return parts;
}

std::string_view schemaScript() {
  static const std::string script = schemaScriptWith(facetSchemaParts());
  return script;
}

}  // namespace orvane::graph
