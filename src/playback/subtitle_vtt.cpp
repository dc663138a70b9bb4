// WebVTT time stamps, the image-track stand-in, the WebVTT file check and
// the conversion cache key.
#include "playback/subtitle_vtt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "storage/resolver.h"

namespace orvane::playback {

std::string formatVTTTimestamp(double seconds) {
  // This check must come before the rounding, as llround has no defined result for a not-a-number
  // or infinite value.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // The total is rounded once, before it is split, so a carry reaches the higher units: 59.9996 s
  // becomes 60000 ms and prints as 00:01:00.000, not as 60 seconds.
  const auto ms = static_cast<int64_t>(std::llround(seconds * 1000));
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", ms / 3'600'000, (ms % 3'600'000) / 60'000,
                     (ms % 60'000) / 1000, ms % 1000);
}

std::string buildImageSubtitleFallbackVTT(bool ffmpegConfigured, double durationSec) {
  const double end =
      std::isfinite(durationSec) && durationSec > 0 && durationSec < 8 ? durationSec : 8;
  const std::string_view message =
      ffmpegConfigured
          ? "Image subtitle track is bitmap. Switch to the burned-in video rendition to view it."
          : "Image subtitle track is bitmap. Burn-in playback requires ffmpeg.";
  return fmt::format("WEBVTT\n\n{} --> {}\n{}\n\n", formatVTTTimestamp(0),
                     formatVTTTimestamp(end), message);
}

// Reads to the end before judging the header, so a file that starts well but fails later in the
// read is still refused.
bool validWebVTTFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a folder among other things
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  std::string_view rest = text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  return rest.size() >= 6 && rest.starts_with("WEBVTT");
}

base::Result<std::string> subtitleCacheKey(const base::Context& ctx,
                                           const storage::Resolver* storage,
                                           const core::File& file,
                                           const VideoSubtitleTrack& track) {
  std::string data;
  // The zero byte marks where a field ends; without it, id "a1" before "2" would give the same
  // bytes as id "a" before "12".
  auto field = [&data](std::string_view v) {
    data.append(v);
    data.push_back('\0');
  };
  // A fixed first field: changing this text changes every key, so conversions stored under earlier
  // keys are no longer found.
  field("subtitle-v1");
  field(file.id);
  field(file.uri);
  field(std::to_string(file.size));
  if (file.modifiedAt) field(file.modifiedAt->UTC().FormatRFC3339Nano());
  field(track.id);
  field(track.codec);
  field(std::to_string(track.embeddedOrdinal));
  field(track.uri);
  // A sidecar can be edited while the media file's record stays the same, so its current size and
  // time go into the key. Storage may be null for other tracks, as it is used only here. Errors
  // return before the hash, so no key is made from partial data.
  if (track.external && !base::TrimSpace(track.uri).empty()) {
    if (storage == nullptr) return base::errorf("stat {}: no storage", track.uri);
    auto provider = storage->For(track.uri);
    if (!provider) return provider.error();
    auto st = (*provider)->Stat(ctx, track.uri);
    if (!st) return st.error();
    field(std::to_string(st->size));
    field(st->modTime.UTC().FormatRFC3339Nano());
  }
  return base::HexLower(base::Sha256(data));
}

}  // namespace orvane::playback
