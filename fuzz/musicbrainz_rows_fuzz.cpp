// MusicBrainz dump lines of any shape, read as a build reads each entity's
// JSON lines: the first byte picks the row kind, the pieces the text is
// fed in and the longest line accepted; the rest is the decompressed dump.
// A refused line appends nothing; an accepted one gives rows of one value
// per placeholder of their insert, with valid UTF-8 texts and a release's
// track count within what a real dump holds; a parser that read earlier
// lines gives for the last one what a fresh one gives; the streaming pipeline cuts the
// lines the whole text gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "fuzz/dump_stream.h"
#include "fuzz/fuzz_input.h"
#include "mbds/rows.h"

namespace {

using namespace orvane;
using dumpingest::Row;
using mbds::RowKind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "musicbrainz_rows_fuzz: %s\n", what);
  std::abort();
}

constexpr RowKind kKinds[] = {
    RowKind::kArtist,
    RowKind::kLabel,
    RowKind::kReleaseGroup,
    RowKind::kRelease,
    RowKind::kReleaseRows,
    RowKind::kArtistAliases,
    RowKind::kReleaseGroupCredits,
    RowKind::kReleaseGroupDates,
};

void checkRows(RowKind kind, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (const auto& v : row) {
      if (const auto* s = std::get_if<std::string>(&v); s && !base::IsValidUtf8(*s)) {
        fail("a text that is not valid UTF-8");
      }
    }
    std::string_view sql = mbds::insertSQL(kind);
    size_t trackCountAt = 8;
    if (kind == RowKind::kReleaseRows) {
      const auto* which = std::get_if<int64_t>(&row.at(0));
      if (which == nullptr) fail("a release row without its kind");
      if (*which == mbds::kTrackRow) {
        if (row.size() != fuzz::Placeholders(mbds::kInsertTrackSQL) + 1)
          fail("a track row's length");
        continue;
      }
      if (row.size() != fuzz::Placeholders(sql) + 1) fail("a release row's length");
      trackCountAt = 9;
    } else if (row.size() != fuzz::Placeholders(sql)) {
      fail("a row of another length than its insert");
    }
    if (kind == RowKind::kRelease || kind == RowKind::kReleaseRows) {
      const auto* count = std::get_if<int64_t>(&row.at(trackCountAt));
      if (count == nullptr || *count < 0 || *count > 1000 * 10000) {
        fail("a track count no real dump holds");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const RowKind kind = kKinds[data[0] % 8];
  const size_t piece = 1 + data[0] / 8 % 4 * 9;
  const size_t maxLine = 16 + data[0] / 32 * 128;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  const dumpingest::SplitFn split = dumpingest::LineSplit();
  const std::vector<std::string> lines = fuzz::CutWhole(split, text);
  // A fresh parser reads the last line too: its reader's arena is costly
  // to make, one per line would slow the run tenfold.
  mbds::RowParser shared(kind);
  bool lastOK = false;
  std::vector<Row> lastRows;
  for (const std::string& line : lines) {
    std::vector<Row> rows{Row{std::string("held")}};
    const bool ok = shared.Parse(line, rows);
    if (rows.empty() || rows.front() != Row{std::string("held")}) fail("earlier rows changed");
    rows.erase(rows.begin());
    if (!ok && !rows.empty()) fail("a refused line appended rows");
    checkRows(kind, rows);
    lastOK = ok;
    lastRows = std::move(rows);
  }
  if (!lines.empty()) {
    mbds::RowParser fresh(kind);
    std::vector<Row> again;
    if (fresh.Parse(lines.back(), again) != lastOK || again != lastRows) {
      fail("a parser kept something of an earlier line");
    }
  }
  fuzz::CheckStreamCuts("musicbrainz_rows_fuzz", split, text, piece, maxLine, lines);
  return 0;
}
