/*
 * Checks how the text of an ignore file becomes rules and how those rules judge paths, working
 * from the smallest part outwards. Single patterns are compiled and matched against one name
 * first; then whole contents go through ExtendMediaIgnore, and the resulting set is asked about
 * paths given as components plus a folder flag. The last part fetches the same kind of content
 * through a storage provider or a directory view. Both fakes there keep their state in FakeFiles,
 * which logs the names opened and counts closes, so a refusal before opening can be told from one
 * after it.
 */
#include "core/media_ignore.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

using Path = std::vector<std::string>;

// Rules read from content placed in the walk's root folder.
MediaIgnoreRules rootRules(std::string_view content) {
  // The empty folder path makes candidates relative to the root. The wholeFolder flag is dropped
  // here, so the content needs at least one usable pattern: with only a comment in it, the result
  // would be an empty set that matches nothing.
  return ExtendMediaIgnore(MediaIgnoreRules(), content, {}).rules;
}

// A pattern has to cover the whole name, which is why `*.mkv` refuses "film.mkv.part".
TEST(WildcardPatternTest, Matches) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  };
  // Backslashes are doubled for C++, so "[\\]]" is the pattern `[\]]`, a class holding just the
  // closing bracket. A negated class still consumes one character, so `[^a-c]` fails on an empty
  // name. Outside a class, `]` and `-` are plain characters.
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "anything.mkv", true},
      {"*.mkv", "film.mkv", true},
      {"*.mkv", "film.mkv.part", false},
      {"*.MKV", "film.mkv", false},  // case matters
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyybzc", true},
      {"a*b*c", "axxbyyb", false},
      {"*x*", "x", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a-c]", "", false},
      {"[z-a]", "m", false},  // a reversed range matches nothing
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[é-ü]", "ö", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"\\[abc]", "[abc]", true},
      {"a]b", "a]b", true},
      {"-", "-", true},
      {"extras", "extras", true},
      {"extras", "Extras", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    auto p = WildcardPattern::Compile(c.pattern);
    // The result holds a pattern only on success, so the test has to stop here before p is
    // dereferenced.
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->Match(c.name), c.want);
  }
}

TEST(WildcardPatternTest, MalformedPatterns) {
  // The rows cover classes left open, empty classes, ranges lacking one end, and a backslash with
  // nothing after it. A bare `-` at the edge of a class counts as half a range, so a literal one
  // must be escaped. In `ok*[` the fault comes after a star, which shows that the whole pattern is
  // checked when compiled and not when a match first reaches that point.
  const std::vector<std::string> bad = {
      "[abc", "[", "[^", "[]", "[^]", "[a-", "[a-]", "[-a]", "x\\", "[\\", "[a\\", "ok*[",
  };
  for (const std::string& pattern : bad) {
    SCOPED_TRACE(pattern);
    auto p = WildcardPattern::Compile(pattern);
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(base::Is(p.error(), kErrBadWildcardPattern));
  }
}

