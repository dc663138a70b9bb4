/*
 * Writes whole sets with WriteSet, reads them back and compares every element with the record
 * Model gives for the same position. The suite's fixture does the slow part once: it writes a set
 * of each shape, decompresses and parses the files through DumpReader, and keeps the resulting
 * Elements in a static map that its tests only read. Those tests build their own Model, which must
 * have the fixture's counts and seed 11 or no record would match. The title test needs no files,
 * and the limits test writes a small set of its own.
 */
#include "discogs_refdata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/xml.h"

namespace orvane::bench::discogs {
namespace {

namespace fs = std::filesystem;

// Opened as binary because the bytes are hashed and decompressed as they are. A file that cannot
// be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// All the gzip members of a file, decompressed.
std::string gunzipFile(const std::string& path) {
  // Errors are non-fatal expectations, so a damaged file still returns the text decoded up to that
  // point.
  std::string text;
  base::GunzipReader reader([&](std::string_view piece) {
    text.append(piece);
    return base::Error();
  });
  EXPECT_FALSE(reader.Write(readAll(path))) << path;
  EXPECT_FALSE(reader.Close()) << path;
  return text;
}

// One element of a dump, as read back: the texts of the children and
// grandchildren that the model answers for, keyed by path ("title",
// "artists/artist/name"; repeated paths in order), and the attributes of
// the element and of its children.
struct Element {
  std::map<std::string, std::string> attrs;  // of the element itself
  // Texts, and attributes of children as "labels/label@name".
  std::map<std::string, std::vector<std::string>> texts;
  int labelsNested = 0;  // label elements inside a label

  // The first text at the path. An absent element and an empty one both answer "", which the tests
  // use for releases without a date or a master and for masters with an empty year.
  std::string text(const std::string& path) const {
    auto it = texts.find(path);
    return it == texts.end() || it->second.empty() ? "" : it->second.front();
  }
  std::vector<std::string> all(const std::string& path) const {
    auto it = texts.find(path);
    return it == texts.end() ? std::vector<std::string>{} : it->second;
  }
};

// Collects the root's child elements of one file.
class DumpReader : public base::XmlHandler {
 public:
  // The depth of path_ decides what a tag is: 1 is the root, 2 a new element, and anything deeper
  // a descendant of the newest element.
  void OnStart(std::string_view name, std::span<const base::XmlAttr> attrs) override {
    path_.emplace_back(name);
    // Drops what the parent held before this child, so an element with children keeps only the
    // text after its last child.
    text_.clear();
    if (path_.size() == 2) elements.emplace_back();
    if (path_.size() < 2) return;
    Element& e = elements.back();
    // Only inside the labels file is the element at depth 2 a label, so the label credits of a
    // release are not counted here.
    if (path_.size() > 2 && name == "label" && path_[1] == "label") ++e.labelsNested;
    const std::string at = relative();
    for (const base::XmlAttr& a : attrs) {
      // The relative path is empty for the element itself. A release's id goes to attrs under
      // "id", while the name of one of its labels goes to texts under "labels/label@name".
      if (at.empty()) {
        e.attrs[std::string(a.name)] = std::string(a.value);
      } else {
        e.texts[at + "@" + std::string(a.name)].emplace_back(a.value);
      }
    }
  }
  void OnEnd(std::string_view) override {
    // An entry is added even when the text is empty, so the length of all("tracklist/track") is
    // the number of tracks. The path must be read before the pop below removes this element's
    // name.
    if (path_.size() > 2) elements.back().texts[relative()].push_back(text_);
    text_.clear();
    path_.pop_back();
  }
  // Appending joins a text that arrives in several calls.
  void OnText(std::string_view text) override { text_ += text; }

  std::vector<Element> elements;

 private:
  // The path below the element: "artists/artist/name".
  std::string relative() const {
    // Starts at 2 to leave out the root and the element: releases, release, artists, artist, name
    // gives "artists/artist/name".
    std::string out;
    for (std::size_t i = 2; i < path_.size(); ++i) {
      if (!out.empty()) out += '/';
      out += path_[i];
    }
    return out;
  }
  // Names of the open elements, the root first.
  std::vector<std::string> path_;
  // Text seen since the last start or end tag.
  std::string text_;
};

class DiscogsRefdataTest : public ::testing::Test {
 protected:
  // In the order of Counts: releases, masters, artists, labels. The 200 masters stay below a
  // quarter of the releases (375), so Model's cap leaves them as they are.
  static constexpr Counts kCounts{1500, 200, 800, 300};

