/*
 * Reduces texts from a collection to a small vocabulary of report keys, with a fixed fallback word
 * for whatever is not accepted. The key functions trim their input, then test it against the
 * pattern, a fixed list or the caller's set. Comparison is exact and nothing is lowered, so
 * "Music" does not count as "music".
 */
#include "supportdiag/support_key.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace orvane::supportdiag {

namespace {

// Every status the server writes for files, queue jobs and library scans.
constexpr std::string_view kSupportStatuses[] = {
    "pending", "running", "completed", "failed",  "done",    "idle",    "requested",
    "partial", "error",   "canceled",  "scanned", "missing", "matched",
};

template <typename List>
bool supportListHas(const List& list, std::string_view text) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

bool supportMatchesKey(std::string_view text) {
  // Compiled once, on the first call, and reused after that. FullMatch ties the pattern to both
  // ends; a partial match would accept "a/b" for its "a".
  static const re2::RE2 kPattern("[a-z0-9][a-z0-9._+:-]{0,63}");
  return re2::RE2::FullMatch(text, kPattern);
}

}  // namespace

// Does not trim, so callers pass text that is already trimmed.
bool isBuiltInMode(std::string_view mode) { return supportListHas(kSupportBuiltInModes, mode); }

std::string supportKey(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  return supportMatchesKey(trimmed) ? std::string(trimmed) : kSupportOther;
}

std::string supportModeKey(std::string_view mode) {
  const std::string_view trimmed = base::TrimSpace(mode);
  // Blank has to be caught before the list test, or "   " would come back as "plugin".
  if (trimmed.empty()) return kSupportOther;
  return isBuiltInMode(trimmed) ? std::string(trimmed) : kSupportPlugin;
}

std::string supportLibraryTypeKey(std::string_view type) {
  const std::string_view trimmed = base::TrimSpace(type);
  return isBuiltInMode(trimmed) ? std::string(trimmed) : kSupportOther;
}

std::string supportStatusKey(std::string_view status) {
  const std::string_view trimmed = base::TrimSpace(status);
  return supportListHas(kSupportStatuses, trimmed) ? std::string(trimmed) : kSupportOther;
}

std::string supportExtensionKey(std::string_view extension,
                                const std::set<std::string>& recognized) {
  // A leading dot fails the pattern, so ".flac" gives "other" even when the set holds "flac".
  const std::string key = supportKey(extension);
  return recognized.contains(key) ? key : kSupportOther;
}

std::string supportSeverityKey(std::string_view severity) {
  const std::string_view trimmed = base::TrimSpace(severity);
  if (trimmed == "error" || trimmed == "warning" || trimmed == "info") return std::string(trimmed);
  return kSupportOther;
}

std::string supportFindingCodeKey(std::string_view code) {
  const std::string key = supportKey(code);
  const std::string_view k = key;
  if (std::any_of(std::begin(kFindingCodes), std::end(kFindingCodes),
                  [&](const FindingCode& c) { return c.code == k; })) {
    return key;
  }
  if (k.starts_with(kFindingScanStatePrefix)) {
    const std::string_view status = k.substr(kFindingScanStatePrefix.size());
    // "scan.state.running" leaves "running", which is listed. An unlisted status ends here as
    // "other".
    return supportListHas(kSupportStatuses, status) ? key : kSupportOther;
  }
  for (std::string_view prefix : {kFindingIntegrityPrefix, kFindingAssignmentPrefix}) {
    // The size test turns away a bare "integrity.", which names no metric.
    if (k.starts_with(prefix) && k.size() > prefix.size()) return key;
  }
  return kSupportOther;
}

}  // namespace orvane::supportdiag
