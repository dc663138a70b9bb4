// Film file names and paths: the first line is the library folder, the rest
// the file's path below it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "mode/movies/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string_view root = fields[0];
  const std::string_view path = fields[1];

  const mode::movies::MovieInfo info = mode::movies::ParsePath(path, root);
  (void)mode::movies::ParseName(path);
  (void)mode::movies::ParseName(root);
  (void)mode::movies::SortTitle(info.title);
  return 0;
}
