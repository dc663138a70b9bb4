/*
 * Checks two steps of reading the IMDb dump: the functions that turn one tab-separated line into
 * index rows, and the LineReader that cuts incoming bytes into lines and fields. The row test
 * splits its lines itself and calls the function under test directly, so it does not depend on the
 * reader. The LineReader tests pass plain text to Write and look at what the callback receives.
 * Expected rows are written as text with "|" between the values, so one table can hold strings and
 * numbers alike.
 */
#include "imdbds/ingest.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace orvane::imdbds {
namespace {

// The rows a function gives for one line, each as its values joined by
// "|" (numbers in decimal).
std::vector<std::string> rowsOf(IngestFn fn, std::string_view line) {
  // The fields are views into line, so its text must stay in place until fn returns. An empty line
  // gives one empty field, and a line ending in a tab gives an empty last field, which still
  // counts towards the number of fields.
  std::vector<std::string_view> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    // For the last field the length is npos, which substr cuts to the rest of the line.
    fields.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  std::vector<std::string> rows;
  fn(Fields(fields), [&](std::span<const Value> values) {
    std::string row;
    for (const Value& v : values) {
      // The bar goes in once the row has text. An empty value further on therefore shows as two
      // bars in a row, as in "tt4|short|X|x||0|Short", where the original-title key is empty.
      if (!row.empty()) row += '|';
      switch (v.kind) {
        case Value::Kind::Text:
          row += v.text;
          break;
        case Value::Kind::Int:
          row += std::to_string(v.i);
          break;
        case Value::Kind::Real:
          // fmt writes the shortest text that reads back as the same number, so 7.5 stays "7.5";
          // std::to_string would give "7.500000".
          row += fmt::format("{}", v.d);
          break;
      }
    }
    rows.push_back(row);
  });
  return rows;
}

// One line and the rows it must give. An empty want means that the line is dropped without a row.
struct Case {
  std::string name;
  IngestFn fn;
  std::string line;  // fields separated by tabs
  std::vector<std::string> want;
};

// What an unreadable value does depends on its column. A bad year becomes 0 and the title stays,
// while a bad season, rating or vote count drops the line. Crew rows get their ordering from a
// base plus the position in the list: directors count from 50 and writers from 60. With eight
// directors the first six take 50 to 55, nm7 and nm8 are left out, and the writer still gets 60.
TEST(Ingest, LinesToRows) {
  // "\\N" is the dump's mark for an unknown value, written here with the backslash escaped. It is
  // not the same as an empty field, so the tables try both where it matters, as for a person's
  // name.
  std::vector<Case> cases = {
      // Titles.
      {"a film",
       ingestBasics,
       "tt0000001\tmovie\tThe Matrix\tThe Matrix\t0\t1999\t\\N\t136\tAction,Sci-Fi",
       {"tt0000001|movie|The Matrix|the matrix||1999|Action,Sci-Fi"}},
      {"original title of another key",
       ingestBasics,
       "tt2\tmovie\tSpirited Away\tSen to Chihiro no Kamikakushi\t0\t2001\t\\N\t125\tAnimation",
       {"tt2|movie|Spirited Away|spirited away|sen to chihiro no kamikakushi|2001|Animation"}},
      {"original title differing in case and accents only",
       ingestBasics,
       "tt3\ttvSeries\tAmelie!\tAMÉLIE\t0\t2001\t2003\t\\N\t\\N",
       {"tt3|tvSeries|Amelie!|amelie||2001|"}},
      {"original title unknown",
       ingestBasics,
       "tt4\tshort\tX\t\\N\t0\t\\N\t\\N\t5\tShort",
       {"tt4|short|X|x||0|Short"}},
      {"year not a number",
       ingestBasics,
       "tt5\tvideo\tV\tV\t0\t19x9\t\\N\t5\t",
       {"tt5|video|V|v||0|"}},
      {"a kind not kept", ingestBasics, "tt6\tvideoGame\tG\tG\t0\t2000\t\\N\t\\N\tAction", {}},
      {"an adult title", ingestBasics, "tt7\tmovie\tA\tA\t1\t2000\t\\N\t90\tAdult", {}},
      {"too few fields", ingestBasics, "tt8\tmovie\tA\tA\t0\t2000\t\\N\t90", {}},
      // Episodes.
      {"an episode", ingestEpisodes, "tt10\ttt9\t2\t-3", {"tt10|tt9|2|-3"}},
      {"season unknown", ingestEpisodes, "tt10\ttt9\t\\N\t3", {}},
      {"episode not a number", ingestEpisodes, "tt10\ttt9\t1\tthree", {}},
      {"episode too few fields", ingestEpisodes, "tt10\ttt9\t1", {}},
      // Ratings.
      {"a rating", ingestRatings, "tt1\t7.5\t+120", {"tt1|7.5|120"}},
      {"rating unreadable", ingestRatings, "tt1\t7,5\t120", {}},
      {"votes unreadable", ingestRatings, "tt1\t7.5\t", {}},
      {"rating not a number", ingestRatings, "tt1\tnan\t120", {}},
      {"rating infinite", ingestRatings, "tt1\tinf\t120", {}},
      {"rating infinite by its size", ingestRatings, "tt1\t1e999\t120", {}},
      // People.
      {"a person",
       ingestNames,
       "nm1\tFred Astaire\t1899\t1987\tactor,dancer\ttt1,tt2",
       {"nm1|Fred Astaire|1899|1987|actor,dancer|tt1,tt2"}},
      {"birth unknown", ingestNames, "nm2\tX\t\\N\t\\N\t\\N\t\\N", {"nm2|X|0|0||"}},
      {"name unknown", ingestNames, "nm3\t\\N\t1900\t\\N\tactor\t\\N", {}},
      {"name empty", ingestNames, "nm3\t\t1900\t\\N\tactor\t\\N", {}},
      // Principal credits.
      {"a cast credit",
       ingestPrincipals,
       "tt1\t3\tnm1\tactor\t\\N\t[\"Neo\"]",
       {"tt1|nm1|actor|3|[\"Neo\"]"}},
      {"characters unknown, ordering unreadable",
       ingestPrincipals,
       "tt1\tfirst\tnm2\tproducer\tproducer\t\\N",
       {"tt1|nm2|producer|0|"}},
      {"a category not kept", ingestPrincipals, "tt1\t4\tnm3\tarchive_footage\t\\N\t\\N", {}},
      // Crew.
      {"eight directors, the first six kept",
       ingestCrew,
       "tt1\tnm1,nm2,nm3,nm4,nm5,nm6,nm7,nm8\tnm9",
       {"tt1|nm1|director|50", "tt1|nm2|director|51", "tt1|nm3|director|52", "tt1|nm4|director|53",
        "tt1|nm5|director|54", "tt1|nm6|director|55", "tt1|nm9|writer|60"}},
      {"directors unknown",
       ingestCrew,
       "tt1\t\\N\tnm1,nm2",
       {"tt1|nm1|writer|60", "tt1|nm2|writer|61"}},
      {"nobody known", ingestCrew, "tt1\t\\N\t\\N", {}},
      // Alternative titles.
      {"an alternative title",
       ingestAkas,
       "tt1\t1\tDie Matrix!\tDE\t\\N\t\\N\t\\N\t0",
       {"tt1|die matrix"}},
      {"alternative title unknown", ingestAkas, "tt1\t2\t\\N\tDE", {}},
      {"alternative title of another script", ingestAkas, "tt1\t3\tМатрица\tRU", {}},
  };
  for (const auto& c : cases) {
    // The functions share this one loop, so the case name is what tells a failure apart. EXPECT
    // lets the remaining cases run.
    EXPECT_EQ(rowsOf(c.fn, c.line), c.want) << c.name;
  }
}

// Feeds text to a LineReader in pieces of `chunk` bytes; the lines it
// gave, fields joined by "|", and its error.
struct Read {
  // The data lines in order, without the header, up to the point where an error stopped the
  // reader.
  std::vector<std::string> lines;
  std::string err;
};
Read readLines(std::string_view text, size_t chunk) {
  Read out;
  auto ctx = base::Context::Background();
  LineReader r(ctx, "f.tsv.gz", [&](Fields fields) {
    std::string line;
    // The bar depends on the position here, not on the text so far, so a line of two tabs gives
    // "||": three empty fields.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += '|';
      line += fields[i];
    }
    out.lines.push_back(line);
    return base::Error();
  });
  base::Error err;
  // substr shortens the last piece to what is left. The loop ends at the first error, and an empty
  // text makes no Write call at all.
  for (size_t at = 0; at < text.size() && !err; at += chunk) err = r.Write(text.substr(at, chunk));
  // A last line without a line end can be known as complete only at Close, so the "1\n2" case
  // needs this call to give "2".
  if (!err) err = r.Close();
  out.err = err.message();
  return out;
}

