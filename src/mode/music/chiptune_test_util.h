// Chiptune headers built in memory for the header-reader and import tests:
// NSF, GBS, VGM (with its GD3 tag), SPC, NSFe chunks and gzip for VGZ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::mode::music::testutil {

// Writes bytes at an offset, growing the data with NULs as needed.
inline void put(std::string& data, std::size_t at, std::string_view bytes) {
  if (data.size() < at + bytes.size()) data.resize(at + bytes.size(), '\0');
  data.replace(at, bytes.size(), bytes);
}

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// An NSF header (version 1) of `size` bytes; the copyright field holds text
// the reader must not take for a name.
inline std::string nsf(int songs, std::string_view title, std::string_view artist,
                       std::size_t size = 128) {
  std::string d(size, '\0');
  put(d, 0, "NESM\x1A");
  d[5] = 1;
  d[6] = static_cast<char>(songs);
  put(d, 14, title);
  put(d, 46, artist);
  put(d, 78, "(c) ignored");
  d.resize(size);
  return d;
}

// An NSFe chunk: length, identifier, body.
inline std::string chunk(std::string_view id, std::string_view body) {
  return le32(static_cast<uint32_t>(body.size())) + std::string(id) + std::string(body);
}

inline std::string gbs(int songs, std::string_view title, std::string_view artist) {
  std::string d(112, '\0');
  put(d, 0, "GBS\x01");
  d[4] = static_cast<char>(songs);
  put(d, 16, title);
  put(d, 48, artist);
  return d;
}

// UTF-16LE with a NUL terminator.
inline std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out + std::string(2, '\0');
}

// A VGM header with a GD3 tag at absolute offset 64 holding `strings`; the
// header's GD3 offset counts from byte 20.
inline std::string vgm(const std::vector<std::u16string>& strings, uint32_t gd3Offset = 44) {
  std::string d(64, '\0');
  put(d, 0, "Vgm ");
  put(d, 20, le32(gd3Offset));
  std::string body;
  for (const auto& s : strings) body += utf16(s);
  d += "Gd3 " + le32(0x100) + le32(static_cast<uint32_t>(body.size())) + body;
  return d;
}

// The gzip stream of plain (the container of a VGZ file).
std::string gzip(std::string_view plain);

inline std::string spc(std::string_view song, std::string_view game, std::string_view artist) {
  std::string d(256, '\0');
  put(d, 0, "SNES-SPC700 Sound File Data v0.30");
  put(d, 46, song);
  put(d, 78, game);
  put(d, 177, artist);
  return d;
}

}  // namespace orvane::mode::music::testutil
