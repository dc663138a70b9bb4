// The living home's seeds, ranking and card table.
#include "server/home/living_cards.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "server/home/living_genres.h"

namespace orvane::server::home {
namespace {

// A visit identifier longer than this enters the seed cut to it.
constexpr size_t kSessionSeedBytes = 128;
constexpr size_t kRankedItems = 12;

// Elapsed days from `from` to now as a fraction, 0 when negative.
double daysSince(base::Time from, base::Time now) {
  // The floor matters to the divisions by age: a creation date 18 days ahead would otherwise make
  // age / 18 + 1 zero.
  return std::max(livingHours(now.Sub(from)) / 24, 0.0);
}

// A ranked candidate. It points into the pool given to livingRank, so that pool must stay
// unchanged until the items are built; last is carried along for the subtitle.
struct Scored {
  const core::Entity* entity;
  double score;
  base::Time last;
};

// The score of one candidate before its jitter, or nullopt when it takes
// no part in the ranking.
std::optional<double> baseScore(LivingRanking kind, const core::Entity& e, const LivingStat& st,
                                bool favorite, base::Time now) {
  const double age = daysSince(e.createdAt, now);
  // No play date counts as 10000 days idle, which passes the 30-day gate of kRediscover and
  // reaches its cap of 7.
  const double sinceLast = st.last.IsZero() ? 10000.0 : daysSince(st.last, now);
  const double rating = livingNumber(e, "rating");
  const bool neverPlayed = st.plays == 0;
  switch (kind) {
    case LivingRanking::kAdded: {
      // Falls with age but never to zero: 10 when new, 5 after 18 days, 2.5 after 54.
      double s = 10 / (age / 18 + 1);
      if (neverPlayed) s += 1.5;
      return s;
    }
    case LivingRanking::kTop:
      if (st.plays <= 0) return std::nullopt;
      // Logarithms keep heavy listening from drowning the rest: 3600 seconds over 10 plays give 2
      // ln 61 + ln 11, about 10.6, and ten times the time adds only about 4.6.
      return 2 * std::log(1 + st.seconds / 60) + std::log(1 + static_cast<double>(st.plays));
    case LivingRanking::kRediscover: {
      if (sinceLast < 30) return std::nullopt;
      // The idle time stops counting at 490 days (490 / 70 = 7), so favourites, rating and the
      // jitter decide among long-unplayed entities.
      double s = std::min(sinceLast / 70, 7.0);
      if (favorite) s += 6;
      s += 4 * rating;
      if (neverPlayed) s += 2;
      return s;
    }
    case LivingRanking::kRotated: {
      // Halves after 45 days. An unplayed title of that age scores 4.5 + 5 = 9.5, ahead of a
      // played one added today at 9, before rating and jitter.
      double s = 9 / (age / 45 + 1);
      if (neverPlayed) s += 5;
      s += 3 * rating;
      return s;
    }
    case LivingRanking::kTopRated: {
      if (rating <= 0) return std::nullopt;
      // The jitter stays below 3.2, so between titles alike in having been played or not, a rating
      // lead of 0.64 or more holds.
      double s = 5 * rating;
      if (neverPlayed) s += 1;
      return s;
    }
    case LivingRanking::kReleased: {
      const double year = livingNumber(e, "year");
      if (year < 1800) return std::nullopt;
      // Each year is worth 1.5 against a jitter below 3.2, so films two years apart (3.0) can
      // still swap places, while three years (4.5) can't.
      return (year - 1900) * 1.5;
    }
  }
  return std::nullopt;
}

// One row of the card table. A ranked row names its pool; a genre row
// names none.
struct CardDef {
  // Cards over the same pool differ in this suffix, which gives each its own jitter for the same
  // entity.
  std::string_view key;  // the card seed's suffix; empty for a genre card
  std::string_view modeId;
  std::string_view section;
  std::string_view title;
  std::string_view subtitle;
  std::string_view pool;  // entity type; empty for a genre card
  // Read only for ranked rows; the value in a genre row has no effect.
  LivingRanking ranking;
  int64_t priority;
};

// The row order is the order of the cards livingHomeCards returns. A ranked row's pool must match
// a key of LivingData::pools, or its card never appears.
constexpr CardDef kCards[] = {
    {"music-added", "music", "Fresh in Your Library", "Fresh in Your Library",
     "New arrivals, reshuffled for this visit", "music.album", LivingRanking::kAdded, 0},
    {"music-artists", "music", "Top Artists", "Top Artists",
     "Your listening time, with the order loosened up", "music.artist", LivingRanking::kTop, 0},
    {"music-rediscover", "music", "Rediscover", "Rediscover",
     "Loved, highly rated, or waiting for another spin", "music.album", LivingRanking::kRediscover,
     0},
    {"", "music", "Genres for You", "Genres for You",
     "Library genres, changing with your listening", "", LivingRanking::kAdded, 36},
    {"movies-added", "movies", "Recently Added Movies", "Recently Added Movies",
     "The newest additions to your collection", "movies.movie", LivingRanking::kAdded, 0},
    {"movies-released", "movies", "New Releases", "New Releases", "Recent films, newest first",
     "movies.movie", LivingRanking::kReleased, 0},
    {"movie-night", "movies", "Movie Night", "Movie Night",
     "Recently added, rotated with unwatched picks", "movies.movie", LivingRanking::kRotated, 0},
    {"movies-top", "movies", "Top Rated Movies", "Top Rated Movies",
     "The best-reviewed films you own", "movies.movie", LivingRanking::kTopRated, 0},
    {"", "movies", "Movie Genres", "Movie Genre Spotlights",
     "A different corner of your collection", "", LivingRanking::kAdded, 55},
    {"tv-added", "tv", "Recently Added Shows", "Recently Added Shows",
     "The newest series in your library", "tv.show", LivingRanking::kAdded, 0},
    {"tv-next", "tv", "What to Watch Next", "What to Watch Next",
     "Recent shows mixed with unwatched picks", "tv.show", LivingRanking::kRotated, 0},
    {"tv-top", "tv", "Top Rated Shows", "Top Rated Shows", "The best-reviewed series you own",
     "tv.show", LivingRanking::kTopRated, 0},
    {"tv-forgotten", "tv", "Shows to Revisit", "Shows to Revisit",
     "Series that have been off your screen", "tv.show", LivingRanking::kRediscover, 0},
    {"", "tv", "TV Genres", "TV Genre Spotlights", "A rotating lane through your shows", "",
     LivingRanking::kAdded, 65},
};

constexpr size_t kMusicGenreItems = 10;
constexpr size_t kVideoGenreItems = 8;

}  // namespace

// The size bounds each of the three ordered lists livingPool merges, not the pool: movies can
// reach 3 * 180 = 540 entities. An unlisted type gets 0.
int64_t livingPoolSize(std::string_view entityType) {
  if (entityType == "music.album") return 160;
  if (entityType == "music.artist") return 120;
  if (entityType == "movies.movie") return 180;
  if (entityType == "tv.show") return 140;
  return 0;
}

// Also true when there are no pools at all; the genre lanes aren't considered.
bool LivingData::poolsEmpty() const {
  return std::all_of(pools.begin(), pools.end(), [](const auto& p) { return p.second.empty(); });
}

uint64_t livingHash(std::initializer_list<std::string_view> texts) {
  base::Sha256Hasher h;
  return livingHash(h, texts);
}

uint64_t livingHash(base::Sha256Hasher& h, std::initializer_list<std::string_view> texts) {
  bool first = true;
  for (std::string_view t : texts) {
    // The zero byte keeps the text boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
    // otherwise give the same value.
    if (!first) h.Update(std::string_view("\0", 1));
    first = false;
    h.Update(t);
  }
  const base::Sha256Digest d = h.Finish();  // also readies h for the next
  uint64_t v = 0;
  // Takes the first eight digest bytes, most significant first, so the value doesn't depend on the
  // machine's byte order.
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

// Without a session the seed changes only with the UTC date and the profile, so the order holds
// for the day; a session value gives its visit an order of its own. An empty profile and "default"
// share a seed.
std::string livingVisitSeed(base::Time now, std::string_view session, std::string_view profile) {
  const base::Time::Civil c = now.UTC().ToCivil();
  std::string_view visit = base::TrimSpace(session);
  // Only a bounded prefix enters the seed, so that a long query value
  // costs nothing more to hash on every card and item.
  visit = visit.substr(0, std::min(visit.size(), kSessionSeedBytes));
  std::string seed = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  seed += '\0';
  seed += visit;
  seed += '\0';
  seed += profile.empty() ? std::string_view("default") : profile;
  if (visit.empty()) seed += "daily";
  return seed;
}

// Adds to each base score a jitter drawn from the card seed and the entity id, so the same seed,
// data and time give the same order. Candidates without a score are left out, and the result may
// be shorter than limit.
std::vector<core::CardItem> livingRank(const std::vector<core::Entity>& pool,
                                       const std::unordered_map<std::string, LivingStat>& stats,
                                       const std::set<std::string>& favorite,
                                       std::string_view cardSeed, LivingRanking kind, size_t limit,
                                       base::Time now) {
  // Static so that the reference below has something lasting to bind to when an entity has no
  // figures.
  static const LivingStat kNoStat{};
  base::Sha256Hasher hasher;
  std::vector<Scored> scored;
  scored.reserve(pool.size());
  for (const core::Entity& e : pool) {
    auto it = stats.find(e.id);
    const LivingStat& st = it == stats.end() ? kNoStat : it->second;
    const std::optional<double> s = baseScore(kind, e, st, favorite.contains(e.id), now);
    if (!s) continue;
    // The remainder becomes a fraction below 1, scaled to 0 up to but not including 3.2: a
    // remainder of 250000 adds 0.8.
    const double jitter =
        static_cast<double>(livingHash(hasher, {cardSeed, e.id}) % 1000000) / 1000000 * 3.2;
    scored.push_back({&e, *s + jitter, st.last});
  }
  // Score, then id: a total order, so the first limit of a partial sort
  // are those of a full one.
  const std::size_t kept = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored.end(), [](const Scored& a, const Scored& b) {
                      if (a.score != b.score) return a.score > b.score;
                      return a.entity->id < b.entity->id;
                    });
  // Beyond kept the partial sort leaves no defined order, so the tail must go.
  scored.resize(kept);
  std::vector<core::CardItem> items;
  items.reserve(scored.size());
  for (const Scored& s : scored) {
    core::CardItem item;
    item.entityId = s.entity->id;
    item.entityType = s.entity->type;
    item.title = livingEntityTitle(*s.entity);
    item.subtitle = livingSubtitle(s.last, kind, now, *s.entity);
    item.route = "#/entity/" + s.entity->id;
    items.push_back(std::move(item));
  }
  return items;
}

// Walks the card table once: ranked rows go through livingRank, genre rows through the genre
// pickers, all from one visit seed. It only reads the record, so one record can serve many visits.
std::vector<core::HomeCard> livingHomeCards(const LivingData& data, std::string_view profile,
                                            std::string_view session, base::Time now) {
  static const std::vector<core::Entity> kNoPool;
  static const std::vector<LivingVideoGenre> kNoGenres;
  const std::string visitSeed = livingVisitSeed(now, session, profile);
  std::vector<core::HomeCard> cards;
  for (const CardDef& def : kCards) {
    std::vector<core::CardItem> items;
    if (!def.pool.empty()) {
      auto it = data.pools.find(def.pool);
      const std::vector<core::Entity>& pool = it == data.pools.end() ? kNoPool : it->second;
      items = livingRank(pool, data.stats, data.favorite, visitSeed + std::string(def.key),
                         def.ranking, kRankedItems, now);
    } else if (def.modeId == "music") {
      items = pickGenreCards(data.genres, visitSeed, kMusicGenreItems);
    } else {
      auto it = data.videoGenres.find(def.modeId);
      const std::vector<LivingVideoGenre>& genres =
          it == data.videoGenres.end() ? kNoGenres : it->second;
      items = pickVideoGenreCards(genres, def.modeId, visitSeed, kVideoGenreItems);
    }
    // A missing pool or genre list ends here too, as it is ranked as an empty one.
    if (items.empty()) continue;
    // Whether each picture exists: a music genre's was chosen among those
    // that do; the others' entities were checked when the record was built.
    if (data.artworkKnown || (def.pool.empty() && def.modeId == "music")) {
      for (core::CardItem& item : items) {
        // A music genre's chosen picture is taken as present without a lookup. Ranked items have
        // no artworkEntityId from livingRank and are looked up by their own id; a video genre
        // without a picture gets false.
        item.hasArt =
            !item.artworkEntityId.empty()
                ? (def.modeId == "music" || data.withArtwork.contains(item.artworkEntityId))
                : (!def.pool.empty() && data.withArtwork.contains(item.entityId));
      }
    }
    core::HomeCard card;
    card.modeId = def.modeId;
    card.section = def.section;
    card.title = def.title;
    card.subtitle = def.subtitle;
    card.items = std::move(items);
    card.priority = def.priority;
    cards.push_back(std::move(card));
  }
  return cards;
}

// Gathers the ids of pool entities, genres and the genres' pictures. Nothing removes duplicates: a
// title that is in a pool and also pictures a genre is listed twice.
std::vector<std::string> livingCandidateIds(const LivingData& data) {
  std::vector<std::string> ids;
  for (const auto& [type, pool] : data.pools) {
    for (const auto& e : pool) ids.push_back(e.id);
  }
  for (const auto& c : data.genres.candidates) {
    ids.push_back(c.id);
    if (!c.artworkEntityId.empty()) ids.push_back(c.artworkEntityId);
  }
  for (const auto& [mode, genres] : data.videoGenres) {
    for (const auto& g : genres) {
      ids.push_back(g.id);
      if (!g.art.empty()) ids.push_back(g.art);
    }
  }
  return ids;
}

}  // namespace orvane::server::home