TEST(LineReader, SplitsLinesAndFields) {
  // Exactly as long as a line may be. The case that ends it with CRLF must pass, which shows that
  // the CR does not count towards the limit; one more "x" must fail.
  const std::string longest(kMaxLine, 'x');
  struct LineCase {
    std::string name;
    std::string text;
    std::vector<std::string> want;
    std::string err;
  };
  std::vector<LineCase> cases = {
      {"header skipped", "a\tb\n1\t2\n3\t4\n", {"1|2", "3|4"}, ""},
      {"the first line skipped whatever it holds", "tt1\tmovie\ntt2\tshort\n", {"tt2|short"}, ""},
      {"CRLF line ends", "h\r\n1\t2\r\n\r\n3\r\n", {"1|2", "", "3"}, ""},
      {"a lone CR stays in the line", "h\n1\r2\n", {"1\r2"}, ""},
      {"last line without an end", "h\n1\n2", {"1", "2"}, ""},
      {"empty fields", "h\n\t\t\n", {"||"}, ""},
      {"header only", "h\n", {}, ""},
      {"nothing", "", {}, ""},
      {"the longest line", "h\n" + longest + "\r\n", {longest}, ""},
      {"a line one byte too long",
       "h\n1\n" + longest + "x\n2\n",
       {"1"},
       "line longer than 1048576 bytes"},
      {"a last line too long", "h\n" + longest + "x", {}, "line longer than 1048576 bytes"},
      {"a header too long", longest + "xx\n1\n", {}, "line longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte put a boundary between CR and LF and inside each field. The last size is
    // larger than the text, so everything arrives in one Write, and it is not zero even for the
    // empty text.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 16, c.text.size() + 1}) {
      // The texts built from longest would need over a million Write calls at one byte each; the
      // larger pieces still cover them.
      if (chunk == 1 && c.text.size() > 4096) continue;
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(chunk));
      Read got = readLines(c.text, chunk);
      EXPECT_EQ(got.err, c.err);
      if (c.want.size() == 1 && c.want[0] == longest) {
        ASSERT_EQ(got.lines.size(), 1u);
        // Compared as a bool so that a failure does not print two strings of a megabyte.
        EXPECT_TRUE(got.lines[0] == longest);
      } else {
        EXPECT_EQ(got.lines, c.want);
      }
    }
  }
}

