/*
 * Decides whether the supervisor runs the installed orvaned.exe or a newer copy staged under the
 * data folder. Candidates are listed, compared by version, verified if a verifier is given, asked
 * for their version and examined once more; a doubt at any step falls back to the installed path.
 * A copy that is rejected later gets a marker file beside it, which the next listing honours.
 * Nothing is remembered between calls: the folder's contents are the whole state.
 */
#include "tray/staged.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tray/paths.h"
#include "tray/text.h"
#include "tray/version.h"

namespace orvane::tray {

namespace fs = std::filesystem;

namespace {

// Bounds for one run of a payload with -version, so that a program that hangs or floods its output
// can't stall the choice.
constexpr size_t kVersionMaxOutput = 4096;
constexpr std::chrono::milliseconds kVersionTimeout{3000};
constexpr char kDefaultQuarantineReason[] = "rejected by Windows supervisor";

struct StagedTool {
  const char* variable;
  const char* file;
};
constexpr StagedTool kStagedTools[] = {
    {"QUORVEX_FFMPEG", "ffmpeg.exe"},
    {"QUORVEX_FFPROBE", "ffprobe.exe"},
    {"QUORVEX_FPCALC", "fpcalc.exe"},
};

// The name must already be known to hold both prefix and suffix, since the subtraction would wrap
// on a shorter one. For orvaned-9.9.9.exe, 17 - 8 - 4 leaves the 5 characters 9.9.9.
std::string stagedVersionOf(std::string_view name) {
  std::string_view prefix = kStagedPrefix, suffix = kStagedSuffix;
  return std::string(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// folder made absolute joined with name, when name stays exactly inside it.
Result<fs::path> stagedContained(const std::string& folder, const std::string& name) {
  std::error_code ec;
  fs::path dir = fs::absolute(PathFromUtf8(folder), ec);
  if (ec) return Error::New("invalid staged folder " + Quote(folder) + ": " + ec.message());
  fs::path joined = dir / PathFromUtf8(name);
  // Works on the text alone and follows no links. Joining an absolute name discards dir: with dir
  // /data/bin, the name /etc/x gives the relative path ../../etc/x, which differs from the name
  // and is refused. Both callers check IsStagedName first, which rules out separators.
  fs::path rel = joined.lexically_relative(dir);
  if (rel.is_absolute() || rel != PathFromUtf8(name)) {
    return Error::New("staged payload " + Quote(name) + " is outside " + Quote(Utf8FromPath(dir)));
  }
  return joined;
}

std::string stagedErrnoMessage(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Exclusive creation with mode 0600; the reason's line written and flushed
// to the disk (fsync, on Windows _commit) before the file is closed.
Error stagedWriteMarker(const std::string& path, const std::string& line, bool* existed) {
  *existed = false;
#ifdef _WIN32
  std::u16string wide = Utf16FromUtf8(path);
  int fd =
      ::_wopen(reinterpret_cast<const wchar_t*>(wide.c_str()),
               _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  // O_EXCL makes creation the test for an earlier marker, with no gap between looking and
  // creating. O_CLOEXEC keeps the descriptor from programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    int err = errno;
    // A payload that is already marked counts as success, and the first reason stays in the file.
    if (err == EEXIST) {
      *existed = true;
      return Error();
    }
    return Error::New("open " + path + ": " + stagedErrnoMessage(err));
  }
  // Names the first step that failed and stays null on success. The later steps look at it, so
  // that they don't replace the first error with their own.
  const char* op = nullptr;
  int err = 0;
  size_t off = 0;
  while (off < line.size()) {
#ifdef _WIN32
    int n = ::_write(fd, line.data() + off, static_cast<unsigned>(line.size() - off));
#else
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
#endif
    // A write may take only part of the line; off moves on by what was taken, and an interrupted
    // write is tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      op = "write", err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
#ifdef _WIN32
  if (op == nullptr && ::_commit(fd) != 0) op = "sync", err = errno;
  if (::_close(fd) != 0 && op == nullptr) op = "close", err = errno;
  if (op != nullptr) ::_wunlink(reinterpret_cast<const wchar_t*>(wide.c_str()));
#else
  // The comma puts both assignments under the if. The close below runs even after a failure, or
  // the descriptor would leak.
  if (op == nullptr && ::fsync(fd) != 0) op = "sync", err = errno;
  if (::close(fd) != 0 && op == nullptr) op = "close", err = errno;
  // A half-written marker must go: the next attempt would find it, report success and keep a
  // truncated reason.
  if (op != nullptr) ::unlink(path.c_str());
#endif
  if (op != nullptr)
    return Error::New(std::string(op) + " " + path + ": " + stagedErrnoMessage(err));
  return Error();
}

// An entry without '=' is returned whole, because substr accepts npos as a length.
std::string stagedEnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

}  // namespace

std::string StagedFolder(const std::string& dataDir) {
  return Utf8FromPath(PathFromUtf8(dataDir) / kStagedFolder);
}

// Accepts bare file names only, with both kinds of separator refused on each platform.
bool IsStagedName(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return false;
  }
  std::string_view prefix = kStagedPrefix, suffix = kStagedSuffix;
  // Without this check the prefix and suffix could overlap in a short name, and the subtraction in
  // stagedVersionOf would wrap.
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return ParseStagedVersion(stagedVersionOf(name)).has_value();
}

// Returns the absolute path of a staged file that exists now. The answer can go stale, which is
// why callers ask again before acting on it.
Result<std::string> StagedPath(const std::string& folder, const std::string& name,
                               const LinkCheck& isLink) {
  if (!IsStagedName(name)) return Error::New("invalid staged payload name " + Quote(name));
  Result<fs::path> path = stagedContained(folder, name);
  if (!path) return path.error();
  std::error_code ec;
  // Examines the entry itself, so a symbolic link is refused even when it leads to a regular file.
  // isLink is an optional further check for links that the file type doesn't show.
  fs::file_status st = fs::symlink_status(*path, ec);
  if (ec) return Error::New("lstat " + Utf8FromPath(*path) + ": " + ec.message());
  if (st.type() != fs::file_type::regular) {
    return Error::New(Utf8FromPath(*path) + " is not a regular file");
  }
  std::string out = Utf8FromPath(*path);
  if (isLink && isLink(out)) return Error::New(out + " is not a regular file");
  return out;
}

// Takes the payload's name, not the marker's: orvaned-9.9.9.exe gives
// orvaned-9.9.9.exe.quarantined. The marker need not exist.
Result<std::string> MarkerPath(const std::string& folder, const std::string& name) {
  if (!IsStagedName(name)) return Error::New("invalid staged payload name " + Quote(name));
  Result<fs::path> path = stagedContained(folder, name + kMarkerSuffix);
  if (!path) return path.error();
  return Utf8FromPath(*path);
}

// Errs towards true: a name that isn't valid or a marker that can't be examined keeps the payload
// from being used.
bool IsQuarantined(const std::string& folder, const std::string& name) {
  Result<std::string> marker = MarkerPath(folder, name);
  if (!marker) return true;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(PathFromUtf8(*marker), ec);
  // The type is tested rather than ec, because a missing file may set ec as well.
  if (st.type() == fs::file_type::not_found) return false;
  return true;  // it exists, or examining it failed
}

Result<std::vector<Candidate>> stagedPayloadCandidates(const std::string& folder,
                                                       const LinkCheck& isLink) {
  std::error_code ec;
  fs::file_status st = fs::status(PathFromUtf8(folder), ec);
  if (ec) return Error::New("stat " + folder + ": " + ec.message());
  if (st.type() != fs::file_type::directory) return Error::New(folder + " is not a directory");
  std::vector<std::string> names;
  fs::directory_iterator it(PathFromUtf8(folder), ec), end;
  if (ec) return Error::New("open " + folder + ": " + ec.message());
  // A failed increment also ends the loop, so ec must be checked afterwards or a partial listing
  // would pass as complete.
  for (; it != end; it.increment(ec)) {
    names.push_back(Utf8FromPath(it->path().filename()));
  }
  if (ec) return Error::New("readdir " + folder + ": " + ec.message());
  // Directory order is unspecified; sorting makes the result, and the winner between equal
  // versions, repeatable.
  std::sort(names.begin(), names.end());
  std::vector<Candidate> out;
  for (const std::string& name : names) {
    // An unusable entry is skipped here and below, so one bad file doesn't hide the others.
    if (!IsStagedName(name) || IsQuarantined(folder, name)) continue;
    Result<std::string> path = StagedPath(folder, name, isLink);
    if (!path) continue;
    out.push_back(Candidate{name, stagedVersionOf(name), *path});
  }
  return out;
}

// Returns the highest version strictly above the installed one, or nothing if the installed
// version can't be parsed. With 1.4.0 installed and 1.10.0, 1.3.9 and 1.5.0 staged, 1.10.0 is
// taken first, 1.3.9 is too old and 1.5.0 doesn't beat 1.10.0.
std::optional<Candidate> bestStagedPayload(const std::vector<Candidate>& candidates,
                                           std::string_view installedVersion) {
  auto installed = ParseReleaseVersion(installedVersion);
  if (!installed) return std::nullopt;
  std::optional<Candidate> best;
  std::vector<uint64_t> bestVersion;
  for (const Candidate& c : candidates) {
    auto v = ParseStagedVersion(c.version);
    if (!v || CompareVersions(*v, *installed) <= 0) continue;
    // On equal versions the earlier candidate stays.
    if (best && CompareVersions(*v, bestVersion) <= 0) continue;
    best = c;
    bestVersion = *v;
  }
  return best;
}

// Marks a payload as rejected and returns the marker's path; the payload file itself is left in
// place. The marker is written only after the path has proved to be a regular staged file directly
// in this data folder.
Result<std::string> quarantineStagedPayload(const std::string& dataDir,
                                            const std::string& payloadPath,
                                            const std::string& reason, const LinkCheck& isLink) {
  std::string folder = StagedFolder(dataDir);
  std::error_code ec;
  // The folder itself must be a real directory here; a symbolic link to one is refused.
  if (!fs::is_directory(fs::symlink_status(PathFromUtf8(folder), ec))) {
    return Error::New("invalid staged payload directory " + Quote(folder));
  }
  std::string name = Utf8FromPath(PathFromUtf8(payloadPath).filename());
  Result<std::string> marker = MarkerPath(folder, name);
  if (!marker) return Error::New("invalid staged payload path " + Quote(payloadPath));
  fs::path absFolder = fs::absolute(PathFromUtf8(folder), ec);
  fs::path absPayload = fs::absolute(PathFromUtf8(payloadPath), ec);
  // Only the last part of payloadPath was used so far. Rebuilding the full path from it catches a
  // valid name that lies in another folder or in a subfolder.
  if (absFolder / PathFromUtf8(name) != absPayload) {
    return Error::New("staged payload " + Quote(payloadPath) + " is outside " +
                      Quote(Utf8FromPath(absFolder)));
  }
  Result<std::string> resolved = StagedPath(folder, name, isLink);
  if (!resolved || PathFromUtf8(*resolved) != absPayload) {
    return Error::New("staged payload " + Quote(payloadPath) + " is no longer a regular file");
  }
  std::string line(TrimSpace(reason));
  if (line.empty()) line = kDefaultQuarantineReason;
  line.push_back('\n');
  bool existed = false;
  // An Error tests true when it holds a failure. An existing marker isn't one, so quarantining
  // twice returns the same path.
  if (Error err = stagedWriteMarker(*marker, line, &existed)) return err;
  return *marker;
}

// Points a staged server at the tools that lie beside the installed one. A variable already set to
// something other than blanks is kept, a blank one is replaced and an absent one is appended. When
// the chosen path is the installed one, env comes back unchanged.
std::vector<std::string> stagedSidecarEnvironment(std::vector<std::string> env,
                                                  const std::string& installedPath,
                                                  const std::string& chosenPath) {
  fs::path installed = PathFromUtf8(installedPath).lexically_normal();
  if (installed == PathFromUtf8(chosenPath).lexically_normal()) return env;
  fs::path dir = installed.parent_path();
  for (const StagedTool& tool : kStagedTools) {
    fs::path file = dir / tool.file;
    std::error_code ec;
    // A tool that isn't there leaves its variable as it was, rather than pointing it at a missing
    // file.
    if (!fs::is_regular_file(file, ec)) continue;
    std::string entry = std::string(tool.variable) + "=" + Utf8FromPath(file);
    bool handled = false;
    for (std::string& e : env) {
      // Windows ignores case in variable names, so Quorvex_FFmpeg counts as QUORVEX_FFMPEG and no
      // second entry is added. Only the first match is considered.
      if (!EqualFoldASCII(stagedEnvName(e), tool.variable)) continue;
      size_t eq = e.find('=');
      std::string_view value =
          eq == std::string::npos ? std::string_view() : std::string_view(e).substr(eq + 1);
      if (TrimSpace(value).empty()) e = entry;
      handled = true;
      break;
    }
    if (!handled) env.push_back(entry);
  }
  return env;
}

// Runs the payload, so callers that verify files must do so first. The trimmed output has to be a
// release version and nothing else; extra text makes the probe fail.
Result<std::string> probePayloadVersion(Launcher& launcher, const std::string& path) {
  Launcher::Captured got = launcher.capture(path, {"-version"}, kVersionMaxOutput, kVersionTimeout);
  if (got.timedOut) return Error::New("timed out after " + FormatDuration(kVersionTimeout));
  if (got.error) return got.error;
  if (got.overflow)
    return Error::New(Sprintf("output exceeded %d bytes", static_cast<int>(kVersionMaxOutput)));
  std::string version(TrimSpace(got.output));
  if (!isReleaseVersion(version)) return Error::New("invalid version output " + Quote(version));
  return version;
}

// Returns a path in every case and reports problems only through logf. The cheap checks come
// first, so no program is started unless a usable candidate exists.
std::string preferredSidecarPathWithTrust(const PayloadChoice& choice) {
  const std::string& installed = choice.installedPath;
  auto log = [&](const std::string& line) {
    if (choice.logf) choice.logf(line);
  };
  if (choice.dataDir.empty() || !choice.probeVersion) return installed;
  std::string folder = StagedFolder(choice.dataDir);
  std::error_code ec;
  // A missing folder just means that nothing was ever staged, so it isn't logged, unlike a folder
  // that can't be read.
  if (fs::status(PathFromUtf8(folder), ec).type() == fs::file_type::not_found) return installed;
  Result<std::vector<Candidate>> candidates = stagedPayloadCandidates(folder, choice.isLink);
  if (!candidates) {
    log("staged payload directory unavailable: " + candidates.error().message() +
        "; using fixed orvaned.exe");
    return installed;
  }
  if (candidates->empty()) return installed;
  if (choice.verify != nullptr) {
    Result<std::shared_ptr<void>> pin = (*choice.verify)(installed);
    if (!pin) {
      log("installed orvaned.exe failed Authenticode verification: " + pin.error().message());
      return installed;
    }
  }
  // The installed version is the baseline for "newer"; without it no candidate can be judged.
  Result<std::string> installedVersion = choice.probeVersion(installed);
  if (!installedVersion) {
    log("staged payloads present but fixed orvaned.exe version probe failed: " +
        installedVersion.error().message() + "; using fixed payload");
    return installed;
  }
  std::optional<Candidate> best = bestStagedPayload(*candidates, *installedVersion);
  if (!best) return installed;
  // The candidate's pin is held through its version probe and the final
  // check, so that the file checked is the file probed.
  std::shared_ptr<void> pin;
  // This has to precede the probe below, which executes the candidate.
  if (choice.verify != nullptr) {
    Result<std::shared_ptr<void>> got = (*choice.verify)(best->path);
    if (!got) {
      log(Sprintf("staged payload %s failed Authenticode verification: %s; using fixed %s",
                  best->name.c_str(), got.error().message().c_str(), installedVersion->c_str()));
      return installed;
    }
    pin = *got;
  }
  Result<std::string> reported = choice.probeVersion(best->path);
  if (!reported) {
    log(Sprintf("staged payload %s version probe failed: %s; using fixed %s", best->name.c_str(),
                reported.error().message().c_str(), installedVersion->c_str()));
    return installed;
  }
  // The version in the file name is only a claim. A file named orvaned-9.9.9.exe that prints 9.9.8
  // is refused.
  if (*reported != best->version) {
    log(Sprintf("staged payload %s reports version %s; using fixed %s", best->name.c_str(),
                Quote(*reported).c_str(), installedVersion->c_str()));
    return installed;
  }
  // The probe took time, during which the file could have been removed or replaced by a link, so
  // its path is examined again.
  Result<std::string> again = StagedPath(folder, best->name, choice.isLink);
  if (!again || *again != best->path) {
    log(Sprintf("staged payload %s changed during validation; using fixed %s", best->name.c_str(),
                installedVersion->c_str()));
    return installed;
  }
  log(Sprintf("using staged orvaned.exe %s (fixed payload is %s)", best->version.c_str(),
              installedVersion->c_str()));
  return best->path;
}

}  // namespace orvane::tray
