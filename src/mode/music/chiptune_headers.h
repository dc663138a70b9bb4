// Header readers of chiptune files (NSF, NSFe, GBS, VGM, VGZ, SPC): how many
// songs a file holds, their names where the format keeps them, the game or
// album title, the artist and the sound system. The readers work on at most
// the first 1 MiB of a file in memory and never fail on malformed data: a
// short, foreign or damaged header gives the reader's defaults. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/storage.h"

namespace orvane::mode::music {

// At most this many bytes of a file (and of a VGZ file's decompressed data)
// are read.
inline constexpr std::size_t kChiptuneReadLimit = 1048576;
// parseChiptune clamps songCount to 1..kMaxChiptuneSongs and keeps at most
// that many trackNames.
inline constexpr int kMaxChiptuneSongs = 512;

// The result of a header read.
struct ChiptuneInfo {
  int songCount = 1;
  std::vector<std::string> trackNames{};  // by 0-based song index; may be shorter
  std::string title{};                    // game or album title
  std::string artist{};
  std::string system{};  // "NES", "Game Boy", "VGM", "SNES", or empty

  friend bool operator==(const ChiptuneInfo&, const ChiptuneInfo&) = default;
};

// The header read of a stream with its limits applied; never fails. `ext` is
// the file's extension (lower case, without the dot), compared exactly.
ChiptuneInfo parseChiptune(std::string_view ext, core::ReadSeekCloser& stream);

// --- Package helpers ---

// The read and the dispatch by extension, without the limits of
// parseChiptune. err is set only when reading failed before any byte.
struct ChiptuneRead {
  ChiptuneInfo info{};
  base::Error err{};
};
ChiptuneRead parseChiptuneRaw(std::string_view ext, core::ReadSeekCloser& stream);

// Reads until the end of the stream or `limit` bytes; the end is no error.
// On a read error, the bytes read so far and the error.
struct CappedRead {
  std::string bytes{};
  base::Error err{};
};
CappedRead readCapped(core::ReadSeekCloser& stream, std::size_t limit);
// Gzip decompression, at most kChiptuneReadLimit bytes of output; an invalid
// header or a damaged stream is an error (with the bytes decoded so far).
CappedRead gunzip(std::string_view data);

ChiptuneInfo parseNSF(std::string_view data);
ChiptuneInfo parseNSFe(std::string_view data);
ChiptuneInfo parseGBS(std::string_view data);
ChiptuneInfo parseVGM(std::string_view data);
ChiptuneInfo parseSPC(std::string_view data);

// A fixed-width text field: cut at the first NUL, printable ASCII only,
// trimmed; "<?>" and "?" give empty text.
std::string fixedString(std::string_view field);
// NUL-separated ASCII strings, cleaned like fixedString (without the "<?>"
// rule); empty strings at the end removed, inner ones kept.
std::vector<std::string> splitNUL(std::string_view data);
// NUL-terminated UTF-16LE strings, decoded to UTF-8; empty ones kept.
std::vector<std::string> splitUTF16NUL(std::string_view data);
// UTF-16 code units to trimmed UTF-8; unpaired surrogates become U+FFFD.
std::string decodeUTF16(const std::vector<uint16_t>& units);

}  // namespace orvane::mode::music
