/*
 * Checks how a full report is reduced to its support form, and the JSON text made from that form.
 * The tests fill a Report in memory with just the fields they need, pass it through
 * ToSupportReport and compare the result; the last two go on through SupportReportJSON and look at
 * the text. Texts without a known key turn into a fixed word such as "other" or "plugin", and
 * libraries or scan states whose keys then agree are added together. The tests share no state, so
 * they can run alone or in any order.
 */
#include "supportdiag/support_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvane::supportdiag {
namespace support_report_test {

// The address, path and error text are private noise: the summary may take nothing from a folder
// but whether it was reachable.
FolderReport folder(bool reachable) {
  FolderReport f;
  f.uri = "file:///home/someone/Private Music";
  f.path = "/home/someone/Private Music";
  f.reachable = reachable;
  if (!reachable) f.error = "stat /home/someone: permission denied";
  return f;
}

LibraryReport library(std::string mode, std::string type, std::vector<FolderReport> folders) {
  LibraryReport l;
  // Has to stay ahead of the std::move of mode below; after the move the string's content is
  // unspecified and the id would be built from it.
  l.id = "lib-" + mode;
  l.name = "Grandma's secret stash";
  l.mode = std::move(mode);
  l.type = std::move(type);
  l.folders = std::move(folders);
  return l;
}

// The three music libraries are not all adjacent in the input, so the fold has to find an earlier
// group again: folders 2 + 2 + 1 = 5, reachable 1 + 1 + 1 = 3, unreachable 1 + 1 + 0 = 2. A
// library without folders still yields a row, with one library and zeros elsewhere.
TEST(ToSupportReportTest, LibrariesFoldPerModeAndType) {
  Report r;
  r.libraries = {
      library("music", "music", {folder(true), folder(false)}),
      library("secretmode", "secretmode", {folder(true)}),
      library("music", "music", {folder(false), folder(true)}),
      library("movies", "Home Videos", {}),
      library("music", "music", {folder(true)}),
  };
  SupportReport s = ToSupportReport(r);
  // ASSERT rather than EXPECT, because the loop below indexes three elements and would read past
  // the end of a shorter list.
  ASSERT_EQ(s.libraries.size(), 3u);
  // The expected rows stand in mode order, not input order. The unknown "secretmode" comes out as
  // mode "plugin" and type "other"; the free-text type "Home Videos" becomes "other" while its
  // known mode is kept.
  struct Want {
    std::string mode, type;
    int64_t libraries, folders, reachable, unreachable;
  } want[] = {
      {"movies", "other", 1, 0, 0, 0},
      {"music", "music", 3, 5, 3, 2},
      {"plugin", "other", 1, 1, 1, 0},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const SupportLibrarySummary& got = s.libraries[i];
    EXPECT_EQ(got.mode, want[i].mode) << i;
    EXPECT_EQ(got.type, want[i].type) << i;
    EXPECT_EQ(got.libraries, want[i].libraries) << i;
    EXPECT_EQ(got.folders, want[i].folders) << i;
    EXPECT_EQ(got.reachable, want[i].reachable) << i;
    EXPECT_EQ(got.unreachable, want[i].unreachable) << i;
  }
}

// The flag needs the check to have run and to have returned a single text equal to "ok", in either
// case of letters. No text, a second "ok" or a leading space each give false, so a missing answer
// or a near match does not pass for a good one.
TEST(ToSupportReportTest, IntegrityOkOnlyForOneOk) {
  struct Case {
    bool checked;
    std::vector<std::string> texts;
    bool ok;
  } cases[] = {
      {true, {"ok"}, true},        {true, {"OK"}, true},
      {false, {"ok"}, false},      {true, {}, false},
      {true, {"ok", "ok"}, false}, {true, {"*** in database main ***"}, false},
      {true, {" ok"}, false},
  };
  for (const Case& c : cases) {
    Report r;
    r.database.integrityChecked = c.checked;
    r.database.integrityCheck = c.texts;
    // The streamed message is evaluated only on failure; the empty() test is needed there because
    // one case has no first text to print.
    EXPECT_EQ(ToSupportReport(r).database.integrityOk, c.ok)
        << c.checked << " " << c.texts.size() << (c.texts.empty() ? "" : c.texts[0]);
  }
}

TEST(ToSupportReportTest, RowsBecomeKeys) {
  Report r;
  // The report brings its own list of recognized extensions. "flac" is on it and stays, while the
  // empty extension and "grandmasecret" below both become "other".
  r.recognizedExtensions = {"flac"};
  r.database.fileCounts = {
      {.mode = "music", .status = "scanned", .extension = "flac", .count = 4},
      {.mode = "music", .status = "scanned", .extension = "", .count = 3},
      {.mode = "myplugin", .status = "weird", .extension = "grandmasecret", .count = 2},
  };
  // An unknown mode such as "myplugin" becomes "plugin", but an empty one becomes "other". Types
  // are replaced on their own terms: "music.album" survives, "person" and the plugin's type do
  // not.
  r.database.entityCounts = {
      {.mode = "", .type = "person", .count = 5},
      {.mode = "music", .type = "music.album", .count = 6},
      {.mode = "myplugin", .type = "myplugin.secretthing", .count = 7},
  };
  // The mode is left unset to show that such a queue row comes out with "other" rather than an
  // empty string.
  QueueState enrich;
  enrich.queue = "enrich_queue";
  enrich.status = "failed";
  enrich.count = 1;
  enrich.oldestUpdated = "2024-01-01T00:00:00Z";
  enrich.maxAttempts = 3;
  QueueState metadata;
  metadata.queue = "metadata_queue";
  metadata.mode = "tv";
  metadata.status = "pending";
  metadata.count = 9;
  r.database.queueStates = {enrich, metadata};
  r.database.tableCounts = {{.name = "files", .count = 10, .note = "private note"}};
  SupportDatabase db = ToSupportReport(r).database;

  ASSERT_EQ(db.fileCounts.size(), 3u);
  EXPECT_EQ(db.fileCounts[0].extension, "flac");
  EXPECT_EQ(db.fileCounts[1].extension, "other");
  EXPECT_EQ(db.fileCounts[2].mode, "plugin");
  EXPECT_EQ(db.fileCounts[2].status, "other");
  EXPECT_EQ(db.fileCounts[2].extension, "other");
  EXPECT_EQ(db.fileCounts[2].count, 2);

  ASSERT_EQ(db.entityCounts.size(), 3u);
  EXPECT_EQ(db.entityCounts[0].mode, "other");
  EXPECT_EQ(db.entityCounts[0].type, "other");
  EXPECT_EQ(db.entityCounts[1].type, "music.album");
  EXPECT_EQ(db.entityCounts[2].mode, "plugin");
  EXPECT_EQ(db.entityCounts[2].type, "other");

  ASSERT_EQ(db.queueStates.size(), 2u);
  EXPECT_EQ(db.queueStates[0].queue, "enrich_queue");
  EXPECT_EQ(db.queueStates[0].mode, "other");
  EXPECT_EQ(db.queueStates[0].status, "failed");
  EXPECT_EQ(db.queueStates[0].maxAttempts, 3);
  EXPECT_EQ(db.queueStates[1].mode, "tv");

  ASSERT_EQ(db.tableCounts.size(), 1u);
  EXPECT_EQ(db.tableCounts[0].name, "files");
  EXPECT_EQ(db.tableCounts[0].count, 10);
}

// Rows are grouped by their keys after replacement, so "pluginx" and "pluginy", both with an
// unknown status, meet in one plugin/other row with 2 libraries and 1 + 1 = 2 failed paths.
TEST(ToSupportReportTest, ScanStatesFoldPerModeAndStatus) {
  Report r;
  auto row = [](std::string mode, std::string status, int64_t failed, int64_t retries) {
    LibraryScanState s;
    s.libraryId = "id";
    s.name = "Secret";
    s.mode = std::move(mode);
    s.status = std::move(status);
    s.lastError = "open /home/x: denied";
    s.failedPaths = failed;
    s.retryCount = retries;
    return s;
  };
  r.database.scanStates = {
      row("tv", "partial", 3, 2),       row("music", "done", 0, 0),
      row("tv", "partial", -1, 5),      row("tv", "partial", 2, 1),
      row("pluginx", "oddstate", 1, 0), row("pluginy", "oddstate", 1, 0),
  };
  std::vector<SupportScanState> got = ToSupportReport(r).database.scanStates;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].mode, "music");
  EXPECT_EQ(got[0].status, "done");
  EXPECT_EQ(got[0].libraries, 1);
  EXPECT_EQ(got[1].mode, "plugin");
  EXPECT_EQ(got[1].status, "other");
  EXPECT_EQ(got[1].libraries, 2);
  EXPECT_EQ(got[1].failedPaths, 2);
  EXPECT_EQ(got[2].mode, "tv");
  EXPECT_EQ(got[2].status, "partial");
  EXPECT_EQ(got[2].libraries, 3);
  // The -1 of an unreadable list goes into the sum as it is: 3 - 1 + 2 = 4. Retries are not
  // summed; the largest of 2, 5 and 1 is kept.
  EXPECT_EQ(got[2].failedPaths, 4);
  EXPECT_EQ(got[2].maxRetries, 5);
}

