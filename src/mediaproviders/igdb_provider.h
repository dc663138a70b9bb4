// The IGDB provider ("igdb"): games of the "games" mode from the IGDB games
// API, which takes an application access token of the Twitch OAuth token
// endpoint (the client-credentials grant with the owner's client id and
// secret).
//
// One token serves every call until shortly before it expires (its
// lifetime less 60 s when that lifetime is longer than 60 s); a games
// answer of 401 drops the token that was sent and the request is made once
// more with a fresh one. Each call then sends one games search of at most
// five candidates with everything the result needs expanded in it, and
// picks the best candidate by title and year (bestIGDBGameMatch).
//
// Requests: a POST of the token form (client_id, client_secret, grant_type
// in an application/x-www-form-urlencoded body; the secret travels nowhere
// else) and a POST of the games query, each bounded by the client's 10 s
// time-out and a 2 MiB answer and paced by the call's request pacer.
// Errors: "igdb token url invalid", "igdb token request invalid", "igdb
// token request failed" (or the context's error when it ended), "igdb token
// http status <code>", "igdb token response too large", "igdb token
// response missing access_token"; for the games request "igdb http status
// <code>" and "igdb response too large"; pacer errors, the games request's
// transport errors and the decoding error of an answer that is not JSON or
// has a member of the wrong type come back unchanged. No error and no log
// line holds the secret.
//
// Thread safety: any number of calls may run at once. The token cache is
// guarded by the provider's mutex, held for the whole token exchange so
// that concurrent callers wait for one fetch and reuse its token; the games
// requests run in parallel. Everything else is read-only after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "enrich/provider.h"
#include "httpclient/httpclient.h"

namespace orvane::mediaproviders {

// The public origins: the games API (its base lies under "/v4"), the token
// endpoint, the pictures, the game pages that identifier addresses point to
// and the video pages of trailers.
inline constexpr std::string_view kIGDBAPIOrigin = "https://api.igdb.com";
inline constexpr std::string_view kTwitchOAuthOrigin = "https://id.twitch.tv";
inline constexpr std::string_view kIGDBImageOrigin = "https://images.igdb.com";
inline constexpr std::string_view kIGDBSiteOrigin = "https://www.igdb.com";
inline constexpr std::string_view kIGDBYouTubeOrigin = "https://www.youtube.com";
inline constexpr std::chrono::seconds kIGDBTimeout{10};
// The most one answer may hold: 2 MiB.
inline constexpr int64_t kIGDBMaxBytes = 2 << 20;

// --- answer records ---
// Members are read by their JSON names; members not listed are ignored, a
// missing or null member leaves its field empty or zero, and a member of
// another type fails the decoding naming it.

struct igdbTokenResponse {
  std::string accessToken{};  // "access_token"
  int64_t expiresIn = 0;      // "expires_in", seconds
};

struct igdbNamedItem {
  std::string name{};  // "name"
};

struct igdbCover {
  std::string imageId{};  // "image_id"
};

struct igdbVideo {
  std::string name{};     // "name"
  std::string videoId{};  // "video_id"
};

struct igdbWebsite {
  std::string url{};  // "url"
};

struct igdbInvolvedCompany {
  igdbNamedItem company{};  // "company"
  bool developer = false;   // "developer"
  bool publisher = false;   // "publisher"
};

struct igdbGame {
  int64_t id = 0;                                        // "id"
  std::string name{};                                    // "name"
  std::string summary{};                                 // "summary"
  std::string storyline{};                               // "storyline"
  std::vector<igdbNamedItem> genres{};                   // "genres"
  std::vector<igdbNamedItem> keywords{};                 // "keywords"
  int64_t firstReleaseDate = 0;                          // "first_release_date", Unix seconds
  std::optional<igdbCover> cover{};                      // "cover"
  std::vector<igdbCover> artworks{};                     // "artworks"
  std::vector<igdbCover> screenshots{};                  // "screenshots"
  std::vector<igdbVideo> videos{};                       // "videos"
  std::vector<igdbWebsite> websites{};                   // "websites"
  std::vector<igdbGame> similarGames{};                  // "similar_games"
  std::vector<igdbInvolvedCompany> involvedCompanies{};  // "involved_companies"
  double rating = 0;                                     // "rating", 0 to 100
};

base::Error ReadJSON(const base::JsonValue& v, igdbTokenResponse& out);
base::Error ReadJSON(const base::JsonValue& v, igdbNamedItem& out);
base::Error ReadJSON(const base::JsonValue& v, igdbCover& out);
base::Error ReadJSON(const base::JsonValue& v, igdbVideo& out);
base::Error ReadJSON(const base::JsonValue& v, igdbWebsite& out);
base::Error ReadJSON(const base::JsonValue& v, igdbInvolvedCompany& out);
base::Error ReadJSON(const base::JsonValue& v, igdbGame& out);
// The games answer: a list of games.
base::Error ReadJSON(const base::JsonValue& v, std::vector<igdbGame>& out);

// --- the provider ---

struct igdbProvider {
  std::string clientID{};      // trimmed; the "Client-ID" header and the form's client_id
  std::string clientSecret{};  // trimmed; only the token form's client_secret
  // The guarded client (10 s); absent after the options: the provider
  // makes one.
  std::shared_ptr<httpclient::Client> httpClient{};
  std::string baseURL = std::string(kIGDBAPIOrigin) + "/v4";
  std::string tokenURL = std::string(kTwitchOAuthOrigin) + "/oauth2/token";
  // Every picture address: this root (its size segment replaced by the
  // picture's) and the image id.
  std::string imageBase = std::string(kIGDBImageOrigin) + "/igdb/image/upload/t_cover_big";
  // The clock of the token cache.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

using IGDBOption = std::function<void(igdbProvider&)>;

class IGDBProvider : public enrich::Provider, public enrich::InputFilter {
 public:
  explicit IGDBProvider(igdbProvider record);

