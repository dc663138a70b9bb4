// Reading one entry of a release archive through minizip.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/internal/fileio.h"

namespace orvane::selfupdate::internal {

// The base name of an entry: the part after the last "/" once every "\" has
// become "/".
std::string EntryBaseName(std::string_view name);

// An open ZIP archive; closed on destruction. Not for concurrent use.
class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) = delete;
  ZipArchive(const ZipArchive&) = delete;

  // "selfupdate: open zip: %w" when path is not a readable ZIP archive.
  static base::Result<ZipArchive> Open(const std::string& path);

  // Chooses the entry to extract, skipping directories: with a wanted name
  // the last entry whose base name is exactly that, else the only file.
  // Returns the chosen entry's base name; the errors carry the selfupdate
  // messages for a missing name or a file count other than one.
  base::Result<std::string> pickBinary(std::string_view wanted);

  // Copies the chosen entry into out, checking its CRC-32 at the end.
  // "selfupdate: zip entry: %w" when it cannot be opened, "selfupdate:
  // extract: %w" for a read, checksum or write failure.
  base::Error ExtractChosen(File& out);

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::selfupdate::internal
