// The report store over POSIX calls: private folders, atomic private
// writes, listings by modification time and the strict reading of stored
// reports.
#include "health/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "health/codec.h"

namespace orvane::health {

const base::Error kErrNotExist = base::Error::Sentinel("file does not exist");

namespace {

constexpr std::string_view kStoreLatestName = "latest.json";
constexpr std::string_view kStoreTempPrefix = ".health-tmp-";
constexpr std::string_view kStoreCorruptSuffix = ".corrupt";

// "<op> <path>: <reason>", of identity kErrNotExist for an absent file.
base::Error storePathError(std::string_view op, const std::string& path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  if (errnum == ENOENT) return base::Error::Wrapped(kErrNotExist, std::move(text));
  return base::Error::New(std::move(text));
}

// "<prefix>: <cause>", keeping the cause's identity.
base::Error storeWrap(const base::Error& cause, std::string_view prefix) {
  return base::wrapf(cause, "{}: {}", prefix, cause.message());
}

std::string storeJoin(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Closes a descriptor on every path that does not close it itself.
struct StoreFd {
  int fd = -1;
  StoreFd() = default;
  explicit StoreFd(int f) : fd(f) {}
  StoreFd(const StoreFd&) = delete;
  StoreFd& operator=(const StoreFd&) = delete;
  ~StoreFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Makes dir and every missing parent with mode 0700.
base::Error storeMkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return base::Error();
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = storeMkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return storePathError("mkdir", dir, errno);
  }
  return base::Error();
}

base::Error ensurePrivateDirectory(const std::string& dir) {
  if (auto err = storeMkdirAll(dir)) return storeWrap(err, "health: create private directory");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return storeWrap(storePathError("lstat", dir, errno), "health: inspect private directory");
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Error::New("health: private directory is not a real directory");
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return storeWrap(storePathError("chmod", dir, errno), "health: set private directory mode");
  }
  return base::Error();
}

// Sets an existing report file to 0600 without reading or changing it.
base::Error repairReportFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Error();
    return storeWrap(storePathError("lstat", path, errno), "health: inspect report file");
  }
  if (!S_ISREG(st.st_mode)) return base::Error::New("health: report file is not a regular file");
  if (::chmod(path.c_str(), 0600) != 0) {
    return storeWrap(storePathError("chmod", path, errno), "health: set report file mode");
  }
  return base::Error();
}

// Whether a folder entry counts as a report file: no leading point, and
// ".json" after the last point.
bool isReportFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ".json";
}

