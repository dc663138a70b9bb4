// Daily mixes: up to twelve playlists of music tracks made for one
// listening profile from what it played heavily in a recent window. Each
// mix starts from one seed (an album, or a loose track, the profile played
// much), holds the profile's own plays of that seed (else the seed itself or
// its album's tracks), then tracks that sound alike from a neighbour
// provider, topped up with the profile's recent favourites; no track is in
// two mixes of one answer.
//
// Counted plays are the events "start" and "play" (weight 1), "complete"
// (1.25) and "repeat" (1.5); a play score is the sum of the weights in the
// window. Seeds, familiar tracks and favourites are ranked by score, the
// newest play, the sort name (the canonical name without one) and the id.
//
// The answer is built at most once per profile, UTC day and parameter set:
// concurrent callers with the same key share one build, and the result is
// kept for the rest of that day (no invalidation when plays arrive). At
// most kDailyMixCacheEntries results are kept, the least recently used
// leaving first; a successful build drops the profile's results of other
// days. Empty results and failures are not kept. Every caller gets its own
// copy.
//
// Thread safety: safe from any thread; callers must not hold the writer
// lock. One lock guards the cache tables, held only for lookups,
// registrations, pruning and copies, never during a build. Reads run on the
// read pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/catalog.h"

namespace orvane::graph {

class Store;

// One track of a mix. JSON: entity, seedId (left out when empty), familiar,
// basis, plays (left out when 0), score, similarity (left out when 0),
// lastPlayedAt (always written; the zero time without a play).
struct MixTrack {
  core::Entity entity{};
  std::string seedId{};  // the seed or anchor the track came from
  bool familiar = false;  // the profile's own plays and the seed's own tracks
  // "recent", "seed", "album", "recent-fallback", or a neighbour's basis.
  std::string basis{};
  int64_t plays = 0;
  double score = 0;
  double similarity = 0;
  base::Time lastPlayedAt{};

  friend bool operator==(const MixTrack&, const MixTrack&) = default;
};
void WriteJSON(base::JsonWriter& w, const MixTrack& v);

// JSON: id, title, theme (left out when empty), profileId, basis, seedIds,
// artworkEntityId and artworkEntityIds (left out when empty), items.
struct DailyMix {
  std::string id{};     // "daily-01" .. "daily-12", numbered without gaps
  std::string title{};  // "<theme> Mix", else "Daily Mix <n>"
  std::string theme{};
  std::string profileId{};
  std::string basis{};  // "recent-heavy-rotation+semantic"
  // The seed, then the anchors whose neighbours were asked for.
  std::vector<std::string> seedIds{};
  std::string artworkEntityId{};  // the first of artworkEntityIds
  std::vector<std::string> artworkEntityIds{};  // up to four, with artwork
  std::vector<MixTrack> items{};

  friend bool operator==(const DailyMix&, const DailyMix&) = default;
};
void WriteJSON(base::JsonWriter& w, const DailyMix& v);

// What a neighbour provider returns. JSON: entity, subjectId, score,
// similarity (left out when 0), basis (left out when empty).
struct MixNeighbor {
  core::Entity entity{};
  std::string subjectId{};
  double score = 0;
  double similarity = 0;
  std::string basis{};

  friend bool operator==(const MixNeighbor&, const MixNeighbor&) = default;
};
void WriteJSON(base::JsonWriter& w, const MixNeighbor& v);

// The source of the tracks that sound like an anchor track.
class MixNeighborProvider {
 public:
  virtual ~MixNeighborProvider() = default;
  // Up to limit neighbours of the anchor, best first.
  virtual base::Result<std::vector<MixNeighbor>> MixNeighbors(const base::Context& ctx,
                                                              std::string_view anchorId,
                                                              int64_t limit) = 0;
};

// The store's provider over stored audio vectors: the anchor's newest
// "local-audio-dsp" vector in any space, its nearest "entity" subjects of
// that model (Vectors::VectorKNN, k = limit), without the anchor and
// without entities that are not "music.track", basis "vector"; ordered by
// score descending, then sort name (else canonical name), then the subject
// id. A blank anchor or one without a vector gives none. Errors: the reads'.
class StoreMixNeighborProvider final : public MixNeighborProvider {
 public:
  // Borrows store, which must outlive the provider.
  explicit StoreMixNeighborProvider(Store& store) : store_(store) {}
  base::Result<std::vector<MixNeighbor>> MixNeighbors(const base::Context& ctx,
                                                      std::string_view anchorId,
                                                      int64_t limit) override;

 private:
  Store& store_;
};

// How many built answers the day cache keeps at most.
inline constexpr std::size_t kDailyMixCacheEntries = 256;

class DailyMixes {
 public:
  // Borrows store, which must outlive the facet (the store owns it).
  explicit DailyMixes(Store& store);
  ~DailyMixes();
  DailyMixes(const DailyMixes&) = delete;
  DailyMixes& operator=(const DailyMixes&) = delete;

  // The profile's mixes at now over the window. Defaults: a zero now is the
  // current time; an empty profile is "default"; a window of 0 or less is
  // 30 days; a count outside 1..12 is 6 and a track limit outside 1..100 is
  // 25; a neighbour limit of 0 or less is three times the track limit; a
  // null provider is the store's (StoreMixNeighborProvider). The cache key
  // is the profile, the UTC day of now, the window, count, track limit and
  // neighbour limit (not the provider). A caller waiting for another's
  // build returns its context's error when that ends first (the build goes
  // on). Errors: any read, provider or artwork failure fails the whole
  // build, and every waiter of it gets the same error.
  base::Result<std::vector<DailyMix>> DailyMixesForProfile(
      const base::Context& ctx, std::string_view profileId, base::Time now, base::Duration window,
      int64_t count, int64_t trackLimit, int64_t neighborLimit, MixNeighborProvider* provider);

  // For tests: the callers now waiting for a build another caller runs.
  int64_t WaitingCallers();

 private:
  using Key = std::tuple<std::string, std::string, int64_t, int64_t, int64_t, int64_t>;
  struct Call;
  struct Stored {
    std::vector<DailyMix> mixes;
    uint64_t lastUse = 0;
  };

  base::Result<std::vector<DailyMix>> build(const base::Context& ctx, const std::string& profile,
                                            base::Time now, base::Duration window, int64_t count,
                                            int64_t trackLimit, int64_t neighborLimit,
                                            MixNeighborProvider& provider);
  void finish(const Key& key, const base::Result<std::vector<DailyMix>>& result);

  Store& store_;
  StoreMixNeighborProvider storeProvider_;
  std::mutex mu_;  // guards stored_, inFlight_, useTick_, waiting_
  std::map<Key, Stored> stored_;
  std::map<Key, std::shared_ptr<Call>> inFlight_;
  uint64_t useTick_ = 0;
  int64_t waiting_ = 0;
};

}  // namespace orvane::graph
