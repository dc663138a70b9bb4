// The side index of an AcousticBrainz dump (one JSON object per line): the
// recording identifiers of the dump's lines mapped to the byte offset and
// length of each line, kept in an SQLite file, so that a lookup reads one
// line of the dump instead of all of them.
//
// The index is built by one pass over the dump and is keyed by the dump's
// size and modification time: a dump whose size or modification time no
// longer matches is indexed again before the next lookup answers. A line
// that names its recording (a member "mbid", "recording_mbid",
// "recordingMbid" or "id" holding non-blank text, the first of them) is
// indexed under that identifier, trimmed and in lower case; a line that
// names none is a wrapper and is indexed under each of its member names
// that holds an object and is already trimmed and in lower case. When
// several lines share an identifier the first one counts. Blank lines and
// lines that are not JSON objects are left out; so is a line longer than
// the bound (16 MiB), with its offset logged. At most one line, and one
// read buffer, is held in memory at a time.
//
// Where the side file lives: beside the dump ("<dump>.orvane-index.db")
// when the dump's folder is writable, else in the cache folder given
// ("acousticbrainz-<hash of the dump's absolute path>.index.db"); with
// neither, lookups fail.
//
// Only regular files are read: a FIFO, a device or a folder is refused
// before any read (a FIFO is opened without waiting for a writer).
//
// Thread safety: safe from any thread. Lookups run at once; a build holds
// out every lookup of this object until it ends, so it runs once for a
// given state of the dump. Other processes (or another index over the same
// side file) are kept apart by SQLite's locking; a build that finds the
// side file already built for the dump's state adopts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvane::base::sqlite {
class Pool;
}

namespace orvane::musicproviders {

// The longest dump line that is indexed: 16 MiB.
inline constexpr int64_t kAcousticBrainzMaxLineBytes = 16 << 20;

// The recording a dump row names: the first of its members "mbid",
// "recording_mbid", "recordingMbid" and "id" whose value is text with
// non-blank content, trimmed and lower-cased; empty when none is.
std::string rowMBID(const base::JsonObject& row);

struct acousticBrainzIndexOptions {
  std::string dumpPath{};  // the dump file; not empty
  // Where the side file goes when the dump's folder is not writable;
  // empty: nowhere else.
  std::string cacheDir{};
  int64_t maxLineBytes = kAcousticBrainzMaxLineBytes;
};

// What one build saw: the dump's lines (blank ones included), those that
// gave at least one identifier, those left out for not being a JSON object
// (or naming no identifier), and those left out for their length.
struct acousticBrainzIndexStats {
  int64_t lines = 0;
  int64_t indexed = 0;
  int64_t skipped = 0;
  int64_t tooLong = 0;
};

class AcousticBrainzIndex {
 public:
  explicit AcousticBrainzIndex(acousticBrainzIndexOptions options);
  ~AcousticBrainzIndex();
  AcousticBrainzIndex(const AcousticBrainzIndex&) = delete;
  AcousticBrainzIndex& operator=(const AcousticBrainzIndex&) = delete;

  // The text of the first line indexed under id (trimmed and lower-cased
  // here), without its line end; nullopt when no line is. Builds the index
  // first when it is missing or stale. Errors: the dump cannot be opened
  // ("open <path>: ..."), is not a regular file, cannot be read
  // ("acousticbrainz scan: ..."), the side file cannot be placed, opened or
  // written ("acousticbrainz index: ..."), or ctx ended (its error).
  base::Result<std::optional<std::string>> Line(const base::Context& ctx, std::string_view id);

  // The side file's path once a lookup placed it; empty before.
  std::string sideFilePath() const;
  // The builds this object ran (an adopted side file counts none), and
  // what the last one saw.
  int64_t builds() const;
  acousticBrainzIndexStats lastBuild() const;

  // The identifiers a dump line is indexed under (see the file comment);
  // none for a line that is not a JSON object.
  static std::vector<std::string> lineKeys(std::string_view line);

 private:
  struct DumpFile;
  struct DumpState {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    friend bool operator==(const DumpState&, const DumpState&) = default;
  };

  base::Result<DumpFile> openDump() const;
  // Places the side file and opens its pool; guarded by mu_ (held
  // exclusively).
  base::Error openSideFile(const base::Context& ctx);
  // Adopts the side file when it was built for state, else builds it from
  // dump; guarded by mu_ (held exclusively).
  base::Error ensureIndexed(const base::Context& ctx, const DumpFile& dump);
  base::Error build(const base::Context& ctx, const DumpFile& dump);
  // The line indexed under id, read from dump; called with mu_ held.
  base::Result<std::optional<std::string>> readLine(const base::Context& ctx, const DumpFile& dump,
                                                    const std::string& id) const;

  const acousticBrainzIndexOptions opts_;
  // Shared by lookups, exclusive for opening the side file and building.
  mutable std::shared_mutex mu_;
  std::string sidePath_;                      // guarded by mu_
  std::unique_ptr<base::sqlite::Pool> pool_;  // guarded by mu_
  std::optional<DumpState> indexed_;          // guarded by mu_: the state the side file holds
  int64_t builds_ = 0;                        // guarded by mu_
  acousticBrainzIndexStats lastBuild_{};      // guarded by mu_
};

}  // namespace orvane::musicproviders
