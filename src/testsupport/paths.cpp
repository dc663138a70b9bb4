/*
 * Finds the source tree and its testdata at run time, starting from environment variables and
 * falling back to a climb from the running binary's folder. TestdataDir falls back on SourceDir,
 * which falls back on SourceDirAbove(ExecutableDir()). Both folders are worked out once, on first
 * use, and kept in function statics, so later changes to the environment have no effect.
 * SourceDirAbove reports a miss as an empty path, while the cached lookups abort the process.
 */
#include "testsupport/paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace orvane::testsupport {
namespace fs = std::filesystem;

namespace {

fs::path fromEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, and callers read the empty path as "not set".
  return v && *v ? fs::path(v) : fs::path();
}

[[noreturn]] void notFound(const std::string& what) {
  std::fprintf(stderr, "testsupport: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The source folder a build folder's CMakeCache.txt names, or "".
fs::path configuredFrom(const fs::path& cache) {
  std::ifstream in(cache);
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return fs::path(line.substr(key.size()));
  }
  return {};
}

fs::path findSourceDir() {
  if (fs::path env = fromEnv("ORVANE_SOURCE_DIR"); !env.empty()) return env;
  const fs::path exe = ExecutableDir();
  if (fs::path found = SourceDirAbove(exe); !found.empty()) return found;
  notFound("no source tree found: ORVANE_SOURCE_DIR is not set and no folder above " +
           exe.string() + " is a build folder (CMakeCache.txt) or holds testdata/");
}

}  // namespace

fs::path SourceDirAbove(const fs::path& start) {
  std::error_code ec;
  for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) {
      // A cache without the home directory line does not end the search: the same folder is still
      // tried as a source tree, then its parents.
      if (fs::path src = configuredFrom(dir / "CMakeCache.txt"); !src.empty()) return src;
    }
    if (fs::is_directory(dir / "testdata", ec) && fs::exists(dir / "CMakeLists.txt", ec)) {
      return dir;
    }
    // The parent of "/" is "/" itself, so without this stop the climb would never end; a relative
    // start ends at the empty path instead.
    if (dir == dir.root_path()) break;
  }
  return {};
}

fs::path ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) notFound("cannot read /proc/self/exe: " + ec.message());
  return exe.parent_path();
}

const fs::path& SourceDir() {
  static const fs::path dir = findSourceDir();
  return dir;
}

const fs::path& TestdataDir() {
  static const fs::path dir = [] {
    if (fs::path env = fromEnv("ORVANE_TESTDATA_DIR"); !env.empty()) return env;
    fs::path found = SourceDir() / "testdata";
    std::error_code ec;
    if (!fs::is_directory(found, ec)) {
      notFound("ORVANE_TESTDATA_DIR is not set and " + found.string() + " is no folder");
    }
    return found;
  }();
  return dir;
}

fs::path Testdata(std::string_view rel) { return TestdataDir() / rel; }

}  // namespace orvane::testsupport