// The folder flag describes the last component only; those before it are folders by position. That
// is why `extras/` hides {"extras", "a.mkv"} with the flag false, yet leaves a plain file named
// "extras" alone.
TEST(MediaIgnoreTest, PatternSyntax) {
  struct Case {
    std::string content;
    Path candidate;
    bool isDir;
    bool want;
  };
  const std::vector<Case> cases = {
      // Floating patterns match any component below the folder.
      {"*.nfo", {"x.nfo"}, false, true},
      {"*.nfo", {"sub", "deep", "y.nfo"}, false, true},
      {"*.nfo", {"x.nfo.bak"}, false, false},
      {"*.MKV", {"film.mkv"}, false, false},
      // A folder above the entry matching hides the entry too.
      {"extras", {"Film", "extras", "a.mkv"}, false, true},
      // Directory-only: folders of that name at any depth, not files.
      {"extras/", {"extras"}, true, true},
      {"extras/", {"a", "b", "extras"}, true, true},
      {"extras/", {"extras"}, false, false},
      {"extras/", {"extras", "a.mkv"}, false, true},
      // Anchored: only the entry directly in the folder, file or folder.
      {"/extras", {"extras"}, false, true},
      {"/extras", {"extras"}, true, true},
      {"/extras", {"Film", "extras"}, true, false},
      {"/extras/", {"extras"}, false, false},
      // More than one component anchors the pattern.
      {"Film/extras", {"Film", "extras"}, true, true},
      {"Film/extras", {"x", "Film", "extras"}, true, false},
      {"Film/extras", {"Film", "extras", "a.mkv"}, false, false},
      {"Film/*.srt", {"Film", "en.srt"}, false, true},
      // `**` components.
      {"a/**/b", {"a", "b"}, false, true},
      {"a/**/b", {"a", "x", "b"}, false, true},
      {"a/**/b", {"a", "x", "y", "b"}, false, true},
      {"a/**/b", {"a", "x", "y"}, false, false},
      {"a/**", {"a"}, true, false},
      {"a/**", {"a", "x"}, false, true},
      {"a/**", {"a", "x", "y"}, false, true},
      {"**/b", {"b"}, false, true},
      {"**/b", {"x", "y", "b"}, false, true},
      {"**/b", {"x", "b", "c"}, false, false},
      {"**/b/", {"x", "b"}, false, false},
      {"a/**/**/b", {"a", "b"}, false, true},
      {"a**b", {"aXYb"}, false, true},  // `**` inside a component is two stars
      // Comments, escapes and white space.
      {"# film.mkv\nx", {"# film.mkv"}, false, false},
      {"\\#film.mkv", {"#film.mkv"}, false, true},
      {"\\!film.mkv", {"!film.mkv"}, false, true},
      {"film.mkv   ", {"film.mkv"}, false, true},
      {"film\\ ", {"film "}, false, true},
      {"film\\ ", {"film"}, false, false},
      {"film.mkv\t", {"film.mkv\t"}, false, true},  // tabs are not trimmed
      {"  film.mkv", {"  film.mkv"}, false, true},  // leading white space is kept
      {"  film.mkv", {"film.mkv"}, false, false},
      {"film.mkv\r\n", {"film.mkv"}, false, true},
      // Skipped lines leave the others in force.
      {"a//b\n[abc\n*.nfo", {"x.nfo"}, false, true},
      {"a//b\n[abc\n*.nfo", {"a", "b"}, false, false},
      {"[abc\n*.nfo", {"[abc"}, false, false},
      // Literal characters match byte for byte, wildcards character by
      // character, even where a name is not UTF-8.
      {"\xC3*", {"\xC3\xA9"}, false, true},
      {"*\xA9", {"\xC3\xA9"}, false, false},
      {"?", {"\xC3\xA9"}, false, true},
      {"?", {"\xC3"}, false, true},
      {"a?", {"a\xC3"}, false, true},
      // Literal ends and insides of wildcard patterns.
      {"a*b", {"ab"}, false, true},
      {"a*b", {"axyb"}, false, true},
      {"a*a", {"a"}, false, false},
      {"*ab*", {"xaby"}, false, true},
      {"*ab*", {"xa"}, false, false},
      {"*.e1", {"x.e12"}, false, false},
      {"a*/x?z", {"ab", "xyz"}, false, true},
      {"a*/x?z", {"ab", "xz"}, false, false},
      {"**/x?z/**", {"q", "xyz", "r"}, false, true},
      {"**/x?z/**", {"q", "xyz"}, true, false},
  };
  for (const Case& c : cases) {
    std::string trace = c.content + " ~";
    for (const auto& part : c.candidate) trace += " /" + part;
    SCOPED_TRACE(trace + (c.isDir ? " (dir)" : ""));
    // Each row extends a fresh empty set, so no row can influence another.
    auto ext = ExtendMediaIgnore(MediaIgnoreRules(), c.content, {});
    // A set flag would mean that no line gave a pattern. Rows expecting no match would then pass
    // without testing anything.
    ASSERT_FALSE(ext.wholeFolder);
    EXPECT_EQ(ext.rules.Match(c.candidate, c.isDir), c.want);
  }
}

