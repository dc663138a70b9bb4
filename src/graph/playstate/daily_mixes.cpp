// Daily mixes: the seeds, the tracks of each mix, the store's neighbour
// provider and the day cache.
#include "graph/playstate/daily_mixes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "base/text.h"
#include "graph/entity_rows.h"
#include "graph/playstate/playstate_rows.h"
#include "graph/reads/entity_reads.h"
#include "graph/sql_helpers.h"
#include "graph/store.h"
#include "graph/vectors/vectors.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {

constexpr int64_t kMaxMixes = 12;
constexpr int64_t kDefaultMixes = 6;
constexpr int64_t kMaxTrackLimit = 100;
constexpr int64_t kDefaultTrackLimit = 25;
// At the default limit of 25 tracks, at most 8 come from the seed's familiar part, which leaves 17
// places for neighbours and favourites.
constexpr int64_t kFamiliarCap = 8;
constexpr int kAnchors = 3;
constexpr std::size_t kArtworkLimit = 4;
// Used both to read the anchor's vector and to search for neighbours, so vectors of different
// models are not compared with each other.
constexpr std::string_view kMixModel = "local-audio-dsp";
constexpr std::string_view kMixTrackType = "music.track";
constexpr std::string_view kMixAlbumType = "music.album";

// The weight of one counted play event of pe, and the kinds counted.
constexpr std::string_view kPlayWeightSQL =
    "CASE pe.event_type WHEN 'repeat' THEN 1.5 WHEN 'complete' THEN 1.25 ELSE 1.0 END";
// Keep this list in step with the weights above: a kind added here alone counts with weight 1.0,
// and a kind weighted there alone is not counted.
constexpr std::string_view kCountedKindsSQL = "('start','play','complete','repeat')";

// A seed: an album or a loose track the profile played much.
struct MixSeed {
  core::Entity entity;
  int64_t plays = 0;
  double score = 0;
  base::Time lastPlayedAt;
};

// One ranked row of a play grouping: the grouped figures then the entity.
struct PlayStat {
  core::Entity entity;
  int64_t plays = 0;
  double score = 0;
  base::Time lastPlayedAt;
};

// The seeds (bound: ?1 profile, ?2 window start, ?3 limit): each counted
// play of a track or album in the window counts for the track's album when
// that is an existing album, else for the entity itself. The events are
// grouped per entity first, from the covering index of the profile's
// events by kind and time, so that each played entity is read once and
// each named album checked once; the seed entities are joined only for the
// groups ranked at or above the limit-th group's score and last play (the
// sort name only breaks ties among those).
std::string seedsSQL() {
  // A track repeated twice and its album started once form one group: 3 plays, score 2 * 1.5 + 1.0
  // = 4.0. With ?3 = 30, cut holds the 30th group; with fewer than 30 groups it is empty and NOT
  // EXISTS lets every group through. INDEXED BY makes the statement fail if that index is dropped
  // or renamed.
  return "WITH pe AS ("
         " SELECT pe.entity_id AS entity_id, COUNT(*) AS n, SUM(" +
         std::string(kPlayWeightSQL) +
         ") AS w, MAX(pe.created_at) AS last"
         " FROM play_events pe INDEXED BY idx_play_events_profile_type_created"
         " WHERE pe.profile_id=?1 AND pe.event_type IN " +
         std::string(kCountedKindsSQL) +
         " AND pe.created_at>=?2 GROUP BY pe.entity_id),"
         " t AS MATERIALIZED ("
         " SELECT pe.entity_id, pe.n, pe.w, pe.last,"
         "  CASE WHEN e.type='music.track' THEN json_extract(e.attrs,'$.albumId') END AS album"
         " FROM pe JOIN entities e ON e.id=pe.entity_id"
         " WHERE e.type IN ('music.track','music.album')),"
         " albums AS MATERIALIZED ("
         " SELECT a.id FROM entities a"
         " WHERE a.id IN (SELECT album FROM t WHERE album IS NOT NULL AND album<>'')"
         " AND a.type='music.album'),"
         " g AS MATERIALIZED ("
         " SELECT CASE WHEN t.album IN (SELECT id FROM albums) THEN t.album ELSE t.entity_id END"
         "  AS seed_id, SUM(t.n) AS plays, SUM(t.w) AS score, MAX(t.last) AS last_played"
         " FROM t GROUP BY 1),"
         " cut AS ("
         " SELECT score, last_played FROM g ORDER BY score DESC, last_played DESC"
         " LIMIT 1 OFFSET MAX(?3,1)-1)"
         " SELECT g.plays, g.score, g.last_played, " +
         entityRowColumns("s") +
         " FROM g JOIN entities s ON s.id=g.seed_id AND s.type IN ('music.track','music.album')"
         " WHERE NOT EXISTS (SELECT 1 FROM cut)"
         " OR g.score>(SELECT score FROM cut)"
         " OR (g.score=(SELECT score FROM cut) AND g.last_played>=(SELECT last_played FROM cut))"
         " ORDER BY g.score DESC, g.last_played DESC, COALESCE(s.sort_name,s.canonical_name) ASC,"
         "  g.seed_id ASC LIMIT ?3";
}

