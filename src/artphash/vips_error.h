// The text of a libvips failure as artphash reports it. Internal to artphash.
#pragma once

#include <vips/vips8>

#include "base/error.h"

namespace orvane::artphash::internal {

// "artphash: decode: <libvips's messages, one a line, joined by "; ">";
// clears libvips's error buffer, which the process shares, so that later
// failures do not repeat the text.
base::Error DecodeError(const vips::VError& e);

}  // namespace orvane::artphash::internal
