// Test helpers that read an archive back the way a recipient would: with
// the self-update's ZIP reader and with Python's zipfile module and
// sha256sum, over files in a temporary folder.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "selfupdate/internal/fileio.h"
#include "selfupdate/internal/zip_reader.h"

namespace orvane::supportdiag::ziptest {

// A fresh folder under the system's temporary folder, removed with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "supportzip-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
  int status = -1;  // the exit status, -1 when the command did not end normally
  std::string output;
};

// Runs a shell command line, its standard error joined to its output.
inline CommandResult runCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// One line per member as Python's zipfile reads the central directory:
// "<name> mode=<octal mode> date=<Y-M-D h:m:s> method=<n> system=<n>".
inline CommandResult listWithPython(const std::filesystem::path& zip) {
  return runCommand(
      "python3 -c '"
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1]) as z:\n"
      "  for i in z.infolist():\n"
      "    print(\"%s mode=%o date=%04d-%02d-%02d %02d:%02d:%02d method=%d system=%d\" % "
      "((i.filename, i.external_attr >> 16) + i.date_time + (i.compress_type, i.create_system)))\n"
      "' " +
      zip.string());
}

// The member's bytes through the self-update's reader, which checks the
// member's CRC-32 as it extracts.
inline base::Result<std::string> readWithSelfUpdate(const std::filesystem::path& zip,
                                                    const std::string& name,
                                                    const std::filesystem::path& scratch) {
  auto archive = selfupdate::internal::ZipArchive::Open(zip.string());
  if (!archive) return archive.error();
  auto picked = archive->pickBinary(name);
  if (!picked) return picked.error();
  auto out = selfupdate::internal::CreateTemp(scratch.string(), "member-", ".bin");
  if (!out) return out.error();
  if (auto err = archive->ExtractChosen(*out)) return err;
  std::string path = out->path();
  if (auto err = out->Close()) return err;
  std::string bytes = readFile(path);
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace orvane::supportdiag::ziptest
