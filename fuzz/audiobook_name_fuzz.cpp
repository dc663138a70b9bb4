// Audiobook paths and tags: the first line is the library folder, the
// second the file's path below it, and each further line one embedded tag
// "name=value" (title, album, artist, albumartist, composer, genre, year,
// track and disc fill the common fields, any other name a raw tag).
#include <cstddef>
#include <cstdint>

#include "fuzz/tag_lines.h"
#include "fuzz/fuzz_input.h"
#include "mode/audiobooks/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::audiobooks;
  const auto fields = orvane::fuzz::SplitFields(orvane::fuzz::AsText(data, size), 3);
  const std::string_view root = fields[0];
  const std::string_view path = fields[1];

  parsedBook book = parsePath(path, root);
  applyAudiobookTags(book, orvane::fuzz::TagsFromLines(fields[2]));
  (void)bookCanonical(book);
  (void)sortTitle(book.title);
  (void)sortPerson(book.author);
  (void)partIndex(path);
  (void)splitList(path);
  (void)normalizeTagKey(root);
  return 0;
}
