// ffprobe's JSON document: the decoding of its streams, format and chapters,
// the stream records and durations made of it, the music tags read from it,
// and the intro and credits markers of its chapters. A marker always ends
// after it starts and is an intro or the credits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/evidence.h"
#include "fuzz/fuzz_input.h"
#include "media/probe.h"
#include "media/vocabulary.h"
#include "playback/markers.h"
#include "server/import/metadata_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  auto parsed = base::ParseJson(fuzz::AsText(data, size));
  if (!parsed) return 0;
  media::ffprobeOutput out;
  if (media::ReadJSON(*parsed, out)) return 0;

  const std::vector<core::FileStream> streams = media::fileStreamsFromProbeOutput(out, "prov");
  for (const media::ffprobeStream& s : out.streams) {
    (void)media::streamDurationMS(s);
    (void)s.BitsPerRawSampleInt();
    (void)s.ColorMap();
  }
  (void)media::ffprobeFormatName(out);
  (void)media::probeScoreVersion(out);
  (void)media::secondsToMS(media::ffprobeDuration(out));
  (void)server::import::ffprobeMusicTags(out.streams, out.chapters, out.format);

  std::vector<core::FileChapter> chapters;
  for (const media::ffprobeChapter& c : out.chapters) {
    core::FileChapter fc;
    fc.id = "c" + std::to_string(chapters.size());
    fc.chapterIndex = c.id;
    fc.startMs = media::secondsStringToMS(c.start_time);
    fc.endMs = media::secondsStringToMS(c.end_time);
    if (auto it = c.tags.find("title"); it != c.tags.end()) fc.title = it->second;
    fc.attrs = base::RawJson{base::ToJSON(c.tags)};
    chapters.push_back(std::move(fc));
  }
  for (double duration : {0.0, media::durationFromStreams(streams), media::ffprobeDuration(out)}) {
    for (const playback::VideoMarker& m : playback::markersFromChapters(chapters, duration)) {
      if (!(m.endSec > m.startSec) || (m.type != "intro" && m.type != "credits")) {
        std::fprintf(stderr, "ffprobe_output_fuzz: marker %s %s from %g to %g\n", m.id.c_str(),
                     m.type.c_str(), m.startSec, m.endSec);
        std::abort();
      }
      (void)base::ToJSON(m);
    }
  }
  return 0;
}
