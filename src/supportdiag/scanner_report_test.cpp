/*
 * Compares the JSON text of whole scanner reports with literal expected strings, so a changed
 * member name, a changed order or a member wrongly kept or dropped fails the test. One nearly
 * default report shows what is still written when nothing was found, and one filled report reaches
 * every nested record type.
 */
#include "supportdiag/scanner_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::supportdiag {
namespace {

// The expected text carries the word PROGRESS where the progress record belongs, because that
// record's own format is not under test here.
TEST(ScannerReportJSON, MembersInOrderAndEmptyOnesLeftOut) {
  struct Case {
    std::string name;
    ScannerReport report;
    std::string want;
  };
  // In the bare run the zero counts and false flags stay, while error and the five lists vanish.
  // In the full run libraryName and mode are unset but still written, as they are required
  // members. The second inventory entry shows size and recognized, which the ignored directory
  // before it lacks.
  const std::vector<Case> cases = {
      {"bare run",
       ScannerReport{.libraryId = "l1",
                     .libraryName = "Shelf",
                     .mode = "comics",
                     .startedAt = base::Time::FromUnix(1767225600, 250000000)},
       R"({"libraryId":"l1","libraryName":"Shelf","mode":"comics",)"
       R"("startedAt":"2026-01-01T00:00:00.25Z","durationMs":0,"completed":false,)"
       R"("incomplete":false,"filesDiscovered":0,"filesRecognized":0,"filesEmitted":0,)"
       R"("databaseFiles":0,"fileDelta":0,"entitiesEmitted":0,"relationshipsEmitted":0,)"
       R"("fileEntityLinksEmitted":0,"metadataRequests":0,"analysisRequests":0,)"
       R"("directoriesVisited":0,"directoriesIgnored":0})"},
      {"full run",
       ScannerReport{
           .libraryId = "l1",
           .startedAt = base::Time::FromUnix(1767225600),
           .durationMs = 12,
           .completed = false,
           .incomplete = true,
           .error = "scanner panic: boom",
           .filesEmitted = 1,
           .databaseFiles = 3,
           .fileDelta = -2,
           .extensionCounts = {{"cbz", 2, 1, 1}},
           .failures = {{"/m/x", "read: denied"}},
           .progress = {{.libraryId = "l1", .phase = "done", .found = 1}},
           .inventory = {{.kind = "directory_ignored", .name = ".git", .reason = "hidden"},
                         {.kind = "file", .uri = "file:///m/a.cbz", .size = 4, .recognized = true}},
           .assignments = {{.uri = "file:///m/a.cbz",
                            .size = 4,
                            .scannerFileId = "f1",
                            .entities = {{"e1", "comics.issue", ""}},
                            .relationships = {{"r1", "e1", "comics.issue", "e2", "", "comics.in",
                                               "main"}}}}},
       R"({"libraryId":"l1","libraryName":"","mode":"","startedAt":"2026-01-01T00:00:00Z",)"
       R"("durationMs":12,"completed":false,"incomplete":true,"error":"scanner panic: boom",)"
       R"("filesDiscovered":0,"filesRecognized":0,"filesEmitted":1,"databaseFiles":3,)"
       R"("fileDelta":-2,"entitiesEmitted":0,"relationshipsEmitted":0,)"
       R"("fileEntityLinksEmitted":0,"metadataRequests":0,"analysisRequests":0,)"
       R"("directoriesVisited":0,"directoriesIgnored":0,)"
       R"("extensionCounts":[{"extension":"cbz","discovered":2,"recognized":1,"emitted":1}],)"
       R"("failures":[{"path":"/m/x","error":"read: denied"}],"progress":[PROGRESS],)"
       R"("inventory":[{"kind":"directory_ignored","name":".git","reason":"hidden"},)"
       R"({"kind":"file","uri":"file:///m/a.cbz","size":4,"recognized":true}],)"
       R"("assignments":[{"uri":"file:///m/a.cbz","size":4,"scannerFileId":"f1",)"
       R"("entities":[{"entityId":"e1","entityType":"comics.issue"}],)"
       R"("relationships":[{"relationshipId":"r1","fromEntityId":"e1",)"
       R"("fromEntityType":"comics.issue","toEntityId":"e2","relType":"comics.in",)"
       R"("role":"main"}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want;
    // The progress records are written as the scan layer writes them.
    if (!c.report.progress.empty()) {
      // The 8 is the length of the word PROGRESS. Only the first record is filled in, so a case
      // may hold at most one; a case with progress but without the word makes replace throw, since
      // find then returns npos.
      want.replace(want.find("PROGRESS"), 8, base::ToJSON(c.report.progress[0]));
    }
    EXPECT_EQ(base::ToJSON(c.report), want);
  }
}

}  // namespace
}  // namespace orvane::supportdiag
