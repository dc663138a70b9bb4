// For the kit's tests: the build and the instants their reports share.
#pragma once

#include <string>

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

}  // namespace orvane::health::testing
