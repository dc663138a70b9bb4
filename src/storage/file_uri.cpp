// file URIs: escaping of local paths and the RFC 3986 reading back.
#include "storage/file_uri.h"

#include <optional>

#include "base/encoding.h"

namespace orvane::storage {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stay unescaped in the path of a file URI.
bool KeepInPath(unsigned char c) {
  if (IsAsciiLetter(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Characters a registered host name may hold besides percent escapes (the
// unreserved and sub-delimiter sets of RFC 3986, plus ":" before a port).
bool ValidHostChar(unsigned char c) {
  if (c >= 0x80) return true;  // non-ASCII names pass as raw UTF-8
  if (IsAsciiLetter(static_cast<char>(c)) || IsAsciiDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

bool ValidUserinfoChar(unsigned char c) { return ValidHostChar(c) && c != '[' && c != ']'; }

// The host (with port) of an authority, decoded; nullopt when malformed.
std::optional<std::string> ParseAuthorityHost(std::string_view authority) {
  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (unsigned char c : authority.substr(0, at)) {
      if (!ValidUserinfoChar(c)) return std::nullopt;
    }
    hostport = authority.substr(at + 1);
  }
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    port = hostport.substr(colon + 1);
  }
  for (char c : port) {
    if (!IsAsciiDigit(c)) return std::nullopt;
  }
  for (unsigned char c : hostport) {
    if (!ValidHostChar(c)) return std::nullopt;
  }
  return base::PercentDecode(hostport);
}

}  // namespace

std::string FileURI(std::string_view path) {
  // The platform separator is "/" here, so there is no separator to replace.
  std::string uriPath;
  if (path.size() > 2 && IsAsciiLetter(path[0]) && path[1] == ':' && path[2] == '/') {
    uriPath.append("/").append(path);
  } else if (path.substr(0, 2) == "//") {
    std::size_t first = path.find_first_not_of('/');
    uriPath.append("//");
    if (first != std::string_view::npos) uriPath.append(path.substr(first));
  } else {
    uriPath.assign(path);
  }

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  out.reserve(out.size() + uriPath.size() * 3);
  for (unsigned char c : uriPath) {
    if (KeepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string LocalPath(std::string_view uri) {
  constexpr std::string_view kPrefix = "file://";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return std::string(uri);
  std::string_view raw = uri.substr(kPrefix.size());

  // RFC 3986 reading: no control characters, fragment and query cut off,
  // the authority up to the next "/", every escape well formed.
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7f) return std::string(raw);
  }
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!base::PercentDecode(rest.substr(hash + 1))) return std::string(raw);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view authority = rest;
  std::string_view rawPath;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    rawPath = rest.substr(slash);
  }
  std::optional<std::string> host = ParseAuthorityHost(authority);
  std::optional<std::string> path = base::PercentDecode(rawPath);
  if (!host || !path) return std::string(raw);

  std::string local = std::move(*path);
  if (!host->empty()) {
    std::size_t first = local.find_first_not_of('/');
    local = "//" + *host + "/" + (first == std::string::npos ? "" : local.substr(first));
  }
  if (local.size() >= 4 && local[0] == '/' && IsAsciiLetter(local[1]) && local[2] == ':' &&
      local[3] == '/') {
    local.erase(0, 1);
  }
  // "/" is the platform separator, so the path is returned as it is.
  return local;
}

}  // namespace orvane::storage
