// The process logger: plain lines "2006/01/02 15:04:05 component: message"
// to standard error, copied to an attached hook (the session log). Safe from
// any thread; lines are never interleaved.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvane::base {

// Writes one line (a trailing newline is added when missing).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Receives every formatted line (with its time prefix and newline) after it
// was written to standard error. Pass an empty function to detach.
using LogHook = std::function<void(std::string_view line)>;
void SetLogHook(LogHook hook);

// Redirects the standard-error copy (tests); nullptr restores stderr.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace orvane::base
