// Podcast episode paths and tags: the first line is the library folder, the
// second the file's path below it, and each further line one embedded tag
// "name=value" (as in the audiobook target).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "fuzz/tag_lines.h"
#include "mode/podcasts/episode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::podcasts;
  const auto fields = orvane::fuzz::SplitFields(orvane::fuzz::AsText(data, size), 3);
  const std::string_view root = fields[0];
  const std::string_view path = fields[1];

  (void)podcastFolder(path, root);
  parsedEpisode ep = parsePath(path, root);
  applyPodcastTags(ep, orvane::fuzz::TagsFromLines(fields[2]));
  (void)episodeSortName(ep.podcastTitle, ep);
  (void)fmtSxxExx(ep.season, ep.number);
  (void)sortTitle(ep.title);
  (void)sortPerson(ep.podcastTitle);
  (void)parseEpisodeName(path);
  (void)cleanEpisodeTitle(path);
  (void)remoteArtworkURI(path);
  return 0;
}
