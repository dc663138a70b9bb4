// The health kit's report: one content-blind account of a build's health,
// in the wire format "health-report@1". A report says who the build is, what
// each registered check found (a status and named numbers, never catalogue
// content such as titles, paths or user names), a summary, optionally the
// build's attestation of its verification gates and optionally an object
// key the health relay assigned.
//
// Every path that makes, stores, sends or accepts a report goes through
// NewReport, ValidateReport and the codec (codec.h), so that no report that
// breaks a rule is ever built, stored, uploaded or accepted. Nothing here
// logs; every function is safe from any thread on distinct values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace orvane::health {

// The kit's replaceable clock. An empty Clock means the system clock
// (base::Time::Now(), in UTC).
using Clock = std::function<base::Time()>;
// The clock's current time, or the system time when the clock is empty.
base::Time ClockNow(const Clock& clock);

// --- closed vocabularies ---
// Each is a string so that a decoded report can hold a value outside the
// vocabulary and validation can say so.

// The release channel of a build: "dev", "beta", "release".
using Channel = std::string;
inline constexpr std::string_view kChannelDev = "dev";
inline constexpr std::string_view kChannelBeta = "beta";
inline constexpr std::string_view kChannelRelease = "release";

// What kind of program the build is: "worker", "mac-app", "static-web" and
// the server's own value, kArtifactServer, which every report of the media
// server carries.
using Artifact = std::string;
inline constexpr std::string_view kArtifactWorker = "worker";
inline constexpr std::string_view kArtifactMacApp = "mac-app";
inline constexpr std::string_view kArtifactStaticWeb = "static-web";
inline constexpr std::string_view kArtifactServer = "orvane-server";

// Why a report was made.
using Trigger = std::string;
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::string_view kTriggerPeriodic = "periodic";
inline constexpr std::string_view kTriggerPostbuild = "postbuild";
inline constexpr std::string_view kTriggerBootBeacon = "bootBeacon";
inline constexpr std::string_view kTriggerVersionLaunch = "versionLaunch";
inline constexpr std::string_view kTriggerReleaseVerification = "releaseVerification";

// A report's status is pass, warning or fail; one check's may also be skip.
using Status = std::string;
inline constexpr std::string_view kStatusPass = "pass";
inline constexpr std::string_view kStatusWarning = "warning";
inline constexpr std::string_view kStatusFail = "fail";
inline constexpr std::string_view kStatusSkip = "skip";

// The kind of a check: "eval", "unit", "smoke", "reliability".
using Category = std::string;
inline constexpr std::string_view kCategoryEval = "eval";
inline constexpr std::string_view kCategoryUnit = "unit";
inline constexpr std::string_view kCategorySmoke = "smoke";
inline constexpr std::string_view kCategoryReliability = "reliability";

bool ValidChannel(std::string_view v);
bool ValidArtifact(std::string_view v);
bool ValidTrigger(std::string_view v);
bool ValidCategory(std::string_view v);
// pass, warning or fail.
bool ValidReportStatus(std::string_view v);
// pass, warning, fail or skip.
bool ValidCheckStatus(std::string_view v);

// --- limits ---
inline constexpr std::string_view kReportSchemaVersion = "health-report@1";
inline constexpr std::string_view kReceiptSchemaVersion = "build-attestation@1";
// The largest encoded report, without the line feed a stored file adds.
inline constexpr std::size_t kMaxReportBytes = 262144;
inline constexpr std::size_t kMaxChecks = 256;
inline constexpr std::size_t kMaxMetrics = 32;
inline constexpr std::size_t kMaxSuites = 32;
// Every duration, count and metric magnitude lies within 0 (or minus this
// for a metric) to this bound, inclusive.
inline constexpr int64_t kMaxNumeric = 1000000000000;

// A lower-case check identifier: 1 to 80 characters, lower-case letters and
// digits in words joined by single ".", "_" or "-".
bool validCheckID(std::string_view text);
// A metric key or verification suite identifier: as a check identifier, with
// upper-case letters allowed too.
bool validMetricID(std::string_view text);

// --- records ---
// Plain values; members are declared in serialisation order and named as
// their JSON members.

// Who the build is. Not written on its own; copied into each report.
// NewReport and the runner give empty members their defaults (ApplyDefaults).
struct Identity {
  std::string app{};           // the product slug; no default
  Channel channel{};           // default "dev"
  std::string version{};       // default "0.0.0"
  std::string build{};         // default "dev"
  std::string sourceCommit{};  // the source revision; no default, may stay empty
  Artifact artifact{};         // default "static-web"

