#include "mbds/dumps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "dumpingest/download.h"
#include "dumpingest/origin.h"
#include "dumpingest/tar.h"
#include "proc/process.h"

namespace orvane::mbds {

namespace {

// How much output is still read after the tar reader failed.
constexpr size_t kDrainAfterWalkError = size_t{64} << 20;

// Stops reading LATEST once its limit is reached.
const base::Error kErrBodyLimit = base::Error::Sentinel("body limit reached");
// Stops a request whose status is not 200 before its body.
const base::Error kErrNotOK = base::Error::Sentinel("status not 200");

// What is kept of a program's error output.
constexpr size_t kStderrKeep = 64 << 10;
// The most of a version file that is read.
constexpr size_t kVersionFileLimit = 64 << 10;

std::string errnoText() { return std::strerror(errno); }

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string archiveURL(const Remote& remote, std::string_view version, std::string_view entity) {
  return remote.root + std::string(kDumpPath) + std::string(version) + "/" + archiveName(entity);
}

// The folder and its missing parents, each made with mode 0755.
base::Error makeDirs(const std::string& dir) {
  std::string at;
  for (const auto& part : std::filesystem::path(dir)) {
    at = at.empty() ? part.string() : (std::filesystem::path(at) / part).string();
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::errorf("create {}: {}", at, errnoText());
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::errorf("create {}: not a folder", dir);
  }
  return base::Error();
}

// The first bytes of a regular file, or none when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(kVersionFileLimit, '\0');
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got += static_cast<size_t>(n);
      if (n == 0 || got == text.size()) {
        text.resize(got);
        out = std::move(text);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

// The body of url into part (mode 0666); a failure leaves no part.
base::Error fetchToPart(const base::Context& ctx, httpclient::Client& client,
                        const std::string& url, const std::string& part) {
  return dumpingest::FetchToFile(ctx, client, url, kUserAgent, part, 0666);
}

base::Error renamePart(const std::string& part, const std::string& target) {
  if (::rename(part.c_str(), target.c_str()) == 0) return base::Error();
  base::Error err = base::errorf("rename {}: {}", part, errnoText());
  ::unlink(part.c_str());
  return err;
}

base::Error checkVersion(std::string_view version) {
  if (validVersion(version)) return base::Error();
  return base::errorf("invalid dump version {:?}", version);
}

// One program reading an archive: xz whose output our tar reader walks,
// or tar extracting the member. The error output is drained by a thread
// of its own from the start, so the program never blocks on it.
class CmdEntry final : public TarEntry {
 public:
  CmdEntry(const base::Context& ctx, std::unique_ptr<proc::Child> child, std::string archive,
           std::string member, std::string program, bool walk)
      : ctx_(ctx),
        child_(std::move(child)),
        archive_(std::move(archive)),
        member_(std::move(member)),
        program_(std::move(program)),
        walk_(walk) {
    errThread_ = std::thread([this, fd = child_->stderrFd()] { drainErrors(fd); });
  }

  ~CmdEntry() override {
    if (!waited_) {
      child_->Kill();
      (void)wait();
    }
  }

  base::Error Stream(const dumpingest::ByteSink& sink) override;

 private:
  // Reads fd to its end, keeping the first kStderrKeep bytes.
  void drainErrors(int fd) {
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const size_t keep = std::min(static_cast<size_t>(n), kStderrKeep - errText_.size());
      errText_.append(buf, keep);
    }
  }

  // Waits for the program and for the end of its error output.
  base::Error wait() {
    waited_ = true;
    base::Error exit = child_->Wait();
    // The program's whole group is gone now, so the error pipe has ended.
    errThread_.join();
    return exit;
  }

  // "<archive>: <program>: <exit>: <first line of the error output>".
  base::Error exitError(const base::Error& exit) const {
    std::string_view line = errText_;
    line = base::TrimSpace(line.substr(0, line.find('\n')));
    if (line.empty()) return base::errorf("{}: {}: {}", archive_, program_, exit.message());
    return base::errorf("{}: {}: {}: {}", archive_, program_, exit.message(), line);
  }

  const base::Context ctx_;
  std::unique_ptr<proc::Child> child_;
  const std::string archive_;
  const std::string member_;
  const std::string program_;  // "xz" or "tar", for messages
  const bool walk_;            // the output is a tar stream to walk
  std::thread errThread_;
  std::string errText_;  // written by errThread_ until it is joined
  bool waited_ = false;
  bool streamed_ = false;
};

base::Error CmdEntry::Stream(const dumpingest::ByteSink& sink) {
  if (streamed_) return base::errorf("{}: {} already read", archive_, member_);
  streamed_ = true;
  base::Error sinkErr;  // the sink's, which stops everything
  base::Error walkErr;  // the tar walk's; the output is still read to its end
  base::Error readErr;
  std::optional<dumpingest::TarMemberReader> tar;
  if (walk_) {
    tar.emplace(member_, [&](std::string_view bytes) {
      sinkErr = sink(bytes);
      return sinkErr;
    });
  }
  size_t drained = 0;   // bytes read after a walk error
  bool gaveUp = false;  // the program was stopped after one
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  const int fd = child_->stdoutFd();
  while (!ctx_.Done()) {
    ssize_t n = ::read(fd, buf.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = base::errorf("{}: read {} output: {}", archive_, program_, errnoText());
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (!tar) {
      sinkErr = sink(chunk);
      if (sinkErr) break;
      continue;
    }
    // After a walk error the output is read and dropped a while longer,
    // so that the program's own verdict on the archive (a failed check,
    // which comes within a block) is the one reported; then it is stopped.
    if (walkErr) {
      drained += chunk.size();
      if (drained >= kDrainAfterWalkError) {
        gaveUp = true;
        break;
      }
      continue;
    }
    if (base::Error err = tar->Write(chunk)) {
      if (sinkErr) break;
      walkErr = err;
    }
  }
  // The program's end of the output ends the context's kill too; a stop of
  // ours must end the program before it is waited for.
  const bool stopped = sinkErr || readErr || ctx_.Done() || gaveUp;
  if (stopped) child_->Kill();
  const base::Error exit = wait();
  if (sinkErr) return sinkErr;
  if (ctx_.Done()) return ctx_.Err();
  if (readErr) return readErr;
  if (exit && !gaveUp) return exitError(exit);
  if (walkErr) return base::wrapf(walkErr, "{}: {}", archive_, walkErr.message());
  if (!tar) return base::Error();
  base::Error end = tar->Finish();
  if (base::Is(end, dumpingest::kErrTarNoMember)) {
    return base::wrapf(end, "{}: no {} entry", archive_, member_);
  }
  return base::wrapf(end, "{}: {}", archive_, end.message());
}

}  // namespace

httpclient::Options downloadClientOptions() {
  return dumpingest::DownloadClientOptions(std::chrono::hours(12), std::string(kUserAgent));
}

std::string archiveName(std::string_view entity) { return std::string(entity) + ".tar.xz"; }

std::optional<FileSet> localFiles(const std::string& dumpDir) {
  FileSet set;
  for (std::string_view entity : kEntities) {
    std::string path = joinPath(dumpDir, archiveName(entity));
    if (xzComplete(path)) set.emplace(entity, std::move(path));
  }
  if (!set.contains("artist")) return std::nullopt;
  return set;
}

bool xzComplete(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char tail[2] = {0, 0};
  const bool complete = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 64 &&
                        ::pread(fd, tail, 2, st.st_size - 2) == 2 && tail[0] == 'Y' &&
                        tail[1] == 'Z';
  ::close(fd);
  return complete;
}

std::string dumpVersion(const std::string& archivePath) {
  // The single download's version file holds only while the archive is
  // the one it came with: it is written after the archive, so an archive
  // newer than it was put there since.
  struct stat own {
  }, archive{};
  if (::stat((archivePath + ".version").c_str(), &own) == 0 &&
      ::stat(archivePath.c_str(), &archive) == 0 &&
      std::tie(own.st_mtim.tv_sec, own.st_mtim.tv_nsec) >=
          std::tie(archive.st_mtim.tv_sec, archive.st_mtim.tv_nsec)) {
    if (auto text = readSmallFile(archivePath + ".version")) {
      return std::string(base::TrimSpace(*text));
    }
  }
  const std::string dir = std::filesystem::path(archivePath).parent_path().string();
  if (auto set = readSmallFile(joinPath(dir, "VERSION"))) return std::string(base::TrimSpace(*set));
  struct stat st {};
  if (::stat(archivePath.c_str(), &st) != 0) return "";
  const auto day = base::Time::FromUnix(st.st_mtim.tv_sec).UTC().ToCivil();
  return fmt::format("{:04}{:02}{:02}-local", day.year, day.month, day.day);
}

bool validVersion(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // "." and ".." would step out of the version's folder on the origin.
  return version.find_first_not_of('.') != std::string_view::npos;
}

base::Result<std::string> latestRemoteVersion(const base::Context& ctx, const Remote& remote) {
  assert(remote.client != nullptr);
  httpclient::Request req;
  req.url = remote.root + std::string(kDumpPath) + "LATEST";
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  int status = 0;
  std::string body;
  auto check = [&](const httpclient::ResponseHead& head) {
    status = head.status;
    return status == 200 ? base::Error() : kErrNotOK;
  };
  auto sink = [&](std::string_view chunk) {
    const size_t room = kLatestLimit - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, room));
      return kErrBodyLimit;
    }
    body.append(chunk);
    return base::Error();
  };
  auto res = remote.client->Do(ctx, req, sink, check);
  if (!res && !base::Is(res.error(), kErrBodyLimit) && !base::Is(res.error(), kErrNotOK)) {
    return res.error();
  }
  if (status != 200) return base::errorf("musicbrainz LATEST: http {}", status);
  std::string version(base::TrimSpace(body));
  if (!version.empty() && !validVersion(version)) {
    return base::Error::New("musicbrainz LATEST: invalid version");
  }
  return version;
}

