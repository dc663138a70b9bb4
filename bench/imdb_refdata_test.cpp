/*
 * Writes one small set of all seven reference files, reads them back and checks them against the
 * rules of the format and the answers of the model that wrote them. The suite's setup makes the
 * model and the files once, and the fixture's tests only read them, so they can run in any order.
 * Each test loads a file through readFile, which unpacks it and splits it into header, rows and
 * fields. The header-only test stands apart, with a model and directory of its own.
 */
#include "imdb_refdata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/gzip.h"

namespace orvane::bench::imdb {
namespace {

namespace fs = std::filesystem;

// The header line is kept out of rows, but its line end counts in crlf too.
struct Lines {
  std::vector<std::vector<std::string>> rows;  // fields of every data line
  std::string header;
  int crlf = 0;
};

// Holds the whole unpacked text in memory. A file that does not unpack fails the test without
// ending it and comes back as empty Lines, so callers assert that rows are there before looping
// over them.
Lines readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto text = base::Gunzip(ss.str(), std::size_t{1} << 30);
  EXPECT_TRUE(text) << path;
  Lines out;
  if (!text) return out;
  std::size_t at = 0;
  bool first = true;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    // A last line without a newline runs to the end of the text; at then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    // Taken off before the split, or the last field would carry the carriage return and fail
    // comparisons.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      ++out.crlf;
    }
    if (first) {
      out.header = line;
      first = false;
      continue;
    }
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', from);
      // Without a further tab the count is npos, which takes the rest of the line. Empty fields
      // are kept: "a\t" gives "a" and "", and an empty line gives one empty field, so row[0]
      // exists in every row.
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    out.rows.push_back(std::move(fields));
  }
  return out;
}

// Skips the two-letter prefix, so tt0000012 gives 12; id must hold at least two characters.
int64_t number(const std::string& id) { return std::atoll(id.c_str() + 2); }

class RefdataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs going on at the same time out of each other's files.
    dir_ = new std::string(
        (fs::temp_directory_path() / ("imdb_refdata_test_" + std::to_string(::getpid()))).string());
    fs::create_directories(*dir_);
    model_ = new Model(0.002, 7);
    std::vector<std::string_view> files(std::begin(kFileNames), std::end(kFileNames));
    for (const auto& o : WriteFiles(*model_, *dir_, files)) ASSERT_FALSE(o.err) << o.file;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete model_;
  }
  static Lines file(std::string_view name) { return readFile(*dir_ + "/" + std::string(name)); }

  // Static because gtest makes a new fixture object for each test, while the files are written
  // once per suite.
  static std::string* dir_;
  static Model* model_;
};
std::string* RefdataTest::dir_ = nullptr;
Model* RefdataTest::model_ = nullptr;

TEST_F(RefdataTest, EveryFileHasItsHeaderAndRowsInIdentifierOrder) {
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"title.basics.tsv.gz", "tconst\ttitleType"},
      {"title.episode.tsv.gz", "tconst\tparentTconst\tseasonNumber\tepisodeNumber"},
      {"title.ratings.tsv.gz", "tconst\taverageRating\tnumVotes"},
      {"name.basics.tsv.gz", "nconst\tprimaryName"},
      {"title.principals.tsv.gz", "tconst\tordering\tnconst\tcategory\tjob\tcharacters"},
      {"title.crew.tsv.gz", "tconst\tdirectors\twriters"},
      {"title.akas.tsv.gz", "titleId\tordering\ttitle\tregion"}};
  // Fields per row, in the order of headers, whose texts may be only the start of the header line.
  const std::size_t widths[] = {9, 4, 3, 6, 6, 3, 8};
  int crlf = 0;
  for (std::size_t f = 0; f < std::size(headers); ++f) {
    SCOPED_TRACE(std::string(headers[f].first));
    const Lines l = file(headers[f].first);
    EXPECT_TRUE(l.header.starts_with(headers[f].second)) << l.header;
    ASSERT_FALSE(l.rows.empty());
    int64_t last = 0;
    for (const auto& row : l.rows) {
      ASSERT_EQ(row.size(), widths[f]) << row[0];
      // Equal neighbours are allowed, since rows can repeat and a title can have several rows.
      EXPECT_GE(number(row[0]), last) << row[0];
      EXPECT_GE(row[0].size(), 9u) << row[0];
      last = number(row[0]);
    }
    crlf += l.crlf;
  }
  EXPECT_GT(crlf, 0);
}

