// The drift of the music catalogue from the projection
// (graph/music/projection_drift.h): source units numbered once, their
// projected groups and persisted track entities, the per-entity conflict
// test decided one conflict rule at a time from counts, and the album
// groups compared by their signatures.
#include "graph/music/projection_drift.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/track_splits.h"
#include "graph/music/union_find.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace pd_detail {

using Row = MusicReconcileTrack;

constexpr char kUnitSeparator = '\x1f';

constexpr std::string_view kAlbumMapSQL =
    "SELECT entity_id,canonical_entity_id FROM entity_canonical_map WHERE kind='music.album' "
    "ORDER BY entity_id";

// Numbers for texts in the order they are first seen; the views handed out
// stay valid while the set lives.
class Numbering {
 public:
  std::size_t number(std::string_view text) {
    auto [it, added] = index_.try_emplace(std::string(text), texts_.size());
    if (added) texts_.push_back(it->first);
    return it->second;
  }
  std::string_view text(std::size_t n) const { return texts_[n]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string_view> texts_;  // views of index_'s keys, which never move
};

// One row of a track entity under one conflict rule: where it stands among
// the entity's rows and its projected group.
struct Placed {
  std::size_t at = 0;
  std::size_t group = 0;
};

struct KeyedRow : Placed {
  std::string_view key;
};

// Marks each row when a row of another group holds a different key: of the
// rows outside its group, those whose key is not its own, counted as all
// rows less those of its group less those of its key plus those of both.
void markDifferingKeys(const std::vector<KeyedRow>& rows, std::vector<bool>& marks) {
  if (rows.size() < 2) return;
  std::unordered_map<std::size_t, int64_t> byGroup;
  std::unordered_map<std::string_view, int64_t> byKey;
  std::map<std::pair<std::size_t, std::string_view>, int64_t> byBoth;
  for (const KeyedRow& r : rows) {
    ++byGroup[r.group];
    ++byKey[r.key];
    ++byBoth[{r.group, r.key}];
  }
  const auto total = static_cast<int64_t>(rows.size());
  for (const KeyedRow& r : rows) {
    if (total - byGroup[r.group] - byKey[r.key] + byBoth[{r.group, r.key}] > 0) marks[r.at] = true;
  }
}

struct TimedRow : Placed {
  int64_t durationMs = 0;
};

// Marks each row when a row of another group lasts more than the tolerance
// longer or shorter. The extreme of the rows outside a group is the overall
// extreme unless that lies in the group, then the extreme of the rows
// outside the overall extreme's group.
void markDistantDurations(const std::vector<TimedRow>& rows, std::vector<bool>& marks) {
  if (rows.size() < 2) return;
  struct Extreme {
    const TimedRow* overall = nullptr;
    const TimedRow* otherGroup = nullptr;  // outside overall's group
  };
  auto extremeOf = [&](auto better) {
    Extreme e;
    for (const TimedRow& r : rows) {
      if (e.overall == nullptr || better(r.durationMs, e.overall->durationMs)) e.overall = &r;
    }
    for (const TimedRow& r : rows) {
      if (r.group == e.overall->group) continue;
      if (e.otherGroup == nullptr || better(r.durationMs, e.otherGroup->durationMs)) {
        e.otherGroup = &r;
      }
    }
    return e;
  };
  const Extreme shortest = extremeOf(std::less<int64_t>());
  const Extreme longest = extremeOf(std::greater<int64_t>());
  auto outside = [](const Extreme& e, std::size_t group) {
    return e.overall->group != group ? e.overall : e.otherGroup;
  };
  for (const TimedRow& r : rows) {
    const TimedRow* s = outside(shortest, r.group);
    const TimedRow* l = outside(longest, r.group);
    if ((s != nullptr && r.durationMs - s->durationMs > kMusicTrackDurationToleranceMs) ||
        (l != nullptr && l->durationMs - r.durationMs > kMusicTrackDurationToleranceMs)) {
      marks[r.at] = true;
    }
  }
}

struct ClaimedRow : Placed {
  std::vector<std::string_view> claims;  // sorted, distinct, not empty
};

// The rows holding every value of one set of claim values, counted per
// group.
struct Holders {
  int64_t rows = 0;
  std::unordered_map<std::size_t, int64_t> byGroup;

