// Our own reader of a WebP's declared size. libvips's WebP loader allocates
// a canvas of the declared size even to read the header, so the size is
// read here first, from the container's first chunks, and checked before
// libvips sees the picture.
//
// Internal to artphash. All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace orvane::artphash::internal {

// What a WebP's first chunks declare.
struct WebpHeader {
  int64_t width = 0;
  int64_t height = 0;
  // A still picture coded lossy (VP8), which libwebp decodes a few rows at
  // a time; false for a lossless one (VP8L), an animation, or a picture
  // whose image chunk lies beyond the bytes read, which it may decode whole.
  bool lossy = false;
  // The alpha band is declared (VP8X's flag or VP8L's bit).
  bool alpha = false;
};

// The header of the bytes (which start with "RIFF....WEBP"): the size from
// the first chunk (VP8X's canvas, or the VP8 or VP8L frame header), and
// the image chunk looked for among the chunks that follow a VP8X within the
// bytes. Errors: "truncated WebP header", "unreadable WebP header".
base::Result<WebpHeader> ReadWebpHeader(std::string_view bytes);

}  // namespace orvane::artphash::internal
