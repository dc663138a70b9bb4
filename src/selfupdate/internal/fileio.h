// POSIX file helpers shared by staging, the health file and the swap. Errors
// read "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::selfupdate::internal {

// "<op> <path>: <strerror(errnum)>".
base::Error PathError(std::string_view op, std::string_view path, int errnum);

// An open file descriptor, closed on destruction unless Close() was called.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool isOpen() const { return fd_ >= 0; }

  base::Error WriteAll(std::string_view data);
  base::Error Sync();
  base::Error Chmod(unsigned mode);
  base::Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates dir + "/" + prefix + random + suffix exclusively with mode 0600.
base::Result<File> CreateTemp(std::string_view dir, std::string_view prefix,
                              std::string_view suffix);

// Creates dir and its parents with mode for the ones it makes.
base::Error MkdirAll(const std::string& dir, unsigned mode);

// rename(2) and unlink(2) with PathError-style messages.
base::Error Rename(const std::string& from, const std::string& to);
base::Error Remove(const std::string& path);
// True when err came from an absent file (ENOENT).
bool IsNotExist(const base::Error& err);

// Flushes a directory's entries to stable storage (best effort).
void SyncDir(const std::string& dir);

}  // namespace orvane::selfupdate::internal
