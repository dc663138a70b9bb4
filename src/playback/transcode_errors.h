// What the generated-playback transcoders (HLS and piped audio) share: how a
// start offset is written for ffmpeg, and how their failures are worded, with
// the tail of what ffmpeg printed on its standard error.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::playback {

// "playback source unavailable": the transcoder input could not be opened or
// read. Failures carry it as their identity ("playback source unavailable:
// <cause>").
extern const base::Error kErrPlaybackSourceUnavailable;

// kErrPlaybackSourceUnavailable with cause's text: "playback source
// unavailable: <cause>"; an empty cause gives the sentinel itself.
base::Error playbackSourceUnavailable(const base::Error& cause);

// Seconds in fixed notation with exactly three decimals (90 -> "90.000").
std::string formatPlaybackSeconds(double seconds);

// err, followed by ": " and the last 1,200 bytes of the trimmed captured
// error output when there is any; err's identity is kept. An empty err stays
// empty.
base::Error playbackProcessError(const base::Error& err, std::string_view stderrText);

// "source request failed (<status>): <err>" for a status above 0; err
// unchanged otherwise. err's identity is kept.
base::Error playbackHTTPStatusError(int status, const base::Error& err);

}  // namespace orvane::playback
