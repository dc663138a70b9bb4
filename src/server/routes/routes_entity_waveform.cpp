// The seek-bar waveform route.
#include "server/routes/routes_entity_waveform.h"

#include <algorithm>
#include <cstdint>

#include "base/json.h"
#include "graph/evidence/file_probes.h"
#include "graph/store.h"
#include "server/http/reply.h"
#include "server/kernel/services.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

std::optional<std::vector<double>> WaveformOverview(std::string_view blob) {
  // Two 16-bit values make a pair: the minimum at offset 0, the maximum at offset 2.
  constexpr std::size_t kPairBytes = 4;
  // The little-endian signed 16-bit value at byte at.
  const auto int16At = [blob](std::size_t at) {
    // Going through uint8_t first keeps a negative char from sign-extending into the high byte:
    // 0x9c 0xff must join to 0xff9c, which is -100.
    const auto lo = static_cast<uint8_t>(blob[at]);
    const auto hi = static_cast<uint8_t>(blob[at + 1]);
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  };
  const std::size_t pairs = blob.size() / kPairBytes;
  if (pairs == 0) return std::nullopt;
  std::vector<double> peaks(kWaveformBuckets);
  for (std::size_t i = 0; i < kWaveformBuckets; ++i) {
    const std::size_t start = pairs * i / kWaveformBuckets;
    // With 10 pairs, bucket 1 starts at 10*1/240 = 0 and would also end at 0; start + 1 makes it
    // hold pair 0 instead of none.
    const std::size_t end =
        std::min(pairs, std::max(pairs * (i + 1) / kWaveformBuckets, start + 1));
    int32_t peak = 0;
    for (std::size_t p = start; p < end; ++p) {
      // Kept in 32 bits because -(-32768) is 32768, one more than int16_t holds.
      const int32_t low = int16At(p * kPairBytes);
      const int32_t high = int16At(p * kPairBytes + 2);
      peak = std::max({peak, -low, high});
    }
    peaks[i] = static_cast<double>(peak) / 32767.0;
  }
  return peaks;
}

void EntityWaveformRoutes::entityWaveform(ResponseWriter& w, Request& r) {
  if (store_ == nullptr) {
    writeErr(w, 500, kErrNotAvailable);
    return;
  }
  auto read = store_->fileProbes().WaveformPeaksForEntity(r.ctx, r.PathValue("id"));
  if (!read) {
    writeErr(w, 500, read.error());
    return;
  }
  const core::WaveformPeaks& stored = read->peaks;
  std::optional<std::vector<double>> peaks;
  // No row, another format and a blob under four bytes all leave peaks empty, so one 404 below
  // covers the three.
  if (read->found && stored.format == kWaveformFormat) peaks = WaveformOverview(stored.blob);
  if (!peaks) {
    writeErr(w, 404, "no waveform");
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("durationMs", stored.durationMs);
  j.MemberArray("peaks", *peaks);
  j.EndObject();
  // Set only here, past the error returns, so the 404 and 500 answers above leave without it.
  w.header().Set("Cache-Control", "private, max-age=86400");
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
