// Staged server copies: newer server executables the server's self-update
// leaves in the folder "bin" of the data directory, named
// "orvaned-<version>.exe", and the quarantine markers that retire them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/error.h"
#include "tray/platform.h"

namespace orvane::tray {

inline constexpr char kStagedFolder[] = "bin";
inline constexpr char kStagedPrefix[] = "orvaned-";
inline constexpr char kStagedSuffix[] = ".exe";
inline constexpr char kMarkerSuffix[] = ".quarantined";

// Tells whether path is a link (on Windows: any reparse point). An empty
// check leaves it to std::filesystem::symlink_status, which sees POSIX links
// but, in libstdc++ on Windows, follows every link; the Win32 layer passes
// its own there.
using LinkCheck = std::function<bool(const std::string& path)>;

// The staged folder of a data directory: dataDir joined with "bin".
std::string StagedFolder(const std::string& dataDir);

// True when name holds neither "/" nor "\", begins with "orvaned-", ends
// with ".exe" (both with case) and the part between is a staged version.
bool IsStagedName(std::string_view name);

// The absolute path of a staged name in folder: the name must be a staged
// name, stay inside the folder and be a regular file when examined without
// following links (links and folders are refused).
Result<std::string> StagedPath(const std::string& folder, const std::string& name,
                               const LinkCheck& isLink = nullptr);

// The absolute marker path of a staged name in folder ("<name>.quarantined"),
// under the same containment rule, without any existence check.
Result<std::string> MarkerPath(const std::string& folder, const std::string& name);

// True when the marker path cannot be formed, the marker exists, or examining
// it fails for another reason than its absence.
bool IsQuarantined(const std::string& folder, const std::string& name);

struct Candidate {
  std::string name;
  std::string version;  // taken from the name
  std::string path;     // absolute
};

// The candidates of the staged folder in name order: entries with a staged
// name, not quarantined, that resolve to a staged path. Errors: the folder's
// examination failure as it is, "%s is not a directory".
Result<std::vector<Candidate>> stagedPayloadCandidates(const std::string& folder,
                                                       const LinkCheck& isLink = nullptr);

// Of the candidates newer than installedVersion, the highest version (the
// first in the given order among equals); none when installedVersion does not
// parse under the release rule.
std::optional<Candidate> bestStagedPayload(const std::vector<Candidate>& candidates,
                                           std::string_view installedVersion);

// Writes the marker of payloadPath, a staged copy in the staged folder of
// dataDir, with reason (trimmed; "rejected by Windows supervisor" when that
// leaves nothing) and a line feed, created exclusively with mode 0600. An
// existing marker is kept and its path returned. Returns the marker's path.
// Errors: "invalid staged payload directory %q", "invalid staged payload path
// %q", "staged payload %q is outside %q", "staged payload %q is no longer a
// regular file", and the file operations' failures.
Result<std::string> quarantineStagedPayload(const std::string& dataDir,
                                            const std::string& payloadPath,
                                            const std::string& reason,
                                            const LinkCheck& isLink = nullptr);

// The environment of a launch of chosenPath: env unchanged when chosenPath is
// installedPath (both cleaned); otherwise QUORVEX_FFMPEG, QUORVEX_FFPROBE and
// QUORVEX_FPCALC point at "ffmpeg.exe", "ffprobe.exe" and "fpcalc.exe" in the
// installed executable's folder, each only when that regular file exists and
// env has no entry of that name (case ignored) with a non-blank value; a blank
// entry is replaced in place, a missing one appended.
std::vector<std::string> stagedSidecarEnvironment(std::vector<std::string> env,
                                                  const std::string& installedPath,
                                                  const std::string& chosenPath);

// Runs path -version (3 s, 4096 bytes of standard output) and returns the
// trimmed output. Errors: "timed out after 3s", the run's failure as it is,
// "output exceeded 4096 bytes", "invalid version output %q".
Result<std::string> probePayloadVersion(Launcher& launcher, const std::string& path);

// What finding the preferred executable needs.
struct PayloadChoice {
  std::string installedPath;  // SidecarPath
  std::string dataDir;
  // The version probe; empty means none (the installed executable is used).
  std::function<Result<std::string>(const std::string& path)> probeVersion;
  // The signature check, or null for none. Its pins are released on return.
  const PayloadVerifier* verify = nullptr;
  std::function<void(const std::string&)> logf;  // may be empty
  LinkCheck isLink;                              // may be empty
};

// The installed path, or the best staged candidate's path when it is newer,
// passes the signature check (when asked), reports the version of its name and
// is unchanged afterwards. Every fallback with a reason logs one line.
std::string preferredSidecarPathWithTrust(const PayloadChoice& choice);

}  // namespace orvane::tray
