// GET /api/entities/{id}/waveform: a fixed-width overview of a track's
// stored waveform for the player's seek bar. The stored row of the newest
// analyser version and finest resolution (FileProbes::WaveformPeaksForEntity)
// holds one little-endian signed 16-bit minimum and maximum per slice of the
// audio; the answer folds its pairs into kWaveformBuckets peaks of 0 to
// about 1.
//
// Thread safety: the handler holds no state of its own; the borrowed store
// is safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// How many peaks one answer carries.
inline constexpr std::size_t kWaveformBuckets = 240;
// The one stored layout the overview reads.
inline constexpr std::string_view kWaveformFormat = "i16le:minmax";

// The kWaveformBuckets peaks of a blob of (minimum, maximum) pairs: each
// bucket spans pairs floor(P*i/240) up to max(floor(P*(i+1)/240), its start
// + 1), never past P (so with fewer than 240 pairs a pair repeats over
// neighbouring buckets), and holds the largest of -minimum and maximum over
// them (from 0) divided by 32767: a minimum of -32768 gives slightly more
// than 1. A trailing partial pair is ignored; nothing for a blob shorter
// than one pair.
std::optional<std::vector<double>> WaveformOverview(std::string_view blob);

class EntityWaveformRoutes {
 public:
  // store may be null (the route then answers 500 with the not-available
  // error); borrowed, it must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
  };
  explicit EntityWaveformRoutes(Services s) : store_(s.store) {}

  // Behind the entity-view gate. 200 {"durationMs": n, "peaks": [240
  // numbers]} with "Cache-Control: private, max-age=86400" (the answer is
  // the caller's own: the gate decides who sees it); 404 "no waveform"
  // without a row, for a blob shorter than one pair or a format other than
  // kWaveformFormat; 500 with the message when the read fails.
  void entityWaveform(http::ResponseWriter& w, http::Request& r);

 private:
  graph::Store* const store_;
};

}  // namespace orvane::server::routes
