/*
 * Builds health reports and checks them against the rules of the format. NewReport assembles a
 * report from check results and an identity, then hands it to ValidateReport, so a report it
 * returns has met the same rules as one from elsewhere. ValidateReport does not stop at the first
 * broken rule: its helpers append to one list through a shared callback, and the order of the
 * calls is the order callers see in the message. The recount and the status rollup serve both
 * sides, so a summary is written and compared by the same arithmetic.
 */
#include "health/report.h"

#include <re2/re2.h>

#include <cmath>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

namespace orvane::health {

namespace {

// Compares exact bytes, so "Pass" or an empty string belongs to none of the vocabularies below.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> values) {
  for (std::string_view want : values) {
    if (v == want) return true;
  }
  return false;
}

// The patterns carry no anchors because FullMatch needs the whole text to match: "a\n" is refused
// although "a" passes. Pointer and length are passed together, so a NUL byte counts as part of the
// text.
bool fullMatch(std::string_view text, const re2::RE2& pattern) {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

// The identifier patterns, compiled once on first use.
const re2::RE2& checkIDPattern() {
  // A separator must stand between two words, which refuses ".a", "a-" and "a..b". The pattern
  // sets no length limit; validCheckID does that.
  static const re2::RE2 kPattern(R"([a-z0-9]+(?:[._-][a-z0-9]+)*)");
  return kPattern;
}
const re2::RE2& metricIDPattern() {
  static const re2::RE2 kPattern(R"([A-Za-z0-9]+(?:[._-][A-Za-z0-9]+)*)");
  return kPattern;
}
const re2::RE2& appPattern() {
  // One leading character and up to 38 more give 1 to 39 characters.
  static const re2::RE2 kPattern(R"([a-z0-9][a-z0-9_-]{0,38})");
  return kPattern;
}
const re2::RE2& versionPattern() {
  // Without "/" and without a leading ".", a value such as "../0.224" cannot pass.
  static const re2::RE2 kPattern(R"([A-Za-z0-9][A-Za-z0-9._+-]{0,79})");
  return kPattern;
}
const re2::RE2& buildPattern() {
  // A build is also one segment of the log key, so a "/" admitted here would change how
  // validLogKey splits that key.
  static const re2::RE2 kPattern(R"([A-Za-z0-9][A-Za-z0-9._-]{0,63})");
  return kPattern;
}
const re2::RE2& sourceCommitPattern() {
  static const re2::RE2 kPattern(R"([A-Za-z0-9][A-Za-z0-9._-]{0,127})");
  return kPattern;
}
const re2::RE2& logKeyFilePattern() {
  // The stem may hold dots and colons, so a file named after a timestamp with a fraction passes,
  // as in "20260731T124558.413Z-1f.json".
  static const re2::RE2 kPattern(R"([0-9A-Za-z:._+-]{1,64}\.json)");
  return kPattern;
}

constexpr std::size_t kMaxIDLength = 80;

bool inBounds(int64_t v) { return v >= 0 && v <= kMaxNumeric; }

// The report status that the check statuses roll up to: any fail gives
// fail, else any warning gives warning, else pass (skips do not count).
Status rollup(const std::vector<CheckResult>& checks) {
  bool warned = false;
  for (const CheckResult& c : checks) {
    // A fail can return at once because nothing outranks it; a warning is only remembered, since a
    // later check may still fail. An empty list gives pass.
    if (c.status == kStatusFail) return Status(kStatusFail);
    if (c.status == kStatusWarning) warned = true;
  }
  return Status(warned ? kStatusWarning : kStatusPass);
}

using AddProblem = std::function<void(std::string)>;

void validateInstant(std::string_view field, const base::Time& t, const AddProblem& add) {
  if (t.IsZero()) {
    // A zero time gets this one problem and no more; the year and offset rules below are
    // independent and may both be reported.
    add(fmt::format("{}: must be present", field));
    return;
  }
  const int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) add(fmt::format("{}: outside RFC3339 year range", field));
  if (t.Offset() != 0) add(fmt::format("{}: must be UTC", field));
}

// The set keeps views into the ID strings of the report, so the same set must be passed for every
// check of one report, and those strings must stay unchanged while it is in use.
void validateCheck(std::size_t i, const CheckResult& c, std::set<std::string_view>& seen,
                   const AddProblem& add) {
  const std::string p = fmt::format("checks[{}]", i);
  if (!validCheckID(c.id)) add(p + ".id: must be a stable check ID");
  // Only the later of two equal IDs is reported: for IDs "a", "a" the problem names checks[1].
  if (!seen.insert(c.id).second) add(p + ".id: must be unique");
  if (!ValidCategory(c.category)) add(p + ".category: unsupported value");
  if (!ValidCheckStatus(c.status)) add(p + ".status: unsupported value");
  if (!inBounds(c.durationMs)) add(p + ".durationMs: outside numeric bounds");
  // Passing the limit does not end the work; the entries are still examined one by one below.
  if (c.metrics.size() > kMaxMetrics) add(p + ".metrics: too many entries");
  // The map holds its keys in ascending order already.
  std::size_t k = 0;
  for (const auto& [key, value] : c.metrics) {
    // The prefix is formatted only for a problem: most metrics have none.
    auto q = [&p, k](std::string_view problem) {
      return fmt::format("{}.metrics[{}]: {}", p, k, problem);
    };
    ++k;
    if (!validMetricID(key)) add(q("key must be a stable identifier"));
    if (!std::isfinite(value)) add(q("value must be finite"));
    // NaN compares false with everything, so the magnitude test alone would let it through.
    // Repeating the finite test means that NaN and infinity report both problems. The absolute
    // value admits negative metrics down to minus the bound.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(kMaxNumeric)) {
      add(q("value outside numeric bounds"));
    }
  }
}

