// The IGDB provider: its token cache, requests, answer records, candidate
// choice and result mapping; see igdb_provider.h.
#include "mediaproviders/igdb_provider.h"

#include <initializer_list>
#include <map>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "enrich/external_links.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"

namespace orvane::mediaproviders {

namespace {
namespace igdb_detail {

// The fields every games search asks for, and its limit of five.
constexpr std::string_view kIGDBQueryClause =
    "fields name,summary,storyline,genres.name,keywords.name,first_release_date,"
    "cover.image_id,artworks.image_id,screenshots.image_id,videos.name,videos.video_id,"
    "websites.url,similar_games.name,similar_games.first_release_date,"
    "similar_games.cover.image_id,involved_companies.company.name,"
    "involved_companies.developer,involved_companies.publisher,rating; limit 5;";

// The picture sizes of each kind.
constexpr std::string_view kIGDBPosterSize = "t_cover_big";
constexpr std::string_view kIGDBBackdropSize = "t_1080p";
constexpr std::string_view kIGDBScreenshotSize = "t_screenshot_big";

// A token lifetime above this is shortened by it, so that a token is never
// sent in its last minute.
constexpr int64_t kIGDBTokenMarginSeconds = 60;

// The identity of every refused status of either endpoint, and of the 401
// among them (which is also a refusal).
const base::Error kErrIGDBRefused = base::Error::Sentinel("igdb refused");
const base::Error kErrIGDBUnauthorized = base::Error::Wrapped(kErrIGDBRefused, "igdb unauthorized");
// Ends a transfer once the body is longer than the limit; the over-long
// body is then judged by readIGDBJSON.
const base::Error kErrIGDBStopReading = base::Error::Sentinel("igdb body over the limit");

// The decoding of one object's members; a value that is not an object
// fails naming what it should have been.
template <typename F>
base::Error readIGDBObject(const base::JsonValue& v, std::string_view what, F&& read) {
  const auto* obj = v.if_object();
  if (!obj) return base::errorf("json: igdb {} is not an object", what);
  return read(*obj);
}

// The first failure of a run of member reads.
base::Error firstIGDBError(std::initializer_list<base::Error> errs) {
  for (const auto& err : errs) {
    if (err) return err;
  }
  return base::Error();
}

// One paced request: the body of a 2xx answer, cut after one byte more
// than the limit (the transfer stops there). Errors: "<word> http status
// <code>" for any other status (identity kErrIGDBRefused, kErrIGDBUnauthorized for
// a 401); pacer, transport and context errors unchanged.
base::Result<std::string> igdbExchange(const base::Context& ctx, httpclient::Client& client,
                                       const httpclient::Request& req, std::string_view word) {
  std::string body;
  int refused = 0;
  auto head = enrich::PacedDo(
      ctx, client, req,
      [&](std::string_view chunk) -> base::Error {
        const auto room = static_cast<std::size_t>(kIGDBMaxBytes + 1) - body.size();
        body.append(chunk.substr(0, room));
        if (static_cast<int64_t>(body.size()) > kIGDBMaxBytes) return kErrIGDBStopReading;
        return base::Error();
      },
      [&](const httpclient::ResponseHead& h) -> base::Error {
        if (h.status >= 200 && h.status <= 299) return base::Error();
        refused = h.status;
        return kErrIGDBRefused;
      });
  if (!head) {
    if (base::Is(head.error(), kErrIGDBStopReading)) return body;
    if (refused != 0 && base::Is(head.error(), kErrIGDBRefused)) {
      return base::Error::Wrapped(refused == 401 ? kErrIGDBUnauthorized : kErrIGDBRefused,
                                  fmt::format("{} http status {}", word, refused));
    }
    return head.error();
  }
  return body;
}

// The body decoded into out; a body longer than the limit fails with
// tooLarge without being decoded.
template <typename T>
base::Error readIGDBJSON(std::string_view body, std::string_view tooLarge, T& out) {
  if (static_cast<int64_t>(body.size()) > kIGDBMaxBytes) {
    return base::Error::New(std::string(tooLarge));
  }
  return base::FromJSONInArena(body, out);
}

std::string igdbTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace igdb_detail
using namespace igdb_detail;
}  // namespace

// --- answer records ---

base::Error ReadJSON(const base::JsonValue& v, igdbTokenResponse& out) {
  return readIGDBObject(v, "token response", [&](const base::JsonObject& obj) {
    return firstIGDBError({base::ReadMember(obj, "access_token", out.accessToken),
                           base::ReadMember(obj, "expires_in", out.expiresIn)});
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbNamedItem& out) {
  return readIGDBObject(v, "named item", [&](const base::JsonObject& obj) {
    return base::ReadMember(obj, "name", out.name);
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbCover& out) {
  return readIGDBObject(v, "image", [&](const base::JsonObject& obj) {
    return base::ReadMember(obj, "image_id", out.imageId);
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbVideo& out) {
  return readIGDBObject(v, "video", [&](const base::JsonObject& obj) {
    return firstIGDBError(
        {base::ReadMember(obj, "name", out.name), base::ReadMember(obj, "video_id", out.videoId)});
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbWebsite& out) {
  return readIGDBObject(v, "website", [&](const base::JsonObject& obj) {
    return base::ReadMember(obj, "url", out.url);
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbInvolvedCompany& out) {
  return readIGDBObject(v, "involved company", [&](const base::JsonObject& obj) {
    return firstIGDBError({base::ReadMemberRecord(obj, "company", out.company),
                           base::ReadMember(obj, "developer", out.developer),
                           base::ReadMember(obj, "publisher", out.publisher)});
  });
}

base::Error ReadJSON(const base::JsonValue& v, igdbGame& out) {
  return readIGDBObject(v, "game", [&](const base::JsonObject& obj) {
    // The plain members first, then each list only while nothing failed.
    base::Error err = firstIGDBError({
        base::ReadMember(obj, "id", out.id),
        base::ReadMember(obj, "name", out.name),
        base::ReadMember(obj, "summary", out.summary),
        base::ReadMember(obj, "storyline", out.storyline),
        base::ReadMember(obj, "first_release_date", out.firstReleaseDate),
        base::ReadMember(obj, "rating", out.rating),
    });
    if (!err) err = base::ReadMemberList(obj, "genres", out.genres);
    if (!err) err = base::ReadMemberList(obj, "keywords", out.keywords);
    if (!err) err = base::ReadMemberRecord(obj, "cover", out.cover);
    if (!err) err = base::ReadMemberList(obj, "artworks", out.artworks);
    if (!err) err = base::ReadMemberList(obj, "screenshots", out.screenshots);
    if (!err) err = base::ReadMemberList(obj, "videos", out.videos);
    if (!err) err = base::ReadMemberList(obj, "websites", out.websites);
    if (!err) err = base::ReadMemberList(obj, "similar_games", out.similarGames);
    if (!err) err = base::ReadMemberList(obj, "involved_companies", out.involvedCompanies);
    return err;
  });
}

base::Error ReadJSON(const base::JsonValue& v, std::vector<igdbGame>& out) {
  const auto* list = v.if_array();
  if (!list) return base::Error::New("json: igdb games answer is not a list");
  std::vector<igdbGame> games;
  for (const auto& item : *list) {
    igdbGame game;
    if (auto err = ReadJSON(item, game)) return err;
    games.push_back(std::move(game));
  }
  out = std::move(games);
  return base::Error();
}

// --- construction and entry points ---

IGDBProvider::IGDBProvider(igdbProvider record) : p_(std::move(record)) {
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kIGDBTimeout);
  if (!p_.now) p_.now = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<const enrich::Provider> NewIGDBProvider(std::string clientID,
                                                        std::string clientSecret,
                                                        std::vector<IGDBOption> options) {
  igdbProvider record;
  record.clientID = igdbTrimmed(clientID);
  record.clientSecret = igdbTrimmed(clientSecret);
  record.httpClient = enrich::SecureHTTPClient(kIGDBTimeout);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<IGDBProvider>(std::move(record));
}

bool IGDBProvider::WantsInput(const enrich::Input& in) const {
  return in.modeId == "games" && in.entityType == "games.game" &&
         !base::TrimSpace(in.title).empty();
}

base::Result<enrich::Outcome> IGDBProvider::Enrich(const base::Context& ctx,
                                                   const enrich::Input& in) const {
  const std::string title = igdbTrimmed(in.title);
  if (!ForMode(in.modeId) || title.empty()) return enrich::NotFound();
  if (ctx.Done()) return ctx.Err();
  bool fresh = false;
  auto token = ensureToken(ctx, fresh);
  if (!token) return token.error();
  std::vector<igdbGame> games;
  base::Error err = postGames(ctx, title, *token, games);
  // A cached token the service no longer takes is replaced once; one
  // fetched for this call is only dropped, since another exchange at once
  // would fare no better.
  if (base::Is(err, kErrIGDBUnauthorized)) {
    dropToken(*token);
    if (fresh) return err;
    token = ensureToken(ctx, fresh);
    if (!token) return token.error();
    games.clear();
    err = postGames(ctx, title, *token, games);
  }
  if (err) return err;
  const igdbGame best = bestIGDBGameMatch(games, in.title, in.year);
  if (best.id == 0) return enrich::NotFound();
  return enrich::Found(gameResult(best));
}

// --- the token ---

base::Result<std::string> IGDBProvider::ensureToken(const base::Context& ctx, bool& fetched) const {
  fetched = false;
  const uint64_t seen = fetches_.load();
  // Held for the whole exchange: concurrent callers wait for this fetch
  // and then reuse its token.
  std::lock_guard lock(mu_);
  // A caller that waited past its own end goes no further.
  if (ctx.Done()) return ctx.Err();
  const auto now = p_.now();
  if (!base::TrimSpace(accessToken_).empty() && now < tokenExpiry_) return accessToken_;
  // An exchange that failed while this call waited answers it too: one
  // fetch per wave of callers, not one each, while the endpoint fails.
  if (fetches_.load() != seen && lastFetchError_) return lastFetchError_;
  auto grant = fetchToken(ctx, now);
  ++fetches_;
  if (!grant) {
    lastFetchError_ = grant.error();
    return grant.error();
  }
  lastFetchError_ = base::Error();
  accessToken_ = std::move(grant->value);
  tokenExpiry_ = grant->expiry;
  fetched = true;
  return accessToken_;
}

void IGDBProvider::dropToken(const std::string& sent) const {
  std::lock_guard lock(mu_);
  // Another call may have replaced it already.
  if (accessToken_ != sent) return;
  accessToken_.clear();
  tokenExpiry_ = {};
}

base::Result<std::string> IGDBProvider::tokenEndpoint() const {
  const std::string url = igdbTrimmed(p_.tokenURL);
  auto parsed = base::Url::ParseAbsolute(url);
  if (!parsed || parsed->Host().empty() ||
      (parsed->Scheme() != "https" && parsed->Scheme() != "http")) {
    return base::Error::New("igdb token url invalid");
  }
  return url;
}

base::Result<IGDBProvider::tokenGrant> IGDBProvider::fetchToken(
    const base::Context& ctx, std::chrono::steady_clock::time_point now) const {
  auto url = tokenEndpoint();
  if (!url) return url.error();
  httpclient::Request req;
  req.method = "POST";
  req.url = std::move(*url);
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"User-Agent", std::string(enrich::kUserAgent)}};
  // The credentials travel in the body only, never in an address that an
  // error or a log line could quote.
  req.body = enrich::formQuery({{"client_id", p_.clientID},
                                {"client_secret", p_.clientSecret},
                                {"grant_type", "client_credentials"}});
  auto body = igdbExchange(ctx, *p_.httpClient, req, "igdb token");
  if (!body) {
    const base::Error& err = body.error();
    if (base::Is(err, kErrIGDBRefused)) return err;
    if (base::Is(err, httpclient::kErrInvalidRequest)) {
      return base::Error::New("igdb token request invalid");
    }
    if (ctx.Done()) return ctx.Err();
    if (base::Is(err, enrich::kErrPaceBeyondDeadline)) return err;
    // The transport's own text is not passed on: the token exchange says
    // only that it failed.
    return base::Error::New("igdb token request failed");
  }
  igdbTokenResponse answer;
  if (auto err = readIGDBJSON(*body, "igdb token response too large", answer)) return err;
  std::string token = igdbTrimmed(answer.accessToken);
  if (token.empty()) return base::Error::New("igdb token response missing access_token");
  int64_t lifetime = answer.expiresIn > 0 ? answer.expiresIn : 0;
  if (lifetime > kIGDBTokenMarginSeconds) lifetime -= kIGDBTokenMarginSeconds;
  // Beyond any real lifetime (a century) the expiry would overflow the
  // clock; such a token is kept for the century.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  if (lifetime > kLongest) lifetime = kLongest;
  return tokenGrant{std::move(token), now + std::chrono::seconds(lifetime)};
}

// --- the games search ---

base::Error IGDBProvider::postGames(const base::Context& ctx, std::string_view title,
                                    std::string_view token, std::vector<igdbGame>& out) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(base::TrimTrailingSlashes(base::TrimSpace(p_.baseURL))) + "/games";
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "text/plain"},
                 {"Client-ID", p_.clientID},
                 {"Authorization", "Bearer " + std::string(token)},
                 {"User-Agent", std::string(enrich::kUserAgent)}};
  req.body = igdbGameQuery(title);
  auto body = igdbExchange(ctx, *p_.httpClient, req, "igdb");
  if (!body) return body.error();
  return readIGDBJSON(*body, "igdb response too large", out);
}

std::string igdbGameQuery(std::string_view title) {
  std::string escaped;
  for (char c : base::TrimSpace(title)) {
    // Doubling each backslash before quoting each double quote: a quote's
    // own backslash is not doubled.
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return "search \"" + escaped + "\"; " + std::string(kIGDBQueryClause);
}

igdbGame bestIGDBGameMatch(const std::vector<igdbGame>& candidates, std::string_view title,
                           int64_t year) {
  const std::string want = enrich::normalizeTitle(title);
  const igdbGame* best = nullptr;
  int64_t bestScore = 0;
  for (const auto& candidate : candidates) {
    if (candidate.id == 0) continue;
    int64_t score = enrich::titleScore(want, candidate.name, "");
    // A name that shares nothing with the title is no match, whatever its
    // year.
    if (score == 0) continue;
    if (year > 0) {
      const int64_t candidateYear = igdbYear(candidate.firstReleaseDate);
      if (candidateYear == year) {
        score += 100;
      } else if (candidateYear != 0) {
        score -= 20;
      }
    }
    if (!best || score > bestScore) {
      best = &candidate;
      bestScore = score;
    }
  }
  return best ? *best : igdbGame{};
}

// --- the result ---

enrich::Result IGDBProvider::gameResult(const igdbGame& game) const {
  enrich::Result r;
  r.overview = igdbTrimmed(game.summary);
  if (r.overview.empty()) r.overview = igdbTrimmed(game.storyline);
  r.genres = namesFromIGDB(game.genres);
  r.studios = studiosFromIGDBCompanies(game.involvedCompanies);
  r.people = peopleFromIGDBCompanies(game.involvedCompanies);
  r.year = igdbYear(game.firstReleaseDate);
  r.rating = game.rating > 10 ? game.rating / 10 : game.rating;

  core::ExternalID id;
  id.provider = "igdb";
  id.externalId = std::to_string(game.id);
  id.url = std::string(kIGDBSiteOrigin) + "/games/" + igdbSlug(game.name, game.id);
  r.externalIds.push_back(std::move(id));

  if (auto poster = coverArt(game.cover)) r.artworkPaths.push_back(std::move(*poster));
  for (const auto& artwork : game.artworks) {
    if (auto art = igdbImage(core::kArtworkKindBackdrop, kIGDBBackdropSize, artwork.imageId)) {
      r.artworkPaths.push_back(std::move(*art));
    }
  }
  for (const auto& shot : game.screenshots) {
    if (auto art = igdbImage(core::kArtworkKindScreenshot, kIGDBScreenshotSize, shot.imageId)) {
      r.artworkPaths.push_back(std::move(*art));
    }
  }

  if (auto keywords = namesFromIGDB(game.keywords); !keywords.empty()) {
    base::JsonArray list;
    for (auto& k : keywords) list.emplace_back(k);
    r.attrs["keywords"] = std::move(list);
  }
  if (auto videos = videosFromIGDB(game.videos); !videos.empty()) {
    r.attrs["videos"] = std::move(videos);
  }

  auto links = linksFromIGDB(game.websites);
  r.externalLinks.insert(r.externalLinks.end(), links.begin(), links.end());

  for (const auto& similar : game.similarGames) {
    if (base::TrimSpace(similar.name).empty()) continue;
    enrich::RelatedEntity rel;
    rel.name = similar.name;
    rel.entityType = "games.game";
    rel.relType = "similar";
    rel.source = "igdb";
    rel.attrs["title"] = similar.name;
    rel.attrs["year"] = igdbYear(similar.firstReleaseDate);
    if (auto poster = coverArt(similar.cover)) rel.artworkPaths.push_back(std::move(*poster));
    r.related.push_back(std::move(rel));
  }
  return r;
}

std::optional<enrich::Art> IGDBProvider::coverArt(const std::optional<igdbCover>& cover) const {
  if (!cover) return std::nullopt;
  return igdbImage(core::kArtworkKindPoster, kIGDBPosterSize, cover->imageId);
}

std::optional<enrich::Art> IGDBProvider::igdbImage(std::string_view kind, std::string_view size,
                                                   std::string_view imageId) const {
  const std::string_view id = base::TrimSpace(imageId);
  if (id.empty()) return std::nullopt;
  // The id becomes one path segment, whatever it holds.
  const std::string file = enrich::escapePathSegment(id) + ".jpg";
  const std::string_view root = base::TrimTrailingSlashes(base::TrimSpace(p_.imageBase));
  const std::string uploadRoot = std::string(kIGDBImageOrigin) + "/igdb/image/upload";
  std::string path;
  if (const auto cut = root.rfind("/t_"); cut != std::string_view::npos) {
    path = std::string(root.substr(0, cut)) + "/" + std::string(size) + "/" + file;
  } else if (root.empty() || root == uploadRoot) {
    path = uploadRoot + "/" + std::string(size) + "/" + file;
  } else {
    path = std::string(root) + "/" + file;
  }
  enrich::Art art;
  art.kind = std::string(kind);
  art.path = std::move(path);
  return art;
}

// --- list mappings ---

std::vector<std::string> namesFromIGDB(const std::vector<igdbNamedItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (std::string name = igdbTrimmed(item.name); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> studiosFromIGDBCompanies(const std::vector<igdbInvolvedCompany>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (item.developer || item.publisher) enrich::appendUniqueString(out, item.company.name);
  }
  return out;
}

std::vector<enrich::Credit> peopleFromIGDBCompanies(const std::vector<igdbInvolvedCompany>& items) {
  std::vector<enrich::Credit> out;
  auto add = [&out](const std::string& name, std::string_view role) {
    enrich::Credit credit{.name = name, .role = std::string(role)};
    for (const auto& have : out) {
      if (have == credit) return;
    }
    out.push_back(std::move(credit));
  };
  for (const auto& item : items) {
    const std::string name = igdbTrimmed(item.company.name);
    if (name.empty()) continue;
    if (item.developer) add(name, "developer");
    if (item.publisher) add(name, "publisher");
  }
  return out;
}

base::JsonArray videosFromIGDB(const std::vector<igdbVideo>& videos) {
  base::JsonArray out;
  for (const auto& video : videos) {
    if (base::TrimSpace(video.videoId).empty()) continue;
    const std::string url =
        std::string(kIGDBYouTubeOrigin) + "/watch?" + enrich::formQuery({{"v", video.videoId}});
    out.push_back(base::JsonObject{{"name", video.name}, {"url", url}});
  }
  return out;
}

std::vector<enrich::ExternalLink> linksFromIGDB(const std::vector<igdbWebsite>& websites) {
  std::vector<enrich::ExternalLink> out;
  for (const auto& site : websites) {
    // Only web addresses are offered as links: anything else (a script
    // address, say) is not something to show the owner.
    if (!enrich::isWebURL(base::TrimSpace(site.url))) continue;
    const std::string provider = enrich::providerFromURL(site.url);
    out.push_back(enrich::ExternalLink{.label = provider, .url = site.url, .provider = provider});
  }
  return out;
}

int64_t igdbYear(int64_t unixSeconds) {
  return unixSeconds <= 0 ? 0 : base::Time::FromUnix(unixSeconds).ToCivil().year;
}

std::string igdbSlug(std::string_view name, int64_t id) {
  std::string slug = enrich::normalizeTitle(name);
  if (slug.empty()) return std::to_string(id);
  for (char& c : slug) {
    if (c == ' ') c = '-';
  }
  return slug;
}

}  // namespace orvane::mediaproviders
