// Playback plans: the first line is the file's extension, the second the
// grant ("1" allowing transcodes, then an optional quality such as "720p"),
// the third ffprobe's JSON of the file (its streams), and the rest the
// client's request body. A decoded request written out decodes again; a plan
// is written as JSON and, for generated video, gives its ffmpeg arguments
// and subtitle burn-in graph.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "core/catalog.h"
#include "fuzz/fuzz_input.h"
#include "media/probe.h"
#include "playback/decision.h"
#include "playback/hls.h"
#include "playback/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane;
  const auto fields = fuzz::SplitFields(fuzz::AsText(data, size), 4);

  playback::playbackPlanInput in;
  if (playback::DecodePlanRequest(fields[3], in.request)) return 0;
  playback::playbackPlanRequest again;
  if (base::Error err = playback::DecodePlanRequest(base::ToJSON(in.request), again)) {
    std::fprintf(stderr, "playback_plan_fuzz: written request does not decode: %s\n",
                 err.message().c_str());
    std::abort();
  }

  core::Entity entity;
  entity.id = "e1";
  entity.type = "movies.movie";
  entity.modeId = "movies";
  in.entity = &entity;
  in.playSessionId = "s1";
  in.file.id = "f1";
  in.file.extension = std::string(base::TrimSpace(fields[0]));
  in.file.uri = "file:///media/input." + in.file.extension;
  in.file.size = 1 << 20;
  const std::string_view grant = base::TrimSpace(fields[1]);
  in.grant.canPlay = true;
  in.grant.allowTranscode = grant.starts_with('1');
  in.grant.maxQuality = std::string(base::TrimSpace(grant.substr(grant.empty() ? 0 : 1)));
  if (auto probe = base::ParseJson(fields[2])) {
    media::ffprobeOutput out;
    if (!media::ReadJSON(*probe, out)) {
      in.streams = media::fileStreamsFromProbeOutput(out, "");
      in.durationSec = media::ffprobeDuration(out);
    }
  }

  auto plan = playback::buildPlaybackPlan(in);
  if (!plan) return 0;
  (void)base::ToJSON(*plan);
  if (plan->mediaType == playback::kMediaVideo && plan->generated) {
    playback::hlsEncoderChoice encoder;
    encoder.caps.encoders = {"libx264", "aac"};
    encoder.preferredEncoder = "libx264";
    (void)playback::playbackHLSArgsWithVideoEncoder(encoder, "file:/media/input.mkv",
                                                    "/tmp/work%dir", "", *plan);
    if (plan->selection.subtitleStreamIndex) (void)playback::playbackSubtitleFilter(*plan);
  }
  return 0;
}
