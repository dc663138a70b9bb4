// What the AcousticBrainz tests share: a temporary folder, dump files
// written into it, modification times set outright, and a folder made
// unwritable even for a privileged user.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "enrich/provider.h"
#include "testsupport/paths.h"

namespace orvane::musicproviders::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvane-ab-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(f.good()) << path;
}

inline std::string testdataFile(std::string_view name) {
  std::ifstream f(testsupport::TestdataDir() / "acousticbrainz" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sets the file's modification time to whole seconds since the epoch.
inline void setModified(const std::filesystem::path& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A track input of mode "music" holding a MusicBrainz recording identifier.
inline enrich::Input trackWithRecording(std::string id,
                                        std::string kind = "musicbrainz.recording") {
  enrich::Input in;
  in.modeId = "music";
  in.entityType = "music.track";
  in.title = "Track";
  if (!id.empty() || !kind.empty()) in.externalIds.push_back({.provider = kind, .externalId = id});
  return in;
}

// Makes a folder unwritable while it lives: read-only permissions, and for
// a user whom permissions do not stop, the file system's immutable flag.
// ok() is false when neither holds (the folder then stays writable).
class UnwritableDir {
 public:
  explicit UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    ::chmod(dir_.c_str(), 0555);
    if (::access(dir_.c_str(), W_OK) != 0) {
      ok_ = true;
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ok_ = immutable_ && ::access(dir_.c_str(), W_OK) != 0;
  }
  ~UnwritableDir() {
    if (immutable_) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) ::close(fd_);
    ::chmod(dir_.c_str(), 0755);
  }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool immutable_ = false;
  bool ok_ = false;
};

}  // namespace orvane::musicproviders::testing
