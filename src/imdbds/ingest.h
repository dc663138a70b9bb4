// How the lines of the seven IMDb dataset files become rows of the index:
// one ingest function per file, the files in the order a build reads them,
// and the line reader that splits a decompressed file into fields.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::imdbds {

// One value given to an insert statement's placeholder.
struct Value {
  enum class Kind { Text, Int, Real };
  Kind kind = Kind::Text;
  std::string_view text;
  int64_t i = 0;
  double d = 0;

  static Value Text(std::string_view v) { return {Kind::Text, v, 0, 0}; }
  static Value Int(int64_t v) { return {Kind::Int, {}, v, 0}; }
  static Value Real(double v) { return {Kind::Real, {}, 0, v}; }
};

// The fields of one line, and the insert a function calls for each row it
// gives (values in the order of the statement's placeholders; the texts
// are valid only during the call).
using Fields = std::span<const std::string_view>;
using InsertFn = std::function<void(std::span<const Value> values)>;
using IngestFn = void (*)(Fields fields, const InsertFn& insert);

// The rows of one line of each file. Lines with too few fields, of a kind
// or category the index does not keep, or whose numbers do not parse give
// none; a rating must be finite ("nan" and "inf" give none).
void ingestBasics(Fields f, const InsertFn& insert);
void ingestEpisodes(Fields f, const InsertFn& insert);
void ingestRatings(Fields f, const InsertFn& insert);
void ingestNames(Fields f, const InsertFn& insert);
void ingestPrincipals(Fields f, const InsertFn& insert);
void ingestCrew(Fields f, const InsertFn& insert);
void ingestAkas(Fields f, const InsertFn& insert);

// One dataset file: its name, the prefix of its errors, its insert
// statement and its ingest function.
struct DumpFile {
  std::string_view name;
  std::string_view errorPrefix;
  std::string_view insertSQL;
  IngestFn ingest;
};
extern const DumpFile kDumpFiles[7];

// The longest line accepted, without its line end.
inline constexpr size_t kMaxLine = 1 << 20;

// Splits decompressed text into lines ("\n" or "\r\n" ends one; a last
// line without an end counts too), skips the first line, splits every
// further line at each tab and hands the fields to row. A line longer
// than kMaxLine fails. After every 2,000,000th data line it logs the
// progress and fails with the context's error once that is done.
class LineReader {
 public:
  using RowFn = std::function<base::Error(Fields fields)>;
  LineReader(const base::Context& ctx, std::string_view file, RowFn row);

  base::Error Write(std::string_view text);
  // The end of the text: the last line, when it had no line end.
  base::Error Close();
  int64_t lines() const { return lines_; }

 private:
  base::Error line(std::string_view text);

  const base::Context& ctx_;
  std::string file_;
  RowFn row_;
  std::string pending_;  // the start of a line that has not ended yet
  std::vector<std::string_view> fields_;
  bool header_ = true;
  int64_t lines_ = 0;  // data lines so far
};

}  // namespace orvane::imdbds
