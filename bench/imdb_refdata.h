// A synthetic stand-in for the seven public IMDb dataset files, made from a
// seed: every value of a title or person is a function of its position, so
// the files can be written one thread per file, and a benchmark can draw
// lookup keys from positions without reading the files back.
//
// The files keep the published layout: a header line, "\N" for unknown
// values, rows in identifier order (numeric, as published: tt9999999 comes
// before tt10000000), a few CRLF line ends, adult titles and title kinds
// the index does not keep, crew lines with many directors, repeated rows
// and keys, accented and non-Latin titles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::bench::imdb {

// Rows at scale 1, near the published files' counts.
inline constexpr int64_t kTitlesAtScale1 = 11'500'000;
inline constexpr int64_t kNamesAtScale1 = 14'000'000;
inline constexpr uint64_t kDefaultSeed = 20261229;
// The file a finished set leaves beside its files, holding SetStamp.
inline constexpr std::string_view kSetMarker = ".complete";

inline constexpr std::string_view kFileNames[] = {
    "title.basics.tsv.gz",     "title.episode.tsv.gz", "title.ratings.tsv.gz", "name.basics.tsv.gz",
    "title.principals.tsv.gz", "title.crew.tsv.gz",    "title.akas.tsv.gz"};

struct Title {
  int64_t index = 0;
  std::string tconst;
  std::string_view kind;
  bool adult = false;
  std::string primary;
  std::string original;
  int64_t year = 0;    // 0: unknown
  std::string genres;  // "\N" when unknown
};

struct EpisodeOf {
  int64_t parent = -1;  // the series' position; -1: a parent outside the files
  std::string parentTconst;
  int64_t season = -1;  // -1: "\N"
  int64_t episode = -1;
};

class Model {
 public:
  Model(double scale, uint64_t seed);

  int64_t titleCount() const { return titles_; }
  int64_t nameCount() const { return names_; }

  static std::string Tconst(int64_t index);
  static std::string Nconst(int64_t index);

  std::string_view kindOf(int64_t index) const;
  Title title(int64_t index) const;
  // The series an episode belongs to and its numbers; nothing for a title
  // that is no episode.
  std::optional<EpisodeOf> episodeOf(int64_t index) const;
  bool isSeries(int64_t index) const;
  bool isFilm(int64_t index) const;

  // Writes one file (a name of kFileNames) into dir at zlib level 1.
  // lines kHeaderOnly writes the header line alone; for title.basics,
  // lines > 0 writes that many data lines instead of one per title.
  // Answers the data lines written.
  static constexpr int64_t kHeaderOnly = -1;
  base::Result<int64_t> Write(std::string_view file, const std::string& dir,
                              int64_t lines = 0) const;

  uint64_t hash(int64_t index, uint64_t salt) const;

 private:
  std::string word(uint64_t h) const;
  std::string titleText(uint64_t h, int64_t index) const;
  std::string episodeTitle(int64_t index, const std::optional<EpisodeOf>& ep) const;
  int64_t person(int64_t title, uint64_t salt, int64_t slot) const;

  using Emit = std::function<void(std::string_view line, bool crlf)>;
  // Each writes the data lines of one file (lines: see Write).
  int64_t basics(int64_t lines, const Emit& emit) const;
  int64_t episodes(int64_t lines, const Emit& emit) const;
  int64_t ratings(int64_t lines, const Emit& emit) const;
  int64_t people(int64_t lines, const Emit& emit) const;
  int64_t principals(int64_t lines, const Emit& emit) const;
  int64_t crew(int64_t lines, const Emit& emit) const;
  int64_t akas(int64_t lines, const Emit& emit) const;
  struct FileKind {
    std::string_view name;
    std::string_view header;
    int64_t (Model::*rows)(int64_t, const Emit&) const;
  };
  static const FileKind kFiles[7];

  uint64_t seed_;
  int64_t titles_;
  int64_t names_;
};

struct FileOutcome {
  std::string file;
  int64_t lines = 0;
  double seconds = 0;
  base::Error err;
};

// What a set was written with: a set is reused only when its marker holds
// the same text.
std::string SetStamp(double scale, uint64_t seed, int64_t basicsLines);

// Writes the files into dir, one thread per file; lines[i] (0 when absent)
// is the lines argument of Write for files[i].
std::vector<FileOutcome> WriteFiles(const Model& model, const std::string& dir,
                                    const std::vector<std::string_view>& files,
                                    const std::vector<int64_t>& lines = {});

}  // namespace orvane::bench::imdb
