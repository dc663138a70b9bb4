// The shared reply helpers and the small address and path helpers.
#include "server/http/reply.h"

#include <exception>
#include <string>
#include <utility>

#include "base/sqlite/sqlite.h"
#include "server/http/middleware.h"

namespace orvane::server::http {

void writeJSONText(ResponseWriter& w, int status, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  writeJSONBody(w, status, std::move(body));
}

void writeJSONBody(ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.header().Set("Content-Type", "application/json");
  // The whole body is in hand: its length goes in the header, so that a
  // large answer is sent in one piece rather than in chunks.
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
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
  writeErr(w, status, std::string_view(err.message()));
}

void writeStoreErr(ResponseWriter& w, int status, const base::Error& err) {
  writeErr(w, base::sqlite::IsDatabaseFailure(err) ? 500 : status, err);
}

base::Error refuseUnknownMembers(const base::JsonObject& obj,
                                 std::initializer_list<std::string_view> members) {
  for (const auto& m : obj) {
    bool known = false;
    for (auto name : members) known = known || name == std::string_view(m.key());
    if (!known) return base::errorf("json: unknown member {}", std::string_view(m.key()));
  }
  return {};
}

bool decodeCapped(ResponseWriter& w, Request& r, std::initializer_list<std::string_view> members,
                  const std::function<base::Error(const base::JsonObject&)>& decode) {
  auto decoded = [&]() -> bool {
    std::string_view body = r.Body(kMaxDecodedBody);
    if (body.size() > kMaxDecodedBody) body = body.substr(0, kMaxDecodedBody);
    // A value cut off at the limit ends inside itself and is refused.
    auto parsed = base::ParseJsonPrefix(body);
    if (!parsed) return false;
    if (parsed->is_null()) return !decode(base::JsonObject());
    if (!parsed->is_object()) return false;
    const auto& obj = parsed->get_object();
    if (refuseUnknownMembers(obj, members)) return false;
    return !decode(obj);
  };
  bool ok = false;
  try {
    ok = decoded();
  } catch (const std::exception&) {
    // Boost.JSON's accessors throw on a value of the wrong kind.
    ok = false;
  }
  if (!ok) writeErr(w, 400, "bad request body");
  return ok;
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
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto i = path.find_last_of("/\\");
  if (i == std::string_view::npos) return std::string(path);
  return std::string(path.substr(i + 1));
}

std::string remoteAddrHost(std::string_view address) {
  auto i = address.rfind(':');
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
  return AuthenticatedSessionFrom(r.ctx) != nullptr;
}

}  // namespace orvane::server::http
