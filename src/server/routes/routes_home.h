// The home routes: the home page's cards and each mode's navigation
// entries. The page holds, in this order, the "Continue" card of the
// active listening profile's unfinished playback, the living home's music,
// film and television cards (server/home/living_home.h) and the cards of
// every other installed mode; a caller without access to every library
// sees them filtered to what it may see.
//
// A member's visits rank from the same record again and again: which of
// the record's candidates the member may see is kept per profile and
// libraries, until the record or the catalogue changes (the store's write
// generation), so that a visit filters its living cards without a query;
// so is each profile's continue card.
//
// Thread safety: every call is safe from any thread at once; memoMu_
// guards the kept visible sets and is held only to read or replace one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/vocabulary.h"
#include "server/access/access_policy.h"
#include "server/home/living_data.h"
#include "server/http/http.h"

namespace orvane::modes {
class Registry;
}
namespace orvane::graph {
class Store;
}
namespace orvane::server::access {
class ActiveProfiles;
}
namespace orvane::server::home {
class LivingHome;
}

namespace orvane::server::routes {

class HomeRoutes {
 public:
  // Everything is borrowed and must outlive this object; registry, store,
  // active and living may be null (no mode cards, no continue card, the
  // default profile, no living cards).
  struct Services {
    modes::Registry* registry = nullptr;
    const access::AccessControl* access = nullptr;
    graph::Store* store = nullptr;
    const access::ActiveProfiles* active = nullptr;
    home::LivingHome* living = nullptr;
  };
  explicit HomeRoutes(Services s)
      : Registry(s.registry),
        access_(*s.access),
        store_(s.store),
        active_(s.active),
        living_(s.living) {}

  // GET /api/home.
  void home(http::ResponseWriter& w, http::Request& r);
  // GET /api/mode/{id}/nav.
  void modeNav(http::ResponseWriter& w, http::Request& r);

  // The profile's "Continue" card: its unfinished playback, at most 12,
  // most recently updated first, each with its entity's name and the
  // position over the duration; entities that no longer exist are left
  // out. nullopt when no item is left. An empty profile is "default".
  base::Result<std::optional<core::HomeCard>> continueCard(const base::Context& ctx,
                                                           std::string_view profileId);

 private:
  // Named as the Server's reference, so that the handlers read the same.
  // continueCard, kept per profile until the catalogue changes.
  base::Result<std::optional<core::HomeCard>> keptContinueCard(const base::Context& ctx,
                                                               const std::string& profile);
  // The living cards as the member's policy lets it see them.
  base::Result<std::vector<core::HomeCard>> memberLivingCards(const base::Context& ctx,
                                                              const access::AccessPolicy& policy,
                                                              const std::string& profile,
                                                              const home::LivingDataPtr& record,
                                                              std::vector<core::HomeCard> cards);

  modes::Registry* const Registry;
  const access::AccessControl& access_;
  graph::Store* const store_;
  const access::ActiveProfiles* const active_;
  home::LivingHome* const living_;

  // Which of a record's candidates a member may see, for its profile and
  // libraries.
  struct VisibleMemo {
    home::LivingDataPtr record;
    uint64_t generation = 0;
    std::shared_ptr<const std::set<std::string>> visible;
  };
  std::mutex memoMu_;
  std::map<std::string, VisibleMemo> memo_;  // guarded by memoMu_
  // Each profile's continue card, until the catalogue changes (the store's
  // write generation): visits between two writes read nothing for it.
  struct ContinueMemo {
    uint64_t generation = 0;
    std::optional<core::HomeCard> card;
  };
  std::map<std::string, ContinueMemo> continueMemo_;  // guarded by memoMu_
};

}  // namespace orvane::server::routes
