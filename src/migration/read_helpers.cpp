#include "migration/read_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace orvane::migration {

const base::Error kErrNotRegularFile = base::Error::Sentinel("not a regular file");
const base::Error kErrFileTooLarge = base::Error::Sentinel("file too large");
const base::Error kErrNotOwnerOnly = base::Error::Sentinel("file not owner-only");

namespace {

base::Error readHelpersErrno(std::string_view op, const std::string& path) {
  return base::errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Closes the descriptor on every way out.
struct ReadHelpersFd {
  int fd;
  ~ReadHelpersFd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error readHelpersRead(const std::string& path, int64_t maxBytes, bool ownerOnly,
                            std::string& out) {
  // Non-blocking, so that opening a FIFO returns at once and is refused
  // below instead of waiting for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (maxBytes >= 0 ? O_NONBLOCK : 0);
  ReadHelpersFd f{::open(path.c_str(), flags)};
  if (f.fd < 0) return readHelpersErrno("open", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return readHelpersErrno("read", path);
  if (maxBytes >= 0) {
    if (!S_ISREG(st.st_mode)) return kErrNotRegularFile;
    if (st.st_size > maxBytes) return kErrFileTooLarge;
  }
  if (ownerOnly && (st.st_mode & 077) != 0) return kErrNotOwnerOnly;
  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readHelpersErrno("read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (maxBytes >= 0 && static_cast<int64_t>(data.size()) > maxBytes) return kErrFileTooLarge;
  }
  out = std::move(data);
  return base::Error();
}

}  // namespace

base::Error ReadWholeFile(const std::string& path, int64_t maxBytes, std::string& out) {
  return readHelpersRead(path, maxBytes, false, out);
}

base::Error ReadOwnerOnlyFile(const std::string& path, int64_t maxBytes, std::string& out) {
  // A secret is always a regular file; a negative limit only lifts the size
  // limit.
  return readHelpersRead(path, maxBytes < 0 ? std::numeric_limits<int64_t>::max() : maxBytes, true,
                         out);
}

base::Error WritePrivateFile(const std::string& path, std::string_view data) {
  ReadHelpersFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return readHelpersErrno("open", path);
  // O_CREAT's mode only applies to a new file; an existing one keeps its own.
  if (::fchmod(f.fd, 0600) != 0) return readHelpersErrno("chmod", path);
  while (!data.empty()) {
    const ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return readHelpersErrno("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return readHelpersErrno("close", path);
  return base::Error();
}

}  // namespace orvane::migration
