// The wire form of a health report ("health-report@1") and its strict
// decoder.
//
// Encoding writes the members in the record's order, every metrics object
// with its keys in ascending byte order, integers as JSON integers, metric
// values in the shortest decimal text that reads back to the same double
// and instants as RFC 3339 in UTC, so that one report always encodes to the
// same bytes (the report store names files after a digest of them).
//
// Decoding takes at most kMaxReportBytes and, in this order, refuses: a
// member named twice in one object at any depth and a value nested deeper
// than 64 levels ("health: invalid report JSON: ..."), anything but white
// space after the report, a missing or null required member ("health:
// <path>.<member> is required" / "... must not be null"), a member the
// format does not define or of the wrong type, such as an integer written
// with a fraction or an instant that is not RFC 3339 text ("health: decode
// report: ..."), and finally every broken rule of ValidateReport. A failed
// decode never yields a partial report.
//
// Nothing here logs; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "health/report.h"

namespace orvane::health {

// The deepest nesting the decoder takes: the report itself is at depth 0.
inline constexpr std::size_t kMaxReportDepth = 64;

// The encoding of a valid report, without a line feed. Fails with the
// validation failure (kErrInvalidReport) of the report, or "health: encoded
// report exceeds 262144 bytes".
base::Result<std::string> MarshalReport(const Report& report);

// The report that bytes encode, decoded strictly (see above). Fails with
// "health: report exceeds 262144 bytes" before reading anything of a longer
// text.
base::Result<Report> ParseReport(std::string_view bytes);

// Reads up to len bytes into buf; 0 means the end of the input.
using ReadFunc = std::function<base::Result<std::size_t>(char* buf, std::size_t len)>;

// ParseReport of what reader gives, of which at most kMaxReportBytes + 1
// bytes are read. Fails with "health: nil report reader" for an empty
// reader and "health: read report: <cause>" when a read fails.
base::Result<Report> DecodeReport(const ReadFunc& reader);

// Replaces *target with the report bytes encode, only when ParseReport
// succeeds; "health: unmarshal into nil report" for a missing target. The
// entry for a report embedded in another document: the embedding reader
// hands over the member's own bytes, so that its decoding is just as strict.
base::Error UnmarshalJSON(std::string_view bytes, Report* target);

// The attestation that bytes encode as one JSON object with no member the
// format does not define (the build's compiled-in attestation text, once
// decoded from Base64). Members left out keep their zero values: whether
// the attestation holds for a build is NewReport's question. Fails with
// "health: invalid attestation JSON: <cause>" (a member named twice, a
// further value or bytes after it) or "health: decode attestation:
// <cause>".
base::Result<Attestation> ParseAttestation(std::string_view bytes);

// Writes the report's wire form into a larger document (found by the
// writer's argument-dependent lookup), without validating it: for reports
// that came from NewReport or ParseReport.
void WriteJSON(base::JsonWriter& w, const Report& report);

}  // namespace orvane::health
