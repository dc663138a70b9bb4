/*
 * Gathers one support report by running a row of steps that turn problems into findings instead of
 * errors. Collect drives them: it fills option defaults, then runs the library and folder checks
 * on a second thread, into a scratch Report, while the calling thread reads the environment and
 * the database. Once that thread is joined the two halves are merged, and only then do the
 * optional scanner runs, the session logs and the extension check follow. The extension check
 * reads the file counts and scanner runs, so it comes after both, and findings are sorted last,
 * when no step can add more.
 */
#include "supportdiag/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "core/catalog.h"
#include "core/mode.h"
#include "core/storage.h"
#include "graph/libraries/libraries.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "proc/process.h"
#include "storage/file_uri.h"
#include "storage/fs_errors.h"
#include "storage/resolver.h"
#include "supportdiag/database_checks.h"
#include "supportdiag/scanner_runs.h"
#include "supportdiag/support_key.h"

namespace orvane::supportdiag {

namespace {

// Stands in for any MaxSamples below 1, so zero and negative options both mean 200.
constexpr int64_t kCollectDefaultMaxSamples = 200;
// Applies to each tool separately, so three hanging tools can use up to 15 seconds of run time one
// after another.
constexpr std::chrono::seconds kCollectToolTimeout{5};
constexpr std::size_t kCollectVersionMaxBytes = 300;
constexpr std::size_t kCollectMaxSessionLogs = 5;
// 8388608 bytes per log; with at most five logs the artefacts hold no more than 40 MiB.
constexpr int64_t kCollectLogTailBytes = 8 << 20;
// The report lists its tools in this order.
constexpr const char* kCollectTools[] = {"ffmpeg", "ffprobe", "fpcalc"};

std::string collectTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

#if defined(__linux__)
// The system and processor names are fixed when the program is compiled, so they describe the
// build and not the machine it runs on.
constexpr const char* kCollectOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kCollectOS = "darwin";
#elif defined(_WIN32)
constexpr const char* kCollectOS = "windows";
#else
constexpr const char* kCollectOS = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kCollectArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kCollectArch = "arm64";
#elif defined(__i386__)
constexpr const char* kCollectArch = "386";
#elif defined(__arm__)
constexpr const char* kCollectArch = "arm";
#else
constexpr const char* kCollectArch = "unknown";
#endif

// The compiler that built this program, as "<compiler>-<version>".
std::string collectToolchain() {
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ too and would otherwise be reported as gcc.
  return "clang-" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  return "gcc-" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string collectHostname() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even when it is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Gives "" when the link cannot be read, for example where there is no /proc.
std::string collectExecutable() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target without an error and adds no terminator. A result that fills the
  // whole buffer may therefore be cut, and is dropped rather than reported as a wrong path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// A missing file and an empty one both give 0. That suits the "-wal" and "-shm" files, which need
// not exist, so their absence raises no finding.
int64_t collectFileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// A finding that belongs to no single library leaves libraryId empty.
Finding collectFinding(std::string severity, std::string code, std::string message,
                       int64_t count = 0, std::string libraryId = {}) {
  return Finding{.severity = std::move(severity),
                 .code = std::move(code),
                 .message = std::move(message),
                 .count = count,
                 .libraryId = std::move(libraryId)};
}

// Whether the folder's URI is a reachable directory; the reason when not.
void collectFolderReachability(const base::Context& ctx, const storage::Resolver* resolver,
                               FolderReport& folder) {
  // Each early return sets error and leaves reachable alone, so the caller must pass a report with
  // reachable false and error empty. Afterwards either reachable is true or error holds the
  // reason.
  if (resolver == nullptr) {
    folder.error = "storage resolver unavailable";
    return;
  }
  auto provider = resolver->For(folder.uri);
  if (!provider) {
    folder.error = provider.error().message();
    return;
  }
  auto st = (*provider)->Stat(ctx, folder.uri);
  if (!st) {
    folder.error = st.error().message();
    return;
  }
  if (!st->isDir) {
    folder.error = "configured folder is not a directory";
    return;
  }
  folder.reachable = true;
}

// How many folders are asked for their status at once. A folder that
// cannot be reached costs its provider's retries (about 1.5 s for a local
// path), so the checks run side by side instead of adding up.
constexpr std::size_t kCollectFolderChecksAtOnce = 16;

void collectFoldersReachability(const base::Context& ctx, const storage::Resolver* resolver,
                                const std::vector<FolderReport*>& folders) {
  // Folders are taken in waves of 16: 40 folders give the ranges 0 to 15, 16 to 31 and 32 to 39.
  // The next wave starts only when the slowest check of the current one is done.
  for (std::size_t at = 0; at < folders.size(); at += kCollectFolderChecksAtOnce) {
    std::vector<std::jthread> wave;
    const std::size_t end = std::min(folders.size(), at + kCollectFolderChecksAtOnce);
    for (std::size_t i = at; i < end; ++i) {
      // The folder pointer is copied into the lambda because i moves on while the thread runs.
      // Each thread writes to its own FolderReport, so no lock is needed, and ctx can be held by
      // reference because the threads are joined before this function returns.
      wave.emplace_back([&ctx, resolver, folder = folders[i]] {
        collectFolderReachability(ctx, resolver, *folder);
      });
    }
  }  // each wave's threads are joined as it ends
}

// The libraries with their folders' reachability, the volume roots and
// their findings, into the libraries, mountedVolumes and findings of report.
void collectLibraries(const base::Context& ctx, const Dependencies& deps, Report& report) {
  // A failed listing gives one finding and leaves the libraries and volumes empty; the rest of the
  // collection carries on.
  auto libs = deps.Store->libraries().ListLibraries(ctx);
  if (!libs) {
    report.findings.push_back(
        collectFinding("error", "libraries.read_failed", libs.error().message()));
    return;
  }
  std::vector<FolderReport*> folders;
  for (const core::Library& lib : *libs) {
    LibraryReport lr{.id = lib.id,
                     .name = lib.name,
                     .mode = lib.modeId,
                     .type = lib.type,
                     .visibility = lib.visibility,
                     .folders = {}};
    for (const core::LibraryFolder& f : lib.folders) {
      // The folder starts as unreachable with no error, which is the state the reachability check
      // builds on.
      lr.folders.push_back(FolderReport{.id = f.id,
                                        .uri = f.uri,
                                        .path = storage::LocalPath(f.uri),
                                        .kind = f.kind,
                                        .availability = f.availability,
                                        .lastSeen = f.lastSeen,
                                        .reachable = false,
                                        .error = {}});
    }
    report.libraries.push_back(std::move(lr));
  }
  // Pointers into the reports are taken only after the last push_back, since a growing vector may
  // move its elements and leave the threads with dangling pointers.
  for (LibraryReport& lr : report.libraries) {
    for (FolderReport& fr : lr.folders) folders.push_back(&fr);
  }
  // Returns only when every folder has its status, so the loops below can read the reports without
  // locking.
  collectFoldersReachability(ctx, deps.Storage, folders);

  std::vector<VolumeReport>& volumes = report.environment.mountedVolumes;
  for (const LibraryReport& lr : report.libraries) {
    for (const FolderReport& fr : lr.folders) {
      if (!fr.reachable) {
        report.findings.push_back(
            collectFinding("error", "library.folder_unreachable",
                           "A configured library folder is not reachable: " + fr.error, 1, lr.id));
      }
      const std::string root = volumeRoot(fr.path);
      // Folders without a volume root, such as network shares, add no volume. For the rest the
      // first folder seen on a root decides its availability and error: if /srv/one is unreachable
      // and /srv/two is fine, "/" is still listed as unavailable.
      if (!root.empty() && std::none_of(volumes.begin(), volumes.end(),
                                        [&](const VolumeReport& v) { return v.path == root; })) {
        volumes.push_back(VolumeReport{.path = root, .available = fr.reachable, .error = fr.error});
      }
    }
  }
  // Sorted by path, so the list does not depend on the order of the libraries.
  std::sort(volumes.begin(), volumes.end(),
            [](const VolumeReport& a, const VolumeReport& b) { return a.path < b.path; });
}

// The extensions of the report that an installed built-in mode recognises.
std::set<std::string> collectRecognizedExtensions(const modes::Registry* registry,
                                                  const Report& report) {
  // Collects each extension once, from the database counts and from the scanner runs, so both
  // parts of the report must be filled before this is called.
  std::set<std::string> seen;
  for (const FileCount& fc : report.database.fileCounts) seen.insert(fc.extension);
  for (const ScannerReport& run : report.scannerRuns) {
    for (const ExtensionCount& ec : run.extensionCounts) seen.insert(ec.extension);
  }
  std::set<std::string> known;
  // Without a registry nothing can be recognised, and the result is empty.
  if (registry == nullptr) return known;
  std::vector<std::shared_ptr<core::ServerMode>> builtIn;
  for (auto& mode : registry->Installed()) {
    // Other installed modes are left out, so an extension that only such a mode knows is not
    // listed.
    if (isBuiltInMode(mode->ID())) builtIn.push_back(std::move(mode));
  }
  for (const std::string& ext : seen) {
    if (ext.empty()) continue;
    // The modes are asked about a made-up file. For the extension "flac" the probe has the path
    // "/probe.flac" and the matching file URI; no such file is created.
    core::File probe;
    probe.path = "/probe." + ext;
    probe.uri = storage::FileURI(probe.path);
    probe.extension = ext;
    for (const auto& mode : builtIn) {
      if (mode->Recognize(probe)) {
        known.insert(ext);
        // One mode that recognises the extension is enough.
        break;
      }
    }
  }
  return known;
}

// The file's bytes, or its last tailBytes when it is longer.
base::Result<std::string> collectReadTail(const std::string& path, int64_t tailBytes) {
  // Non-blocking, so that a pipe under a log's name cannot stall the collection.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return storage::PathError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // errno is saved before close, which may overwrite it; the read error below does the same.
    const int e = errno;
    close(fd);
    return storage::PathError("stat", path, e);
  }
  off_t offset = 0;
  // A 10 MiB log with a tail of 8 MiB is read from offset 2 MiB; a file of 8 MiB or less is read
  // from its start.
  if (st.st_size > tailBytes) offset = static_cast<off_t>(st.st_size - tailBytes);
  // The size seen here bounds the read, so that a log the server is still
  // writing to gives the bytes it held when it was examined.
  const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(st.st_size, tailBytes));
  std::string out(want, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from the bytes it has. A read
  // interrupted by a signal is simply tried again.
  while (got < want) {
    const ssize_t n = pread(fd, out.data() + got, want - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return storage::PathError("read", path, e);
    }
    // The end came early because the file shrank after fstat; the resize below then drops the
    // unused zero bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

}  // namespace

void collectFileSizes(const std::string& databasePath, DatabaseReport& out) {
  // A blank path leaves the sizes in out as they were.
  if (base::TrimSpace(databasePath).empty()) return;
  out.bytes = collectFileSize(databasePath);
  out.walBytes = collectFileSize(databasePath + "-wal");
  out.shmBytes = collectFileSize(databasePath + "-shm");
}

ToolReport probeTool(const base::Context& ctx, const std::string& name,
                     std::string_view searchPath) {
  ToolReport t{.name = name, .path = {}, .version = {}, .error = {}};
  std::string path = proc::lookPath(name, searchPath);
  if (path.empty()) {
    t.error = "exec: \"" + name + "\": executable file not found in $PATH";
    return t;
  }
  t.path = path;
  // The deadline is derived from ctx, so the run ends at whichever comes first, the end of the
  // caller's context or the tool's own 5 seconds.
  auto timed = base::WithTimeout(ctx, kCollectToolTimeout);
  proc::SpawnSpec spec;
  spec.path = std::move(path);
  spec.args = {"-version"};
  spec.onlyStandardFds = true;
  auto run = proc::Run(timed.ctx, spec,
                       proc::OutputLimits{.stdoutBytes = 64 << 10, .stderrBytes = 64 << 10});
  timed.cancel();
  if (!run) {
    t.error = run.error().message();
    return t;
  }
  // Standard output first, then standard error: the version line is the
  // first line of whichever the tool wrote to.
  const std::string output = run->out + run->err;
  const std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) {
    // The exit status matters only when the tool printed nothing. A tool that prints a version and
    // then exits with 3 still counts as probed, with no error.
    if (run->exit) t.error = run->exit.message();
    return t;
  }
  // Without a line break find gives npos, and substr then takes the whole text. A carriage return
  // left by a CRLF line end is removed next.
  std::string_view first = trimmed.substr(0, trimmed.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  t.version = std::string(first.substr(0, kCollectVersionMaxBytes));
  return t;
}

void collectEnvironment(const base::Context& ctx, std::string_view searchPath,
                        EnvironmentReport& out) {
  out.os = kCollectOS;
  out.architecture = kCollectArch;
  out.toolchain = collectToolchain();
  out.hostname = collectHostname();
  out.executable = collectExecutable();
  // The tools are probed one after another, and a missing tool still gets an entry, with its error
  // set.
  for (const char* tool : kCollectTools) out.tools.push_back(probeTool(ctx, tool, searchPath));
}

std::string volumeRoot(std::string_view path) {
  // Cleaning comes first, so that "//Volumes//Media/./Music/.." is seen as "/Volumes/Media". The
  // views below point into this string, so it must outlive them.
  const std::string cleaned = base::CleanSlashPath(path);
  const bool absolute = !cleaned.empty() && cleaned.front() == '/';
  std::string_view rest = cleaned;
  if (absolute) rest.remove_prefix(1);
  const std::size_t slash = rest.find('/');
  // For "/Volumes/Media/Music" rest is "Volumes/Media/Music", slash is 7 and second is cut to
  // "Media", giving "/Volumes/Media". A bare "/Volumes" has no further slash and falls through to
  // "/". The comparison is case-sensitive.
  if (slash != std::string_view::npos && rest.substr(0, slash) == "Volumes") {
    std::string_view second = rest.substr(slash + 1);
    second = second.substr(0, second.find('/'));
    return "/Volumes/" + std::string(second);
  }
  return absolute ? "/" : "";
}

void collectSessionLogs(const base::Context& ctx, const std::string& dirOption, Collection& out) {
  const std::string dir = collectTrimmed(dirOption);
  if (dir.empty()) return;
  std::vector<Finding>& findings = out.report.findings;
  // An ended context is reported as a finding, so the report shows why it has no logs.
  if (auto err = ctx.Err()) {
    findings.push_back(collectFinding("warning", "logs.read_failed", err.message()));
    return;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    findings.push_back(collectFinding("warning", "logs.read_failed",
                                      storage::PathError("open", dir, errno).message()));
    return;
  }
  struct Log {
    std::string name;
    int64_t modNanos;
  };
  std::vector<Log> logs;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("session-") || !name.ends_with(".log")) continue;
    struct stat st {};
    if (lstat((dir + "/" + std::string(name)).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    logs.push_back(
        Log{.name = std::string(name),
            .modNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  const int listErr = errno;
  closedir(d);
  if (listErr != 0) {
    findings.push_back(collectFinding("warning", "logs.read_failed",
                                      storage::PathError("readdirent", dir, listErr).message()));
    return;
  }
  // Newest first; equal times in name order, so the choice is repeatable.
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) {
    // The two times are swapped between the sides and the names are not, which sorts times
    // downwards and names upwards in one comparison.
    return std::tie(b.modNanos, a.name) < std::tie(a.modNanos, b.name);
  });
  // Cutting the list before any file is opened means that older logs are never read.
  if (logs.size() > kCollectMaxSessionLogs) logs.resize(kCollectMaxSessionLogs);
  for (const Log& log : logs) {
    if (auto err = ctx.Err()) {
      findings.push_back(collectFinding("warning", "logs.read_failed", err.message()));
      // Tails read before the context ended stay in the artefacts.
      return;
    }
    auto tail = collectReadTail(dir + "/" + log.name, kCollectLogTailBytes);
    if (!tail) {
      findings.push_back(collectFinding("warning", "logs.read_failed", tail.error().message()));
      // One unreadable log does not keep the others out. It still uses up one of the five places,
      // as no older log is taken instead.
      continue;
    }
    out.Artifacts["logs/" + log.name] = std::move(*tail);
  }
}

base::Result<Collection> Collect(const base::Context& ctx, const Dependencies& deps,
                                 const Options& opts) {
  if (deps.Store == nullptr) {
    return base::Error::New("support diagnostics: graph store is required");
  }
  // Works on a copy, so the caller's options keep their values while the later steps see the
  // defaults filled in.
  Options o = opts;
  if (o.MaxSamples < 1) o.MaxSamples = kCollectDefaultMaxSamples;
  // The clock can be replaced by the caller. This function reads it once at the start and once at
  // the end.
  if (!o.Now) o.Now = [] { return base::Time::Now().UTC(); };
  const base::Time start = o.Now();

  Collection c;
  Report& r = c.report;
  r.generatedAt = start;
  r.version = collectTrimmed(o.Version);

  collectFileSizes(o.DatabasePath, r.database);
  // The libraries' folders are checked while the environment and the
  // database are read: an unreachable folder's status takes its provider's
  // retries. Their parts of the report are merged in the order of the
  // steps, so the report is the same as one made step by step.
  Report libraries;
  {
    // The thread writes only to the scratch report while this thread writes to r, so the two need
    // no lock. The scratch report is declared outside the block because the join happens at the
    // closing brace and the merge below reads it afterwards.
    std::jthread folders([&] { collectLibraries(ctx, deps, libraries); });
    // getenv gives null when PATH is not set; an empty search path is passed on in that case.
    const char* searchPath = std::getenv("PATH");
    collectEnvironment(ctx, searchPath != nullptr ? searchPath : "", r.environment);
    collectDatabase(ctx, deps, o, r.database, r.findings);
  }
  r.libraries = std::move(libraries.libraries);
  r.environment.mountedVolumes = std::move(libraries.environment.mountedVolumes);
  // Library findings go in front of the database findings, although either thread may finish
  // first.
  r.findings.insert(r.findings.begin(), std::make_move_iterator(libraries.findings.begin()),
                    std::make_move_iterator(libraries.findings.end()));
  if (o.RunScanner) {
    // The scanner runs need both the registry and the resolver; with just one of them the request
    // ends in a finding.
    if (deps.Registry != nullptr && deps.Storage != nullptr) {
      r.scannerRuns = collectScannerRuns(ctx, deps, o, r.findings);
    } else {
      r.findings.push_back(collectFinding(
          "error", "scanner.dependencies_missing",
          "Scanner diagnostics require the installed mode registry and storage resolver."));
    }
  }
  collectSessionLogs(ctx, o.SessionLogDir, c);
  // Must follow the database and scanner steps, whose extensions it checks.
  r.recognizedExtensions = collectRecognizedExtensions(deps.Registry, r);
  // Must stay behind every step that can add a finding.
  sortFindings(r.findings);
  // The cast cuts off fractions: 1234.999 ms is reported as 1234.
  r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(o.Now().Sub(start)).count();
  return c;
}

}  // namespace orvane::supportdiag
