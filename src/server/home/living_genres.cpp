// The living home's genre candidates, their artwork and the per-visit
// genre picks.
#include "server/home/living_genres.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/home/living_cards.h"

namespace orvane::server::home {
namespace {

// Sub-genres with this many direct albums or fewer (and at least two) are
// the ones offered first; fewer than this many of them let the roots and
// the very large sub-genres in.
constexpr int64_t kPrimaryMaxAlbums = 400;
constexpr int64_t kPrimaryMinAlbums = 2;
constexpr size_t kPrimaryEnough = 10;

// The candidate's own artist, else its root's best artist, when that one
// has artwork; else empty.
std::string picturedArtist(const LivingGenreCandidate& c, const LivingGenreData& data,
                           const std::set<std::string>& withArtwork) {
  // A candidate's artist may already have been filled in from its root's best artist. The second
  // lookup then tests the same id again and the result is empty.
  if (!c.artist.empty() && withArtwork.contains(c.artist)) return c.artist;
  if (auto it = data.bestArt.find(c.top);
      it != data.bestArt.end() && withArtwork.contains(it->second)) {
    return it->second;
  }
  return {};
}

}  // namespace

// Follows parent links until an id has no entry, has an empty parent or was already visited. A
// parent that has no row of its own is thus returned as the root. The visited set ends cycles:
// with a -> b and b -> a, starting at a goes a, b, a and returns a, while starting at b returns b.
std::string livingGenreRoot(const std::map<std::string, std::string, std::less<>>& parents,
                            std::string_view id) {
  std::set<std::string, std::less<>> seen;
  std::string cur(id);
  for (;;) {
    auto it = parents.find(cur);
    if (it == parents.end() || it->second.empty() || seen.contains(cur)) return cur;
    seen.insert(cur);
    cur = it->second;
  }
}

// Works in passes because a row needs figures from its whole tree: first every root, then album
// totals and best artists per root, then affinities, and only then the candidates.
LivingGenreData musicGenreCandidates(const std::vector<graph::MusicGenreCardRow>& rows,
                                     const std::map<std::string, double>& genreAmounts) {
  std::map<std::string, std::string, std::less<>> parents;
  for (const auto& r : rows) parents.insert_or_assign(r.id, r.parentId);
  std::vector<std::string> roots;
  roots.reserve(rows.size());
  for (const auto& r : rows) roots.push_back(livingGenreRoot(parents, r.id));

  LivingGenreData out;
  std::map<std::string, int64_t> total;
  std::map<std::string, int64_t> bestCount;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    total[roots[i]] += r.directAlbums;
    if (r.artistId.empty()) continue;
    int64_t& best = bestCount[roots[i]];
    // A new root starts at 0 and the comparison includes equality, so an artist on a row without
    // albums still counts, and the later of two equal rows wins.
    if (r.directAlbums >= best) {
      best = r.directAlbums;
      out.bestArt[roots[i]] = r.artistId;
    }
  }

  std::map<std::string, double> affinity;
  for (const auto& [genre, amount] : genreAmounts) {
    affinity[genre] += amount;
    const std::string root = livingGenreRoot(parents, genre);
    // Listening counts for the genre and its root, not for levels in between. With 3 for a
    // sub-genre and 2 for its root, the root ends at 5. The test keeps a root's own amount from
    // being added twice.
    if (root != genre) affinity[root] += amount;
  }

  std::vector<LivingGenreCandidate> primary, secondary;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    LivingGenreCandidate c;
    c.id = r.id;
    c.name = r.name;
    c.top = roots[i];
    c.artist = r.artistId;
    if (c.artist.empty()) {
      auto it = out.bestArt.find(c.top);
      if (it != out.bestArt.end()) c.artist = it->second;
    }
    c.count = r.directAlbums;
    auto a = affinity.find(c.id);
    if (a != affinity.end()) c.affinity = a->second;
    // Sub-genres with 2 to 400 direct albums go to primary and larger ones to secondary; those
    // with 0 or 1 are dropped. A root shows the sum over its tree instead of its direct count, and
    // is dropped when that sum is 0.
    if (!r.parentId.empty()) {
      if (r.directAlbums > kPrimaryMaxAlbums) {
        secondary.push_back(std::move(c));
      } else if (r.directAlbums >= kPrimaryMinAlbums) {
        primary.push_back(std::move(c));
      }
    } else if (const int64_t t = total[roots[i]]; t > 0) {
      c.count = t;
      secondary.push_back(std::move(c));
    }
  }
  // With nine primary genres all of secondary joins; with ten it is discarded. The appended order
  // does not matter, as pickGenreCards sorts by its own key.
  if (primary.size() < kPrimaryEnough) {
    primary.insert(primary.end(), std::make_move_iterator(secondary.begin()),
                   std::make_move_iterator(secondary.end()));
  }
  out.candidates = std::move(primary);
  return out;
}

