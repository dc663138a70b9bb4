// The server build's identity and its compiled-in attestation.
#include "cmd/orvaned/health_identity.h"

#include "base/base64.h"
#include "base/text.h"
#include "health/codec.h"
#include "selfupdate/selfupdate.h"

#ifndef ORVANE_BUILD_NUMBER
// A build that defines one of these macros must give a string literal. An empty build number makes
// serverIdentity fall back to the version.
#define ORVANE_BUILD_NUMBER ""
#endif
#ifndef ORVANE_SOURCE_COMMIT
#define ORVANE_SOURCE_COMMIT ""
#endif
#ifndef ORVANE_BUILD_ATTESTATION
#define ORVANE_BUILD_ATTESTATION ""
#endif

namespace orvane::orvaned {

// The views point at string literals, so they stay valid for the whole run.
std::string_view BuildNumber() { return ORVANE_BUILD_NUMBER; }
std::string_view SourceCommit() { return ORVANE_SOURCE_COMMIT; }
std::string_view BuildAttestationText() { return ORVANE_BUILD_ATTESTATION; }

health::Identity serverIdentity(std::string_view version, std::string_view build,
                                std::string_view sourceCommit) {
  health::Identity id;
  id.app = "orvane";
  id.channel = std::string(selfupdate::IsReleaseVersion(version) ? health::kChannelRelease
                                                                 : health::kChannelDev);
  id.version = std::string(version);
  if (build.empty()) {
    id.build = std::string(version);
    // For example "1.0.0+build+7" becomes "1.0.0.build.7". A build number that was given is used
    // as it stands.
    for (char& c : id.build) {
      if (c == '+') c = '.';
    }
  } else {
    id.build = std::string(build);
  }
  id.sourceCommit = std::string(sourceCommit);
  id.artifact = std::string(health::kArtifactServer);
  return id;
}

BuildAttestation decodeBuildAttestation(std::string_view text, const health::Identity& identity,
                                        base::Time now) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  std::optional<std::string> bytes = base::DecodeBase64Strict(trimmed);
  // The cap applies to the decoded bytes, not to the longer Base64 text, and is checked before any
  // parsing. Exactly kMaxAttestationBytes still passes.
  if (!bytes || bytes->size() > kMaxAttestationBytes) return {};
  auto attestation = health::ParseAttestation(*bytes);
  if (!attestation) return {};
  // The report's own rules decide whether the receipt is this build's.
  auto trial = health::NewReport(health::kTriggerReleaseVerification, now, {}, identity,
                                 std::nullopt, *attestation);
  // The trial report is thrown away; only whether it could be made counts.
  if (!trial) return {};
  // The trial was given the attestation as an lvalue, so it is still whole here and can be moved
  // out.
  return {std::move(*attestation), true};
}

}  // namespace orvane::orvaned
