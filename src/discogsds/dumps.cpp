/*
 * Finds, fetches and checks dated sets of four gzip files, one per entry of kKinds. refreshSet
 * drives the rest: it takes the newest complete local set, asks the origin's listing for a newer
 * one through latestRemoteVersion and listYear, and hands that to downloadSet. There each file is
 * either accepted as it lies on disk or streamed to a side file, hashed and renamed into place.
 * Listings and checksum lists go through getLimited, which bounds how much is held in memory. No
 * state is kept between calls except the compiled name pattern, so the dump folder itself records
 * what is finished.
 */
#include "discogsds/dumps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "dumpingest/download.h"
#include "dumpingest/origin.h"

namespace orvane::discogsds {

// Callers tell this failure apart with base::Is, which still has to work after downloadSet and
// refreshSet have wrapped it with a file name or a date.
const base::Error kErrSHA256Mismatch = base::Error::Sentinel("sha256 mismatch");

namespace {

// Stops reading a body once its limit is reached.
const base::Error kErrBodyLimit = base::Error::Sentinel("body limit reached");
// Stops a request whose status is not 200 before its body.
const base::Error kErrNotOK = base::Error::Sentinel("status not 200");

// 4 MiB for each read of fileDigest, which checks the context between reads, so this also bounds
// how much is read after a cancellation.
constexpr size_t kFileBuffer = 4 << 20;

// A dump file's name: its date and kind. Anchored for the dump folder's
// entries (so ".part" files never match), searched anywhere in a listing.
const RE2& dumpNamePattern() {
  // Compiled once, on first use. The two groups give date and kind, and since the second admits
  // just the four names of kKinds, a date with four distinct kinds is known to be complete.
  static const RE2 kName(R"(discogs_(\d{8})_(artists|labels|masters|releases)\.xml\.gz)");
  return kName;
}

// The greatest date that has all four kinds.
template <typename Kinds>
std::optional<std::string> newestComplete(const std::map<std::string, Kinds>& byDate) {
  // The keys are eight-digit yyyymmdd strings, so their text order is their date order and the
  // reverse walk meets the newest first. With three kinds under 20240401 and four under 20240301,
  // the first is passed over and 20240301 is returned.
  for (auto d = byDate.rbegin(); d != byDate.rend(); ++d) {
    if (d->second.size() == std::size(kKinds)) return d->first;
  }
  return std::nullopt;
}

// The status and the first bytes of a GET's body.
struct LimitedBody {
  // Stays 0 until a response head arrives.
  int status = 0;
  std::string body;
};

// GETs url and reads at most limit bytes of its body; a status other than
// 200 answers with an empty body and that status.
base::Result<LimitedBody> getLimited(const base::Context& ctx, httpclient::Client& client,
                                     const std::string& url, int64_t limit) {
  httpclient::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kUserAgent)});
  LimitedBody out;
  // Runs on the response head, so the status is recorded even when the request is then stopped by
  // kErrNotOK.
  auto check = [&](const httpclient::ResponseHead& head) {
    out.status = head.status;
    return head.status == 200 ? base::Error() : kErrNotOK;
  };
  auto sink = [&](std::string_view chunk) {
    // Cannot wrap below zero: a chunk that fills the room ends the transfer, so whenever the sink
    // is called again the body is still shorter than limit.
    const size_t room = static_cast<size_t>(limit) - out.body.size();
    // With a limit of 10 and 8 bytes held, a chunk of 5 gives its first 2 and stops the read. A
    // chunk that fits exactly stops it too.
    if (chunk.size() >= room) {
      out.body.append(chunk.substr(0, room));
      return kErrBodyLimit;
    }
    out.body.append(chunk);
    return base::Error();
  };
  auto res = client.Do(ctx, req, sink, check);
  // Both sentinels are this function's own ways of stopping early, so they count as answers. Any
  // other error is a real failure of the request.
  if (!res && !base::Is(res.error(), kErrBodyLimit) && !base::Is(res.error(), kErrNotOK)) {
    return res.error();
  }
  if (out.status != 200) out.body.clear();
  return out;
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The download address of one file of the origin: "data/<folder>/<name>"
// query-escaped after "?download=".
std::string downloadAddress(const Remote& remote, std::string_view folder, std::string_view name) {
  // The whole path is escaped as one query value, so its slashes become %2F. The root must already
  // end in "/", as rootAddress leaves it.
  return remote.root +
         "?download=" + queryEscape("data/" + std::string(folder) + "/" + std::string(name));
}

}  // namespace

