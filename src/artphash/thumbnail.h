// Thumbnails of artwork: a picture file shrunk to a width and written as PNG
// or JPEG. Safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvane::artphash {

// "empty image": the source declares no width or no height.
extern const base::Error kErrEmptyImage;
// "source not larger than rendition": the requested width is not below the
// source's width; nothing is written.
extern const base::Error kErrNotLarger;

// How many bytes of the source RenderThumbnail reads to check its header.
inline constexpr size_t kHeaderBytes = 256 << 10;

// Renders the picture at sourcePath at width pixels wide and writes it to
// target: PNG when png, else JPEG at quality 85; without metadata either way.
// The first kHeaderBytes of the source must pass ReadHeader (a known
// signature and at most kMaxPixels) before anything is decoded, so other
// files are refused undecoded with ReadHeader's error. The height is the
// source's height times width divided by the source's width, rounded half
// up, at least 1. Writes to a temporary ".thumb-*" beside target (creating
// target's folder and its parents with mode 0700) and renames it over
// target, so target is only ever whole; the temporary file is removed on
// every failure. Errors: StartVips's, ReadHeader's, kErrEmptyImage,
// kErrNotLarger, "artphash: thumbnail: <what>: <reason>" for files and
// folders, "artphash: decode: <libvips's text>" for decoding and encoding.
base::Error RenderThumbnail(const std::string& sourcePath, const std::string& target, int64_t width,
                            bool png);

}  // namespace orvane::artphash
