// The podcast directory provider; see podcast_directory_provider.h.
#include "mediaproviders/podcast_directory_provider.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "enrich/pacing.h"
#include "enrich/provider_helpers.h"
#include "enrich/text_values.h"

namespace orvane::mediaproviders {

namespace {
namespace podcastdir_detail {

constexpr std::string_view kSourceLabel = "Apple Podcasts";
// The least score of a show that is taken.
constexpr int kMinScore = 20;

// One show of the search. Absent or null members read as empty or 0.
struct podcastDirectoryItem {
  int64_t collectionId = 0;
  std::string collectionName{};
  std::string artistName{};
  std::string feedUrl{};
  std::string collectionViewUrl{};
  std::string artworkUrl100{};
  std::string artworkUrl600{};
  std::vector<std::string> genres{};
  std::string primaryGenreName{};
  int64_t trackCount = 0;
  std::string releaseDate{};
};

struct podcastDirectorySearch {
  std::vector<podcastDirectoryItem> results{};
};

base::Error ReadJSON(const base::JsonValue& v, podcastDirectoryItem& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: podcast directory result is not an object");
  const std::pair<std::string_view, std::string*> texts[] = {
      {"collectionName", &out.collectionName},
      {"artistName", &out.artistName},
      {"feedUrl", &out.feedUrl},
      {"collectionViewUrl", &out.collectionViewUrl},
      {"artworkUrl100", &out.artworkUrl100},
      {"artworkUrl600", &out.artworkUrl600},
      {"primaryGenreName", &out.primaryGenreName},
      {"releaseDate", &out.releaseDate},
  };
  for (const auto& [key, field] : texts) {
    if (auto err = base::ReadMember(*obj, key, *field)) return err;
  }
  if (auto err = base::ReadMember(*obj, "genres", out.genres)) return err;
  if (auto err = base::ReadMember(*obj, "collectionId", out.collectionId)) return err;
  return base::ReadMember(*obj, "trackCount", out.trackCount);
}

base::Error ReadJSON(const base::JsonValue& v, podcastDirectorySearch& out) {
  const auto* obj = v.if_object();
  if (!obj) return base::Error::New("json: podcast directory answer is not an object");
  return base::ReadMemberList(*obj, "results", out.results);
}

// The show of the highest titleScore of its name; the earlier of equal
// scores, and any show after one without a collection identifier. An empty
// show when the best scores less than 20.
podcastDirectoryItem bestPodcastDirectoryMatch(const std::vector<podcastDirectoryItem>& items,
                                               std::string_view title) {
  const std::string titleKey = enrich::normalizeTitle(title);
  const podcastDirectoryItem* best = nullptr;
  int bestScore = 0;
  for (const auto& item : items) {
    const int score = enrich::titleScore(titleKey, item.collectionName, "");
    if (!best || best->collectionId == 0 || score > bestScore) {
      best = &item;
      bestScore = score;
    }
  }
  if (!best || bestScore < kMinScore) return podcastDirectoryItem{};
  return *best;
}

enrich::RelatedEntity artistEntity(const std::string& name, std::string entityType,
                                   std::string relType, std::string role, bool reverse) {
  enrich::RelatedEntity related;
  related.name = name;
  related.entityType = std::move(entityType);
  related.relType = std::move(relType);
  related.role = std::move(role);
  related.source = "podcastdirectory";
  related.reverse = reverse;
  related.attrs["name"] = name;
  return related;
}

enrich::Result podcastDirectoryResult(const podcastDirectoryItem& item) {
  enrich::Result r;
  std::vector<std::string> genres = {item.primaryGenreName};
  genres.insert(genres.end(), item.genres.begin(), item.genres.end());
  r.genres = enrich::cleanStrings(genres);

  if (!item.artistName.empty()) {
    r.people.push_back({item.artistName, "host", "", std::string(kSourceLabel)});
    r.related.push_back(
        artistEntity(item.artistName, "podcasts.host", "podcasts.hosts", "host", true));
    r.related.push_back(
        artistEntity(item.artistName, "podcasts.network", "podcasts.in_network", "network", false));
  }

  // Addresses of the answer are kept only as web addresses.
  const bool feed = !item.feedUrl.empty() && enrich::isWebURL(item.feedUrl);
  const bool view = !item.collectionViewUrl.empty() && enrich::isWebURL(item.collectionViewUrl);
  if (feed) r.attrs["feedUrl"] = item.feedUrl;
  if (item.trackCount > 0) r.attrs["episodeCount"] = item.trackCount;
  if (!item.releaseDate.empty()) r.attrs["latestReleaseDate"] = item.releaseDate;

  if (feed) r.externalLinks.push_back({"Podcast feed", item.feedUrl, "feed"});
  if (view) r.externalLinks.push_back({"Apple Podcasts", item.collectionViewUrl, "applepodcasts"});

  for (std::string_view candidate : {item.artworkUrl600, item.artworkUrl100}) {
    const auto path = base::TrimSpace(candidate);
    if (!enrich::isWebURL(path)) continue;
    enrich::Art art;
    art.kind = std::string(core::kArtworkKindCover);
    art.path = std::string(path);
    art.caption = item.collectionName;
    art.sourceLabel = std::string(kSourceLabel);
    r.artworkPaths.push_back(std::move(art));
    break;
  }

  if (item.collectionId > 0) {
    core::ExternalID id;
    id.provider = "applepodcasts";
    id.externalId = std::to_string(item.collectionId);
    if (view) id.url = item.collectionViewUrl;
    r.externalIds.push_back(std::move(id));
  }
  return r;
}

// One GET of the origin and pathAndQuery, its answer decoded into out. A
// 404 is an error like any other refused status.
template <typename T>
base::Error getJSON(const base::Context& ctx, const podcastDirectoryProvider& p,
                    std::string_view pathAndQuery, T& out) {
  httpclient::Request req;
  req.url = std::string(base::TrimTrailingSlashes(p.baseURL)) + std::string(pathAndQuery);
  req.headers = {{"Accept", "application/json"}, {"User-Agent", p.userAgent}};
  auto body =
      enrich::PacedBody(ctx, *p.httpClient, req, "podcast directory", kPodcastDirectoryMaxBytes);
  if (!body) return body.error();
  if (!*body) return base::Error::New("podcast directory http status 404");
  return base::FromJSON(**body, out);
}

}  // namespace podcastdir_detail
using namespace podcastdir_detail;
}  // namespace

PodcastDirectoryProvider::PodcastDirectoryProvider(podcastDirectoryProvider record)
    : p_(std::move(record)) {
  if (!p_.httpClient) p_.httpClient = enrich::SecureHTTPClient(kPodcastDirectoryTimeout);
}

bool PodcastDirectoryProvider::WantsInput(const enrich::Input& in) const {
  return in.modeId == "podcasts" && in.entityType == "podcasts.podcast" &&
         !base::TrimSpace(in.title).empty();
}

base::Result<enrich::Outcome> PodcastDirectoryProvider::Enrich(const base::Context& ctx,
                                                               const enrich::Input& in) const {
  if (!WantsInput(in)) return enrich::NotFound();
  const std::string query = enrich::formQuery({{"entity", "podcast"},
                                               {"limit", "8"},
                                               {"media", "podcast"},
                                               {"term", std::string(base::TrimSpace(in.title))}});
  podcastDirectorySearch search;
  if (auto err = getJSON(ctx, p_, "/search?" + query, search)) return err;
  const podcastDirectoryItem item = bestPodcastDirectoryMatch(search.results, in.title);
  if (item.collectionId == 0) return enrich::NotFound();
  enrich::Result r = podcastDirectoryResult(item);
  if (!enrich::resultHasAnything(r)) return enrich::NotFound();
  return enrich::Found(std::move(r));
}

std::shared_ptr<const enrich::Provider> NewPodcastDirectoryProvider(
    std::vector<PodcastDirectoryOption> options) {
  podcastDirectoryProvider record;
  record.httpClient = enrich::SecureHTTPClient(kPodcastDirectoryTimeout);
  record.baseURL = std::string(kPodcastDirectoryOrigin);
  record.userAgent = std::string(enrich::kUserAgent);
  for (const auto& option : options) {
    if (option) option(record);
  }
  return std::make_shared<PodcastDirectoryProvider>(std::move(record));
}

}  // namespace orvane::mediaproviders