base::Error downloadFile(const base::Context& ctx, httpclient::Client& client,
                         const std::string& url, const std::string& target) {
  const std::string part = target + ".part";
  if (base::Error err = fetchToPart(ctx, client, url, part)) return err;
  return renamePart(part, target);
}

base::Result<FileSet> downloadSet(const base::Context& ctx, const Remote& remote,
                                  const std::string& dumpDir, const std::string& version) {
  assert(remote.client != nullptr);
  if (base::Error err = checkVersion(version)) return err;
  if (base::Error err = makeDirs(dumpDir)) return err;
  FileSet set;
  for (std::string_view entity : kEntities) {
    set.emplace(entity, joinPath(dumpDir, archiveName(entity)));
  }
  // A failure leaves no part of the set behind, this run's or an earlier
  // one's (which the next download would truncate anyway).
  auto dropParts = [&] {
    for (const auto& [entity, path] : set) ::unlink((path + ".part").c_str());
  };
  for (std::string_view entity : kEntities) {
    base::Logf("mbds: downloading {} {}\u2026", version, entity);
    const std::string part = set.at(std::string(entity)) + ".part";
    base::Error err = fetchToPart(ctx, *remote.client, archiveURL(remote, version, entity), part);
    // A body cut short without a length to tell looks whole to HTTP.
    if (!err && !xzComplete(part)) err = base::Error::New("incomplete archive");
    if (err) {
      dropParts();
      return base::wrapf(err, "{}: {}", entity, err.message());
    }
  }
  // VERSION is written beside the old one before any archive moves, so
  // that the renames are all that is left to fail; it takes its name last.
  const std::string versionPath = joinPath(dumpDir, "VERSION");
  const std::string nextVersion = versionPath + ".next";
  if (base::Error err = dumpingest::WriteFileDurably(nextVersion, version + "\n", 0644)) {
    dropParts();
    ::unlink(nextVersion.c_str());
    return err;
  }
  for (std::string_view entity : kEntities) {
    const std::string& target = set.at(std::string(entity));
    if (base::Error err = renamePart(target + ".part", target)) {
      dropParts();
      ::unlink(nextVersion.c_str());
      return base::wrapf(err, "{}: {}", entity, err.message());
    }
  }
  if (::rename(nextVersion.c_str(), versionPath.c_str()) != 0) {
    const base::Error err = base::errorf("rename {}: {}", nextVersion, errnoText());
    ::unlink(nextVersion.c_str());
    return err;
  }
  // The single downloads' versions no longer hold once the set is in.
  for (const auto& [entity, path] : set) ::unlink((path + ".version").c_str());
  if (base::Error err = dumpingest::SyncPath(dumpDir, O_RDONLY | O_DIRECTORY)) return err;
  return set;
}

