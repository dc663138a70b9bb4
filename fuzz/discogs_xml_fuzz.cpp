// Discogs dump XML of any shape, cut and read as a build reads each of the
// four dumps: the first byte picks the dump (artists, labels, masters,
// releases), the pieces the text is fed in and the largest element
// accepted; the rest is the decompressed XML. Each element that reads
// gives a row of one value per placeholder of its insert, with an
// identifier, and the streaming pipeline cuts what the whole text gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml.h"
#include "discogsds/ingest.h"
#include "fuzz/dump_stream.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace orvane;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "discogs_xml_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const discogsds::DumpKind& kind = discogsds::kDumpKinds[data[0] % 4];
  const size_t piece = 1 + data[0] / 4 % 8 * 7;
  const size_t maxToken = 16 + data[0] / 32 * 96;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  const dumpingest::SplitFn split = kind.nested
                                        ? dumpingest::NestedElementSplit(std::string(kind.element))
                                        : dumpingest::ElementSplit(std::string(kind.element));
  const std::vector<std::string> chunks = fuzz::CutWhole(split, text);
  const size_t placeholders = fuzz::Placeholders(kind.insertSQL);
  base::XmlParser xml;
  for (const std::string& chunk : chunks) {
    const size_t at = chunk.find(kind.startMarker);
    if (at == std::string::npos) continue;
    dumpingest::Row row;
    if (!kind.parse(xml, std::string_view(chunk).substr(at), row)) continue;
    if (row.size() != placeholders) fail("a row of another length than its insert");
    const auto* id = std::get_if<int64_t>(&row.front());
    if (id == nullptr || *id == 0) fail("a row without an identifier");
  }
  fuzz::CheckStreamCuts("discogs_xml_fuzz", split, text, piece, maxToken, chunks);
  return 0;
}