// The last line that matches a path decides, whether it hides or restores.
TEST(MediaIgnoreTest, LaterLinesOverrideEarlierOnes) {
  // "keep.mkv" matches both lines and the later negation wins. "other.mkv" matches only the first
  // line, and "other.mp4" matches neither, so it stays visible by default.
  auto keep = rootRules("*.mkv\n!keep.mkv\n");
  EXPECT_FALSE(keep.Match({"keep.mkv"}, false));
  EXPECT_FALSE(keep.Match({"sub", "keep.mkv"}, false));
  EXPECT_TRUE(keep.Match({"other.mkv"}, false));
  EXPECT_FALSE(keep.Match({"other.mp4"}, false));

  // With the order swapped, the star line comes last and the negation has no effect.
  auto hideAll = rootRules("!keep.mkv\n*.mkv\n");
  EXPECT_TRUE(hideAll.Match({"keep.mkv"}, false));
  EXPECT_TRUE(hideAll.Match({"other.mkv"}, false));

  // A repeated line decides where it last stands.
  EXPECT_TRUE(rootRules("*.mkv\n!*.mkv\n*.mkv\n").Match({"a.mkv"}, false));
  // Repeated lines must not be folded into their first position. Doing so would reduce the
  // three-line case above to `*.mkv`, `!*.mkv` and show a file that should be hidden; here a
  // fourth line puts the negation last again.
  EXPECT_FALSE(rootRules("*.mkv\n!*.mkv\n*.mkv\n!*.mkv\n").Match({"a.mkv"}, false));
  EXPECT_FALSE(rootRules("keep.mkv\n!keep.mkv\n").Match({"keep.mkv"}, false));
  EXPECT_TRUE(rootRules("!keep.mkv\nkeep.mkv\n").Match({"keep.mkv"}, false));
  // A directory-only line does not shadow the same line for files.
  auto kinds = rootRules("extras\n!extras/\n");
  // A folder matches both lines, so the later negation restores it. A file matches only the first,
  // since `!extras/` applies to folders, and stays hidden.
  EXPECT_FALSE(kinds.Match({"extras"}, true));
  EXPECT_TRUE(kinds.Match({"extras"}, false));
}

TEST(MediaIgnoreTest, AFileOfManyPatterns) {
  // 10,000 lines of several shapes; every entry walked is tested against
  // all of them.
  constexpr int kEach = 2000;
  std::string content;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    // Each round adds five lines: an exact name, a suffix, an anchored path, an inner part and a
    // class followed by a star. The second x in the fourth shape closes off the number, so the
    // line for 31 cannot match "qx314xq".
    content +=
        "file" + n + ".mkv\n*.e" + n + "\ndir" + n + "/*.mkv\n*x" + n + "x*\n[Ss]ample" + n + "*\n";
  }
  // It has to come after the loop, because it only restores the file if it follows the `file7.mkv`
  // line.
  content += "!file7.mkv\n";
  auto rules = ExtendMediaIgnore(MediaIgnoreRules(), content, {"Films"}).rules;
  // 5 x 2000 + 1 = 10001, so the count shows that no line was dropped or merged.
  ASSERT_EQ(rules.size(), 5u * kEach + 1);

  struct Case {
    Path candidate;
    bool isDir;
    bool want;
  };
  // Numbers run from 0 to 1999, so "file2000.mkv" lies just past the last pattern. "a.e1321x"
  // fails because a suffix must end the name, and "x314" lacks the closing x. "SAMPLE42" fails
  // because the class gives both cases for the first letter only.
  const std::vector<Case> cases = {
      {{"Films", "file1999.mkv"}, false, true},
      {{"Films", "deep", "file12.mkv"}, false, true},
      {{"Films", "file7.mkv"}, false, false},  // the last line brings it back
      {{"Films", "file2000.mkv"}, false, false},
      {{"Films", "a.e1321"}, false, true},
      {{"Films", "a.e1321x"}, false, false},
      {{"Films", "dir99", "cut.mkv"}, false, true},
      {{"Films", "sub", "dir99", "cut.mkv"}, false, false},  // anchored to Films
      {{"Films", "qx314xq"}, true, true},
      {{"Films", "x314"}, false, false},
      {{"Films", "sample42 (extended).mkv"}, false, true},
      {{"Films", "Sample42"}, true, true},
      {{"Films", "SAMPLE42"}, true, false},
      {{"Series", "file1.mkv"}, false, false},  // outside the file's folder
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& part : c.candidate) trace += "/" + part;
    SCOPED_TRACE(trace);
    EXPECT_EQ(rules.Match(c.candidate, c.isDir), c.want);
  }

  // These 4000 lookups all miss, so none can be settled by finding a match. Trying the patterns
  // one by one would take about 40 million checks, which makes this the heavy part of the test.
  int ignored = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    // The bool adds 0 or 1, so the sum counts wrongly hidden entries.
    ignored += rules.Match({"Films", "Some Film " + n, "Some.Film.part" + n + ".mkv"}, false);
    ignored += rules.Match({"Films", "Some Film " + n}, true);
  }
  EXPECT_EQ(ignored, 0);
}