TEST_F(RefdataTest, EpisodeRowsAreWhatTheModelAnswers) {
  std::map<std::string, int64_t> index;
  for (int64_t i = 0; i < model_->titleCount(); ++i) index[Model::Tconst(i)] = i;
  const Lines episodes = file("title.episode.tsv.gz");
  ASSERT_FALSE(episodes.rows.empty());
  int numbered = 0;
  for (const auto& row : episodes.rows) {
    // Checked first because operator[] would add an unknown id as position 0 and compare the row
    // with the wrong title.
    ASSERT_TRUE(index.contains(row[0])) << row[0];
    const auto ep = model_->episodeOf(index[row[0]]);
    ASSERT_TRUE(ep) << row[0];
    EXPECT_EQ(row[1], ep->parentTconst);
    if (ep->season < 0) {
      EXPECT_EQ(row[2], "\\N");
      continue;
    }
    EXPECT_EQ(row[2], std::to_string(ep->season));
    EXPECT_EQ(row[3], std::to_string(ep->episode));
    // A parent of -1 lies outside the files and has no position to ask about, so numbered counts
    // just the episodes with a season and a known series.
    if (ep->parent >= 0) {
      EXPECT_TRUE(model_->isSeries(ep->parent)) << row[1];
      ++numbered;
    }
  }
  EXPECT_GT(numbered, 0);
  // The titles of the episodes are the model's too.
  for (const auto& row : file("title.basics.tsv.gz").rows) {
    const Title t = model_->title(index[row[0]]);
    ASSERT_EQ(row[2], t.primary) << row[0];
    EXPECT_EQ(row[1], t.kind);
    EXPECT_EQ(row[5], t.year > 0 ? std::to_string(t.year) : "\\N");
  }
}

TEST_F(RefdataTest, FilesHoldTheCasesAnIngestMustHandle) {
  const Lines basics = file("title.basics.tsv.gz");
  int adult = 0, unkept = 0, nonLatin = 0;
  for (std::size_t i = 0; i < basics.rows.size(); ++i) {
    const auto& r = basics.rows[i];
    if (r[4] == "1") ++adult;
    if (r[1] == "videoGame") ++unkept;
    // The cast matters where char is signed, as a lead byte would compare as negative. An accented
    // Latin letter such as é starts with 0xC3 and is not counted.
    if (static_cast<unsigned char>(r[2][0]) >= 0xE0) ++nonLatin;  // a 3-byte UTF-8 lead
  }
  EXPECT_GT(adult, 0);
  EXPECT_GT(unkept, 0);
  EXPECT_GT(nonLatin, 0);
  int manyDirectors = 0;
  for (const auto& r : file("title.crew.tsv.gz").rows) {
    // Seven commas separate eight directors.
    if (std::count(r[1].begin(), r[1].end(), ',') >= 7) ++manyDirectors;
  }
  EXPECT_GT(manyDirectors, 0);
  // A person listed twice under one category of one title.
  const Lines principals = file("title.principals.tsv.gz");
  int sameKey = 0;
  for (std::size_t i = 1; i < principals.rows.size(); ++i) {
    const auto& a = principals.rows[i - 1];
    const auto& b = principals.rows[i];
    // Compares title, person and category of neighbouring rows; ordering is left out, as it may
    // differ between the two.
    if (a[0] == b[0] && a[2] == b[2] && a[3] == b[3]) ++sameKey;
  }
  EXPECT_GT(sameKey, 0);
}

TEST(RefdataHeaderOnly, WritesTheHeaderLineAlone) {
  const std::string dir =
      (fs::temp_directory_path() / ("imdb_refdata_header_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  const Model model(0.001, 3);
  auto got = model.Write("title.akas.tsv.gz", dir, Model::kHeaderOnly);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
  const Lines l = readFile(dir + "/title.akas.tsv.gz");
  // An unreadable file would also have no rows, so this shows that the header was really written.
  EXPECT_TRUE(l.header.starts_with("titleId\t"));
  EXPECT_TRUE(l.rows.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::bench::imdb
