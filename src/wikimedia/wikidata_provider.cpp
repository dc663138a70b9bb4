// The Wikidata provider; see wikidata_provider.h.
#include "wikimedia/wikidata_provider.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "enrich/provider_helpers.h"
#include "enrich/secure_client.h"
#include "wikimedia/commons.h"

namespace orvane::wikimedia {

const std::vector<std::string_view> kWikidataFilmClasses = {
    "Q11424", "Q24869", "Q202866", "Q506240",  "Q24862",
    "Q229390", "Q93204", "Q226730", "Q18011172", "Q1259759"};
const std::vector<std::string_view> kWikidataTVClasses = {
    "Q5398426", "Q1259759", "Q581714", "Q63952888", "Q220898", "Q117467246", "Q1002697"};

namespace {

// Per entity, at most this many images and Commons categories are used.
constexpr std::size_t kMaxImages = 8;

bool inSet(const std::vector<std::string_view>& set, std::string_view id) {
  return std::find(set.begin(), set.end(), id) != set.end();
}

core::ExternalID externalID(std::string provider, std::string id, std::string url) {
  core::ExternalID e;
  e.provider = std::move(provider);
  e.externalId = std::move(id);
  e.url = std::move(url);
  return e;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    auto a = static_cast<unsigned char>(tail[i]);
    auto b = static_cast<unsigned char>(suffix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// The search answer: the identifiers of "search"; no list is no hits.
struct searchAnswer {
  std::vector<std::string> ids;
};

base::Error ReadJSON(const base::JsonValue& v, searchAnswer& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error();
  auto it = obj->find("search");
  if (it == obj->end() || !it->value().is_array()) return base::Error();
  for (const auto& hit : it->value().get_array()) {
    const auto* h = hit.if_object();
    if (!h) continue;
    std::string id;
    if (auto err = base::ReadMember(*h, "id", id)) return err;
    id = std::string(base::TrimSpace(id));
    if (isWikidataItemID(id)) out.ids.push_back(std::move(id));
  }
  return base::Error();
}

}  // namespace

WikidataProvider::WikidataProvider(wikidataProvider record) : p_(std::move(record)) {}

std::shared_ptr<const enrich::Provider> NewWikidataProvider(
    const std::vector<WikidataOption>& options) {
  wikidataProvider p;
  p.httpClient = enrich::SecureHTTPClient(kWikidataTimeout);
  for (const auto& option : options) {
    if (option) option(p);
  }
  return std::make_shared<WikidataProvider>(std::move(p));
}

bool WikidataProvider::ForMode(std::string_view mode) const {
  return mode == "movies" || mode == "tv" || mode == "music";
}

bool WikidataProvider::WantsInput(const enrich::Input& in) const {
  if (in.entityType == "movies.movie" || in.entityType == "tv.show") return true;
  if (in.entityType == "music.artist" || in.entityType == "music.composer") {
    return !enrich::externalIDValue(in.externalIds, "wikidata").empty();
  }
  return false;
}

base::Result<std::string> WikidataProvider::getJSON(const base::Context& ctx,
                                                    const QueryValues& query) const {
  return fetchWikiBody(ctx, p_.httpClient.get(), p_.apiURL + "?" + enrich::formQuery(query),
                       p_.userAgent, "wikidata", kWikidataMaxBytes);
}

base::Result<std::vector<std::string>> WikidataProvider::search(const base::Context& ctx,
                                                                std::string_view title) const {
  auto body = getJSON(ctx, {{"action", "wbsearchentities"},
                            {"search", std::string(title)},
                            {"language", "en"},
                            {"uselang", "en"},
                            {"type", "item"},
                            {"limit", "7"},
                            {"format", "json"}});
  if (!body) return body.error();
  searchAnswer answer;
  if (auto err = base::FromJSON(*body, answer)) return err;
  return std::move(answer.ids);
}

base::Result<std::map<std::string, wikidataEntity>> WikidataProvider::entities(
    const base::Context& ctx, const std::vector<std::string>& ids, std::string_view props) const {
  if (ids.empty()) return std::map<std::string, wikidataEntity>{};
  std::string joined;
  for (std::size_t i = 0; i < ids.size() && i < 50; ++i) {
    if (i > 0) joined.push_back('|');
    joined += ids[i];
  }
  auto body = getJSON(ctx, {{"action", "wbgetentities"},
                            {"ids", joined},
                            {"props", std::string(props)},
                            {"languages", "en"},
                            {"format", "json"}});
  if (!body) return body.error();
  wikidataEntityData doc;
  if (auto err = base::FromJSON(*body, doc)) return err;
  return std::move(doc.entities);
}

bool wikidataYearMatches(const wikidataEntity& entity, int64_t year) {
  for (const char* property : {"P577", "P571"}) {
    std::string t = firstWikidataTime(entity.claimsOf(property));
    if (t.size() <= 3) continue;
    int64_t y = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + 4, y);
    if (ec != std::errc() || ptr != t.data() + 4) continue;
    if (y >= year - 1 && y <= year + 1) return true;
  }
  return false;
}

std::string cleanWikidataGenre(std::string_view label) {
  static constexpr std::array<std::string_view, 7> kEndings = {
      " film",   " films",           " television series", " television program",
      " television programme", " genre", " movie"};
  auto s = base::TrimSpace(label);
  for (auto ending : kEndings) {
    if (endsWithFold(s, ending)) {
      s.remove_suffix(ending.size());
      break;
    }
  }
  return std::string(base::TrimSpace(s));
}

base::Result<enrich::Outcome> WikidataProvider::Enrich(const base::Context& ctx,
                                                       const enrich::Input& in) const {
  bool tv = in.entityType == "tv.show";
  if (!tv && in.entityType != "movies.movie") return enrich::NotFound();
  std::string title = enrich::stringAttr(in.attrs, "title");
  if (title.empty()) title = std::string(base::TrimSpace(in.title));
  if (title.empty()) return enrich::NotFound();
  int64_t year = in.year;
  if (year == 0) {
    if (auto it = in.attrs.find("year"); it != in.attrs.end()) {
      double y = enrich::floatFromAny(it->value());
      if (std::isfinite(y) && std::fabs(y) < 1e9) year = static_cast<int64_t>(y);
    }
  }

  auto hits = search(ctx, title);
  if (!hits) return hits.error();
  if (hits->empty()) return enrich::NotFound();
  auto items = entities(ctx, *hits, "claims|labels");
  if (!items) return items.error();

  const auto& classes = tv ? kWikidataTVClasses : kWikidataFilmClasses;
  const wikidataEntity* chosen = nullptr;
  std::string chosenID;
  for (const auto& id : *hits) {
    auto it = items->find(id);
    if (it == items->end()) continue;
    bool ofClass = false;
    for (const auto& c : wikidataEntityIDClaims(it->second.claimsOf("P31"))) {
      ofClass = ofClass || inSet(classes, c);
    }
    if (!ofClass) continue;
    if (year > 0 && !wikidataYearMatches(it->second, year)) continue;
    chosen = &it->second;
    chosenID = id;
    break;
  }
  if (!chosen) return enrich::NotFound();

  auto genreIDs = wikidataEntityIDClaims(chosen->claimsOf("P136"));
  auto imdbValues = wikidataStringClaims(chosen->claimsOf("P345"));
  std::string imdb = imdbValues.empty() ? "" : imdbTitleID(imdbValues.front());

  enrich::Result r;
  if (!genreIDs.empty()) {
    if (auto labels = entities(ctx, genreIDs, "labels")) {
      for (const auto& id : genreIDs) {
        auto it = labels->find(id);
        if (it == labels->end()) continue;
        auto label = wikidataEnglishValue(it->second.labels);
        if (!label.empty()) r.genres.push_back(cleanWikidataGenre(label));
      }
    }
  }
  r.externalIds.push_back(wikidataExternalID(chosenID));
  if (!imdb.empty()) {
    r.externalIds.push_back(
        externalID("imdb", imdb, std::string(kIMDbOrigin) + "/title/" + imdb + "/"));
  }
  if (r.genres.empty() && imdb.empty()) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

base::Result<enrich::Outcome> WikidataProvider::EnrichExact(const base::Context& ctx,
                                                            const enrich::Input& in) const {
  if (in.modeId != "movies" && in.modeId != "tv" && in.modeId != "music") {
    return enrich::NotFound();
  }
  if (in.entityType != "music.artist" && in.entityType != "music.composer") {
    return enrich::NotFound();
  }
  std::string id = enrich::externalIDValue(in.externalIds, "wikidata");
  if (id.empty()) return enrich::NotFound();
  auto items = entities(ctx, {id}, "claims|labels|descriptions");
  if (!items) return items.error();
  auto it = items->find(id);
  if (it == items->end() || it->second.claims.empty()) return enrich::NotFound();
  const auto& entity = it->second;

  enrich::Result r;
  r.externalIds.push_back(wikidataExternalID(id));
  auto images = wikidataStringClaims(entity.claimsOf("P18"));
  if (images.size() > kMaxImages) images.resize(kMaxImages);
  for (const auto& file : images) {
    std::string url = commonsImageURL(file);
    if (url.empty()) continue;
    enrich::Art art;
    art.kind = std::string(core::kArtworkKindPhoto);
    art.path = std::move(url);
    art.sourceLabel = std::string(kCommonsSourceLabel);
    r.artworkPaths.push_back(std::move(art));
  }
  for (const auto& value : wikidataStringClaims(entity.claimsOf("P434"))) {
    std::string mbid = musicBrainzID(value);
    if (mbid.empty()) continue;
    r.externalIds.push_back(
        externalID("musicbrainz", mbid, std::string(kMusicBrainzOrigin) + "/artist/" + mbid));
  }
  for (const auto& site : wikidataStringClaims(entity.claimsOf("P856"))) {
    enrich::appendExternalURL(r.externalLinks, "Official site", site, "official");
  }
  return enrich::Found(std::move(r));
}

}  // namespace orvane::wikimedia
