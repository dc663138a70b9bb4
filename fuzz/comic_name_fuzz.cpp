// Comic file names and paths: the first line is the library folder, the
// rest the file's path below it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "mode/comics/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::comics;
  const auto fields = orvane::fuzz::SplitFields(orvane::fuzz::AsText(data, size), 2);
  const std::string_view root = fields[0];
  const std::string_view path = fields[1];

  const comicInfo info = parsePath(path, root);
  (void)canonIssue(info.number);
  (void)sortTitle(info.series);
  (void)parseIssueName(path);
  (void)parseSeriesFolder(root);
  (void)canonIssue(root);
  (void)extOf(path);
  comicInfo issue;
  (void)issue.setIssue(root);
  return 0;
}
