// The shared reply helpers: every handler answers JSON through writeJSON
// and its errors through writeErr, so all answers share one form.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/http/http.h"

namespace orvane::server::http {

// Sets Content-Type "application/json" and the Content-Length, writes
// status, then json followed by a newline. A write error is not reported:
// the status is already sent.
void writeJSONText(ResponseWriter& w, int status, std::string_view json);

// writeJSONText of a body already in a buffer of its own: the newline is
// appended to it and the buffer written as it is, without a copy.
void writeJSONBody(ResponseWriter& w, int status, std::string body);

// writeJSONText with value encoded by base::JsonWriter (<, > and & escaped)
// straight into the answer's buffer, which first reserves reserve bytes (an
// answer that knows its size ahead is then written without growing it).
template <typename T>
void writeJSON(ResponseWriter& w, int status, const T& value, std::size_t reserve = 0) {
  base::JsonWriter j;
  j.Reserve(reserve + 1);
  j.Write(value);
  writeJSONBody(w, status, j.Take());
}

// writeJSON of the object {"error": message}.
void writeErr(ResponseWriter& w, int status, std::string_view message);
void writeErr(ResponseWriter& w, int status, const base::Error& err);
// writeErr for the error of a store call made for the request: status (the
// request's own fault: a rule of the store, a constraint) unless the
// catalogue itself failed (base::sqlite::IsDatabaseFailure: a full disk, an
// I/O error, ...), which answers 500.
void writeStoreErr(ResponseWriter& w, int status, const base::Error& err);

// The most a JSON request body may hold for decodeCapped.
inline constexpr std::size_t kMaxDecodedBody = 8192;

// Reads one JSON value from at most the first 8192 bytes of the body (what
// follows the value is not read) and hands it to decode as an object; null
// reads as the empty object. A body that is not JSON, not an object, ends
// inside its value, has a member not in members, or that decode refuses
// (a member of the wrong kind) answers 400 "bad request body" and gives
// false. decode runs only on a body that passed the member check.
bool decodeCapped(ResponseWriter& w, Request& r, std::initializer_list<std::string_view> members,
                  const std::function<base::Error(const base::JsonObject&)>& decode);
// For objects nested in such a body: an error naming the first member of
// obj that is not in members, or the empty error.
base::Error refuseUnknownMembers(const base::JsonObject& obj,
                                 std::initializer_list<std::string_view> members);

// A plain-text answer for the few errors that are not JSON: Content-Type
// "text/plain; charset=utf-8", the status and text followed by a newline.
void writePlainError(ResponseWriter& w, int status, std::string_view text);

// Drops one trailing "/", then returns what follows the last "/" or "\";
// the whole text when there is neither.
std::string baseName(std::string_view path);

// The address without its port: cut at the last ":" unless it is the first
// character, then strip "[" and "]" from both ends.
std::string remoteAddrHost(std::string_view address);

// True when the request carries a paired device's or an account's session;
// false for the local console and for unidentified requests.
bool isRemoteDevice(const Request& r);

}  // namespace orvane::server::http
