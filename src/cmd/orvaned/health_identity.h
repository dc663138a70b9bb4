// Who this server build is in its health reports, and the build's
// compiled-in attestation of the verification gates it passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "health/report.h"

namespace orvane::orvaned {

// The build values fixed when the program is built: the build number and
// the source commit ("" when none was given), and the attestation text (the
// standard Base64 form of one attestation document; "" for none).
std::string_view BuildNumber();
std::string_view SourceCommit();
std::string_view BuildAttestationText();

// The identity of every report of the server: app "orvane", channel
// "release" for a release version (selfupdate::IsReleaseVersion) and "dev"
// otherwise, the version, the build number (without one, the version with
// every "+" turned into "."), the source commit and the server artifact.
health::Identity serverIdentity(std::string_view version, std::string_view build,
                                std::string_view sourceCommit);

// The attestation decoded from the compiled-in text, and whether it holds
// for the identity. Anything that is not a valid attestation of this build
// gives no attestation and valid false.
struct BuildAttestation {
  std::optional<health::Attestation> attestation;
  bool valid = false;
};

// The largest decoded attestation document.
inline constexpr std::size_t kMaxAttestationBytes = 65536;

// Decodes text (trimmed; standard Base64 of at most kMaxAttestationBytes
// bytes of one strict JSON attestation) and checks it with a trial report
// made at now for identity: the receipt must match the build's app,
// version, build and source commit, the gates be verified and the suites
// well formed. Never fails: what does not hold is simply no attestation.
BuildAttestation decodeBuildAttestation(std::string_view text, const health::Identity& identity,
                                        base::Time now = base::Time::Now());

}  // namespace orvane::orvaned
