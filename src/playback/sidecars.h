// Sidecar audio and subtitle files: files in a media file's folder whose
// names extend the media file's name ("Movie.en.forced.srt",
// "Movie.fr.vtt", "Movie.de.default.mka"), read by a small name grammar. Languages pass
// through as written (lower-cased); no list of codes is consulted.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::playback {

struct SidecarAudio {
  std::string name{};  // the file name
  std::string uri{};   // the file's storage URI (set by the folder listing)
  std::string codec{};
  std::string language{};
  std::string title{};
  bool isDefault = false;
};

struct SidecarSubtitle {
  std::string name{};
  std::string uri{};
  std::string codec{};  // "srt", "ass" or "webvtt" (a ".vtt" file)
  std::string language{};
  std::string title{};
  bool forced = false;
};

// A media URI's folder (as a URI of the same storage) and its file name
// without the extension.
struct MediaDirAndBase {
  std::string dirURI{};
  std::string stem{};
};
// "file://" URIs and plain paths by local path rules, "smb://" URIs by
// their parsed share and path (folder "smb://host:port/share[/folder]"),
// anything else split at its last "/". Nothing when the URI has no usable
// folder or file name.
std::optional<MediaDirAndBase> mediaDirAndBase(std::string_view mediaURI);

// The suffix of a file name without extension after the media stem: "" when
// both are equal ignoring case; the rest after one "-", "." or "_" when the
// name starts with the stem ignoring case; nothing otherwise.
std::optional<std::string> sidecarSuffix(std::string_view nameWithoutExt,
                                         std::string_view mediaStem);
// The suffix cut at every "-", ".", "_" and space, empty parts dropped.
std::vector<std::string> splitSidecarParts(std::string_view suffix);

// The file read as a sidecar of the media stem, or nothing when it is none.
// The uri is left empty.
std::optional<SidecarAudio> parseSidecarAudio(std::string_view fileName,
                                              std::string_view mediaStem);
std::optional<SidecarSubtitle> parseSidecarSubtitle(std::string_view fileName,
                                                    std::string_view mediaStem);

// The sidecars beside the media file, sorted by lower-cased name, each with
// its URI: the folder is listed through the storage provider of its URI.
// Fails with the provider lookup's or the listing's error; a URI without a
// usable folder or stem gives an empty list.
base::Result<std::vector<SidecarAudio>> sidecarAudioTracks(const base::Context& ctx,
                                                           const storage::Resolver& storage,
                                                           std::string_view mediaURI);
base::Result<std::vector<SidecarSubtitle>> sidecarSubtitles(const base::Context& ctx,
                                                            const storage::Resolver& storage,
                                                            std::string_view mediaURI);

}  // namespace orvane::playback