// The profile's played tracks in the window grouped per track (bound:
// profile, window start, [seed, seed,] limit); with a seed only the seed
// itself and the tracks whose albumId is the seed.
std::string trackStatsSQL(bool ofSeed) {
  // Plays logged on an album itself are not rows here, as the entity must be a track. An album
  // played just as an album therefore ranks as a seed yet gives no rows, and build falls back to
  // the album's tracks.
  return "SELECT COUNT(*) AS plays, SUM(" + std::string(kPlayWeightSQL) +
         ") AS score, MAX(pe.created_at) AS last_played, " + entityRowColumns("e") +
         " FROM play_events pe JOIN entities e ON e.id=pe.entity_id"
         " WHERE pe.profile_id=? AND pe.event_type IN " +
         std::string(kCountedKindsSQL) + " AND pe.created_at>=? AND e.type='music.track'" +
         (ofSeed ? " AND (e.id=? OR json_extract(e.attrs,'$.albumId')=?)" : "") +
         " GROUP BY pe.entity_id"
         " ORDER BY score DESC, last_played DESC, COALESCE(e.sort_name,e.canonical_name) ASC,"
         "  pe.entity_id ASC LIMIT ?";
}

base::Result<std::vector<PlayStat>> scanPlayStats(const base::Context& ctx, sql::Executor& db,
                                                  std::string_view query, const sql::Args& args) {
  std::vector<PlayStat> out;
  Error err = db.Query(ctx, query, args, [&](const sql::Row& row) {
    PlayStat s;
    // Columns are read by position, so both queries must select plays, score and last play first
    // and the entity columns from index 3 on.
    s.plays = row.Int(0);
    s.score = row.Double(1);
    s.lastPlayedAt = parseGraphTime(row.TextView(2));
    s.entity = scanEntityRow(row, 3);
    out.push_back(std::move(s));
    return Error();
  });
  if (err) return err;
  return out;
}

// The sort name, else the canonical name.
const std::string& entitySortLabel(const core::Entity& e) {
  // The result refers into e, so it must not be kept longer than the entity.
  return e.sortName.empty() ? e.canonicalName : e.sortName;
}

