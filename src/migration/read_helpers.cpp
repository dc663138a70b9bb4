#include "migration/read_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::migration {

const base::Error kErrNotRegularFile = base::Error::Sentinel("not a regular file");
const base::Error kErrFileTooLarge = base::Error::Sentinel("file too large");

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

}  // namespace

base::Error ReadWholeFile(const std::string& path, int64_t maxBytes, std::string& out) {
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

}  // namespace orvane::migration
