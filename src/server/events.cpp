// Structured log events as single JSON lines.
#include "server/events.h"

#include <utility>

#include "base/log.h"

namespace orvane::server {

std::string formatEvent(std::string_view name, base::JsonObject fields) {
  base::JsonObject obj = std::move(fields);
  obj["event"] = name;
  base::JsonWriter w;
  w.Write(obj);  // objects are written with their keys sorted
  return w.Take();
}

void logEvent(std::string_view name, base::JsonObject fields) {
  base::LogLine(formatEvent(name, std::move(fields)));
}

}  // namespace orvane::server