std::vector<std::string> livingGenreArtworkChecks(const LivingGenreData& data) {
  // The set removes repeats, since one artist often serves several genres and roots. It covers
  // each id picturedArtist may look up, so a check of this list is enough for the choice.
  std::set<std::string> ids;
  for (const auto& c : data.candidates) {
    if (!c.artist.empty()) ids.insert(c.artist);
  }
  for (const auto& [root, artist] : data.bestArt) {
    if (!artist.empty()) ids.insert(artist);
  }
  return {ids.begin(), ids.end()};
}

LivingGenreData assignLivingGenreArtwork(
    LivingGenreData data, const std::set<std::string>& withArtwork,
    const std::map<std::string, std::string>& albumArtistByGenre) {
  for (auto& c : data.candidates) {
    c.artworkEntityId = picturedArtist(c, data, withArtwork);
    if (!c.artworkEntityId.empty()) continue;
    // The fallback artist is taken as given, without a look at withArtwork, so the map should hold
    // only artists whose picture exists.
    if (auto it = albumArtistByGenre.find(c.id); it != albumArtistByGenre.end()) {
      c.artworkEntityId = it->second;
    }
  }
  return data;
}

std::vector<std::string> livingGenresWithoutArtwork(const LivingGenreData& data,
                                                    const std::set<std::string>& withArtwork) {
  std::vector<std::string> ids;
  for (const auto& c : data.candidates) {
    // Asks the same function as assignLivingGenreArtwork, so the genres listed here are exactly
    // those that will need the album fallback for the same inputs.
    if (picturedArtist(c, data, withArtwork).empty()) ids.push_back(c.id);
  }
  return ids;
}

std::vector<core::CardItem> pickGenreCards(const LivingGenreData& data, std::string_view visitSeed,
                                           size_t n) {
  struct Keyed {
    const LivingGenreCandidate* c;
    double key;
  };
  base::Sha256Hasher hasher;
  std::vector<Keyed> keyed;
  keyed.reserve(data.candidates.size());
  for (const auto& c : data.candidates) {
    // The remainder 0 to 999 divided by 120 gives a jitter from 0 to 8.325: 600 becomes 5.0, and
    // an affinity of 2 makes the key 7. A genre whose affinity leads by more than 8.325 stays
    // ahead on every visit. The cast must come before the division to keep the fraction.
    const double jitter =
        static_cast<double>(livingHash(hasher, {visitSeed, "genre", c.id}) % 1000) / 120;
    keyed.push_back({&c, jitter + c.affinity});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Only 1000 jitter values exist, so equal keys are realistic; the id then makes the order
    // independent of the candidates' order.
    if (a.key != b.key) return a.key > b.key;
    return a.c->id < b.c->id;
  });
  if (keyed.size() > n) keyed.resize(n);
  std::vector<core::CardItem> items;
  items.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    core::CardItem item;
    item.entityId = k.c->id;
    item.entityType = "music.genre";
    item.title = k.c->name;
    item.subtitle = fmt::format("{} albums", k.c->count);
    item.artworkEntityId = k.c->artworkEntityId;
    item.route = "#/entity/" + k.c->id;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<core::CardItem> pickVideoGenreCards(const std::vector<LivingVideoGenre>& genres,
                                                std::string_view mode, std::string_view visitSeed,
                                                size_t n) {
  struct Keyed {
    const LivingVideoGenre* g;
    uint64_t hash;
  };
  // The mode is part of the hashed text, so a genre id found under both films and series is placed
  // independently in each lane.
  const std::string salt = std::string(mode) + "genre";
  base::Sha256Hasher hasher;
  std::vector<Keyed> keyed;
  keyed.reserve(genres.size());
  // The whole hash is the key and no affinity enters, so listening does not influence these lanes.
  // The pointers refer into genres, which must stay unchanged until the items are built.
  for (const auto& g : genres) keyed.push_back({&g, livingHash(hasher, {visitSeed, salt, g.id})});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.hash != b.hash) return a.hash > b.hash;
    return a.g->id < b.g->id;
  });
  if (keyed.size() > n) keyed.resize(n);
  std::vector<core::CardItem> items;
  items.reserve(keyed.size());
  for (const Keyed& k : keyed) {
    core::CardItem item;
    item.entityId = k.g->id;
    item.entityType = std::string(mode) + ".genre";
    item.title = k.g->name;
    item.subtitle = fmt::format("{} titles", k.g->count);
    item.artworkEntityId = k.g->art;
    item.route = "#/entity/" + k.g->id;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace orvane::server::home
