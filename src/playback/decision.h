// The playback decision: one client request, the file's streams and the
// caller's library grant in, one plan out: direct play when a direct-play
// profile fits, else a direct stream (video copied into HLS) when the video
// may be copied, else a transcode; each choice explained by reason codes.
// A pure function: it reads no storage and keeps no state, so any number of
// requests may plan at once.
//
// What the server generates: HLS of fMP4 segments with AAC audio and H.264
// video for a transcode (every encoder here makes H.264), the source video
// for a direct stream (H.264 or HEVC), and an AAC or MP3 stream over plain
// HTTP for audio. Text subtitles always go out as WebVTT, so only image
// subtitles can keep a file from direct play or force a burn-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalog.h"
#include "core/evidence.h"
#include "core/household.h"
#include "playback/plan.h"
#include "playback/tracks.h"

namespace orvane::playback {

// errNoPlaybackCapabilities, errNoPlaybackMethod, errTranscodeForbidden.
extern const base::Error kErrNoPlaybackCapabilities;  // "device profile has no playback capabilities"
extern const base::Error kErrNoPlaybackMethod;  // "no permitted playback method supports this media"
extern const base::Error kErrTranscodeForbidden;  // "transcoding is not permitted for this library grant"

// What the planner is given.
struct playbackPlanInput {
  std::string playSessionId{};  // empty: the planner makes one
  const core::Entity* entity = nullptr;  // may be null
  core::File file{};
  std::vector<core::FileStream> streams{};
  double durationSec = 0;  // 0 when unknown
  playbackPlanRequest request{};
  core::LibraryGrant grant{};  // allowTranscode and maxQuality are read
  std::optional<VideoAudioTrack> externalAudio{};  // a sidecar audio track
};

// The plan for input, or the planning error: kErrNoPlaybackCapabilities,
// kErrTranscodeForbidden, kErrNoPlaybackMethod (alone, or wrapped as
// "...: no generated-delivery profile"), "startPositionSec must be
// non-negative", "audio stream 3 not found" (or "subtitle ..."), "video
// entity has no video stream".
base::Result<playbackPlan> buildPlaybackPlan(const playbackPlanInput& input);

// The first stream of the type, compared exactly; for "video" a stream whose
// disposition marks it as an attached picture (a number other than 0, true,
// or a text "1" or "true" in any case) is skipped. Null when there is none.
const core::FileStream* firstStream(const std::vector<core::FileStream>& streams,
                                    std::string_view type);

// The stream of the type with the requested index, or without one the first
// of the type marked default, else the first of the type, else null. Fails
// with "%s stream %d not found" for a requested index of no such stream.
base::Result<const core::FileStream*> selectPlaybackStream(
    const std::vector<core::FileStream>& streams, std::string_view type,
    std::optional<int64_t> requested);

// The mismatch reasons of one direct-play profile, in their fixed order;
// none means the profile fits.
std::vector<playbackReason> directProfileMismatchReasons(
    std::string_view container, const core::FileStream* video, const core::FileStream* audio,
    const core::FileStream* subtitle, const playbackDirectPlayProfile& profile,
    const playbackDeviceProfile& device, const playbackPlanRequest& request);

// Whether the server can produce what a transcoding profile asks for.
bool supportedTranscodingProfile(const playbackTranscodingProfile& profile);

// The video bitrate of a transcode to a picture of height rows (bit/s;
// 0 for height 0).
int64_t bitrateForVideoQuality(int64_t height);

// A new play session identifier: a random UUID in its 36-character form.
std::string newPlaySessionID();

}  // namespace orvane::playback
