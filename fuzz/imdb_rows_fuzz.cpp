// IMDb dataset text of any shape, read as a build reads each of the seven
// files: the first byte picks the file and the size of the pieces the
// text is written in, the rest is the file's decompressed text. Every row
// has one value per placeholder of its insert, its numbers are finite, and
// the text cut in pieces gives the rows the whole text gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "fuzz/fuzz_input.h"
#include "imdbds/ingest.h"

namespace {

using namespace orvane;
using imdbds::Value;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "imdb_rows_fuzz: %s\n", what);
  std::abort();
}

// Each row as text, one value after the other; empty when the reader
// failed (a line too long).
std::vector<std::string> rowsOf(const imdbds::DumpFile& file, std::string_view text, size_t piece) {
  const size_t placeholders = fuzz::Placeholders(file.insertSQL);
  std::vector<std::string> rows;
  imdbds::LineReader reader(base::Context::Background(), file.name, [&](imdbds::Fields f) {
    file.ingest(f, [&](std::span<const Value> values) {
      if (values.size() != placeholders) fail("a row of another length than its insert");
      std::string row;
      for (const Value& v : values) {
        switch (v.kind) {
          case Value::Kind::Text:
            row.append(v.text);
            break;
          case Value::Kind::Int:
            row += std::to_string(v.i);
            break;
          case Value::Kind::Real:
            if (!std::isfinite(v.d)) fail("a number that is not finite");
            row += std::to_string(v.d);
            break;
        }
        row += '\t';
      }
      rows.push_back(std::move(row));
    });
    return base::Error();
  });
  base::Error err;
  for (size_t at = 0; at < text.size() && !err; at += piece)
    err = reader.Write(text.substr(at, piece));
  if (!err) err = reader.Close();
  if (err) rows.clear();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const imdbds::DumpFile& file = imdbds::kDumpFiles[data[0] % 7];
  const size_t piece = 1 + data[0] / 7 % 16;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  if (rowsOf(file, text, piece) != rowsOf(file, text, text.size() + 1)) {
    fail("the text in pieces gave other rows");
  }
  return 0;
}