  int64_t outside(std::size_t group) const {
    auto it = byGroup.find(group);
    return rows - (it == byGroup.end() ? 0 : it->second);
  }
};

// Beyond this many values a claim set's sharers are counted row by row
// instead of over its subsets.
constexpr std::size_t kSubsetValues = 8;

// Marks each row when a row of another group holds claims of which it has
// none: the rows outside its group outnumber those outside it that share a
// claim with it. The sharers are counted by inclusion and exclusion over
// the subsets of its claims, each subset's holders found once from the
// rows of its least held value, so that a value most rows hold costs one
// pass, not one per row; decided once per distinct set and group.
void markDisjointClaims(const std::vector<ClaimedRow>& rows, std::vector<bool>& marks) {
  if (rows.size() < 2) return;
  Numbering values;
  std::vector<std::vector<std::size_t>> sets(rows.size());  // value numbers, ascending
  std::vector<std::vector<std::size_t>> holding;            // rows, by value
  std::unordered_map<std::size_t, int64_t> groupRows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::string_view v : rows[i].claims) {
      const std::size_t n = values.number(v);
      if (n == holding.size()) holding.emplace_back();
      holding[n].push_back(i);
      sets[i].push_back(n);
    }
    std::sort(sets[i].begin(), sets[i].end());
    ++groupRows[rows[i].group];
  }

  std::map<std::vector<std::size_t>, Holders> holders;  // by subset
  auto holdersOf = [&](const std::vector<std::size_t>& subset) -> const Holders& {
    auto [it, added] = holders.try_emplace(subset);
    if (!added) return it->second;
    const std::vector<std::size_t>* fewest = &holding[subset.front()];
    for (std::size_t v : subset) {
      if (holding[v].size() < fewest->size()) fewest = &holding[v];
    }
    for (std::size_t i : *fewest) {
      if (std::includes(sets[i].begin(), sets[i].end(), subset.begin(), subset.end())) {
        ++it->second.rows;
        ++it->second.byGroup[rows[i].group];
      }
    }
    return it->second;
  };
  std::vector<std::size_t> seenBy(rows.size(), rows.size());  // the row whose sharers saw it
  auto sharersOutside = [&](std::size_t i) {
    const std::vector<std::size_t>& set = sets[i];
    const std::size_t group = rows[i].group;
    int64_t sharers = 0;
    if (set.size() > kSubsetValues) {
      for (std::size_t v : set) {
        for (std::size_t j : holding[v]) {
          if (seenBy[j] == i) continue;
          seenBy[j] = i;
          if (rows[j].group != group) ++sharers;
        }
      }
      return sharers;
    }
    std::vector<std::size_t> subset;
    for (uint32_t mask = 1; mask < (1u << set.size()); ++mask) {
      subset.clear();
      for (std::size_t b = 0; b < set.size(); ++b) {
        if (mask & (1u << b)) subset.push_back(set[b]);
      }
      const int64_t n = holdersOf(subset).outside(group);
      sharers += subset.size() % 2 == 1 ? n : -n;
    }
    return sharers;
  };

  const auto total = static_cast<int64_t>(rows.size());
  std::map<std::pair<std::vector<std::size_t>, std::size_t>, bool> decided;  // (set, group)
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [it, added] = decided.try_emplace({sets[i], rows[i].group}, false);
    if (added) it->second = total - groupRows[rows[i].group] > sharersOutside(i);
    if (it->second) marks[rows[i].at] = true;
  }
}

// Which of an entity's rows (rows, each with the projected group of its
// unit in groups) conflict with a row of another group, by each rule of
// musicTrackSourcesConflict on its own: one file under two roles, durations
// apart, title or artist text keys, positions, disjoint claim sets.
std::vector<bool> conflictingRows(const std::vector<const Row*>& rows,
                                  const std::vector<std::size_t>& groups) {
  const std::size_t n = rows.size();
  std::vector<bool> marks(n, false);
  std::vector<std::string> titleKeys(n), artistKeys(n), positions(n);
  std::vector<KeyedRow> titled, credited, positioned;
  std::unordered_map<std::string_view, std::vector<KeyedRow>> rolesByFile;
  std::vector<TimedRow> timed;
  std::vector<ClaimedRow> claimed[3];
  for (std::size_t i = 0; i < n; ++i) {
    const Row& r = *rows[i];
    const Placed at{i, groups[i]};
    rolesByFile[r.fileId].push_back({at, base::TrimSpace(r.fileRole)});
    titleKeys[i] = musicReconcileTextKey(r.title);
    if (!titleKeys[i].empty()) titled.push_back({at, titleKeys[i]});
    artistKeys[i] = musicReconcileTextKey(r.artist);
    if (!artistKeys[i].empty()) credited.push_back({at, artistKeys[i]});
    if (r.trackNo > 0) {
      positions[i] = std::to_string(r.disc <= 1 ? 1 : r.disc) + ":" + std::to_string(r.trackNo);
      positioned.push_back({at, positions[i]});
    }
    if (r.durationMs > 0) timed.push_back({at, r.durationMs});
    const std::pair<Row::Text, Row::Ids> kinds[3] = {{r.releaseTrackId, r.releaseTrackIds},
                                                     {r.recordingId, r.recordingIds},
                                                     {r.acoustId, r.acoustIds}};
    for (int k = 0; k < 3; ++k) {
      std::vector<std::string_view> claims =
          musicReconcileClaimViews(kinds[k].first, kinds[k].second);
      if (!claims.empty()) claimed[k].push_back({at, std::move(claims)});
    }
  }
  for (const auto& [file, roles] : rolesByFile) markDifferingKeys(roles, marks);
  markDifferingKeys(titled, marks);
  markDifferingKeys(credited, marks);
  markDifferingKeys(positioned, marks);
  markDistantDurations(timed, marks);
  for (const std::vector<ClaimedRow>& c : claimed) markDisjointClaims(c, marks);
  return marks;
}