  friend bool operator==(const Identity&, const Identity&) = default;
};
// The identity with its empty members set to their defaults.
Identity ApplyDefaults(Identity identity);

// What one check found. JSON: id, category, status, durationMs, metrics
// (an object, {} when empty, members in ascending byte order of their keys).
struct CheckResult {
  std::string id{};
  Category category{};
  Status status{};
  int64_t durationMs = 0;
  std::map<std::string, double> metrics{};

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The report's counts. JSON: checks, passed, failed, warnings, skipped,
// totalDurationMs, bundleBytes (left out when absent).
struct SummaryMetrics {
  int64_t checks = 0;
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t warnings = 0;
  int64_t skipped = 0;
  int64_t totalDurationMs = 0;
  // The size of a support bundle when a caller supplies one.
  std::optional<int64_t> bundleBytes{};

  friend bool operator==(const SummaryMetrics&, const SummaryMetrics&) = default;
};

// The build pipeline's receipt inside an attestation.
struct AttestationReceipt {
  std::string schemaVersion{};  // "build-attestation@1"
  std::string app{};
  std::string version{};
  std::string build{};
  std::string sourceCommit{};
  base::Time generatedAt{};

  friend bool operator==(const AttestationReceipt&, const AttestationReceipt&) = default;
};

// The build's attestation of the verification gates it passed.
struct Attestation {
  bool gatesVerified = false;
  std::vector<std::string> verifiedSuites{};  // suite identifiers
  AttestationReceipt receipt{};

  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// One report. sourceCommit and checks ([] when empty) are always written,
// attestation is left out when absent and logKey when empty; generatedAt is
// RFC 3339 in UTC with the fraction's trailing zeros dropped.
struct Report {
  std::string schemaVersion{};  // "health-report@1"
  std::string app{};
  Channel channel{};
  std::string version{};
  std::string build{};
  std::string sourceCommit{};
  Artifact artifact{};
  Trigger trigger{};
  base::Time generatedAt{};
  Status status{};                    // pass, warning or fail
  std::vector<CheckResult> checks{};  // in the order the checks ran
  SummaryMetrics metrics{};
  std::optional<Attestation> attestation{};
  std::string logKey{};  // "health/<app>/<build>/<file>.json", assigned by the relay

  friend bool operator==(const Report&, const Report&) = default;
};

// --- the contract of a check ---

// What a check returns: its status (empty means pass) and named numbers.
struct Outcome {
  Status status{};
  std::map<std::string, double> metrics{};
};

// A check's work: it honours the context's cancellation and deadline and
// returns its outcome, or an error when it could not measure.
using CheckFunc = std::function<base::Result<Outcome>(const base::Context& ctx)>;

// One registered check.
struct Check {
  std::string id{};
  Category category{};
  CheckFunc run{};
};

// --- validation ---

// Every rule a report breaks, in the order ValidateReport checks them.
struct ValidationError {
  std::vector<std::string> problems{};

  // "health-report validation failed: " and the problems joined with "; ",
  // or "health-report validation failed" when there are none.
  std::string Message() const;
  // The error value of this failure: Message() as its text, and the
  // identity kErrInvalidReport.
  base::Error AsError() const;
};

// The identity of every validation failure travelling as a base::Error
// (AsError): callers test Is(err, kErrInvalidReport).
extern const base::Error kErrInvalidReport;

// The problems of report in rule order, or nothing when it is valid. A
// missing report gives the single problem "report: must not be nil".
std::optional<ValidationError> ValidateReport(const Report* report);

// A valid report of the results, in their order, made at generatedAt (kept
// in UTC) for the identity (with its defaults) and trigger; the summary
// counts the results, the status rolls them up (any fail gives fail, else
// any warning gives warning, else pass). Fails with "health: too many
// checks", "health: check duration is outside numeric bounds", "health:
// total check duration exceeds numeric bound", or the validation failure
// (kErrInvalidReport) of the report it would make.
base::Result<Report> NewReport(std::string_view trigger, const base::Time& generatedAt,
                               const std::vector<CheckResult>& results, const Identity& identity,
                               std::optional<int64_t> bundleBytes,
                               const std::optional<Attestation>& attestation);

}  // namespace orvane::health
