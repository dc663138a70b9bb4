// A synthetic stand-in for a monthly set of the four Discogs data dumps
// (discogs_<date>_{artists,labels,masters,releases}.xml.gz) and its
// checksum list (discogs_<date>_CHECKSUM.txt), made from a seed: every
// element is a function of its position, so the files are written in
// chunks on several threads (one gzip member a chunk, concatenated in
// order), and a benchmark can draw lookup keys (a release's artist, title,
// year and track count; an artist's name and id) from positions without
// reading the files back.
//
// Two shapes of the same records. Real: elements as large as the
// published dumps' (a release about 4 KB: images, artist and extra-artist
// credits, labels, formats, 8-15 tracks, identifiers, videos, companies,
// notes). Lean: the fields the index reads and a few more, all short, so
// the full-size set (18M releases) takes a few GB and a few minutes. The
// records, and so every lookup key, are the same in both shapes.
//
// Releases of a master share its title (a few with an edition suffix) and
// artists; masters spread their main releases evenly over the releases,
// and later releases join earlier masters, the oldest gathering the most
// versions. Titles and names are mostly unique, but a list of common
// titles ("Greatest Hits", "Live"...) is shared by about 2.5% of the
// releases and masters, "Greatest Hits" by about 0.3%, so from about
// 150,000 releases on some title key is shared by more than 400 releases.
//
// The files hold what an ingest must handle: an XML declaration, escaped
// text (&amp; &lt; &quot;), profile markup ([a=Name], [l123],
// [url=...]...[/url]), accented, Cyrillic and Japanese names, labels with
// nested sub-label elements, artists whose name variations, aliases and
// members hold name elements of their own, releases without a master, a
// label or a date, masters with an empty year element, and one release
// in about 200,000 without a title and one artist in as many without a
// name (the index skips those).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::bench::discogs {

// Elements at scale 1, near the published dumps' counts.
inline constexpr int64_t kReleasesAtScale1 = 18'000'000;
inline constexpr int64_t kMastersAtScale1 = 2'400'000;
inline constexpr int64_t kArtistsAtScale1 = 9'500'000;
inline constexpr int64_t kLabelsAtScale1 = 2'200'000;
inline constexpr uint64_t kDefaultSeed = 20261201;
inline constexpr std::string_view kDefaultDate = "20261201";
// The file a finished set leaves beside its files, holding SetStamp.
inline constexpr std::string_view kSetMarker = ".complete";
// The four kinds, in the order the index ingests them.
inline constexpr std::string_view kKinds[] = {"artists", "labels", "masters", "releases"};

enum class Shape { kReal, kLean };

struct Counts {
  int64_t releases = 0;
  int64_t masters = 0;
  int64_t artists = 0;
  int64_t labels = 0;
};
// The counts at a scale (each at least 1).
Counts CountsAt(double scale);

struct Credit {
  int64_t id = 0;
  std::string name;
};

struct LabelCredit {
  int64_t id = 0;
  std::string name;
  std::string catno;
};

// The fields of a release the index keeps, as written.
struct Release {
  int64_t index = 0;
  int64_t id = 0;
  int64_t masterID = 0;  // 0: no master
  bool mainRelease = false;
  std::string title;  // empty: an element the index skips
  std::vector<Credit> artists;
  std::string released;  // "" when the element is absent or empty
  int64_t year = 0;      // of released; 0 when it gives none
  std::string country;
  std::vector<LabelCredit> labels;
  std::vector<std::string_view> genres;
  std::vector<std::string_view> styles;
  int64_t tracks = 0;

  // The credits' names joined with ", ".
  std::string artistText() const;
};

struct Master {
  int64_t index = 0;
  int64_t id = 0;
  int64_t mainRelease = 0;  // the main release's id
  int64_t mainIndex = 0;    // and its position
  std::string title;
  std::vector<Credit> artists;
  int64_t year = 0;
  bool emptyYear = false;  // written as an empty year element
  std::vector<std::string_view> genres;
  std::vector<std::string_view> styles;
};

struct Artist {
  int64_t index = 0;
  int64_t id = 0;
  std::string name;  // empty: an element the index skips
  std::string realName;
  std::string profile;  // as decoded (markup kept, not escaped)
};

struct Label {
  int64_t index = 0;
  int64_t id = 0;
  std::string name;
  std::string profile;
  std::vector<int64_t> sublabels;  // positions of other labels
};

