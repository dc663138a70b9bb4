// The listening-discovery routes of the active profile: GET /api/mixes, its
// daily mixes (graph::DailyMixes), and GET /api/mixes/history, its
// play-history chart (graph::PlayEvents::PlayHistoryChartForProfile).
//
// Access: neither route carries a route gate; each asks the access policy
// itself (500 with its message, 403 "access denied"). A caller who may see
// every library gets the answers unchanged; any other caller only the
// entities of its libraries, and its mixes lose their personal titles.
// Without a catalogue store both answer 503 "store unavailable". Errors
// answer {"error": message}.
//
// Query integers are read by listQueryNumber: decimal digits only, else
// (and when absent or empty) the default.
//
// Thread safety: holds only borrowed services; every handler is safe from
// any thread at once. A mix request may wait for another request's
// identical build through the store's day cache; it changes only its own
// copy of the mixes.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/playstate/daily_mixes.h"
#include "semantic/semantic.h"
#include "server/access/access_policy.h"
#include "server/access/active_profile.h"
#include "server/http/http.h"

namespace orvane::graph {
class Store;
}

namespace orvane::server::routes {

// The daily mixes' neighbours from the ranking engine: the music tracks
// ranked like the anchor in the "audio" space (similarity 0.75, popularity
// 0.05, context 0.05, novelty 0.15, spread over artists), in the engine's
// order, each with its entity, id, score, similarity and basis ("vector",
// or "metadata" when the anchor has no stored audio vector). No engine
// gives none. Errors: the engine's.
class SemanticMixNeighborProvider final : public graph::MixNeighborProvider {
 public:
  // Borrows engine (may be null), which must outlive the provider.
  explicit SemanticMixNeighborProvider(semantic::Searcher* engine) : engine_(engine) {}
  base::Result<std::vector<graph::MixNeighbor>> MixNeighbors(const base::Context& ctx,
                                                             std::string_view anchorId,
                                                             int64_t limit) override;

 private:
  semantic::Searcher* const engine_;
};

inline constexpr int64_t kDefaultMixCount = 6;
inline constexpr int64_t kDefaultMixTrackLimit = 25;
inline constexpr int64_t kDefaultMixHistoryLimit = 50;

class MixRoutes {
 public:
  // store may be null (both routes then answer 503); access and active are
  // the Server's; all must outlive this object.
  struct Services {
    graph::Store* store = nullptr;
    const access::AccessControl* access = nullptr;
    const access::ActiveProfiles* active = nullptr;
  };
  explicit MixRoutes(Services s) : store_(s.store), access_(*s.access), active_(*s.active) {}
  MixRoutes(const MixRoutes&) = delete;
  MixRoutes& operator=(const MixRoutes&) = delete;

  // GET /api/mixes?count=&limit=: 200 {"mixes": [...]} (never null), the
  // profile's mixes of today over the last 30 days, count mixes (default 6)
  // of limit tracks (default 25), the neighbours from the ranking engine
  // (SemanticMixNeighborProvider). For a caller limited to some libraries each mix keeps only
  // its visible tracks, seeds and artwork, is titled "Daily Mix" without a
  // theme and with basis "library-scope", and is left out when no track is
  // left (the others keep their ids). 500 with the build's message.
  void listMixes(http::ResponseWriter& w, http::Request& r);
  // GET /api/mixes/history?window=&limit=: 200 with the chart of the
  // window (absent: its default) and limit rows (default 50); a limited
  // caller gets only its visible items. 400 with the chart's message for
  // any chart error (an unsupported window above all).
  void mixHistory(http::ResponseWriter& w, http::Request& r);

 private:
  // The caller's policy, once it may ask and a store is attached; else
  // nullopt after answering (as requirePolicy does, or 503).
  std::optional<access::AccessPolicy> admit(http::ResponseWriter& w, const http::Request& r) const;

  graph::Store* const store_;
  const access::AccessControl& access_;
  const access::ActiveProfiles& active_;
};

}  // namespace orvane::server::routes
