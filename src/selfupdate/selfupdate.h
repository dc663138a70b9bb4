// Signed releases: fetch the release manifest and its detached Ed25519
// signature, decide whether it offers a newer version for this platform,
// download and check the archive, and stage the server executable in the
// folder "bin" of the data directory. Nothing here touches the running
// executable (see loop.h for the swap) and nothing keeps state between calls;
// every function is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace orvane::selfupdate {

// The platform key looked up in the manifest's targets.
inline constexpr std::string_view kTargetPlatform = "linux-amd64";
// The archive entry that holds the server executable.
inline constexpr std::string_view kBinaryName = "orvaned";
// The staging folder inside the data directory.
inline constexpr std::string_view kStageDirName = "bin";

// Body limits: the manifest may hold 1 MiB, its signature 1 KiB.
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
inline constexpr int64_t kMaxSignatureBytes = 1024;

// A newer release found by CheckWithPublicKey, handed to Apply.
struct Update {
  std::string Version;  // the manifest's version, exactly as written
  std::string URL;      // absolute URL of the release archive
  std::string SHA256;   // hex digest as written in the manifest
  int64_t Size = 0;     // archive size in bytes
  // Base name of the archive entry to extract; empty means the archive's only
  // file. Not set by the check.
  std::string BinaryName;
};

// Version rule: surrounding white space and one leading "v" removed, then
// dot-separated base-10 integers (an optional sign, never negative). Returns
// the numbers, or nullopt when the text is not a version.
std::optional<std::vector<uint64_t>> parseVersion(std::string_view text);

// True when both texts are versions and candidate is larger, comparing
// position by position with missing positions as 0 (1.2 equals 1.2.0).
bool IsNewer(std::string_view candidate, std::string_view current);

// True exactly when version is a version under the rule above: what tells a
// release build from a development build.
bool IsReleaseVersion(std::string_view version);

// Fetches and verifies the manifest at manifestURL (signature at the same URL
// with ".sig" appended to its path) with publicKey, 32 bytes as standard
// base64. Returns the update when the manifest offers a version newer than
// currentVersion with a well-formed kTargetPlatform target, nullopt when it
// offers nothing newer, and an error ("selfupdate: ...") otherwise. ctx bounds
// both requests.
base::Result<std::optional<Update>> CheckWithPublicKey(const base::Context& ctx,
                                                       httpclient::Client& client,
                                                       std::string_view manifestURL,
                                                       std::string_view currentVersion,
                                                       std::string_view publicKey);

// Downloads update (null is refused), checks size and digest, and extracts
// the chosen entry to dataDir/bin/<stem>-<version>[.exe]. Returns the path of
// the staged, flushed executable. After a failure no temporary file remains
// and an earlier staged file of the same name is untouched. The version must
// be digits and dots (after an optional leading "v") to be used in the name.
base::Result<std::string> Apply(const base::Context& ctx, httpclient::Client& client,
                                const Update* update, std::string_view dataDir);

// The signature location for a manifest URL: ".sig" appended to its path.
base::Result<std::string> manifestSignatureURL(std::string_view manifestURL);

// The release signer's public key built into this program as standard base64
// (44 characters), or "" when the build has none.
std::string ReleasePublicKey();

}  // namespace orvane::selfupdate
