/*
 * Converts a full Report into a SupportReport that can be shared, and writes that as JSON.
 * ToSupportReport runs first and builds the new structure from the old: names, modes, statuses and
 * codes go through the key functions, lists such as folders, failures and key violations shrink to
 * counts, and a tool's path to a flag. SupportReportJSON then takes the result, and the WriteJSON
 * overloads write it from the outermost object inwards. The writers do no filtering of their own,
 * so whatever must stay out has to be dropped or replaced in the conversion.
 */
#include "supportdiag/support_report.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "supportdiag/support_key.h"

namespace orvane::supportdiag {

namespace {

// Rows are mapped one to one and keep their order. They are not merged, so two names that are no
// keys give two separate "other" rows, each with its own count.
std::vector<SupportNamedCount> supportNamedCounts(const std::vector<NamedCount>& rows) {
  std::vector<SupportNamedCount> out;
  out.reserve(rows.size());
  for (const NamedCount& row : rows) {
    out.push_back(SupportNamedCount{.name = supportKey(row.name), .count = row.count});
  }
  return out;
}

// SQLite's integrity check answers with the single row "ok" when it finds nothing, and with rows
// describing problems otherwise, so exactly one row is required. The size test must come before
// front(), which is undefined on an empty vector. A check that did not run also gives false;
// integrityChecked tells the two apart.
bool supportIntegrityOk(const DatabaseReport& db) {
  return db.integrityChecked && db.integrityCheck.size() == 1 &&
         base::ToLowerSimple(db.integrityCheck.front()) == "ok";
}

// One state per pair of mode key and status key, in byte order of the pair.
std::vector<SupportScanState> supportScanStates(const std::vector<LibraryScanState>& rows) {
  // Grouping uses the keys, not the raw texts, so different plug-in modes fall together. Two
  // plug-in libraries with status "failed", 3 and 4 failed paths and 2 and 5 retries become one
  // "plugin"/"failed" row with libraries 2, failedPaths 7 and maxRetries 5.
  std::map<std::pair<std::string, std::string>, SupportScanState> byKey;
  for (const LibraryScanState& row : rows) {
    std::string mode = supportModeKey(row.mode);
    std::string status = supportStatusKey(row.status);
    // The braces copy mode and status into the map key, so both strings are still whole for the
    // moves below. Moving them into the key instead would leave the new row with empty texts.
    auto [it, fresh] = byKey.try_emplace({mode, status});
    SupportScanState& s = it->second;
    if (fresh) {
      s.mode = std::move(mode);
      s.status = std::move(status);
    }
    s.libraries++;
    s.failedPaths += row.failedPaths;
    // A maximum, not a sum: it shows the worst library of the group.
    s.maxRetries = std::max(s.maxRetries, row.retryCount);
  }
  std::vector<SupportScanState> out;
  out.reserve(byKey.size());
  // Only the mapped values are moved out. The map's keys are const and already fixed the order of
  // the rows.
  for (auto& [key, s] : byKey) out.push_back(std::move(s));
  return out;
}

// Copies sizes, flags and counts and puts keys in place of texts. exts is the set of extensions
// that may appear under their own name.
SupportDatabase supportDatabase(const DatabaseReport& db, const std::set<std::string>& exts) {
  SupportDatabase out;
  // Unlike the two texts below, an empty detail becomes "other", so this member has a value in
  // every converted report.
  out.detail = supportKey(db.detail);
  out.bytes = db.bytes;
  out.walBytes = db.walBytes;
  // An empty text stays empty, so that the member is left out.
  if (!db.sqliteVersion.empty()) out.sqliteVersion = supportKey(db.sqliteVersion);
  if (!db.journalMode.empty()) out.journalMode = supportKey(db.journalMode);
  out.pageCount = db.pageCount;
  out.pageSize = db.pageSize;
  out.freelistPages = db.freelistPages;
  out.integrityChecked = db.integrityChecked;
  out.integrityOk = supportIntegrityOk(db);
  out.foreignKeysChecked = db.foreignKeysChecked;
  // Just the number of violations is kept; the rows themselves stay behind in the full report.
  out.foreignKeyViolations = static_cast<int64_t>(db.foreignKeyViolations.size());
  out.tableCounts = supportNamedCounts(db.tableCounts);
  // Rows are not merged after the mapping. Files of two plug-in modes with the same status and
  // extension stay two "plugin" rows, so a reader who wants one total per mode has to add them up.
  for (const FileCount& row : db.fileCounts) {
    out.fileCounts.push_back(SupportFileCount{.mode = supportModeKey(row.mode),
                                              .status = supportStatusKey(row.status),
                                              .extension = supportExtensionKey(row.extension, exts),
                                              .count = row.count});
  }
  for (const EntityCount& row : db.entityCounts) {
    // The entity types of a plug-in mode are its own words, as private as
    // its id: only a built-in mode's types are kept.
    std::string mode = supportModeKey(row.mode);
    // Testing the key gives the same answer as testing the trimmed id, because neither "plugin"
    // nor "other" is a built-in mode. Type "movie" survives under mode "movies", but under
    // "myplugin" the row reads "plugin"/"other". This must run before mode is moved from below.
    std::string type = isBuiltInMode(mode) ? supportKey(row.type) : kSupportOther;
    out.entityCounts.push_back(
        SupportEntityCount{.mode = std::move(mode), .type = std::move(type), .count = row.count});
  }
  for (const QueueState& row : db.queueStates) {
    out.queueStates.push_back(SupportQueueState{.queue = supportKey(row.queue),
                                                .mode = supportModeKey(row.mode),
                                                .status = supportStatusKey(row.status),
                                                .count = row.count,
                                                .maxAttempts = row.maxAttempts,
                                                .maxRevivals = row.maxRevivals,
                                                .errorKinds = row.errorKinds});
  }
  out.scanStates = supportScanStates(db.scanStates);
  out.integrityMetrics = supportNamedCounts(db.integrityMetrics);
  out.assignmentMetrics = supportNamedCounts(db.assignmentMetrics);
  out.contentCounts = supportNamedCounts(db.contentCounts);

  const MusicDatabaseReport& m = db.music;
  const ReconciliationReport& rec = m.reconciliation;
  // Copied field by field, so a field added to the full music report does not reach the support
  // report until it is named here. Designated initializers must follow the order in which the
  // struct declares its fields.
  out.music = SupportMusicDatabase{.countsChecked = m.countsChecked,
                                   .membershipsChecked = m.membershipsChecked,
                                   .acceptedFiles = m.acceptedFiles,
                                   .logicalTracks = m.logicalTracks,
                                   .contentAlbums = m.contentAlbums,
                                   .contentArtists = m.contentArtists,
                                   .scanPrimaryMemberships = m.scanPrimaryMemberships,
                                   .allPrimaryMemberships = m.allPrimaryMemberships,
                                   .sourceAlbumMemberships = m.sourceAlbumMemberships,
                                   .reconciliation = SupportReconciliation{
                                       .checked = rec.checked,
                                       .inputsCurrent = rec.inputsCurrent,
                                       .projectionCurrent = rec.projectionCurrent,
                                       .trackProjectionCurrent = rec.trackProjectionCurrent,
                                       .current = rec.current,
                                       .mismatchedTrackSourceUnits = rec.mismatchedTrackSourceUnits,
                                       .projectedAlbumsCurrent = rec.projectedAlbumsCurrent,
                                       .projectedAlbums = rec.projectedAlbums,
                                       .mismatchedSourceAlbums = rec.mismatchedSourceAlbums,
                                   }};
  return out;
}

// Sums up libraries per pair of mode key and type key, by the same map scheme as
// supportScanStates. Library and folder details do not get through; what is left is how many there
// are.
std::vector<SupportLibrarySummary> supportLibraries(const std::vector<LibraryReport>& libs) {
  std::map<std::pair<std::string, std::string>, SupportLibrarySummary> byKey;
  for (const LibraryReport& lib : libs) {
    std::string mode = supportModeKey(lib.mode);
    std::string type = supportLibraryTypeKey(lib.type);
    auto [it, fresh] = byKey.try_emplace({mode, type});
    SupportLibrarySummary& s = it->second;
    if (fresh) {
      s.mode = std::move(mode);
      s.type = std::move(type);
    }
    s.libraries++;
    s.folders += static_cast<int64_t>(lib.folders.size());
    // The conditional yields the counter itself, not a copy, so the increment lands in the row.
    // Each folder raises exactly one of the two, which keeps reachable + unreachable equal to
    // folders: three folders with one out of reach add 3, 2 and 1. A library without folders still
    // counts in libraries.
    for (const FolderReport& f : lib.folders) (f.reachable ? s.reachable : s.unreachable)++;
  }
  std::vector<SupportLibrarySummary> out;
  out.reserve(byKey.size());
  for (auto& [key, s] : byKey) out.push_back(std::move(s));
  return out;
}

// Reduces one scanner run to its flags and numbers. The error text becomes hadError and the list
// of failures its length, so the report says that something went wrong and how often, but not
// where.
SupportScannerSummary supportScanner(const ScannerReport& run, const std::set<std::string>& exts) {
  SupportScannerSummary s{
      .mode = supportModeKey(run.mode),
      .completed = run.completed,
      .incomplete = run.incomplete,
      .hadError = !run.error.empty(),
      .durationMs = run.durationMs,
      .filesDiscovered = run.filesDiscovered,
      .filesRecognized = run.filesRecognized,
      .filesEmitted = run.filesEmitted,
      .databaseFiles = run.databaseFiles,
      .fileDelta = run.fileDelta,
      .entitiesEmitted = run.entitiesEmitted,
      .relationshipsEmitted = run.relationshipsEmitted,
      .fileEntityLinksEmitted = run.fileEntityLinksEmitted,
      .metadataRequests = run.metadataRequests,
      .analysisRequests = run.analysisRequests,
      .directoriesVisited = run.directoriesVisited,
      .directoriesIgnored = run.directoriesIgnored,
      .failureCount = static_cast<int64_t>(run.failures.size()),
      .extensionCounts = {},
  };
  // One row out for each row in. Two unrecognized extensions with 4 and 2 files discovered give
  // two "other" rows with 4 and 2, not one with 6.
  for (const ExtensionCount& ec : run.extensionCounts) {
    s.extensionCounts.push_back(
        SupportExtensionCount{.extension = supportExtensionKey(ec.extension, exts),
                              .discovered = ec.discovered,
                              .recognized = ec.recognized,
                              .emitted = ec.emitted});
  }
  return s;
}

}  // namespace

// The only way from Report to SupportReport here. It reads r without changing it, so the full
// report can still be used afterwards. A new text field in SupportReport should be filled through
// the key function for its kind.
SupportReport ToSupportReport(const Report& r) {
  SupportReport out;
  // Taken from the constant rather than from r.
  out.format = kReportFormat;
  out.generatedAt = r.generatedAt;
  out.durationMs = r.durationMs;
  // An empty version becomes "other", as do empty environment texts.
  out.version = supportKey(r.version);
  out.environment.os = supportKey(r.environment.os);
  out.environment.architecture = supportKey(r.environment.architecture);
  out.environment.toolchain = supportKey(r.environment.toolchain);
  for (const ToolReport& t : r.environment.tools) {
    // A tool counts as available only if a path was found and no error was recorded. Both texts
    // are used for this test and then left out, since a path can show user or folder names.
    out.environment.tools.push_back(
        SupportTool{.name = supportKey(t.name), .available = !t.path.empty() && t.error.empty()});
  }
  out.database = supportDatabase(r.database, r.recognizedExtensions);
  out.libraries = supportLibraries(r.libraries);
  // Runs are kept apart and in order, so two runs of the same mode give two entries, unlike
  // libraries.
  for (const ScannerReport& run : r.scannerRuns) {
    out.scannerRuns.push_back(supportScanner(run, r.recognizedExtensions));
  }
  // Findings keep their order and their number. Severity and code are mapped independently, so an
  // unknown code still shows its severity, as in "error" with code "other".
  for (const Finding& f : r.findings) {
    out.findings.push_back(SupportFinding{.severity = supportSeverityKey(f.severity),
                                          .code = supportFindingCodeKey(f.code),
                                          .count = f.count});
  }
  return out;
}

// --- JSON ---

void WriteJSON(base::JsonWriter& w, const SupportTool& v) {
  w.BeginObject();
  w.Member("name", v.name);
  w.Member("available", v.available);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportEnvironment& v) {
  w.BeginObject();
  w.Member("os", v.os);
  w.Member("architecture", v.architecture);
  w.Member("toolchain", v.toolchain);
  w.MemberOmitEmpty("tools", v.tools);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportNamedCount& v) {
  w.BeginObject();
  w.Member("name", v.name);
  w.Member("count", v.count);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportFileCount& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("status", v.status);
  w.Member("extension", v.extension);
  w.Member("count", v.count);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportEntityCount& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("type", v.type);
  w.Member("count", v.count);
  w.EndObject();
}

// Status and count are written in every row, while the attempt, revival and error members appear
// only when they hold something.
void WriteJSON(base::JsonWriter& w, const SupportQueueState& v) {
  w.BeginObject();
  w.Member("queue", v.queue);
  w.MemberOmitEmpty("mode", v.mode);
  w.Member("status", v.status);
  w.Member("count", v.count);
  w.MemberOmitEmpty("maxAttempts", v.maxAttempts);
  w.MemberOmitEmpty("maxRevivals", v.maxRevivals);
  w.MemberOmitEmpty("errorKinds", v.errorKinds);
  w.EndObject();
}

// failedPaths is a total over the group's libraries and maxRetries a maximum, so only the first
// can be added up across rows.
void WriteJSON(base::JsonWriter& w, const SupportScanState& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("status", v.status);
  w.Member("libraries", v.libraries);
  w.Member("failedPaths", v.failedPaths);
  w.Member("maxRetries", v.maxRetries);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportReconciliation& v) {
  w.BeginObject();
  w.Member("checked", v.checked);
  w.Member("inputsCurrent", v.inputsCurrent);
  w.Member("projectionCurrent", v.projectionCurrent);
  w.Member("trackProjectionCurrent", v.trackProjectionCurrent);
  w.Member("current", v.current);
  w.Member("mismatchedTrackSourceUnits", v.mismatchedTrackSourceUnits);
  w.Member("projectedAlbumsCurrent", v.projectedAlbumsCurrent);
  w.Member("projectedAlbums", v.projectedAlbums);
  w.Member("mismatchedSourceAlbums", v.mismatchedSourceAlbums);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportMusicDatabase& v) {
  w.BeginObject();
  w.Member("countsChecked", v.countsChecked);
  w.Member("membershipsChecked", v.membershipsChecked);
  w.Member("acceptedFiles", v.acceptedFiles);
  w.Member("logicalTracks", v.logicalTracks);
  w.Member("contentAlbums", v.contentAlbums);
  w.Member("contentArtists", v.contentArtists);
  w.Member("scanPrimaryMemberships", v.scanPrimaryMemberships);
  w.Member("allPrimaryMemberships", v.allPrimaryMemberships);
  w.Member("sourceAlbumMemberships", v.sourceAlbumMemberships);
  // Written even when nothing was checked; the "checked" member inside then tells the reader how
  // to take the other values.
  w.Member("reconciliation", v.reconciliation);
  w.EndObject();
}

// Plain members appear in every report, and members written with MemberOmitEmpty disappear when
// there is nothing to show. A reader must therefore take a missing list as empty, not as an error.
void WriteJSON(base::JsonWriter& w, const SupportDatabase& v) {
  w.BeginObject();
  w.Member("detail", v.detail);
  w.Member("bytes", v.bytes);
  w.Member("walBytes", v.walBytes);
  w.MemberOmitEmpty("sqliteVersion", v.sqliteVersion);
  w.MemberOmitEmpty("journalMode", v.journalMode);
  w.MemberOmitEmpty("pageCount", v.pageCount);
  w.MemberOmitEmpty("pageSize", v.pageSize);
  w.MemberOmitEmpty("freelistPages", v.freelistPages);
  // The pair has to be read together: false and false means the check did not run, true and false
  // means it ran and did not answer "ok".
  w.Member("integrityChecked", v.integrityChecked);
  w.Member("integrityOk", v.integrityOk);
  w.Member("foreignKeysChecked", v.foreignKeysChecked);
  // A count of 0 says something only when foreignKeysChecked is true.
  w.Member("foreignKeyViolations", v.foreignKeyViolations);
  w.MemberOmitEmpty("tableCounts", v.tableCounts);
  w.MemberOmitEmpty("fileCounts", v.fileCounts);
  w.MemberOmitEmpty("entityCounts", v.entityCounts);
  w.MemberOmitEmpty("queueStates", v.queueStates);
  w.MemberOmitEmpty("scanStates", v.scanStates);
  w.MemberOmitEmpty("integrityMetrics", v.integrityMetrics);
  w.MemberOmitEmpty("assignmentMetrics", v.assignmentMetrics);
  w.MemberOmitEmpty("contentCounts", v.contentCounts);
  w.Member("music", v.music);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportLibrarySummary& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("type", v.type);
  w.Member("libraries", v.libraries);
  w.Member("folders", v.folders);
  w.Member("reachable", v.reachable);
  w.Member("unreachable", v.unreachable);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const SupportExtensionCount& v) {
  w.BeginObject();
  w.Member("extension", v.extension);
  w.Member("discovered", v.discovered);
  w.Member("recognized", v.recognized);
  w.Member("emitted", v.emitted);
  w.EndObject();
}

// The scalar members are written even when zero or false, so a run that found nothing still shows
// its zeros; only the extension list may be missing.
void WriteJSON(base::JsonWriter& w, const SupportScannerSummary& v) {
  w.BeginObject();
  w.Member("mode", v.mode);
  w.Member("completed", v.completed);
  w.Member("incomplete", v.incomplete);
  w.Member("hadError", v.hadError);
  w.Member("durationMs", v.durationMs);
  w.Member("filesDiscovered", v.filesDiscovered);
  w.Member("filesRecognized", v.filesRecognized);
  w.Member("filesEmitted", v.filesEmitted);
  w.Member("databaseFiles", v.databaseFiles);
  w.Member("fileDelta", v.fileDelta);
  w.Member("entitiesEmitted", v.entitiesEmitted);
  w.Member("relationshipsEmitted", v.relationshipsEmitted);
  w.Member("fileEntityLinksEmitted", v.fileEntityLinksEmitted);
  w.Member("metadataRequests", v.metadataRequests);
  w.Member("analysisRequests", v.analysisRequests);
  w.Member("directoriesVisited", v.directoriesVisited);
  w.Member("directoriesIgnored", v.directoriesIgnored);
  w.Member("failureCount", v.failureCount);
  w.MemberOmitEmpty("extensionCounts", v.extensionCounts);
  w.EndObject();
}

// Carries no message text: the code and severity are all that describe the problem.
void WriteJSON(base::JsonWriter& w, const SupportFinding& v) {
  w.BeginObject();
  w.Member("severity", v.severity);
  w.Member("code", v.code);
  w.MemberOmitEmpty("count", v.count);
  w.EndObject();
}

// The root object. Environment and database are handed over whole and present in every report,
// while the lists are left out when empty.
void WriteJSON(base::JsonWriter& w, const SupportReport& v) {
  w.BeginObject();
  w.Member("format", v.format);
  w.Member("generatedAt", v.generatedAt);
  w.Member("durationMs", v.durationMs);
  w.MemberOmitEmpty("version", v.version);
  w.Member("environment", v.environment);
  w.Member("database", v.database);
  w.MemberOmitEmpty("libraries", v.libraries);
  w.MemberOmitEmpty("scannerRuns", v.scannerRuns);
  w.MemberOmitEmpty("findings", v.findings);
  w.EndObject();
}

// Expects a report already converted by ToSupportReport, as it writes the texts in r as they
// stand. The writer first builds the whole document, and indentation is applied to the finished
// text.
std::string SupportReportJSON(const SupportReport& r) {
  base::JsonWriter w;
  w.Write(r);
  return base::IndentJSON(w.str());
}

}  // namespace orvane::supportdiag