TEST(ToSupportReportTest, ToolsFindingsAndScannerRuns) {
  Report r;
  // "ffprobe" has a path and an error at once, which shows that being found is not enough to count
  // as available.
  r.environment.tools = {
      {.name = "ffmpeg", .path = "/usr/bin/ffmpeg", .version = "ffmpeg version 6", .error = ""},
      {.name = "ffprobe", .path = "/usr/bin/ffprobe", .version = "", .error = "exit status 1"},
      {.name = "fpcalc", .path = "", .version = "", .error = "not found"},
  };
  // The count of -1 has to pass through unchanged, unlike 0, which the JSON leaves out. The second
  // code is unknown and becomes "other", yet its severity is kept.
  r.findings = {
      {.severity = "error",
       .code = "library.folder_unreachable",
       .message = "secret",
       .count = 1,
       .libraryId = "lib"},
      {.severity = "warning",
       .code = "scan.state.mystatus",
       .message = "m",
       .count = -1,
       .libraryId = ""},
  };
  // The error text shrinks to the hadError flag and the failure list to its length, 2. The
  // negative fileDelta shows that the sign is kept.
  ScannerReport run;
  run.mode = "games";
  run.error = "scanner panic: boom";
  run.failures = {{.path = "/a", .error = "x"}, {.path = "/b", .error = "y"}};
  run.filesEmitted = 4;
  run.fileDelta = -2;
  // The report's list of recognized extensions is left empty in this test, so even "nes" has to
  // come out as "other".
  run.extensionCounts = {{.extension = "nes", .discovered = 2, .recognized = 2, .emitted = 2}};
  r.scannerRuns = {run};
  SupportReport s = ToSupportReport(r);

  ASSERT_EQ(s.environment.tools.size(), 3u);
  EXPECT_TRUE(s.environment.tools[0].available);
  EXPECT_FALSE(s.environment.tools[1].available);
  EXPECT_FALSE(s.environment.tools[2].available);

  ASSERT_EQ(s.findings.size(), 2u);
  EXPECT_EQ(s.findings[0].code, "library.folder_unreachable");
  EXPECT_EQ(s.findings[0].count, 1);
  EXPECT_EQ(s.findings[1].severity, "warning");
  EXPECT_EQ(s.findings[1].code, "other");
  EXPECT_EQ(s.findings[1].count, -1);

  ASSERT_EQ(s.scannerRuns.size(), 1u);
  EXPECT_EQ(s.scannerRuns[0].mode, "games");
  EXPECT_TRUE(s.scannerRuns[0].hadError);
  EXPECT_EQ(s.scannerRuns[0].failureCount, 2);
  EXPECT_EQ(s.scannerRuns[0].fileDelta, -2);
  ASSERT_EQ(s.scannerRuns[0].extensionCounts.size(), 1u);
  EXPECT_EQ(s.scannerRuns[0].extensionCounts[0].extension, "other");  // not recognized
}

