/*
 * Checks the health report's wire form in both directions, against literal JSON texts and exact
 * error messages. fullReport and kFullText are one report as a record and as bytes, and the
 * encoding, reading and embedding tests compare against that pair. The refusal cases start instead
 * from kDoc, a valid one-check document joined from named fragments, in which applyEdit changes
 * one place per case. PieceReader feeds DecodeReport in pieces and counts the bytes taken, which
 * is how the read limit is measured. A change to the format has to be made in the record, the
 * texts and the fragments together.
 */
#include "health/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "health/testing/reports.h"

namespace orvane::health {
namespace codec_test {

// The expected texts below were written by hand from the format's rules.

using testing::Generated;
using testing::MatchingAttestation;

// Three checks (pass, warning, skip) with metrics given out of order, a
// bundle size, an attestation and a log key.
Report fullReport() {
  // The record must be valid as it stands, since MarshalReport validates before it encodes: the
  // status is the rollup of pass, warning and skip, and the summary agrees with the checks.
  Report r;
  r.schemaVersion = kReportSchemaVersion;
  r.app = "orvane";
  r.channel = "release";
  r.version = "0.224.0";
  r.build = "224000";
  r.sourceCommit = "9f3c2ab";
  r.artifact = kArtifactServer;
  r.trigger = kTriggerPeriodic;
  r.generatedAt = Generated();
  r.status = kStatusWarning;
  // The metric values exercise the number format: 1e12 comes out as 1000000000000 but 1e-7 keeps
  // its exponent, and 0.1 + 0.2 needs all 17 digits, 0.30000000000000004, to read back to the same
  // double. "Big" sorts before "neg" because upper-case letters have the lower byte values.
  r.checks = {
      {"orvane.server", "smoke", "pass", 12, {{"version_match", 1}, {"latency_ms", 12.5}}},
      {"orvane.runtime",
       "reliability",
       "warning",
       0,
       {{"tiny", 1e-7}, {"neg", -2}, {"Big", 1e12}, {"sum", 0.1 + 0.2}}},
      {"build.attestation", "unit", "skip", 0, {}},
  };
  // The failed count is left out here and so is zero, yet kFullText still shows "failed":0; of the
  // summary's members only bundleBytes disappears when it is not set, as kMinimalText shows. The
  // total of 12 is the sum 12 + 0 + 0 over the checks.
  r.metrics = {.checks = 3,
               .passed = 1,
               .warnings = 1,
               .skipped = 1,
               .totalDurationMs = 12,
               .bundleBytes = 2048};
  r.attestation = MatchingAttestation();
  // The time inside the key keeps all nine digits of its fraction, unlike generatedAt, which drops
  // the trailing zeros. The codec carries the key as plain text.
  r.logKey = "health/orvane/224000/20260731T124558.413000000Z-0123456789abcdef.json";
  return r;
}

// The adjacent literals join into one text without a space or line feed between them, so the
// comparison is byte for byte. Member order matters: a reordered member fails the test even though
// the JSON would mean the same.
const char kFullText[] =
    R"({"schemaVersion":"health-report@1","app":"orvane","channel":"release",)"
    R"("version":"0.224.0","build":"224000","sourceCommit":"9f3c2ab","artifact":"orvane-server",)"
    R"("trigger":"periodic","generatedAt":"2026-07-31T12:45:58.413Z","status":"warning",)"
    R"("checks":[{"id":"orvane.server","category":"smoke","status":"pass","durationMs":12,)"
    R"("metrics":{"latency_ms":12.5,"version_match":1}},)"
    R"({"id":"orvane.runtime","category":"reliability","status":"warning","durationMs":0,)"
    R"("metrics":{"Big":1000000000000,"neg":-2,"sum":0.30000000000000004,"tiny":1e-7}},)"
    R"({"id":"build.attestation","category":"unit","status":"skip","durationMs":0,"metrics":{}}],)"
    R"("metrics":{"checks":3,"passed":1,"failed":0,"warnings":1,"skipped":1,)"
    R"("totalDurationMs":12,"bundleBytes":2048},)"
    R"("attestation":{"gatesVerified":true,"verifiedSuites":["unit","smoke.web"],)"
    R"("receipt":{"schemaVersion":"build-attestation@1","app":"orvane","version":"0.224.0",)"
    R"("build":"224000","sourceCommit":"9f3c2ab","generatedAt":"2026-07-30T08:26:40Z"}},)"
    R"("logKey":"health/orvane/224000/20260731T124558.413000000Z-0123456789abcdef.json"})";

// No checks, an empty source commit, no attestation, no log key.
const char kMinimalText[] =
    R"({"schemaVersion":"health-report@1","app":"orvane","channel":"dev","version":"0.0.0",)"
    R"("build":"dev","sourceCommit":"","artifact":"static-web","trigger":"manual",)"
    R"("generatedAt":"2026-07-31T12:45:58Z","status":"pass","checks":[],)"
    R"("metrics":{"checks":0,"passed":0,"failed":0,"warnings":0,"skipped":0,"totalDurationMs":0}})";

// Encoding is compared with the literal first and the result is then parsed back, so an error made
// alike by encoder and decoder cannot cancel out unnoticed.
TEST(HealthCodecTest, EncodesTheWireFormAndReadsItBack) {
  const Report full = fullReport();
  auto bytes = MarshalReport(full);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, kFullText);
  auto back = ParseReport(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);

