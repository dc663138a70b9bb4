// The home page's cards and each mode's navigation entries.
#include "server/routes/routes_home.h"

#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "modes/registry.h"
#include "server/access/active_profile.h"
#include "server/home/living_cards.h"
#include "server/home/living_home.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr int64_t kModeHomeCardLimit = 12;
constexpr int64_t kContinueItemLimit = 12;
constexpr std::string_view kContinueTitle = "Continue";
constexpr int64_t kContinuePriority = 100;
// The kept visible sets and continue cards at most (one per member profile
// and libraries, one per profile).
constexpr std::size_t kVisibleMemoLimit = 64;

// The memo's key: the profile and the libraries the policy lets it see.
std::string visibleMemoKey(const std::string& profile, const access::AccessPolicy& policy) {
  std::string key = profile;
  key += '\0';
  if (policy.Denied) return key;
  for (const auto& [id, ok] : policy.allowed) {
    if (!ok) continue;
    key += id;
    key += '\0';
  }
  return key;
}

// Keeps value under key in memo, emptied first when it is full.
template <typename Memo, typename Value>
void keepBounded(Memo& memo, const std::string& key, Value value) {
  if (memo.size() >= kVisibleMemoLimit && !memo.contains(key)) memo.clear();
  memo[key] = std::move(value);
}

}  // namespace

base::Result<std::optional<core::HomeCard>> HomeRoutes::keptContinueCard(
    const base::Context& ctx, const std::string& profile) {
  // Read before the card: a write that lands meanwhile makes the next visit
  // read again.
  const uint64_t generation = store_ != nullptr ? store_->WriteGeneration() : 0;
  {
    std::lock_guard<std::mutex> lock(memoMu_);
    auto it = continueMemo_.find(profile);
    if (it != continueMemo_.end() && it->second.generation == generation) return it->second.card;
  }
  auto card = continueCard(ctx, profile);
  if (!card) return card.error();
  std::lock_guard<std::mutex> lock(memoMu_);
  keepBounded(continueMemo_, profile, ContinueMemo{generation, *card});
  return card;
}

base::Result<std::vector<core::HomeCard>> HomeRoutes::memberLivingCards(
    const base::Context& ctx, const access::AccessPolicy& policy, const std::string& profile,
    const home::LivingDataPtr& record, std::vector<core::HomeCard> cards) {
  if (store_ == nullptr || record == nullptr) {
    return access_.filterHomeCards(ctx, &policy, std::move(cards));
  }
  const std::string key = visibleMemoKey(profile, policy);
  const uint64_t generation = store_->WriteGeneration();
  std::shared_ptr<const std::set<std::string>> visible;
  {
    std::lock_guard<std::mutex> lock(memoMu_);
    auto it = memo_.find(key);
    if (it != memo_.end() && it->second.record == record && it->second.generation == generation) {
      visible = it->second.visible;
    }
  }
  if (!visible) {
    const std::vector<std::string> ids = home::livingCandidateIds(*record);
    auto kept = access_.filterEntityIDs(ctx, &policy, ids);
    if (!kept) return kept.error();
    visible = std::make_shared<const std::set<std::string>>(kept->begin(), kept->end());
    std::lock_guard<std::mutex> lock(memoMu_);
    keepBounded(memo_, key, VisibleMemo{record, generation, visible});
  }
  return access::AccessControl::filterHomeCardsWith(
      std::move(cards), [&](std::string_view id) { return visible->contains(std::string(id)); });
}