  // Writes a set of each shape and reads every file back once.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = new std::string(
        (fs::temp_directory_path() / ("discogs_refdata_test_" + std::to_string(::getpid())))
            .string());
    read_ = new std::map<std::string, std::vector<Element>>();
    for (Shape shape : {Shape::kReal, Shape::kLean}) {
      const std::string dir = shapeDir(shape);
      fs::create_directories(dir);
      WriteOptions opts;
      opts.threads = 3;
      // 1,500 releases make 9 chunks and 200 masters make 2, so the reader must carry on across
      // members and the three threads' chunks must land in order.
      opts.chunkElements = 170;  // several gzip members a file
      const Model model(kCounts, shape, 11);
      for (const FileOutcome& o : WriteSet(model, dir, opts)) ASSERT_FALSE(o.err) << o.file;
      // The key is the directory with the kind straight after it, as in ".../realartists"; read()
      // has to build it the same way.
      for (std::string_view kind : kKinds) (*read_)[dir + std::string(kind)] = parse(dir, kind);
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete read_;
  }

  static std::string shapeDir(Shape shape) {
    return *dir_ + (shape == Shape::kReal ? "/real" : "/lean");
  }

  static std::vector<Element> parse(const std::string& dir, std::string_view kind) {
    const std::string path = dir + "/" + FileName(kDefaultDate, kind);
    const std::string xml = gunzipFile(path);
    // Pins the exact start of the file: the declaration, one line feed, then a root named after
    // the kind.
    EXPECT_TRUE(
        xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(kind) + ">"));
    DumpReader reader;
    base::XmlParser parser;
    const base::Error err = parser.Parse(xml, reader);
    EXPECT_FALSE(err) << path << ": " << err.message();
    return reader.elements;
  }

  // The reference points into the suite's map and holds until TearDownTestSuite.
  static const std::vector<Element>& read(Shape shape, std::string_view kind) {
    return read_->at(shapeDir(shape) + std::string(kind));
  }

  static std::string* dir_;
  static std::map<std::string, std::vector<Element>>* read_;
};
std::string* DiscogsRefdataTest::dir_ = nullptr;
std::map<std::string, std::vector<Element>>* DiscogsRefdataTest::read_ = nullptr;

TEST_F(DiscogsRefdataTest, FilesAreGzipXMLWithTheCountsAndTheChecksumListNamesThem) {
  const Model model(kCounts, Shape::kReal, 11);
  for (Shape shape : {Shape::kReal, Shape::kLean}) {
    const std::string dir = shapeDir(shape);
    SCOPED_TRACE(dir);
    std::map<std::string, std::string> listed;
    std::istringstream list(readAll(dir + "/" + ChecksumFileName(kDefaultDate)));
    for (std::string line; std::getline(list, line);) {
      // A line is the hash, two spaces and the file name, split at the first pair of spaces.
      const auto gap = line.find("  ");
      ASSERT_NE(gap, std::string::npos) << line;
      listed[line.substr(gap + 2)] = line.substr(0, gap);
    }
    ASSERT_EQ(listed.size(), 4u);
    for (std::string_view kind : kKinds) {
      SCOPED_TRACE(std::string(kind));
      const std::string name = FileName(kDefaultDate, kind);
      ASSERT_TRUE(listed.contains(name));
      // The checksum covers the compressed file on disk, not the XML inside it.
      EXPECT_EQ(listed[name], base::HexLower(base::Sha256(readAll(dir + "/" + name))));
      EXPECT_EQ(static_cast<int64_t>(read(shape, kind).size()), model.count(kind));
    }
  }
}