// A text attribute trimmed; a list's first non-blank text, trimmed; a
// number stored as decimal text as that text; else empty.
std::string attrString(const base::JsonObject& attrs, std::string_view key) {
  const auto* v = attrs.if_contains(key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(base::TrimSpace(std::string_view(v->get_string())));
  if (v->is_array()) {
    // Items that are not text are passed over, so [5, "  ", " Jazz "] gives "Jazz".
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) continue;
      std::string_view t = base::TrimSpace(std::string_view(item.get_string()));
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

// The theme of a seed: its first non-blank "artist", "albumArtist",
// "album", "genre" or "title", else its canonical name.
std::string mixTheme(const core::Entity& seed) {
  // The order decides the title: two albums with the same artist share a theme, even when their
  // album names differ.
  for (std::string_view key : {"artist", "albumArtist", "album", "genre", "title"}) {
    std::string v = attrString(seed.attrs, key);
    if (!v.empty()) return v;
  }
  return seed.canonicalName;
}

// Familiar tracks first, then score descending, the later play, the sort
// label and the id.
void sortMixTracks(std::vector<MixTrack>& tracks) {
  // Familiar scores are built from play weights while neighbour scores come from the provider, so
  // the familiar flag is compared first and the two scales do not mix. The id at the end settles
  // the order of tracks that tie on all else.
  std::stable_sort(tracks.begin(), tracks.end(), [](const MixTrack& a, const MixTrack& b) {
    if (a.familiar != b.familiar) return a.familiar;
    if (a.score != b.score) return a.score > b.score;
    if (int c = a.lastPlayedAt.Compare(b.lastPlayedAt); c != 0) return c > 0;
    const std::string& la = entitySortLabel(a.entity);
    const std::string& lb = entitySortLabel(b.entity);
    if (la != lb) return la < lb;
    return a.entity.id < b.entity.id;
  });
}

std::string numbered(const char* format, int64_t n) {
  // The format must hold exactly one int conversion, which the cast below matches. The buffer is
  // ample for the short texts used here; snprintf would cut a longer one.
  char buf[32];
  std::snprintf(buf, sizeof buf, format, static_cast<int>(n));
  return buf;
}

// The tracks of one mix as they are collected.
class MixCollector {
 public:
  // The used set is borrowed, not copied, so it must outlive the collector. The target is not
  // enforced by add; the loops in build check size or full themselves.
  MixCollector(int64_t target, const std::set<std::string>& used) : target_(target), used_(used) {}

  // Adds the track when its id is not blank, not in this mix nor an earlier
  // one, and it is a music track.
  void add(MixTrack t) {
    // The insert stands last so that a rejected track leaves no id behind in inMix_. The first
    // arrival wins: a familiar track keeps its plays and basis when a neighbour search returns it
    // again.
    if (t.entity.id.empty() || t.entity.type != kMixTrackType || used_.contains(t.entity.id) ||
        !inMix_.insert(t.entity.id).second) {
      return;
    }
    tracks_.push_back(std::move(t));
  }
  int64_t size() const { return static_cast<int64_t>(tracks_.size()); }
  bool full() const { return size() >= target_; }
  std::vector<MixTrack>& tracks() { return tracks_; }

 private:
  int64_t target_;
  const std::set<std::string>& used_;
  std::set<std::string> inMix_;
  std::vector<MixTrack> tracks_;
};

// Similarity stays 0 for these tracks, as they come from plays or from the seed and not from a
// vector search.
MixTrack familiarTrack(const PlayStat& s, std::string seedId, std::string basis) {
  MixTrack t;
  t.entity = s.entity;
  t.seedId = std::move(seedId);
  t.familiar = true;
  t.basis = std::move(basis);
  t.plays = s.plays;
  t.score = s.score;
  t.lastPlayedAt = s.lastPlayedAt;
  return t;
}

}  // namespace

// --- the store's neighbour provider ---

base::Result<std::vector<MixNeighbor>> StoreMixNeighborProvider::MixNeighbors(
    const base::Context& ctx, std::string_view anchorId, int64_t limit) {
  std::vector<MixNeighbor> out;
  if (base::TrimSpace(anchorId).empty()) return out;
  SubjectVectorRead read =
      store_.vectors().VectorForSubjectSpace(ctx, "entity", anchorId, "", kMixModel, "");
  if (read.err) return read.err;
  // An anchor without a stored vector is a normal case and not an error, so the mix can still be
  // filled from other anchors or favourites.
  if (read.vector.empty()) return out;
  // The filter below runs after the search, so the answer can be shorter than limit: if 75 matches
  // include the anchor and 4 albums, 70 neighbours remain.
  auto matches = store_.vectors().VectorKNN(ctx, "entity", "", kMixModel, "", read.vector, {}, limit);
  if (!matches) return matches.error();
  for (VectorMatch& m : *matches) {
    // This test must come before the moves below, which empty the match's entity and subject id.
    if (m.subjectId == anchorId || m.entity.id == anchorId || m.entity.type != kMixTrackType) continue;
    MixNeighbor n;
    n.entity = std::move(m.entity);
    n.subjectId = std::move(m.subjectId);
    n.score = m.score;
    n.similarity = m.similarity;
    n.basis = std::move(m.basis);
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const MixNeighbor& a, const MixNeighbor& b) {
    if (a.score != b.score) return a.score > b.score;
    const std::string& la = entitySortLabel(a.entity);
    const std::string& lb = entitySortLabel(b.entity);
    if (la != lb) return la < lb;
    // A blank subject id falls back to the entity id. The views point into the two compared
    // elements and are used just for this comparison.
    const auto key = [](const MixNeighbor& n) {
      std::string_view s = base::TrimSpace(n.subjectId);
      return s.empty() ? std::string_view(n.entity.id) : s;
    };
    return key(a) < key(b);
  });
  return out;
}