// The summary recounted from the checks. The total saturates one past the
// bound as soon as a duration is out of bounds or the sum would pass it, so
// that such a report never matches.
SummaryMetrics recount(const std::vector<CheckResult>& checks) {
  SummaryMetrics m;
  m.checks = static_cast<int64_t>(checks.size());
  bool saturated = false;
  for (const CheckResult& c : checks) {
    // A status outside the vocabulary raises none of the four counts but is still part of
    // m.checks.
    if (c.status == kStatusPass) ++m.passed;
    if (c.status == kStatusFail) ++m.failed;
    if (c.status == kStatusWarning) ++m.warnings;
    if (c.status == kStatusSkip) ++m.skipped;
    // Stands after the counting, so the four status counts stay exact once the total has
    // saturated.
    if (saturated) continue;
    // The range test must come first: it keeps the subtraction from overflowing on a hugely
    // negative duration. Subtracting instead of adding detects the excess beforehand: with a total
    // of 1000000000000 and a duration of 3, the total is greater than 999999999997 and saturates.
    if (!inBounds(c.durationMs) || m.totalDurationMs > kMaxNumeric - c.durationMs) {
      saturated = true;
      m.totalDurationMs = kMaxNumeric + 1;
      continue;
    }
    m.totalDurationMs += c.durationMs;
  }
  return m;
}

void validateSummary(const Report& r, const AddProblem& add) {
  const SummaryMetrics& m = r.metrics;
  // The tables fix the order of problems: first the range of every count, then every mismatch. One
  // wrong count can appear in both, as -2 checks does.
  const std::pair<std::string_view, int64_t> counts[] = {
      {"checks", m.checks},     {"passed", m.passed},   {"failed", m.failed},
      {"warnings", m.warnings}, {"skipped", m.skipped}, {"totalDurationMs", m.totalDurationMs},
  };
  for (const auto& [name, value] : counts) {
    if (!inBounds(value)) add(fmt::format("metrics.{}: outside numeric bounds", name));
  }
  // The bundle size has a range but no comparison, since the checks hold nothing to recompute it
  // from.
  if (m.bundleBytes && !inBounds(*m.bundleBytes)) {
    add("metrics.bundleBytes: outside numeric bounds");
  }
  const SummaryMetrics want = recount(r.checks);
  const std::pair<std::string_view, bool> matches[] = {
      {"checks", m.checks == want.checks},
      {"passed", m.passed == want.passed},
      {"failed", m.failed == want.failed},
      {"warnings", m.warnings == want.warnings},
      {"skipped", m.skipped == want.skipped},
      {"totalDurationMs", m.totalDurationMs == want.totalDurationMs},
  };
  for (const auto& [name, same] : matches) {
    if (!same) add(fmt::format("metrics.{}: does not match checks", name));
  }
}

