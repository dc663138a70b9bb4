#include "graph/testing/test_store.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

namespace orvane::graph {
namespace {

namespace fs = std::filesystem;

struct Template {
  fs::path dir;
  fs::path file;
  base::Error err;
};

Template& theTemplate() {
  static Template t;
  return t;
}

void removeTemplate() {
  std::error_code ec;
  if (!theTemplate().dir.empty()) fs::remove_all(theTemplate().dir, ec);
}

// Where ORVANE_TEST_CACHE_DIR names a folder (ctest names the build's
// test-cache/), the template kept there for every process of this test
// binary: named after the binary's path, size and time of change, so that a
// rebuilt binary, whose migration may differ, makes its own. "" without the
// folder.
struct SharedTemplate {
  fs::path file;
  std::string binaryPrefix;  // the start of the names of the binary's templates
};

SharedTemplate sharedTemplate() {
  const char* cache = std::getenv("ORVANE_TEST_CACHE_DIR");
  if (cache == nullptr || *cache == '\0') return {};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  struct stat st {};
  if (ec || ::stat(exe.c_str(), &st) != 0) return {};
  SharedTemplate shared;
  shared.binaryPrefix =
      exe.filename().string() + "-" + std::to_string(std::hash<std::string>{}(exe.string())) + "-";
  shared.file =
      fs::path(cache) / "catalogues" /
      (shared.binaryPrefix + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) +
       "." + std::to_string(st.st_mtim.tv_nsec) + ".db");
  return shared;
}

// Puts this process's template where the other processes of the binary find
// it: copied beside it, then renamed into place, so that a process never
// sees half a file. The templates of the binary's earlier builds go.
void shareTemplate(const fs::path& file, const SharedTemplate& shared) {
  std::error_code ec;
  const fs::path dir = shared.file.parent_path();
  fs::create_directories(dir, ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string other = entry.path().filename().string();
    if (other.starts_with(shared.binaryPrefix) && other.ends_with(".db") &&
        entry.path() != shared.file) {
      std::error_code removeEc;
      fs::remove(entry.path(), removeEc);
    }
  }
  const fs::path work = shared.file.string() + ".tmp-" + std::to_string(::getpid());
  if (fs::copy_file(file, work, fs::copy_options::overwrite_existing, ec)) {
    fs::rename(work, shared.file, ec);
  }
  if (ec) fs::remove(work, ec);
}

// Migrates an empty catalogue once and closes it, so that its file holds the
// whole schema and the seeded rows with no log beside it; or takes the one
// that another process of this binary shared.
void makeTemplate() {
  Template& t = theTemplate();
  const SharedTemplate shared = sharedTemplate();
  std::error_code ec;
  if (!shared.file.empty() && fs::exists(shared.file, ec)) {
    t.file = shared.file;
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "orvane-template-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    t.err = base::Error::New("making the template catalogue's folder failed");
    return;
  }
  t.dir = pattern;
  std::atexit(removeTemplate);
  const fs::path file = t.dir / "template.db";
  auto opened = Store::Open(file.string());
  if (!opened) {
    t.err = base::wrap(opened.error(), "migrating the template catalogue");
    return;
  }
  if (base::Error err = (*opened)->Close()) {
    t.err = base::wrap(err, "closing the template catalogue");
    return;
  }
  t.file = file;
  if (!shared.file.empty()) shareTemplate(file, shared);
}

}  // namespace

base::Result<std::unique_ptr<Store>> OpenTestStore(std::string_view path) {
  const bool plainFile = path != ":memory:" && !path.starts_with("file:") && !path.empty();
  std::error_code ec;
  if (plainFile && !fs::exists(fs::path(path), ec)) {
    static std::once_flag once;
    std::call_once(once, makeTemplate);
    const Template& t = theTemplate();
    if (t.err) return t.err;
    if (!fs::copy_file(t.file, fs::path(path), ec)) {
      return base::Error::New("copying the template catalogue to " + std::string(path) + ": " +
                              ec.message());
    }
  }
  return Store::Open(path);
}

}  // namespace orvane::graph
