#include "diag/session_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gzip.h"
#include "server/http/events.h"

namespace orvane::diag {

namespace {

base::Error sessionPathError(std::string_view op, std::string_view path, int err) {
  return base::errorf("{} {}: {}", op, path, std::strerror(err));
}

base::Time sessionNow(const LoggerOptions& opts) {
  return opts.now ? opts.now() : base::Time::Now();
}

const base::Zone& sessionZone(const LoggerOptions& opts) {
  return opts.zone ? *opts.zone : base::LocalZone();
}

// Makes dir and every missing parent with mode (before the umask), then
// answers the first failure that is not "already there".
base::Error sessionMkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sessionPathError("mkdir", dir, ENOTDIR);
  }
  std::size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  const std::size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = sessionMkdirAll(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int e = errno;
    // Made by someone else meanwhile: fine when it is a directory.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sessionPathError("mkdir", dir, e);
  }
  return {};
}

base::Error sessionChmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return sessionPathError("chmod", path, errno);
  return {};
}

std::string joinSessionPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Sets every session file to 0600 and deletes the entries named
// "session-…" last modified before cutoff. Only dir itself is read; every
// failure is ignored.
void sessionPrune(const std::string& dir, base::Time cutoff) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with("session-")) continue;
    const std::string path = joinSessionPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) (void)::chmod(path.c_str(), 0600);
    const base::Time modified = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (modified.Before(cutoff)) (void)::remove(path.c_str());
  }
  ::closedir(d);
}

void sessionWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full or failing disk loses the line, nothing else
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The last n bytes of the file at path (all of it when shorter), reading
// no more than that; nothing when the file cannot be read.
std::optional<std::string> sessionReadTail(const std::string& path, std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t want = size < n ? size : n;
  const off_t start = static_cast<off_t>(size - want);
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd, out.data() + got, want - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;  // cut shorter meanwhile
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The value most redaction rules replace: everything up to a blank, a
// quote, a bracket or a separator of queries and lists.
constexpr std::string_view kSessionSecretValue = R"([^\s"'&#,;\\\[\]]+)";
// The value of a JSON string member, up to its closing quote.
constexpr std::string_view kSessionJSONValue = R"([^"\\]+)";

struct SessionRedactionRule {
  std::string_view keep;   // one group, kept as it is
  std::string_view value;  // replaced by "[redacted]"
};

constexpr SessionRedactionRule kSessionRedactionRules[] = {
    // An Authorization header or member; its scheme word is kept.
    {R"((?i)(authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token)\s+)?))",
     kSessionSecretValue},
    {R"((?i)(\bbearer\s+))", kSessionSecretValue},
    {R"((?i)(x-plex-token["']?\s*[:=]\s*["']?))", kSessionSecretValue},
    // token=, access_token=, X-Plex-Token= and their kin in queries.
    {R"((?i)(\b[\w.-]*token=))", kSessionSecretValue},
    {R"re((?i)("[\w.-]*token"\s*:\s*"))re", kSessionJSONValue},
    // Pairing codes: the JSON member, the query parameter, the words.
    {R"re((?i)("(?:pairing_?)?code"\s*:\s*"))re", kSessionJSONValue},
    {R"((?i)([?&]code=))", kSessionSecretValue},
    {R"((?i)(\bpairing[ _-]?code["']?(?:\s*[:=]\s*|\s+)["']?))", R"((?-i:[0-9A-Z]{8})\b)"},
};

const std::vector<std::unique_ptr<re2::RE2>>& sessionRedactionPatterns() {
  static const auto* patterns = [] {
    auto* out = new std::vector<std::unique_ptr<re2::RE2>>();
    for (const SessionRedactionRule& rule : kSessionRedactionRules) {
      out->push_back(std::make_unique<re2::RE2>(std::string(rule.keep) + std::string(rule.value)));
    }
    return out;
  }();
  return *patterns;
}

// True when text holds, in any case, one of the words every redaction rule
// needs: "token", "bearer", "authoriz" or "code". Most log lines hold none,
// and one plain pass over them costs less than a pattern scan.
bool sessionMayHoldSecret(std::string_view text) {
  static constexpr std::string_view kWords[] = {"token", "bearer", "authoriz", "code"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(text[i] | 0x20);  // ASCII letters to lower case
    if (c != 't' && c != 'b' && c != 'a' && c != 'c') continue;
    for (std::string_view word : kWords) {
      if (word[0] != c || text.size() - i < word.size()) continue;
      std::size_t k = 1;
      while (k < word.size() && static_cast<char>(text[i + k] | 0x20) == word[k]) ++k;
      if (k == word.size()) return true;
    }
  }
  return false;
}

}  // namespace

