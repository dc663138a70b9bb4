// The home page's cards and each mode's navigation entries.
#include "server/routes/routes_home.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "modes/registry.h"
#include "server/http/middleware.h"
#include "server/http/reply.h"

namespace orvane::server::routes {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr int64_t kModeHomeCardLimit = 12;

}  // namespace

void HomeRoutes::home(ResponseWriter& w, Request& r) {
  auto policy = access_.requirePolicy(w, r);
  if (!policy) return;
  std::vector<core::HomeCard> cards;
  // The continue card and the living home's cards of the music, film and
  // television modes come from the playback-progress and discovery
  // subsystems; without them the page holds the other modes' own cards.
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