// Needs the whole report, because the receipt must name the same app, version, build and source
// commit.
void validateAttestation(const Report& r, const Attestation& a, const AddProblem& add) {
  if (!a.gatesVerified) add("attestation.gatesVerified: must be true");
  if (a.verifiedSuites.empty()) add("attestation.verifiedSuites: must not be empty");
  if (a.verifiedSuites.size() > kMaxSuites) add("attestation.verifiedSuites: too many entries");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < a.verifiedSuites.size(); ++i) {
    const std::string& suite = a.verifiedSuites[i];
    const std::string s = fmt::format("attestation.verifiedSuites[{}]", i);
    if (!validMetricID(suite)) add(s + ": must be a stable suite ID");
    if (!seen.insert(suite).second) add(s + ": must be unique");
  }
  const AttestationReceipt& rc = a.receipt;
  if (rc.schemaVersion != kReceiptSchemaVersion) {
    add("attestation.receipt.schemaVersion: unsupported value");
  }
  if (rc.app != r.app) add("attestation.receipt.app: does not match report");
  if (rc.version != r.version) add("attestation.receipt.version: does not match report");
  if (rc.build != r.build) add("attestation.receipt.build: does not match report");
  // Two empty commits are equal but still refused, so a report without a source commit can be
  // valid only without an attestation.
  if (rc.sourceCommit.empty() || rc.sourceCommit != r.sourceCommit) {
    add("attestation.receipt.sourceCommit: does not match report");
  }
  validateInstant("attestation.receipt.generatedAt", rc.generatedAt, add);
}

// A key the relay assigns: "health/<app>/<build>/<file>.json".
bool validLogKey(const Report& r) {
  std::vector<std::string_view> parts;
  std::string_view rest = r.logKey;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Without a further slash, substr takes all that is left, so the last segment is stored before
    // the loop ends. A doubled slash yields an empty segment and so spoils the count of four.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The size must be tested first, as it guards the indexing that follows.
  return parts.size() == 4 && parts[0] == "health" && parts[1] == r.app && parts[2] == r.build &&
         fullMatch(parts[3], logKeyFilePattern());
}

}  // namespace

// Calling an empty std::function throws, hence the test.
base::Time ClockNow(const Clock& clock) { return clock ? clock() : base::Time::Now(); }

bool ValidChannel(std::string_view v) {
  return oneOf(v, {kChannelDev, kChannelBeta, kChannelRelease});
}
bool ValidArtifact(std::string_view v) {
  return oneOf(v, {kArtifactWorker, kArtifactMacApp, kArtifactStaticWeb, kArtifactServer});
}
bool ValidTrigger(std::string_view v) {
  return oneOf(v, {kTriggerManual, kTriggerPeriodic, kTriggerPostbuild, kTriggerBootBeacon,
                   kTriggerVersionLaunch, kTriggerReleaseVerification});
}
bool ValidCategory(std::string_view v) {
  return oneOf(v, {kCategoryEval, kCategoryUnit, kCategorySmoke, kCategoryReliability});
}
bool ValidReportStatus(std::string_view v) {
  return oneOf(v, {kStatusPass, kStatusWarning, kStatusFail});
}
bool ValidCheckStatus(std::string_view v) {
  return oneOf(v, {kStatusPass, kStatusWarning, kStatusFail, kStatusSkip});
}

bool validCheckID(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIDLength && fullMatch(text, checkIDPattern());
}
bool validMetricID(std::string_view text) {
  // The length is counted in bytes and tested before the pattern runs.
  return !text.empty() && text.size() <= kMaxIDLength && fullMatch(text, metricIDPattern());
}

// Works on its own copy. The app gets no default, so an empty one stays empty and fails validation
// later.
Identity ApplyDefaults(Identity identity) {
  if (identity.channel.empty()) identity.channel = kChannelDev;
  if (identity.version.empty()) identity.version = "0.0.0";
  if (identity.build.empty()) identity.build = "dev";
  if (identity.artifact.empty()) identity.artifact = kArtifactStaticWeb;
  return identity;
}

const base::Error kErrInvalidReport = base::Error::Sentinel("health-report validation failed");

