/*
 * Writes downloads and small texts so that their bytes reach the disk before a final name points
 * at them. FetchToFile fills the path it is given and leaves any rename to its caller, while
 * WriteFileDurably does the whole sequence: temporary file, sync, rename, folder sync. Both go
 * through writeAll and syncAndClose, and remove their unfinished file on an error.
 */
#include "dumpingest/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::dumpingest {

namespace {

std::string errnoText() { return std::strerror(errno); }

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errorf("write {}: {}", path, errnoText());
    }
    // write() may take only part of the data: if 6 of 10 bytes went out, the next round sends the
    // other 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Syncs (unless an error came first) and closes fd; the first error wins.
base::Error syncAndClose(int fd, const std::string& path, base::Error err) {
  if (!err && ::fsync(fd) != 0) err = base::errorf("sync {}: {}", path, errnoText());
  if (::close(fd) != 0 && !err) err = base::errorf("close {}: {}", path, errnoText());
  return err;
}

}  // namespace

base::Error FetchToFile(const base::Context& ctx, httpclient::Client& client,
                        const std::string& url, std::string_view userAgent, const std::string& path,
                        mode_t mode, const std::function<void(std::string_view chunk)>& observe) {
  httpclient::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(userAgent)});
  int fd = -1;
  base::Error own;  // an error of ours that stopped the transfer
  // Opens the file only after a 200, and sink relies on the fd set here.
  auto check = [&](const httpclient::ResponseHead& head) {
    if (head.status != 200) {
      own = base::errorf("http {}", head.status);
      return own;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) own = base::errorf("create {}: {}", path, errnoText());
    return own;
  };
  auto sink = [&](std::string_view chunk) {
    if (observe) observe(chunk);
    own = writeAll(fd, chunk, path);
    return own;
  };
  auto res = client.Do(ctx, req, sink, check);
  // Our own error goes first, so a refused answer reads "http 404" whatever Do() reports for the
  // stopped transfer.
  base::Error err = own ? own : (res ? base::Error() : res.error());
  // Without this, a transfer that succeeded without check ever running would pass as success with
  // no file.
  if (!err && fd < 0) err = base::errorf("create {}: no response", path);
  // Durable before a rename gives it its final name: a file of that name
  // is taken as complete.
  if (fd >= 0) err = syncAndClose(fd, path, err);
  if (err) ::unlink(path.c_str());
  return err;
}

base::Error WriteFileDurably(const std::string& path, std::string_view text, mode_t mode) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::errorf("create {}: {}", tmp, errnoText());
  base::Error err = syncAndClose(fd, tmp, writeAll(fd, text, tmp));
  // The temporary file is in the same folder, so the rename swaps the name in one step and readers
  // find the old text or the new.
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::errorf("rename {}: {}", tmp, errnoText());
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // An error from here comes after the rename, so path already holds the new text.
  return SyncPath(FolderOf(path), O_RDONLY | O_DIRECTORY);
}

base::Error SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::errorf("open {}: {}", path, errnoText());
  int rc = ::fsync(fd);
  // Saved before close(), which may change errno.
  const std::string why = errnoText();
  ::close(fd);
  if (rc != 0) return base::errorf("sync {}: {}", path, why);
  return base::Error();
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" would otherwise give an empty string, which cannot be opened as a folder.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace orvane::dumpingest
