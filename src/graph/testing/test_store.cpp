#include "graph/testing/test_store.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

// Migrates an empty catalogue once and closes it, so that its file holds the
// whole schema and the seeded rows with no log beside it.
void makeTemplate() {
  Template& t = theTemplate();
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