class Model {
 public:
  // Masters are capped at a quarter of the releases, so that every master
  // has a main release of its own.
  Model(Counts counts, Shape shape, uint64_t seed);

  const Counts& counts() const { return counts_; }
  Shape shape() const { return shape_; }
  uint64_t seed() const { return seed_; }

  // The ids at positions; ids have gaps, as the published ones do.
  static int64_t ReleaseID(int64_t index) { return 1 + index + index / 4; }
  static int64_t MasterID(int64_t index) { return 1 + index + index / 3; }
  static int64_t ArtistID(int64_t index) { return 1 + index + index / 6; }
  static int64_t LabelID(int64_t index) { return 1 + index + index / 5; }

  Release release(int64_t index) const;
  Master master(int64_t index) const;
  Artist artist(int64_t index) const;
  Label label(int64_t index) const;
  // Cheaper than artist(index).name.
  std::string artistName(int64_t index) const;
  std::string labelName(int64_t index) const;

  // Appends the XML of the element at index of a kind (a name of kKinds),
  // ending in a line feed; and the text before the first element and after
  // the last.
  void AppendElement(std::string_view kind, int64_t index, std::string& out) const;
  static std::string Prolog(std::string_view kind);
  static std::string Epilog(std::string_view kind);
  // The number of elements of a kind.
  int64_t count(std::string_view kind) const;

  uint64_t hash(int64_t index, uint64_t salt) const;

 private:
  // Position of the release that is master m's main release.
  int64_t mainReleaseOf(int64_t m) const;
  // How many masters have their main release before release i.
  int64_t mastersBefore(int64_t i) const;
  std::string word(uint64_t h) const;
  std::string titleText(uint64_t h, int64_t index, uint64_t salt) const;
  std::string trackTitle(int64_t release, int64_t track) const;
  std::string markup(int64_t index, uint64_t salt, std::size_t bytes) const;
  std::vector<Credit> credits(int64_t index, uint64_t salt) const;
  int64_t popularArtist(uint64_t h) const;
  int64_t popularLabel(uint64_t h) const;

  void appendArtist(int64_t index, std::string& out) const;
  void appendLabel(int64_t index, std::string& out) const;
  void appendMaster(int64_t index, std::string& out) const;
  void appendRelease(int64_t index, std::string& out) const;
  void appendCredits(const std::vector<Credit>& credits, std::string& out) const;
  void appendExtraArtists(int64_t index, std::string& out) const;

  Counts counts_;
  Shape shape_;
  uint64_t seed_;
};

// The file names of a set of a date (yyyymmdd).
std::string FileName(std::string_view date, std::string_view kind);
std::string ChecksumFileName(std::string_view date);

struct WriteOptions {
  std::string date = std::string(kDefaultDate);
  // Writing threads; 0: the CPUs this process may run on, at most 8.
  int threads = 0;
  // zlib's level for every member.
  int level = 3;
  // Elements a chunk (one gzip member); 0: a size of about 16 MB of XML.
  int64_t chunkElements = 0;
  // Per kind, in kKinds order: how many elements to write; -1 (or a
  // missing entry) writes them all. A set whose other files hold a few
  // elements times the releases ingest alone.
  std::vector<int64_t> limits;
};

struct FileOutcome {
  std::string file;
  int64_t elements = 0;
  uint64_t xmlBytes = 0;  // before compression
  uint64_t bytes = 0;     // on disk
  std::string sha256;     // lower-case hex of the file
  double seconds = 0;
  base::Error err;
};

// Writes the four files of a set into dir (which must exist), then the
// checksum list naming them; one outcome a file, in kKinds order.
std::vector<FileOutcome> WriteSet(const Model& model, const std::string& dir,
                                  const WriteOptions& opts);

// What a set was written with: a set is reused only when its marker holds
// the same text.
std::string SetStamp(const Model& model, const WriteOptions& opts);

// Writes chunks 0..chunks-1 into path in order, each made by make on one
// of threads threads (at most threads chunks are held at once); answers
// the bytes written and their SHA-256, or the first error (of make's or of
// the file's).
struct Written {
  uint64_t bytes = 0;
  std::string sha256;
};
using MakeChunk = std::function<base::Result<std::string>(int64_t chunk)>;
base::Result<Written> WriteChunksInOrder(const std::string& path, int64_t chunks, int threads,
                                         const MakeChunk& make);

}  // namespace orvane::bench::discogs