  // Only the app is given; the channel, version, build and artifact seen in kMinimalText are the
  // values NewReport fills in. The empty source commit is still written, because the decoder
  // requires that member to be present.
  auto minimal = NewReport(kTriggerManual, base::Time::FromUnix(1785501958), {},
                           Identity{.app = "orvane"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(minimal) << minimal.error().message();
  auto minimalBytes = MarshalReport(*minimal);
  ASSERT_TRUE(minimalBytes) << minimalBytes.error().message();
  EXPECT_EQ(*minimalBytes, kMinimalText);
  // Parses the literal rather than minimalBytes, so decoding is tested on its own even when the
  // encoding check above has failed.
  auto minimalBack = ParseReport(kMinimalText);
  ASSERT_TRUE(minimalBack) << minimalBack.error().message();
  EXPECT_EQ(*minimalBack, *minimal);
}

// An instant keeps every nanosecond and drops only the trailing zeros.
TEST(HealthCodecTest, InstantsKeepTheirFraction) {
  struct Case {
    base::Time at;
    std::string text;
  };
  // 500000000 ns shortens to ".5", while 1000 ns must keep its leading zeros as ".000001"; a whole
  // second has no fraction and no point at all.
  const Case cases[] = {
      {base::Time::FromUnix(1785501958), "2026-07-31T12:45:58Z"},
      {base::Time::FromUnix(1785501958, 500000000), "2026-07-31T12:45:58.5Z"},
      {base::Time::FromUnix(1785501958, 123456789), "2026-07-31T12:45:58.123456789Z"},
      {base::Time::FromUnix(1785501958, 1000), "2026-07-31T12:45:58.000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Report r = fullReport();
    r.generatedAt = c.at;
    auto bytes = MarshalReport(r);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The closing quote is part of the search, so a fraction with zeros left at its end, such as
    // ".500", would not match. The receipt has a generatedAt too, but with another date.
    EXPECT_NE(bytes->find("\"generatedAt\":\"" + c.text + "\""), std::string::npos);
    auto back = ParseReport(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->generatedAt, c.at);
  }
}

// A single bad value breaks two rules: -1 is out of bounds itself, and the durations now add up to
// -1 while the summary still says 12. Both appear in one message, joined by "; ", so validation
// goes on after its first finding.
TEST(HealthCodecTest, EncodingRefusesAnInvalidReport) {
  Report r = fullReport();
  r.checks[0].durationMs = -1;
  auto bytes = MarshalReport(r);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().Is(kErrInvalidReport));
  EXPECT_EQ(bytes.error().message(),
            "health-report validation failed: checks[0].durationMs: outside numeric bounds; "
            "metrics.totalDurationMs: does not match checks");
}

// The parts of a one-check report, so that a case can replace one whole.
const std::string kHead =
    R"({"schemaVersion":"health-report@1","app":"orvane","channel":"release","version":"0.224.0",)"
    R"("build":"224000","sourceCommit":"9f3c2ab","artifact":"orvane-server","trigger":"periodic",)"
    R"("generatedAt":"2026-07-31T12:45:58.413Z","status":"pass",)";
// The fragments carry no comma of their own at the end, except kHead, so that a case can swap a
// whole member for another without leaving a stray separator.
const std::string kChecks =
    R"("checks":[{"id":"orvane.server","category":"smoke","status":"pass","durationMs":12,)"
    R"("metrics":{"latency_ms":12.5,"version_match":1}}])";
// One passing check of 12 ms, in step with kChecks and with the "pass" status in kHead; otherwise
// kDoc would fail validation before any edit.
const std::string kSummary =
    R"("metrics":{"checks":1,"passed":1,"failed":0,"warnings":0,"skipped":0,"totalDurationMs":12})";
const std::string kReceipt =
    R"("receipt":{"schemaVersion":"build-attestation@1","app":"orvane","version":"0.224.0",)"
    R"("build":"224000","sourceCommit":"9f3c2ab","generatedAt":"2026-07-30T08:26:40Z"})";
// Built from kReceipt at start-up. Strings at namespace scope in one source file are initialised
// in the order they are defined, so kReceipt has to stay above this one, and every fragment above
// kDoc.
const std::string kAttestation =
    R"("attestation":{"gatesVerified":true,"verifiedSuites":["unit","smoke.web"],)" + kReceipt +
    "}";
const std::string kDoc = kHead + kChecks + "," + kSummary + "," + kAttestation + "}";

// One change to kDoc and the outcome it must lead to; an empty want means that the changed text
// still parses.
struct Edit {
  const char* label;
  std::string from;  // replaced at its first place; empty: `to` is appended
  std::string to;
  std::string want;  // the whole error text, or its start when prefix is set
  bool prefix = false;
};

// Only the first match is replaced, so a case that aims at a later place needs a from text that is
// unique to it. "app" followed by "version" occurs only in the receipt, for instance, because in
// kHead "app" is followed by "channel".
std::string applyEdit(const Edit& e) {
  if (e.from.empty()) return kDoc + e.to;
  const std::size_t at = kDoc.find(e.from);
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // string, hence the EXPECT and the early return. Going on would make replace throw out_of_range
  // at npos.
  EXPECT_NE(at, std::string::npos) << e.from;
  if (at == std::string::npos) return kDoc;
  std::string text = kDoc;
  return text.replace(at, e.from.size(), e.to);
}

// Each refusal of the strict decode, in its order: the scan (repeats,
// depth, trailing bytes) before the required members, those before the
// typed decode, and that before validation.
TEST(HealthCodecTest, ParseRefusals) {
  // The report is at depth 0 and the value of logKey at depth 1, so 64 nested arrays just reach
  // depth 64 and pass the scan, to be refused later as not a string. The 65th array is what trips
  // the limit.
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  const std::string deep65 = std::string(65, '[') + std::string(65, ']');
  // Several rows sit right at a boundary. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds; 1e400 overflows a double and so fails both the finite and the bounds
  // rule; 14:45:58.413+02:00 is the same instant as the original but is not written in UTC. Even
  // 12.0 is no integer here, since the written form counts and not the value. A row that breaks
  // two rules shows which stage speaks first, as with a missing member next to an unknown one.
  const Edit cases[] = {
      {"as written", R"("status":"pass")", R"("status":"pass")", ""},
      {"trailing white space", "", "\n\t \r\n", ""},
      {"null log key and bundle size", kSummary,
       R"("metrics":{"checks":1,"passed":1,"failed":0,"warnings":0,"skipped":0,)"
       R"("totalDurationMs":12,"bundleBytes":null},"logKey":null)",
       ""},
      // The scan.
      {"member twice at the top", R"("app":"orvane",)", R"("app":"orvane","app":"orvane",)",
       "health: invalid report JSON: duplicate object member"},
      {"member twice in a metrics object", R"("latency_ms":12.5)",
       R"("latency_ms":12.5,"latency_ms":12.5)",
       "health: invalid report JSON: duplicate object member"},
      {"member twice in the receipt", R"("app":"orvane","version":"0.224.0",)",
       R"("app":"orvane","app":"orvane","version":"0.224.0",)",
       "health: invalid report JSON: duplicate object member"},
      {"unknown member twice", R"("app":"orvane",)", R"("app":"orvane","x":1,"x":1,)",
       "health: invalid report JSON: duplicate object member"},
      {"a further value", "", " {}", "health: invalid report JSON: health: trailing JSON value"},
      {"a further number", "", " 1", "health: invalid report JSON: health: trailing JSON value"},
      {"trailing bytes", "", " x",
       "health: invalid report JSON: health: trailing JSON data: syntax error at byte 0"},
      {"trailing closer", "", "]",
       "health: invalid report JSON: health: trailing JSON data: unexpected JSON delimiter"},
      {"value at depth 65", kAttestation, R"("logKey":)" + deep65,
       "health: invalid report JSON: JSON nesting exceeds 64 levels"},
      {"value at depth 64", kAttestation, R"("logKey":)" + deep64,
       "health: decode report: json: logKey is not a string"},
      {"object closed as array", kSummary,
       R"("metrics":{"checks":1,"passed":1,"failed":0,"warnings":0,"skipped":0,"totalDurationMs":12])",
       "health: invalid report JSON: object is not terminated"},
      // Required members.
      {"missing source commit", R"("sourceCommit":"9f3c2ab",)", "",
       "health: report.sourceCommit is required"},
      {"missing member before an unknown one", R"("sourceCommit":"9f3c2ab",)", R"("host":"x",)",
       "health: report.sourceCommit is required"},
      {"null app", R"("app":"orvane")", R"("app": null )", "health: report.app must not be null"},
      {"checks an object", kChecks, R"("checks":{})", "health: checks must be an array"},
      {"checks of numbers", kChecks, R"("checks":[1])", "health: checks must be an array"},
      {"a null check", "}}]", "}},null]", "health: checks[1] must be an object"},
      {"check without duration", R"("durationMs":12,)", "",
       "health: checks[0].durationMs is required"},
      {"check metrics null", R"("metrics":{"latency_ms":12.5,"version_match":1})",
       R"("metrics":null)", "health: checks[0].metrics must not be null"},
      {"summary a list", kSummary, R"("metrics":[])", "health: metrics must be an object"},
      {"summary without skipped", R"("skipped":0,)", "", "health: metrics.skipped is required"},
      {"attestation null", kAttestation, R"("attestation":null)",
       "health: attestation must not be null"},
      {"attestation a number", kAttestation, R"("attestation":1)",
       "health: attestation must be an object"},
      {"attestation without receipt", "," + kReceipt, "",
       "health: attestation.receipt is required"},
      {"receipt a number", kReceipt, R"("receipt":1)",
       "health: attestation.receipt must be an object"},
      {"receipt without its time", R"(,"generatedAt":"2026-07-30T08:26:40Z")", "",
       "health: attestation.receipt.generatedAt is required"},
      // The typed decode.
      {"unknown member at the top", R"("app":"orvane",)", R"("app":"orvane","hostname":"x",)",
       "health: decode report: json: unknown member hostname"},
      {"unknown member in the first check", R"("durationMs":12,)",
       R"("durationMs":12,"path":"/music",)",
       "health: decode report: json: unknown member checks[0].path"},
      {"unknown member in the summary", R"("skipped":0,)", R"("skipped":0,"titles":0,)",
       "health: decode report: json: unknown member metrics.titles"},
      {"unknown member in the receipt", R"("build":"224000","sourceCommit":"9f3c2ab","g)",
       R"("build":"224000","user":"x","sourceCommit":"9f3c2ab","g)",
       "health: decode report: json: unknown member attestation.receipt.user"},
      {"duration with a fraction", R"("durationMs":12,)", R"("durationMs":1.5,)",
       "health: decode report: json: checks[0].durationMs is not a 64-bit integer"},
      {"duration with a zero fraction", R"("durationMs":12,)", R"("durationMs":12.0,)",
       "health: decode report: json: checks[0].durationMs is not a 64-bit integer"},
      {"count with a fraction", R"("checks":1,)", R"("checks":1.5,)",
       "health: decode report: json: metrics.checks is not a 64-bit integer"},
      {"count past 64 bits", R"("failed":0,)", R"("failed":9223372036854775808,)",
       "health: decode report: json: metrics.failed is not a 64-bit integer"},
      {"app a number", R"("app":"orvane",)", R"("app":7,)",
       "health: decode report: json: app is not a string"},
      {"metric a text", R"("latency_ms":12.5)", R"("latency_ms":"12.5")",
       "health: decode report: json: checks[0].metrics.latency_ms is not a number"},
      {"metric null", R"("latency_ms":12.5)", R"("latency_ms":null)",
       "health: decode report: json: checks[0].metrics.latency_ms is not a number"},
      {"gates a text", R"("gatesVerified":true)", R"("gatesVerified":"yes")",
       "health: decode report: json: attestation.gatesVerified is not a boolean"},
      {"suites of numbers", R"(["unit","smoke.web"])", "[1]",
       "health: decode report: json: attestation.verifiedSuites is not a list of strings"},
      {"time not RFC 3339", "2026-07-31T12:45:58.413Z", "yesterday",
       "health: decode report: json: generatedAt: parsing time", true},
      {"time in year 10000", "2026-07-31T12:45:58.413Z", "10000-07-31T12:45:58.413Z",
       "health: decode report: json: generatedAt: parsing time", true},
      // Validation.
      {"time at +02:00", "2026-07-31T12:45:58.413Z", "2026-07-31T14:45:58.413+02:00",
       "health-report validation failed: generatedAt: must be UTC"},
      {"metric beyond doubles", R"("latency_ms":12.5)", R"("latency_ms":1e400)",
       "health-report validation failed: checks[0].metrics[0]: value must be finite; "
       "checks[0].metrics[0]: value outside numeric bounds"},
      {"status not the rollup", R"("status":"pass")", R"("status":"warning")",
       "health-report validation failed: status: does not match check rollup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = applyEdit(c);
    auto r = ParseReport(text);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    // The rest of such a message comes from the time parser, so only its start is fixed here.
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Both sides are compared as booleans, so the test fails when a duplicate loses its error
    // identity on being wrapped and also when another refusal wrongly carries it. The next check
    // does the same for kErrInvalidReport, which callers can tell apart without reading the text.
    EXPECT_EQ(r.error().Is(base::kErrJsonDuplicateMember),
              c.want.ends_with("duplicate object member"));
    EXPECT_EQ(r.error().Is(kErrInvalidReport),
              c.want.starts_with("health-report validation failed"));
  }
}

TEST(HealthCodecTest, ParseRefusesOtherDocuments) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Texts that hold no report at all. White space alone counts as an early end of input, null has
  // a message of its own without a cause, and an empty object is reported by its first required
  // member, schemaVersion.
  const Case cases[] = {
      {"", "health: invalid report JSON: unexpected end of input"},
      {" \n", "health: invalid report JSON: unexpected end of input"},
      {"{", "health: invalid report JSON: unexpected end of input"},
      {"null", "health: report must be a JSON object"},
      {"[]", "health: report must be a JSON object: json: report is not an object"},
      {R"("report")", "health: report must be a JSON object: json: report is not an object"},
      {"{}", "health: report.schemaVersion is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseReport(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A reader that hands out text in pieces of at most chunk bytes and counts
// what it gave.
struct PieceReader {
  std::string text;
  std::size_t chunk;
  // Both the read position and the count. It never passes text.size(), which keeps the subtraction
  // in func from wrapping around.
  std::size_t given = 0;

  // The function returned holds a pointer to this object, so the PieceReader must stay alive and
  // in place while it is read.
  ReadFunc func() {
    return [this](char* buf, std::size_t len) -> base::Result<std::size_t> {
      // Once the text is used up this is 0, which is how a ReadFunc reports the end of the input.
      const std::size_t n = std::min({len, chunk, text.size() - given});
      std::memcpy(buf, text.data() + given, n);
      given += n;
      return n;
    };
  }
};

// The size limit holds on every path: a report of exactly 262144 encoded
// bytes passes the encoder, the parser and the reader; one byte more is
// refused by the encoder, and by the parser before anything is parsed
// (even when the extra byte is white space).
TEST(HealthCodecTest, SizeLimit) {
  // The exact size is asserted below before anything else relies on it; a report even one byte
  // short would leave the limit untested.
  Report atLimit = testing::ReportOfSize(kMaxReportBytes);
  auto bytes = MarshalReport(atLimit);
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_EQ(bytes->size(), kMaxReportBytes);
  auto back = ParseReport(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, atLimit);
  // 262144 is 64 pieces of 4093 bytes and 192 more, so the end of the report does not fall on a
  // piece boundary.
  PieceReader reader{*bytes, 4093};
  auto read = DecodeReport(reader.func());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, atLimit);

  Report over = atLimit;
  // A digit needs no escaping, so the encoding grows by exactly one byte, to 262145.
  over.sourceCommit += "0";
  auto overBytes = MarshalReport(over);
  ASSERT_FALSE(overBytes);
  EXPECT_EQ(overBytes.error().message(), "health: encoded report exceeds 262144 bytes");

  // The first text is a valid report but for its length. The second would give "unexpected end of
  // input" if it were parsed, so the size message shows that the length is checked first.
  for (const std::string& text : {*bytes + " ", std::string(kMaxReportBytes + 1, ' ')}) {
    auto parsed = ParseReport(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "health: report exceeds 262144 bytes");
  }
}

// The reader is read no further than one byte past the limit, in whatever
// pieces it gives; its failures and its absence are errors of their own.
TEST(HealthCodecTest, DecodeReportReads) {
  // Three times the limit is on offer and a piece may be up to 1048576 bytes, so the reader hands
  // out whatever it is asked for. The count afterwards is therefore what DecodeReport requested:
  // 262145 bytes, the one extra being how it learns that the text is too long.
  PieceReader endless{std::string(3 * kMaxReportBytes, ' '), 1 << 20};
  auto tooLong = DecodeReport(endless.func());
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "health: report exceeds 262144 bytes");
  EXPECT_EQ(endless.given, kMaxReportBytes + 1);

  // Pieces of seven bytes split names, numbers and strings, so the decoder has to join the pieces
  // before it parses.
  PieceReader small{kFullText, 7};
  auto read = DecodeReport(small.func());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, fullReport());

