// The side index of an AcousticBrainz dump; see acousticbrainz_index.h.
#include "musicproviders/acousticbrainz_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "base/sqlite/sqlite.h"
#include "base/text.h"
#include "storage/fs_errors.h"

namespace orvane::musicproviders {

namespace {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

// Raised whenever the keys a line is indexed under change, so that a side
// file of an older build is made again.
constexpr int64_t kIndexFormat = 1;
// The dump is read in pieces of this size while it is indexed.
constexpr std::size_t kReadChunk = 1 << 20;
// Lines left out for their length are logged one by one up to this many.
constexpr int64_t kLoggedLongLines = 5;

// Appended to the dump's whole name, extension included: dump.jsonl gets
// dump.jsonl.orvane-index.db, so dumps in one folder that differ just in their extension keep
// separate side files.
constexpr std::string_view kSideSuffix = ".orvane-index.db";

// IF NOT EXISTS leaves the row of an earlier build in place when the side file is opened again,
// which is what lets a new object adopt it.
constexpr std::string_view kCreateMeta =
    "CREATE TABLE IF NOT EXISTS dump_index (format INTEGER NOT NULL, dump_size INTEGER NOT NULL, "
    "dump_mtime_ns INTEGER NOT NULL, lines INTEGER NOT NULL, indexed INTEGER NOT NULL, "
    "skipped INTEGER NOT NULL, too_long INTEGER NOT NULL)";
// mbid is deliberately not declared unique: a repeated identifier adds another row, and readLine
// settles it by taking the lowest line_offset.
constexpr std::string_view kCreateLines =
    "CREATE TABLE IF NOT EXISTS dump_lines (mbid TEXT NOT NULL, line_offset INTEGER NOT NULL, "
    "line_length INTEGER NOT NULL)";

// The timeout is in milliseconds, so a connection waits up to 30 s for another index's write lock
// before it gets a busy error. WAL lets connections go on reading the last commit during a build.
// With synchronous=NORMAL a power cut can lose the latest commit without corrupting the database,
// and a lost build can be made again from the dump.
const std::vector<std::string>& sidePragmas() {
  static const std::vector<std::string> pragmas = {
      "PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};
  return pragmas;
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

base::Error notRegular(std::string_view path, mode_t mode) {
  return base::errorf("acousticbrainz: {} is not a regular file ({})", path, fileKind(mode));
}

// A failed read of the dump: "acousticbrainz scan: read <path>: <text>".
base::Error scanError(std::string_view path, int errnum) {
  const base::Error cause = storage::PathError("read", path, errnum);
  return base::wrapf(cause, "acousticbrainz scan: {}", cause.message());
}

// The trimmed, lower-cased form identifiers are compared in.
std::string identifierKey(std::string_view text) {
  return base::ToLowerSimple(base::TrimSpace(text));
}

// The -wal and -shm files go with the database, since SQLite would otherwise find an old log
// beside a new file. A missing file is no error to fs::remove, and whatever ec holds is dropped:
// the reopening in openSideFile decides the outcome.
void removeSideFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

// The state the side file was built for, when it holds a complete build of
// the current format.
struct builtState {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// Takes an Executor so that the same check runs on the pool (ensureIndexed) and inside the write
// transaction (build). No row and a row of another format both give nullopt, which the callers
// treat as not built.
base::Result<std::optional<builtState>> readBuiltState(const base::Context& ctx,
                                                       sql::Executor& db) {
  std::optional<builtState> out;
  base::Error err =
      db.QueryRow(ctx, "SELECT format, dump_size, dump_mtime_ns FROM dump_index LIMIT 1", {},
                  [&](const sql::Row& r) {
                    if (r.Int(0) == kIndexFormat) out = builtState{r.Int(1), r.Int(2)};
                    return base::Error();
                  });
  if (err && !base::Is(err, sql::kErrNoRows)) return err;
  return out;
}

}  // namespace

// A value that is blank or not text does not end the search: {"mbid":7,"id":" X1 "} passes over
// the number and gives "x1".
std::string rowMBID(const base::JsonObject& row) {
  for (std::string_view name : {"mbid", "recording_mbid", "recordingMbid", "id"}) {
    const auto* v = row.if_contains(name);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text(v->get_string());
    if (!base::TrimSpace(text).empty()) return identifierKey(text);
  }
  return "";
}

// An open dump file and the state it had when opened.
struct AcousticBrainzIndex::DumpFile {
  DumpFile(int fd, DumpState state) : fd(fd), state(state) {}
  // The source is left with fd -1, so the descriptor is closed once, by its last holder, when
  // openDump moves the file into its result.
  DumpFile(DumpFile&& o) noexcept : fd(std::exchange(o.fd, -1)), state(o.state) {}
  DumpFile& operator=(DumpFile&&) = delete;
  ~DumpFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  DumpState state{};
};

AcousticBrainzIndex::AcousticBrainzIndex(acousticBrainzIndexOptions options)
    : opts_(std::move(options)) {}

AcousticBrainzIndex::~AcousticBrainzIndex() {
  // pool_ is empty when no lookup has opened the side file, or when opening it failed.
  if (pool_) (void)pool_->Close();
}

std::string AcousticBrainzIndex::sideFilePath() const {
  std::shared_lock lock(mu_);
  return sidePath_;
}

int64_t AcousticBrainzIndex::builds() const {
  std::shared_lock lock(mu_);
  return builds_;
}

// A copy taken under the lock, since a later build overwrites lastBuild_.
acousticBrainzIndexStats AcousticBrainzIndex::lastBuild() const {
  std::shared_lock lock(mu_);
  return lastBuild_;
}

std::vector<std::string> AcousticBrainzIndex::lineKeys(std::string_view line) {
  std::vector<std::string> keys;
  line = base::TrimSpace(line);
  if (line.empty() || line.front() != '{') return keys;
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) return keys;
  const base::JsonObject& obj = parsed->get_object();
  // A line that names its recording stops here, so its own object members, such as "danceability",
  // do not become identifiers.
  if (std::string id = rowMBID(obj); !id.empty()) {
    keys.push_back(std::move(id));
    return keys;
  }
  for (const auto& member : obj) {
    std::string_view name(member.key());
    // Line folds the wanted id with identifierKey before the lookup, so a name stored as "REC-6"
    // or " rec-7" could not be matched.
    if (name.empty() || !member.value().is_object() || identifierKey(name) != name) continue;
    keys.emplace_back(name);
  }
  return keys;
}

base::Result<AcousticBrainzIndex::DumpFile> AcousticBrainzIndex::openDump() const {
  const std::string& path = opts_.dumpPath;
  // Looked at before opening, so that a device is never opened at all; the
  // open itself does not wait for a FIFO's writer, and the open file is
  // looked at again in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return storage::PathError("open", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return storage::PathError("open", path, errno);
  // From here on the descriptor belongs to file, so the error returns below close it too.
  DumpFile file(fd, {});
  // The state comes from the open descriptor, not the path, so that size and time describe the
  // file whose bytes are read later, even when the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return storage::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  file.state.size = st.st_size;
  file.state.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return file;
}

base::Result<std::optional<std::string>> AcousticBrainzIndex::Line(const base::Context& ctx,
                                                                   std::string_view id) {
  if (ctx.Done()) return ctx.Err();
  const std::string want = identifierKey(id);
  // A blank id is answered before the dump is touched, so it gives nullopt even when the dump
  // cannot be opened.
  if (want.empty()) return std::optional<std::string>();
  {
    auto dump = openDump();
    if (!dump) return dump.error();
    std::shared_lock lock(mu_);
    // The shared lock is held until readLine returns, so a build in this object cannot replace the
    // rows between finding the offset and reading the line. The offset is applied to the same open
    // file whose state was compared.
    if (indexed_ && *indexed_ == dump->state) return readLine(ctx, *dump, want);
  }
  // A shared_mutex cannot be upgraded, so the shared lock ended with the block above. Several
  // callers may queue here for one stale state; the first builds, and the rest find indexed_
  // matching in ensureIndexed.
  std::unique_lock lock(mu_);
  // Opened again: the dump may have changed while this call waited.
  auto dump = openDump();
  if (!dump) return dump.error();
  if (base::Error err = ensureIndexed(ctx, *dump)) return err;
  return readLine(ctx, *dump, want);
}

base::Error AcousticBrainzIndex::openSideFile(const base::Context& ctx) {
  std::error_code ec;
  // Made absolute and normalised because the cache file's name is hashed from it: "./d.jsonl" and
  // "d.jsonl" must lead to one side file. Symbolic links are not resolved.
  const fs::path dump = fs::absolute(fs::path(opts_.dumpPath), ec).lexically_normal();
  if (ec) return base::errorf("acousticbrainz index: {}: {}", opts_.dumpPath, ec.message());
  std::string side;
  // The folder is tested, not the dump, because SQLite creates the database and its -wal and -shm
  // files there.
  if (::access(dump.parent_path().c_str(), W_OK) == 0) {
    side = dump.string() + std::string(kSideSuffix);
  } else if (!opts_.cacheDir.empty()) {
    fs::create_directories(opts_.cacheDir, ec);
    if (ec) return base::errorf("acousticbrainz index: {}: {}", opts_.cacheDir, ec.message());
    // Hashing the full path keeps dumps of the same name in different folders apart within one
    // cache folder. The 16 hex digits kept are 64 bits of the hash.
    const std::string hash = base::HexLower(base::Sha256(dump.string())).substr(0, 16);
    side = (fs::path(opts_.cacheDir) / ("acousticbrainz-" + hash + ".index.db")).string();
  } else {
    return base::errorf(
        "acousticbrainz index: the folder of {} is not writable and no cache folder is set",
        dump.string());
  }

  auto open = [&]() -> base::Error {
    sql::PoolOptions po;
    po.conn.filename = side;
    po.conn.pragmas = sidePragmas();
    pool_ = sql::Pool::Create(std::move(po));
    for (std::string_view stmt : {kCreateMeta, kCreateLines}) {
      if (auto r = pool_->Exec(ctx, stmt); !r) return r.error();
    }
    return base::Error();
  };
  base::Error err = open();
  // Deleting is kept for a database failure. A busy file is in use by another connection, and an
  // ended ctx says nothing about the file, so neither may cost an existing build.
  if (err && !ctx.Done() && sql::IsDatabaseFailure(err) && !sql::IsBusy(err)) {
    // The side file is this index's own: one that SQLite cannot use (torn,
    // not a database) is made again from nothing.
    base::Logf("acousticbrainz index: {}: {}; made again", side, err.message());
    (void)pool_->Close();
    removeSideFiles(side);
    err = open();
  }
  if (err) {
    (void)pool_->Close();
    // With pool_ empty again, the next lookup retries the opening from the start instead of using
    // a closed pool.
    pool_.reset();
    return base::wrapf(err, "acousticbrainz index: {}: {}", side, err.message());
  }
  sidePath_ = side;
  return base::Error();
}

base::Error AcousticBrainzIndex::ensureIndexed(const base::Context& ctx, const DumpFile& dump) {
  if (!pool_) {
    if (base::Error err = openSideFile(ctx)) return err;
  }
  if (indexed_ && *indexed_ == dump.state) return base::Error();
  auto built = readBuiltState(ctx, *pool_);
  if (!built) return base::wrap(built.error(), "acousticbrainz index");
  if (*built && (*built)->size == dump.state.size && (*built)->mtimeNs == dump.state.mtimeNs) {
    indexed_ = dump.state;
    return base::Error();
  }
  return build(ctx, dump);
}

base::Error AcousticBrainzIndex::build(const base::Context& ctx, const DumpFile& dump) {
  const auto started = std::chrono::steady_clock::now();
  // An immediate transaction takes SQLite's write lock at once, so no other builder can write
  // between the check below and the commit.
  auto tx = pool_->Begin(ctx, /*immediate=*/true);
  if (!tx) return base::wrap(tx.error(), "acousticbrainz index");
  // Another index over the same side file may have built it meanwhile.
  auto built = readBuiltState(ctx, *tx);
  if (!built) return base::wrap(built.error(), "acousticbrainz index");
  if (*built && (*built)->size == dump.state.size && (*built)->mtimeNs == dump.state.mtimeNs) {
    indexed_ = dump.state;
    return base::Error();
  }
  // Forgotten before the rows go: if the build fails, the next lookup must ask the side file what
  // it holds rather than trust this field.
  indexed_.reset();
  // The lookup index is dropped before the bulk insert and created after it, which is cheaper than
  // updating it row by row.
  for (std::string_view stmt : {"DELETE FROM dump_index", "DROP INDEX IF EXISTS dump_lines_by_mbid",
                                "DELETE FROM dump_lines"}) {
    if (auto r = tx->Exec(ctx, stmt); !r) return base::wrap(r.error(), "acousticbrainz index");
  }

  acousticBrainzIndexStats stats;
  base::Error insertErr;
  // One line of the dump: its bytes (without the "\n"), where it starts and
  // its length in the file.
  auto indexLine = [&](std::string_view text, int64_t offset, int64_t length) {
    // Blank lines are counted here and in no other counter, so lines can exceed indexed, skipped
    // and tooLong together.
    ++stats.lines;
    if (base::TrimSpace(text).empty()) return;
    const std::vector<std::string> keys = lineKeys(text);
    if (keys.empty()) {
      ++stats.skipped;
      return;
    }
    // Counted once per line, however many keys it has: {"a":{},"b":{}} adds 1 here and two rows to
    // dump_lines.
    ++stats.indexed;
    for (const std::string& key : keys) {
      // The lambda returns nothing, so the first failed insert is kept in insertErr and the read
      // loop checks it after the line.
      if (insertErr) return;
      auto r =
          tx->Exec(ctx, "INSERT INTO dump_lines (mbid, line_offset, line_length) VALUES (?, ?, ?)",
                   {key, offset, length});
      if (!r) insertErr = r.error();
    }
  };
  auto tooLong = [&](int64_t offset) {
    ++stats.lines;
    ++stats.tooLong;
    if (stats.tooLong <= kLoggedLongLines) {
      base::Logf("acousticbrainz index: {}: skip the line at byte {}: longer than {} bytes",
                 opts_.dumpPath, offset, opts_.maxLineBytes);
    }
  };

  const auto maxLine = static_cast<std::size_t>(opts_.maxLineBytes);
  std::string chunk(kReadChunk, '\0');
  std::string carried;  // the start of a line that the last piece cut
  bool overlong = false;
  int64_t lineStart = 0;
  int64_t pos = 0;  // the file offset of the next byte to look at
  // Say the pieces are "ab\ncd" and "e\n". The first indexes "ab" at offset 0, length 2, moves
  // lineStart to 3 and carries "cd". The second completes "cde" and indexes it at offset 3, length
  // 3. pos counts file bytes, so it stays right when a line's text is thrown away.
  while (true) {
    if (ctx.Done()) return ctx.Err();
    // read starts at the descriptor's own position, which is 0 because Line passes a newly opened
    // dump. One already read from would shift the stored offsets.
    const ssize_t n = ::read(dump.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return scanError(opts_.dumpPath, errno);
    }
    if (n == 0) break;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      // Tested before anything is appended, so carried stays within maxLine. A line of exactly
      // maxLine bytes is still indexed.
      if (!overlong && carried.size() + part.size() > maxLine) {
        overlong = true;
        // Swapping with a new string gives the memory back, where clear() could keep the capacity.
        // The rest of the line is then just counted up to its "\n".
        std::string().swap(carried);
      }
      pos += static_cast<int64_t>(part.size());
      if (nl == std::string_view::npos) {
        if (!overlong) carried.append(part);
        break;
      }
      if (overlong) {
        tooLong(lineStart);
      } else if (carried.empty()) {
        // A line that lies whole within the piece is indexed in place, without a copy.
        indexLine(part, lineStart, pos - lineStart);
      } else {
        carried.append(part);
        indexLine(carried, lineStart, pos - lineStart);
        carried.clear();
      }
      if (insertErr) return base::wrap(insertErr, "acousticbrainz index");
      overlong = false;
      pos += 1;  // the "\n"
      lineStart = pos;
      piece.remove_prefix(nl + 1);
    }
  }
  // After a final "\n" pos equals lineStart, so neither "a\n" nor an empty dump gains an extra
  // line here.
  if (pos > lineStart) {  // a last line without its "\n"
    if (overlong) {
      tooLong(lineStart);
    } else {
      indexLine(carried, lineStart, pos - lineStart);
    }
    if (insertErr) return base::wrap(insertErr, "acousticbrainz index");
  }

  // With line_offset as the second column, the first row for an mbid is already the earliest line,
  // so readLine's ORDER BY needs no sort.
  auto r = tx->Exec(ctx, "CREATE INDEX dump_lines_by_mbid ON dump_lines (mbid, line_offset)");
  if (!r) return base::wrap(r.error(), "acousticbrainz index");
  // Written in the same transaction as the rows, so the state is visible only with a complete
  // build. That state was taken before the first read: a dump that grows during the scan no longer
  // matches it and is indexed again at the next lookup.
  r = tx->Exec(ctx,
               "INSERT INTO dump_index (format, dump_size, dump_mtime_ns, lines, indexed, skipped, "
               "too_long) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {kIndexFormat, dump.state.size, dump.state.mtimeNs, stats.lines, stats.indexed,
                stats.skipped, stats.tooLong});
  if (!r) return base::wrap(r.error(), "acousticbrainz index");
  if (base::Error err = tx->Commit()) return base::wrap(err, "acousticbrainz index");
  // Set after the commit, so a failed commit leaves indexed_ empty.
  indexed_ = dump.state;
  ++builds_;
  lastBuild_ = stats;
  base::Logf("acousticbrainz index: {}: {} lines, {} indexed, {} skipped, {} too long, in {:.1f} s",
             opts_.dumpPath, stats.lines, stats.indexed, stats.skipped, stats.tooLong,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return base::Error();
}

base::Result<std::optional<std::string>> AcousticBrainzIndex::readLine(
    const base::Context& ctx, const DumpFile& dump, const std::string& id) const {
  int64_t offset = 0;
  int64_t length = 0;
  base::Error err = pool_->QueryRow(
      ctx,
      "SELECT line_offset, line_length FROM dump_lines WHERE mbid = ? ORDER BY line_offset LIMIT 1",
      {id}, [&](const sql::Row& r) {
        offset = r.Int(0);
        length = r.Int(1);
        return base::Error();
      });
  // No row means that the dump does not name the recording, which is an answer and not an error.
  if (base::Is(err, sql::kErrNoRows)) return std::optional<std::string>();
  if (err) return base::wrap(err, "acousticbrainz index");
  std::string line(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    // pread takes its offset as an argument, so it works on a descriptor that build has just read
    // to the end. It may return fewer bytes than asked, hence the loop.
    const ssize_t n = ::pread(dump.fd, line.data() + got, line.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return scanError(opts_.dumpPath, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A dump cut shorter since it was indexed no longer holds the line; the
  // next lookup sees its new size and indexes it again.
  if (got < line.size()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace orvane::musicproviders