std::string ValidationError::Message() const {
  if (problems.empty()) return kErrInvalidReport.message();
  return fmt::format("{}: {}", kErrInvalidReport.message(), fmt::join(problems, "; "));
}

base::Error ValidationError::AsError() const {
  // Wrapping keeps the failure recognisable through Is while the text lists the problems.
  return base::Error::Wrapped(kErrInvalidReport, Message());
}

std::optional<ValidationError> ValidateReport(const Report* report) {
  ValidationError v;
  // Holds v by reference, so it may be used only while this call runs; the helpers call it and do
  // not keep it.
  const AddProblem add = [&v](std::string problem) { v.problems.push_back(std::move(problem)); };
  // Must return here, before the reference below is formed from the pointer.
  if (report == nullptr) {
    add("report: must not be nil");
    return v;
  }
  const Report& r = *report;
  if (r.schemaVersion != kReportSchemaVersion) add("schemaVersion: unsupported value");
  if (!fullMatch(r.app, appPattern())) add("app: must be a stable product slug");
  if (!ValidChannel(r.channel)) add("channel: unsupported value");
  if (!fullMatch(r.version, versionPattern())) add("version: must be a path-free build value");
  if (!fullMatch(r.build, buildPattern())) add("build: must be a path-free build value");
  if (!r.sourceCommit.empty() && !fullMatch(r.sourceCommit, sourceCommitPattern())) {
    add("sourceCommit: must be empty or a hexadecimal revision");
  }
  if (!ValidArtifact(r.artifact)) add("artifact: unsupported value");
  if (!ValidTrigger(r.trigger)) add("trigger: unsupported value");
  validateInstant("generatedAt", r.generatedAt, add);
  if (!ValidReportStatus(r.status)) add("status: must be pass, warning, or fail");
  if (r.checks.size() > kMaxChecks) add("checks: too many entries");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < r.checks.size(); ++i) validateCheck(i, r.checks[i], seen, add);
  validateSummary(r, add);
  // Separate from the vocabulary rule above: a status of "skip" breaks both and is listed twice.
  if (r.status != rollup(r.checks)) add("status: does not match check rollup");
  if (r.attestation) validateAttestation(r, *r.attestation, add);
  if (!r.logKey.empty() && !validLogKey(r)) {
    add("logKey: must be a server-assigned health object key");
  }
  if (v.problems.empty()) return std::nullopt;
  return v;
}

base::Result<Report> NewReport(std::string_view trigger, const base::Time& generatedAt,
                               const std::vector<CheckResult>& results, const Identity& identity,
                               std::optional<int64_t> bundleBytes,
                               const std::optional<Attestation>& attestation) {
  // This and the two duration failures below return plain errors that do not carry
  // kErrInvalidReport.
  if (results.size() > kMaxChecks) return base::Error::New("health: too many checks");
  const Identity id = ApplyDefaults(identity);
  Report r;
  r.schemaVersion = kReportSchemaVersion;
  r.app = id.app;
  r.channel = id.channel;
  r.version = id.version;
  r.build = id.build;
  r.sourceCommit = id.sourceCommit;
  r.artifact = id.artifact;
  r.trigger = trigger;
  // Converting here lets a caller pass any offset without breaking the UTC rule of
  // validateInstant.
  r.generatedAt = generatedAt.UTC();
  r.checks = results;
  int64_t total = 0;
  for (const CheckResult& c : results) {
    if (!inBounds(c.durationMs)) {
      return base::Error::New("health: check duration is outside numeric bounds");
    }
    // Both operands already lie within 0 and the bound, so neither this subtraction nor the
    // addition below can overflow.
    if (total > kMaxNumeric - c.durationMs) {
      return base::Error::New("health: total check duration exceeds numeric bound");
    }
    total += c.durationMs;
  }
  // Every duration is in bounds now, so the recount is the exact summary.
  r.metrics = recount(results);
  // Must follow the recount, whose assignment replaces the whole summary, the bundle size
  // included.
  r.metrics.bundleBytes = bundleBytes;
  r.status = rollup(results);
  r.attestation = attestation;
  // Catches what was not tested above: a malformed identity, an unknown trigger, repeated check
  // IDs, or an attestation of another build.
  if (auto invalid = ValidateReport(&r)) return invalid->AsError();
  return r;
}

}  // namespace orvane::health