// The rows' source units and track entities, numbered, with the projected
// group of every unit and the links between them.
struct Layout {
  Numbering units, entities, groups;
  std::vector<std::size_t> unitGroup;                  // by unit
  std::vector<std::vector<std::size_t>> groupUnits;    // by group
  std::vector<std::vector<std::size_t>> unitEntities;  // by unit; sorted, distinct
  std::vector<std::vector<std::size_t>> entityRows;    // by entity: positions in rows
  std::vector<std::size_t> rowUnit;                    // by row
};

void placeUnit(Layout& l, std::size_t unit, std::string_view root) {
  if (unit < l.unitGroup.size()) return;
  const std::size_t group = l.groups.number(root);
  if (group == l.groupUnits.size()) l.groupUnits.emplace_back();
  l.unitGroup.push_back(group);
  l.groupUnits[group].push_back(unit);
}

Layout layoutOf(const std::vector<Row>& rows, MusicSourceTrackProjection& source) {
  Layout l;
  for (const Row& r : source.rows.rows) {
    placeUnit(l, l.units.number(r.trackId), source.projection.trackUF.find(r.trackId));
  }
  l.unitEntities.resize(l.units.size());
  l.rowUnit.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string key = musicSourceTrackID(rows[i]);
    const std::size_t unit = l.units.number(key);
    // A unit the projection does not hold stands alone.
    placeUnit(l, unit, key);
    if (unit == l.unitEntities.size()) l.unitEntities.emplace_back();
    const std::size_t entity = l.entities.number(rows[i].trackId);
    if (entity == l.entityRows.size()) l.entityRows.emplace_back();
    l.entityRows[entity].push_back(i);
    l.unitEntities[unit].push_back(entity);
    l.rowUnit.push_back(unit);
  }
  for (std::vector<std::size_t>& e : l.unitEntities) {
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
  }
  return l;
}

// The number of each entity's persisted signature: entities of one number
// hold the same set of units.
std::vector<std::size_t> persistedSignatures(const Layout& l) {
  Numbering signatures;
  std::vector<std::size_t> out;
  out.reserve(l.entityRows.size());
  for (const std::vector<std::size_t>& at : l.entityRows) {
    std::vector<std::string_view> units;
    units.reserve(at.size());
    for (std::size_t i : at) units.push_back(l.units.text(l.rowUnit[i]));
    out.push_back(signatures.number(musicTrackPartitionSignature(std::move(units))));
  }
  return out;
}

MusicTrackProjectionDrift driftOf(const std::vector<Row>& rows, const Layout& l) {
  std::vector<bool> mismatched(l.units.size(), false);
  for (std::size_t u = 0; u < l.units.size(); ++u) {
    if (l.unitEntities[u].size() > 1) mismatched[u] = true;
  }

  const std::vector<std::size_t> signatureOf = persistedSignatures(l);
  for (const std::vector<std::size_t>& members : l.groupUnits) {
    std::vector<std::size_t> signatures;
    for (std::size_t u : members) {
      for (std::size_t e : l.unitEntities[u]) signatures.push_back(signatureOf[e]);
    }
    std::sort(signatures.begin(), signatures.end());
    if (std::unique(signatures.begin(), signatures.end()) - signatures.begin() <= 1) continue;
    for (std::size_t u : members) mismatched[u] = true;
  }

  for (const std::vector<std::size_t>& at : l.entityRows) {
    if (at.size() < 2) continue;
    std::vector<const Row*> entityRows;
    std::vector<std::size_t> groups;
    for (std::size_t i : at) {
      entityRows.push_back(&rows[i]);
      groups.push_back(l.unitGroup[l.rowUnit[i]]);
    }
    if (std::all_of(groups.begin(), groups.end(), [&](std::size_t g) { return g == groups[0]; })) {
      continue;
    }
    const std::vector<bool> marks = conflictingRows(entityRows, groups);
    for (std::size_t k = 0; k < at.size(); ++k) {
      if (marks[k]) mismatched[l.rowUnit[at[k]]] = true;
    }
  }

  MusicTrackProjectionDrift drift;
  drift.MismatchedSourceUnits =
      static_cast<int64_t>(std::count(mismatched.begin(), mismatched.end(), true));
  drift.Current = drift.MismatchedSourceUnits == 0;
  return drift;
}

