// The boot phase: private data directory and files, the handler slot, the
// boot handler and the ready line.
#include "cmd/orvaned/boot.h"
#include "base/path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "server/http/reply.h"

namespace orvane::orvaned {

namespace {

// The cleaned directory part of a path ("." when it has none).
std::string dirOf(std::string_view path) {
  // Keeping the slash makes "/library.db" give "/" instead of an empty text.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanSlashPath(path.substr(0, slash + 1));
}

// "op path: reason" with the reason in lower case, like every other message.
base::Error errnoError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return base::errorf("{} {}: {}", op, path, reason);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and its missing parents, each with mode (subject to umask).
base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing directory is accepted with the mode it has. When stat fails, for whatever reason,
  // the code goes on and lets mkdir report the error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::errorf("mkdir {}: not a directory", path);
  }
  // Trailing slashes are skipped first: in "/a/b/" the last other character is at 3 and the slash
  // before it at 2, so the parent is "/a". A slash at 0 means the parent is the root, where the
  // recursion stops.
  auto slash = path.find_last_not_of('/');
  if (slash != std::string::npos) {
    auto parentEnd = path.rfind('/', slash);
    if (parentEnd != std::string::npos && parentEnd > 0) {
      if (auto err = mkdirAll(path.substr(0, parentEnd), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat inside isDir may overwrite errno.
    int err = errno;
    if (isDir(path)) return base::Error();  // made meanwhile
    return errnoError("mkdir", path, err);
  }
  return base::Error();
}

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void writeStarting(server::http::ResponseWriter& w) {
  w.header().Set("X-Orvane-Warming", "1");
  w.header().Set("Retry-After", "1");
  base::JsonWriter j;
  j.BeginObject();
  j.Member("error", "starting");
  j.Member("starting", true);
  j.EndObject();
  server::http::writeJSONText(w, 503, j.str());
}

void writeBootHealth(server::http::ResponseWriter& w, const std::string& nonce) {
  base::JsonWriter j;
  j.BeginObject();
  // The nonce has to stay the first member, as the tests check; an empty one is left out.
  j.MemberOmitEmpty("nonce", nonce);
  j.Member("ok", true);
  j.Member("starting", true);
  j.Member("time", base::Time::Now().UTC().FormatRFC3339Nano());
  j.EndObject();
  server::http::writeJSONText(w, 200, j.str());
}

}  // namespace

base::Error ensurePrivateDataDirectory(std::string_view dbPath) {
  std::string dir = dirOf(dbPath);
  if (auto err = mkdirAll(dir, 0700)) return err;
  // These are shared places, not a directory of the program's own. ":memory:" has no slash, so it
  // ends here as "." too.
  if (dir == "." || dir == "/") return base::Error();
  // mkdirAll leaves an existing directory's mode alone, so it is set here. This touches the last
  // directory of the path, not its parents.
  if (::chmod(dir.c_str(), 0700) != 0) return errnoError("chmod", dir, errno);
  return base::Error();
}

base::Error tightenDataFilePermissions(std::string_view dbPath) {
  if (dbPath == ":memory:") return base::Error();
  const std::string base(dbPath);
  for (const std::string& p : {base, base + "-wal", base + "-shm"}) {
    if (::chmod(p.c_str(), 0600) != 0) {
      if (errno == ENOENT) continue;
      return errnoError("chmod", p, errno);
    }
  }
  return base::Error();
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // For "[fe80::1]:99" the bracket ends at 8 and the last colon is at 9, so they fit. For
    // "[::1]" the last colon is inside the brackets, at 2, which means there is no port.
    if (end + 1 != colon) return std::nullopt;  // missing port or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // j and k start past the brackets accepted above, or at 0 without them, so a further bracket in
  // host or port is refused, as in "a]:1".
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  // The port is not checked, and both parts may be empty: ":8770" gives an empty host.
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

bool isLoopbackAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp || hp->first.empty()) return false;
  return isLoopbackIP(hp->first);
}

base::Result<std::shared_ptr<const server::http::WebFiles>> chooseWebFiles(
    std::string_view webDir) {
  if (webDir.empty()) return server::http::EmbeddedWebFiles();
  return server::http::DirWebFiles(webDir);
}

server::http::Handler bootHandler(std::shared_ptr<const server::http::WebFiles> web,
                                  std::string nonce) {
  return [web = std::move(web), nonce = std::move(nonce)](server::http::ResponseWriter& w,
                                                          server::http::Request& r) {
    // The exact match must come before the "/api/" prefix below, or health would answer 503. The
    // method is not looked at, and "/api/health/" with a closing slash already counts as warming.
    if (r.path == "/api/health") {
      writeBootHealth(w, nonce);
      return;
    }
    // "/stream" is a bare prefix, so "/streams" matches too, while "/api" without a slash goes on
    // to the web files.
    if (r.path.starts_with("/api/") || r.path.starts_with("/stream")) {
      writeStarting(w);
      return;
    }
    if (web) {
      server::http::ServeWebClient(web.get(), "", w, r);
      return;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    (void)w.Write("starting\n");  // nothing to do when the client left
  };
}

HandlerSlot::HandlerSlot(server::http::Handler initial)
    : current_(std::make_shared<const server::http::Handler>(std::move(initial))) {}

void HandlerSlot::Store(server::http::Handler next) {
  // The old handler is destroyed when the last request inside it drops its reference.
  current_.store(std::make_shared<const server::http::Handler>(std::move(next)));
}

void HandlerSlot::Serve(server::http::ResponseWriter& w, server::http::Request& r) const {
  // The loaded reference keeps the handler alive for this request even when
  // the slot is switched meanwhile.
  std::shared_ptr<const server::http::Handler> h = current_.load();
  (*h)(w, r);
}

server::http::Handler HandlerSlot::AsHandler() {
  // Captures the slot and not its present handler, so a handler given out earlier follows later
  // Stores.
  return [this](server::http::ResponseWriter& w, server::http::Request& r) { Serve(w, r); };
}

std::string roundedMillis(base::Duration d) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMs = 1'000'000;
  // 1,234,567,000 ns leaves r = 567,000 and down = 1,234,000,000; twice r passes a million, so one
  // millisecond is added and the text is "1.235s".
  int64_t n = d.count();
  int64_t r = n % kMs;
  // The remainder of a negative count is negative or zero in C++, so r is made positive and both
  // signs share the test below: -1,500,000 gives down = -1,000,000 and then -2,000,000.
  if (r < 0) r = -r;
  int64_t down = n - (n < 0 ? -r : r);
  // Halves round away from zero.
  if (r + r >= kMs) down += n < 0 ? -kMs : kMs;
  return base::FormatDuration(nanoseconds(down));
}

std::string readyLine(std::string_view version, std::string_view addr, base::Duration elapsed,
                      std::string_view dbPath, std::vector<std::string> modeIds) {
  std::sort(modeIds.begin(), modeIds.end());
  // An address that does not split also gets the warning, since isLoopbackAddr is false for it.
  std::string_view note =
      isLoopbackAddr(addr)
          ? ""
          : " (EXPOSED \u2014 LAN/remote clients must pair; POST /api/pair on the local console)";
  return fmt::format("orvaned {} ready on {}{} in {} (db={}, modes={})", version, addr, note,
                     roundedMillis(elapsed), dbPath, base::FormatList(modeIds));
}

}  // namespace orvane::orvaned
