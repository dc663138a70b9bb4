/*
 * Wraps the POSIX calls needed to replace a file durably, turning errno into errors that name the
 * operation and the path. File owns one descriptor, from CreateTemp or from a caller's own open,
 * through writing and syncing to Close. Rename and SyncDir then publish the result.
 */
#include "selfupdate/internal/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::selfupdate::internal {

namespace {
// Wrapped into ENOENT errors by PathError, so that IsNotExist can tell them apart without reading
// the message.
const base::Error kErrNotExist = base::Error::Sentinel("file does not exist");
}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  if (errnum == ENOENT) return base::Error::Wrapped(kErrNotExist, std::move(msg));
  return base::Error::New(std::move(msg));
}

bool IsNotExist(const base::Error& err) { return base::Is(err, kErrNotExist); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so only one of the two destructors closes it.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

base::Error File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    // write may take less than asked: if 4 of 10 bytes went out, the loop goes on with the other
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error File::Sync() {
  if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return base::Error();
}

base::Error File::Chmod(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return PathError("chmod", path_, errno);
  return base::Error();
}

base::Error File::Close() {
  int fd = fd_;
  // Cleared before closing so that the destructor does not close the number again after a failure,
  // when it may already belong to another file. A second Close does nothing.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return PathError("close", path_, errno);
  return base::Error();
}

base::Result<File> CreateTemp(std::string_view dir, std::string_view prefix,
                              std::string_view suffix) {
  std::string tmpl = fmt::format("{}/{}XXXXXX{}", dir, prefix, suffix);
  // Replaces the six X characters in place, so tmpl then holds the real path. The suffix length
  // tells the call where they end.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return PathError("open", tmpl, errno);
  return File(fd, tmpl);
}

base::Error MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Finds the parent while ignoring trailing slashes: "a/b//" gives "a". For "/a" the slash is at
  // 0 and for "a" there is none, so the recursion ends.
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because another process may have made the directory since the check above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  return base::Error();
}

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return PathError("rename", fmt::format("{} {}", from, to), errno);
  }
  return base::Error();
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return base::Error();
}

// Best effort: a directory that cannot be opened or synced is passed over in silence.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace orvane::selfupdate::internal
