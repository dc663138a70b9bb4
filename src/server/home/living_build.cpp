// The living home record's build from the catalogue.
#include "server/home/living_build.h"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "graph/browse/browse_index.h"
#include "graph/genres/genre_pages.h"
#include "graph/playstate/play_events.h"
#include "graph/playstate/playstate.h"
#include "graph/reads/entity_reads.h"
#include "graph/store.h"
#include "server/home/living_cards.h"
#include "server/home/living_genres.h"

namespace orvane::server::home {

namespace {

// How far back the genres' listening reaches.
constexpr std::chrono::hours kGenreListeningWindow{24 * 90};

// The music genre lanes: the genre rows, the profile's recent listening per
// genre, and each candidate's picture chosen once.
base::Result<LivingGenreData> buildMusicGenreData(const base::Context& ctx, graph::Store& store,
                                                  const std::string& profile, base::Time now) {
  auto rows = store.genrePages().MusicGenreCardData(ctx);
  if (!rows) return rows.error();
  const std::string since =
      now.UTC()
          .Add(-std::chrono::duration_cast<base::Duration>(kGenreListeningWindow))
          .Truncate(std::chrono::seconds(1))
          .FormatRFC3339();
  auto listening = store.genrePages().MusicGenreListening(ctx, profile, since);
  if (!listening) return listening.error();
  std::map<std::string, double> amounts;
  for (const auto& [genre, figures] : *listening) {
    amounts[genre] = static_cast<double>(figures.first) + figures.second / 600.0;
  }
  LivingGenreData data = musicGenreCandidates(*rows, amounts);

  // A failed check counts as no artwork, a failed query as no artist; the
  // album artists are asked only for the genres whose own artist and root
  // artist both lack artwork.
  std::set<std::string> withArtwork;
  if (auto ids = livingGenreArtworkChecks(data); !ids.empty()) {
    if (auto found = store.reads().EntityIDsWithArtwork(ctx, ids)) withArtwork = std::move(*found);
  }
  const std::vector<std::string> needing = livingGenresWithoutArtwork(data, withArtwork);
  std::map<std::string, std::string> albumArtists;
  if (!needing.empty()) {
    if (auto found = store.genrePages().GenreAlbumArtistsWithArtwork(ctx, needing)) {
      albumArtists = std::move(*found);
    }
  }
  data = assignLivingGenreArtwork(std::move(data), withArtwork, albumArtists);
  return data;
}

base::Result<std::vector<LivingVideoGenre>> buildVideoGenres(const base::Context& ctx,
                                                             graph::Store& store,
                                                             std::string_view mode) {
  auto rows = store.genrePages().VideoGenres(ctx, mode);
  if (!rows) return rows.error();
  std::vector<LivingVideoGenre> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({.id = std::move(r.id),
                   .name = std::move(r.name),
                   .art = std::move(r.firstTitleId),
                   .count = r.titles});
  }
  return out;
}

}  // namespace

base::Result<std::vector<core::Entity>> livingPool(const base::Context& ctx, graph::Store& store,
                                                   std::string_view entityType,
                                                   std::string_view poolSeed, int64_t size,
                                                   std::set<std::string>& withArtworkOut,
                                                   bool& artworkKnown) {
  const std::string shuffle = fmt::format("shuffle:{:x}", livingHash({poolSeed, entityType}));
  std::vector<core::Entity> merged;
  std::unordered_set<std::string> seen;
  for (const std::string_view order :
       {std::string_view("updated"), std::string_view("-attrs.rating"),
        std::string_view(shuffle)}) {
    auto list = store.browse().EntitiesByTypeWithContentOrdered(ctx, entityType, order, size, 0);
    if (!list) return list.error();
    for (auto& e : *list) {
      if (seen.insert(e.id).second) merged.push_back(std::move(e));
    }
  }
  std::vector<std::string> ids;
  ids.reserve(merged.size());
  for (const auto& e : merged) ids.push_back(e.id);
  auto withArtwork = store.reads().EntityIDsWithArtwork(ctx, ids);
  if (!withArtwork) {  // the pool keeps the entities without artwork
    artworkKnown = false;
    return merged;
  }
  withArtworkOut.insert(withArtwork->begin(), withArtwork->end());
  const std::size_t n = withArtwork->size();
  if (n < 5 && 3 * n < merged.size()) return merged;
  std::vector<core::Entity> pictured;
  pictured.reserve(n);
  for (auto& e : merged) {
    if (withArtwork->contains(e.id)) pictured.push_back(std::move(e));
  }
  return pictured;
}

