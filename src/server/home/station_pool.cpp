// The station track pool: built from the catalogue's rows into index lists
// (all tracks, unplayed tracks, tracks per decade and per frequent genre,
// each album's run), drawn from under a short lock.
#include "server/home/station_pool.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "graph/reads/station_pool_rows.h"
#include "server/home/station_table.h"

namespace orvane::server::home {

namespace {

constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();
// Albums a decade needs to be drawn, album rows a genre needs.
constexpr int64_t kDecadeAlbums = 3;
constexpr int64_t kGenreRows = 5;
constexpr int64_t kFirstDecadeYear = 1900;

uint64_t idHash(std::string_view id) { return std::hash<std::string_view>{}(id); }

size_t uniformIndex(size_t n, std::mt19937_64& rng) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// min(k, n) distinct positions below n, a uniform choice in random order
// (Floyd's sampling, then a shuffle): O(k), whatever n is.
std::vector<uint32_t> pickDistinct(size_t n, size_t k, std::mt19937_64& rng) {
  std::vector<uint32_t> out;
  if (n == 0 || k == 0) return out;
  if (k >= n) {
    out.resize(n);
    std::iota(out.begin(), out.end(), 0U);
  } else {
    std::unordered_set<uint32_t> chosen;
    for (size_t j = n - k; j < n; ++j) {
      auto t = static_cast<uint32_t>(std::uniform_int_distribution<size_t>(0, j)(rng));
      if (!chosen.insert(t).second) {
        t = static_cast<uint32_t>(j);
        chosen.insert(t);
      }
      out.push_back(t);
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// A list of indices with O(1) removal of any member (swap with the last).
struct IndexSet {
  std::vector<uint32_t> items;
  std::vector<uint32_t> pos;  // per index: its place in items, or kAbsent

  void reset(size_t universe) { pos.assign(universe, kAbsent); }
  void add(uint32_t i) {
    pos[i] = static_cast<uint32_t>(items.size());
    items.push_back(i);
  }
  void remove(uint32_t i) {
    const uint32_t at = pos[i];
    if (at == kAbsent) return;
    const uint32_t last = items.back();
    items[at] = last;
    pos[last] = at;
    items.pop_back();
    pos[i] = kAbsent;
  }
};

// The position of rowid in rows sorted by rowid, or kAbsent.
template <typename Row>
uint32_t indexOfRowid(const std::vector<Row>& rows, int64_t rowid) {
  auto it = std::lower_bound(rows.begin(), rows.end(), rowid,
                             [](const Row& r, int64_t v) { return r.rowid < v; });
  if (it == rows.end() || it->rowid != rowid) return kAbsent;
  return static_cast<uint32_t>(it - rows.begin());
}

void sortUnique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

struct StationPool::State {
  // Per track (the pool's track index).
  std::vector<int64_t> rowid;
  std::vector<uint64_t> hash;
  std::vector<uint8_t> played;
  std::vector<std::pair<uint64_t, uint32_t>> byHash;  // sorted
  IndexSet unplayed;
  // Drawable decades and genres with their tracks, each list distinct.
  std::vector<int64_t> decades;
  std::vector<std::vector<uint32_t>> decadeTracks;
  std::vector<std::string> genres;
  std::vector<std::vector<uint32_t>> genreTracks;
  // The albums with a playable track: album a's run is
  // runTracks[runStart[a] .. runStart[a + 1]).
  std::vector<uint32_t> runStart{0};
  std::vector<uint32_t> runTracks;
  // Heroes; a track's hero artists are
  // creditArtists[creditStart[t] .. creditStart[t + 1]).
  std::vector<std::string> heroAlbums;
  std::vector<std::string> heroArtists;
  std::vector<int64_t> artistPlays;
  IndexSet unplayedArtists;
  std::vector<uint32_t> creditStart;
  std::vector<uint32_t> creditArtists;

  size_t runAlbums() const { return runStart.size() - 1; }
};

namespace {

// Each album group of the rows, with its playable tracks in run order.
template <typename Fn>
void forEachAlbum(const graph::StationPoolRows& rows, Fn&& fn) {
  std::vector<uint32_t> tracks;
  size_t i = 0;
  while (i < rows.albumTracks.size()) {
    const int64_t album = rows.albumTracks[i].albumRowid;
    tracks.clear();
    for (; i < rows.albumTracks.size() && rows.albumTracks[i].albumRowid == album; ++i) {
      const uint32_t t = indexOfRowid(rows.tracks, rows.albumTracks[i].trackRowid);
      if (t != kAbsent) tracks.push_back(t);
    }
    if (!tracks.empty()) fn(album, tracks);
  }
}

}  // namespace

std::unique_ptr<StationPool::State> StationPool::makeState(const graph::StationPoolRows& rows) {
  auto s = std::make_unique<State>();
  const size_t n = rows.tracks.size();
  s->rowid.reserve(n);
  s->hash.reserve(n);
  s->played.reserve(n);
  s->byHash.reserve(n);
  s->unplayed.reset(n);
  for (size_t t = 0; t < n; ++t) {
    const graph::StationTrackRow& row = rows.tracks[t];
    s->rowid.push_back(row.rowid);
    s->hash.push_back(idHash(row.id));
    s->played.push_back(row.played ? 1 : 0);
    s->byHash.emplace_back(s->hash.back(), static_cast<uint32_t>(t));
    if (!row.played) s->unplayed.add(static_cast<uint32_t>(t));
  }
  std::sort(s->byHash.begin(), s->byHash.end());

  // The drawable decades (albums of 1900 or later, three to a decade) and
  // genres (five album rows to a key, named by the first row's value).
  std::map<int64_t, int64_t> decadeAlbums;
  for (const graph::StationAlbumRow& a : rows.albums) {
    if (a.year && *a.year >= kFirstDecadeYear) ++decadeAlbums[*a.year / 10 * 10];
  }
  std::map<int64_t, uint32_t> decadeIndex;
  for (const auto& [decade, count] : decadeAlbums) {
    if (count < kDecadeAlbums) continue;
    decadeIndex.emplace(decade, static_cast<uint32_t>(s->decades.size()));
    s->decades.push_back(decade);
  }
  s->decadeTracks.resize(s->decades.size());
  std::map<std::string, std::pair<std::string, int64_t>, std::less<>> genreRows;
  for (const graph::StationAlbumGenreRow& g : rows.albumGenres) {
    ++genreRows.try_emplace(g.key, g.name, 0).first->second.second;
  }
  std::map<std::string, uint32_t, std::less<>> genreIndex;
  for (const auto& [key, named] : genreRows) {
    if (named.second < kGenreRows) continue;
    genreIndex.emplace(key, static_cast<uint32_t>(s->genres.size()));
    s->genres.push_back(named.first);
  }
  s->genreTracks.resize(s->genres.size());

  // The runs, and each album's tracks into its decade's and genres' lists.
  forEachAlbum(rows, [&](int64_t albumRowid, const std::vector<uint32_t>& tracks) {
    s->runTracks.insert(s->runTracks.end(), tracks.begin(), tracks.end());
    s->runStart.push_back(static_cast<uint32_t>(s->runTracks.size()));
    const uint32_t a = indexOfRowid(rows.albums, albumRowid);
    if (a == kAbsent) return;  // not a "music.album": no year, no genres
    const auto& year = rows.albums[a].year;
    if (year && *year >= kFirstDecadeYear) {
      auto d = decadeIndex.find(*year / 10 * 10);
      if (d != decadeIndex.end()) {
        auto& list = s->decadeTracks[d->second];
        list.insert(list.end(), tracks.begin(), tracks.end());
      }
    }
    auto g = std::lower_bound(
        rows.albumGenres.begin(), rows.albumGenres.end(), albumRowid,
        [](const graph::StationAlbumGenreRow& r, int64_t v) { return r.albumRowid < v; });
    for (; g != rows.albumGenres.end() && g->albumRowid == albumRowid; ++g) {
      auto k = genreIndex.find(g->key);
      if (k == genreIndex.end()) continue;
      auto& list = s->genreTracks[k->second];
      list.insert(list.end(), tracks.begin(), tracks.end());
    }
  });
  for (auto& list : s->decadeTracks) sortUnique(list);
  for (auto& list : s->genreTracks) sortUnique(list);

  // Heroes.
  s->heroAlbums = rows.heroAlbums;
  s->unplayedArtists.reset(rows.heroArtists.size());
  for (size_t a = 0; a < rows.heroArtists.size(); ++a) {
    s->heroArtists.push_back(rows.heroArtists[a].id);
    s->artistPlays.push_back(rows.heroArtists[a].plays);
    if (rows.heroArtists[a].plays == 0) s->unplayedArtists.add(static_cast<uint32_t>(a));
  }
  std::vector<std::pair<uint32_t, uint32_t>> credits;  // (track, artist)
  for (const graph::StationTrackCreditRow& c : rows.heroCredits) {
    const uint32_t t = indexOfRowid(rows.tracks, c.trackRowid);
    const uint32_t a = indexOfRowid(rows.heroArtists, c.artistRowid);
    if (t != kAbsent && a != kAbsent) credits.emplace_back(t, a);
  }
  std::sort(credits.begin(), credits.end());
  s->creditStart.assign(n + 1, 0);
  for (const auto& c : credits) ++s->creditStart[c.first + 1];
  std::partial_sum(s->creditStart.begin(), s->creditStart.end(), s->creditStart.begin());
  s->creditArtists.reserve(credits.size());
  for (const auto& c : credits) s->creditArtists.push_back(c.second);
  return s;
}

StationPool::StationPool(graph::Store& store) : store_(store) {}
StationPool::~StationPool() = default;

base::Error StationPool::Build(const base::Context& ctx) {
  std::lock_guard<std::mutex> build(buildMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    building_ = true;
    markedSince_.clear();
  }
  auto rows = graph::ReadStationPoolRows(ctx, store_);
  std::unique_ptr<State> state;
  if (rows) state = makeState(*rows);
  std::lock_guard<std::mutex> lock(mu_);
  building_ = false;
  if (!rows) {
    markedSince_.clear();
    return rows.error();
  }
  // Plays recorded since the snapshot may be missing from it.
  for (const std::string& id : markedSince_) markLocked(*state, id);
  markedSince_.clear();
  state_ = std::move(state);
  ready_.store(true, std::memory_order_release);
  return base::Error();
}

void StationPool::MarkPlayed(std::string_view entityId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (building_) markedSince_.emplace_back(entityId);
  if (state_) markLocked(*state_, entityId);
}

void StationPool::markLocked(State& s, std::string_view entityId) {
  // Two ids of one hash both count as played: a deep cut left out, never a
  // played track let in.
  auto range = std::equal_range(s.byHash.begin(), s.byHash.end(),
                                std::make_pair(idHash(entityId), uint32_t{0}),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) {
    const uint32_t t = it->second;
    if (!s.played[t]) {
      s.played[t] = 1;
      s.unplayed.remove(t);
    }
    for (uint32_t c = s.creditStart[t]; c < s.creditStart[t + 1]; ++c) {
      const uint32_t a = s.creditArtists[c];
      ++s.artistPlays[a];
      s.unplayedArtists.remove(a);
    }
  }
}

std::optional<StationDraw> StationPool::Draw(std::string_view stationId,
                                             std::mt19937_64& rng) const {
  const StationDef* def = FindStation(stationId);
  if (!def) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!state_) return std::nullopt;
  const State& s = *state_;
  StationDraw out{std::string(def->name), {}};
  auto add = [&](uint32_t t) { out.tracks.push_back({s.rowid[t], s.hash[t]}); };
  auto addFrom = [&](const std::vector<uint32_t>& list) {
    for (uint32_t p : pickDistinct(list.size(), kQueueTracks, rng)) add(list[p]);
  };
  // A group (a decade, a genre) drawn uniformly names the queue, then its
  // tracks are drawn; no group leaves the station's name and no tracks.
  auto addFromGroup = [&](const std::vector<std::vector<uint32_t>>& lists, const auto& name) {
    if (lists.empty()) return;
    const size_t g = uniformIndex(lists.size(), rng);
    out.name = name(g);
    addFrom(lists[g]);
  };
  switch (def->station) {
    case Station::kLibrary:
      for (uint32_t t : pickDistinct(s.rowid.size(), kQueueTracks, rng)) add(t);
      break;
    case Station::kDeepCuts:
      addFrom(s.unplayed.items);
      break;
    case Station::kTimeTravel:
      addFromGroup(s.decadeTracks, [&](size_t d) { return TimeTravelQueueName(s.decades[d]); });
      break;
    case Station::kRandomAlbum:
      for (uint32_t a : pickDistinct(s.runAlbums(), kRunAlbums, rng)) {
        for (uint32_t i = s.runStart[a]; i < s.runStart[a + 1] && out.tracks.size() < kQueueTracks;
             ++i) {
          add(s.runTracks[i]);
        }
        if (out.tracks.size() >= kQueueTracks) break;
      }
      break;
    case Station::kStyle:
      addFromGroup(s.genreTracks, [&](size_t g) { return StyleQueueName(s.genres[g]); });
      break;
  }
  return out;
}

base::Result<std::optional<StationQueue>> StationPool::Queue(const base::Context& ctx,
                                                             std::string_view stationId,
                                                             std::mt19937_64& rng) const {
  std::optional<StationDraw> drawn = Draw(stationId, rng);
  if (!drawn) return std::optional<StationQueue>{};
  std::vector<int64_t> rowids;
  rowids.reserve(drawn->tracks.size());
  for (const DrawnTrack& t : drawn->tracks) rowids.push_back(t.rowid);
  auto loaded = graph::ReadStationTracks(ctx, store_, rowids);
  if (!loaded) return loaded.error();
  StationQueue out{std::move(drawn->name), {}};
  out.tracks.reserve(loaded->size());
  // A rowid taken over by another entity since the build is not the track
  // that was drawn.
  size_t at = 0;
  for (graph::StationTrack& t : *loaded) {
    while (at < drawn->tracks.size() && drawn->tracks[at].rowid != t.rowid) ++at;
    if (at < drawn->tracks.size() && drawn->tracks[at].idHash == idHash(t.entity.id)) {
      out.tracks.push_back(std::move(t.entity));
    }
    ++at;
  }
  return std::optional<StationQueue>(std::move(out));
}

std::optional<std::string> StationPool::Hero(std::string_view stationId,
                                             std::mt19937_64& rng) const {
  const StationDef* def = FindStation(stationId);
  if (!def) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (!state_) return std::nullopt;
  const State& s = *state_;
  auto pick = [&](const std::vector<std::string>& ids) {
    return ids.empty() ? std::string() : ids[uniformIndex(ids.size(), rng)];
  };
  switch (def->station) {
    case Station::kLibrary: {
      if (s.heroArtists.empty()) return std::string();
      const auto best = std::max_element(s.artistPlays.begin(), s.artistPlays.end());
      return s.heroArtists[static_cast<size_t>(best - s.artistPlays.begin())];
    }
    case Station::kDeepCuts: {
      const auto& items = s.unplayedArtists.items;
      if (items.empty()) return std::string();
      return s.heroArtists[items[uniformIndex(items.size(), rng)]];
    }
    case Station::kRandomAlbum:
      return pick(s.heroAlbums);
    case Station::kTimeTravel:
    case Station::kStyle:
      return pick(s.heroArtists);
  }
  return std::string();
}

}  // namespace orvane::server::home