TEST(MediaIgnoreTest, PatternsApplyStrictlyBelowTheirFolder) {
  // The last argument is the folder holding the ignore file. Its components must lead the
  // candidate, and the patterns then judge only what remains: {"A", "sub", "y.nfo"} is tested as
  // sub/y.nfo, and {"A"} leaves nothing to test.
  auto rules = ExtendMediaIgnore(MediaIgnoreRules(), "*.nfo", {"A"}).rules;
  EXPECT_TRUE(rules.Match({"A", "x.nfo"}, false));
  EXPECT_TRUE(rules.Match({"A", "sub", "y.nfo"}, false));
  EXPECT_FALSE(rules.Match({"B", "x.nfo"}, false));
  EXPECT_FALSE(rules.Match({"a", "x.nfo"}, false));  // domains compare exactly
  EXPECT_FALSE(rules.Match({"A"}, true));            // not the folder itself

  // A pattern anchored in A/B is relative to A/B.
  auto anchored = ExtendMediaIgnore(MediaIgnoreRules(), "/extras", {"A", "B"}).rules;
  // Taking away A/B leaves `extras`, which the anchored pattern accepts. In the last check
  // C/extras remains, one component too many, and A/extras does not lie under A/B at all.
  EXPECT_TRUE(anchored.Match({"A", "B", "extras"}, true));
  EXPECT_FALSE(anchored.Match({"A", "extras"}, true));
  EXPECT_FALSE(anchored.Match({"A", "B", "C", "extras"}, true));
}

TEST(MediaIgnoreTest, SubFolderRulesOverrideParentsAndLeaveThemUnchanged) {
  auto parent = rootRules("*.mkv");
  // The new set holds the parent's rule followed by the child's, 1 + 1 = 2. Because the child's
  // lines come later, its negation outranks the parent's `*.mkv`, but only for paths under Films.
  auto child = ExtendMediaIgnore(parent, "!keep.mkv", {"Films"});
  ASSERT_FALSE(child.wholeFolder);
  // Extending must not alter its input, so a caller can use one parent set for several sibling
  // folders.
  EXPECT_EQ(parent.size(), 1u);
  EXPECT_EQ(child.rules.size(), 2u);

  EXPECT_FALSE(child.rules.Match({"Films", "keep.mkv"}, false));
  EXPECT_FALSE(child.rules.Match({"Films", "sub", "keep.mkv"}, false));
  EXPECT_TRUE(child.rules.Match({"Films", "other.mkv"}, false));
  // Outside the sub-folder the parent's rule still decides.
  EXPECT_TRUE(child.rules.Match({"Series", "keep.mkv"}, false));
  // The parent set never sees the child's patterns.
  EXPECT_TRUE(parent.Match({"Films", "keep.mkv"}, false));
}

TEST(MediaIgnoreTest, ContentWithoutPatternsHidesWholeFolder) {
  auto parent = rootRules("*.nfo");
  // Malformed lines raise no error; they simply count as no pattern. The fifth row strings
  // together an empty component, an open class, a lone `!` and a lone `/`, and still ends up like
  // an empty file.
  const std::vector<std::string> contents = {
      "", "\n\n", "# only a comment\n", "   \n\t\n", "a//b\n[abc\n!\n/\n", "x\\", "\r\n",
  };
  for (const std::string& content : contents) {
    SCOPED_TRACE("content: " + content);
    auto ext = ExtendMediaIgnore(parent, content, {"A"});
    EXPECT_TRUE(ext.wholeFolder);
    // Nothing is added for such content. The flag alone carries the result, and the parent's rules
    // come back at their old size.
    EXPECT_EQ(ext.rules.size(), parent.size());
  }
}