// --- the day cache ---

struct DailyMixes::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  // Both are written by finish before done is set and not changed afterwards, so a waiter that has
  // seen done under mu can read them after unlocking.
  std::vector<DailyMix> mixes;
  Error err;
};

DailyMixes::DailyMixes(Store& store) : store_(store), storeProvider_(store) {}
DailyMixes::~DailyMixes() = default;

int64_t DailyMixes::WaitingCallers() {
  std::lock_guard lk(mu_);
  return waiting_;
}

// All parameters are normalised first, then one locked step picks the caller's role: take a stored
// answer, wait for a running build, or register as the builder. The builder works without the lock
// and hands its result to finish, which stores it and wakes the waiters.
base::Result<std::vector<DailyMix>> DailyMixes::DailyMixesForProfile(
    const base::Context& ctx, std::string_view profileId, base::Time now, base::Duration window,
    int64_t count, int64_t trackLimit, int64_t neighborLimit, MixNeighborProvider* provider) {
  if (now.IsZero()) now = graph::now();
  // The day is taken in UTC, so callers whose times carry different zones get the same key for the
  // same moment.
  now = now.UTC();
  const base::Time::Civil day = now.ToCivil();
  char dayText[16];
  std::snprintf(dayText, sizeof dayText, "%04d-%02d-%02d", static_cast<int>(day.year), day.month,
                day.day);
  const std::string profile(playstate_internal::profileOrDefault(profileId));
  if (window <= base::Duration::zero()) window = std::chrono::hours(24 * 30);
  // A value out of range takes the default and not the nearest bound: a count of 13 gives 6, and a
  // track limit of 500 gives 25.
  if (count < 1 || count > kMaxMixes) count = kDefaultMixes;
  if (trackLimit < 1 || trackLimit > kMaxTrackLimit) trackLimit = kDefaultTrackLimit;
  // This relies on the corrected track limit, so the defaults give 3 * 25 = 75 neighbours per
  // anchor.
  if (neighborLimit <= 0) neighborLimit = 3 * trackLimit;
  if (provider == nullptr) provider = &storeProvider_;
  // The key is made after the defaults are applied, so a count of 0 and a count of 6 share one
  // entry. As the provider is no part of it, an answer built with one provider also serves callers
  // that pass another.
  const Key key{profile,    dayText,    window.count(), count,
                trackLimit, neighborLimit};

  std::shared_ptr<Call> call;
  {
    // The lookups and the registration share one hold of the lock; otherwise two callers could
    // both miss and both build the same key.
    std::lock_guard lk(mu_);
    if (auto it = stored_.find(key); it != stored_.end()) {
      it->second.lastUse = ++useTick_;
      return it->second.mixes;
    }
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      call = it->second;
      ++waiting_;
    } else {
      // The local call stays null here, and that is what marks this caller as the builder below.
      inFlight_.emplace(key, std::make_shared<Call>());
    }
  }
  if (call == nullptr) {
    auto result = build(ctx, profile, now, window, count, trackLimit, neighborLimit, *provider);
    // This has to run for a failed build too, since it removes the in-flight entry and wakes the
    // waiters; without it later callers with this key would wait on a build that is over.
    finish(key, result);
    return result;
  }

  // A waiter: the build's end or its own context's, whichever comes first.
  auto stop = ctx.AfterFunc([call] {
    // Taking the mutex before notifying keeps the wake-up from falling between a waiter's check of
    // the condition and its sleep, where it would be lost.
    std::lock_guard lk(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lk(call->mu);
  call->cv.wait(lk, [&] { return call->done || ctx.Done(); });
  // Read under the lock, so that a build that has finished wins over a context that ended at about
  // the same time.
  const bool done = call->done;
  // Released before stop, because the callback takes the same mutex and may be running now.
  lk.unlock();
  stop();
  {
    std::lock_guard g(mu_);
    --waiting_;
  }
  if (!done) return ctx.Err();
  if (call->err) return call->err;
  return call->mixes;
}

// The result is stored and the in-flight entry removed under one hold of mu_, so no caller can
// find a non-empty answer's key in neither table and build it again. The waiters are woken after
// mu_ is released, so the two locks are not held together.
void DailyMixes::finish(const Key& key, const base::Result<std::vector<DailyMix>>& result) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lk(mu_);
    if (result) {
      const auto& profile = std::get<0>(key);
      const auto& day = std::get<1>(key);
      // Entries go when their day differs, not just when it is older, and whatever their other
      // parameters. A call with yesterday's now thus drops the profile's entries for today.
      std::erase_if(stored_, [&](const auto& entry) {
        return std::get<0>(entry.first) == profile && std::get<1>(entry.first) != day;
      });
      // An empty answer is not stored, so the next call builds again and can pick up plays that
      // have arrived since.
      if (!result->empty()) {
        stored_[key] = Stored{*result, ++useTick_};
        // The entry just stored carries the highest tick, so it is not the one to leave. The
        // search is linear, over at most 257 entries.
        while (stored_.size() > kDailyMixCacheEntries) {
          auto oldest = std::min_element(stored_.begin(), stored_.end(),
                                         [](const auto& a, const auto& b) {
                                           return a.second.lastUse < b.second.lastUse;
                                         });
          stored_.erase(oldest);
        }
      }
    }
    if (auto it = inFlight_.find(key); it != inFlight_.end()) {
      // Moved out before the erase, so that the Call stays alive for the hand-over below.
      call = std::move(it->second);
      inFlight_.erase(it);
    }
  }
  if (call == nullptr) return;
  std::lock_guard lk(call->mu);
  if (result) {
    call->mixes = *result;
  } else {
    call->err = result.error();
  }
  call->done = true;
  call->cv.notify_all();
}

