// The HLS side of generated video playback, as far as it is a function of
// its inputs: the complete ffmpeg argument list of a session (input pacing,
// start offset, hardware decoding, stream maps, the video and audio codecs
// and the fMP4 HLS muxer writing into the session's working folder), the
// subtitle burn-in graph, when a playlist can be served, the playlist of
// its whole length that a transcode serves before it is written, what a
// waiting request learns of a start-up, and the pacing of an ffmpeg that
// has no input pacing of its own.
//
// Thread safety: pure functions (the playlist reads touch only the file
// system); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "playback/ffmpeg_caps.h"
#include "playback/plan.h"

namespace orvane::playback {

class playbackSession;

// The target length of a media segment, in seconds.
inline constexpr int kPlaybackSegmentSeconds = 4;
// The files the transcoder writes into its working folder.
inline constexpr std::string_view kPlaybackPlaylistName = "media.m3u8";
inline constexpr std::string_view kPlaybackInitName = "init.mp4";
inline constexpr std::string_view kPlaybackSegmentPattern = "seg-%06d.m4s";

// What the argument list needs of the configured ffmpeg.
struct hlsEncoderChoice {
  ffmpegCapabilitySet caps;
  std::string preferredEncoder;  // preferredVideoEncoder for the program
};

// The argument list (after the program name) of the HLS run of plan:
// input is ffmpeg's main input text ("file:<absolute path>" or a range
// proxy's "http://" URL), and plan.externalAudioInput the external audio's
// when it is not empty; each input takes the protocol and format whitelists
// of its reach. forcedEncoder (trimmed; empty: the preferred encoder) names
// the video encoder of a re-encode. workDir is the working folder; its "%"
// are doubled in the segment pattern, which ffmpeg reads as a format.
std::vector<std::string> playbackHLSArgsWithVideoEncoder(const hlsEncoderChoice& encoder,
                                                         std::string_view input,
                                                         std::string_view workDir,
                                                         std::string_view forcedEncoder,
                                                         const playbackPlan& plan);

// The filter graph that burns the plan's subtitle stream into its video:
// deinterlacing (when the plan asks for it) first, then the overlay of the
// subtitle picture at the source's size, then the scaling to the output
// height, ending in the label "[vout]".
std::string playbackSubtitleFilter(const playbackPlan& plan);

// Whether the playlist at path can be served: it holds "#EXTM3U" and
// "#EXTINF:", the first segment it lists is a regular file of more than 0
// bytes in the playlist's folder, and it lists at least minSegments
// segments or is finished ("#EXT-X-ENDLIST").
bool playbackManifestReady(const std::string& path, int minSegments = 1);

// The segments a playlist still being written lists before a client that
// plays HLS natively gets it: Chromium's own HLS player refuses an
// open-ended playlist of fewer (DEMUXER_ERROR_COULD_NOT_PARSE), as it starts
// three target durations before the live end.
inline constexpr int kNativeHLSStartSegments = 3;

// The segments to wait for before a session's playlist is served to the
// client of the device profile: kNativeHLSStartSegments when one of the
// identifier's ":"-separated parts is "native-hls", else 1.
int playbackStartSegments(std::string_view deviceProfileId);

// What a request waiting on a settled start-up of s learns: the stored
// failure (with the captured error output's tail) once it failed, no error
// when its playlist is ready, else "playback manifest is not ready" or
// "playback session did not create an output directory".
base::Error playbackHLSStartupResult(const playbackSession& s);

// The number of an asset named by the segment pattern ("seg-000012.m4s"
// gives 12); -1 for any other name.
int64_t playbackSegmentNumber(std::string_view asset);

// The seconds of media the playlist text lists after the segment numbered
// lastFetched (-1: all of them).
double playbackMediaAhead(std::string_view playlist, int64_t lastFetched);

// The length a generated HLS session announces whole from its start: for
// a transcode, whose segments are cut at the keyframes forced every
// segment length, the source's length after the start position; 0 (the
// session serves the transcoder's own growing playlist) for a copied
// video, whose segments follow the source's keyframes, and for an unknown
// length.
double playbackAnnouncedLength(const playbackPlan& plan);

// The segments a playlist of lengthSec lists: one per segment length, the
// last holding the remainder; a remainder of under a quarter second joins
// the segment before it. At least 1.
int64_t playbackAnnouncedSegments(double lengthSec);

// The playlist of a session of lengthSec (above 0) that lists every segment
// from the start, named by the segment pattern after the initialisation
// segment, before the transcoder has written them: a finished
// video-on-demand playlist without a media sequence, which every player
// takes as a film of that length that it may start at its beginning, seek
// in and play at any rate (Chromium's own player plays an open or numbered
// playlist as a live stream, near its live end and at normal speed only).
std::string playbackWholePlaylist(double lengthSec);

// Pacing without input pacing options: pause a transcoder that is more than
// 120 s of media ahead of its client, resume it once under 60 s.
inline constexpr double kPlaybackPauseAheadSec = 120;
inline constexpr double kPlaybackResumeAheadSec = 60;
enum class PacingStep { kNone, kPause, kResume };
PacingStep playbackPacingStep(bool paused, double aheadSec);

}  // namespace orvane::playback
