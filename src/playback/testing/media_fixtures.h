// Small media clips made at test time by the real ffmpeg from generated
// picture and tone (lavfi testsrc2 and sine), for tests that read them with
// the real ffprobe. Every clip is short and low in frame rate, so a test
// makes it in well under a second or two.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::playback::testing {

inline constexpr const char* kFFmpegPath = "/usr/bin/ffmpeg";
inline constexpr const char* kFFprobePath = "/usr/bin/ffprobe";

// Whether both tools are installed where the tests expect them.
bool haveMediaTools();

enum class Clip {
  // 12 s, 1920x1080 H.264 with AC-3 5.1 audio, one SubRip subtitle stream
  // (English) and the chapters "Opening" (0-3 s) and "Chapter 2" (3-12 s),
  // in Matroska.
  kMovieH264Ac3Mkv,
  // 2 s, 10-bit HEVC (yuv420p10le) with AAC stereo, in Matroska.
  kHevc10BitMkv,
  // 2 s, interlaced (top field first) H.264 with AAC, in Matroska.
  kInterlacedMkv,
  // 2 s of 6-channel AAC in an MPEG-4 audio file (.m4a).
  kAac6Channel,
  // 2 s of MP3 with an attached cover picture (a PNG "attached_pic"
  // stream).
  kMp3WithCover,
  // 2 s of FLAC.
  kFlac,
  // A two-cue SubRip text file.
  kSrt,
};

// The clip's usual file name ("movie.mkv", "hevc10.mkv", "interlaced.mkv",
// "surround.m4a", "cover.mp3", "tone.flac", "subs.srt").
std::string clipFileName(Clip clip);

// Makes the clip at path (its folder must exist); fails with ffmpeg's error
// output. Where ORVANE_TEST_CACHE_DIR names a folder (ctest names the build's
// own), each clip is made there once and then copied: every test process
// would otherwise encode the same clip again.
base::Error makeClipAt(Clip clip, const std::string& path);
// Makes the clip as dir/clipFileName(clip) and answers its path.
base::Result<std::string> makeClip(Clip clip, const std::string& dir);

}  // namespace orvane::playback::testing
