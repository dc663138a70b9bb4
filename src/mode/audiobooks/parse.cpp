// Audiobook path and tag parsing.
#include "mode/audiobooks/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <system_error>

#include "base/text.h"
#include "mode/scanframe/paths.h"
#include "mode/scanframe/tags.h"

namespace orvane::mode::audiobooks {
namespace {

struct Patterns {
  // The key ends at the first hyphen, and the value may hold more of them: "[asin-B000000000]"
  // gives "asin" and "B000000000". The value runs to the first closing bracket or brace, whichever
  // kind opened it.
  RE2 bracketTag{R"((?i)[\[\{]\s*([a-z][a-z0-9_]*)\s*-\s*([^\]\}]+?)\s*[\]\}])"};
  // Skips an optional disc prefix and an optional word such as "chapter", then captures one to
  // four digits after leading zeros. A separator or space must follow: "Disc 2 - 07 Side" gives 7,
  // while "07" alone and "12345 x" do not match.
  RE2 part{
      R"((?i)^\s*(?:(?:disc|disk|cd)\.?\s*0*\d+\s*[-._) ]+\s*)?(?:(?:chapter|chap|ch|part|track)\.?\s*)?0*(\d{1,4})(?:\s*[-._)]\s*|\s+))"};
};

// Compiled once, on first use, under the thread-safe initialization of a local static. The object
// is never freed, so the reference stays valid until the process ends.
const Patterns& patterns() {
  static const Patterns* p = [] {
    auto* made = new Patterns;
    for (const RE2* re : {&made->bracketTag, &made->part}) {
      if (!re->ok()) std::abort();  // fixed patterns: a compile failure is a bug
    }
    return made;
  }();
  return *p;
}

struct parsedTag {
  std::string key;
  std::string value;
};

bool edgeJunk(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }

// The result is a view into the caller's text, which must outlive it; the deleted overload below
// rejects temporary strings, whose view would dangle.
std::string_view trimJunk(std::string_view t) {
  while (!t.empty() && edgeJunk(t.front())) t.remove_prefix(1);
  while (!t.empty() && edgeJunk(t.back())) t.remove_suffix(1);
  return t;
}
template <base::TemporaryString S>
std::string_view trimJunk(S&& t) = delete;

// Lets parsePath find the library by folder name when the given root does not lead the path, as
// with "/srv/x/Audio Books/..." and root "/other".
bool isLibraryRoot(std::string_view seg) {
  return scanframe::IsNamedFolder(
      seg, {"books", "media", "library", "audiobook", "audio book", "audiobooks", "audio books"});
}

std::string cleanTitle(std::string_view text) { return scanframe::CleanTitle(text, " -._"); }

std::string cleanPerson(std::string_view text) { return scanframe::JoinFields(trimJunk(text)); }
std::string cleanTagValue(std::string_view text) { return scanframe::JoinFields(trimJunk(text)); }

// Drops junk at both ends and whitespace anywhere; hyphens inside the identifier stay.
std::string cleanID(std::string_view text) {
  std::string out;
  for (char c : trimJunk(text)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

// With several years in parentheses the last counts. The bound of 1000 rules out "(0999)", which
// gives 0, meaning no year.
int64_t extractYear(std::string_view text) { return scanframe::LastParenYear(text, 1000); }

// Removes bracket tags, then each "(year)" equal to the chosen year; other years stay. "The Wall
// (1979) (2012)" with 2012 gives "The Wall (1979)".
std::string cleanBookTitle(std::string_view text, int64_t year) {
  std::string s = scanframe::StripBracketTags(std::string(text));
  if (year > 0) {
    const std::string needle = "(" + std::to_string(year) + ")";
    for (std::size_t pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos)) {
      s.replace(pos, needle.size(), " ");
    }
  }
  return cleanTitle(s);
}

struct bookSegment {
  std::string title;
  int64_t year = 0;
};

bookSegment parseBookSegment(std::string_view name) {
  bookSegment out;
  out.year = extractYear(name);
  out.title = cleanBookTitle(name, out.year);
  return out;
}

struct combined {
  std::string author;
  bookSegment book;
};

// Cuts at the first " - ", so "A - B - C" gives "A" and "B - C". On false, out may already be
// partly filled and must not be used.
bool parseCombinedFolder(std::string_view name, combined& out) {
  std::size_t cut = name.find(" - ");
  if (cut == std::string_view::npos) return false;
  out.author = cleanPerson(name.substr(0, cut));
  out.book = parseBookSegment(name.substr(cut + 3));
  return !out.author.empty() && !out.book.title.empty();
}

// Folders that clean to nothing are skipped, so no empty level appears between the slashes.
std::string cleanSeries(const std::vector<std::string>& folders) {
  std::string out;
  for (const std::string& f : folders) {
    std::string t = cleanTitle(scanframe::StripBracketTags(f));
    if (t.empty()) continue;
    if (!out.empty()) out += " / ";
    out += t;
  }
  return out;
}

// Keeps path order, outermost folder first and file name last, which firstTag relies on. Segments
// above the library folder are read too.
std::vector<parsedTag> extractTags(const std::vector<std::string>& segs) {
  std::vector<parsedTag> out;
  for (const std::string& seg : segs) {
    re2::StringPiece input(seg);
    std::string key, value;
    while (RE2::FindAndConsume(&input, patterns().bracketTag, &key, &value)) {
      out.push_back({key, value});
    }
  }
  return out;
}

// The order of the tags decides, not that of the keys, so an outer folder beats an inner one or
// the file name. Keys must be passed in lower case. The pointer aims into tags and lasts while
// that vector is unchanged.
const parsedTag* firstTag(const std::vector<parsedTag>& tags,
                          std::initializer_list<std::string_view> keys) {
  for (const parsedTag& t : tags) {
    std::string k = base::AsciiLower(t.key);
    for (std::string_view want : keys) {
      if (k == want) return &t;
    }
  }
  return nullptr;
}

std::string extractTagValue(const std::vector<parsedTag>& tags,
                            std::initializer_list<std::string_view> keys) {
  const parsedTag* t = firstTag(tags, keys);
  return t ? cleanTagValue(t->value) : std::string();
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

}  // namespace

std::string normalizeTagKey(std::string_view key) { return scanframe::NormalizeTagKey(key); }

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (base::TrimSpace(text).empty()) return out;
  std::size_t start = 0;
  // Runs one step past the last character to flush the final piece; the size test comes first to
  // keep text[i] in range. "Crime; Noir" is cut at 5 and 11.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ';' || text[i] == '|') {
      std::string piece = cleanTagValue(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

int64_t partIndex(std::string_view base) {
  std::string digits;
  if (RE2::PartialMatch(base, patterns().part, &digits)) {
    int64_t n = 0;
    // At most four digits arrive here, so the number cannot overflow. Zero, as in "track 000 x",
    // falls through to 1.
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (n > 0) return n;
  }
  return 1;
}

// Chooses a layout by the number of segments below the library folder: the file alone, one folder
// and the file, or an author folder, optional series folders and a book folder. What the path does
// not give stays empty for applyAudiobookTags to fill.
parsedBook parsePath(std::string_view path, std::string_view root) {
  parsedBook book;
  std::vector<std::string> segs = scanframe::SplitSegs(path);
  if (segs.empty()) return book;
  const std::string& fileName = segs.back();
  std::size_t dot = fileName.rfind('.');
  std::string base = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  std::string ext =
      dot == std::string::npos ? std::string() : base::AsciiLower(fileName.substr(dot + 1));
  book.part = partIndex(base);

  std::vector<parsedTag> tags = extractTags(segs);
  if (const parsedTag* t = firstTag(tags, {"asin"})) book.asin = cleanID(t->value);
  if (const parsedTag* t = firstTag(tags, {"isbn"})) book.isbn = cleanID(t->value);
  book.narrator = extractTagValue(tags, {"narrator"});
  book.publisher = extractTagValue(tags, {"publisher"});
  if (const parsedTag* t = firstTag(tags, {"genre", "genres"})) book.genres = splitList(t->value);

  std::size_t fileIdx = segs.size() - 1;
  std::vector<std::string> dirs(segs.begin(), segs.end() - 1);
  // Capped at the file's index so that count is at least 1 and segs[start] exists.
  std::size_t start =
      std::min(scanframe::RootStart(dirs, scanframe::SplitSegs(root), isLibraryRoot), fileIdx);
  std::size_t count = segs.size() - start;
  if (count == 1) {
    bookSegment b = parseBookSegment(base);
    book.title = b.title;
    book.year = b.year;
  } else if (count == 2) {
    // The folder is tried as "Author - Title" first. Failing that, it names the author of an m4b
    // file, whose own name gives the title; for other types it is the title and the author stays
    // empty.
    combined c;
    if (parseCombinedFolder(segs[start], c)) {
      book.author = c.author;
      book.title = c.book.title;
      book.year = c.book.year;
    } else if (ext == "m4b") {
      book.author = cleanPerson(segs[start]);
      bookSegment b = parseBookSegment(base);
      book.title = b.title;
      book.year = b.year;
    } else {
      bookSegment b = parseBookSegment(segs[start]);
      book.title = b.title;
      book.year = b.year;
    }
  } else {
    book.author = cleanPerson(segs[start]);
    bookSegment b = parseBookSegment(segs[fileIdx - 1]);
    book.title = b.title;
    book.year = b.year;
    // With four segments, as in "Jane Roe/Saga/Book Two/x.m4a", the range holds the one folder
    // "Saga"; with three there is nothing between author and book.
    if (count >= 4) {
      book.series = cleanSeries(
          std::vector<std::string>(segs.begin() + static_cast<std::ptrdiff_t>(start + 1),
                                   segs.begin() + static_cast<std::ptrdiff_t>(fileIdx - 1)));
    }
  }
  if (book.year == 0) {
    if (int64_t y = extractYear(base); y > 0) book.year = y;
  }
  // Covers a book folder whose name cleans to nothing: "Jane Roe/[asin-B000000000]/Tale.m4b" gets
  // the title "Tale".
  if (book.title.empty() && ext == "m4b") book.title = parseBookSegment(base).title;
  return book;
}

// Path values win over embedded tags. For author and title the first candidate that is not blank
// is taken, in the order listed.
void applyAudiobookTags(parsedBook& book, const audiotag::Tags& tags) {
  if (book.author.empty())
    book.author = firstNonEmpty({tags.albumArtist, tags.artist, tags.composer});
  if (book.title.empty()) book.title = firstNonEmpty({tags.album, tags.title});
  if (book.year == 0 && tags.year > 0) book.year = tags.year;
  // Part 1 also stands for none found, so a track number replaces even a 1 read from the file
  // name.
  if (book.part <= 1 && tags.track > 0) book.part = tags.track;
  if (book.narrator.empty()) {
    book.narrator =
        scanframe::FirstRawTag(tags.raw, {"narrator", "reader", "readby", "read by", "performer"});
  }
  if (book.genres.empty() && !base::TrimSpace(tags.genre).empty())
    book.genres = splitList(tags.genre);
}

// importFile stores books under this text, so a change of format gives the same files new book
// names.
std::string bookCanonical(const parsedBook& book) {
  if (book.year > 0) {
    return book.author + " - " + book.title + " (" + std::to_string(book.year) + ")";
  }
  return book.author + " - " + book.title;
}

}  // namespace orvane::mode::audiobooks
