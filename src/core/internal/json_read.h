// Decoding helpers shared by the record decoders of this package: the
// member reader that keeps the first error, and the error of a record given
// another JSON value (both base's).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"

namespace orvane::core::internal {

using base::MemberReader;

// "json: <what> is not an object".
inline base::Error NotAnObject(std::string_view what) { return base::JsonNotAnObject(what); }

}  // namespace orvane::core::internal
