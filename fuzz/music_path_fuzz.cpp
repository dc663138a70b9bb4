// Music file paths when the tags are missing: the input is one path.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "mode/music/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::music;
  const std::string_view path = orvane::fuzz::AsText(data, size);

  const PathFacts facts = parsePath(path);
  (void)artistTitleFromLooseFilename(facts.artist, facts.album, facts.title);
  (void)artistTitleFromLooseFilename("downloads", "music", path);
  (void)discFromFolder(path);
  (void)discFromFolder(facts.album);
  return 0;
}
