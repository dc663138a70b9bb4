// Television file names and paths: the first line is the library folder,
// the rest the file's path below it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "mode/tv/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view root = fields[0];
  const std::string_view path = fields[1];

  const mode::tv::PathInfo info = mode::tv::ParsePath(path, root);
  (void)mode::tv::ParseEpisodeName(path);
  (void)mode::tv::SeasonFolder(root);
  (void)mode::tv::SeasonFolder(path);
  (void)mode::tv::CleanEpisodeTitleForShow(path, info.show);
  (void)mode::tv::SortTitle(info.show);
  return 0;
}
