// For the kit's tests: the build and the instants their reports share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "health/codec.h"
#include "health/report.h"

namespace orvane::health::testing {

// 2026-07-31T12:45:58.413Z
inline base::Time Generated() { return base::Time::FromUnix(1785501958, 413000000); }

// A release build of the server.
inline Identity ServerIdentity() {
  return Identity{.app = "orvane",
                  .channel = "release",
                  .version = "0.224.0",
                  .build = "224000",
                  .sourceCommit = "9f3c2ab",
                  .artifact = std::string(kArtifactServer)};
}

// An attestation that matches ServerIdentity, with the suites "unit" and
// "smoke.web" and a receipt made at 2026-07-30T08:26:40Z.
inline Attestation MatchingAttestation() {
  return Attestation{.gatesVerified = true,
                     .verifiedSuites = {"unit", "smoke.web"},
                     .receipt = {.schemaVersion = std::string(kReceiptSchemaVersion),
                                 .app = "orvane",
                                 .version = "0.224.0",
                                 .build = "224000",
                                 .sourceCommit = "9f3c2ab",
                                 .generatedAt = base::Time::FromUnix(1785400000)}};
}

// A valid periodic report of the server made i seconds after Generated(),
// with one check whose metric tells reports apart.
inline Report ReportAt(int i) {
  auto r = NewReport(kTriggerPeriodic, Generated().Add(std::chrono::seconds(i)),
                     {{"orvane.queues", "reliability", "pass", 3, {{"depth", double(i)}}}},
                     ServerIdentity(), std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Report{};
}

// The encoding of a valid report.
inline std::string EncodingOf(const Report& r) {
  auto enc = MarshalReport(r);
  EXPECT_TRUE(enc) << enc.error().message();
  return enc ? *enc : "";
}

// A valid report whose encoding is exactly size bytes: whole checks of 32
// metrics up to just below the size, then one check filled metric by
// metric, then a source commit as long as the rest.
inline Report ReportOfSize(std::size_t size) {
  const std::size_t slack = 20;
  const Identity identity{.app = "orvane", .build = "224000"};
  auto encodedSize = [&](const std::vector<CheckResult>& checks) -> std::size_t {
    auto r = NewReport(kTriggerManual, Generated(), checks, identity, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::numeric_limits<std::size_t>::max();
    // Written without the encoder's size limit.
    base::JsonWriter w;
    WriteJSON(w, *r);
    return w.str().size();
  };
  auto metricKey = [](std::size_t i, std::size_t j) {
    std::string key = "m" + std::to_string(i) + "_" + std::to_string(j) + "_";
    key.resize(80, 'x');
    return key;
  };
  std::vector<CheckResult> checks;
  for (std::size_t i = 0;; ++i) {
    CheckResult c{"c" + std::to_string(i), "smoke", "pass", 0, {}};
    checks.push_back(c);
    const bool emptyFits = encodedSize(checks) <= size - slack;
    if (!emptyFits) {
      checks.pop_back();
      break;
    }
    for (std::size_t j = 0; j < kMaxMetrics; ++j) c.metrics[metricKey(i, j)] = 1;
    checks.back() = c;
    if (encodedSize(checks) <= size - slack) continue;
    // The last check takes its metrics one at a time.
    checks.back().metrics.clear();
    for (std::size_t j = 0; j < kMaxMetrics; ++j) {
      checks.back().metrics[metricKey(i, j)] = 1;
      if (encodedSize(checks) > size - slack) {
        checks.back().metrics.erase(metricKey(i, j));
        break;
      }
    }
    break;
  }
  const std::size_t rest = size - encodedSize(checks);
  EXPECT_GE(rest, 1u);
  EXPECT_LE(rest, 127u);
  Identity padded = identity;
  padded.sourceCommit = "a" + std::string(rest - 1, '0');
  auto r = NewReport(kTriggerManual, Generated(), checks, padded, std::nullopt, std::nullopt);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Report{};
}

}  // namespace orvane::health::testing
