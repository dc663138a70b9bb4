// Making and reading the key file. A new key is written to a temporary file
// and linked into place, so that a crash never leaves a short key file
// behind and two processes starting at once end up with the same key.
#include "secrets/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"

namespace orvane::secrets {

namespace {

namespace fs = std::filesystem;

base::Error fileError(const std::string& path, std::string_view what) {
  return base::errorf("secret key file {}: {}", path, what);
}

base::Error errnoError(const std::string& path, std::string_view op, int err) {
  return base::errorf("secret key file {}: {}: {}", path, op, std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key in an existing file; ENOENT in *missing when there is none.
base::Result<std::string> readKey(const std::string& path, bool* missing) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT && missing != nullptr) {
      *missing = true;
      return fileError(path, "missing");
    }
    return errnoError(path, "open", err);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errnoError(path, "stat", errno);
  if (!S_ISREG(st.st_mode)) return fileError(path, "not a regular file");
  // A key others can read opens every secret to them; a key others can
  // write can be swapped. Either way it is refused, not repaired, so the
  // owner learns the secrets may have been exposed.
  if ((st.st_mode & 077) != 0) {
    return base::errorf(
        "secret key file {}: mode {:04o} gives group or others access; refusing to use it "
        "(make it readable by its owner only: chmod 600)",
        path, st.st_mode & 07777);
  }
  // One byte more than a key, so that a longer file is seen as such.
  std::string key(kKeyFileSize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(f.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      base::Cleanse(key);
      return errnoError(path, "read", err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyFileSize) {
    base::Cleanse(key);
    if (got > kKeyFileSize) {
      return fileError(path, "longer than 32 bytes; refusing to use or replace it");
    }
    return base::errorf("secret key file {}: {} bytes, want 32; refusing to use or replace it",
                        path, got);
  }
  key.resize(kKeyFileSize);
  return key;
}

base::Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::New(std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

// Makes the folder (0700) when it is missing; an existing folder keeps its
// mode, which is the owner's choice.
base::Error ensureFolder(const std::string& path, const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir, ec)) return base::Error();
  fs::create_directories(dir, ec);
  if (ec) return fileError(path, "create folder: " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fileError(path, "folder mode: " + ec.message());
  return base::Error();
}

// Writes a new key and links it into place. When another process linked
// its key first, that key is the one to use.
base::Result<std::string> createKey(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (base::Error err = ensureFolder(path, dir)) return err;

  std::string tmp = path + ".tmp-XXXXXX";
  Fd f{::mkstemp(tmp.data())};  // mode 0600
  if (f.fd < 0) return errnoError(path, "create", errno);
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkTmp{tmp};
  if (::fchmod(f.fd, 0600) != 0) return errnoError(path, "chmod", errno);
  std::string key = base::RandomBytes(kKeyFileSize);
  if (base::Error err = writeAll(f.fd, key)) {
    base::Cleanse(key);
    return fileError(path, "write: " + err.message());
  }
  if (::fsync(f.fd) != 0) {
    int err = errno;
    base::Cleanse(key);
    return errnoError(path, "sync", err);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    base::Cleanse(key);
    if (err == EEXIST) return readKey(path, nullptr);
    return errnoError(path, "link", err);
  }
  // The new name must survive a crash as well as the bytes.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
  return key;
}

}  // namespace

base::Result<std::unique_ptr<Sealer>> OpenKeyFile(const std::string& path, bool* created) {
  if (created != nullptr) *created = false;
  if (path.empty()) return base::Error::New("secret key file: empty path");
  bool missing = false;
  auto key = readKey(path, &missing);
  if (!key && missing) {
    key = createKey(path);
    if (key && created != nullptr) *created = true;
  }
  if (!key) return key.error();
  auto sealer = NewAESGCMSealer(*key);
  base::Cleanse(*key);
  return sealer;
}

}  // namespace orvane::secrets
