// The storage contract: how media files and folders are listed, inspected
// and opened by URI ("file" and "smb" schemes). Providers are shared by every
// task, so each implementation must be safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvane::core {

// One entry of a folder listing.
struct DirEntry {
  std::string name{};  // within its folder
  bool isDir = false;
  int64_t size = 0;  // bytes

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Facts about a file or folder.
struct FileStat {
  int64_t size = 0;
  base::Time modTime{};
  bool isDir = false;
  bool readonly = false;

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

enum class SeekOrigin { kStart, kCurrent, kEnd };

// A readable, seekable byte stream. The receiver of an opened stream owns it
// and closes it; destroying an unclosed stream releases it without a report.
// One stream is used by one task at a time.
class ReadSeekCloser {
 public:
  virtual ~ReadSeekCloser() = default;

  virtual base::Error Close() = 0;
  // Reads up to n bytes into buf and answers how many were read; 0 means the
  // end of the stream (or n == 0).
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Moves the read position and answers the new offset from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, SeekOrigin origin) = 0;
};

// The capability of a stream that reads a file of this machine's file
// system: a tool that can open the file itself is given its path instead of
// the stream's bytes. Found with dynamic_cast on an opened stream.
class LocalFileStream {
 public:
  virtual ~LocalFileStream() = default;
  // The path the file was opened by (absolute for a file URI).
  virtual std::string LocalFilePath() const = 0;
};

// A read-only directory view rooted at one folder. Paths are relative to the
// root, with "/" between components; "." names the root itself.
class DirFS {
 public:
  virtual ~DirFS() = default;

  virtual base::Result<std::vector<DirEntry>> List(std::string_view path) = 0;
  virtual base::Result<std::unique_ptr<ReadSeekCloser>> Open(std::string_view path) = 0;
  virtual base::Result<FileStat> Stat(std::string_view path) = 0;
};

// One storage scheme.
class StorageProvider {
 public:
  virtual ~StorageProvider() = default;

  // A direct directory view rooted at the folder, or nullptr when the
  // provider cannot give one; callers then fall back to List.
  virtual std::unique_ptr<DirFS> FS(std::string_view folderUri) = 0;
  // The URI of a child of uri, one path element after another.
  virtual std::string Join(std::string_view uri, const std::vector<std::string>& elems) const = 0;
  // The entries of a folder.
  virtual base::Result<std::vector<DirEntry>> List(const base::Context& ctx,
                                                   std::string_view folderUri) = 0;
  // Opens a file for reading; the caller owns the stream.
  virtual base::Result<std::unique_ptr<ReadSeekCloser>> Open(const base::Context& ctx,
                                                             std::string_view fileUri) = 0;
  // The URI scheme served: "file" or "smb".
  virtual std::string Scheme() const = 0;
  // Facts about a file or folder.
  virtual base::Result<FileStat> Stat(const base::Context& ctx, std::string_view uri) = 0;
};

}  // namespace orvane::core
