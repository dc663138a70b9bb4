/*
 * Pins the exact texts and the order of the problems and errors that building and validating a
 * report can give, together with the identifier rules and the status rollup. Most tests walk a
 * table of cases under SCOPED_TRACE, so that a failure names its case. The validation test makes a
 * fresh valid report for each case, breaks it with a small function and compares the complete
 * problem list, so an unexpected extra problem fails as surely as a missing one. The literals in
 * the cases must agree with the identity and attestation from the shared fixtures.
 */
#include "health/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "health/testing/reports.h"

namespace orvane::health {
namespace report_test {

using testing::Generated;
using testing::MatchingAttestation;
using testing::ServerIdentity;

// Builds a check result from only the parts a test cares about. The category is fixed to a valid
// one and the duration defaults to 1, so neither adds a problem of its own.
CheckResult result(std::string id, std::string_view status, int64_t ms = 1,
                   std::map<std::string, double> metrics = {}) {
  return CheckResult{.id = std::move(id),
                     .category = std::string(kCategoryReliability),
                     .status = std::string(status),
                     .durationMs = ms,
                     .metrics = std::move(metrics)};
}

// A valid report with two checks (a pass and a warning) and an attestation.
Report validReport() {
  // Later cases depend on these numbers: two checks, one passed, one warning, a total of 12 + 3 =
  // 15 ms and therefore the status warning. Changing them changes which problems the mutations
  // below give.
  auto r = NewReport(kTriggerManual, Generated(),
                     {result("orvane.server", kStatusPass, 12, {{"latency_ms", 12}}),
                      result("orvane.queues", kStatusWarning, 3, {{"enrich_failed", 1}})},
                     ServerIdentity(), std::nullopt, MatchingAttestation());
  // An ASSERT macro returns without a value, so it cannot stand in a function that returns a
  // Report.
  EXPECT_TRUE(r) << r.error().message();
  // The fallback avoids reading the value of a failed result; an empty report then breaks many
  // rules, so the case that uses it fails too.
  return r ? *r : Report{};
}

// Turns "no error" into an empty list, so that valid and invalid cases are compared in the same
// way.
std::vector<std::string> problemsOf(const Report* r) {
  auto invalid = ValidateReport(r);
  return invalid ? invalid->problems : std::vector<std::string>{};
}

TEST(HealthIdentifierTest, CheckAndMetricRules) {
  // The two verdicts differ only for text with upper-case letters, which metric keys may hold and
  // check IDs may not.
  struct Case {
    std::string text;
    bool check;
    bool metric;
  };
  // The lengths 80 and 81 stand on either side of the limit. The text with a line feed proves that
  // the match covers the end of the string, and the one with the bytes c3 a9, an accented letter
  // in UTF-8, that only ASCII letters count.
  const Case cases[] = {
      {"a", true, true},
      {"orvane.db.read", true, true},
      {"a_b-c.d9", true, true},
      {std::string(80, 'a'), true, true},
      {std::string(81, 'a'), false, false},
      {"", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a-", false, false},
      {"a b", false, false},
      {"a\n", false, false},
      {"invalidResult", false, true},
      {"Smoke.Web", false, true},
      {"caf\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validCheckID(c.text), c.check);
    EXPECT_EQ(validMetricID(c.text), c.metric);
  }
}

// The summary counts every status, the total sums the durations and the
// status rolls up: a fail anywhere wins, else a warning, and a skip counts
// for nothing.
TEST(HealthNewReportTest, SummarisesAndRollsUp) {
  // Members left out of a summary stay zero, so each case also claims that the counts it does not
  // name are zero.
  struct Case {
    const char* label;
    std::vector<CheckResult> results;
    std::string_view status;
    SummaryMetrics summary;
  };
  // The case that fails first still expects one pass and one warning: the rollup may stop at the
  // fail, but the recount must visit every check. The last case adds 999999999999 and 1 to reach
  // exactly 1000000000000, which is still allowed.
  const Case cases[] = {
      {"no checks", {}, kStatusPass, {}},
      {"warning and skip",
       {result("a", kStatusWarning, 2), result("b", kStatusSkip, 5)},
       kStatusWarning,
       {.checks = 2, .warnings = 1, .skipped = 1, .totalDurationMs = 7}},
      {"fail first then warning",
       {result("a", kStatusFail, 1), result("b", kStatusWarning, 1), result("c", kStatusPass, 1)},
       kStatusFail,
       {.checks = 3, .passed = 1, .failed = 1, .warnings = 1, .totalDurationMs = 3}},
      {"fail last",
       {result("a", kStatusPass, 0), result("b", kStatusFail, 0)},
       kStatusFail,
       {.checks = 2, .passed = 1, .failed = 1}},
      {"only skips", {result("a", kStatusSkip, 0)}, kStatusPass, {.checks = 1, .skipped = 1}},
      {"total at the bound",
       {result("a", kStatusPass, kMaxNumeric - 1), result("b", kStatusPass, 1)},
       kStatusPass,
       {.checks = 2, .passed = 2, .totalDurationMs = kMaxNumeric}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = NewReport(kTriggerPeriodic, Generated(), c.results, ServerIdentity(), std::nullopt,
                       std::nullopt);
    // Ends the whole test, remaining cases included, because the lines below read the value of r.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->metrics, c.summary);
    // Comparing the vectors also proves that the results keep their order.
    EXPECT_EQ(r->checks, c.results);
  }
}

// Empty identity members take their defaults, the instant is kept in UTC,
// the bundle size and attestation are carried and no log key is set.
TEST(HealthNewReportTest, FillsTheReport) {
  // The fixture's instant expressed at two hours east of UTC, to show that NewReport converts it.
  const base::Time plusTwo = Generated().In(2 * 3600);
  // Only the app is given, as it is the one member that has no default and may not be empty. With
  // no results the status is pass and the bundle size is the only number supplied.
  auto r = NewReport(kTriggerManual, plusTwo, {}, Identity{.app = "orvane"}, 4096, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->schemaVersion, kReportSchemaVersion);
  EXPECT_EQ(r->channel, "dev");
  EXPECT_EQ(r->version, "0.0.0");
  EXPECT_EQ(r->build, "dev");
  EXPECT_EQ(r->sourceCommit, "");
  EXPECT_EQ(r->artifact, "static-web");
  EXPECT_EQ(r->trigger, "manual");
  EXPECT_EQ(r->generatedAt, Generated());
  // Tested apart from the instant, so that the result does not depend on whether comparing two
  // times considers their offsets.
  EXPECT_EQ(r->generatedAt.Offset(), 0);
  EXPECT_EQ(r->metrics.bundleBytes, 4096);
  EXPECT_FALSE(r->attestation);
  EXPECT_EQ(r->logKey, "");

  // Needs the full server identity: the receipt must match the app, version, build and a source
  // commit that is not empty, and the bare identity above has no commit.
  auto attested = NewReport(kTriggerManual, Generated(), {}, ServerIdentity(), std::nullopt,
                            MatchingAttestation());
  ASSERT_TRUE(attested) << attested.error().message();
  EXPECT_EQ(attested->attestation, MatchingAttestation());
}

TEST(HealthNewReportTest, Refusals) {
  struct Case {
    const char* label;
    std::vector<CheckResult> results;
    Identity identity;
    std::optional<Attestation> attestation;
    std::string message;
  };
  // Differs from the matching attestation in the build alone, so exactly one problem is expected.
  Attestation otherBuild = MatchingAttestation();
  otherBuild.receipt.build = "223999";
  // The 257 results share one ID, yet the expected text speaks of their number: the size is tested
  // before validation looks for repeats. In the case of the total, both durations are in range and
  // only their sum, 1000000000001, is not. The case of the bad identity leaves version, channel
  // and artifact empty; the defaults fill them, so only app and build are reported.
  const Case cases[] = {
      {"too many checks", std::vector<CheckResult>(257, result("a", kStatusPass)), ServerIdentity(),
       std::nullopt, "health: too many checks"},
      {"negative duration",
       {result("a", kStatusPass, -1)},
       ServerIdentity(),
       std::nullopt,
       "health: check duration is outside numeric bounds"},
      {"duration past the bound",
       {result("a", kStatusPass, kMaxNumeric + 1)},
       ServerIdentity(),
       std::nullopt,
       "health: check duration is outside numeric bounds"},
      {"total past the bound",
       {result("a", kStatusPass, kMaxNumeric), result("b", kStatusPass, 1)},
       ServerIdentity(),
       std::nullopt,
       "health: total check duration exceeds numeric bound"},
      {"identity breaks the rules",
       {},
       Identity{.app = "Orvane", .build = "a/b"},
       std::nullopt,
       "health-report validation failed: app: must be a stable product slug; build: must be a "
       "path-free build value"},
      {"attestation of another build",
       {},
       ServerIdentity(),
       otherBuild,
       "health-report validation failed: attestation.receipt.build: does not match report"},
      {"duplicate results",
       {result("a", kStatusPass), result("a", kStatusPass)},
       ServerIdentity(),
       std::nullopt,
       "health-report validation failed: checks[1].id: must be unique"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r =
        NewReport(kTriggerManual, Generated(), c.results, c.identity, std::nullopt, c.attestation);
    // Must hold before error() is read below.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Separates the two kinds of refusal: failures found by ValidateReport carry the identity,
    // while the early tests of NewReport give plain errors. The prefix of the expected text tells
    // which kind a case belongs to.
    EXPECT_EQ(r.error().Is(kErrInvalidReport),
              c.message.starts_with("health-report validation failed"));
  }
}

// Every rule of ValidateReport, one broken value at a time, with the exact
// problems in rule order.
TEST(HealthValidateReportTest, EveryProblem) {
  using Mutate = std::function<void(Report&)>;
  struct Case {
    const char* label;
    Mutate mutate;
    // The complete list in rule order; an empty list means the changed report is still valid.
    std::vector<std::string> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Returns a mutation that replaces the metrics of the first check by one entry, which is why the
  // problems name metrics[0]. The inner function copies v, since the parameter is gone by the time
  // the case runs.
  auto metric = [](double v) { return [v](Report& r) { r.checks[0].metrics = {{"x", v}}; }; };
  // Changing the app, version, build or source commit of the report alone also parts it from its
  // receipt, so those cases expect a second problem from the attestation. The app of 40 characters
  // is one longer than the pattern allows.
  const Case cases[] = {
      {"valid as made", [](Report&) {}, {}},
      {"schema version",
       [](Report& r) { r.schemaVersion = "health-report@2"; },
       {"schemaVersion: unsupported value"}},
      {"app upper case",
       [](Report& r) { r.app = "Orvane"; },
       {"app: must be a stable product slug", "attestation.receipt.app: does not match report"}},
      {"app of 40 characters",
       [](Report& r) { r.app = std::string(40, 'a'); },
       {"app: must be a stable product slug", "attestation.receipt.app: does not match report"}},
      {"channel", [](Report& r) { r.channel = "nightly"; }, {"channel: unsupported value"}},
      {"version with a path",
       [](Report& r) { r.version = "../0.224"; },
       {"version: must be a path-free build value",
        "attestation.receipt.version: does not match report"}},
      {"build with a path",
       [](Report& r) { r.build = "224/000"; },
       {"build: must be a path-free build value",
        "attestation.receipt.build: does not match report"}},
      {"source commit",
       [](Report& r) { r.sourceCommit = "-9f3c2ab"; },
       {"sourceCommit: must be empty or a hexadecimal revision",
        "attestation.receipt.sourceCommit: does not match report"}},
      {"artifact", [](Report& r) { r.artifact = "server"; }, {"artifact: unsupported value"}},
      {"trigger", [](Report& r) { r.trigger = "cron"; }, {"trigger: unsupported value"}},
      {"generatedAt zero",
       [](Report& r) { r.generatedAt = base::Time(); },
       {"generatedAt: must be present"}},
      {"generatedAt in year 10000",
       [](Report& r) {
         // The first year that no longer fits the four digits of an RFC 3339 date.
         r.generatedAt = base::Time::FromCivil({10000, 1, 1, 0, 0, 0});
       },
       {"generatedAt: outside RFC3339 year range"}},
      {"generatedAt at +02:00",
       [](Report& r) { r.generatedAt = r.generatedAt.In(7200); },
       {"generatedAt: must be UTC"}},
      {"status skip",
       [](Report& r) { r.status = "skip"; },
       {"status: must be pass, warning, or fail", "status: does not match check rollup"}},
      {"status not the rollup",
       [](Report& r) { r.status = "pass"; },
       {"status: does not match check rollup"}},
      {"check id",
       [](Report& r) { r.checks[1].id = "Orvane.Queues"; },
       {"checks[1].id: must be a stable check ID"}},
      {"check id repeated",
       [](Report& r) { r.checks[1].id = r.checks[0].id; },
       {"checks[1].id: must be unique"}},
      {"check category",
       [](Report& r) { r.checks[0].category = "perf"; },
       {"checks[0].category: unsupported value"}},
      {"check status ok",
       [](Report& r) { r.checks[0].status = "ok"; },
       {"checks[0].status: unsupported value", "metrics.passed: does not match checks"}},
      {"check duration -1",
       [](Report& r) { r.checks[0].durationMs = -1; },
       {"checks[0].durationMs: outside numeric bounds",
        "metrics.totalDurationMs: does not match checks"}},
      {"33 metrics",
       [](Report& r) {
         // These keys join the latency_ms entry already present, which makes 34 entries, past the
         // limit of 32. Their values are in range, so the count is the only problem.
         for (int i = 0; i < 33; ++i) r.checks[0].metrics["m" + std::to_string(i)] = i;
       },
       {"checks[0].metrics: too many entries"}},
      {"metric keys counted in sorted order",
       [](Report& r) {
         // "zeta" is written first but the map sorts "a b" before it, so the malformed key is
         // reported at position 0 and not 1.
         r.checks[0].metrics = {{"zeta", 1}, {"a b", 2}};
       },
       {"checks[0].metrics[0]: key must be a stable identifier"}},
      {"metric at the bound", metric(1e12), {}},
      {"metric at minus the bound", metric(-1e12), {}},
      {"metric past the bound",
       metric(1e12 + 1),
       {"checks[0].metrics[0]: value outside numeric bounds"}},
      {"metric NaN",
       metric(nan),
       {"checks[0].metrics[0]: value must be finite",
        "checks[0].metrics[0]: value outside numeric bounds"}},
      {"metric infinite",
       metric(-inf),
       {"checks[0].metrics[0]: value must be finite",
        "checks[0].metrics[0]: value outside numeric bounds"}},
      {"summary counts negative",
       [](Report& r) { r.metrics.checks = -2; },
       {"metrics.checks: outside numeric bounds", "metrics.checks: does not match checks"}},
      {"bundle bytes",
       [](Report& r) { r.metrics.bundleBytes = -1; },
       {"metrics.bundleBytes: outside numeric bounds"}},
      {"bundle bytes at the bound", [](Report& r) { r.metrics.bundleBytes = kMaxNumeric; }, {}},
      {"every count off by one",
       [](Report& r) {
         // Each number stays in range, so only mismatches are expected: the total, for example,
         // becomes 16 while the recount gives 15.
         ++r.metrics.checks;
         ++r.metrics.passed;
         ++r.metrics.failed;
         ++r.metrics.warnings;
         ++r.metrics.skipped;
         ++r.metrics.totalDurationMs;
       },
       {"metrics.checks: does not match checks", "metrics.passed: does not match checks",
        "metrics.failed: does not match checks", "metrics.warnings: does not match checks",
        "metrics.skipped: does not match checks",
        "metrics.totalDurationMs: does not match checks"}},
      {"summed durations past the bound",
       [](Report& r) {
         // The second check still adds 3 ms, so the sum passes the bound and the recount saturates
         // at 1000000000001. The stated total is in range by itself and fails only the comparison.
         r.checks[0].durationMs = kMaxNumeric;
         r.metrics.totalDurationMs = kMaxNumeric;
       },
       {"metrics.totalDurationMs: does not match checks"}},
      {"257 checks",
       [](Report& r) {
         r.checks.assign(257, result("a", kStatusPass, 0));
         // Gives the IDs "a0" to "a256"; without this the list would also hold 256 problems about
         // repeats.
         for (std::size_t i = 0; i < r.checks.size(); ++i) r.checks[i].id += std::to_string(i);
         // Replaces the whole summary to agree with the new checks, whose durations are all 0.
         r.metrics = {.checks = 257, .passed = 257};
         // The warning is gone with the old checks, so the rollup is now pass and the status must
         // follow.
         r.status = "pass";
       },
       {"checks: too many entries"}},
      {"gates not verified",
       [](Report& r) { r.attestation->gatesVerified = false; },
       {"attestation.gatesVerified: must be true"}},
      {"no suites",
       [](Report& r) { r.attestation->verifiedSuites.clear(); },
       {"attestation.verifiedSuites: must not be empty"}},
      {"33 suites",
       [](Report& r) {
         // Starts from an empty list, so the number of suites is exactly 33 whatever the fixture
         // held.
         r.attestation->verifiedSuites.clear();
         for (int i = 0; i < 33; ++i)
           r.attestation->verifiedSuites.push_back("suite" + std::to_string(i));
       },
       {"attestation.verifiedSuites: too many entries"}},
      {"suite id and repeat",
       [](Report& r) {
         // The first "unit" is accepted and only its repeat at position 2 is reported; the space
         // makes position 1 malformed.
         r.attestation->verifiedSuites = {"unit", "smoke web", "unit"};
       },
       {"attestation.verifiedSuites[1]: must be a stable suite ID",
        "attestation.verifiedSuites[2]: must be unique"}},
      {"receipt schema",
       [](Report& r) { r.attestation->receipt.schemaVersion = "x"; },
       {"attestation.receipt.schemaVersion: unsupported value"}},
      {"receipt of another build",
       [](Report& r) {
         // The source commit is left alone, so three mismatches are expected and no fourth.
         r.attestation->receipt.app = "other";
         r.attestation->receipt.version = "0.223.0";
         r.attestation->receipt.build = "223000";
       },
       {"attestation.receipt.app: does not match report",
        "attestation.receipt.version: does not match report",
        "attestation.receipt.build: does not match report"}},
      {"receipt without source commit, report too",
       [](Report& r) {
         // With both cleared, the commits are equal and the report's own rule accepts an empty
         // one. The single problem comes from the demand that a receipt names a commit.
         r.sourceCommit.clear();
         r.attestation->receipt.sourceCommit.clear();
       },
       {"attestation.receipt.sourceCommit: does not match report"}},
      {"receipt time zero",
       [](Report& r) { r.attestation->receipt.generatedAt = base::Time(); },
       {"attestation.receipt.generatedAt: must be present"}},
      {"receipt time off UTC and past 9999",
       [](Report& r) {
         // Breaks the year and the offset together to show that the first problem does not hide
         // the second. A date in June remains in the year 10000 whether it is read at its offset
         // or in UTC.
         r.attestation->receipt.generatedAt =
             base::Time::FromCivil({10000, 6, 1, 0, 0, 0}, 0, 3600);
       },
       {"attestation.receipt.generatedAt: outside RFC3339 year range",
        "attestation.receipt.generatedAt: must be UTC"}},
      {"log key well formed",
       [](Report& r) { r.logKey = "health/orvane/224000/20260731T124558.413Z-1f:a+b.json"; },
       {}},
      {"log key of another app",
       [](Report& r) { r.logKey = "health/other/224000/x.json"; },
       {"logKey: must be a server-assigned health object key"}},
      {"log key with a fifth segment",
       [](Report& r) { r.logKey = "health/orvane/224000/a/x.json"; },
       {"logKey: must be a server-assigned health object key"}},
      {"log key not json",
       [](Report& r) { r.logKey = "health/orvane/224000/x.txt"; },
       {"logKey: must be a server-assigned health object key"}},
      {"log key under another root",
       [](Report& r) { r.logKey = "logs/orvane/224000/x.json"; },
       {"logKey: must be a server-assigned health object key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so no mutation carries over into the next one.
    Report r = validReport();
    c.mutate(r);
    EXPECT_EQ(problemsOf(&r), c.want);
  }
  // Stands outside the table because a mutation takes a reference and cannot express a missing
  // report.
  EXPECT_EQ(problemsOf(nullptr), std::vector<std::string>{"report: must not be nil"});
}

TEST(HealthValidateReportTest, ErrorText) {
  // Without problems the text ends after the prefix, with no colon.
  EXPECT_EQ(ValidationError{}.Message(), "health-report validation failed");
  // Filled by hand, so the joining of the texts is tested without relying on the validator.
  const ValidationError two{{"app: must be a stable product slug", "trigger: unsupported value"}};
  EXPECT_EQ(two.Message(),
            "health-report validation failed: app: must be a stable product slug; trigger: "
            "unsupported value");
  const base::Error err = two.AsError();
  EXPECT_EQ(err.message(), two.Message());
  // The identity must survive next to the longer text, since callers recognise the failure by it
  // and not by its wording.
  EXPECT_TRUE(err.Is(kErrInvalidReport));
}

}  // namespace report_test
}  // namespace orvane::health
