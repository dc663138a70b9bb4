// Automatic version grouping of music files: every line of the input is one
// playable file of a track, its fields separated by "|": entity, file,
// album, album title, album artist, release group, track title, recording,
// path, extension, codec, then the numbers disc, track, duration (ms),
// bitrate, sample rate, bit depth, channels and size, and "1" for lossless.
// Every set has two or more distinct members and its primary among them;
// the merge of overlapping groups does not depend on their order; and the
// better-version order never prefers a file to itself or two files to each
// other.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "graph/browse/version_grouping.h"

namespace {

using orvane::graph::musicVersionFile;
using orvane::graph::VersionMemberRef;

int64_t number(std::string_view text) {
  int64_t v = 0;
  (void)std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

musicVersionFile fileOf(std::string_view line) {
  std::vector<std::string_view> f;
  while (f.size() < 20) {
    const auto bar = line.find('|');
    f.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  f.resize(20);
  musicVersionFile m;
  std::string* texts[] = {&m.entityId,   &m.fileId,      &m.albumId, &m.albumTitle,
                          &m.albumArtist, &m.albumGroupId, &m.trackTitle, &m.recordingId,
                          &m.path,       &m.extension,   &m.codec};
  for (std::size_t i = 0; i < std::size(texts); ++i) *texts[i] = std::string(f[i]);
  int64_t* numbers[] = {&m.disc,       &m.trackNo,  &m.durationMs, &m.bitrate, &m.sampleRate,
                        &m.bitDepth,   &m.channels, &m.size};
  for (std::size_t i = 0; i < std::size(numbers); ++i) *numbers[i] = number(f[11 + i]);
  m.lossless = f[19] == "1";
  return m;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "version_sets_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  std::vector<musicVersionFile> files;
  for (std::string_view line : fuzz::Lines(fuzz::AsText(data, size))) {
    files.push_back(fileOf(line));
    if (files.size() == 64) break;
  }

  std::set<std::string> keptOut;
  if (!files.empty()) keptOut.insert(files.front().albumId);
  for (const graph::autoVersionSet& set : graph::autoMusicVersionSets(files, keptOut)) {
    if (set.members.size() < 2) fail("a set of fewer than two members");
    bool primaryIsMember = false;
    for (std::size_t i = 0; i < set.members.size(); ++i) {
      primaryIsMember = primaryIsMember || set.members[i] == set.primary;
      for (std::size_t j = i + 1; j < set.members.size(); ++j) {
        if (set.members[i] == set.members[j]) fail("a member twice in one set");
      }
    }
    if (!primaryIsMember) fail("the primary is not a member");
  }

  const auto candidates = graph::buildAlbumVersionCandidates(files);
  const auto albumGroups = graph::matchAlbumVersionCandidates(candidates, keptOut);
  std::vector<std::vector<VersionMemberRef>> groups =
      graph::albumTrackVersionGroups(candidates, albumGroups);
  for (auto& g : graph::recordingVersionGroups(files)) groups.push_back(std::move(g));
  std::vector<std::vector<VersionMemberRef>> reversed(groups.rbegin(), groups.rend());
  if (graph::mergeOverlappingVersionGroups(groups) !=
      graph::mergeOverlappingVersionGroups(reversed)) {
    fail("the merge depends on the order of the groups");
  }

  for (const musicVersionFile& x : files) {
    (void)graph::losslessAudioVersion(x.extension, x.codec);
    if (graph::betterVersionFile(x, x)) fail("a file is better than itself");
    for (const musicVersionFile& y : files) {
      if (graph::betterVersionFile(x, y) && graph::betterVersionFile(y, x)) {
        fail("two files are each better than the other");
      }
    }
  }
  return 0;
}
