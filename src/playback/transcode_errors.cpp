/*
 * Builds the error texts by wrapping: each helper puts words around a cause and hands the wrapped
 * error to base::Error::Wrapped, so callers can still test for it with base::Is. An empty error
 * passed to the process or status helper comes back empty, so success is never turned into
 * failure.
 */
#include "playback/transcode_errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvane::playback {

const base::Error kErrPlaybackSourceUnavailable =
    base::Error::Sentinel("playback source unavailable");

base::Error playbackSourceUnavailable(const base::Error& cause) {
  if (!cause) return kErrPlaybackSourceUnavailable;
  return base::Error::Wrapped(kErrPlaybackSourceUnavailable,
                              fmt::format("{}: {}", kErrPlaybackSourceUnavailable.message(),
                                          cause.message()));
}

std::string formatPlaybackSeconds(double seconds) { return fmt::format("{:.3f}", seconds); }

base::Error playbackProcessError(const base::Error& err, std::string_view stderrText) {
  constexpr std::size_t kTail = 1200;
  if (!err) return err;
  // Trimmed before the cut, so trailing blank lines do not use up the 1,200 bytes.
  std::string_view tail = base::TrimSpace(stderrText);
  if (tail.empty()) return err;
  if (tail.size() > kTail) tail = tail.substr(tail.size() - kTail);
  return base::Error::Wrapped(err, fmt::format("{}: {}", err.message(), tail));
}

base::Error playbackHTTPStatusError(int status, const base::Error& err) {
  if (status <= 0 || !err) return err;
  return base::Error::Wrapped(err, fmt::format("source request failed ({}): {}", status,
                                               err.message()));
}

}  // namespace orvane::playback
