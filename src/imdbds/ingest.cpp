/*
 * Turns decompressed IMDb dumps into rows for an index. LineReader takes text in pieces of any
 * size, joins lines cut between pieces, and hands the fields of each data line to its row
 * callback. The ingest functions filter such fields and pass values to an insert callback, and
 * kDumpFiles pairs each of them with the SQL whose placeholders those values fill, so the two must
 * change together. Texts are passed on as views into the line or into local strings, so a receiver
 * that needs them later must copy them.
 */
#include "imdbds/ingest.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/log.h"
#include "imdbds/schema.h"
#include "textnorm/textnorm.h"

namespace orvane::imdbds {

namespace {

// A backslash and a capital N, the dumps' mark for a missing value.
constexpr std::string_view kUnknown = "\\N";
// A multiple of a million, so that the division in the progress message is exact: 4,000,000 lines
// print as 4M.
constexpr int64_t kProgressEvery = 2'000'000;

// The title kinds and credit categories the index keeps.
constexpr std::string_view kKeptKinds[] = {"movie",        "tvMovie", "tvSeries",
                                           "tvMiniSeries", "tvShort", "tvSpecial",
                                           "tvEpisode",    "short",   "video"};
constexpr std::string_view kKeptCategories[] = {
    "actor", "actress", "self", "director", "writer", "composer", "cinematographer", "producer"};

// The match is exact, including case.
template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// A decimal number (an integer, or a floating-point number for double)
// with an optional sign, the whole text.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars does not accept a leading "+", so it is skipped here: "+7" gives 7, while "+" alone
  // and "" fail below.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Requires the whole text to be used, so "7x" fails, as does a number too large for the type.
  return ec == std::errc() && ptr == last;
}

bool parseInt(std::string_view s, int64_t& out) { return parseNumber(s, out); }

int64_t intOrZero(std::string_view s) {
  int64_t v = 0;
  // Tests the result instead of returning v directly: "12x" leaves 12 in v although the parse
  // fails. Unknown, malformed and overflowing numbers therefore all become 0.
  return parseInt(s, v) ? v : 0;
}

std::string_view emptyIfUnknown(std::string_view s) {
  return s == kUnknown ? std::string_view() : s;
}

// The list and any temporaries in it last only for this call, which is why the insert callback
// must use the values before it returns.
void insertValues(const InsertFn& insert, std::initializer_list<Value> values) {
  insert(std::span<const Value>(values.begin(), values.size()));
}

// One credit per entry of a comma-separated list, the first six, with
// orderings base, base+1, ...
void crewCredits(const InsertFn& insert, std::string_view tconst, std::string_view list,
                 std::string_view category, int64_t base) {
  // For "nm1,nm2" with base 50 this gives nm1 the ordering 50 and nm2 51. Entries from the seventh
  // on are dropped.
  if (list == kUnknown) return;
  for (int64_t pos = 0; pos < 6; ++pos) {
    size_t comma = list.find(',');
    insertValues(insert, {Value::Text(tconst), Value::Text(list.substr(0, comma)),
                          Value::Text(category), Value::Int(base + pos)});
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

void ingestBasics(Fields f, const InsertFn& insert) {
  // The size test comes first because the later ones index into f. Column 4 is the dataset's
  // isAdult flag, and titles with "1" are left out.
  if (f.size() < 9 || !oneOf(f[1], kKeptKinds) || f[4] == "1") return;
  std::string norm = textnorm::Norm(f[2]);
  // Stays empty when the original title is unknown, equals the main title or normalizes to the
  // same text, so a filled norm_orig always differs from norm.
  std::string normOrig;
  if (f[3] != f[2] && f[3] != kUnknown) {
    normOrig = textnorm::Norm(f[3]);
    if (normOrig == norm) normOrig.clear();
  }
  insertValues(insert, {Value::Text(f[0]), Value::Text(f[1]), Value::Text(f[2]), Value::Text(norm),
                        Value::Text(normOrig), Value::Int(intOrZero(f[5])),
                        Value::Text(emptyIfUnknown(f[8]))});
}

// Both numbers must parse, so an episode with an unknown season or number gives no row, instead of
// a 0 that would look like a real season.
void ingestEpisodes(Fields f, const InsertFn& insert) {
  int64_t season = 0;
  int64_t episode = 0;
  if (f.size() < 4 || !parseInt(f[2], season) || !parseInt(f[3], episode)) return;
  insertValues(insert,
               {Value::Text(f[0]), Value::Text(f[1]), Value::Int(season), Value::Int(episode)});
}

void ingestRatings(Fields f, const InsertFn& insert) {
  double rating = 0;
  int64_t votes = 0;
  // "nan" and "inf" parse too, but are no rating.
  if (f.size() < 3 || !parseNumber(f[1], rating) || !std::isfinite(rating) ||
      !parseInt(f[2], votes)) {
    return;
  }
  insertValues(insert, {Value::Text(f[0]), Value::Real(rating), Value::Int(votes)});
}

// A person without a name is skipped, but unknown years are kept as 0 and unknown lists as "".
void ingestNames(Fields f, const InsertFn& insert) {
  if (f.size() < 6 || f[1].empty() || f[1] == kUnknown) return;
  insertValues(insert, {Value::Text(f[0]), Value::Text(f[1]), Value::Int(intOrZero(f[2])),
                        Value::Int(intOrZero(f[3])), Value::Text(emptyIfUnknown(f[4])),
                        Value::Text(emptyIfUnknown(f[5]))});
}

void ingestPrincipals(Fields f, const InsertFn& insert) {
  if (f.size() < 6 || !oneOf(f[3], kKeptCategories)) return;
  // The values follow the placeholders, not the columns: the person in f[2] comes before the
  // ordering in f[1]. Column 4 is not stored.
  insertValues(insert, {Value::Text(f[0]), Value::Text(f[2]), Value::Text(f[3]),
                        Value::Int(intOrZero(f[1])), Value::Text(emptyIfUnknown(f[5]))});
}

void ingestCrew(Fields f, const InsertFn& insert) {
  if (f.size() < 3) return;
  // With at most six credits per list, directors take 50 to 55 and writers 60 to 65, so the two
  // ranges of one title cannot meet.
  crewCredits(insert, f[0], f[1], "director", 50);
  crewCredits(insert, f[0], f[2], "writer", 60);
}

void ingestAkas(Fields f, const InsertFn& insert) {
  if (f.size() < 3 || f[2].empty() || f[2] == kUnknown) return;
  std::string norm = textnorm::Norm(f[2]);
  // Only the normalized form is stored, so a title that normalizes to nothing has nothing to
  // insert.
  if (norm.empty()) return;
  insertValues(insert, {Value::Text(f[0]), Value::Text(norm)});
}

// OR IGNORE skips a row that breaks a uniqueness rule, so the row inserted first stays. The crew
// statement writes '' for characters itself, which leaves four placeholders for the four values of
// crewCredits. The extern declaration in the header is what makes this const array visible to
// other sources.
const DumpFile kDumpFiles[7] = {
    {"title.basics.tsv.gz", "title.basics",
     "INSERT OR IGNORE INTO titles(tconst,type,title,norm,norm_orig,year,genres) "
     "VALUES(?,?,?,?,?,?,?)",
     ingestBasics},
    {"title.episode.tsv.gz", "title.episode",
     "INSERT OR IGNORE INTO episodes(tconst,parent,season,ep) VALUES(?,?,?,?)", ingestEpisodes},
    {"title.ratings.tsv.gz", "title.ratings",
     "INSERT OR IGNORE INTO ratings(tconst,rating,votes) VALUES(?,?,?)", ingestRatings},
    {"name.basics.tsv.gz", "name.basics",
     "INSERT OR IGNORE INTO people(nconst,name,birth,death,professions,known_for) "
     "VALUES(?,?,?,?,?,?)",
     ingestNames},
    {"title.principals.tsv.gz", "title.principals",
     "INSERT OR IGNORE INTO principals(tconst,nconst,category,ordering,characters) "
     "VALUES(?,?,?,?,?)",
     ingestPrincipals},
    {"title.crew.tsv.gz", "title.crew",
     "INSERT OR IGNORE INTO principals(tconst,nconst,category,ordering,characters) "
     "VALUES(?,?,?,?,'')",
     ingestCrew},
    {"title.akas.tsv.gz", "title.akas", kInsertAkaSQL, ingestAkas},
};

// Keeps a reference to the context, which must outlive the reader, but its own copy of the file
// name. The reserved room avoids early regrowth; longer lines still work.
LineReader::LineReader(const base::Context& ctx, std::string_view file, RowFn row)
    : ctx_(ctx), file_(file), row_(std::move(row)) {
  fields_.reserve(16);
}

// Handles every line that ends in this piece and keeps the rest for the next call. After an error
// the remaining text is not read, so the caller should stop there.
base::Error LineReader::Write(std::string_view text) {
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      // The line goes on in the next piece; a "\r" at its end may still
      // belong to a line end.
      if (pending_.size() + text.size() > kMaxLine + 1) {
        return base::errorf("line longer than {} bytes", kMaxLine);
      }
      pending_.append(text);
      return base::Error();
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    base::Error err;
    if (pending_.empty()) {
      // A line that lies wholly in this piece is split in place without a copy.
      err = line(text.substr(0, n));
    } else {
      if (pending_.size() + n > kMaxLine + 1) {
        return base::errorf("line longer than {} bytes", kMaxLine);
      }
      pending_.append(text.substr(0, n));
      err = line(pending_);
      // Cleared only after line() returns, because the fields given to the row callback point into
      // it.
      pending_.clear();
    }
    if (err) return err;
    text.remove_prefix(n + 1);
  }
  return base::Error();
}

base::Error LineReader::Close() {
  // Nothing is pending when the text ended with a line end, so no extra empty row appears.
  if (pending_.empty()) return base::Error();
  base::Error err = line(pending_);
  pending_.clear();
  return err;
}

base::Error LineReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Measured after the "\r" is gone, so a line of exactly kMaxLine bytes passes with either line
  // end. Lines that never went through pending_ have their length checked only here.
  if (text.size() > kMaxLine) return base::errorf("line longer than {} bytes", kMaxLine);
  // The header line is dropped without being counted in lines_.
  if (header_) {
    header_ = false;
    return base::Error();
  }
  // Clearing keeps the capacity, so the vector is reused from line to line.
  fields_.clear();
  for (;;) {
    const void* tab = text.empty() ? nullptr : std::memchr(text.data(), '\t', text.size());
    if (tab == nullptr) {
      // The rest after the last tab is always a field, even when empty: "a\t\tb" gives three
      // fields, "a\t" gives two and an empty line gives one.
      fields_.push_back(text);
      break;
    }
    size_t n = static_cast<size_t>(static_cast<const char*>(tab) - text.data());
    fields_.push_back(text.substr(0, n));
    text.remove_prefix(n + 1);
  }
  // A row that fails ends the reading at once and is not counted.
  if (base::Error err = row_(Fields(fields_))) return err;
  if (++lines_ % kProgressEvery == 0) {
    base::Logf("imdbds: {} — {}M rows…", file_, lines_ / 1'000'000);
    if (base::Error err = ctx_.Err()) return err;
  }
  return base::Error();
}

}  // namespace orvane::imdbds