// The report file names of dir, in no particular order; a read error is
// returned unchanged.
base::Result<std::vector<std::string>> reportFileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return storePathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (isReportFileName(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return storePathError("readdir", dir, readErr);
  return names;
}

// The report files of dir, oldest first by modification time, ties broken
// by name in ascending byte order. Every one must be a regular file.
base::Result<std::vector<std::string>> listReportFiles(const std::string& dir) {
  auto names = reportFileNames(dir);
  if (!names) return names.error();
  struct Entry {
    struct timespec mtime;
    std::string name;
  };
  std::vector<Entry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    struct stat st {};
    const std::string path = storeJoin(dir, name);
    if (::lstat(path.c_str(), &st) != 0) return storePathError("lstat", path, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Error::New("health: report directory contains a non-regular JSON entry");
    }
    entries.push_back({st.st_mtim, std::move(name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.name));
  return out;
}

// Flushes a folder's entries to disk. Platforms that cannot flush a folder
// say so with EINVAL (or that the operation is unsupported); that is no
// failure.
base::Error syncDirectory(const std::string& dir) {
  StoreFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return storePathError("open", dir, errno);
  if (::fsync(d.fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return storePathError("sync", dir, errno);
  }
  if (::close(d.release()) != 0) return storePathError("close", dir, errno);
  return base::Error();
}

base::Error storeWriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return storePathError("write", path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

// Replaces path with a complete, flushed owner-only file of data, written
// beside it under a temporary name. On failure the temporary file is gone
// and the target untouched; the failure is returned unwrapped.
base::Error atomicWritePrivate(const std::string& path, std::string_view data) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmp = storeJoin(dir, kStoreTempPrefix) + "XXXXXX";
  StoreFd f(::mkstemp(tmp.data()));
  if (f.fd < 0) return storePathError("create temporary file in", dir, errno);
  auto fail = [&](base::Error err) {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(f.fd, 0600) != 0) return fail(storePathError("chmod", tmp, errno));
  if (auto err = storeWriteAll(f.fd, data, tmp)) return fail(err);
  if (::fsync(f.fd) != 0) return fail(storePathError("sync", tmp, errno));
  if (::close(f.release()) != 0) return fail(storePathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(storePathError("rename", tmp, errno));
  if (::chmod(path.c_str(), 0600) != 0) return storePathError("chmod", path, errno);
  return syncDirectory(dir);
}

// Deletes the oldest report files of dir until limit remain, then flushes
// the folder.
base::Error trimReports(const std::string& dir, int limit) {
  auto files = listReportFiles(dir);
  if (!files) return files.error();
  const std::size_t keep = static_cast<std::size_t>(limit);
  for (std::size_t i = 0; i + keep < files->size(); ++i) {
    const std::string path = storeJoin(dir, (*files)[i]);
    if (::unlink(path.c_str()) != 0) return storePathError("remove", path, errno);
  }
  return syncDirectory(dir);
}

base::Error trimBoth(const std::string& historyDir, int historyLimit, const std::string& pendingDir,
                     int pendingLimit) {
  if (auto err = trimReports(historyDir, historyLimit)) {
    return storeWrap(err, "health: trim report history");
  }
  if (auto err = trimReports(pendingDir, pendingLimit)) {
    return storeWrap(err, "health: trim pending reports");
  }
  return base::Error();
}

// What reading one stored file gave: a report, a file that no longer
// decodes (decodeError), or a failure to read it (error).
struct StoredRead {
  std::optional<Report> report;
  base::Error decodeError;
  base::Error error;
};

// Reads one stored report strictly. A file holds the encoding and one line
// feed, so one byte more than the encoding's limit is the file's limit; the
// line feed is dropped before the strict parse (which takes nothing after
// the report but white space, and no more than the limit).
StoredRead readStoredReport(const std::string& path) {
  StoreFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return {.error = storePathError("open", path, errno)};
  // Reading two bytes past the limit tells a file that is too long from one
  // at the limit with its line feed.
  std::string bytes(kMaxReportBytes + 2, '\0');
  std::size_t n = 0;
  while (n < bytes.size()) {
    const ssize_t got = ::read(f.fd, bytes.data() + n, bytes.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto err = storePathError("read", path, errno);
      return {.error = storeWrap(err, "health: read report")};
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  bytes.resize(n);
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  auto report = ParseReport(bytes);
  if (!report) return {.decodeError = report.error()};
  return {.report = std::move(*report)};
}

// Renames a stored file that no longer decodes to "<name>.corrupt", where
// no listing takes it again. When the rename fails, the decode failure is
// the answer.
base::Error setAsideCorrupt(const std::string& path, const base::Error& decodeError) {
  const std::string to = path + std::string(kStoreCorruptSuffix);
  if (::rename(path.c_str(), to.c_str()) != 0) {
    auto err = storePathError("rename", path, errno);
    return base::wrapf(decodeError, "health: decode stored report: {} (set aside: {})",
                       decodeError.message(), err.message());
  }
  const auto slash = path.find_last_of('/');
  return syncDirectory(path.substr(0, slash));
}

}  // namespace

std::string ReportFileName(const Report& report, std::string_view encoding) {
  const base::Time t = report.generatedAt.UTC();
  const auto c = t.ToCivil();
  const auto digest = base::Sha256(encoding);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}.{:09d}Z-{}.json", c.year, c.month,
                     c.day, c.hour, c.minute, c.second, t.Nanosecond(),
                     base::HexLower(digest.data(), 8));
}

base::Result<std::unique_ptr<Store>> NewStore(std::string_view root, int historyLimit,
                                              int pendingLimit) {
  if (base::TrimSpace(root).empty()) return base::Error::New("health: store root is empty");
  if (historyLimit < 0 || pendingLimit < 0) {
    return base::Error::New("health: store limits must not be negative");
  }
  std::unique_ptr<Store> s(new Store());
  s->root_ = base::CleanSlashPath(root);
  s->historyDir_ = storeJoin(s->root_, "history");
  s->pendingDir_ = storeJoin(s->root_, "pending");
  s->historyLimit_ = historyLimit == 0 ? kDefaultHistoryLimit : historyLimit;
  s->pendingLimit_ = pendingLimit == 0 ? kDefaultPendingLimit : pendingLimit;
  for (const std::string* dir : {&s->root_, &s->historyDir_, &s->pendingDir_}) {
    if (auto err = ensurePrivateDirectory(*dir)) return err;
  }
  if (auto err = repairReportFile(storeJoin(s->root_, kStoreLatestName))) return err;
  for (const std::string* dir : {&s->historyDir_, &s->pendingDir_}) {
    auto names = reportFileNames(*dir);
    if (!names) return names.error();
    for (const auto& name : *names) {
      if (auto err = repairReportFile(storeJoin(*dir, name))) return err;
    }
  }
  if (auto err = trimBoth(s->historyDir_, s->historyLimit_, s->pendingDir_, s->pendingLimit_)) {
    return err;
  }
  return s;
}

base::Error Store::Record(const Report& report) {
  auto encoding = MarshalReport(report);
  if (!encoding) return encoding.error();
  const std::string name = ReportFileName(report, *encoding);
  const std::string data = *encoding + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = atomicWritePrivate(storeJoin(historyDir_, name), data)) {
    return storeWrap(err, "health: write report history");
  }
  if (auto err = atomicWritePrivate(storeJoin(root_, kStoreLatestName), data)) {
    return storeWrap(err, "health: write latest report");
  }
  if (auto err = atomicWritePrivate(storeJoin(pendingDir_, name), data)) {
    return storeWrap(err, "health: enqueue report");
  }
  return trimBoth(historyDir_, historyLimit_, pendingDir_, pendingLimit_);
}

base::Result<Report> Store::Latest() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = storeJoin(root_, kStoreLatestName);
  auto read = readStoredReport(path);
  if (read.report) return std::move(*read.report);
  if (read.error) return read.error;
  if (auto err = setAsideCorrupt(path, read.decodeError)) return err;
  // Set aside, the latest report is as absent as if it had never been.
  return storePathError("open", path, ENOENT);
}

base::Result<std::vector<QueuedReport>> Store::readAllLocked(const std::string& dir) {
  auto files = listReportFiles(dir);
  if (!files) return files.error();
  std::vector<QueuedReport> out;
  out.reserve(files->size());
  for (auto& name : *files) {
    const std::string path = storeJoin(dir, name);
    auto read = readStoredReport(path);
    if (read.error) return read.error;
    if (!read.report) {
      if (auto err = setAsideCorrupt(path, read.decodeError)) return err;
      continue;
    }
    out.push_back({std::move(name), std::move(*read.report)});
  }
  return out;
}

namespace {
std::vector<Report> storeReportsOnly(std::vector<QueuedReport> entries) {
  std::vector<Report> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.report));
  return out;
}
}  // namespace