base::Result<LivingDataPtr> buildLivingData(const base::Context& ctx, graph::Store& store,
                                            const std::string& profile, const std::string& day,
                                            base::Time now) {
  auto data = std::make_shared<LivingData>();
  data->day = day;
  const std::string poolSeed = day + std::string(1, '\0') + profile;
  // The four pools and the music genres read independently, each on a
  // read connection of its own, at once; every task is waited for before
  // the build returns.
  struct PoolRead {
    base::Result<std::vector<core::Entity>> pool = std::vector<core::Entity>{};
    std::set<std::string> withArtwork;
    bool artworkKnown = true;
  };
  auto readPool = [&](std::string_view type) {
    PoolRead r;
    r.pool =
        livingPool(ctx, store, type, poolSeed, livingPoolSize(type), r.withArtwork, r.artworkKnown);
    return r;
  };
  auto readGenres = [&] { return buildMusicGenreData(ctx, store, profile, now); };
  std::vector<PoolRead> pools;
  base::Result<LivingGenreData> genres = LivingGenreData{};
  try {
    std::vector<std::future<PoolRead>> pending;
    for (const std::string_view type : kLivingPoolTypes) {
      pending.push_back(std::async(std::launch::async, readPool, type));
    }
    auto genresRead = std::async(std::launch::async, readGenres);
    for (auto& p : pending) pools.push_back(p.get());
    genres = genresRead.get();
  } catch (const std::system_error&) {
    // No thread to start: one after the other here (the futures made so
    // far are waited for by their destructors).
    pools.clear();
    for (const std::string_view type : kLivingPoolTypes) pools.push_back(readPool(type));
    genres = readGenres();
  }
  std::unordered_set<std::string> members;
  for (std::size_t i = 0; i < pools.size(); ++i) {
    PoolRead& r = pools[i];
    if (!r.pool) return r.pool.error();
    for (const auto& e : *r.pool) members.insert(e.id);
    data->withArtwork.merge(r.withArtwork);
    data->artworkKnown = data->artworkKnown && r.artworkKnown;
    data->pools.emplace(std::string(kLivingPoolTypes[i]), std::move(*r.pool));
  }
  if (!genres) return genres.error();
  data->genres = std::move(*genres);
  // Only the pools' entities are ranked, so only their figures are kept.
  auto stats = store.playEvents().ProfileListening(ctx, profile, members);
  if (!stats) return stats.error();
  data->stats.reserve(stats->size());
  for (auto& [id, f] : *stats) data->stats.emplace(id, f);
  auto favorites = store.playState().FavoriteIDs(ctx, profile);
  if (!favorites) return favorites.error();
  data->favorite.insert(favorites->begin(), favorites->end());
  for (const std::string_view mode : {std::string_view("movies"), std::string_view("tv")}) {
    auto video = buildVideoGenres(ctx, store, mode);
    if (!video) return video.error();
    data->videoGenres.emplace(std::string(mode), std::move(*video));
  }
  // The genre lanes' title pictures, checked once (a failed check leaves
  // the cards without the knowledge, not without the lanes).
  std::vector<std::string> arts;
  for (const auto& [mode, genres] : data->videoGenres) {
    for (const auto& g : genres) arts.push_back(g.art);
  }
  if (!arts.empty()) {
    if (auto found = store.reads().EntityIDsWithArtwork(ctx, arts)) {
      data->withArtwork.insert(found->begin(), found->end());
    } else {
      data->artworkKnown = false;
    }
  }
  return LivingDataPtr(std::move(data));
}

}  // namespace orvane::server::home
