// Structured log events: one process log line holding a JSON object of the
// event's fields plus the member "event" with its name, members in
// alphabetical order. The diagnostic and stream rings record their events
// through the same form.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace orvane::server::http {

// text with the value of every "access_token=" replaced by "[redacted]".
std::string redactAccessTokens(std::string text);

// The event's JSON text: fields with "event" set to name (a field of that
// name is replaced), keys sorted, access tokens redacted. The fields are taken by value so that a
// caller done with them moves them in instead of paying for a copy.
std::string formatEvent(std::string_view name, base::JsonObject fields);

// Writes formatEvent as one line through the process logger.
void logEvent(std::string_view name, base::JsonObject fields);

}  // namespace orvane::server::http
