// The WebP header reader: the RIFF container's chunks by their fixed
// layouts (a chunk is a four-letter name, a 32-bit little-endian size and
// its payload, padded to an even length).
#include "artphash/webp.h"

#include "artphash/bmp.h"

namespace orvane::artphash::internal {
namespace {

using base::Error;
using base::Result;

constexpr size_t kFirstChunk = 12;  // after "RIFF", the file size and "WEBP"
constexpr size_t kChunkHeader = 8;


Error truncated() { return Error::New("truncated WebP header"); }
Error unreadable() { return Error::New("unreadable WebP header"); }

// A lossy frame header: a 3-byte frame tag, the start code 9d 01 2a, then
// 14 bits of width and of height, each with 2 bits of upscaling above.
Result<WebpHeader> vp8(std::string_view b, size_t at) {
  if (b.size() < at + 10) return truncated();
  if (b.substr(at + 3, 3) != "\x9d\x01\x2a") return unreadable();
  return WebpHeader{.width = LittleEndian(b, at + 6, 2) & 0x3fff,
                    .height = LittleEndian(b, at + 8, 2) & 0x3fff,
                    .lossy = true,
                    .alpha = false};
}

// A lossless frame header: the signature 0x2f, then 14 bits of width - 1,
// 14 of height - 1, the alpha bit and 3 bits of version.
Result<WebpHeader> vp8l(std::string_view b, size_t at) {
  if (b.size() < at + 5) return truncated();
  if (static_cast<uint8_t>(b[at]) != 0x2f) return unreadable();
  const uint32_t bits = LittleEndian(b, at + 1, 4);
  return WebpHeader{.width = (bits & 0x3fff) + 1,
                    .height = ((bits >> 14) & 0x3fff) + 1,
                    .lossy = false,
                    .alpha = ((bits >> 28) & 1) != 0};
}

}  // namespace

Result<WebpHeader> ReadWebpHeader(std::string_view b) {
  if (b.size() < kFirstChunk + kChunkHeader) return truncated();
  const std::string_view name = b.substr(kFirstChunk, 4);
  const size_t payload = kFirstChunk + kChunkHeader;
  if (name == "VP8 ") return vp8(b, payload);
  if (name == "VP8L") return vp8l(b, payload);
  if (name != "VP8X") return unreadable();
  // The extended header: flags (animation 0x02, alpha 0x10), 3 reserved
  // bytes, then the canvas's width - 1 and height - 1 in 24 bits each.
  if (b.size() < payload + 10) return truncated();
  const uint8_t flags = static_cast<uint8_t>(b[payload]);
  WebpHeader out{.width = int64_t{LittleEndian(b, payload + 4, 3)} + 1,
                 .height = int64_t{LittleEndian(b, payload + 7, 3)} + 1,
                 .lossy = false,
                 .alpha = (flags & 0x10) != 0};
  if ((flags & 0x02) != 0) return out;  // an animation: frames of either kind
  // The image chunk, after the optional ICC profile and alpha chunks.
  size_t at = payload + ((size_t{LittleEndian(b, kFirstChunk + 4, 4)} + 1) & ~size_t{1});
  while (at + kChunkHeader <= b.size()) {
    const std::string_view chunk = b.substr(at, 4);
    if (chunk == "VP8 " || chunk == "VP8L") {
      out.lossy = chunk == "VP8 ";
      return out;
    }
    at += kChunkHeader + ((LittleEndian(b, at + 4, 4) + size_t{1}) & ~size_t{1});
  }
  return out;
}

}  // namespace orvane::artphash::internal