// --- the build ---

base::Result<std::vector<DailyMix>> DailyMixes::build(const base::Context& ctx,
                                                      const std::string& profile, base::Time now,
                                                      base::Duration window, int64_t count,
                                                      int64_t trackLimit, int64_t neighborLimit,
                                                      MixNeighborProvider& provider) {
  // Seeds are worked through in rank order, each by the same stages: familiar tracks, neighbours
  // of the anchors, favourites, sorting, artwork. Later seeds depend on earlier ones through used,
  // usedTitles and counter, so the loop can't be reordered or run in parallel without changing the
  // answer.
  sql::Pool& db = store_.readDB();
  // The bound is compared with created_at as text inside SQL, so its format must sort the same way
  // as the stored times.
  const std::string since = base::FormatNineTime(now.Add(-window));

  std::vector<MixSeed> seeds;
  {
    // More seeds are read than mixes wanted, because a seed whose tracks are all taken may give no
    // mix: a count of 6 reads up to 30 seeds, a count of 2 reads 12.
    auto stats = scanPlayStats(ctx, db, seedsSQL(), {profile, since, std::max<int64_t>(12, 5 * count)});
    if (!stats) return stats.error();
    for (PlayStat& s : *stats) {
      seeds.push_back(MixSeed{std::move(s.entity), s.plays, s.score, s.lastPlayedAt});
    }
  }

  std::vector<DailyMix> mixes;
  std::set<std::string> used;
  std::set<std::string> usedTitles;
  // Remembers hits and misses across all mixes of this build, so each entity's artwork is looked
  // up once.
  std::map<std::string, bool> hasArtwork;
  // Advances when a mix is really made, so a skipped seed leaves no gap in the numbers.
  int64_t counter = 0;
  for (const MixSeed& seed : seeds) {
    if (counter >= count) break;
    const std::string& seedId = seed.entity.id;
    MixCollector mix(trackLimit, used);

    // The profile's own plays of the seed, else the seed or its album.
    auto familiar = scanPlayStats(ctx, db, trackStatsSQL(true),
                                  {profile, since, seedId, seedId, trackLimit});
    if (!familiar) return familiar.error();
    const int64_t familiarCap = std::min(trackLimit, kFamiliarCap);
    // The cap counts accepted tracks, not rows. Rows already used by an earlier mix cost no place,
    // and with the default limit up to 25 rows are there to fill 8.
    for (const PlayStat& s : *familiar) {
      if (mix.size() >= familiarCap) break;
      mix.add(familiarTrack(s, seedId, "recent"));
    }
    // Reached when the seed has no track plays of its own, or when earlier mixes have taken all of
    // the tracks read.
    if (mix.size() == 0) {
      const PlayStat self{seed.entity, seed.plays, seed.score, seed.lastPlayedAt};
      if (seed.entity.type == kMixTrackType) {
        mix.add(familiarTrack(self, seedId, "seed"));
      } else if (seed.entity.type == kMixAlbumType) {
        auto albumTracks = store_.reads().TracksForAlbum(ctx, seedId);
        if (!albumTracks) return albumTracks.error();
        for (const core::Entity& e : *albumTracks) {
          if (mix.size() >= familiarCap) break;
          // Each album track gets the seed's score, no plays and the zero time. They tie on all
          // three, so the final sort puts them in label order and not in the order they were read.
          MixTrack t = familiarTrack(PlayStat{e, 0, seed.score, {}}, seedId, "album");
          mix.add(std::move(t));
        }
      }
    }

    // Neighbours of the first three tracks (else of a track seed itself).
    std::vector<std::string> anchors;
    // Taken before any neighbour is added, so anchors are familiar tracks in rank order.
    for (const MixTrack& t : mix.tracks()) {
      if (static_cast<int>(anchors.size()) == kAnchors) break;
      anchors.push_back(t.entity.id);
    }
    // A track seed used by an earlier mix is refused by add, yet its neighbours can still carry a
    // mix. An album seed without usable tracks gets no anchor and goes straight to the favourites.
    if (anchors.empty() && seed.entity.type == kMixTrackType) anchors.push_back(seedId);
    std::vector<std::string> seedIds{seedId};
    bool full = false;
    for (const std::string& anchor : anchors) {
      // Noted as each anchor is asked, so anchors left over once the mix is full do not appear in
      // seedIds.
      if (anchor != seedId) seedIds.push_back(anchor);
      auto neighbors = provider.MixNeighbors(ctx, anchor, neighborLimit);
      if (!neighbors) return neighbors.error();
      for (MixNeighbor& n : *neighbors) {
        MixTrack t;
        t.entity = std::move(n.entity);
        // Without this a neighbour that carries just a subject id would be refused by add for its
        // blank id.
        if (t.entity.id.empty()) t.entity.id = n.subjectId;
        // This names the anchor that led to the track, which can differ from the seed of the mix.
        t.seedId = anchor;
        std::string_view basis = base::TrimSpace(n.basis);
        t.basis = basis.empty() ? "semantic" : std::string(basis);
        t.score = n.score;
        t.similarity = n.similarity;
        mix.add(std::move(t));
        if (mix.full()) {
          full = true;
          break;
        }
      }
      if (full) break;
    }

    // Topped up with the profile's recent favourites.
    if (!mix.full()) {
      // Twice the limit is read, 50 rows for 25 tracks, because rows already in this mix or an
      // earlier one are refused.
      auto recent = scanPlayStats(ctx, db, trackStatsSQL(false), {profile, since, 2 * trackLimit});
      if (!recent) return recent.error();
      for (const PlayStat& s : *recent) {
        if (mix.full()) break;
        mix.add(familiarTrack(s, "", "recent-fallback"));
      }
    }

    std::vector<MixTrack>& tracks = mix.tracks();
    // With no track left the seed is dropped, and the next seed takes its number.
    if (tracks.empty()) continue;
    // Favourites were added after the neighbours but are marked familiar, so this moves them
    // ahead.
    sortMixTracks(tracks);
    // With a limit of 5 and 5 familiar tracks, the first neighbour is added before the full check,
    // which makes 6. Being unfamiliar, it sorts last and is cut here.
    if (static_cast<int64_t>(tracks.size()) > trackLimit) tracks.resize(trackLimit);

    // Up to four artwork entities: per track its own, else its album's.
    std::vector<std::string> artwork;
    for (const MixTrack& t : tracks) {
      if (artwork.size() >= kArtworkLimit) break;
      std::vector<std::string> candidates{t.entity.id};
      std::string album = attrString(t.entity.attrs, "albumId");
      if (!album.empty() && album != t.entity.id) candidates.push_back(std::move(album));
      for (const std::string& c : candidates) {
        // Ends the search for this track, so several tracks that rely on the same album's artwork
        // add that album once and leave places for others.
        if (std::find(artwork.begin(), artwork.end(), c) != artwork.end()) break;
        auto known = hasArtwork.find(c);
        if (known == hasArtwork.end()) {
          auto art = store_.reads().ArtworkFor(ctx, c);
          if (!art) return art.error();
          known = hasArtwork.emplace(c, !art->empty()).first;
        }
        if (known->second) {
          artwork.push_back(c);
          break;
        }
      }
    }
    // Done after the cut, so that a track dropped there stays free for a later mix.
    for (const MixTrack& t : tracks) used.insert(t.entity.id);

    DailyMix m;
    m.theme = mixTheme(seed.entity);
    ++counter;
    const std::string_view trimmed = base::TrimSpace(m.theme);
    std::string themed = std::string(trimmed) + " Mix";
    // If the first two mixes both have the theme "Rock", they are titled "Rock Mix" and "Daily Mix
    // 2"; a blank theme is numbered as well.
    m.title = !trimmed.empty() && !usedTitles.contains(themed) ? std::move(themed)
                                                                : numbered("Daily Mix %d", counter);
    usedTitles.insert(m.title);
    m.id = numbered("daily-%02d", counter);
    m.profileId = profile;
    m.basis = "recent-heavy-rotation+semantic";
    std::set<std::string> seen;
    for (std::string& s : seedIds) {
      if (!base::TrimSpace(s).empty() && seen.insert(s).second) m.seedIds.push_back(std::move(s));
    }
    // The front must be copied before the list is moved on the next line.
    if (!artwork.empty()) m.artworkEntityId = artwork.front();
    m.artworkEntityIds = std::move(artwork);
    // This empties the collector's own list, which is not used again before the collector ends
    // with this round of the loop.
    m.items = std::move(tracks);
    mixes.push_back(std::move(m));
  }
  return mixes;
}

