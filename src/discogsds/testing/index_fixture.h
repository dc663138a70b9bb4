// A small Discogs index written straight from rows, for tests: the index's
// own tables and lookup indexes, the given rows (keys made with
// textnorm::Norm) and the meta rows of a finished build, in a fresh folder
// that goes away with the fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "dumpingest/testing/index_testing.h"

namespace orvane::discogsds::testing {

struct ReleaseRow {
  int64_t id = 0;
  std::string title;
  std::string artist;  // the joined credits, stored as given
  int64_t year = 0;
  int64_t tracks = 0;
  int64_t masterID = 0;
  std::string country{};
  std::string label{};
  std::string catno{};
  std::string genres{};  // stored as given ("Rock;Pop")
  std::string styles{};
};

struct MasterRow {
  int64_t id = 0;
  std::string title;
  std::string artist;
  int64_t year = 0;
  std::string genres{};
  std::string styles{};
};

struct ArtistRow {
  int64_t id = 0;
  std::string name;
  std::string realname{};
  std::string profile{};
};

struct IndexRows {
  std::vector<ReleaseRow> releases{};
  std::vector<MasterRow> masters{};
  std::vector<ArtistRow> artists{};
};

// Writes rows into a new index file at path (tables, rows, lookup indexes,
// meta: refreshed_at now, schema "2", source_version, the row counts).
// Fails when the file exists or a statement fails.
base::Error WriteIndex(const std::string& path, const IndexRows& rows,
                       const std::string& sourceVersion = "20240301");

// A fresh folder holding "discogs.db" written from rows. A failed write
// leaves no file (error() says why).
class IndexFile {
 public:
  // Defined here, so that WriteIndex links without GoogleTest (the
  // benchmarks use it in a build without tests).
  explicit IndexFile(const IndexRows& rows) {
    err_ = WriteIndex(path(), rows);
    if (err_) {
      std::error_code ec;
      std::filesystem::remove(path(), ec);
    }
  }

  std::string path() const { return dir_.file("discogs.db"); }
  const base::Error& error() const { return err_; }

 private:
  dumpingest::testing::ScratchDir dir_;
  base::Error err_;
};

}  // namespace orvane::discogsds::testing
