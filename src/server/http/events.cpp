// Structured log events as single JSON lines.
#include "server/http/events.h"

#include <utility>

#include <re2/re2.h>

#include "base/log.h"

namespace orvane::server::http {

std::string redactAccessTokens(std::string text) {
  // A client that cannot set headers carries its token in the query, and
  // such addresses travel into client reports and error messages.
  if (text.find("access_token") == std::string::npos) return text;
  static const re2::RE2 kToken(R"re((access_token=)[^&\s"'#\\]+)re");
  re2::RE2::GlobalReplace(&text, kToken, R"(\1[redacted])");
  return text;
}

std::string formatEvent(std::string_view name, base::JsonObject fields) {
  base::JsonObject obj = std::move(fields);
  obj["event"] = name;
  base::JsonWriter w;
  w.Write(obj);  // objects are written with their keys sorted
  return redactAccessTokens(w.Take());
}

void logEvent(std::string_view name, base::JsonObject fields) {
  base::LogLine(formatEvent(name, std::move(fields)));
}

}  // namespace orvane::server::http