TEST(MediaIgnoreTest, AbsentRulesMatchNothing) {
  MediaIgnoreRules none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.Match({"x.mkv"}, false));
  // An empty path has no first component to look at, so the answer must come without reading one.
  EXPECT_FALSE(none.Match({}, true));
}

TEST(MediaIgnoreTest, FSEntryFindsTheIgnoreFileExactly) {
  EXPECT_FALSE(MediaIgnoreFSEntry({}).has_value());
  // Neither entry qualifies: the first has the right name but is a folder, and the second is a
  // file whose name differs in case.
  EXPECT_FALSE(MediaIgnoreFSEntry({{".ignore", true, 0}, {".IGNORE", false, 3}}).has_value());
  auto found =
      MediaIgnoreFSEntry({{".ignore", true, 0}, {"a.mkv", false, 9}, {".ignore", false, 5}});
  ASSERT_TRUE(found.has_value());
  // The size is compared too: 5 proves that the file was picked and not the folder of the same
  // name listed before it.
  EXPECT_EQ(*found, (DirEntry{".ignore", false, 5}));
}

// --- reading through storage ---

// A stream over a string that records whether it was closed; its reads can
// be made to fail.
class StringStream : public ReadSeekCloser {
 public:
  // The counter is borrowed and must outlive the stream.
  StringStream(std::string data, int* closes, base::Error readErr)
      : data_(std::move(data)), closes_(closes), readErr_(std::move(readErr)) {}

