// Thumbnails of artwork: a picture file shrunk to a width and written as PNG
// or JPEG. Safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "artphash/artphash.h"
#include "artphash/decode_budget.h"
#include "base/context.h"
#include "base/error.h"

namespace orvane::artphash {

// "empty image": the source declares no width or no height.
extern const base::Error kErrEmptyImage;
// "source not larger than rendition": the requested width is not below the
// source's width; nothing is written.
extern const base::Error kErrNotLarger;

// The header of the picture file at path, checked as ReadHeader checks
// bytes: the signature from the file's first bytes, the rest from as much of
// the file as its header takes (a JPEG's frame header may follow a megabyte
// of colour profile, a WebP's lies in its container). No pixel is decoded.
// Errors: ReadHeader's, and "artphash: thumbnail: open|read <path>: <reason>".
base::Result<PictureHeader> ReadFileHeader(const std::string& path);

// Renders the picture at sourcePath at width pixels wide and writes it to
// target: PNG when png, else JPEG at quality 85; 8-bit sRGB (or grey)
// whatever the source's colours (CMYK, 16-bit samples), the first frame of
// an animation; without metadata either way. The source is opened once and
// must pass the header check of ReadFileHeader before anything is decoded,
// so other files are refused undecoded with its error. A JPEG is shrunk on
// load by libjpeg, a WebP scaled on load by libwebp (loaded by hand at the
// scale needed, never at full size); the decode holds a lease from budget
// on what it holds in memory at that size (a PNG, GIF or BMP, or a JPEG of
// several scans, its whole decoded bytes; a lossless WebP, the 4 bytes a
// pixel libwebp holds whole), waiting for room as DecodeBudget::Acquire
// does. The height is the source's height times width
// divided by the source's width, rounded half up, at least 1. Writes to a
// temporary ".thumb-*" beside target (creating target's folder and its
// parents with mode 0700) and renames it over target, so target is only
// ever whole; the temporary file is removed on every failure. Errors:
// StartVips's, ReadFileHeader's, kErrEmptyImage, "artphash: thumbnail:
// width W is not positive", kErrNotLarger, Acquire's,
// "artphash: thumbnail: <what>: <reason>" for files and folders,
// "artphash: decode: <libvips's text>" for decoding and encoding.
base::Error RenderThumbnail(const base::Context& ctx, DecodeBudget& budget,
                            const std::string& sourcePath, const std::string& target,
                            int64_t width, bool png);

}  // namespace orvane::artphash
