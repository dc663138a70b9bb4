/*
 * Packs JSON lines into real tar.xz archives and serves such archives, with a LATEST text, from a
 * fake origin. Packing builds a file tree in a scratch folder, runs tar and then xz on it as child
 * processes, and copies the result to the target. Serving goes through one request handler that
 * turns the URL into a key and looks it up in a state block shared with the FakeMBOrigin object. A
 * test can therefore change LATEST or a file between requests. Archives reach the origin only as
 * paths, so packing and serving stay independent.
 */
#include "mbds/testing/fake_mb_dumps.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "proc/process.h"

namespace orvane::mbds::testing {

namespace fs = std::filesystem;
namespace ht = httpclient::testing;

namespace {

// The first executable of that name in PATH's folders, or "".
std::string findOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // Without a further colon the whole remainder goes, which ends the loop. For "/usr/bin:/bin"
    // the first pass drops 9 characters and the second the last 4.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    // Relative and empty entries are passed over, which keeps every result absolute.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    // The regular-file test matters because folders usually carry the execute bit too and would
    // pass access() alone.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Runs a program to its end; its failure with the first of its error
// output.
base::Error run(const std::string& program, std::vector<std::string> args) {
  // findOnPath gives "" for a missing tool, so that case ends here with a clear message and
  // nothing is spawned.
  if (program.empty()) return base::Error::New("pack: program not found on PATH");
  proc::SpawnSpec spec;
  spec.path = program;
  spec.args = std::move(args);
  auto ran = proc::Run(base::Context::Background(), spec);
  if (!ran) return ran.error();
  // There are two levels of failure: ran itself fails when the run gave no result, while ran->exit
  // reports how a program that did run ended.
  if (ran->exit) return base::errorf("{}: {}: {}", program, ran->exit.message(), ran->err);
  return base::Error();
}

// Missing parent folders are made first, so a member such as "mbdump/artist" needs no preparation.
// An existing file is replaced.
base::Error writeText(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::errorf("create {}: {}", path.parent_path().string(), ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested only after close(), since buffered bytes may reach the disk no earlier and a full disk
  // would otherwise go unnoticed.
  if (!out) return base::errorf("write {}", path.string());
  return base::Error();
}

// A scratch folder under the system's temporary folder, removed with all
// it holds.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "mbpack.XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl must be writable. On failure path_ stays empty,
    // which ok() and the destructor both rely on.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

ht::ServerResponse statusOnly(int status, std::string reason) {
  ht::ServerResponse resp;
  resp.status = status;
  resp.reason = std::move(reason);
  return resp;
}

// Gives -1 for a missing path or anything but a regular file, which keeps an empty file (0)
// distinct from none.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace

Tools SystemTools() { return Tools{.xz = findOnPath("xz"), .tar = findOnPath("tar")}; }

base::Error WriteArchive(const std::string& dir, std::string_view entity,
                         const std::vector<std::string>& lines, const PackOptions& opts) {
  return WriteArchiveAt((fs::path(dir) / archiveName(entity)).string(), entity, lines, opts);
}

base::Error WriteArchiveAt(const std::string& path, std::string_view entity,
                           const std::vector<std::string>& lines, const PackOptions& opts) {
  const Tools tools = SystemTools();
  Scratch scratch;
  if (!scratch.ok()) return base::Error::New("pack: no scratch folder");
  const fs::path root = scratch.path() / "root";
  const std::string member =
      opts.memberName.empty() ? "mbdump/" + std::string(entity) : opts.memberName;
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  if (base::Error err = writeText(root / member, content)) return err;

  // The order of names is the order of the entries in the archive: TIMESTAMP, the long name, the
  // member, README, each optional one only when asked for.
  std::vector<std::string> names;
  if (opts.extraMembers) {
    if (base::Error err = writeText(root / "TIMESTAMP", "2024-05-01 00:00:00.000000+00\n")) {
      return err;
    }
    names.push_back("TIMESTAMP");
  }
  if (opts.longName) {
    // More than the 100 bytes a header's name field holds.
    const std::string longName = "mbdump/" + std::string(120, 'l') + "-" + std::string(entity);
    if (base::Error err = writeText(root / longName, "{\"long\":true}\n")) return err;
    names.push_back(longName);
  }
  // Only the name handed to tar changes; the file on disk is the same either way.
  names.push_back(opts.dotSlash ? "./" + member : member);
  if (opts.extraMembers) {
    if (base::Error err = writeText(root / "README", "MusicBrainz JSON dump stand-in\n")) {
      return err;
    }
    names.push_back("README");
  }

  const std::string tarPath = (scratch.path() / "archive.tar").string();
  // -C makes the stored names relative to root and has to precede them. The gnu format stores an
  // overlong name as an entry of its own ahead of the file, where the pax format would use an
  // extended header.
  std::vector<std::string> tarArgs = {"-C", root.string(), "--format=gnu", "-cf", tarPath};
  tarArgs.insert(tarArgs.end(), names.begin(), names.end());
  if (base::Error err = run(tools.tar, std::move(tarArgs))) return err;
  // Into "archive.tar.xz", replacing archive.tar.
  if (base::Error err = run(tools.xz, {"-T0", "-1", "-f", tarPath})) return err;

  std::error_code ec;
  // A copy also works when path lies on another filesystem, where a rename would fail. The
  // target's folder must already exist.
  fs::copy_file(tarPath + ".xz", path, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::errorf("copy to {}: {}", path, ec.message());
  return base::Error();
}

struct FakeMBOrigin::State {
  // The origin's fault table, set once the origin is built; it outlives
  // every request, as the origin stops its server before it goes.
  std::atomic<dumpingest::testing::FaultTable*> faults{nullptr};
  std::mutex mu;
  std::string latest;                        // guarded by mu
  std::map<std::string, std::string> files;  // "<version>/<entity>.tar.xz" to path; guarded by mu
};

// The handler holds its own reference to the state, so state_ has to be set before origin_ is
// built. Until the last statement of the constructor stores the fault table, requests under the
// dump path get 503.
FakeMBOrigin::FakeMBOrigin(const std::string& certDir) : state_(std::make_shared<State>()) {
  origin_ = std::make_unique<dumpingest::testing::FakeOrigin>(
      [state = state_](const ht::ServerRequest& req) {
        const std::string prefix = "/" + std::string(kDumpPath);
        if (req.method != "GET" || !req.target.starts_with(prefix)) {
          return statusOnly(404, "Not Found");
        }
        // What follows the prefix is the key, either "LATEST" or "<version>/<entity>.tar.xz", in
        // the same form SetFile builds.
        const std::string key = req.target.substr(prefix.size());
        dumpingest::testing::FaultTable* table = state->faults.load();
        if (table == nullptr) return statusOnly(503, "Starting");
        auto& faults = *table;
        // Taken before the file lookup, so a request for an unknown key goes through the fault
        // table as well.
        const dumpingest::testing::Fault fault = faults.Take(key, true, true);
        if (key == "LATEST") {
          if (fault.status != 200) return statusOnly(fault.status, "Refused");
          std::string text;
          {
            // The lock covers just the copy; streaming runs without it, so a slow response can't
            // hold up SetLatest or SetFile.
            std::lock_guard lock(state->mu);
            text = state->latest;
          }
          const auto size = static_cast<int64_t>(text.size());
          return faults.Stream("", std::move(text), size, fault, "text/plain");
        }
        std::string path;
        {
          std::lock_guard lock(state->mu);
          if (auto it = state->files.find(key); it != state->files.end()) path = it->second;
        }
        const int64_t size = path.empty() ? -1 : fileSize(path);
        // An unknown key and a file that has vanished both end here, ahead of the fault's status:
        // a 500 set for a key without a file still answers 404.
        if (size < 0) return statusOnly(404, "Not Found");
        if (fault.status != 200) return statusOnly(fault.status, "Refused");
        return faults.Stream(path, "", size, fault, "application/x-xz");
      },
      certDir);
  state_->faults.store(&origin_->faults());
}

// The origin goes while state_ is still held, since the state points at a fault table the origin
// owns.
FakeMBOrigin::~FakeMBOrigin() { origin_.reset(); }

void FakeMBOrigin::SetLatest(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->latest = std::move(text);
}

void FakeMBOrigin::SetFile(const std::string& version, std::string_view entity, std::string path) {
  std::lock_guard lock(state_->mu);
  // Just the path is kept and a later call for the same key replaces it. The file is looked up per
  // request, so it may be written or changed afterwards.
  state_->files[version + "/" + archiveName(entity)] = std::move(path);
}

std::string FakeMBOrigin::Root() const { return origin_->URL("/"); }

std::shared_ptr<httpclient::Client> FakeMBOrigin::Client() const {
  return origin_->Client(downloadClientOptions());
}

dumpingest::testing::FaultTable& FakeMBOrigin::faults() { return origin_->faults(); }

int FakeMBOrigin::Requests(std::string_view key) { return origin_->faults().Requests(key); }

}  // namespace orvane::mbds::testing