  // Each call is counted, so closing twice shows up as 2 where the tests expect 1.
  base::Error Close() override {
    ++*closes_;
    return base::Error::New("close failed");  // must not mask the result
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (readErr_) return readErr_;
    // pos_ never passes the end, so the subtraction cannot wrap. Once the data is used up k is 0,
    // and that zero-length read tells the caller that the stream has ended.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Code that needed to seek would get an error here, so the content has to be read straight
  // through.
  base::Result<int64_t> Seek(int64_t, SeekOrigin) override { return base::Error::New("no seek"); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  int* closes_;
  base::Error readErr_;
};

// Files by URI (provider) or by view path (directory view).
struct FakeFiles {
  std::map<std::string, std::string> files;
  base::Error openErr;
  base::Error readErr;
  base::Error statErr;
  std::vector<std::string> opened;
  int closes = 0;

  // The name is logged before anything can fail, so `opened` lists attempts and not just
  // successes.
  base::Result<std::unique_ptr<ReadSeekCloser>> open(std::string_view name) {
    opened.emplace_back(name);
    if (openErr) return openErr;
    auto it = files.find(std::string(name));
    if (it == files.end()) return base::Error::New("no such file");
    // The stream gets its own copy of the content but points at this object's counter, so a
    // FakeFiles must stay in place while its streams are in use.
    return std::unique_ptr<ReadSeekCloser>(
        std::make_unique<StringStream>(it->second, &closes, readErr));
  }
};

class FakeProvider : public StorageProvider {
 public:
  FakeFiles fake;

  std::unique_ptr<DirFS> FS(std::string_view) override { return nullptr; }
  // Joins with a plain slash, so kFolder and ".ignore" give exactly kIgnoreUri, the key under
  // which the tests store their content.
  std::string Join(std::string_view uri, const std::vector<std::string>& elems) const override {
    std::string out(uri);
    for (const auto& e : elems) out += "/" + e;
    return out;
  }
  base::Result<std::vector<DirEntry>> List(const base::Context&, std::string_view) override {
    return base::Error::New("not listed");
  }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(const base::Context&,
                                                     std::string_view uri) override {
    return fake.open(uri);
  }
  std::string Scheme() const override { return "file"; }
  // Stat and List always fail, so reading through a provider must manage with the entry it was
  // handed, including its size.
  base::Result<FileStat> Stat(const base::Context&, std::string_view) override {
    return base::Error::New("not stated");
  }
};

class FakeView : public DirFS {
 public:
  FakeFiles fake;

  base::Result<std::vector<DirEntry>> List(std::string_view) override {
    return base::Error::New("not listed");
  }
  base::Result<std::unique_ptr<ReadSeekCloser>> Open(std::string_view path) override {
    return fake.open(path);
  }
  // Reports the length of the stored content, whatever size the listing entry claims, so a test
  // can make the two disagree.
  base::Result<FileStat> Stat(std::string_view path) override {
    if (fake.statErr) return fake.statErr;
    auto it = fake.files.find(std::string(path));
    if (it == fake.files.end()) return base::Error::New("no such file");
    return FileStat{.size = static_cast<int64_t>(it->second.size())};
  }
};

constexpr char kFolder[] = "file:///media/Films";
constexpr char kIgnoreUri[] = "file:///media/Films/.ignore";

TEST(MediaIgnoreProviderTest, ReadsAndExtends) {
  FakeProvider p;
  p.fake.files[kIgnoreUri] = "*.nfo\n";
  auto parent = rootRules("*.srt");
  // Size 6 is the length of "*.nfo" plus its newline. It must not be 0 here, as an entry listed as
  // empty is never opened.
  auto ext = ExtendMediaIgnoreProvider(base::Context::Background(), p, kFolder, parent,
                                       {".ignore", false, 6}, {"Films"});
  ASSERT_TRUE(ext.ok()) << ext.error().message();
  EXPECT_FALSE(ext->wholeFolder);
  EXPECT_TRUE(ext->rules.Match({"Films", "a.nfo"}, false));
  EXPECT_TRUE(ext->rules.Match({"Films", "a.srt"}, false));
  EXPECT_FALSE(ext->rules.Match({"Music", "a.nfo"}, false));
  // Exactly one open, under the joined URI.
  EXPECT_EQ(p.fake.opened, std::vector<std::string>{kIgnoreUri});
  EXPECT_EQ(p.fake.closes, 1);
}

TEST(MediaIgnoreProviderTest, EmptyFileHidesFolderWithoutOpening) {
  FakeProvider p;
  // Any attempt to open would turn the result into this error, so success already shows that none
  // was made.
  p.fake.openErr = base::Error::New("must not open");
  auto ext = ExtendMediaIgnoreProvider(base::Context::Background(), p, kFolder, rootRules("*.srt"),
                                       {".ignore", false, 0}, {"Films"});
  ASSERT_TRUE(ext.ok()) << ext.error().message();
  EXPECT_TRUE(ext->wholeFolder);
  // The parent's single rule is passed through.
  EXPECT_EQ(ext->rules.size(), 1u);
  EXPECT_TRUE(p.fake.opened.empty());
}

TEST(MediaIgnoreProviderTest, SizeLimit) {
  // Filling with `#` keeps the content free of patterns at any length, so an accepted read ends in
  // wholeFolder.
  const std::string exact(kMediaIgnoreMaxBytes, '#');  // all one comment line
  const std::string over = exact + "#";
  struct Case {
    std::string name;
    std::string content;
    int64_t listedSize;
    bool wantErr;
    bool wantOpen;
  };
  // The third row lists 10 bytes while the content is one byte over the limit. A check of the
  // listed size alone would let it through, so the limit must also hold during the read.
  const std::vector<Case> cases = {
      {"exactly the limit is read", exact, kMediaIgnoreMaxBytes, false, true},
      {"listed over the limit is refused unopened", over, kMediaIgnoreMaxBytes + 1, true, false},
      {"grown past the limit since listing", over, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider p;
    p.fake.files[kIgnoreUri] = c.content;
    auto ext = ExtendMediaIgnoreProvider(base::Context::Background(), p, kFolder,
                                         MediaIgnoreRules(), {".ignore", false, c.listedSize}, {});
    EXPECT_EQ(!p.fake.opened.empty(), c.wantOpen);
    // A stream that was opened is closed once, even when its content turns out too large.
    EXPECT_EQ(p.fake.closes, c.wantOpen ? 1 : 0);
    if (c.wantErr) {
      ASSERT_FALSE(ext.ok());
      EXPECT_TRUE(base::Is(ext.error(), kErrMediaIgnoreTooLarge));
      // The limit is spelled out in this text, so a change to kMediaIgnoreMaxBytes also needs a
      // change here.
      EXPECT_EQ(ext.error().message(), ".ignore exceeds 1048576 bytes");
    } else {
      ASSERT_TRUE(ext.ok()) << ext.error().message();
      EXPECT_TRUE(ext->wholeFolder);  // a comment holds no pattern
    }
  }
}

TEST(MediaIgnoreProviderTest, OpenAndReadErrorsAreReturnedUnchanged) {
  const base::Error openErr = base::Error::New("open: access denied");
  const base::Error readErr = base::Error::New("read: connection reset");
  {
    FakeProvider p;
    // No content is stored, because the fake returns this error before it looks the name up.
    p.fake.openErr = openErr;
    auto ext = ExtendMediaIgnoreProvider(base::Context::Background(), p, kFolder,
                                         MediaIgnoreRules(), {".ignore", false, 5}, {});
    ASSERT_FALSE(ext.ok());
    EXPECT_TRUE(ext.error() == openErr);
  }
  {
    FakeProvider p;
    p.fake.files[kIgnoreUri] = "*.nfo";
    p.fake.readErr = readErr;
    auto ext = ExtendMediaIgnoreProvider(base::Context::Background(), p, kFolder,
                                         MediaIgnoreRules(), {".ignore", false, 5}, {});
    ASSERT_FALSE(ext.ok());
    // Closing this stream fails as well, with its own error, and the read error must still be the
    // one returned.
    EXPECT_TRUE(ext.error() == readErr);
    EXPECT_EQ(p.fake.closes, 1);
  }
}

TEST(MediaIgnoreFSTest, ReadsThroughTheView) {
  struct Case {
    std::string folderPath;
    std::string wantPath;
  };
  // "." and "" both name the root and must give a bare ".ignore", and a trailing slash must not be
  // doubled. The fake looks paths up by exact text, so any other spelling ends in an error.
  const std::vector<Case> cases = {
      {".", ".ignore"},
      {"", ".ignore"},
      {"Films/Extras", "Films/Extras/.ignore"},
      {"Films/", "Films/.ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folderPath);
    FakeView v;
    v.fake.files[c.wantPath] = "*.nfo\n";
    // The folder's path in the view and its place in the walk are separate arguments. The latter
    // is empty here, so {"x.nfo"} matches even when the file was read from Films/Extras.
    auto ext = ExtendMediaIgnoreFS(v, c.folderPath, {".ignore", false, 6}, MediaIgnoreRules(), {});
    ASSERT_TRUE(ext.ok()) << ext.error().message();
    EXPECT_FALSE(ext->wholeFolder);
    EXPECT_TRUE(ext->rules.Match({"x.nfo"}, false));
    EXPECT_EQ(v.fake.opened, std::vector<std::string>{c.wantPath});
    EXPECT_EQ(v.fake.closes, 1);
  }
}

TEST(MediaIgnoreFSTest, SizeAndStatErrors) {
  {
    FakeView v;
    v.fake.files[".ignore"] = "";
    auto ext = ExtendMediaIgnoreFS(v, ".", {".ignore", false, 0}, rootRules("*.srt"), {});
    ASSERT_TRUE(ext.ok()) << ext.error().message();
    EXPECT_TRUE(ext->wholeFolder);
    EXPECT_TRUE(v.fake.opened.empty());
  }
  {
    FakeView v;
    v.fake.files[".ignore"] = std::string(kMediaIgnoreMaxBytes + 1, '#');
    // The entry says 1 byte, but the view's Stat reports one over the limit. The refusal without
    // an open shows that the view's size counts here, not the listed one.
    auto ext = ExtendMediaIgnoreFS(v, ".", {".ignore", false, 1}, MediaIgnoreRules(), {});
    ASSERT_FALSE(ext.ok());
    EXPECT_TRUE(base::Is(ext.error(), kErrMediaIgnoreTooLarge));
    EXPECT_TRUE(v.fake.opened.empty());
  }
  {
    FakeView v;
    // The fake checks this error before its files, so it is returned although nothing is stored.
    v.fake.statErr = base::Error::New("stat: gone");
    auto ext = ExtendMediaIgnoreFS(v, ".", {".ignore", false, 5}, MediaIgnoreRules(), {});
    ASSERT_FALSE(ext.ok());
    EXPECT_TRUE(ext.error() == v.fake.statErr);
  }
}

}  // namespace
}  // namespace orvane::core