std::string redactSecrets(std::string text) {
  if (!sessionMayHoldSecret(text)) return text;
  text = server::http::redactAccessTokens(std::move(text));
  for (const auto& rule : sessionRedactionPatterns()) {
    re2::RE2::GlobalReplace(&text, *rule, R"(\1[redacted])");
  }
  return text;
}

base::Result<std::unique_ptr<Logger>> Logger::Open(std::string_view dir, LoggerOptions opts) {
  const std::string root(dir);
  if (auto err = sessionMkdirAll(root, 0700)) return err;
  if (auto err = sessionChmod(root, 0700)) return err;

  const base::Time now = sessionNow(opts);
  const base::Time::Civil c = base::InZone(now, sessionZone(opts)).ToCivil();
  std::string session = fmt::format("session-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year,
                                    c.month, c.day, c.hour, c.minute, c.second);
  std::string path = joinSessionPath(root, session + ".log");

  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sessionPathError("open", path, errno);
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return sessionPathError("chmod", path, e);
  }
  sessionPrune(root, now.Add(-kSessionMaxAge));
  return std::unique_ptr<Logger>(
      new Logger(fd, std::move(path), std::move(session), std::move(opts)));
}

Logger::Logger(int fd, std::string path, std::string session, LoggerOptions opts)
    : path_(std::move(path)), session_(std::move(session)), opts_(std::move(opts)), fd_(fd) {
  writer_ = std::thread([this] { writeBehind(); });
}

Logger::~Logger() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open = !closed_;
  }
  if (open) (void)Close();
}

void Logger::writeBehind() {
  pthread_setname_np(pthread_self(), "session-log");
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return;  // closed, and everything written
    // The first line of a batch wakes this thread; the lines that follow
    // it within kSessionLinger join it without waking anyone, so a burst
    // of lines costs one wake and one write(2) a millisecond.
    wake_.wait_for(lock, kSessionLinger, [this] { return closed_; });
    lock.unlock();
    writePending();
    lock.lock();
  }
}

void Logger::writePending() {
  std::lock_guard<std::mutex> file(fileMu_);
  std::string batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    batch.swap(pending_);
  }
  if (fd_ >= 0) sessionWriteAll(fd_, batch);
}

void Logger::Flush() { writePending(); }

std::size_t Logger::Write(std::string_view text) {
  const std::size_t taken = text.size();
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // A line without any word a secret follows is taken as it is, uncopied.
  std::string redacted;
  if (sessionMayHoldSecret(rest)) {
    redacted = redactSecrets(std::string(rest));
    rest = redacted;
  }

  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return taken;
  const base::Time now = sessionNow(opts_);
  // The local zone's offset takes the C library's time-zone lock; it is
  // asked once a second.
  if (now.Unix() != offsetSec_) {
    offset_ = sessionZone(opts_).OffsetAt(now.Unix());
    offsetSec_ = now.Unix();
  }
  const base::Time::Civil c = now.In(offset_).ToCivil();
  const std::string stamp = fmt::format("{:02d}:{:02d}:{:02d}.{:03d} | ", c.hour, c.minute,
                                        c.second, now.Nanosecond() / 1000000);
  const bool first = pending_.empty();
  std::string_view left = rest;
  while (true) {
    const std::size_t nl = left.find('\n');
    pending_.append(stamp);
    pending_.append(left.substr(0, nl));
    pending_.push_back('\n');
    if (nl == std::string_view::npos) break;
    left.remove_prefix(nl + 1);
  }
  dirty_ = true;
  const bool over = pending_.size() > opts_.pendingLimit;
  lock.unlock();
  if (over) {
    writePending();
  } else if (first) {
    wake_.notify_one();  // the later lines of the batch wake nobody
  }
  return taken;
}

std::optional<std::string> Logger::TailIfDirty(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_) return std::nullopt;
    dirty_ = false;
  }
  writePending();
  return sessionReadTail(path_, n);
}

std::optional<std::string> Logger::GzipTailIfDirty(std::size_t n) {
  std::optional<std::string> tail = TailIfDirty(n);
  if (!tail) return std::nullopt;
  auto zipped = base::Gzip(*tail);
  if (!zipped) return std::nullopt;
  return std::move(*zipped);
}

void Logger::MarkUrgent() { (void)urgent_.TrySend(true); }

base::Error Logger::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::errorf("close {}: file already closed", path_);
    closed_ = true;
  }
  wake_.notify_one();
  writer_.join();  // it writes out what is left before it ends
  std::lock_guard<std::mutex> file(fileMu_);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return sessionPathError("close", path_, errno);
  return {};
}

}  // namespace orvane::diag