// An error from the row callback comes back from Write itself, and the rest of the same piece is
// not read: "h" is the header, "1" is handed over and fails, and "2" and "3" never reach the
// callback.
TEST(LineReader, RowErrorStops) {
  auto ctx = base::Context::Background();
  const base::Error stop = base::Error::New("stop");
  int rows = 0;
  LineReader r(ctx, "f", [&](Fields) {
    ++rows;
    return stop;
  });
  EXPECT_EQ(r.Write("h\n1\n2\n3\n"), stop);
  EXPECT_EQ(rows, 1);
}

// The context is looked at together with the progress message, not at each line. A run cancelled
// before its first byte therefore still delivers 2,000,000 rows and logs once before it stops. The
// full run logs at 2M and 4M, and the last 100,000 rows add no message.
TEST(LineReader, ProgressEveryTwoMillionLines) {
  std::vector<std::string> logged;
  base::SetLogSinkForTest([&](std::string_view line) { logged.emplace_back(line); });
  // About 8 MB of text, built once and used by both cases. The header is not part of the 4,100,000
  // rows.
  const std::string lines = [] {
    std::string s = "header\n";
    for (int i = 0; i < 4'100'000; ++i) s += "x\n";
    return s;
  }();
  struct Case {
    std::string name;
    bool cancelled;
    int64_t wantRows;
    size_t wantLogs;
  };
  std::vector<Case> cases = {{"running", false, 4'100'000, 2}, {"cancelled", true, 2'000'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    auto run = base::WithCancel(base::Context::Background());
    if (c.cancelled) run.cancel();
    int64_t rows = 0;
    LineReader r(run.ctx, "title.akas.tsv.gz", [&](Fields) {
      ++rows;
      return base::Error();
    });
    base::Error err = r.Write(lines);
    if (!err) err = r.Close();
    EXPECT_EQ(base::Is(err, base::kErrCanceled), c.cancelled) << err.message();
    EXPECT_EQ(rows, c.wantRows);
    // ASSERT, because the next line reads logged[0].
    ASSERT_EQ(logged.size(), c.wantLogs);
    // Searches within the message, so text that the logger puts around it does not matter.
    EXPECT_NE(logged[0].find("imdbds: title.akas.tsv.gz — 2M rows…"), std::string::npos);
    if (c.wantLogs > 1) {
      EXPECT_NE(logged[1].find("imdbds: title.akas.tsv.gz — 4M rows…"), std::string::npos);
    }
  }
  // The sink refers to logged, which ends with this test.
  base::SetLogSinkForTest(nullptr);
}

}  // namespace
}  // namespace orvane::imdbds
