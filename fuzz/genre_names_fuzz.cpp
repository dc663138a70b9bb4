// Genre, mood and occasion names over arbitrary bytes (invalid UTF-8
// included), one name per line. The cleaned genre list of a non-music mode
// holds at most twelve names, none blank, none junk and no two equal
// without regard to case; the display form and the controlled form are
// fixed points, and a controlled name holds only a-z, 0-9 and "_".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "genres/genres.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "genre_names_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::vector<std::string> names;
  for (std::string_view line : fuzz::Lines(fuzz::AsText(data, size))) names.emplace_back(line);

  const std::vector<std::string> cleaned = genres::cleanGenreNames(names, "movies", {});
  if (cleaned.size() > genres::kMaxCleanGenres) fail("more than twelve genres");
  std::set<std::string> folded;
  for (const std::string& g : cleaned) {
    if (g.empty() || genres::isJunkGenre(g)) fail("a blank or junk genre survived");
    if (!folded.insert(base::ToLowerSimple(g)).second) fail("a genre repeated in another case");
  }
  for (const std::string& name : names) {
    const std::string canonical = genres::canonicalGenreName(name);
    if (genres::canonicalGenreName(canonical) != canonical) fail("display form is no fixed point");
    const std::string controlled = genres::controlledNodeName(name);
    for (char c : controlled) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        fail("controlled name holds another character");
      }
    }
    if (genres::controlledNodeName(controlled) != controlled) fail("controlled form moved");
    (void)genres::isDecadeTag(name);
    (void)genres::genreTypeAndRel(name);
  }
  (void)genres::cleanControlledNames(names);
  return 0;
}
