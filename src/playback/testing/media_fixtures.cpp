#include "playback/testing/media_fixtures.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "proc/process.h"

namespace orvane::playback::testing {

namespace {

constexpr const char* kSrtText =
    "1\n00:00:00,500 --> 00:00:02,000\nHello there.\n\n"
    "2\n00:00:02,500 --> 00:00:04,000\nSecond line.\n";

constexpr const char* kChapters =
    ";FFMETADATA1\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\ntitle=Opening\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=12000\ntitle=Chapter 2\n";

base::Error writeText(const std::string& path, const char* text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return base::Error::New("write " + path);
  return {};
}

base::Error runFFmpeg(std::vector<std::string> args) {
  proc::SpawnSpec spec;
  spec.path = kFFmpegPath;
  spec.args = {"-nostdin", "-v", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto ran = proc::Run(base::Context::Background(), spec);
  if (!ran) return ran.error();
  if (ran->exit) return base::Error::New("ffmpeg: " + ran->exit.message() + ": " + ran->err);
  return {};
}

// A short clip of picture and tone with the given codec arguments.
base::Error shortVideo(const std::string& path, std::vector<std::string> videoArgs) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=2",
                                   "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
  args.insert(args.end(), videoArgs.begin(), videoArgs.end());
  args.insert(args.end(), {"-c:a", "aac", "-ac", "2", path});
  return runFFmpeg(std::move(args));
}

base::Error tone(const std::string& path, std::vector<std::string> codecArgs) {
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=2:sample_rate=44100"};
  args.insert(args.end(), codecArgs.begin(), codecArgs.end());
  args.push_back(path);
  return runFFmpeg(std::move(args));
}

}  // namespace

bool haveMediaTools() {
  return ::access(kFFmpegPath, X_OK) == 0 && ::access(kFFprobePath, X_OK) == 0;
}

std::string clipFileName(Clip clip) {
  switch (clip) {
    case Clip::kMovieH264Ac3Mkv:
      return "movie.mkv";
    case Clip::kHevc10BitMkv:
      return "hevc10.mkv";
    case Clip::kInterlacedMkv:
      return "interlaced.mkv";
    case Clip::kAac6Channel:
      return "surround.m4a";
    case Clip::kMp3WithCover:
      return "cover.mp3";
    case Clip::kFlac:
      return "tone.flac";
    case Clip::kSrt:
      return "subs.srt";
  }
  return "clip";
}

base::Error makeClipAt(Clip clip, const std::string& path) {
  switch (clip) {
    case Clip::kMovieH264Ac3Mkv: {
      const std::string srt = path + ".subs.tmp";
      const std::string chapters = path + ".chapters.tmp";
      if (auto err = writeText(srt, kSrtText)) return err;
      if (auto err = writeText(chapters, kChapters)) return err;
      auto err = runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=2:duration=12",
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=12:sample_rate=48000",
                            "-f", "srt", "-i", srt, "-f", "ffmetadata", "-i", chapters,
                            "-map", "0:v", "-map", "1:a", "-map", "2:s", "-map_chapters", "3",
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                            "-c:a", "ac3", "-ac", "6", "-c:s", "srt",
                            "-metadata:s:a:0", "language=eng", "-metadata:s:s:0", "language=eng",
                            path});
      ::unlink(srt.c_str());
      ::unlink(chapters.c_str());
      return err;
    }
    case Clip::kHevc10BitMkv:
      return shortVideo(path, {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p10le", "-x265-params", "log-level=error"});
    case Clip::kInterlacedMkv:
      return shortVideo(path, {"-vf", "setfield=tff", "-flags", "+ildct+ilme", "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    case Clip::kAac6Channel:
      return tone(path, {"-ac", "6", "-c:a", "aac"});
    case Clip::kMp3WithCover:
      return runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "lavfi", "-i",
                        "testsrc2=size=64x64:rate=1:duration=1", "-map", "0:a", "-map", "1:v",
                        "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "png",
                        "-disposition:v:0", "attached_pic", "-id3v2_version", "3", path});
    case Clip::kFlac:
      return tone(path, {"-c:a", "flac"});
    case Clip::kSrt:
      return writeText(path, kSrtText);
  }
  return base::Error::New("unknown clip");
}

base::Result<std::string> makeClip(Clip clip, const std::string& dir) {
  std::string path = dir + "/" + clipFileName(clip);
  if (auto err = makeClipAt(clip, path)) return err;
  return path;
}

}  // namespace orvane::playback::testing
