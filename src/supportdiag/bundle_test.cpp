/*
 * Checks the bundle from its smallest text to the finished archive: duration texts, the summary,
 * the privacy statement, then assembly and the whole build. sampleReport feeds the summary tests
 * and sampleCollection the build tests, while expectSupportArchive is shared by the tests that
 * open an archive. That helper needs python3 and sha256sum on the machine, as it reads the archive
 * with tools other than the writer. The limit and repeatability tests work on the returned bytes
 * or error alone.
 */
#include "supportdiag/bundle.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "supportdiag/collect.h"
#include "supportdiag/zip_test_support.h"

namespace orvane::supportdiag {
namespace bundle_test {

// The rows sit on both sides of each change of form: 999 and 1000 where milliseconds give way to
// seconds, 59'999 and 60'000 where minutes appear, 3'599'999 and 3'600'000 where hours do. Hours
// are not folded into days, so 90'061'000 is 25 h, 1 min and 1 s. The lowest int64 has the
// magnitude 9223372036854775808 ms; after 2562047788015 hours 775'808 ms remain, which is 12
// minutes and 55.808 seconds.
TEST(SupportDurationTextTest, Table) {
  struct Case {
    int64_t ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ms"},
      {850, "850ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1234, "1.234s"},
      {1200, "1.2s"},
      {1050, "1.05s"},
      {59'999, "59.999s"},
      {60'000, "1m0s"},
      {61'500, "1m1.5s"},
      {3'599'999, "59m59.999s"},
      {3'600'000, "1h0m0s"},
      {3'600'001, "1h0m0.001s"},
      {90'061'000, "25h1m1s"},
      {-1500, "-1.5s"},
      {-850, "-850ms"},
      {INT64_MIN, "-2562047788015h12m55.808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(supportDurationText(c.ms), c.want);
  }
}

// Holds no findings; tests add their own. The music counts all differ, and so do the music
// scanner's, so two swapped arguments in the summary would show. The format is left at the
// struct's default, which kSummaryHead expects to see.
SupportReport sampleReport() {
  SupportReport r;
  // The time carries a fraction of a second that the expected "09:30:45Z" does not show.
  r.generatedAt = base::Time::FromCivil({2026, 12, 14, 9, 30, 45}, 500'000'000);
  r.durationMs = 1234;
  r.version = "1.4.2";
  r.database.bytes = 4096;
  r.database.integrityOk = true;
  r.database.foreignKeyViolations = 2;
  SupportMusicDatabase& m = r.database.music;
  m.acceptedFiles = 11;
  m.logicalTracks = 10;
  m.contentAlbums = 3;
  m.contentArtists = 2;
  m.scanPrimaryMemberships = 4;
  m.allPrimaryMemberships = 5;
  m.sourceAlbumMemberships = 6;
  SupportScannerSummary music;
  music.mode = "music";
  music.completed = true;
  music.durationMs = 61'500;
  music.filesDiscovered = 12;
  music.filesRecognized = 11;
  music.filesEmitted = 10;
  music.failureCount = 1;
  // Sets only the mode and the incomplete flag, so its line shows the zero counts and the "0s"
  // duration of an untouched run.
  SupportScannerSummary video;
  video.mode = "video";
  video.incomplete = true;
  r.scannerRuns = {music, video};
  return r;
}

// Head and tail leave out the findings count line between them, which each test supplies to match
// its own findings.
const std::string kSummaryHead =
    "Orvane support diagnostics\n"
    "Generated: 2026-12-14T09:30:45Z\n"
    "Format: orvane-support-diagnostics-v1\n"
    "Version: 1.4.2\n"
    "Duration: 1.234s\n"
    "\n";
const std::string kSummaryTail =
    "Database: 4096 bytes, integrity=true, foreign-key violations=2\n"
    "Music: accepted=11 tracks=10 albums=3 artists=2 memberships(scan/all/source)=4/5/6\n"
    "Scanner music: completed=true incomplete=false discovered=12 recognized=11 emitted=10 "
    "failures=1 duration=1m1.5s\n"
    "Scanner video: completed=false incomplete=true discovered=0 recognized=0 emitted=0 "
    "failures=0 duration=0s\n";

TEST(RenderSupportSummaryTest, WithoutFindingsEndsAfterTheLastScannerLine) {
  SupportReport r = sampleReport();
  EXPECT_EQ(renderSupportSummary(r),
            kSummaryHead + "Findings: 0 error, 0 warning, 0 total\n" + kSummaryTail);

  // With no scanner runs either, the music line is the last.
  r.scannerRuns.clear();
  // Switches the flag so that the "false" form of the database line is covered too.
  r.database.integrityOk = false;
  std::string got = renderSupportSummary(r);
  const std::string wantEnd =
      "Database: 4096 bytes, integrity=false, foreign-key violations=2\n"
      "Music: accepted=11 tracks=10 albums=3 artists=2 memberships(scan/all/source)=4/5/6\n";
  // Without this guard a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw instead of the test failing cleanly.
  ASSERT_GE(got.size(), wantEnd.size());
  EXPECT_EQ(got.substr(got.size() - wantEnd.size()), wantEnd);
}

TEST(RenderSupportSummaryTest, FindingsAreCountedByExactSeverityAndListedInReportOrder) {
  SupportReport r = sampleReport();
  // The first entry has count 3 yet adds one to the errors: two entries make "2 error", and the
  // five entries make the total. The list is not sorted by severity or code afterwards, so its
  // order here is the order of the expected lines.
  r.findings = {
      {.severity = "error", .code = "database.integrity_not_ok", .count = 3},
      {.severity = "error", .code = "library.folder_unreachable", .count = 0},
      {.severity = "warning", .code = "queue.stalled", .count = 0},
      {.severity = "info", .code = "other", .count = 1},
      // Not exactly "warning": counted in the total only.
      {.severity = "warnings", .code = "other", .count = 0},
  };
  EXPECT_EQ(renderSupportSummary(r), kSummaryHead + "Findings: 2 error, 1 warning, 5 total\n" +
                                         kSummaryTail +
                                         "\n"
                                         "Findings\n"
                                         "[ERROR] database.integrity_not_ok count=3\n"
                                         "[ERROR] library.folder_unreachable count=0\n"
                                         "[WARNING] queue.stalled count=0\n"
                                         "[INFO] other count=1\n"
                                         "[WARNINGS] other count=0\n");
}

// The keys are gathered in the parsed object's own order, so a reordered statement fails as well
// as a changed value.
TEST(SupportPrivacyTest, TheStatementIsIndentedJSONWithItsFourMembersInOrder) {
  auto parsed = base::ParseJson(kSupportPrivacyJSON);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const base::JsonObject& o = parsed->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"containsUserMedia", "mode", "pathsAndLibraryLabelsRedacted",
                                      "readOnlyCollection"}));
  EXPECT_EQ(o.at("containsUserMedia"), false);
  EXPECT_EQ(o.at("mode"), "support");
  EXPECT_EQ(o.at("pathsAndLibraryLabelsRedacted"), true);
  EXPECT_EQ(o.at("readOnlyCollection"), true);
  // Parsing discards white space, so the indentation and the final newline are checked on the raw
  // text.
  EXPECT_EQ(kSupportPrivacyJSON.substr(0, 4), "{\n  ");
  EXPECT_EQ(kSupportPrivacyJSON.substr(kSupportPrivacyJSON.size() - 3), "\n}\n");
}

// Reads an archive back as its recipient would and checks what every
// support archive must hold: the four members in order, each 0600, dated
// 1 January 1980 and deflated, a manifest that sha256sum accepts over the
// extracted members, and the member bytes (through the self-update's
// reader, which checks each CRC-32).
void expectSupportArchive(const std::string& zip, const std::string& privacy,
                          const std::string& report, const std::string& summary) {
  ziptest::TempDir dir;
  // A fatal assertion returns from this helper only; the calling test carries on after it.
  ASSERT_FALSE(dir.path().empty());
  auto path = dir.path() / "bundle.zip";
  ziptest::writeFile(path, zip);

  auto listed = ziptest::listWithPython(path);
  ASSERT_EQ(listed.status, 0) << listed.output;
  // The mode is octal: 100000 marks a regular file and 600 gives read and write to the owner
  // alone. Method 8 is deflate, and system 3 says the mode bits are Unix ones.
  EXPECT_EQ(listed.output,
            "MANIFEST.sha256 mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n"
            "privacy.json mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n"
            "report.json mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n"
            "summary.txt mode=100600 date=1980-01-01 00:00:00 method=8 system=3\n");
  auto names = ziptest::runCommand("python3 -m zipfile -l " + path.string());
  EXPECT_EQ(names.status, 0) << names.output;

  auto out = dir.path() / "out";
  auto ex = ziptest::runCommand("python3 -m zipfile -e " + path.string() + " " + out.string());
  ASSERT_EQ(ex.status, 0) << ex.output;
  // The names in the manifest are relative, so sha256sum has to run inside the extracted folder.
  // With --strict a malformed line also fails the command, where it would otherwise only warn. The
  // OK lines follow the manifest's order, and the manifest has none for itself.
  auto check =
      ziptest::runCommand("cd " + out.string() + " && sha256sum --strict -c MANIFEST.sha256");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "privacy.json: OK\nreport.json: OK\nsummary.txt: OK\n");

  // Built by hand rather than with supportManifest, so an error in that function cannot hide in
  // the expected value.
  const std::string manifest = base::HexLower(base::Sha256(privacy)) + "  privacy.json\n" +
                               base::HexLower(base::Sha256(report)) + "  report.json\n" +
                               base::HexLower(base::Sha256(summary)) + "  summary.txt\n";
  const std::vector<std::pair<std::string, std::string>> want = {{"MANIFEST.sha256", manifest},
                                                                 {"privacy.json", privacy},
                                                                 {"report.json", report},
                                                                 {"summary.txt", summary}};
  // Compares every member twice, once through the self-update's reader and once as Python
  // extracted it, so both readers must agree on the bytes.
  for (const auto& [name, bytes] : want) {
    SCOPED_TRACE(name);
    auto got = ziptest::readWithSelfUpdate(path, name, dir.path());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == bytes) << "sizes " << got->size() << " and " << bytes.size();
    EXPECT_EQ(ziptest::readFile(out / name), bytes);
  }
}

// The members go in as summary, report, privacy, the reverse of their sorted order, so the
// expected listing holds only if assembly sorts them.
TEST(AssembleSupportArchiveTest, MembersInNameOrderBehindAVerifiableManifest) {
  const std::string privacy(kSupportPrivacyJSON);
  const std::string report = "{\n  \"format\": \"orvane-support-diagnostics-v1\"\n}\n";
  const std::string summary = renderSupportSummary(sampleReport());
  // Given in another order than the archive's.
  auto zip = assembleSupportArchive(
      {{"summary.txt", summary}, {"report.json", report}, {"privacy.json", privacy}});
  ASSERT_TRUE(zip) << zip.error().message();
  expectSupportArchive(*zip, privacy, report, summary);
}

// The fixed seed gives the same bytes on every run, as the standard defines this generator's
// sequence exactly. The low eight bits of each draw make one byte, and such bytes leave deflate
// nothing to shorten.
std::string noise(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Fills the archive up to the byte by varying the report alone. The manifest counts towards the
// limit, so its size has to be known before the report's can be chosen.
TEST(AssembleSupportArchiveTest, BothLimitsHoldAtExactly16MiB) {
  const std::string privacy(kSupportPrivacyJSON);
  const std::string summary = "Orvane support diagnostics\n";
  // The manifest's size does not depend on the members' contents.
  const std::size_t manifestBytes =
      supportManifest({{"privacy.json", ""}, {"report.json", ""}, {"summary.txt", ""}}).size();
  // Each line has 64 hexadecimal digits, two spaces and a newline besides its name. With 12 + 11 +
  // 11 bytes of names that is 192 + 9 + 34 = 235.
  ASSERT_EQ(manifestBytes,
            3 * 64 + 3 * 3 + std::string("privacy.jsonreport.jsonsummary.txt").size());
  // The report size that brings the total to exactly the limit: 16777216 - 235 - 125 - 27 =
  // 16776829 bytes.
  const std::size_t room = static_cast<std::size_t>(kSupportBundleLimit) - manifestBytes -
                           privacy.size() - summary.size();

  struct Case {
    std::string name;
    std::string report;
    const base::Error* want;  // null for success
  };
  // The first two cases differ by one byte and pin the uncompressed bound as inclusive. The
  // repeated letter shrinks to very little, so the first cannot run into the compressed bound. The
  // third has the first one's size, so only its content can make it fail.
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(room, 'a'), nullptr},
      {"one byte over the limit", std::string(room + 1, 'a'), &kErrSupportBundleUncompressedLimit},
      // Within the uncompressed limit, but bytes that do not compress make
      // the archive larger than its members.
      {"an archive over the limit", noise(room), &kErrSupportBundleCompressedLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = assembleSupportArchive(
        {{"privacy.json", privacy}, {"report.json", c.report}, {"summary.txt", summary}});
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_LE(got->size(), static_cast<std::size_t>(kSupportBundleLimit));
      continue;
    }
    // Stops here on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().message();
  }
  // Spells the number out, so a change of kSupportBundleLimit shows up here even though the
  // messages follow the constant.
  EXPECT_EQ(kErrSupportBundleUncompressedLimit.message(),
            "support diagnostics exceed the 16777216-byte uncompressed limit");
  EXPECT_EQ(kErrSupportBundleCompressedLimit.message(),
            "compressed support diagnostics exceed the 16777216-byte limit");
}

// A collection whose full report holds private detail of every kind the
// support report must drop.
Collection sampleCollection() {
  Collection c;
  Report& r = c.report;
  r.generatedAt = base::Time::FromCivil({2026, 12, 14, 9, 30, 45});
  r.durationMs = 2500;
  r.version = "1.4.2";
  r.environment.os = "linux";
  r.environment.architecture = "amd64";
  r.environment.toolchain = "gcc-12.2.0";
  // The word "canary" marks the private values: host name, tool path, library name, folder and
  // finding message. One search for it then covers them all, so a new private field added here
  // should carry the word too.
  r.environment.hostname = "canary-host";
  r.environment.tools = {
      {.name = "ffprobe", .path = "/opt/canary-tools/ffprobe", .version = "7.0"}};
  r.database.bytes = 8192;
  LibraryReport lib;
  lib.id = "lib-1";
  lib.name = "canary-holiday-films";
  lib.mode = "video";
  lib.type = "video";
  lib.folders = {{.id = "f1",
                  .uri = "file:///srv/canary-folder",
                  .path = "/srv/canary-folder",
                  .reachable = true}};
  r.libraries = {lib};
  // The code and severity may appear in the support report, while the message holds a marked path
  // that must not.
  r.findings = {{.severity = "warning",
                 .code = "logs.read_failed",
                 .message = "open /var/log/canary-session.log: permission denied",
                 .libraryId = "lib-1"}};
  return c;
}

TEST(BuildSupportZIPTest, TheArchiveHoldsTheSupportReportItsSummaryAndThePrivacyStatement) {
  const Collection c = sampleCollection();
  auto zip = BuildSupportZIP(c);
  ASSERT_TRUE(zip) << zip.error().message();
  // Derives the expected texts with the same functions as the build, so this test checks what goes
  // into the archive, not how the texts are worded.
  const SupportReport support = ToSupportReport(c.report);
  const std::string report = SupportReportJSON(support) + "\n";
  const std::string summary = renderSupportSummary(support);
  expectSupportArchive(*zip, std::string(kSupportPrivacyJSON), report, summary);
  // Nothing of the full report's private detail reaches a member.
  EXPECT_EQ(report.find("canary"), std::string::npos) << report;
  // Searching these strings is enough, because the members were just found equal to them; in the
  // archive itself compression could hide the word.
  EXPECT_EQ(summary.find("canary"), std::string::npos) << summary;
}

// Equal bytes need fixed dates and a fixed member order, so anything taken from the clock while
// writing could break this.
TEST(BuildSupportZIPTest, TheSameCollectionGivesTheSameBytesWhateverItsArtefacts) {
  const Collection c = sampleCollection();
  auto first = BuildSupportZIP(c);
  auto second = BuildSupportZIP(c);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first == *second);

  Collection withLogs = sampleCollection();
  // The log is 10 MiB and a short line, so it would still fit the uncompressed limit if it were
  // packed. The build would then succeed, and only the comparison with the first archive would
  // reveal it.
  withLogs.Artifacts["logs/orvane-session-1.log"] =
      std::string(10 << 20, 'x') + "token=canary-session-token\n";
  withLogs.Artifacts["logs/orvane-session-2.log"] = "client 203.0.113.7 canary\n";
  auto third = BuildSupportZIP(withLogs);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(*third == *first);
}

}  // namespace bundle_test
}  // namespace orvane::supportdiag
