/*
 * Turns a collection into the bytes of one ZIP archive held in memory. Control runs one way:
 * BuildSupportZIP reduces the full report to the support report, renders JSON and summary from
 * that one object, and hands them with the fixed privacy text to assembleSupportArchive. There the
 * members are sorted, hashed into a manifest, measured, compressed and measured again. The
 * functions share no mutable state; the limits and the privacy text are constants.
 */
#include "supportdiag/bundle.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "supportdiag/collect.h"

namespace orvane::supportdiag {

// Both messages format the constant itself, so their number follows a change of the limit.
const base::Error kErrSupportBundleUncompressedLimit = base::Error::Sentinel(
    fmt::format("support diagnostics exceed the {}-byte uncompressed limit", kSupportBundleLimit));
const base::Error kErrSupportBundleCompressedLimit = base::Error::Sentinel(
    fmt::format("compressed support diagnostics exceed the {}-byte limit", kSupportBundleLimit));

const std::string_view kSupportPrivacyJSON =
    "{\n"
    "  \"containsUserMedia\": false,\n"
    "  \"mode\": \"support\",\n"
    "  \"pathsAndLibraryLabelsRedacted\": true,\n"
    "  \"readOnlyCollection\": true\n"
    "}\n";

namespace {

// The capital M sorts before the lower-case names of the other members in byte order, which is
// what puts the manifest first.
constexpr std::string_view kBundleManifestName = "MANIFEST.sha256";

const char* bundleBool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string supportDurationText(int64_t ms) {
  if (ms == 0) return "0s";
  std::string sign;
  // The magnitude as unsigned, so that the lowest int64 has one too.
  uint64_t u = static_cast<uint64_t>(ms);
  if (ms < 0) {
    sign = "-";
    // Unsigned subtraction wraps modulo 2^64, so the lowest int64 gives 2^63, where negating the
    // signed value would overflow.
    u = 0 - u;
  }
  if (u < 1000) return fmt::format("{}{}ms", sign, u);
  const uint64_t hours = u / 3'600'000;
  // Takes whole minutes first, then drops full hours: 3'661'000 ms is 61 minutes, so 1 remains
  // beside 1 hour.
  const uint64_t minutes = u / 60'000 % 60;
  const uint64_t secondsMs = u % 60'000;
  std::string out = sign;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", secondsMs / 1000);
  if (uint64_t frac = secondsMs % 1000; frac != 0) {
    // The padding keeps the place value: 50 ms becomes "050" and then "05", giving "1.05s" for
    // 1050. As frac is not zero, a digit other than '0' is always found.
    std::string digits = fmt::format("{:03}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  out += "s";
  return out;
}

std::string supportManifest(const std::vector<ZipMember>& members) {
  std::string out;
  for (const ZipMember& m : members) {
    out += base::HexLower(base::Sha256(m.data));
    out += "  ";
    out += m.name;
    out += "\n";
  }
  return out;
}

std::string renderSupportSummary(const SupportReport& r) {
  int64_t errors = 0, warnings = 0;
  for (const SupportFinding& f : r.findings) {
    // Counts finding entries and not their count fields; other severities show up in the total
    // alone.
    if (f.severity == "error") errors++;
    if (f.severity == "warning") warnings++;
  }
  const SupportDatabase& db = r.database;
  const SupportMusicDatabase& mu = db.music;
  std::string out;
  out += "Orvane support diagnostics\n";
  out += fmt::format("Generated: {}\n", r.generatedAt.FormatRFC3339());
  out += fmt::format("Format: {}\n", r.format);
  out += fmt::format("Version: {}\n", r.version);
  out += fmt::format("Duration: {}\n", supportDurationText(r.durationMs));
  out += "\n";
  out += fmt::format("Findings: {} error, {} warning, {} total\n", errors, warnings,
                     r.findings.size());
  out += fmt::format("Database: {} bytes, integrity={}, foreign-key violations={}\n", db.bytes,
                     bundleBool(db.integrityOk), db.foreignKeyViolations);
  out += fmt::format(
      "Music: accepted={} tracks={} albums={} artists={} memberships(scan/all/source)={}/{}/{}\n",
      mu.acceptedFiles, mu.logicalTracks, mu.contentAlbums, mu.contentArtists,
      mu.scanPrimaryMemberships, mu.allPrimaryMemberships, mu.sourceAlbumMemberships);
  for (const SupportScannerSummary& s : r.scannerRuns) {
    out += fmt::format(
        "Scanner {}: completed={} incomplete={} discovered={} recognized={} emitted={} "
        "failures={} duration={}\n",
        s.mode, bundleBool(s.completed), bundleBool(s.incomplete), s.filesDiscovered,
        s.filesRecognized, s.filesEmitted, s.failureCount, supportDurationText(s.durationMs));
  }
  if (!r.findings.empty()) {
    // The leading newline is the blank line before the section, so a report without findings gets
    // neither.
    out += "\nFindings\n";
    for (const SupportFinding& f : r.findings) {
      out += fmt::format("[{}] {} count={}\n", base::ToUpperSimple(f.severity), f.code, f.count);
    }
  }
  return out;
}

base::Result<std::string> assembleSupportArchive(std::vector<ZipMember> members) {
  auto byName = [](const ZipMember& a, const ZipMember& b) { return a.name < b.name; };
  std::sort(members.begin(), members.end(), byName);
  // Hashed before the manifest joins the members, so it has no line for itself.
  const std::string manifest = supportManifest(members);
  uint64_t total = manifest.size();
  for (const ZipMember& m : members) total += m.data.size();
  // A total equal to the limit passes. Checking here spares compressing members that are too
  // large.
  if (total > static_cast<uint64_t>(kSupportBundleLimit)) return kErrSupportBundleUncompressedLimit;
  members.push_back({std::string(kBundleManifestName), manifest});
  std::sort(members.begin(), members.end(), byName);
  auto archive = WriteZipArchive(members);
  if (!archive) return archive.error();
  // Needs its own check, since incompressible members plus the ZIP headers can outgrow the
  // uncompressed total.
  if (archive->size() > static_cast<uint64_t>(kSupportBundleLimit)) {
    return kErrSupportBundleCompressedLimit;
  }
  return archive;
}

base::Result<std::string> BuildSupportZIP(const Collection& c) {
  const SupportReport support = ToSupportReport(c.report);
  std::string report = SupportReportJSON(support);
  // Added before assembly, so the newline is part of the bytes the manifest hashes.
  report += "\n";
  const std::string summary = renderSupportSummary(support);
  // Only these three texts, all made from the support report, are written:
  // the collection's artefacts (session-log tails) stay on the server.
  return assembleSupportArchive(
      {{"privacy.json", kSupportPrivacyJSON}, {"report.json", report}, {"summary.txt", summary}});
}

}  // namespace orvane::supportdiag