  const base::Error diskGone = base::Error::New("disk gone");
  auto failed =
      DecodeReport([&](char*, std::size_t) -> base::Result<std::size_t> { return diskGone; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "health: read report: disk gone");
  // The cause stays reachable through the added "read report" text, so a caller can still test for
  // its own error.
  EXPECT_TRUE(failed.error().Is(diskGone));

  // Calling an empty std::function throws bad_function_call, so the reader has to be checked
  // before the first read.
  auto none = DecodeReport(ReadFunc());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "health: nil report reader");
}

// The target is replaced only by a report that decodes.
TEST(HealthCodecTest, UnmarshalReplacesOnlyOnSuccess) {
  Report target = fullReport();
  // Decoding stops at the second required member, after schemaVersion was accepted; the target
  // must not show even that much.
  base::Error err = UnmarshalJSON(R"({"schemaVersion":"health-report@1"})", &target);
  EXPECT_EQ(err.message(), "health: report.app is required");
  EXPECT_EQ(target, fullReport());

  // An error that tests false means success. The check count drops from three to zero, so the old
  // contents are replaced and not merged with the new.
  EXPECT_FALSE(UnmarshalJSON(kMinimalText, &target));
  EXPECT_EQ(target.checks.size(), 0u);
  EXPECT_EQ(target.app, "orvane");

  EXPECT_EQ(UnmarshalJSON(kMinimalText, nullptr).message(), "health: unmarshal into nil report");
}

// An attestation on its own reads as strictly as inside a report; what it
// leaves out stays zero for NewReport to judge.
TEST(HealthCodecTest, ParseAttestation) {
  const std::string text =
      R"({"gatesVerified":true,"verifiedSuites":["unit","smoke.web"],)" + kReceipt + "}";
  auto a = ParseAttestation(text);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, MatchingAttestation());

