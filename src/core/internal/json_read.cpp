/*
 * Builds the error text naming a value that is no JSON object.
 */
#include "core/internal/json_read.h"

namespace orvane::core::internal {

base::Error NotAnObject(std::string_view what) {
  return base::errorf("json: {} is not an object", what);
}

}  // namespace orvane::core::internal