// Comparing the whole text pins the member order, the indentation, the omissions and the missing
// final newline at once, so adding or moving a written member means changing the expected text
// too.
TEST(SupportReportJSONTest, MembersInOrderOmittingEmpties) {
  Report r;
  // 120000000 nanoseconds are 0.12 s; the expected time ends in ".12Z", without the trailing zeros
  // of the fraction.
  r.generatedAt = base::Time::FromUnix(1700000000, 120000000);
  r.durationMs = 42;
  // An empty version still appears in the JSON, as "other", because the replacement gives it a
  // value before the writer could omit it. The unset SQLite version, by contrast, is left out.
  r.version = "";
  r.environment = {.os = "linux", .architecture = "amd64", .toolchain = "gcc-12.2.0"};
  r.database.detail = "support";
  r.database.bytes = 4096;
  // Set to show that it is not passed on: SupportDatabase has no field for it, whereas walBytes is
  // written even at 0.
  r.database.shmBytes = 32768;
  r.database.journalMode = "wal";
  r.findings = {{.severity = "warning",
                 .code = "logs.read_failed",
                 .message = "x",
                 .count = 0,
                 .libraryId = ""}};
  const std::string json = SupportReportJSON(ToSupportReport(r));
  EXPECT_EQ(json, R"({
  "format": "orvane-support-diagnostics-v1",
  "generatedAt": "2023-11-14T22:13:20.12Z",
  "durationMs": 42,
  "version": "other",
  "environment": {
    "os": "linux",
    "architecture": "amd64",
    "toolchain": "gcc-12.2.0"
  },
  "database": {
    "detail": "support",
    "bytes": 4096,
    "walBytes": 0,
    "journalMode": "wal",
    "integrityChecked": false,
    "integrityOk": false,
    "foreignKeysChecked": false,
    "foreignKeyViolations": 0,
    "music": {
      "countsChecked": false,
      "membershipsChecked": false,
      "acceptedFiles": 0,
      "logicalTracks": 0,
      "contentAlbums": 0,
      "contentArtists": 0,
      "scanPrimaryMemberships": 0,
      "allPrimaryMemberships": 0,
      "sourceAlbumMemberships": 0,
      "reconciliation": {
        "checked": false,
        "inputsCurrent": false,
        "projectionCurrent": false,
        "trackProjectionCurrent": false,
        "current": false,
        "mismatchedTrackSourceUnits": 0,
        "projectedAlbumsCurrent": false,
        "projectedAlbums": 0,
        "mismatchedSourceAlbums": 0
      }
    }
  },
  "findings": [
    {
      "severity": "warning",
      "code": "logs.read_failed"
    }
  ]
})");
}

