// The NFO provider: reads the sidecar of a film, an episode, a series or a
// music folder ("Film.nfo", "movie.nfo", "tvshow.nfo", "album.nfo",
// "artist.nfo") and answers with what it describes. Local only: no network,
// no key, no pacing; the registry puts it before every other provider. A
// sidecar that names external identifiers locks the entity's identity
// under "nfo".
//
// Paths are POSIX paths and names are compared case-sensitively ("Movie.NFO"
// is not "movie.nfo").
//
// Thread safety: the provider keeps no state; every operation is safe from
// any thread at once (the option functions must be too).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "enrich/provider.h"
#include "nfo/document.h"

namespace orvane::nfo {

// The local mount location of an smb:// location on this machine, or
// nothing (storage::MountedSMBPath in the server).
using MountedSMBPathFunc = std::function<std::optional<std::string>(std::string_view uri)>;

// The largest sidecar read; a bigger file counts as absent.
inline constexpr std::size_t kMaxNFOBytes = 1 << 20;

class NFOProvider : public enrich::Provider,
                    public enrich::VersionedProvider,
                    public enrich::InputRevisionProvider {
 public:
  struct Options {
    // Empty: smb:// locations are never usable.
    MountedSMBPathFunc mountedSMBPath;
    // Which pictures a sidecar may name (within the library folders).
    // Empty: no picture is kept.
    PictureCheck pictureOk;
  };

  explicit NFOProvider(Options options);

  // The first candidate sidecar that maps to a found Result for the mode
  // ("tv", "movies" or "music", exactly), with identityLockSource "nfo" when
  // it names identifiers; not found when none does (missing, larger than
  // kMaxNFOBytes, not a document for the mode, or empty). A candidate that
  // exists but cannot be read (a folder, no permission, not a regular file)
  // ends the call with that error; ctx's error when it is done before a
  // candidate.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "tv", "movies" and "music".
  bool ForMode(std::string_view mode) const override;
  std::string ID() const override { return "nfo"; }
  std::string ProviderVersion() const override { return "2"; }
  // For each candidate: its path, a zero byte, "<size>:<mtime ns>" or
  // "missing" or "unreadable", a zero byte. Empty without candidates.
  std::string ProviderInputRevision(const enrich::Input& in) const override;

  // The candidate sidecars of in, in the order they are tried: absolute,
  // cleaned local paths without repeats.
  std::vector<std::string> nfoCandidates(const enrich::Input& in) const;

 private:
  Options options_;
};

// The cleaned absolute local path of a location (a local path, a file://
// URI or an smb:// URI on a share that mountedSMBPath finds mounted), or
// nothing when it is unusable (empty, relative, unparsable, not mounted).
std::optional<std::string> localInputPathWithMountedSMB(std::string_view location,
                                                        const MountedSMBPathFunc& mountedSMBPath);

// The bytes of the sidecar at path: nothing when it does not exist or is
// larger than kMaxNFOBytes; an error ("open <path>: ...", "read <path>: ...")
// when it exists but cannot be read as a regular file.
base::Result<std::optional<std::string>> readNFO(const std::string& path);

}  // namespace orvane::nfo