httpclient::Options downloadClientOptions() {
  return dumpingest::DownloadClientOptions(std::chrono::hours(6), std::string(kUserAgent));
}

std::string rootAddress(std::string_view origin) {
  std::string root(origin);
  if (!root.ends_with("/")) root += '/';
  return root;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be signed. Without the cast, a byte of 0x80 or more could turn negative and
    // index kHex out of range.
    const auto u = static_cast<unsigned char>(c);
    // Spelled out as ASCII ranges so that the result does not depend on the locale, as isalnum
    // would.
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '_' || u == '.' || u == '~') {
      out += c;
    } else if (u == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "/" is 0x2F, which gives kHex[2] and kHex[15], so "%2F".
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// Must stay in step with dumpNamePattern: a name built here has to be recognised by newestLocalSet
// once the file is in the folder.
std::string dumpFileName(std::string_view date, std::string_view kind) {
  return "discogs_" + std::string(date) + "_" + std::string(kind) + ".xml.gz";
}

int currentYearUTC() { return static_cast<int>(base::Time::Now().UTC().ToCivil().year); }

std::optional<DumpSet> newestLocalSet(const std::string& dumpDir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dumpDir, ec);
  if (ec) return std::nullopt;
  // Keyed by kind within a date, so the size of the inner map is the number of distinct kinds
  // found.
  std::map<std::string, std::map<std::string, std::string>> byDate;  // date: kind to path
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    std::string date, kind;
    if (!RE2::FullMatch(name, dumpNamePattern(), &date, &kind)) continue;
    byDate[date][kind] = it->path().string();
  }
  auto date = newestComplete(byDate);
  if (!date) return std::nullopt;
  DumpSet set;
  set.date = *date;
  set.files = std::move(byDate[*date]);
  return set;
}

// A set of kinds per date absorbs repeats, so a listing that names a file twice does not make a
// date look complete. A name cut in half by the read limit does not match and leaves its kind
// missing.
std::string parseListing(std::string_view listing) {
  std::map<std::string, std::set<std::string>> byDate;  // date: kinds listed
  // Only a view of the caller's text. FindAndConsume moves its start past each match, which is
  // what ends the loop.
  re2::StringPiece input(listing.data(), listing.size());
  std::string date, kind;
  while (RE2::FindAndConsume(&input, dumpNamePattern(), &date, &kind)) byDate[date].insert(kind);
  return newestComplete(byDate).value_or("");
}

base::Result<DumpSet> listYear(const base::Context& ctx, const Remote& remote, int year) {
  const std::string folder = std::to_string(year);
  auto got =
      getLimited(ctx, *remote.client,
                 remote.root + "?prefix=" + queryEscape("data/" + folder + "/"), kListingLimit);
  if (!got) return got.error();
  if (got->status != 200) return base::errorf("discogs listing: http {}", got->status);
  DumpSet set;
  set.date = parseListing(got->body);
  // A year without a complete set is a success with an empty date, which latestRemoteVersion takes
  // as the sign to try the year before.
  if (set.date.empty()) return set;
  for (std::string_view kind : kKinds) {
    set.files[std::string(kind)] = downloadAddress(remote, folder, dumpFileName(set.date, kind));
  }
  return set;
}

base::Result<DumpSet> latestRemoteVersion(const base::Context& ctx, const Remote& remote,
                                          int year) {
  for (int y : {year, year - 1}) {
    auto set = listYear(ctx, remote, y);
    // An error is not treated as an empty year: falling through to the older year could pass off
    // an old set as the newest.
    if (!set) return set.error();
    if (!set->date.empty()) return set;
  }
  return base::Error::New("discogs listing: no complete dump set found");
}

std::map<std::string, std::string> parseChecksums(std::string_view text) {
  std::map<std::string, std::string> sums;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. There nl is npos, and nl + 1 would wrap to 0 and remove
    // nothing, so the rest is dropped by its size instead.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() == 2) sums[std::string(fields[1])] = std::string(fields[0]);
  }
  return sums;
}

std::optional<std::map<std::string, std::string>> fetchChecksums(const base::Context& ctx,
                                                                 const Remote& remote,
                                                                 std::string_view date) {
  const std::string folder(date.substr(0, 4));
  const std::string name = "discogs_" + std::string(date) + "_CHECKSUM.txt";
  auto got = getLimited(ctx, *remote.client, downloadAddress(remote, folder, name), kChecksumLimit);
  // Failure is reported as absence, because downloadSet can go on without a list and then logs the
  // files as not verified.
  if (!got || got->status != 200) return std::nullopt;
  return parseChecksums(got->body);
}

