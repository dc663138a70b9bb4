// The NFO provider: candidate sidecars, reading them and the input revision.
#include "nfo/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "storage/fs_errors.h"

namespace orvane::nfo {

namespace {

// Used where the file opened well and errno therefore has nothing to report.
const base::Error kErrNotRegularFile = base::Error::Sentinel("not a regular file");

bool servedMode(std::string_view mode) {
  return mode == "tv" || mode == "movies" || mode == "music";
}

// The folder of a cleaned absolute path.
std::string parentOf(std::string_view path) {
  // "/films/Heat/a.mkv" gives "/films/Heat"; "/a.mkv" gives "/", since cutting at position 0 would
  // leave an empty folder.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// For the root folder the joined text is "//movie.nfo", and cleaning reduces it to "/movie.nfo".
std::string joinName(std::string_view folder, std::string_view name) {
  std::string p(folder);
  p += '/';
  p += name;
  return base::CleanSlashPath(p);
}

// The path without its extension: the text from the last "." after the last
// separator ("/" or "\") to the end; a name without such a dot has none.
std::string_view stemOf(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const auto dot = path.rfind('.');
  // A dot in a folder name is no extension: "/films/Heat.1995/Heat" stays whole, while
  // "/films/a.b.mkv" becomes "/films/a.b".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return path;
  return path.substr(0, dot);
}

// Keeps the first position of a repeated path. For movie.mkv the file's own sidecar is also the
// folder's movie.nfo, which would otherwise be read twice.
void addCandidate(std::vector<std::string>& list, std::string path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

}  // namespace

std::optional<std::string> localInputPathWithMountedSMB(std::string_view location,
                                                        const MountedSMBPathFunc& mountedSMBPath) {
  const std::string_view text = base::TrimSpace(location);
  if (text.empty()) return std::nullopt;
  if (base::HasPrefixFold(text, "smb://")) {
    if (!mountedSMBPath) return std::nullopt;
    auto local = mountedSMBPath(text);
    // The mapping's answer is used only if it is an absolute path.
    if (!local || !local->starts_with("/")) return std::nullopt;
    return base::CleanSlashPath(*local);
  }
  std::string path(text);
  if (base::HasPrefixFold(text, "file://")) {
    auto u = base::Url::Parse(text);
    if (!u) return std::nullopt;
    path = u->Path();
    if (path.empty()) return std::nullopt;
  }
  if (!path.starts_with("/")) return std::nullopt;
  return base::CleanSlashPath(path);
}

// Three outcomes: the bytes, an empty optional when the file is missing or over the cap, or an
// error for other failures. Callers can skip the second but have to handle the third.
base::Result<std::optional<std::string>> readNFO(const std::string& path) {
  int fd;
  do {
    // Non-blocking so that a FIFO in a sidecar's place cannot hang the call.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return storage::PathError("open", path, errno);
  }
  // Declared once fd is known to be valid, so each return below closes it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the type checked belongs to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return storage::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return storage::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return storage::PathError("open", path, kErrNotRegularFile);
  // One byte past the cap tells a file of exactly 1 MiB from a larger one.
  std::string buf(kMaxNFOBytes + 1, '\0');
  std::size_t got = 0;
  // A read may deliver less than asked for, so it repeats until end of file or a full buffer.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage::PathError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxNFOBytes) return std::optional<std::string>();
  buf.resize(got);
  return std::optional<std::string>(std::move(buf));
}

NFOProvider::NFOProvider(Options options) : options_(std::move(options)) {}

bool NFOProvider::ForMode(std::string_view mode) const { return servedMode(mode); }

// The order of the list is the order of preference, as Enrich stops at the first usable sidecar.
// ProviderInputRevision walks the same list, so a change here also changes revisions.
std::vector<std::string> NFOProvider::nfoCandidates(const enrich::Input& in) const {
  const std::string_view mode = base::TrimSpace(in.modeId);
  const std::string type = base::ToLowerSimple(base::TrimSpace(in.entityType));
  const auto file = localInputPathWithMountedSMB(in.filePath, options_.mountedSMBPath);
  auto folder = localInputPathWithMountedSMB(in.dirPath, options_.mountedSMBPath);
  // An explicit folder takes precedence; the file's parent only fills in for a missing or unusable
  // one.
  if (!folder && file) folder = parentOf(*file);
  std::optional<std::string> own;
  if (file) own = std::string(stemOf(*file)) + ".nfo";

  std::vector<std::string> out;
  auto ownSidecar = [&] {
    if (own) addCandidate(out, *own);
  };
  auto inFolder = [&](std::string_view name) {
    if (folder) addCandidate(out, joinName(*folder, name));
  };
  auto contains = [&](std::string_view word) { return type.find(word) != std::string::npos; };
  if (mode == "movies") {
    ownSidecar();
    inFolder("movie.nfo");
  } else if (mode == "tv") {
    // Tested before "show", so a type holding both words counts as an episode and never gets the
    // series' sidecar.
    if (contains("episode")) {
      ownSidecar();
    } else if (contains("show")) {
      inFolder("tvshow.nfo");
    } else {
      ownSidecar();
      inFolder("tvshow.nfo");
    }
  } else if (mode == "music") {
    if (contains("artist")) {
      inFolder("artist.nfo");
      inFolder("album.nfo");
    } else {
      inFolder("album.nfo");
      inFolder("artist.nfo");
    }
  }
  return out;
}

base::Result<enrich::Outcome> NFOProvider::Enrich(const base::Context& ctx,
                                                  const enrich::Input& in) const {
  if (!servedMode(in.modeId)) return enrich::NotFound();
  for (const auto& candidate : nfoCandidates(in)) {
    if (ctx.Done()) return ctx.Err();
    auto bytes = readNFO(candidate);
    // A read failure ends the search, so a less preferred sidecar does not silently replace an
    // unreadable one.
    if (!bytes) return bytes.error();
    if (!bytes->has_value()) continue;
    // Relative pictures resolve against the folder of the sidecar itself, which can differ from
    // the input's dirPath.
    auto res = parseNFO(**bytes, parentOf(candidate), in.modeId, options_.pictureOk);
    // A sidecar that maps to nothing does not block the next: if Heat.nfo is not XML, movie.nfo is
    // still tried.
    if (!res) continue;
    if (!res->externalIds.empty()) res->identityLockSource = "nfo";
    return enrich::Found(std::move(*res));
  }
  return enrich::NotFound();
}

// Builds path, NUL, state, NUL for each candidate without reading contents. A path cannot contain
// NUL, so the fields stay distinct. Missing candidates are listed too, so a sidecar that appears
// later changes the revision.
std::string NFOProvider::ProviderInputRevision(const enrich::Input& in) const {
  std::string out;
  for (const auto& candidate : nfoCandidates(in)) {
    out += candidate;
    out.push_back('\0');
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      // Whole nanoseconds in 64 bits: 5 s and 7 ns give 5000000007, so two writes within one
      // second can still differ.
      const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                         static_cast<int64_t>(st.st_mtim.tv_nsec);
      out += std::to_string(static_cast<int64_t>(st.st_size));
      out += ':';
      out += std::to_string(ns);
    } else if (errno == ENOENT) {
      out += "missing";
    } else {
      out += "unreadable";
    }
    out.push_back('\0');
  }
  return out;
}

}  // namespace orvane::nfo
