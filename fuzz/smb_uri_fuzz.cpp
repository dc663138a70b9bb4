// SMB locations: the first line is an smb:// URI, the second a root URI it
// may lie under, the third a mount source ("//user@host/share/folder") with
// the fourth its mount point, and the rest a mount table in the form of
// /proc/self/mountinfo. A parsed location has a host with a port and a
// path that neither starts nor ends with "/" nor climbs with "..", writes
// out to a URI that parses back to it, and lies under itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "core/storage.h"
#include "fuzz/fuzz_input.h"
#include "playback/sidecars.h"
#include "storage/smb_mounts.h"
#include "storage/smb_provider.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view uri) {
  std::fprintf(stderr, "smb_uri_fuzz: %s: %.*s\n", what, static_cast<int>(uri.size()), uri.data());
  std::abort();
}

bool climbs(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 5);
  const std::string_view uri = fields[0];

  auto loc = storage::ParseSMB(uri);
  if (loc) {
    if (loc->host.find(':') == std::string::npos) fail("host without a port", uri);
    if (loc->path.starts_with('/') || loc->path.ends_with('/') || climbs(loc->path)) {
      fail("path not clean", uri);
    }
    if (!storage::SMBUnder(*loc, *loc)) fail("not under itself", uri);
    const std::string again = "smb://" + loc->host + "/" + loc->share +
                              (loc->path.empty() ? "" : "/" + loc->path);
    auto reparsed = storage::ParseSMB(again);
    if (!reparsed || !(*reparsed == *loc)) fail("written form parses differently", uri);
    if (auto root = storage::ParseSMB(fields[1])) (void)storage::SMBUnder(*loc, *root);
  }
  (void)playback::mediaDirAndBase(uri);

  (void)storage::parseMountedSMBTarget(fields[2], fields[3], "/mnt/x/a.mkv");
  const std::string table(fields[4]);
  for (const storage::MountEntry& e : storage::ParseMountInfo(table)) {
    (void)storage::parseMountedSMBTarget(e.source, e.mountPoint, e.mountPoint + "/a/b.mkv");
  }
  const storage::MountInfoReader mountInfo = [&table]() -> base::Result<std::string> {
    return table;
  };
  (void)storage::DescribeMountedSMBWith("/mnt/nas/Films/a.mkv", mountInfo);
  if (loc) (void)storage::verifiedMountedSMBPath(loc->host, loc->share, loc->path, mountInfo);
  (void)storage::mountedSMBLocalPath(
      uri, 0, mountInfo, [](const std::string&) -> base::Result<core::FileStat> {
        core::FileStat st;
        st.size = 1;
        return st;
      });
  return 0;
}