TEST_F(DiscogsRefdataTest, ReleasesAreTheModelsRecordsInBothShapes) {
  // One model of the real shape is compared with both sets, which also shows that the records do
  // not depend on the shape.
  const Model model(kCounts, Shape::kReal, 11);
  int withMaster = 0, withoutLabel = 0, escaped = 0;
  for (Shape shape : {Shape::kReal, Shape::kLean}) {
    const auto& releases = read(shape, "releases");
    ASSERT_EQ(releases.size(), static_cast<std::size_t>(kCounts.releases));
    for (std::size_t i = 0; i < releases.size(); ++i) {
      const Element& e = releases[i];
      const Release want = model.release(static_cast<int64_t>(i));
      SCOPED_TRACE("release " + std::to_string(want.id));
      ASSERT_EQ(e.attrs.at("id"), std::to_string(want.id));
      ASSERT_EQ(e.text("title"), want.title);
      std::string artists;
      for (const std::string& n : e.all("artists/artist/name")) {
        // An artist without a name must leave no stray separator: "A", "" and "B" join to "A, B".
        if (n.empty()) continue;
        if (!artists.empty()) artists += ", ";
        artists += n;
      }
      EXPECT_EQ(artists, want.artistText());
      EXPECT_EQ(e.text("released"), want.released);
      if (want.year > 0) EXPECT_EQ(want.released.substr(0, 4), std::to_string(want.year));
      EXPECT_EQ(e.text("country"), want.country);
      EXPECT_EQ(static_cast<int64_t>(e.all("tracklist/track").size()), want.tracks);
      EXPECT_EQ(e.text("master_id"), want.masterID > 0 ? std::to_string(want.masterID) : "");
      const auto labelNames = e.all("labels/label@name");
      ASSERT_EQ(labelNames.size(), want.labels.size());
      // Only the first label is compared by content; the others are covered by the count above.
      if (!want.labels.empty()) {
        EXPECT_EQ(labelNames[0], want.labels[0].name);
        EXPECT_EQ(e.all("labels/label@catno")[0], want.labels[0].catno);
      }
      EXPECT_EQ(e.all("genres/genre"),
                std::vector<std::string>(want.genres.begin(), want.genres.end()));
      // Counted for one shape only, since the other repeats the same records and would double the
      // figures.
      if (shape == Shape::kReal) {
        if (want.masterID > 0) ++withMaster;
        if (want.labels.empty()) ++withoutLabel;
        if (want.artistText().find('&') != std::string::npos) ++escaped;
      }
    }
  }
  // These make sure the comparisons above met the cases that matter: over 500 of the 1,500
  // releases with a master, some without a label, and some artist names with an ampersand, which
  // has to survive escaping and parsing.
  EXPECT_GT(withMaster, kCounts.releases / 3);
  EXPECT_GT(withoutLabel, 0);
  EXPECT_GT(escaped, 0);
}

TEST(DiscogsRefdataTitles, SomeTitlesAreSharedByManyReleasesMostByFew) {
  const int64_t n = 20'000;
  // The scale is 20,000 / 18,000,000, about 0.0011. Scaling all counts together keeps the
  // proportion of masters to releases, on which title sharing depends.
  const Model model(CountsAt(static_cast<double>(n) / kReleasesAtScale1), Shape::kLean, 3);
  std::map<std::string, int> titles;
  for (int64_t i = 0; i < n; ++i) ++titles[model.release(i).title];
  int top = 0;
  for (const auto& [title, count] : titles) top = std::max(top, count);
  // At 0.2% of the releases, a title of 200,000 releases is shared by 400.
  EXPECT_GE(top, n / 500);
  // The releases of a master share its title; the other titles are their
  // own.
  EXPECT_GT(titles.size(), static_cast<std::size_t>(n / 2)) << top;
}