  // Unlike the attestation inside a report, this one is not checked for required members: the
  // missing gatesVerified reads as false and the receipt stays empty.
  auto partial = ParseAttestation(R"({"verifiedSuites":["unit"]})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_FALSE(partial->gatesVerified);
  EXPECT_TRUE(partial->receipt.app.empty());

  struct Case {
    std::string text;
    std::string want;
  };
  // Paths in these messages start at the attestation itself, so an unknown member is
  // "receipt.commit" here where a report would say "attestation.receipt.commit".
  const Case cases[] = {
      {text + " {}", "health: invalid attestation JSON: health: trailing JSON value"},
      {R"({"gatesVerified":true,"gatesVerified":true})",
       "health: invalid attestation JSON: duplicate object member"},
      {R"({"gatesVerified":true,"signature":"x"})",
       "health: decode attestation: json: unknown member signature"},
      {R"({"receipt":{"app":"orvane","commit":"x"}})",
       "health: decode attestation: json: unknown member receipt.commit"},
      {"[]", "health: decode attestation: json: attestation is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseAttestation(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Inside another document a report is written exactly as on its own.
TEST(HealthCodecTest, EmbedsInAnotherDocument) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("report", fullReport());
  // A member after the report shows that WriteJSON leaves the writer ready to go on: the comma is
  // placed correctly and the outer object is still open.
  w.Member("pending", 2);
  w.EndObject();
  EXPECT_EQ(w.str(), std::string(R"({"report":)") + kFullText + R"(,"pending":2})");
}

}  // namespace codec_test
}  // namespace orvane::health