// --- JSON ---

void WriteJSON(base::JsonWriter& w, const MixTrack& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.MemberOmitEmpty("seedId", v.seedId);
  w.Member("familiar", v.familiar);
  w.Member("basis", v.basis);
  // Neighbours and tracks read from a seed album carry no play count, so this member is missing
  // for them.
  w.MemberOmitEmpty("plays", v.plays);
  w.Member("score", v.score);
  w.MemberOmitEmpty("similarity", v.similarity);
  w.Member("lastPlayedAt", v.lastPlayedAt);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const DailyMix& v) {
  w.BeginObject();
  w.Member("id", v.id);
  w.Member("title", v.title);
  w.MemberOmitEmpty("theme", v.theme);
  w.Member("profileId", v.profileId);
  w.Member("basis", v.basis);
  w.MemberArray("seedIds", v.seedIds);
  // Missing when neither the mix's tracks nor their albums have artwork, so a reader must cope
  // without it.
  w.MemberOmitEmpty("artworkEntityId", v.artworkEntityId);
  w.MemberOmitEmpty("artworkEntityIds", v.artworkEntityIds);
  w.MemberArray("items", v.items);
  w.EndObject();
}

void WriteJSON(base::JsonWriter& w, const MixNeighbor& v) {
  w.BeginObject();
  w.Member("entity", v.entity);
  w.Member("subjectId", v.subjectId);
  w.Member("score", v.score);
  w.MemberOmitEmpty("similarity", v.similarity);
  w.MemberOmitEmpty("basis", v.basis);
  w.EndObject();
}

}  // namespace orvane::graph
