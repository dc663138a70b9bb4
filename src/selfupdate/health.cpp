// The self-update health record and its file.
#include "selfupdate/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "selfupdate/internal/fileio.h"

namespace orvane::selfupdate {

namespace {

// The version persistLocked writes and the one whose history Load takes over. Version 1 is
// replaced by a fresh record; others are refused.
constexpr int64_t kSchemaVersion = 2;
// Load reads no more than 65536 bytes, so a JSON object that runs past this is cut short and fails
// to decode.
constexpr size_t kMaxHealthFileBytes = 64 << 10;

// The file's contents, as read.
struct Persisted {
  // Stays 0 when the member is absent or null, and Load refuses 0 as an unknown version.
  int64_t schemaVersion = 0;
  SelfUpdateHealthIdentity identity;
  base::Time lastAttempt;
  base::Time lastSuccess;
  int64_t consecutiveFailures = 0;
  bool inProgress = false;
};

// Strict decoding: exact member names, no unknown members, the JSON types of
// the file format; null leaves a member at its zero value.
bool decodeString(const base::JsonValue& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

// Null has to be handled before decodeString, which would accept it and leave s empty for the time
// parser. Offsets are normalised: 12:00:00+02:00 becomes 10:00:00 UTC.
bool decodeTime(const base::JsonValue& v, base::Time& out) {
  std::string s;
  if (v.is_null()) return true;
  if (!decodeString(v, s)) return false;
  auto t = base::ParseRFC3339(s);
  if (!t) return false;
  out = t->UTC();
  return true;
}

bool decodeInt(const base::JsonValue& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}

// An unknown key ends the chain at false and fails the decode. An absent key is accepted and
// leaves its field empty, so such a file normally shows up in Load as another identity, not as a
// decode error.
bool decodeIdentity(const base::JsonValue& v, SelfUpdateHealthIdentity& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    bool ok = k == "version"        ? decodeString(m.value(), out.Version)
              : k == "build"        ? decodeString(m.value(), out.Build)
              : k == "sourceCommit" ? decodeString(m.value(), out.SourceCommit)
              : k == "manifestURL"  ? decodeString(m.value(), out.ManifestURL)
                                    : false;
    if (!ok) return false;
  }
  return true;
}

// One JSON object and nothing after it (white space aside).
bool decodePersisted(std::string_view text, Persisted& out) {
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& m : parsed->get_object()) {
    std::string_view k = m.key();
    const base::JsonValue& v = m.value();
    // Starts false so that a member name matching no branch is refused.
    bool ok = false;
    if (k == "schemaVersion") {
      ok = decodeInt(v, out.schemaVersion);
    } else if (k == "identity") {
      ok = decodeIdentity(v, out.identity);
    } else if (k == "lastAttempt") {
      ok = decodeTime(v, out.lastAttempt);
    } else if (k == "lastSuccess") {
      ok = decodeTime(v, out.lastSuccess);
    } else if (k == "consecutiveFailures") {
      ok = decodeInt(v, out.consecutiveFailures);
    } else if (k == "inProgress") {
      ok = v.is_null() || v.is_bool();
      if (v.is_bool()) out.inProgress = v.get_bool();
    }
    // out may be partly filled at this point; Load decodes into a local and drops it on failure,
    // so the record is not touched.
    if (!ok) return false;
  }
  return true;
}

// A zero time is written as 0001-01-01T00:00:00Z and reads back as zero, which keeps "never"
// intact across a restart.
std::string formatTime(const base::Time& t) { return t.UTC().FormatRFC3339Nano(); }

// "/var/d/x.json" gives "/var/d", "/x.json" gives "/", and a bare "x.json" gives ".", so the
// result is never empty and can be opened as a directory.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

SelfUpdateHealthState::SelfUpdateHealthState(Clock now) : now_(std::move(now)) {}

// Changes memory only: the flag is not part of the file, so nothing is persisted.
void SelfUpdateHealthState::Configure(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}

void SelfUpdateHealthState::resetHistoryLocked() {
  inProgress_ = false;
  lastAttempt_ = base::Time();
  lastSuccess_ = base::Time();
  consecutiveFailures_ = 0;
}

base::Error SelfUpdateHealthState::Load(std::string_view dataDir, std::string_view version,
                                        std::string_view build, std::string_view sourceCommit,
                                        std::string_view manifestURL) {
  // An empty dataDir means a path relative to the working directory. "/d" and "/d/" build the same
  // path, so loading with either form counts as the same binding below.
  std::string path = dataDir.empty()         ? std::string(kHealthFileName)
                     : dataDir.back() == '/' ? fmt::format("{}{}", dataDir, kHealthFileName)
                                             : fmt::format("{}/{}", dataDir, kHealthFileName);
  SelfUpdateHealthIdentity identity{std::string(version), std::string(build),
                                    std::string(sourceCommit), std::string(manifestURL)};
  std::lock_guard lock(mu_);
  if (loaded_) {
    if (path == statePath_ && identity == identity_) return base::Error();
    return base::Error::New("self-update health already loaded for another identity");
  }
  // Bound before the file is read, so that later transitions persist even
  // when the rest of loading fails.
  loaded_ = true;
  statePath_ = path;
  identity_ = identity;

  // Non-blocking so that a FIFO in the file's place cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // The file is first created by the next transition, not here.
    if (errno == ENOENT) return base::Error();
    auto err = internal::PathError("open", path, errno);
    return base::wrapf(err, "open self-update health: {}", err.message());
  }
  // Owns fd from here on, so the early returns below close it. The checks and reads use the
  // descriptor, not the path, and so concern the same opened object.
  internal::File file(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::New("self-update health is not a regular file");
  }
  std::string text;
  char buf[8192];
  while (text.size() < kMaxHealthFileBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxHealthFileBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  Persisted p;
  if (!decodePersisted(text, p)) return base::Error::New("decode self-update health");
  if (auto err = file.Close()) {
    return base::wrapf(err, "close self-update health: {}", err.message());
  }

  if (p.schemaVersion == 1) {
    // The old format carried no identity: start over.
    return persistLocked();
  }
  // The version is checked before the identity: a file of an unknown version is left as it is even
  // when it belongs to another build.
  if (p.schemaVersion != kSchemaVersion) return base::Error::New("invalid self-update health");
  if (!(p.identity == identity_)) return persistLocked();  // a new build: clean history
  // A record without an attempt must be blank otherwise: a zero lastAttempt with one failure is
  // refused, with all fields zero it passes. A negative count is refused in either case.
  bool plausible = p.consecutiveFailures >= 0 &&
                   (!p.lastAttempt.IsZero() ||
                    (!p.inProgress && p.lastSuccess.IsZero() && p.consecutiveFailures == 0));
  if (!plausible) return base::Error::New("invalid self-update health");
  lastAttempt_ = p.lastAttempt;
  lastSuccess_ = p.lastSuccess;
  consecutiveFailures_ = p.consecutiveFailures;
  // An attempt cannot outlive its process, so the loaded record is never in progress.
  inProgress_ = false;
  if (p.inProgress) {
    // The process ended during an attempt: that attempt failed.
    consecutiveFailures_++;
    // Saved at once, with inProgress false. A stored count of 3 becomes 4 in the file, and the
    // next start does not count the same interrupted attempt again.
    return persistLocked();
  }
  return base::Error();
}

// Call before the work begins: the inProgress mark on disk is what lets the next Load notice that
// the process died. As with the other transitions, the change in memory stays even when persisting
// fails.
base::Error SelfUpdateHealthState::Attempted() {
  std::lock_guard lock(mu_);
  inProgress_ = true;
  lastAttempt_ = now_().UTC();
  return persistLocked();
}

// payload tells that an update was staged. Its two marks are set here and not cleared by a later
// Completed(false), and they are not written to the file.
base::Error SelfUpdateHealthState::Completed(bool payload) {
  std::lock_guard lock(mu_);
  inProgress_ = false;
  lastSuccess_ = now_().UTC();
  consecutiveFailures_ = 0;
  if (payload) {
    stagedPayloadVerified_ = true;
    pendingRestart_ = true;
  }
  return persistLocked();
}

base::Error SelfUpdateHealthState::Failed() {
  std::lock_guard lock(mu_);
  inProgress_ = false;
  consecutiveFailures_++;
  return persistLocked();
}

// Keeps lastAttempt and the failure count. Clearing the mark on disk matters: otherwise the next
// start would count the cancelled attempt as failed.
base::Error SelfUpdateHealthState::Canceled() {
  std::lock_guard lock(mu_);
  inProgress_ = false;
  return persistLocked();
}

SelfUpdateHealthSnapshot SelfUpdateHealthState::Snapshot() const {
  std::lock_guard lock(mu_);
  // The values are positional, so their order must follow the member order of
  // SelfUpdateHealthSnapshot; two swapped bools would still compile.
  return SelfUpdateHealthSnapshot{enabled_,       inProgress_,          lastAttempt_,
                                  lastSuccess_,   consecutiveFailures_, stagedPayloadVerified_,
                                  pendingRestart_};
}

// The caller holds mu_. The new contents go to a temporary file that is synced and then renamed
// over the old one, so a reader finds the old record or the new one, not half of either.
base::Error SelfUpdateHealthState::persistLocked() {
  if (statePath_.empty()) return base::Error();
  const std::string dir = dirOf(statePath_);
  if (auto err = internal::MkdirAll(dir, 0700)) {
    return base::wrapf(err, "create self-update health directory: {}", err.message());
  }

  // The names must match those decodePersisted and decodeIdentity accept. A member added only here
  // would make the next Load fail, because unknown names are refused.
  base::JsonWriter w;
  w.BeginObject();
  w.Member("schemaVersion", kSchemaVersion);
  w.Key("identity");
  w.BeginObject();
  w.Member("version", identity_.Version);
  w.Member("build", identity_.Build);
  w.Member("sourceCommit", identity_.SourceCommit);
  w.Member("manifestURL", identity_.ManifestURL);
  w.EndObject();
  w.Member("lastAttempt", formatTime(lastAttempt_));
  w.Member("lastSuccess", formatTime(lastSuccess_));
  w.Member("consecutiveFailures", consecutiveFailures_);
  w.Member("inProgress", inProgress_);
  w.EndObject();
  std::string data = w.Take();
  data.push_back('\n');

  // Created in the target's own directory because rename does not work across file systems.
  auto tmp = internal::CreateTemp(dir, ".self-update-health-", "");
  if (!tmp) {
    return base::wrapf(tmp.error(), "create self-update health temp file: {}",
                       tmp.error().message());
  }
  const std::string tmpPath = tmp->path();
  // The temporary name never outlives this call.
  struct Cleanup {
    const std::string& path;
    // After a successful rename the temporary name is gone, so this removal fails and the error is
    // dropped on purpose. On the earlier error returns it deletes the leftover.
    ~Cleanup() { (void)internal::Remove(path); }
  } cleanup{tmpPath};

  if (auto err = tmp->Chmod(0600)) {
    return base::wrapf(err, "protect self-update health temp file: {}", err.message());
  }
  if (auto err = tmp->WriteAll(data)) {
    return base::wrapf(err, "write self-update health: {}", err.message());
  }
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (auto err = tmp->Sync()) return base::wrapf(err, "sync self-update health: {}", err.message());
  if (auto err = tmp->Close()) {
    return base::wrapf(err, "close self-update health: {}", err.message());
  }
  base::Error err = internal::Rename(tmpPath, statePath_);
  if (err) {
    // Some file systems refuse to rename over an existing file.
    auto rmErr = internal::Remove(statePath_);
    // A target that is already gone is as good as removed. If removal fails for another reason,
    // err still holds the error of the first rename.
    if (!rmErr || internal::IsNotExist(rmErr)) err = internal::Rename(tmpPath, statePath_);
  }
  if (err) return base::wrapf(err, "replace self-update health: {}", err.message());
  if (::chmod(statePath_.c_str(), 0600) != 0) {
    auto cerr = internal::PathError("chmod", statePath_, errno);
    return base::wrapf(cerr, "protect self-update health: {}", cerr.message());
  }
  // Makes the rename itself durable. It reports nothing, so a failure here does not fail the
  // transition.
  internal::SyncDir(dir);
  return base::Error();
}

}  // namespace orvane::selfupdate
