// Sidecar file names: the first line is the media file's URI, every later
// line the name of a file beside it. Each name is read against the media
// stem as a sidecar audio track and as a subtitle; a subtitle is "srt",
// "ass" or "webvtt", and the parts of a suffix are never empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "playback/sidecars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto lines = fuzz::Lines(fuzz::AsText(data, size));
  if (lines.empty()) return 0;
  const auto media = playback::mediaDirAndBase(lines[0]);
  const std::string stem = media ? media->stem : std::string(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view name = lines[i];
    const auto dot = name.rfind('.');
    if (auto suffix = playback::sidecarSuffix(name.substr(0, dot), stem)) {
      for (const std::string& part : playback::splitSidecarParts(*suffix)) {
        if (part.empty()) {
          std::fprintf(stderr, "sidecar_name_fuzz: an empty part of %s\n", suffix->c_str());
          std::abort();
        }
      }
    }
    (void)playback::parseSidecarAudio(name, stem);
    if (auto sub = playback::parseSidecarSubtitle(name, stem);
        sub && sub->codec != "srt" && sub->codec != "ass" && sub->codec != "webvtt") {
      std::fprintf(stderr, "sidecar_name_fuzz: subtitle codec %s\n", sub->codec.c_str());
      std::abort();
    }
  }
  return 0;
}