base::Result<std::string> fileDigest(const base::Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errorf("open {}: {}", path, std::strerror(errno));
  base::Sha256Hasher hasher;
  std::vector<char> buf(kFileBuffer);
  for (;;) {
    if (base::Error err = ctx.Err()) {
      ::close(fd);
      return err;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing, so it is repeated after another look at
    // the context.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      base::Error err = base::errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::HexLower(hasher.Finish());
}

base::Error downloadFile(const base::Context& ctx, httpclient::Client& client,
                         const std::string& url, const std::string& dest,
                         std::string_view expected) {
  // In the same folder as dest, so the rename stays within one file system and replaces dest in
  // one step. A reader sees the old file or the complete new one.
  const std::string part = dest + ".part";
  base::Sha256Hasher hasher;
  if (base::Error err = dumpingest::FetchToFile(ctx, client, url, kUserAgent, part, 0644,
                                                [&](std::string_view c) { hasher.Update(c); })) {
    return err;
  }
  // The digest is checked before the rename, so bytes that fail it do not appear under the final
  // name, where newestLocalSet would count them.
  if (!expected.empty() && base::HexLower(hasher.Finish()) != base::AsciiLower(expected)) {
    ::unlink(part.c_str());
    return kErrSHA256Mismatch;
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    base::Error err = base::errorf("rename {}: {}", part, std::strerror(errno));
    ::unlink(part.c_str());
    return err;
  }
  return base::Error();
}

base::Result<DumpSet> downloadSet(const base::Context& ctx, const Remote& remote,
                                  const std::string& dumpDir, const DumpSet& set) {
  std::error_code ec;
  std::filesystem::create_directories(dumpDir, ec);
  if (ec) return base::errorf("create {}: {}", dumpDir, ec.message());
  // Fetched once, before any file, and used both for files already present and for new downloads.
  const auto sums = fetchChecksums(ctx, remote, set.date);
  DumpSet local;
  local.date = set.date;
  for (std::string_view kind : kKinds) {
    const std::string name = dumpFileName(set.date, kind);
    const std::string path = (std::filesystem::path(dumpDir) / name).string();
    std::string expected;
    if (sums) {
      // Lower-cased here because the comparison with fileDigest below is an exact one.
      if (auto it = sums->find(name); it != sums->end()) expected = base::AsciiLower(it->second);
    }
    local.files[std::string(kind)] = path;
    if (isRegular(path)) {
      if (expected.empty()) {
        base::Logf("discogsds: {} not verified (no checksum list)", name);
        continue;
      }
      auto digest = fileDigest(ctx, path);
      if (!digest) return base::wrapf(digest.error(), "{}: {}", name, digest.error().message());
      if (*digest == expected) continue;
      base::Logf("discogsds: {} does not match its checksum; downloading it again", name);
      ::unlink(path.c_str());
    }
    // Looked up only when a download is needed, so a set whose files are all present needs no
    // addresses.
    auto address = set.files.find(std::string(kind));
    if (address == set.files.end()) return base::errorf("{}: no download address", name);
    base::Logf("discogsds: downloading {}\u2026", name);
    if (base::Error err = downloadFile(ctx, *remote.client, address->second, path, expected)) {
      return base::wrapf(err, "{}: {}", name, err.message());
    }
    if (expected.empty()) base::Logf("discogsds: {} not verified (no checksum list)", name);
  }
  return local;
}

base::Result<DumpSet> refreshSet(const base::Context& ctx, const Remote& remote,
                                 const std::string& dumpDir, int year) {
  std::optional<DumpSet> chosen = newestLocalSet(dumpDir);
  auto latest = latestRemoteVersion(ctx, remote, year);
  // Strictly newer: an equal date downloads nothing. A failed listing is passed over here and
  // matters only if there is no local set either.
  if (latest && (!chosen || latest->date > chosen->date)) {
    auto got = downloadSet(ctx, remote, dumpDir, *latest);
    if (got) {
      chosen = std::move(*got);
    } else if (!chosen || ctx.Done()) {
      return base::wrapf(got.error(), "discogs download {}: {}", latest->date,
                         got.error().message());
    } else {
      base::Logf("discogsds: download {} failed ({}); building from local {}", latest->date,
                 got.error(), chosen->date);
    }
  }
  if (chosen) return std::move(*chosen);
  if (!latest) {
    return base::wrapf(latest.error(), "discogs: no local dumps and listing unreachable: {}",
                       latest.error().message());
  }
  return base::Error::New("discogs: no dump set available");
}

}  // namespace orvane::discogsds
