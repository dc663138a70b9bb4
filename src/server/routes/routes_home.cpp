// The home page's cards and each mode's navigation entries.
#include "server/routes/routes_home.h"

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

}  // namespace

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
  if (auto card = continueCard(r.ctx, profile); !card) {
    base::Logf("home continue card: {}", card.error());
  } else if (card->has_value()) {
    cards.push_back(std::move(**card));
  }
  // The living home's cards stand for the music, film and television
  // modes' own.
  if (living_ != nullptr) {
    auto living = living_->cards(r.ctx, profile, r.QueryValue("session"));
    if (!living) {
      base::Logf("living home cards: {}", living.error());
    } else {
      for (auto& card : *living) cards.push_back(std::move(card));
    }
  }
  if (Registry != nullptr) {
    for (const auto& mode : Registry->Installed()) {
      auto modeCards = mode->HomeCards(r.ctx, core::HomeContext{kModeHomeCardLimit});
      if (!modeCards) {
        base::Logf("home cards {}: {}", mode->ID(), modeCards.error());
        continue;
      }
      for (auto& card : *modeCards) {
        if (card.modeId == "music" || card.modeId == "movies" || card.modeId == "tv") continue;
        cards.push_back(std::move(card));
      }
    }
  }
  auto visible = access_.filterHomeCards(r.ctx, &*policy, std::move(cards));
  if (!visible) {
    writeErr(w, 500, visible.error());
    return;
  }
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