base::Error downloadReleaseGroup(const base::Context& ctx, const Remote& remote,
                                 const std::string& dumpDir, const std::string& version) {
  assert(remote.client != nullptr);
  base::Error err = checkVersion(version);
  if (!err) {
    base::Logf("mbds: downloading {} release-group for release-date upgrade\u2026", version);
    err = makeDirs(dumpDir);
  }
  const std::string target = joinPath(dumpDir, archiveName("release-group"));
  const std::string part = target + ".part";
  if (!err)
    err = fetchToPart(ctx, *remote.client, archiveURL(remote, version, "release-group"), part);
  if (!err && !xzComplete(part)) err = base::Error::New("incomplete archive");
  if (!err) {
    err = renamePart(part, target);
  } else {
    ::unlink(part.c_str());
  }
  if (!err) err = dumpingest::WriteFileDurably(target + ".version", version + "\n", 0644);
  return base::wrapf(err, "release-group: {}", err.message());
}

base::Result<std::unique_ptr<TarEntry>> openTarEntry(const base::Context& ctx, const Tools& tools,
                                                     const std::string& path,
                                                     const std::string& member) {
  // A path that begins with "-" would read as an option.
  const std::string arg = path.starts_with("-") ? "./" + path : path;
  proc::SpawnSpec spec;
  std::string program;
  if (!tools.xz.empty()) {
    spec.path = tools.xz;
    spec.args = {"-dc", "-T0", arg};
    program = "xz";
  } else if (!tools.tar.empty()) {
    spec.path = tools.tar;
    spec.args = {"-xOf", arg, member};
    program = "tar";
  } else {
    return base::errorf("mbds: need xz or an xz-capable tar on PATH to read {}", path);
  }
  spec.onlyStandardFds = true;
  auto child = proc::Child::Start(ctx, spec);
  if (!child) return child.error();
  const bool walk = program == "xz";
  return std::unique_ptr<TarEntry>(
      std::make_unique<CmdEntry>(ctx, std::move(*child), path, member, std::move(program), walk));
}

}  // namespace orvane::mbds