// A report full of private words gives a support report that holds none of
// them, and JSON that reads back.
TEST(SupportReportJSONTest, NoPrivateTextSurvives) {
  // The search below is case-sensitive, hence both "zebracanary" and "Zebra". Private text added
  // to this report must contain one of these words, or the test would not notice it in the output.
  const std::string canaries[] = {"zebracanary", "Zebra", "/home/zed", "10.1.2.3", "hunter2"};
  Report r;
  r.version = "1.0 zebracanary";
  r.environment = {.os = "linux",
                   .architecture = "amd64",
                   .toolchain = "gcc-12",
                   .hostname = "zebracanary-host",
                   .executable = "/home/zed/orvaned",
                   .tools = {{.name = "ffmpeg",
                              .path = "/home/zed/bin/ffmpeg",
                              .version = "ffmpeg zebracanary",
                              .error = ""}},
                   .mountedVolumes = {{.path = "/Volumes/Zebra", .available = true}}};
  r.database.detail = "full";
  r.database.path = "/home/zed/catalogue.db";
  r.database.sqliteVersion = "3.45.1";
  r.database.integrityChecked = true;
  // This text may leave only integrityOk = false behind, and the violation below only a number.
  r.database.integrityCheck = {"row 3 missing from index zebracanary"};
  r.database.foreignKeyViolations = {
      {.table = "zebracanary", .rowId = 1, .parent = "p", .foreignKeyId = 0}};
  // Table and queue names come from the server's own fixed lists.
  r.database.tableCounts = {{.name = "files", .count = 1, .note = "hunter2"}};
  r.database.fileCounts = {
      {.mode = "zebracanary", .status = "zebracanary", .extension = "zebracanary", .count = 1}};
  r.database.entityCounts = {{.mode = "zebracanary", .type = "zebracanary.x", .count = 1}};
  QueueState queue;
  queue.queue = "metadata_queue";
  queue.mode = "zebracanary";
  queue.status = "zebracanary";
  queue.count = 1;
  queue.oldestUpdated = "hunter2";
  r.database.queueStates = {queue};
  LibraryScanState state;
  state.libraryId = "zebracanary";
  state.name = "Zebra";
  state.mode = "zebracanary";
  state.status = "zebracanary";
  state.lastError = "/home/zed: hunter2";
  r.database.scanStates = {state};
  // Ledger entries carry album and artist names; the support form of the music data has room for
  // flags and counts only.
  MusicMembership member;
  member.album = "Zebra";
  member.artist = "Zebra";
  r.database.music.membershipLedger = {member};
  r.database.music.reconciliation.error = "hunter2";
  r.libraries = {{.id = "zebracanary",
                  .name = "Zebra",
                  .mode = "zebracanary",
                  .type = "zebracanary",
                  .visibility = "hidden",
                  .folders = {{.id = "zebracanary",
                               .uri = "smb://10.1.2.3/Zebra",
                               .path = "smb://10.1.2.3/Zebra",
                               .error = "hunter2"}}}};
  ScannerReport run;
  run.libraryId = "zebracanary";
  run.libraryName = "Zebra";
  run.mode = "zebracanary";
  run.error = "hunter2";
  run.failures = {{.path = "/home/zed", .error = "hunter2"}};
  run.extensionCounts = {{.extension = "zebracanary", .discovered = 1}};
  run.inventory = {{.kind = "file", .uri = "file:///home/zed/x", .name = "Zebra"}};
  r.scannerRuns = {run};
  r.findings = {{.severity = "zebracanary",
                 .code = "zebracanary",
                 .message = "hunter2",
                 .count = 1,
                 .libraryId = "zebracanary"}};

  const std::string json = SupportReportJSON(ToSupportReport(r));
  for (const std::string& word : canaries) {
    EXPECT_EQ(json.find(word), std::string::npos) << word << " in\n" << json;
  }
  // A value that is meant to survive, so that JSON with hardly anything in it could not pass
  // merely by lacking the private words.
  EXPECT_NE(json.find("\"sqliteVersion\": \"3.45.1\""), std::string::npos);
  EXPECT_NE(json.back(), '\n');
  auto parsed = base::ParseJson(json);
  EXPECT_TRUE(parsed) << parsed.error().message();
}

}  // namespace support_report_test
}  // namespace orvane::supportdiag
