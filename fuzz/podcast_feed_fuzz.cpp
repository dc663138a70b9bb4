// The podcast feed reader: the input is a feed.xml file. The summary is
// then matched against an episode file named like the first item's title.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "mode/podcasts/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::mode::podcasts;
  // parseFeedXML rather than the stream reader, which fills a fresh buffer
  // of kMaxFeedBytes for every input and would slow the fuzzer tenfold.
  const feedInfo feed = parseFeedXML(orvane::fuzz::AsText(data, size));
  (void)feed.empty();
  if (!feed.episodes.empty()) {
    const feedEpisode& first = feed.episodes.front();
    feedEpisode match;
    (void)feedEpisodeFor(feed, parseEpisodeName(first.date + " " + first.title), match);
    (void)normalizeFeedTitle(first.title);
  }
  return 0;
}
