// Thumbnails of artwork: a picture file shrunk to a width and written as PNG
// or JPEG. Safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvane::artphash {

// Renders the picture at sourcePath shrunk to width pixels wide (never
// enlarged; the height follows the aspect ratio) and writes it to target:
// PNG when png, else JPEG at quality 85 without metadata. Fails with
// StartVips's error or with libvips's message when the picture cannot be
// read, shrunk or written; target may then hold a partial file.
base::Error RenderThumbnail(const std::string& sourcePath, int64_t width, const std::string& target,
                            bool png);

}  // namespace orvane::artphash
