// The binary form of a stored vector: its components in order as
// little-endian IEEE-754 single-precision numbers, 4 bytes each, with no
// header, count or padding.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::base {

// "vector blob length is not float32-aligned": a blob whose length is not a
// multiple of 4.
extern const Error kErrFloat32Misaligned;

// Component i occupies bytes 4i to 4i+3.
std::string EncodeFloat32Vector(std::span<const float> values);
// The components of a blob; an empty blob is the empty vector. Fails with
// kErrFloat32Misaligned when the length is not a multiple of 4.
Result<std::vector<float>> DecodeFloat32Vector(std::string_view blob);

}  // namespace orvane::base
