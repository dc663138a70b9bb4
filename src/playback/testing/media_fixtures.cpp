#include "playback/testing/media_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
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

// When set, runFFmpeg and writeText note what they were given here instead
// of running ffmpeg or writing.
thread_local std::vector<std::string>* recordedArgs = nullptr;

base::Error writeText(const std::string& path, const char* text) {
  if (recordedArgs != nullptr) {
    recordedArgs->insert(recordedArgs->end(), {path, text});
    return {};
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return base::Error::New("write " + path);
  return {};
}

base::Error runFFmpeg(std::vector<std::string> args) {
  if (recordedArgs != nullptr) {
    recordedArgs->insert(recordedArgs->end(), args.begin(), args.end());
    return {};
  }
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

namespace {

// Makes the clip at path with ffmpeg. Every argument is the same for the
// same clip but for the paths, which all start with path.
base::Error generateClip(Clip clip, const std::string& path) {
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

// What makes the clip: the ffmpeg arguments generateClip would pass, made
// for a stand-in path and without running anything.
std::string clipRecipe(Clip clip) {
  const std::string stand = "/nonexistent-clip-folder/clip";
  std::vector<std::string> args;
  recordedArgs = &args;
  (void)generateClip(clip, stand);
  recordedArgs = nullptr;
  std::string recipe;
  for (const auto& a : args) recipe += a + "\n";
  return recipe;
}

// The folder that keeps clips made earlier in this test run
// (ORVANE_TEST_CACHE_DIR), or "" when there is none.
std::string clipCacheDir() {
  const char* dir = std::getenv("ORVANE_TEST_CACHE_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/clips";
}

// The cached copy's name: the clip's file name, and a digest of what makes
// it (the ffmpeg arguments and text inputs for a stand-in path, and the
// ffmpeg build).
std::string cachedClipName(Clip clip) {
  struct stat st {};
  std::string recipe = std::to_string(static_cast<int>(clip));
  if (::stat(kFFmpegPath, &st) == 0) {
    recipe += ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
  }
  recipe += ":" + clipRecipe(clip);
  const auto digest = base::HexLower(base::Sha256(recipe));
  return clipFileName(clip) + "-" + digest.substr(0, 16);
}

}  // namespace

base::Error makeClipAt(Clip clip, const std::string& path) {
  const std::string cache = clipCacheDir();
  if (cache.empty() || clip == Clip::kSrt) return generateClip(clip, path);
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path cached = fs::path(cache) / cachedClipName(clip);
  if (!fs::exists(cached, ec)) {
    // Made in a folder of this process's own, then renamed into place, so
    // tests running side by side never see half a clip.
    fs::create_directories(cache, ec);
    const fs::path work =
        fs::path(cache) / ("tmp-" + std::to_string(::getpid()) + "-" + base::NewID());
    fs::create_directories(work, ec);
    if (ec) return generateClip(clip, path);
    const fs::path made = work / clipFileName(clip);
    if (auto err = generateClip(clip, made.string())) {
      fs::remove_all(work, ec);
      return err;
    }
    fs::rename(made, cached, ec);
    fs::remove_all(work, ec);
  }
  // A fresh copy each time: tests change, move and delete their clips.
  fs::copy_file(cached, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copy clip to " + path + ": " + ec.message());
  return {};
}

base::Result<std::string> makeClip(Clip clip, const std::string& dir) {
  std::string path = dir + "/" + clipFileName(clip);
  if (auto err = makeClipAt(clip, path)) return err;
  return path;
}

}  // namespace orvane::playback::testing