base::Result<std::optional<core::HomeCard>> HomeRoutes::continueCard(const base::Context& ctx,
                                                                     std::string_view profileId) {
  std::optional<core::HomeCard> none;
  if (store_ == nullptr) return none;
  const std::string_view profile = profileId.empty() ? std::string_view("default") : profileId;
  auto progress = store_->playState().RecentProgress(ctx, profile, kContinueItemLimit);
  if (!progress) return progress.error();
  if (progress->empty()) return none;
  std::vector<std::string> ids;
  ids.reserve(progress->size());
  for (const auto& p : *progress) ids.push_back(p.entityId);
  // One read for every entry; the entities that are gone are not among them.
  auto entities = store_->reads().EntitiesByIDs(ctx, ids);
  if (!entities) return entities.error();
  std::unordered_map<std::string, const core::Entity*> byId;
  for (const auto& e : *entities) byId.emplace(e.id, &e);
  // Which have a picture, so that a client asks for none that is not there;
  // unknown when the check fails.
  auto pictured = store_->reads().EntityIDsWithArtwork(ctx, ids);
  core::HomeCard card{.section = std::string(kContinueTitle),
                      .title = std::string(kContinueTitle),
                      .priority = kContinuePriority};
  for (const auto& p : *progress) {
    auto it = byId.find(p.entityId);
    if (it == byId.end()) continue;
    card.items.push_back({.entityId = p.entityId,
                          .title = it->second->canonicalName,
                          .route = "#/entity/" + p.entityId,
                          .progress = p.durationSec > 0 ? p.positionSec / p.durationSec : 0});
    if (pictured) card.items.back().hasArt = pictured->contains(p.entityId);
  }
  if (card.items.empty()) return none;
  return std::optional<core::HomeCard>(std::move(card));
}

void HomeRoutes::home(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  std::vector<core::HomeCard> cards;
  const std::string profile = active_ != nullptr ? active_->activeProfileID(r) : "default";
  if (auto card = keptContinueCard(r.ctx, profile); !card) {
    base::Logf("home continue card: {}", card.error());
  } else if (card->has_value()) {
    cards.push_back(std::move(**card));
  }
  // The living home's cards stand for the music, film and television
  // modes' own; a member's are filtered apart, from the kept visible set.
  std::vector<core::HomeCard> living;
  if (living_ != nullptr) {
    auto visit = living_->cards(r.ctx, profile, r.QueryValue("session"));
    if (!visit) {
      base::Logf("living home cards: {}", visit.error());
    } else if (policy->All) {
      living = std::move(visit->cards);
    } else {
      auto visible =
          memberLivingCards(r.ctx, *policy, profile, visit->record, std::move(visit->cards));
      if (!visible) {
        writeErr(w, 500, visible.error());
        return;
      }
      living = std::move(*visible);
    }
  }
  std::vector<core::HomeCard> others;
  if (Registry != nullptr) {
    for (const auto& mode : Registry->Installed()) {
      auto modeCards = mode->HomeCards(r.ctx, core::HomeContext{kModeHomeCardLimit});
      if (!modeCards) {
        base::Logf("home cards {}: {}", mode->ID(), modeCards.error());
        continue;
      }
      for (auto& card : *modeCards) {
        if (card.modeId == "music" || card.modeId == "movies" || card.modeId == "tv") continue;
        others.push_back(std::move(card));
      }
    }
  }
  // The continue card first, then the living cards, then the other modes'.
  const bool continues = !cards.empty();
  for (auto& card : others) cards.push_back(std::move(card));
  auto visible = access_.filterHomeCards(r.ctx, &*policy, std::move(cards));
  if (!visible) {
    writeErr(w, 500, visible.error());
    return;
  }
  // The continue card may be gone for a member: the living cards follow
  // whatever of it is left.
  const bool kept = continues && !visible->empty() && visible->front().section == kContinueTitle;
  visible->insert(visible->begin() + (kept ? 1 : 0), std::make_move_iterator(living.begin()),
                  std::make_move_iterator(living.end()));
  base::JsonWriter j;
  j.BeginObject();
  j.Member("cards", *visible);  // null when there is no card at all
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

void HomeRoutes::modeNav(ResponseWriter& w, Request& r) {
  auto mode = Registry != nullptr ? Registry->Get(r.PathValue("id")) : nullptr;
  if (!mode) {
    writeErr(w, 404, "mode not found");
    return;
  }
  base::JsonWriter j;
  j.BeginObject();
  j.Member("id", mode->ID());
  j.Member("name", mode->Name());
  j.Member("nav", mode->Nav());
  j.EndObject();
  writeJSONText(w, 200, j.str());
}

}  // namespace orvane::server::routes
