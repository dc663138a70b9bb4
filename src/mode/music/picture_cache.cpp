// The embedded-picture cache: content-addressed files written atomically
// (temporary file, flush, rename), so that a crash or a full disk never
// leaves a truncated cover under a picture's final name.
#include "mode/music/picture_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "artphash/artphash.h"
#include "base/crypto.h"
#include "base/path.h"
#include "storage/file_uri.h"

namespace orvane::mode::music {

namespace {

base::Error errnoError(std::string_view what, const std::string& path, int err) {
  return base::errorf("cache picture: {} {}: {}", what, path, std::strerror(err));
}

// Creates dir and its missing parents, owner-only.
base::Error ensureDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return errnoError("create directory", partial.string(), errno);
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::errorf("cache picture: {} is not a directory", dir);
  }
  return {};
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes data to a fresh temporary file beside `target` and renames it over
// the target once it is complete on disk.
base::Error writeAtomically(const std::string& dir, const std::string& target,
                            std::string_view data) {
  const std::string tmp =
      dir + "/." + std::filesystem::path(target).filename().string() + "." +
      base::HexLower(reinterpret_cast<const uint8_t*>(base::RandomBytes(8).data()), 8) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", tmp, errno);
  base::Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = errnoError("flush", tmp, errno);
  if (::close(fd) != 0 && !err) err = errnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errnoError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string extForPicture(std::string_view mimeType) {
  if (mimeType == "image/gif") return ".gif";
  if (mimeType == "image/png") return ".png";
  return ".jpg";
}

base::Result<std::string> cachePicture(std::string_view dirIn, const EmbeddedPicture& pic) {
  if (dirIn.empty()) return base::Error::New("cache picture: no picture cache directory");
  // A tag's picture is checked as a sidecar's or a provider's is before the
  // artwork cache takes it: its row is served as materialised.
  if (auto header = artphash::ReadHeader(pic.data); !header) {
    return base::wrap(header.error(), "cache picture");
  }
  const std::string dir = base::CleanSlashPath(dirIn);
  if (base::Error err = ensureDir(dir)) return err;

  const std::string name = base::HexLower(base::Sha1(pic.data)) + extForPicture(pic.mimeType);
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (base::Error err = writeAtomically(dir, path, pic.data)) return err;
  }
  return storage::FileURI(path);
}

}  // namespace orvane::mode::music
