// The shared reply helpers and the small address and path helpers.
#include "server/reply.h"

#include <string>

#include "server/middleware.h"

namespace orvane::server {

void writeJSONText(ResponseWriter& w, int status, std::string_view json) {
  // Headers have to be set before WriteHeader, which sends them with the status.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  // Text and newline are joined first, so the body goes out in a single Write.
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  (void)w.Write(body);  // the status is already sent; nothing left to report to
}

void writeErr(ResponseWriter& w, int status, std::string_view message) {
  base::JsonWriter j;
  j.BeginObject();
  j.Member("error", message);
  j.EndObject();
  writeJSONText(w, status, j.str());
}

void writeErr(ResponseWriter& w, int status, const base::Error& err) {
  // The explicit string_view selects the text overload above.
  writeErr(w, status, std::string_view(err.message()));
}

void writePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

std::string baseName(std::string_view path) {
  // One trailing slash is dropped, so "/media/show/" gives "show". Backslashes separate too, so
  // "C:\a.mkv" gives "a.mkv".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto i = path.find_last_of("/\\");
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

std::string remoteAddrHost(std::string_view address) {
  auto i = address.rfind(':');
  // The port is cut at the last colon, then the brackets go: "[::1]:8080" becomes "[::1]" and then
  // "::1". A colon at the very start is not taken for a port separator.
  if (i != std::string_view::npos && i > 0) address = address.substr(0, i);
  while (!address.empty() && (address.front() == '[' || address.front() == ']')) {
    address.remove_prefix(1);
  }
  while (!address.empty() && (address.back() == '[' || address.back() == ']')) {
    address.remove_suffix(1);
  }
  return std::string(address);
}

bool isRemoteDevice(const Request& r) {
  // Remote means that the request's context carries an authenticated session.
  return AuthenticatedSessionFrom(r.ctx) != nullptr;
}

}  // namespace orvane::server