base::Result<std::vector<Report>> Store::History() {
  std::lock_guard<std::mutex> lock(mu_);
  auto entries = readAllLocked(historyDir_);
  if (!entries) return entries.error();
  return storeReportsOnly(std::move(*entries));
}

base::Result<std::vector<Report>> Store::Pending() {
  auto entries = Queue();
  if (!entries) return entries.error();
  return storeReportsOnly(std::move(*entries));
}

base::Result<std::vector<QueuedReport>> Store::Queue() {
  std::lock_guard<std::mutex> lock(mu_);
  return readAllLocked(pendingDir_);
}

base::Error Store::MarkUploaded(const Report& report) {
  auto encoding = MarshalReport(report);
  if (!encoding) return encoding.error();
  std::lock_guard<std::mutex> lock(mu_);
  return removePendingLocked(ReportFileName(report, *encoding));
}

base::Error Store::RemoveQueued(std::string_view name) {
  if (!isReportFileName(name) || name.find('/') != std::string_view::npos) {
    return base::Error::New("health: invalid queued report name");
  }
  std::lock_guard<std::mutex> lock(mu_);
  return removePendingLocked(std::string(name));
}

base::Error Store::removePendingLocked(const std::string& name) {
  const std::string path = storeJoin(pendingDir_, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return storeWrap(storePathError("remove", path, errno), "health: remove uploaded report");
  }
  if (auto err = syncDirectory(pendingDir_)) return storeWrap(err, "health: sync pending queue");
  return base::Error();
}

}  // namespace orvane::health
