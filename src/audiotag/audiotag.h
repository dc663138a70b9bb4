// Embedded tags of audio files: the common fields (title, album, artists,
// composer, genre, year, track and disc) and every raw tag as cleaned text,
// read through a storage provider so that files on SMB shares are read in
// place. Safe to call from any thread; each call uses its own stream.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/storage.h"

namespace orvane::audiotag {

// What Read gives for one file. Text fields are cleaned (textnorm::Clean).
struct Tags {
  std::string title{};
  std::string album{};
  std::string artist{};
  std::string albumArtist{};
  std::string composer{};
  std::string genre{};
  int64_t year = 0;   // 0 when absent
  int64_t track = 0;  // the number only, not the total
  int64_t disc = 0;   // the number only, not the total
  // The tag format: "id3v1", "id3v2.2", "id3v2.3", "id3v2.4", "mp4" or "vorbis".
  std::string format{};
  // The file type: "mp3", "flac", "ogg", "dsf", or one of the MP4 family's
  // "m4a", "m4b", "m4p" and "alac".
  std::string fileType{};
  // Every raw tag under the container's own name (ID3 frame identifier,
  // Vorbis comment name, MP4 atom name), its value as cleaned text of at most
  // 65,536 bytes. Entries whose cleaned name or value is empty are left out.
  std::map<std::string, std::string> raw{};

  friend bool operator==(const Tags&, const Tags&) = default;
};

// The extensions, lower-case and without the dot, whose tags Read reads.
inline constexpr std::array<std::string_view, 10> kReadableExtensions = {
    "mp3", "flac", "m4a", "m4b", "aac", "alac", "ogg", "oga", "opus", "dsf"};

// Reads the embedded tags of the file at `uri`. `ext` is the file's
// extension, with or without one leading dot, in any case. Gives nullopt,
// and never an error, when the extension is not readable (the file is then
// not opened), when the provider cannot open the file, or when its tags
// cannot be read; the caller carries on without tags. The opened stream is
// always closed before Read returns.
std::optional<Tags> Read(const base::Context& ctx, core::StorageProvider& provider,
                         std::string_view uri, std::string_view ext);

}  // namespace orvane::audiotag
