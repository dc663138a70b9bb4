// The MobyGames provider ("mobygames"): games of the "games" mode, read from
// the public MobyGames web pages, without a key. It finds the game page from
// a held "mobygames" identifier or page address, or else through the site's
// search page, and reads the page's schema.org JSON-LD description (meta
// tags when there is none), its screenshot images and its address: an
// overview, genres, year, a rating on a ten-point scale, platforms, themes,
// company and staff credits, studios, poster and screenshot artwork,
// similar games, the MobyGames identifier, a link and the page itself as a
// raw payload.
//
// Requests: at most two page fetches per call (the search page and the game
// page; only the game page when the identifier is held), both through the
// provider's own page fetcher: 12 s per request, pages up to 3 MiB, requests
// to one host 250 ms apart, paced by the call's request pacer. Only
// addresses on the provider's own host are fetched: a held page address on
// another host, and a search result linking off the search page's host,
// count as absent. Errors, each unchanged from the fetcher: "structured web
// http status <code>", "structured web response too large", "structured web
// url invalid", transport, pacer and context errors. A page that is not
// HTML is a clean miss, never an error.
//
// Thread safety: read-only after construction; any number of calls may run
// at once (the fetcher guards its own host map).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/pages.h"
#include "enrich/provider.h"

namespace orvane::mediaproviders {

// The public origin of the MobyGames web site.
inline constexpr std::string_view kMobyGamesOrigin = "https://www.mobygames.com";
// The most screenshot images taken from one page's image tags.
inline constexpr std::size_t kMobyGamesMaxScreenshots = 12;

struct mobyGamesProvider {
  std::string baseURL{kMobyGamesOrigin};  // the fetch origin; no path
  // The page fetcher; absent after the options: the provider makes one
  // (the guarded client, kPageHostDelay).
  std::shared_ptr<enrich::structuredWebClient> web{};
};

using MobyGamesOption = std::function<void(mobyGamesProvider&)>;

class MobyGamesProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit MobyGamesProvider(mobyGamesProvider record);

  // Not found without a request unless WantsInput holds; the context's
  // error when it already ended. Found with the game page's result
  // (mobyResultFromHTML) once a game page was fetched; not found when the
  // search page links to no game on its own host or a fetched page is not
  // HTML. Errors as the header comment lists.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "games".
  bool ForMode(std::string_view mode) const override { return mode == "games"; }
  std::string ID() const override { return "mobygames"; }
  // The mode "games", the type "games.game" exactly and a title that is not
  // blank.
  bool WantsInput(const enrich::Input& in) const override;

 private:
  // The game page to fetch: from the held identifier without a request,
  // else from the search page; empty when there is none.
  base::Result<std::string> resolveGameURL(const base::Context& ctx, const enrich::Input& in) const;

  mobyGamesProvider p_;
};

// A provider on the public origin with its own fetcher, then each option
// applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewMobyGamesProvider(
    std::vector<MobyGamesOption> options = {});

// The game page of a held identifier value (trimmed) on the site at
// baseURL, or empty text when the value names none: an http:// or https://
// address (scheme in any letter case) as it stands when its host is
// baseURL's (ignoring case); else,
// with its leading and trailing "/" removed, a value of the shape
// [0-9]+(/[a-z0-9-]+)? after baseURL (without trailing "/") and "/game/".
std::string mobyGameURLFromID(std::string_view baseURL, std::string_view value);

// The game link of a search page read from searchURL: among the anchors
// whose address holds "/game/", resolved against searchURL and on its host
// (ignoring case), the first whose text (cleanHTMLText, normalizeTitle)
// equals normalizeTitle(title), else the first of them; empty when none.
std::string bestMobyGameLink(std::string_view body, std::string_view searchURL,
                             std::string_view title);

// The result of a game page fetched from pageURL, its raw payload included:
// from its first JSON-LD object of type VideoGame, Game,
// SoftwareApplication or Product, else from its meta tags alone. Only http
// and https image addresses become artwork ("og:image" stands in when the
// object leaves none). Never fails; it always holds at least the link to
// pageURL.
enrich::Result mobyResultFromHTML(std::string_view body, std::string_view pageURL,
                                  const enrich::Input& in);

// The object's "aggregateRating" on a ten-point scale: 0 when it is no
// object or its value is 0 or less; the value over "bestRating" times 10
// when that is above 0 and not 10; else a value above 10 divided by 10;
// else the value.
double mobySchemaRating(const base::JsonObject& obj);

// The path segment after the first segment "game" of url, trimmed; empty
// when url does not parse or nothing follows "game".
std::string mobyGameIDFromURL(std::string_view url);

}  // namespace orvane::mediaproviders
