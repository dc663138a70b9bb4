// A scratch file for the fuzz targets whose parser reads a file through a
// storage provider: the input is written to it under the extension that
// picks the parser.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::fuzz {

// A private folder under the system temporary folder, made once per process
// and removed with its contents when the process ends normally.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orvane-fuzz-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Writes bytes to "input.<ext>" in the folder and answers its path.
  std::string Write(std::string_view ext, std::string_view bytes) const {
    const std::string file = (path_ / ("input." + std::string(ext))).string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::perror("fuzz: write scratch file");
      std::abort();
    }
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::fuzz
