// The support bundle: the one artefact of the support diagnostics that
// leaves the server, a ZIP archive holding the redacted support report, a
// fixed privacy statement, a plain-text summary and a SHA-256 manifest over
// those three. Built wholly in memory from the support report alone, so
// the same collection always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "supportdiag/support_report.h"
#include "supportdiag/zip_writer.h"

namespace orvane::supportdiag {

struct Collection;

// The bound on the members' bytes before compression (manifest included)
// and on the finished archive: 16 MiB each.
inline constexpr int64_t kSupportBundleLimit = 16 * 1024 * 1024;

// "support diagnostics exceed the 16777216-byte uncompressed limit"
extern const base::Error kErrSupportBundleUncompressedLimit;
// "compressed support diagnostics exceed the 16777216-byte limit"
extern const base::Error kErrSupportBundleCompressedLimit;

// The archive of the collection's support report: MANIFEST.sha256,
// privacy.json, report.json and summary.txt, in that order. The
// collection's artefacts are never written. Fails with one of the two limit
// errors above or with the ZIP writer's error; a failure gives no bytes.
// Keeps no state; any thread may call it.
base::Result<std::string> BuildSupportZIP(const Collection& c);

// The plain-text summary of a support report: fixed lines (generation
// time, format, version, duration, finding counts, database, music), one
// line per scanner run and, only when there are findings, a findings
// section. Every line ends with a newline.
std::string renderSupportSummary(const SupportReport& r);

// --- the parts of the bundle, each usable on its own ---

// The privacy statement, indented JSON followed by a newline.
extern const std::string_view kSupportPrivacyJSON;

// A whole number of milliseconds as a duration text: "0s", "850ms",
// "1.234s", "1m1.5s", "1h0m0s" (seconds with up to three decimals, trailing
// zeros dropped; minutes written from one minute on or after hours). A
// negative duration is its magnitude's text after a "-".
std::string supportDurationText(int64_t ms);

// One line per member, in the order given: the lower-case hexadecimal
// SHA-256 of the member's bytes, two spaces, its name, a newline.
std::string supportManifest(const std::vector<ZipMember>& members);

// What BuildSupportZIP does once the member texts are known: sorts the
// members by the bytes of their names, puts MANIFEST.sha256 over them
// first, enforces the uncompressed limit, writes the archive and enforces
// the compressed limit. Fails as BuildSupportZIP does.
base::Result<std::string> assembleSupportArchive(std::vector<ZipMember> members);

}  // namespace orvane::supportdiag
