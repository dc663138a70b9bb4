// A small IMDb index written straight from rows, for tests: the index's own
// tables and lookup indexes, the given rows, and the meta rows of a
// finished build, in a fresh folder that goes away with the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvane::imdbds::testing {

// A title; its keys are computed with Norm: norm from title, norm_orig from
// original (left empty when original is empty or gives the same key).
struct TitleRow {
  std::string tconst;
  std::string type;
  std::string title;
  int64_t year = 0;
  std::string genres{};    // stored as given ("Drama,Comedy")
  std::string original{};  // the original title
};

struct EpisodeRow {
  std::string tconst;
  std::string parent;
  int64_t season = 0;
  int64_t ep = 0;
};

struct RatingRow {
  std::string tconst;
  double rating = 0;
  int64_t votes = 0;
};

struct PersonRow {
  std::string nconst;
  std::string name;
  int64_t birth = 0;
  int64_t death = 0;
};

struct PrincipalRow {
  std::string tconst;
  std::string nconst;
  std::string category;
  int64_t ordering = 0;
  std::string characters{};  // the JSON array as stored, or ""
};

// An alternative title; stored as its Norm key.
struct AkaRow {
  std::string tconst;
  std::string title;
};

struct IndexRows {
  std::vector<TitleRow> titles{};
  std::vector<EpisodeRow> episodes{};
  std::vector<RatingRow> ratings{};
  std::vector<PersonRow> people{};
  std::vector<PrincipalRow> principals{};
  std::vector<AkaRow> akas{};
};

// Writes rows into a new index file at path (tables, rows, lookup indexes,
// meta: refreshed_at now, schema "3", the row counts). Fails when the
// file exists or a statement fails.
base::Error WriteIndex(const std::filesystem::path& path, const IndexRows& rows);

// A fresh folder holding "imdb.db" written from rows; both removed on
// destruction. A failed write leaves no file (error() says why).
class IndexFile {
 public:
  explicit IndexFile(const IndexRows& rows);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  std::string path() const { return (dir_ / "imdb.db").string(); }
  const base::Error& error() const { return err_; }

 private:
  std::filesystem::path dir_;
  base::Error err_;
};

}  // namespace orvane::imdbds::testing
