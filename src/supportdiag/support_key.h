// The short keys that replace free text in the support report, and the
// index of every finding code a collection raises. A key is a trimmed text
// that matches [a-z0-9][a-z0-9._+:-]{0,63} in full; anything else is
// "other". Texts that could still be private although short and lower case
// (an unusual extension, a plug-in's mode id, a library type) pass only
// when they are known: see the kind-specific key functions.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace orvane::supportdiag {

inline constexpr const char* kSupportOther = "other";
inline constexpr const char* kSupportPlugin = "plugin";

// The modes built into the server, in their order.
inline constexpr std::string_view kSupportBuiltInModes[] = {
    "music", "movies", "tv", "games", "comics", "audiobooks", "podcasts"};

bool isBuiltInMode(std::string_view mode);

// The key of any text: the trimmed text when it matches the key pattern,
// else "other" (the empty text included).
std::string supportKey(std::string_view text);

// A mode id: itself for a built-in mode, "plugin" for any other non-blank
// id, "other" when blank.
std::string supportModeKey(std::string_view mode);

// A library type: itself when it names a built-in mode (the types the
// server offers), else "other".
std::string supportLibraryTypeKey(std::string_view type);

// A file, queue or scan status: itself when it is one the server writes,
// else "other".
std::string supportStatusKey(std::string_view status);

// A file extension: its key when recognized holds it, else "other".
std::string supportExtensionKey(std::string_view extension,
                                const std::set<std::string>& recognized);

// A severity: "error", "warning" or "info", else "other".
std::string supportSeverityKey(std::string_view severity);

// --- the finding codes ---

struct FindingCode {
  std::string_view code;
  std::string_view severity;  // the one the code is raised with ("" when it depends)
};

// Every exact code a collection raises, with its severity.
inline constexpr FindingCode kFindingCodes[] = {
    {"libraries.read_failed", "error"},
    {"library.folder_unreachable", "error"},
    {"logs.read_failed", "warning"},
    {"scanner.dependencies_missing", "error"},
    {"database.unavailable", "error"},
    {"database.snapshot_failed", "warning"},
    {"database.snapshot_close_failed", "warning"},
    {"database.sqlite_version", "warning"},
    {"database.journal_mode", "warning"},
    {"database.page_count", "warning"},
    {"database.page_size", "warning"},
    {"database.freelist_count", "warning"},
    {"database.integrity_check_failed", "error"},
    {"database.integrity_not_ok", "error"},
    {"database.foreign_key_check_failed", "error"},
    {"database.foreign_key_violations", "error"},
    {"database.table_count_failed", "warning"},
    {"database.file_counts_failed", "error"},
    {"database.entity_counts_failed", "error"},
    {"database.queue_state_failed", "warning"},
    {"queue.failed", "error"},
    {"queue.stalled", "warning"},
    {"database.scan_states_failed", "warning"},
    {"database.integrity_metric_failed", "warning"},
    {"database.assignment_metric_failed", "warning"},
    {"database.content_count_failed", "warning"},
    {"music.counts_failed", ""},  // warning in the support detail, error in the full
    {"music.reconciliation_state_failed", "error"},
    {"music.reconciliation_stale", "error"},
    {"music.album_projection_failed", "error"},
    {"music.album_projection_stale", "error"},
    {"music.membership_ledger_failed", "warning"},
    {"music.reconciliation_preview_failed", "error"},
    {"scanner.libraries_failed", "error"},
    {"scanner.canceled", "error"},
    {"scanner.mode_missing", "error"},
    {"scanner.database_count_failed", "warning"},
    {"scanner.run_failed", "error"},
    {"scanner.run_incomplete", "error"},
    {"scanner.database_file_delta", "warning"},
};

// The code families whose last part is a status or a metric name.
inline constexpr std::string_view kFindingScanStatePrefix = "scan.state.";
inline constexpr std::string_view kFindingIntegrityPrefix = "integrity.";
inline constexpr std::string_view kFindingAssignmentPrefix = "assignment.";

// A finding code: itself when the index holds it, "scan.state." and a known
// status, or "integrity." / "assignment." and a metric name that is a key;
// else "other".
std::string supportFindingCodeKey(std::string_view code);

}  // namespace orvane::supportdiag
