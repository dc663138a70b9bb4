// Game dump file names and the folders above them: the input is one path
// below the library folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mode/games/parse.h"

// Splits one path into parent folders, extension and stem, then feeds those parts to the game-name
// parsers. Results are discarded, so only a crash, a hang or a sanitizer report counts as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::games;
  const std::string_view path = orvane::fuzz::AsText(data, size);

  std::vector<std::string> folders = pathSegs(path);
  std::string name;
  // With no segments, back() and pop_back() would be undefined; name then stays empty.
  if (!folders.empty()) {
    name = folders.back();
    folders.pop_back();
  }
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // "Game v1.1.sfc" gives ".sfc" and "Game v1.1"; without a dot, npos keeps the whole name.
  const std::string stem = name.substr(0, dot);

  (void)recognizedExtension(ext);
  (void)platformFor(ext, folders);
  (void)platformFromFolder(folders);
  (void)looksLikePlatformFolder(name);
  const parsedGameName parsed = parseFilename(stem);
  (void)cleanTitle(stem);
  (void)titleLang(stem);
  for (const std::string& lang : parsed.languages) (void)titleLang(lang);
  (void)normalizeTitle(parsed.title);
  (void)derivedDeveloper(folders);
  (void)derivedGenre(folders);
  (void)derivedFranchise(parsed.title);
  return 0;
}
