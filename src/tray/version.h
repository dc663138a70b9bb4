// Version texts: the staged-copy rule (digits and dots) and the release rule
// the server's self-update uses for its own version.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::tray {

// One or more components separated by ".", each one or more ASCII digits that
// fit an unsigned 64-bit number. Nothing else is allowed (no "v", no blanks,
// no sign, no suffix). Returns the numbers, or nullopt.
std::optional<std::vector<uint64_t>> ParseStagedVersion(std::string_view text);

// The release rule: surrounding white space and one leading "v" removed, then
// dot-separated base-10 integers (an optional sign, never negative, each
// within a signed 64-bit number). Returns the numbers, or nullopt.
std::optional<std::vector<uint64_t>> ParseReleaseVersion(std::string_view text);

// True exactly when text is a version under the release rule; a valid
// `-version` answer of a server executable.
bool isReleaseVersion(std::string_view text);

// Component by component as numbers, a missing component counting as 0
// (1.2 equals 1.2.0). Negative, zero or positive like strcmp.
int CompareVersions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

}  // namespace orvane::tray
