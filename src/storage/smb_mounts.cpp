// Mounted SMB shares: the mount lookup over the mount table, the descriptor
// of a mounted share, the verified local path of an smb location, the SMB
// provider's mounted shortcuts and its fallback operations for the local
// provider.
#include "storage/smb_mounts.h"
#include "base/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "storage/fs_errors.h"
#include "storage/local_provider.h"
#include "storage/smb_provider.h"

namespace orvane::storage {
namespace {

// The cleaned absolute form of a local path (relative paths start at the
// working folder).
std::string absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return base::CleanSlashPath(p);
  // A relative path such as "music" with the working folder /srv becomes /srv/music. When the
  // working folder can't be read, the path is taken from the root.
  char buf[PATH_MAX];
  std::string cwd = getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
  return base::CleanSlashPath(cwd + "/" + std::string(p));
}

// The path of `target` relative to `base`, both cleaned and absolute: "."
// for the same path, nothing when target lies outside base.
std::optional<std::string> relativeInside(const std::string& base, const std::string& target) {
  if (target == base) return std::string(".");
  // The root needs its own case because it already ends in a slash. The test below would look for
  // a slash at position 1 of "/mnt", find "m" and call the path outside.
  if (base == "/") return target.substr(1);
  // The character after the base must be a slash, so /mnt/nas does not hold /mnt/nas2/a. The size
  // is compared first, which keeps that index in range. For /mnt/nas/a/b the result is a/b.
  if (target.size() > base.size() && target.starts_with(base) && target[base.size()] == '/') {
    return target.substr(base.size() + 1);
  }
  return std::nullopt;
}

// Keeps letters, digits and - . _ ~ and writes every other byte as % and two hex digits, so "a b"
// becomes a%20b. sourceWithUser needs this, since an @ or / in a user name would otherwise split
// the source in the wrong place.
std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte above 0x7F would give a negative index
  // into kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Decodes the octal escapes (\040 for a space and so on) of mountinfo fields.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three characters after the backslash. Nearer the end of the text the
    // backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int v = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        if (s[i + k] < '0' || s[i + k] > '7') {
          octal = false;
          break;
        }
        // For \040 the value goes 0, 4, 32, which is a space.
        v = v * 8 + (s[i + k] - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits, and the loop's own step then passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits at each separator and keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. The pieces point into s, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The comparison includes the end of the text, so a trailing separator yields a last empty
  // piece.
  while (start <= s.size()) {
    std::size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}
// Rejects temporary strings at compile time, because the returned pieces would point into a string
// that is already destroyed.
template <base::TemporaryString S>
std::vector<std::string_view> splitOn(S&& s, char sep) = delete;

// The type must match exactly, in small letters.
bool isSMBType(std::string_view fsType) { return fsType == "cifs" || fsType == "smb3"; }

// The value of "name=" among comma-separated mount options.
std::string mountOption(std::string_view options, std::string_view name) {
  for (std::string_view opt : splitOn(options, ',')) {
    // The equals sign must follow the name directly, so asking for "user" does not match
    // "username=ann". The first match wins, and an absent option and an empty value both give an
    // empty string.
    if (opt.size() > name.size() && opt.starts_with(name) && opt[name.size()] == '=') {
      return std::string(opt.substr(name.size() + 1));
    }
  }
  return "";
}

// The mount source with the user information of the mount options when the
// source itself has none (Linux keeps "username=" and "domain=" there).
std::string sourceWithUser(const MountEntry& entry) {
  const std::string& source = entry.source;
  // Any other source goes back unchanged, and parseMountedSMBTarget refuses it later.
  if (!source.starts_with("//")) return source;
  // The search starts after the two leading slashes, so it finds the end of the host part.
  std::size_t authorityEnd = source.find('/', 2);
  std::string_view authority = std::string_view(source).substr(
      2, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 2);
  // User information in the source takes precedence over the mount options.
  if (authority.find('@') != std::string_view::npos) return source;
  std::string user = mountOption(entry.superOptions, "username");
  if (user.empty()) user = mountOption(entry.superOptions, "user");
  if (user.empty()) return source;
  std::string domain = mountOption(entry.superOptions, "domain");
  // The semicolon stays unencoded because it separates domain and user. The source //nas/media
  // with username=ann and domain=HOME becomes //HOME;ann@nas/media, from which
  // parseMountedSMBTarget takes "ann".
  std::string info =
      domain.empty() ? percentEncode(user) : percentEncode(domain) + ";" + percentEncode(user);
  return "//" + info + "@" + source.substr(2);
}

// The folder of the share that the mount shows at its mount point, relative
// to the share root: the source's elements after the share, else the mount
// table's root field (a bind mount of a folder of the share).
std::string mountedFolder(const MountEntry& entry) {
  std::string_view source = entry.source;
  if (source.starts_with("//")) {
    std::size_t authorityEnd = source.find('/', 2);
    if (authorityEnd != std::string_view::npos) {
      // For //nas/media/Music/A the pieces are media, Music and A, and the folder becomes Music/A.
      // Empty pieces from doubled slashes are passed over.
      std::vector<std::string_view> parts = splitOn(source.substr(authorityEnd + 1), '/');
      std::string folder;
      for (std::size_t i = 1; i < parts.size(); ++i) {  // parts[0] is the share
        if (parts[i].empty()) continue;
        std::optional<std::string> decoded = base::PercentDecode(parts[i]);
        if (!folder.empty()) folder.push_back('/');
        // A piece that can't be decoded is used as written, so a stray percent sign does not lose
        // the folder.
        folder += decoded ? *decoded : std::string(parts[i]);
      }
      if (!folder.empty()) {
        std::string cleaned = base::CleanSlashPath(folder);
        return cleaned == "." ? "" : cleaned;
      }
    }
  }
  // Reached when the source names no folder below the share. A root field of /Music gives Music,
  // while / gives the empty string, which stands for the share root.
  std::string root = base::CleanSlashPath(entry.root);
  if (root == "/" || root == "." || root.starts_with("..")) return "";
  return root.front() == '/' ? root.substr(1) : root;
}

std::string joinRelative(const std::string& folder, const std::string& rel) {
  // An empty part means the share root or the mount point itself, and must not leave a slash at
  // either end.
  if (folder.empty()) return rel;
  if (rel.empty()) return folder;
  return folder + "/" + rel;
}

// The entry whose mount point holds the absolute path: the longest mount
// point, and of equal ones the later (it is mounted over the earlier).
const MountEntry* mountHolding(const std::vector<MountEntry>& entries, const std::string& path) {
  // The result points into entries and is valid only as long as that vector is neither changed nor
  // destroyed. It is null when no mount point holds the path.
  const MountEntry* best = nullptr;
  std::size_t bestLen = 0;
  for (const MountEntry& e : entries) {
    std::string mp = base::CleanSlashPath(e.mountPoint);
    if (!relativeInside(mp, path)) continue;
    // For /mnt/nas/a the mount point /mnt/nas wins over /mnt. Two mount points of equal length
    // that both hold the path are the same folder, so "or equal" lets the later entry replace the
    // earlier.
    if (best == nullptr || mp.size() >= bestLen) {
      best = &e;
      bestLen = mp.size();
    }
  }
  return best;
}

// Has three outcomes: a descriptor, an empty optional when the path does not lie on an SMB mount,
// and an error when the mount is of an SMB type but its source can't be parsed.
base::Result<std::optional<MountedSMBDescriptor>> describeIn(const std::vector<MountEntry>& table,
                                                             std::string_view localPath) {
  std::string path = absolutePath(localPath);
  const MountEntry* entry = mountHolding(table, path);
  // The type is tested only after the mount is chosen among all file systems. Another file system
  // mounted below a share thus hides that part of the share.
  if (entry == nullptr || !isSMBType(entry->fsType)) {
    return std::optional<MountedSMBDescriptor>();
  }
  base::Result<MountedSMBDescriptor> desc =
      parseMountedSMBTarget(sourceWithUser(*entry), entry->mountPoint, path);
  if (!desc) return base::wrapf(desc.error(), "describe mounted SMB: {}", desc.error().message());
  // The parser gives a path relative to the mount point, and here it becomes relative to the
  // share. With //nas/media/Music mounted at /mnt/m, the path /mnt/m/A gives A and then Music/A.
  desc->relativePath = joinRelative(mountedFolder(*entry), desc->relativePath);
  return std::optional<MountedSMBDescriptor>(std::move(*desc));
}

// Brings hosts to one form for comparison: " NAS " and "nas:445" both become nas:445, while
// nas:1445 keeps its port. A blank host gives an empty string and not a bare port.
std::string normalizeMountedSMBHost(std::string_view host) {
  std::string_view trimmed = base::TrimSpace(host);
  if (trimmed.empty()) return "";
  std::string out(trimmed);
  if (out.find(':') == std::string::npos) out += ":445";
  return base::ToLowerSimple(out);
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A read-only stream over a local file descriptor.
class LocalFileStream final : public core::ReadSeekCloser, public core::LocalFileStream {
 public:
  // Takes ownership of the descriptor. fd_ is -1 once the stream has been closed, and every
  // operation checks that first.
  LocalFileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFileStream() override {
    // Closes the descriptor when the owner dropped the stream without calling Close. An error
    // can't be reported from here.
    if (fd_ >= 0) ::close(fd_);
  }

  base::Error Close() override {
    if (fd_ < 0) return PathError("close", path_, kErrClosed);
    // The descriptor is given up before the close, so a failed close is not repeated. Linux
    // releases the number even then, and by a second attempt it could belong to another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return PathError("close", path_, errno);
    return base::Error();
  }

  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return PathError("read", path_, kErrClosed);
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      // A read interrupted by a signal is started again. Other errors end it, and zero bytes mean
      // the end of the file.
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

  base::Result<int64_t> Seek(int64_t offset, core::SeekOrigin origin) override {
    if (fd_ < 0) return PathError("seek", path_, kErrClosed);
    int whence = origin == core::SeekOrigin::kStart     ? SEEK_SET
                 : origin == core::SeekOrigin::kCurrent ? SEEK_CUR
                                                        : SEEK_END;
    // A position before the start is an error. One past the end is accepted, and reads from there
    // return zero bytes.
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return PathError("seek", path_, errno);
    return static_cast<int64_t>(pos);
  }

  std::string LocalFilePath() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Runs local on the verified local path and reports how far it got. With mounted false and no
// error, no mount serves the location. With mounted false and an error, the context had already
// ended. With mounted true, the result is that of the local operation, whether value or error.
template <typename T, typename Local>
MountedAttempt<T> mountedShortcut(const base::Context& ctx, std::string_view host,
                                  std::string_view share, std::string_view path,
                                  const MountInfoReader& mountInfo, Local&& local) {
  MountedAttempt<T> out;
  // The context is looked at only here, before the mount table is read. The local operation does
  // not get it and is not interrupted by it.
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  std::optional<std::string> localPath = verifiedMountedSMBPath(host, share, path, mountInfo);
  if (!localPath) return out;
  // Set before the operation runs, so that a local failure still counts as an answer from the
  // mount.
  out.mounted = true;
  base::Result<T> res = local(*localPath);
  if (res) {
    // The value is moved because an opened stream is held by a unique_ptr, which can't be copied.
    out.value = std::move(*res);
  } else {
    out.err = res.error();
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The mount table

MountInfoReader ProcMountInfo() {
  // The returned reader opens the file anew at each call, so shares mounted or unmounted in
  // between are seen.
  return []() -> base::Result<std::string> {
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", "/proc/self/mountinfo", errno);
    std::string text;
    char buf[16384];
    // Reads until zero bytes come back, since one read need not return the whole table.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The error number is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        return PathError("read", "/proc/self/mountinfo", err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  };
}

// Keeps the entries in the order of the text. mountHolding depends on that order to tell which of
// two mounts on the same folder came later.
std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::string_view line : splitOn(text, '\n')) {
    std::vector<std::string_view> fields;
    // The line is split before its escapes are decoded, so a space inside a path, written \040,
    // does not break the field in two.
    for (std::string_view f : splitOn(line, ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    // id parent major:minor root mount-point options [optional...] - type source super
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    // The first six fields are fixed and the optional ones vary in number, so the type is found
    // from the "-". In "36 25 0:45 / /mnt/nas rw shared:1 - cifs //nas/media rw" the dash is field
    // 7, the type 8 and the source 9. Lines without a type and a source, such as the empty last
    // one, are skipped.
    if (sep + 2 >= fields.size()) continue;
    MountEntry e;
    e.root = unescapeMountField(fields[3]);
    e.mountPoint = unescapeMountField(fields[4]);
    e.fsType = std::string(fields[sep + 1]);
    e.source = unescapeMountField(fields[sep + 2]);
    // The options of the file system may be absent, in which case no user or domain can be found
    // in them.
    if (sep + 3 < fields.size()) e.superOptions = std::string(fields[sep + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

// Takes apart a source of the form //[user@]host[:port]/share[/folder] and places path below
// mountPoint. Every refusal gives the same kErrNotSMBMount. The relative path starts at the mount
// point, and folders that the source names after the share are left for describeIn to add.
base::Result<MountedSMBDescriptor> parseMountedSMBTarget(std::string_view source,
                                                         std::string_view mountPoint,
                                                         std::string_view path) {
  if (!source.starts_with("//")) return kErrNotSMBMount;
  std::string_view rest = source.substr(2);
  std::size_t authorityEnd = rest.find('/');
  // Without a slash the position is npos, and the whole rest is the host part. Such a source is
  // refused later because it has no share.
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view escapedPath =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // [userinfo@]host[:port]
  std::string_view userinfo;
  std::string_view hostport = authority;
  bool hasUserinfo = false;
  // The last @ separates user and host, so an earlier one stays part of the user information.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    hasUserinfo = true;
  }
  if (hostport.empty()) return kErrNotSMBMount;
  std::string_view portText;
  // An address in brackets contains colons of its own, so a port is looked for only after the
  // closing bracket. In [::1]:1445 it is 1445.
  if (hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return kErrNotSMBMount;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kErrNotSMBMount;
      portText = after.substr(1);
    }
  } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    portText = hostport.substr(colon + 1);
    // A colon at the very start means that there is no host.
    if (colon == 0) return kErrNotSMBMount;
  }
  // Only checks the characters of the port. The port stays part of the host, as in nas:1445, and
  // normalizeMountedSMBHost adds the default one where it is absent.
  for (char c : portText) {
    if (c < '0' || c > '9') return kErrNotSMBMount;
  }
  std::optional<std::string> host = base::PercentDecode(hostport);
  if (!host || host->empty()) return kErrNotSMBMount;

  // The share: the first path element, percent-decoded.
  if (!escapedPath.empty()) escapedPath.remove_prefix(1);
  std::string_view firstElement = escapedPath.substr(0, escapedPath.find('/'));
  if (firstElement.empty()) return kErrNotSMBMount;
  // The whole path has to be decodable, not just the share. A broken escape in a folder name
  // refuses the source as well.
  if (!base::PercentDecode(escapedPath)) return kErrNotSMBMount;
  std::optional<std::string> share = base::PercentDecode(firstElement);
  if (!share || share->empty()) return kErrNotSMBMount;

  // The path must lie inside the mount point.
  std::string cleanMount = base::CleanSlashPath(mountPoint);
  std::string cleanTarget = base::CleanSlashPath(path);
  // An absolute and a relative path can't be compared without a working folder, so a mixed pair is
  // refused.
  if ((cleanMount.front() == '/') != (cleanTarget.front() == '/')) return kErrNotSMBMount;
  std::optional<std::string> rel;
  if (cleanMount.front() == '/') {
    rel = relativeInside(cleanMount, cleanTarget);
  } else if (cleanMount == ".") {
    // Below "." any relative target would fit. Those that climb out with ".." are refused by the
    // next check.
    rel = cleanTarget;
  } else {
    rel = relativeInside(cleanMount, cleanTarget);
  }
  if (!rel || *rel == ".." || rel->starts_with("../")) return kErrNotSMBMount;

  // The user name without its domain ("DOMAIN;user" or "DOMAIN\user").
  std::string username;
  if (hasUserinfo) {
    // Anything after the first colon is a password and is dropped here, so it never reaches the
    // descriptor.
    std::string_view userPart = userinfo.substr(0, userinfo.find(':'));
    std::optional<std::string> decoded = base::PercentDecode(userPart);
    if (!decoded) return kErrNotSMBMount;
    // The domain is cut after decoding, so a separator written as an escape, like the one in
    // HOME%5Cann, is found too. "HOME;ann" gives "ann".
    if (std::size_t cut = decoded->find_last_of("\\;"); cut != std::string::npos) {
      decoded->erase(0, cut + 1);
    }
    username = std::move(*decoded);
  }

  MountedSMBDescriptor desc;
  desc.host = std::string(base::TrimSpace(*host));
  desc.share = std::move(*share);
  desc.username = std::move(username);
  desc.mountPoint = cleanMount;
  // The mount point itself is described by an empty path, the form that joinRelative and
  // verifiedMountedSMBPath expect.
  desc.relativePath = *rel == "." ? "" : *rel;
  return desc;
}

// Reads the mount table once and describes the path against it. An unreadable table is an error,
// while a path on another kind of file system gives an empty optional.
base::Result<std::optional<MountedSMBDescriptor>> DescribeMountedSMBWith(
    std::string_view localPath, const MountInfoReader& mountInfo) {
  base::Result<std::string> text = mountInfo();
  if (!text) return text.error();
  return describeIn(ParseMountInfo(*text), localPath);
}

// The same against the mounts of the running process.
base::Result<std::optional<MountedSMBDescriptor>> DescribeMountedSMB(std::string_view localPath) {
  return DescribeMountedSMBWith(localPath, ProcMountInfo());
}

// ---------------------------------------------------------------------------
// From an smb location to a verified local path

std::optional<std::string> verifiedMountedSMBPath(std::string_view host, std::string_view share,
                                                  std::string_view path,
                                                  const MountInfoReader& mountInfo) {
  base::Result<std::string> text = mountInfo();
  // An unreadable table counts as "not mounted" here, where DescribeMountedSMBWith returns an
  // error.
  if (!text) return std::nullopt;
  std::vector<MountEntry> table = ParseMountInfo(*text);
  // The share root is written as an empty string so that it compares equal to the descriptor's
  // relative path.
  const std::string wantPath = base::CleanSlashPath(path) == "." ? "" : base::CleanSlashPath(path);
  const std::string wantHost = normalizeMountedSMBHost(host);

  // Candidate local paths, mounts of the same host first.
  std::vector<std::string> sameHost;
  std::vector<std::string> otherHost;
  for (const MountEntry& entry : table) {
    if (!isSMBType(entry.fsType)) continue;
    std::string mp = base::CleanSlashPath(entry.mountPoint);
    // The mount point serves as the path too, since only the host and the share are needed from
    // this call.
    base::Result<MountedSMBDescriptor> desc = parseMountedSMBTarget(sourceWithUser(entry), mp, mp);
    // Share names are compared without regard to case, but the paths below them must match
    // exactly.
    if (!desc || !base::EqualFold(desc->share, share)) continue;
    std::string folder = mountedFolder(entry);
    std::string below;
    // Turns a path within the share into one below the mount point. With //nas/media/Music mounted
    // at /mnt/m, Music/A/x.flac leaves A/x.flac and gives /mnt/m/A/x.flac. Musical/x does not
    // match, because a slash must follow the folder name. A mount that does not show the wanted
    // path is passed over.
    if (folder.empty()) {
      below = wantPath;
    } else if (wantPath == folder) {
      below = "";
    } else if (wantPath.size() > folder.size() && wantPath.starts_with(folder) &&
               wantPath[folder.size()] == '/') {
      below = wantPath.substr(folder.size() + 1);
    } else {
      continue;
    }
    // A mount at the root must not produce a path with two leading slashes.
    std::string local = below.empty() ? mp : (mp == "/" ? "/" + below : mp + "/" + below);
    (normalizeMountedSMBHost(desc->host) == wantHost ? sameHost : otherHost).push_back(local);
  }
  // The host decides only the order here: mounts that name another host are still tried, after all
  // those that match.
  sameHost.insert(sameHost.end(), otherHost.begin(), otherHost.end());

  // Describes each candidate again from the same table and returns the first that leads back to
  // the wanted share and path. This drops candidates covered by another mount, for example when
  // something else is mounted at /mnt/m/A. Whether the file exists is not tested.
  for (const std::string& local : sameHost) {
    base::Result<std::optional<MountedSMBDescriptor>> desc = describeIn(table, local);
    if (!desc || !desc->has_value()) continue;
    const MountedSMBDescriptor& d = **desc;
    if (base::EqualFold(d.share, share) && d.relativePath == wantPath) return local;
  }
  return std::nullopt;
}

// Gives the local path of an smb location from the current mounts, or nothing when the location
// can't be parsed, names no share or is not mounted.
std::optional<std::string> MountedSMBPath(std::string_view uri) {
  base::Result<SMBLoc> loc = ParseSMB(uri);
  if (!loc || blank(loc->share)) return std::nullopt;
  return verifiedMountedSMBPath(loc->host, loc->share, loc->path, ProcMountInfo());
}

// Adds a look at the file itself to the mount lookup. The path is returned only when stat succeeds
// and finds something other than a folder.
std::optional<std::string> mountedSMBLocalPath(std::string_view uri, int64_t expectedSize,
                                               const MountInfoReader& mountInfo,
                                               const LocalStatFunc& stat) {
  base::Result<SMBLoc> loc = ParseSMB(uri);
  if (!loc || blank(loc->share)) return std::nullopt;
  std::optional<std::string> local =
      verifiedMountedSMBPath(loc->host, loc->share, loc->path, mountInfo);
  if (!local) return std::nullopt;
  base::Result<core::FileStat> st = stat(*local);
  if (!st || st->isDir) return std::nullopt;
  // An expected size of zero or less turns the comparison off. With 12 expected and 10 found,
  // nothing is returned.
  if (expectedSize > 0 && st->size != expectedSize) return std::nullopt;
  return local;
}

// ---------------------------------------------------------------------------
// The mounted shortcuts

MountedAttempt<std::vector<core::DirEntry>> listMountedSMB(const base::Context& ctx,
                                                           std::string_view host,
                                                           std::string_view share,
                                                           std::string_view path,
                                                           const MountInfoReader& mountInfo) {
  return mountedShortcut<std::vector<core::DirEntry>>(
      ctx, host, share, path, mountInfo,
      [](const std::string& local) -> base::Result<std::vector<core::DirEntry>> {
        // Built on the first call and then shared. C++ makes this initialization happen once even
        // when several threads arrive together.
        static const LocalOps ops = LocalOps::Default();
        base::Result<std::vector<LocalDirEntry>> entries = ops.readDir(local);
        if (!entries) return entries.error();
        std::vector<core::DirEntry> out;
        out.reserve(entries->size());
        for (const LocalDirEntry& e : *entries) {
          // An entry whose details could not be read stays in the list with size 0, so one bad
          // file does not hide the rest of the folder.
          out.push_back(core::DirEntry{e.name, e.isDir, e.infoErr ? 0 : e.size});
        }
        return out;
      });
}

// Answers with the local file's data, following the same outcomes as the listing above.
MountedAttempt<core::FileStat> statMountedSMB(const base::Context& ctx, std::string_view host,
                                              std::string_view share, std::string_view path,
                                              const MountInfoReader& mountInfo) {
  return mountedShortcut<core::FileStat>(
      ctx, host, share, path, mountInfo,
      [](const std::string& local) -> base::Result<core::FileStat> {
        static const LocalOps ops = LocalOps::Default();
        base::Result<core::FileStat> st = ops.stat(local);
        if (!st) return st.error();
        core::FileStat out = *st;
        // Reported as read-only whatever the local permissions say.
        out.readonly = true;
        return out;
      });
}

// Opens the file through the mount and returns a stream that also tells its local path.
MountedAttempt<std::unique_ptr<core::ReadSeekCloser>> openMountedSMB(
    const base::Context& ctx, std::string_view host, std::string_view share, std::string_view path,
    const MountInfoReader& mountInfo) {
  return mountedShortcut<std::unique_ptr<core::ReadSeekCloser>>(
      ctx, host, share, path, mountInfo,
      [](const std::string& local) -> base::Result<std::unique_ptr<core::ReadSeekCloser>> {
        static const LocalOps ops = LocalOps::Default();
        base::Result<int> fd = ops.openReadOnly(local);
        if (!fd) return fd.error();
        // The descriptor passes to the stream here, and from now on the stream closes it.
        return std::unique_ptr<core::ReadSeekCloser>(std::make_unique<LocalFileStream>(*fd, local));
      });
}

// ---------------------------------------------------------------------------
// From a mounted share to a stored credential

MountedSMBCredential ResolveMountedSMBCredential(const std::vector<core::SMBShare>& shares,
                                                 std::string_view host, std::string_view share,
                                                 std::string_view username,
                                                 std::string_view /*mountPoint*/,
                                                 std::string_view relativePath) {
  const std::string mountHost = normalizeMountedSMBHost(host);
  // Without a host or a share there is nothing to compare, and a blank share would otherwise equal
  // the blank share of a host-wide credential.
  if (mountHost.empty() || blank(share)) return {"missing", ""};

  auto userMatches = [&](const core::SMBShare& cred) {
    // A user name missing on either side does not rule the credential out. Only two different
    // names do.
    if (username.empty() || cred.user.empty()) return true;
    return base::EqualFold(username, cred.user);
  };
  struct Pass {
    bool sameHost;
    bool hostWide;  // the credential's share is blank, instead of equal
    bool userTest;
  };
  // The passes run from the closest fit to the loosest: same host with the same share, same host
  // with a blank share, then the same two for other hosts. The user name counts only for other
  // hosts, where the host gives no evidence of its own.
  constexpr Pass kPasses[] = {
      {true, false, false}, {true, true, false}, {false, false, true}, {false, true, true}};

  for (const Pass& pass : kPasses) {
    std::vector<const core::SMBShare*> candidates;
    for (const core::SMBShare& cred : shares) {
      if (blank(cred.host)) continue;
      // Keeps only credentials whose host equality is the one this pass asks for, so the last two
      // passes never see a credential of the mount's own host.
      if ((normalizeMountedSMBHost(cred.host) == mountHost) != pass.sameHost) continue;
      bool shareFits = pass.hostWide ? blank(cred.share) : base::EqualFold(cred.share, share);
      if (!shareFits) continue;
      if (pass.userTest && !userMatches(cred)) continue;
      candidates.push_back(&cred);
    }
    // The first pass that finds anything decides. A host-wide credential for the same host
    // therefore wins over an exact share on another host.
    if (candidates.empty()) continue;
    // Two fits in one pass are not resolved by order, and the later passes are not tried.
    if (candidates.size() > 1) return {"ambiguous", ""};
    std::string uri =
        fmt::format("smb://{}/{}", normalizeMountedSMBHost(candidates.front()->host), share);
    if (!relativePath.empty()) {
      uri.push_back('/');
      uri.append(relativePath);
    }
    return {"matched", std::move(uri)};
  }
  return {"missing", ""};
}

// ---------------------------------------------------------------------------
// The local provider's fallback

base::Result<std::string> SMBProvider::mountedURI(std::string_view localPath) const {
  // Goes from the local path to the mounted share, from there to a stored credential, and returns
  // the smb location that the three operations below pass on.
  base::Result<std::optional<MountedSMBDescriptor>> desc =
      DescribeMountedSMBWith(localPath, opts_.mountInfo);
  if (!desc) return desc.error();
  // Tells a path that is not on an SMB mount apart from one whose share has no single credential.
  if (!desc->has_value()) return kErrNotSMBMount;
  const MountedSMBDescriptor& d = **desc;
  // The credentials are fetched at each call. Without a source for them the list is empty, and the
  // result is "missing".
  std::vector<core::SMBShare> shares =
      opts_.shares ? opts_.shares() : std::vector<core::SMBShare>{};
  MountedSMBCredential cred = ResolveMountedSMBCredential(shares, d.host, d.share, d.username,
                                                          d.mountPoint, d.relativePath);
  if (cred.status == "matched") return cred.uri;
  if (cred.status == "ambiguous") {
    // Several matches and no match carry the same kErrNoUniqueSMBCredential, and only the text
    // tells them apart.
    return base::wrapf(kErrNoUniqueSMBCredential,
                       "{}: multiple Orvane SMB credentials match mounted share {}/{}",
                       kErrNoUniqueSMBCredential.message(), d.host, d.share);
  }
  return base::wrapf(kErrNoUniqueSMBCredential, "{}: mounted share {}/{}",
                     kErrNoUniqueSMBCredential.message(), d.host, d.share);
}

// Lists a local folder of a mounted share through its smb location. When no location can be found,
// that error is returned and nothing is listed.
base::Result<std::vector<core::DirEntry>> SMBProvider::listMountedPath(const base::Context& ctx,
                                                                       std::string_view localPath) {
  base::Result<std::string> uri = mountedURI(localPath);
  if (!uri) return uri.error();
  return List(ctx, *uri);
}

// Translates the path in the same way and then asks Stat, so the answer describes the file as the
// provider sees it.
base::Result<core::FileStat> SMBProvider::statMountedPath(const base::Context& ctx,
                                                          std::string_view localPath) {
  base::Result<std::string> uri = mountedURI(localPath);
  if (!uri) return uri.error();
  return Stat(ctx, *uri);
}

// The returned stream is the one Open gives for the smb location, and ctx is handed on to it.
base::Result<std::unique_ptr<core::ReadSeekCloser>> SMBProvider::openMountedPath(
    const base::Context& ctx, std::string_view localPath) {
  base::Result<std::string> uri = mountedURI(localPath);
  if (!uri) return uri.error();
  return Open(ctx, *uri);
}

}  // namespace orvane::storage
