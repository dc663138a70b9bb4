// The audio and subtitle tracks a client can choose for a film or an
// episode: the streams embedded in the media file as the probe reports
// them, then the sidecar files beside it. Each subtitle track carries the
// address of its WebVTT rendition. Nothing is stored: the lists are built
// anew from the probe and a listing of the media file's folder.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "playback/probe_for_file.h"

namespace orvane::storage {
class Resolver;
}

namespace orvane::playback {

struct VideoAudioTrack {
  std::string id{};       // "0", "1", ... embedded; "sidecar-audio-N" sidecar
  int64_t ordinal = 0;    // position in the audio list
  int64_t index = 0;      // the container's stream index; -1 for a sidecar
  std::string codec{};
  std::string language{};
  std::string title{};
  int64_t channels = 0;
  bool isDefault = false;
  bool external = false;  // a sidecar file
  std::string source{};   // "embedded" or "sidecar"
  std::string uri{};      // the sidecar's storage URI; never serialised
};

struct VideoSubtitleTrack {
  std::string id{};     // "0", "1", ... embedded; "sidecar-N" sidecar
  int64_t ordinal = 0;  // position in the subtitle list
  int64_t index = 0;    // the stream index; a sidecar's ordinal
  std::string codec{};
  std::string language{};
  std::string title{};
  bool forced = false;
  bool external = false;
  bool bitmap = false;  // image-based (media::imageSubtitleCodec)
  bool burnIn = false;  // embedded and image-based: seen only burned in
  std::string source{};
  std::string url{};      // the WebVTT address
  std::string textUrl{};  // the same address
  std::string uri{};      // the sidecar's storage URI; never serialised
  // An embedded track's position among the file's embedded subtitle
  // streams; never serialised.
  int64_t embeddedOrdinal = 0;
};

// The body of GET /api/video/{entityId}/tracks.
struct VideoTracks {
  std::vector<VideoAudioTrack> audio{};         // null when empty
  std::vector<VideoSubtitleTrack> subtitles{};  // null when empty
  std::string sidecarError{};  // the last failed sidecar listing; left out when empty
};

void WriteJSON(base::JsonWriter& w, const VideoAudioTrack& t);
void WriteJSON(base::JsonWriter& w, const VideoSubtitleTrack& t);
void WriteJSON(base::JsonWriter& w, const VideoTracks& t);

// The track lists of one media file: the probe's "audio" and "subtitle"
// streams in order, then the sidecar audio files and the sidecar subtitles
// (storage null: no sidecars). entityId and fileId only build the subtitle
// addresses; mediaURI is the resolved URI of the media file. A failed
// sidecar listing leaves its kind without sidecars and its message in
// sidecarError (the subtitle listing's when both fail).
VideoTracks videoTracksForFile(const base::Context& ctx, const storage::Resolver* storage,
                               std::string_view entityId, std::string_view fileId,
                               std::string_view mediaURI, const VideoProbe& probe);

// "/subtitles/" + entityId + "/" + trackId + ".vtt" (each escaped as one
// path segment), with "?fileId=" + the file id (form-escaped) when fileId is
// not blank.
std::string videoSubtitlePath(std::string_view entityId, std::string_view fileId,
                              std::string_view trackId);
// Sets the track's url and textUrl, and bitmap (and burnIn, for an embedded
// track) for an image-based codec.
void decorateSubtitleTrack(std::string_view entityId, std::string_view fileId,
                           VideoSubtitleTrack& track);

}  // namespace orvane::playback