// Each member's group signature, by position in members, for groups given
// as a key per member: the members of a key in byte order joined by the
// unit separator. members is sorted; the signatures are shared per group.
struct AlbumGroups {
  std::vector<std::size_t> groupOf;     // by member
  std::vector<std::string> signatures;  // by group
};

AlbumGroups albumGroupsOf(const std::vector<std::string>& members,
                          const std::vector<std::string_view>& keys) {
  AlbumGroups out;
  Numbering groups;
  out.groupOf.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t g = groups.number(keys[i]);
    if (g == out.signatures.size()) {
      out.signatures.emplace_back();
    } else {
      out.signatures[g] += kUnitSeparator;
    }
    out.signatures[g] += members[i];
    out.groupOf.push_back(g);
  }
  return out;
}

}  // namespace pd_detail
}  // namespace

std::string musicTrackPartitionSignature(std::vector<std::string_view> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out;
  for (std::string_view t : texts) {
    out += std::to_string(t.size());
    out += ':';
    out += t;
  }
  return out;
}

base::Result<MusicTrackProjectionDrift> ReadMusicTrackProjectionDrift(
    const base::Context& ctx, sql::Executor& tx, const MusicResolveOptions& options) {
  auto rows = loadMusicReconcileTracksTx(ctx, tx);
  if (!rows) return rows.error();
  return musicTrackProjectionDriftOf(ctx, tx, rows->rows, options);
}

base::Result<MusicTrackProjectionDrift> musicTrackProjectionDriftOf(
    const base::Context& ctx, sql::Executor& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicResolveOptions& options) {
  auto source = resolveMusicSourceTrackProjectionTx(ctx, tx, rows, options);
  if (!source) return source.error();
  const pd_detail::Layout layout = pd_detail::layoutOf(rows, *source);
  return pd_detail::driftOf(rows, layout);
}

base::Result<MusicAlbumProjectionDrift> ReadMusicAlbumProjectionDrift(
    const base::Context& ctx, sql::Executor& tx, const MusicResolveOptions& options) {
  auto rows = loadMusicReconcileTracksTx(ctx, tx);
  if (!rows) return rows.error();
  auto projection = resolveMusicReconciliationProjectionTx(ctx, tx, rows->rows, options);
  if (!projection) return projection.error();

  std::unordered_map<std::string, std::string> canonicalOf;
  Error err = tx.Query(ctx, pd_detail::kAlbumMapSQL, {}, [&](const sql::Row& row) {
    canonicalOf.insert_or_assign(row.Text(0), std::string(base::TrimSpace(row.TextView(1))));
    return Error();
  });
  if (err) return err;

  // activeAlbums is sorted and distinct, so members of a group come in
  // byte order.
  const std::vector<std::string>& active = projection->activeAlbums;
  std::vector<std::string> projectedRoots;
  projectedRoots.reserve(active.size());
  for (const std::string& album : active) {
    projectedRoots.push_back(projection->canonicalAlbumUF.find(album));
  }
  std::vector<std::string_view> projectedKeys(projectedRoots.begin(), projectedRoots.end());
  std::vector<std::string_view> persistedKeys;
  persistedKeys.reserve(active.size());
  for (const std::string& album : active) {
    auto it = canonicalOf.find(album);
    persistedKeys.push_back(it == canonicalOf.end() || it->second.empty()
                                ? std::string_view(album)
                                : std::string_view(it->second));
  }
  const pd_detail::AlbumGroups projected = pd_detail::albumGroupsOf(active, projectedKeys);
  const pd_detail::AlbumGroups persisted = pd_detail::albumGroupsOf(active, persistedKeys);

  MusicAlbumProjectionDrift drift;
  drift.ProjectedAlbums = static_cast<int64_t>(projected.signatures.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (persisted.signatures[persisted.groupOf[i]] != projected.signatures[projected.groupOf[i]]) {
      ++drift.MismatchedSourceAlbums;
    }
  }
  drift.Current = drift.MismatchedSourceAlbums == 0 &&
                  persisted.signatures.size() == projected.signatures.size();
  return drift;
}

}  // namespace orvane::graph