TEST_F(DiscogsRefdataTest, MastersArtistsAndLabelsAreTheModelsRecords) {
  const Model model(kCounts, Shape::kReal, 11);
  const auto& masters = read(Shape::kReal, "masters");
  for (std::size_t m = 0; m < masters.size(); ++m) {
    const Master want = model.master(static_cast<int64_t>(m));
    SCOPED_TRACE("master " + std::to_string(want.id));
    ASSERT_EQ(masters[m].attrs.at("id"), std::to_string(want.id));
    EXPECT_EQ(masters[m].text("title"), want.title);
    EXPECT_EQ(masters[m].text("year"), want.emptyYear ? "" : std::to_string(want.year));
    // The main release is a release of this master and names it.
    ASSERT_EQ(masters[m].text("main_release"), std::to_string(want.mainRelease));
    // mainRelease is an id and mainIndex a position, and ids have gaps: position 10 has id 13.
    // Going from the master to the release by position and back by masterID checks that both
    // directions agree.
    const Release main = model.release(want.mainIndex);
    EXPECT_TRUE(main.mainRelease);
    EXPECT_EQ(main.masterID, want.id);
  }
  int aliased = 0, profiles = 0;
  const auto& artists = read(Shape::kReal, "artists");
  for (std::size_t j = 0; j < artists.size(); ++j) {
    const Artist want = model.artist(static_cast<int64_t>(j));
    SCOPED_TRACE("artist " + std::to_string(want.id));
    // Artists and labels carry their id as a child element, whereas releases and masters have it
    // as an attribute.
    ASSERT_EQ(artists[j].text("id"), std::to_string(want.id));
    // Names nested in variations, aliases or members have longer paths, so they cannot be taken
    // for the artist's own name.
    EXPECT_EQ(artists[j].text("name"), want.name);
    // The cheaper way to a name must give the same answer as the full record.
    EXPECT_EQ(model.artistName(static_cast<int64_t>(j)), want.name);
    EXPECT_EQ(artists[j].text("realname"), want.realName);
    EXPECT_EQ(artists[j].text("profile"), want.profile);
    if (!artists[j].all("namevariations/name").empty()) ++aliased;
    if (want.profile.find("[a=") != std::string::npos) ++profiles;
  }
  EXPECT_GT(aliased, 0);
  EXPECT_GT(profiles, 0);
  int nested = 0;
  const auto& labels = read(Shape::kReal, "labels");
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const Label want = model.label(static_cast<int64_t>(k));
    SCOPED_TRACE("label " + std::to_string(want.id));
    ASSERT_EQ(labels[k].text("id"), std::to_string(want.id));
    EXPECT_EQ(labels[k].text("name"), want.name);
    EXPECT_EQ(labels[k].labelsNested, static_cast<int>(want.sublabels.size()));
    nested += labels[k].labelsNested;
  }
  EXPECT_GT(nested, 0);
}

TEST(DiscogsRefdataLimits, ALimitedKindHoldsItsFirstElementsAndTheStampSaysSo) {
  const std::string dir =
      (fs::temp_directory_path() / ("discogs_refdata_limits_" + std::to_string(::getpid())))
          .string();
  fs::create_directories(dir);
  const Model model({300, 40, 150, 40}, Shape::kReal, 5);
  WriteOptions opts;
  opts.date = "20250301";
  // Limits follow kKinds (artists, labels, masters, releases), not the order of Counts above. The
  // 0 asks for a file without elements, and the -1 for all 300 releases.
  opts.limits = {3, 0, 2, -1};
  const auto outcomes = WriteSet(model, dir, opts);
  const int64_t want[] = {3, 0, 2, 300};
  for (std::size_t k = 0; k < std::size(kKinds); ++k) {
    SCOPED_TRACE(std::string(kKinds[k]));
    ASSERT_FALSE(outcomes[k].err);
    EXPECT_EQ(outcomes[k].elements, want[k]);
    EXPECT_EQ(outcomes[k].file, FileName("20250301", kKinds[k]));
    const std::string xml = gunzipFile(dir + "/" + outcomes[k].file);
    DumpReader reader;
    base::XmlParser parser;
    // The labels file holds no element here but must still be well-formed XML.
    ASSERT_FALSE(parser.Parse(xml, reader));
    EXPECT_EQ(static_cast<int64_t>(reader.elements.size()), want[k]);
  }
  EXPECT_NE(SetStamp(model, opts), SetStamp(model, WriteOptions{}));
  // The name is spelled out instead of taken from ChecksumFileName, so a change of the naming
  // scheme fails here.
  EXPECT_TRUE(fs::exists(dir + "/discogs_20250301_CHECKSUM.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::bench::discogs