  // Not found, without a request, for a mode other than "games" or a blank
  // title; the context's error when it already ended. Otherwise the token
  // (cached or fetched), one games search for the trimmed title and the
  // best candidate's result, found; not found when no candidate qualifies.
  base::Result<enrich::Outcome> Enrich(const base::Context& ctx,
                                       const enrich::Input& in) const override;
  // True for exactly "games".
  bool ForMode(std::string_view mode) const override { return mode == "games"; }
  std::string ID() const override { return "igdb"; }
  // A "games.game" of the mode "games" with a non-blank title.
  bool WantsInput(const enrich::Input& in) const override;

  // --- result builders: no request, no failure ---

  // The chosen game as a result: overview (summary, else storyline),
  // genres, studios, developer and publisher credits, year, rating on a 0
  // to 10 scale, the "igdb" identifier with its page address, poster,
  // backdrops and screenshots, the attributes "keywords" and "videos" when
  // there are any, web links and similar games.
  enrich::Result gameResult(const igdbGame& game) const;
  // The poster of a cover whose image id is not blank; none otherwise.
  std::optional<enrich::Art> coverArt(const std::optional<igdbCover>& cover) const;
  // One picture of kind at size (e.g. "t_1080p") for the image id, or none
  // for a blank id. The address is the image root (imageBase trimmed,
  // trailing "/" removed, cut at its last "/t_"), "/", the size, "/", the
  // id and ".jpg"; a root without "/t_" other than the public upload root
  // takes no size segment.
  std::optional<enrich::Art> igdbImage(std::string_view kind, std::string_view size,
                                       std::string_view imageId) const;

 private:
  struct tokenGrant {
    std::string value;
    std::chrono::steady_clock::time_point expiry;
  };
  // The cached token while it is valid, else a fetched one (stored;
  // fetched says so). A caller whose context ended while it waited, or
  // that waited on an exchange that failed, gets that error without a
  // fetch of its own.
  base::Result<std::string> ensureToken(const base::Context& ctx, bool& fetched) const;
  // Drops the cached token when it is still sent.
  void dropToken(const std::string& sent) const;
  base::Result<tokenGrant> fetchToken(const base::Context& ctx,
                                      std::chrono::steady_clock::time_point now) const;
  base::Result<std::string> tokenEndpoint() const;
  base::Error postGames(const base::Context& ctx, std::string_view title, std::string_view token,
                        std::vector<igdbGame>& out) const;

  igdbProvider p_;
  mutable std::mutex mu_;
  mutable std::string accessToken_;                            // guarded by mu_
  mutable std::chrono::steady_clock::time_point tokenExpiry_;  // guarded by mu_
  mutable base::Error lastFetchError_;                         // guarded by mu_
  // Token exchanges ended; read before waiting for mu_.
  mutable std::atomic<uint64_t> fetches_{0};
};

// A provider with the trimmed credentials, the guarded client, the public
// addresses, then each option applied in order (empty ones skipped).
std::shared_ptr<const enrich::Provider> NewIGDBProvider(std::string clientID,
                                                        std::string clientSecret,
                                                        std::vector<IGDBOption> options = {});

// --- pure helpers ---

// The games query for the title (trimmed): `search "<title>"; fields ...;
// limit 5;`, with each backslash of the title doubled and then each double
// quote preceded by a backslash.
std::string igdbGameQuery(std::string_view title);
// The best candidate for title (normalizeTitle) and year: candidates with
// id 0 or a title score of 0 never count; 100 more for the wanted year (when
// year > 0), 20 less for another known year; the first of the highest. An
// empty game (id 0) when none counts.
igdbGame bestIGDBGameMatch(const std::vector<igdbGame>& candidates, std::string_view title,
                           int64_t year);
// The trimmed names, blanks dropped, order and repeats kept.
std::vector<std::string> namesFromIGDB(const std::vector<igdbNamedItem>& items);
// The developers' and publishers' names, each once (ignoring case).
std::vector<std::string> studiosFromIGDBCompanies(const std::vector<igdbInvolvedCompany>& items);
// A "developer" and then a "publisher" credit for each flagged company,
// each name and role once.
std::vector<enrich::Credit> peopleFromIGDBCompanies(const std::vector<igdbInvolvedCompany>& items);
// The videos with a video id as {"name", "url"} maps, the url the video's
// watch page.
base::JsonArray videosFromIGDB(const std::vector<igdbVideo>& videos);
// The web addresses (http or https) as links labelled and attributed by
// providerFromURL.
std::vector<enrich::ExternalLink> linksFromIGDB(const std::vector<igdbWebsite>& websites);
// The UTC calendar year of a Unix time in seconds; 0 for 0 or less.
int64_t igdbYear(int64_t unixSeconds);
// The page name of a game: normalizeTitle of its name with "-" for each
// blank, or the decimal id when that is empty.
std::string igdbSlug(std::string_view name, int64_t id);

}  // namespace orvane::mediaproviders
