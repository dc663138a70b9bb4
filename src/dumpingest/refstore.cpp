/*
 * Keeps one SQLite index file open for queries and replaces it whole. Build fills a fresh
 * temporary file and Rework changes a copy of the installed one; both then go through swapIn,
 * which renames the result over the index and calls installLocked to open it and read its meta
 * table. Two locks divide the work: the file lock taken by BuildLock keeps builders apart, across
 * processes too, while mu_ guards installed_ between threads and is held alone only to install,
 * swap or close. Reload picks up a file that another process renamed into place, recognising it by
 * device and inode.
 */
#include "dumpingest/refstore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "dumpingest/download.h"

namespace orvane::dumpingest {

namespace sq = base::sqlite;

const base::Error kErrBuildRunning = base::Error::Sentinel("build already running");
const base::Error kErrIndexTooSmall = base::Error::Sentinel("new index too small");
const base::Error kErrNoDumpFiles = base::Error::Sentinel("no dump files");

namespace {

// Seven days, 604800 seconds; GetStatus already calls an index of exactly this age stale.
constexpr int64_t kStaleSeconds = 7 * 24 * 60 * 60;

std::string tempPath(std::string_view path) { return std::string(path) + ".tmp"; }
std::string lockPath(std::string_view path) { return std::string(path) + ".lock"; }

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Which file a path names now: its device and inode, {0, 0} when none.
std::pair<uint64_t, uint64_t> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A value no other build has: the time to the nanosecond and the process.
std::string newBuildId() {
  return std::to_string(base::Time::Now().UnixNano()) + "-" + std::to_string(::getpid());
}

// The refusal of a new index whose main table holds fresh rows where the
// installed one holds old (nullopt: no installed index), or none.
base::Error tooSmall(const std::string& prefix, const std::string& table, int64_t fresh,
                     std::optional<int64_t> old) {
  // The division rounds down, which still matches fresh * 100 <= old and cannot overflow: with old
  // 1000, 10 rows are refused and 11 pass; with old 199, 1 is refused and 2 pass. Without an old
  // index one row is enough. Past this line a non-zero fresh implies that old has a value, so the
  // message may read *old.
  if (fresh > 0 && (!old || fresh > *old / 100)) return base::Error();
  std::string why = fresh == 0
                        ? "holds no " + table
                        : "holds " + std::to_string(fresh) + " " + table + ", 1 % or less of the " +
                              std::to_string(*old) + " of the index it would replace";
  return base::Error::Wrapped(
      kErrIndexTooSmall,
      prefix + "new index refused: it " + why +
          (old ? "; the old index is kept" : "") +
          " (the dump files may be damaged or of the wrong kind; --force installs it anyway)");
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Trailing text, overflow and empty input all give nullopt instead of a partial number: "12x" is
  // refused, not read as 12.
  if (first == last || ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

// True while some open file description holds the build lock of path:
// asks the kernel which lock would conflict, without taking one.
bool buildLockHeld(const std::string& path) {
  int fd = ::open(lockPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  // Failing to open the file, as when it does not exist, counts as not held. Its presence alone
  // proves nothing, because BuildLock leaves it behind.
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The build lock of one index, held from construction until destruction
// (or the death of the process).
class BuildLock {
 public:
  BuildLock() = default;
  BuildLock(const BuildLock&) = delete;
  BuildLock& operator=(const BuildLock&) = delete;
  // Closing the descriptor drops the lock. The file itself stays: deleting it would let a later
  // builder lock a new inode while another still holds the old one.
  ~BuildLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Error Take(const std::string& path, const std::string& prefix) {
    std::string lp = lockPath(path);
    fd_ = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      return base::errorf("{}open build lock {}: {}", prefix, lp, std::strerror(errno));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_SETLK does not wait, and its lock belongs to the open file description rather than to
    // the process, so two builds within one process conflict as well.
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      int e = errno;
      ::close(fd_);
      fd_ = -1;
      if (e == EAGAIN || e == EACCES) {
        return base::Error::Wrapped(kErrBuildRunning, prefix + kErrBuildRunning.message());
      }
      return base::errorf("{}lock {}: {}", prefix, lp, std::strerror(e));
    }
    return base::Error();
  }

 private:
  int fd_ = -1;
};

// A read-write connection to a fresh or copied index file at path, set
// up for bulk writes: no journal and no synchronous writes (a failed build
// is thrown away), and a bounded page cache. Temporary data (the sorts of
// the index builds) stays in SQLite's temporary files, not in memory, so a
// build of tens of millions of rows keeps a small resident size.
base::Result<std::unique_ptr<sq::Conn>> openBuildConn(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& prefix) {
  sq::ConnOptions copts;
  copts.filename = path;
  auto opened = sq::Conn::Open(copts);
  if (!opened) return base::wrap(opened.error(), prefix + "open " + path);
  std::unique_ptr<sq::Conn> db = std::move(*opened);
  // The negative cache_size counts KiB, so the page cache is limited to 64 MiB.
  for (std::string_view pragma :
       {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-65536"}) {
    if (base::Error err = db->ExecScript(ctx, pragma)) return err;
  }
  return db;
}

// Copies the file from into a new file to with from's permissions: a clone
// where the file system shares blocks between files, else a copy inside
// the kernel, else (a file system that offers neither) through a buffer.
// The context is checked between pieces.
base::Error copyFile(const base::Context& ctx, const std::string& from, const std::string& to) {
  struct fdCloser {
    int fd = -1;
    ~fdCloser() {
      if (fd >= 0) ::close(fd);
    }
  };
  fdCloser in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::errorf("open {}: {}", from, std::strerror(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return base::errorf("stat {}: {}", from, std::strerror(errno));
  fdCloser out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) return base::errorf("create {}: {}", to, std::strerror(errno));
  if (::ioctl(out.fd, FICLONE, in.fd) == 0) return base::Error();

  constexpr size_t kPiece = size_t{64} << 20;
  off_t copied = 0;
  bool inKernel = true;
  std::vector<char> buf;
  while (copied < st.st_size) {
    if (ctx.Done()) return ctx.Err();
    const size_t want = std::min<size_t>(kPiece, static_cast<size_t>(st.st_size - copied));
    ssize_t n = -1;
    if (inKernel) {
      n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, want, 0);
      // Falling back is allowed only before the first byte: neither file offset has moved then, so
      // the read loop starts at 0. Once bytes are copied, the same errors end the copy.
      if (n < 0 && copied == 0 &&
          (errno == ENOSYS || errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL)) {
        inKernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(size_t{1} << 20);
      n = ::read(in.fd, buf.data(), std::min(want, buf.size()));
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::errorf("write {}: {}", to, std::strerror(errno));
          done += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::errorf("copy {}: {}", from, std::strerror(errno));
    // Zero before st_size means that the end of the file came early; without this check the loop
    // would never finish.
    if (n == 0) return base::errorf("copy {}: the file shrank while it was copied", from);
    copied += n;
  }
  // Closed by hand because close can report a late write error; fd becomes -1 on both paths so
  // that the destructor does not close it twice.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return base::errorf("close {}: {}", to, std::strerror(errno));
  }
  out.fd = -1;
  return base::Error();
}

// Table names are pasted into the COUNT(*) query, where SQLite accepts no bound parameter, so only
// ASCII letters, digits and underscores pass.
bool validTableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// What was read from one index file at install, replaced as a whole by the next install. ready
// means that the meta query succeeded and refreshed_at was not empty; age and schema do not count,
// so a stale index is still ready.
struct RefIndex::Installed {
  std::unique_ptr<sq::Pool> pool;
  bool ready = false;
  base::Time refreshedAt;  // zero when absent or unreadable
  std::string schema;
  std::map<std::string, std::string> extra;  // the extra meta keys found
  std::map<std::string, int64_t> rowCounts;
  uint64_t generation = 0;
  std::string buildId;  // build_id, else refreshed_at
  std::pair<uint64_t, uint64_t> file{0, 0};  // the file's identity when installed
};

RefIndex::RefIndex(std::string path, IndexSpec spec)
    : path_(std::move(path)), spec_(std::move(spec)) {
  if (path_.empty() || !isRegularFile(path_)) return;
  std::unique_lock lock(mu_);
  (void)installLocked(openIndex());
}

RefIndex::~RefIndex() { (void)Close(); }

std::unique_ptr<sq::Pool> RefIndex::openIndex() const {
  sq::PoolOptions opts;
  opts.conn.filename = path_;
  opts.conn.readOnly = true;
  opts.conn.pragmas = {"PRAGMA query_only=1"};
  return sq::Pool::Create(std::move(opts));
}

// Needs mu_ held alone. Callers close any earlier pool first, because installed_ is simply
// overwritten here.
base::Error RefIndex::installLocked(std::unique_ptr<sq::Pool> pool) {
  auto in = std::make_unique<Installed>();
  in->file = fileIdentity(path_);
  in->pool = std::move(pool);
  in->generation = ++lastGeneration_;
  std::string refreshed;
  bool sawRefreshed = false;
  base::Error err = in->pool->Query(base::Context::Background(), "SELECT k, v FROM meta", {},
                                    [&](const sq::Row& row) {
                                      std::string k = row.Text(0);
                                      std::string v = row.Text(1);
                                      static constexpr std::string_view kCount = "row_count:";
                                      // "row_count:titles" with the value "42" becomes
                                      // rowCounts["titles"] = 42; a value that is not a whole
                                      // number leaves the table without a count.
                                      if (k.starts_with(kCount)) {
                                        if (auto n = parseInt64(v))
                                          in->rowCounts[k.substr(kCount.size())] = *n;
                                      } else if (k == "refreshed_at") {
                                        refreshed = std::move(v);
                                        sawRefreshed = true;
                                      } else if (k == "schema") {
                                        in->schema = std::move(v);
                                      } else if (k == "build_id") {
                                        in->buildId = std::move(v);
                                      } else {
                                        for (const auto& key : spec_.extraMetaKeys) {
                                          if (k == key) in->extra[k] = std::move(v);
                                        }
                                      }
                                      return base::Error();
                                    });
  if (err) {
    // Not an index: kept installed, never ready; its lookups fail and
    // read as not found.
    in->rowCounts.clear();
    in->schema.clear();
    in->extra.clear();
    installed_ = std::move(in);
    return err;
  }
  if (in->buildId.empty()) in->buildId = refreshed;
  // Any non-empty refreshed_at makes the index ready, even one that does not parse; refreshedAt
  // then stays zero and GetStatus reports the index as stale.
  if (sawRefreshed && !refreshed.empty()) {
    in->ready = true;
    if (auto t = base::ParseRFC3339(refreshed)) in->refreshedAt = *t;
  }
  installed_ = std::move(in);
  return base::Error();
}

base::Error RefIndex::Close() {
  // Taking the lock alone waits for running Read calls, so the pool is not closed under them. A
  // later Reload or Build can install an index again.
  std::unique_lock lock(mu_);
  if (!installed_) return base::Error();
  base::Error err = installed_->pool->Close();
  installed_.reset();
  return err;
}

bool RefIndex::Ready() {
  std::shared_lock lock(mu_);
  return installed_ && installed_->ready;
}

Status RefIndex::GetStatus() { return GetStatus(base::Time::Now()); }

Status RefIndex::GetStatus(base::Time now) {
  std::shared_lock lock(mu_);
  Status st;
  st.state = "missing";
  // The kernel is asked, so a build in another process shows too, as does a Rework, which holds
  // the same lock.
  if (buildLockHeld(path_)) st.state = "building";
  if (!installed_) return st;
  const Installed& in = *installed_;
  st.ready = in.ready;
  st.rowCounts = in.rowCounts;
  st.schema = in.schema;
  st.buildId = in.buildId;
  if (auto it = in.extra.find("source_version"); it != in.extra.end())
    st.sourceVersion = it->second;
  if (auto it = in.extra.find("ingested"); it != in.extra.end()) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      if (!part.empty()) st.ingested.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!in.refreshedAt.IsZero()) st.lastBuilt = in.refreshedAt;
  // A running build hides staleness: state stays "building" and stale false, though the fields
  // filled above still describe the installed index. With no build running, an index that is not
  // ready stays "missing".
  if (st.state == "building" || !in.ready) return st;
  bool old = in.refreshedAt.IsZero() || now.Unix() - in.refreshedAt.Unix() >= kStaleSeconds;
  if (in.schema != spec_.currentSchema || old) {
    st.state = "stale";
    st.stale = true;
  } else {
    st.state = "ready";
  }
  return st;
}

bool RefIndex::Reload() {
  if (path_.empty()) return false;
  const auto now = fileIdentity(path_);
  {
    std::shared_lock lock(mu_);
    if (now == std::pair<uint64_t, uint64_t>{0, 0}) return false;
    if (installed_ && installed_->file == now) return false;
  }
  std::unique_ptr<sq::Pool> pool = openIndex();
  std::unique_lock lock(mu_);
  // Checked again because a Build or another Reload may have installed this file between the two
  // locks; the spare pool is then closed.
  if (installed_ && installed_->file == fileIdentity(path_)) {
    (void)pool->Close();
    return false;
  }
  if (installed_) {
    (void)installed_->pool->Close();
    installed_.reset();
  }
  if (base::Error err = installLocked(std::move(pool))) {
    base::Logf("{}reload {}: {}", spec_.logPrefix, path_, err);
  }
  return true;
}

bool RefIndex::Read(const std::function<void(sq::Pool& db)>& fn) {
  return Read([&](sq::Pool& db, uint64_t) { fn(db); });
}

// fn runs with the shared lock held, so a swap or Close waits until it returns. It must not keep
// the pool reference, which dies with the installed index, nor call a method that takes mu_,
// because std::shared_mutex forbids a thread to lock it twice.
bool RefIndex::Read(const std::function<void(sq::Pool& db, uint64_t generation)>& fn) {
  std::shared_lock lock(mu_);
  if (!installed_) return false;
  fn(*installed_->pool, installed_->generation);
  return true;
}

base::Error RefIndex::Build(const base::Context& ctx, const BuildSpec& spec) {
  const std::string& prefix = spec_.logPrefix;
  BuildLock buildLock;
  // Must come before tmp is touched: without the lock, the unlink below could delete the file
  // another build is writing. Being declared first, the lock is also released last, after tmp has
  // been swapped in or deleted.
  if (base::Error err = buildLock.Take(path_, prefix)) return err;

  const std::string tmp = tempPath(path_);
  // A killed build leaves its file behind; the lock says none runs now.
  ::unlink(tmp.c_str());
  auto opened = openBuildConn(ctx, tmp, prefix);
  if (!opened) {
    ::unlink(tmp.c_str());
    return opened.error();
  }
  std::unique_ptr<sq::Conn> db = std::move(*opened);
  // From here until swapIn each failure returns through this helper, which drops the connection
  // before deleting its file.
  auto fail = [&](base::Error err) {
    db.reset();
    ::unlink(tmp.c_str());
    return err;
  };

  if (base::Error err = db->ExecScript(ctx, spec.createTablesSQL)) return fail(err);
  if (spec.ingest) {
    if (base::Error err = spec.ingest(ctx, *db)) return fail(err);
  }
  if (!spec.createIndexesSQL.empty()) {
    if (base::Error err = db->ExecScript(ctx, spec.createIndexesSQL)) return fail(err);
  }
  std::vector<std::pair<std::string, std::string>> meta = {
      {"refreshed_at", base::FormatSecondsTime(base::Time::Now().UTC())},
      {"schema", spec_.currentSchema},
      {"build_id", newBuildId()}};
  meta.insert(meta.end(), spec.extraMeta.begin(), spec.extraMeta.end());
  for (const auto& [k, v] : meta) {
    auto res = db->Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)", {k, v});
    if (!res) return fail(res.error());
  }
  for (const auto& table : spec.countedTables) {
    if (!validTableName(table)) return fail(base::errorf("{}bad table name {}", prefix, table));
    int64_t n = 0;
    base::Error err = db->QueryRow(ctx, "SELECT COUNT(*) FROM " + table, {}, [&](const sq::Row& r) {
      n = r.Int(0);
      return base::Error();
    });
    if (err) return fail(err);
    auto res = db->Exec(ctx, "INSERT INTO meta(k,v) VALUES(?,?)", {"row_count:" + table, n});
    if (!res) return fail(res.error());
    if (table == spec.mainTable && !spec.force) {
      // Two different absences: nullopt when no ready index is installed, 0 when one is but
      // recorded no count for this table. In both cases any non-zero count passes and an empty
      // table is refused.
      std::optional<int64_t> old;
      {
        std::shared_lock lock(mu_);
        if (installed_ && installed_->ready) {
          auto it = installed_->rowCounts.find(table);
          old = it == installed_->rowCounts.end() ? 0 : it->second;
        }
      }
      if (base::Error err = tooSmall(prefix, table, n, old)) return fail(err);
    }
  }
  return swapIn(std::move(db), tmp);
}

base::Error RefIndex::Rework(
    const base::Context& ctx,
    const std::function<base::Error(const base::Context& ctx, sq::Conn& db)>& change) {
  const std::string& prefix = spec_.logPrefix;
  BuildLock buildLock;
  if (base::Error err = buildLock.Take(path_, prefix)) return err;
  {
    // Only presence is tested, so an index that is not ready can be reworked too. The shared lock
    // is released at once, since the build lock already keeps other builders from renaming a file
    // over path_ during the copy.
    std::shared_lock lock(mu_);
    if (!installed_) return base::errorf("{}no index to upgrade", prefix);
  }

  const std::string tmp = tempPath(path_);
  ::unlink(tmp.c_str());
  // The installed file is only read by its connections (query-only, no
  // journal left behind by a build), so a plain copy is a consistent one.
  if (base::Error err = copyFile(ctx, path_, tmp)) {
    ::unlink(tmp.c_str());
    return base::wrap(err, prefix + "copy " + path_);
  }
  auto opened = openBuildConn(ctx, tmp, prefix);
  if (!opened) {
    ::unlink(tmp.c_str());
    return opened.error();
  }
  std::unique_ptr<sq::Conn> db = std::move(*opened);
  base::Error err = change(ctx, *db);
  if (!err) {
    // The copy brings the meta rows of its source along, so build_id has to be replaced.
    // refreshed_at, schema and the row counts stay as copied unless change rewrites them, and no
    // size check is made here.
    auto res = db->Exec(ctx, "INSERT OR REPLACE INTO meta(k,v) VALUES('build_id',?)",
                        {newBuildId()});
    if (!res) err = res.error();
  }
  if (err) {
    db.reset();
    ::unlink(tmp.c_str());
    return err;
  }
  return swapIn(std::move(db), tmp);
}

base::Error RefIndex::swapIn(std::unique_ptr<sq::Conn> db, const std::string& tmp) {
  const std::string& prefix = spec_.logPrefix;
  base::Error closed = db->Close();
  db.reset();
  if (closed) {
    ::unlink(tmp.c_str());
    return closed;
  }
  // The build wrote without a journal or synchronous writes: the finished
  // index is made durable once, before it replaces the installed one.
  if (base::Error err = SyncPath(tmp, O_RDONLY)) {
    ::unlink(tmp.c_str());
    return base::wrap(err, prefix + "build");
  }

  // The swap: readers wait for it. Renaming over the installed file leaves
  // the open connections on the old file, so a failed rename keeps the old
  // index installed and answering.
  std::unique_lock lock(mu_);
  // rename switches the name in one step, so the path leads to the old file or the new one, never
  // to a half-written one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::errorf("{}install {}: {}", prefix, path_, std::strerror(e));
  }
  // The new name is made durable too; a failure here leaves a complete
  // index in place, so it is only logged.
  if (base::Error err = SyncPath(FolderOf(path_), O_RDONLY | O_DIRECTORY)) {
    base::Logf("{}install {}: {}", prefix, path_, err);
  }
  if (installed_) {
    (void)installed_->pool->Close();
    installed_.reset();
  }
  // There is no way back from here: the old file has lost its name, so an error is returned with
  // the new file in place and its pool installed, but not ready.
  if (base::Error err = installLocked(openIndex())) {
    return base::wrap(err, prefix + "open new index");
  }
  return base::Error();
}

bool tempIndexExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(tempPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool removeLeftoverBuild(const std::string& path) {
  if (path.empty() || !tempIndexExists(path)) return false;
  BuildLock lock;
  if (lock.Take(path, "")) return false;  // a build runs, or the lock cannot be taken
  const std::string tmp = tempPath(path);
  // Under the lock, tmp belongs to no running build. If one finished between the check and the
  // lock, tmp is gone, unlink fails and the answer is false.
  if (::unlink(tmp.c_str()) != 0) return false;
  base::Logf("removed the unfinished index build {}", tmp);
  return true;
}

std::string stripLeadingArticle(std::string_view key) {
  // The space in each article keeps "theory" whole, and only one article is removed: "the a team"
  // gives "a team".
  for (std::string_view article : {"the ", "a ", "an "}) {
    if (key.starts_with(article)) return std::string(trimSpaces(key.substr(article.size())));
  }
  return std::string(key);
}

std::vector<std::string> titleNormVariants(std::string_view key) {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    v = trimSpaces(v);
    if (v.empty()) return;
    for (const auto& have : out) {
      if (have == v) return;
    }
    out.emplace_back(v);
  };
  std::string trimmed(trimSpaces(key));
  add(trimmed);
  std::string stripped = stripLeadingArticle(trimmed);
  size_t letters = 0;
  for (char c : stripped) letters += c != ' ';
  // Short keys get no further variants: "the it" leaves "it", 2 bytes, so only "the it" is
  // returned. "jaws" gives "jaws", "the jaws", "a jaws" and "an jaws"; "the who" gives itself and
  // "who".
  if (letters < 3) return out;
  if (stripped == trimmed) {
    add("the " + trimmed);
    add("a " + trimmed);
    add("an " + trimmed);
  } else {
    add(stripped);
  }
  return out;
}

int artistScore(std::string_view want, std::string_view have) {
  if (want.empty() || have.empty()) return 0;
  if (want == have) return 60;
  // The length limit keeps very short keys from matching inside longer ones: "u2" against "u2
  // live" scores 0, while "abba" against "abba gold" scores 25.
  if (want.size() >= 3 && have.size() >= 3 &&
      (want.find(have) != std::string_view::npos || have.find(want) != std::string_view::npos)) {
    return 25;
  }
  return 0;
}

std::vector<std::string> splitStoredList(std::string_view stored) {
  std::vector<std::string> out;
  if (stored.empty()) return out;
  for (;;) {
    // Empty items are kept and spaces are not trimmed: "rock;;pop" gives "rock", "" and "pop", and
    // a trailing ";" adds an empty last item.
    const size_t semi = stored.find(';');
    out.emplace_back(stored.substr(0, semi));
    if (semi == std::string_view::npos) break;
    stored.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace orvane::dumpingest
