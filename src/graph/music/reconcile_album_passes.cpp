// The album passes of the music reconciliation over dense numbers: row keys
// are ranked once, profiles are kept per album root number, and candidates
// meet in buckets sorted by rank tuples and album id.
#include "graph/music/reconcile_album_passes.h"
#include "graph/music/reconcile_sets.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "graph/music/reconcile_keys.h"
#include "graph/music/reconcile_projection.h"
#include "musicmeta/musicmeta.h"

namespace orvane::graph {

namespace sql = base::sqlite;
using base::Error;

namespace {
namespace ap_detail {

using Rank = MusicAlbumPassKeys::Rank;
using Index = StringUnionFind::Index;
// Stands for a missing or empty key. Member numbers of a union-find have their own marker,
// StringUnionFind::kNone, so the two must not be mixed.
constexpr Rank kNone = MusicAlbumPassKeys::kNone;

using RankInterner = MusicTextNumbering<Rank>;

// Replaces a provisional number, given in order of first appearance, by its final rank; a missing
// key stays missing and is never used as an index.
void remap(Rank& r, const std::vector<Rank>& ranks) {
  if (r != kNone) r = ranks[r];
}

// The byte-order rank of every text (kNone for an empty one), equal texts
// sharing one; firstOfRank receives, per rank, the smallest index holding it.
std::vector<Rank> rankTexts(const std::vector<std::string_view>& texts,
                            std::vector<uint32_t>* firstOfRank) {
  // For the texts "b", "", "a", "b" the order becomes 2, 0, 3, the ranks are 1, kNone, 0, 1, and
  // firstOfRank receives 2, 0.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) order.push_back(i);
  }
  // The tie on the index puts the smallest index first in each run of equal texts, which is the
  // one firstOfRank has to receive.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return texts[a] < texts[b] || (texts[a] == texts[b] && a < b);
  });
  std::vector<Rank> rank(texts.size(), kNone);
  Rank next = -1;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || texts[order[k]] != texts[order[k - 1]]) {
      ++next;
      if (firstOfRank) firstOfRank->push_back(order[k]);
    }
    rank[order[k]] = next;
  }
  return rank;
}

// Frees the storage of v, not only its elements.
template <typename T>
void release(std::vector<T>& v) {
  // Move assignment from an empty vector drops the old buffer, whereas clear() would keep its
  // capacity.
  v = std::vector<T>();
}

// Both inputs must be sorted and free of repeats; the result then is too, so a merged profile can
// go straight into the next comparison without sorting.
template <typename T>
std::vector<T> unionOf(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Counts common values in one walk over both lists. It relies on both being ascending and
// distinct: an unsorted list would miss matches, and a value repeated on both sides would count
// more than once.
std::size_t sharedCount(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  std::size_t shared = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  return shared;
}

// shared × 100 ≥ percent × the size of each side.
bool coversPercent(std::size_t shared, std::size_t percent, std::size_t na, std::size_t nb) {
  // Measuring against the larger side covers both, and multiplying instead of dividing avoids
  // rounding. At 90 percent, 9 shared of 10 pass (900 ≥ 900), but 8 shared of 9 fail (800 < 810),
  // so sides of fewer than 10 must match completely.
  return shared * 100 >= percent * std::max(na, nb);
}

// Each side holds at most one release group, the same when both hold one.
bool releaseGroupsAgree(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  // A side without a release group agrees with a side holding one, but a side holding two agrees
  // with nothing, not even with an identical pair.
  return a.size() <= 1 && b.size() <= 1 && (a.empty() || b.empty() || a[0] == b[0]);
}

// Whether a title key has durations on both sides at most 1000 ms apart;
// both lists are sorted by title key, then duration.
bool closeDuration(const std::vector<std::pair<int32_t, int64_t>>& a,
                   const std::vector<std::pair<int32_t, int64_t>>& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].first) {
      ++i;
      continue;
    }
    if (b[j].first < a[i].first) {
      ++j;
      continue;
    }
    const int32_t title = a[i].first;
    std::size_t ie = i, je = j;
    while (ie < a.size() && a[ie].first == title) ++ie;
    while (je < b.size() && b[je].first == title) ++je;
    // Both runs ascend, so the closest pair is met by stepping the smaller.
    for (std::size_t p = i, q = j; p < ie && q < je;) {
      // With 200000 and 204000 against 202500 and 204900 the gaps met are 2500, then 1500, then
      // 900, which passes. Stepping the larger value instead could only widen the gap.
      if (std::llabs(a[p].second - b[q].second) <= 1000) return true;
      if (a[p].second < b[q].second) {
        ++p;
      } else {
        ++q;
      }
    }
    i = ie;
    j = je;
  }
  return false;
}

// The result describes the joined album: shared components and release groups count once, so the
// size that the percentages are taken of does not grow by duplicates.
MusicProjectedAlbumProfile merged(const MusicProjectedAlbumProfile& a,
                                  const MusicProjectedAlbumProfile& b) {
  return {unionOf(a.tracks, b.tracks), unionOf(a.releaseGroups, b.releaseGroups)};
}

MusicTitleTracklistAlbumProfile merged(const MusicTitleTracklistAlbumProfile& a,
                                       const MusicTitleTracklistAlbumProfile& b) {
  return {unionOf(a.trackTitles, b.trackTitles), unionOf(a.tracks, b.tracks),
          unionOf(a.durations, b.durations), unionOf(a.releaseGroups, b.releaseGroups)};
}

// Joins album components only when their profiles pass the equivalence
// test; keeps one profile per current root and replaces the two old ones by
// their merge at each join, so later tests judge the merged album.
template <typename Profile>
class ProfileGuard {
 public:
  // profiles by member number of albums, filled for roots only.
  ProfileGuard(StringUnionFind& albums, std::vector<Profile> profiles)
      : albums_(albums), profiles_(std::move(profiles)) {
    // Profiles are indexed by member number, so albums must have all its members before the vector
    // is sized; a member added later would index past the end.
    assert(profiles_.size() == albums_.size());
  }

  // Returns whether the two end up in one component. Numbers gathered before earlier joins may be
  // passed, because both are resolved to their current roots here; a pair already joined is not
  // tested again.
  template <typename Equivalent>
  bool unite(Index a, Index b, Equivalent&& equivalent) {
    const Index ra = albums_.findIndex(a);
    const Index rb = albums_.findIndex(b);
    if (ra == rb) return true;
    if (!equivalent(profiles_[ra], profiles_[rb])) return false;
    Profile both = merged(profiles_[ra], profiles_[rb]);
    // The merge is built before the two old profiles are emptied. Clearing both frees their
    // storage and leaves no outdated profile under whichever number stops being a root.
    profiles_[ra] = Profile{};
    profiles_[rb] = Profile{};
    albums_.uniteIndices(ra, rb);
    // Either of the two may have become the root, so the place of the merged profile is looked up
    // after the join and not assumed to be ra.
    profiles_[albums_.findIndex(ra)] = std::move(both);
    return true;
  }

 private:
  StringUnionFind& albums_;
  std::vector<Profile> profiles_;
};

// One album root in the bucket of a key tuple (a, b, c).
struct BucketEntry {
  // The first two parts are the ranks of an album context key. The third is a picture hash rank in
  // the artwork pass and stays kNone in the other two, where it separates nothing.
  Rank a = kNone;
  Rank b = kNone;
  Rank c = kNone;
  Index root = StringUnionFind::kNone;
};

// Sorts the entries by key, then by album id of the root, and asks unite
// for every pair of distinct roots of one bucket, the earlier with each
// later one.
template <typename Unite>
void walkBuckets(std::vector<BucketEntry>& entries, StringUnionFind& albums, Unite&& unite) {
  auto key = [](const BucketEntry& e) { return std::tie(e.a, e.b, e.c); };
  // The order decides results, not only speed: each join enlarges a profile and can change a later
  // verdict. Ordering by album id makes the outcome independent of row order and member numbers.
  std::sort(entries.begin(), entries.end(), [&](const BucketEntry& x, const BucketEntry& y) {
    if (key(x) != key(y)) return key(x) < key(y);
    return albums.text(x.root) < albums.text(y.root);
  });
  // One root can reach the same key through several rows or contexts. The sort has put such
  // repeats side by side, so they collapse here and cause no extra pairs.
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [&](const BucketEntry& x, const BucketEntry& y) {
                              return key(x) == key(y) && x.root == y.root;
                            }),
                entries.end());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && key(entries[end]) == key(entries[i])) ++end;
    // The roots A, B and C are asked as AB, AC, BC. If AB joins, BC is judged with the merged
    // profile of A and B, and a pair refused earlier can still come together through a third root.
    for (std::size_t p = i; p < end; ++p) {
      for (std::size_t q = p + 1; q < end; ++q) unite(entries[p].root, entries[q].root);
    }
    i = end;
  }
}

// The album root of every album of the keys (each made a member of albums)
// and the track component of every track.
struct Partition {
  std::vector<Index> rootOfAlbum;
  std::vector<int32_t> componentOfTrack;
};

// The keys must have been made from these same rows, since their row numbers index them. Albums
// gains members here, so anything sized by albums.size() has to be built afterwards; tracks gains
// none.
Partition partitionOf(const std::vector<MusicReconcileTrack>& rows, const MusicAlbumPassKeys& keys,
                      StringUnionFind& albums, StringUnionFind& tracks) {
  Partition p;
  p.rootOfAlbum.reserve(keys.albumRows().size());
  for (uint32_t row : keys.albumRows()) {
    p.rootOfAlbum.push_back(albums.add(std::string_view(rows[row].albumId)));
  }
  // Turns member numbers into roots in place, once all albums have been added.
  for (Index& member : p.rootOfAlbum) member = albums.findIndex(member);
  // A track id outside tracks is its own component, numbered past them.
  const auto outside = static_cast<int32_t>(tracks.size());
  p.componentOfTrack.reserve(keys.trackRows().size());
  for (uint32_t t = 0; t < keys.trackRows().size(); ++t) {
    const Index member = tracks.indexOf(std::string_view(rows[keys.trackRows()[t]].trackId));
    // With 5 members in tracks, an unknown track of rank 2 gets component 7. Ranks differ between
    // tracks, so such numbers collide neither with each other nor with the members 0 to 4.
    p.componentOfTrack.push_back(member == StringUnionFind::kNone
                                     ? outside + static_cast<int32_t>(t)
                                     : tracks.findIndex(member));
  }
  return p;
}

// Appends without checking for repeats; the callers sort and deduplicate the list once all rows
// are in.
template <typename Profile>
void addReleaseGroups(Profile& profile, const MusicAlbumPassKeys& keys,
                      const MusicAlbumPassKeys::Row& row) {
  for (uint32_t k = row.releaseGroupsBegin; k < row.releaseGroupsEnd; ++k) {
    profile.releaseGroups.push_back(keys.releaseGroups()[k]);
  }
}

// A canonical album context key of an album root: album title rank and the
// rank of the second part.
struct RootContext {
  // The root comes first in the comparison, so a sorted list keeps the contexts of one root
  // together; the passes rely on that to walk or look up a root's run.
  Index root = StringUnionFind::kNone;
  Rank title = kNone;
  Rank second = kNone;
  friend bool operator==(const RootContext&, const RootContext&) = default;
  friend auto operator<=>(const RootContext&, const RootContext&) = default;
};

// The title-tracklist profiles by member number (roots only) and every
// root's canonical album context keys, sorted by root.
struct TitleTracklistProfiles {
  std::vector<MusicTitleTracklistAlbumProfile> profiles;
  std::vector<RootContext> contexts;
};

// Gathers the rows of each album root into one profile, first as raw lists with repeats, then
// sorted and deduplicated as the set walks in the equivalence tests require. Rows without an album
// id contribute nothing.
TitleTracklistProfiles titleTracklistProfiles(const std::vector<MusicReconcileTrack>& rows,
                                              const MusicAlbumPassKeys& keys,
                                              StringUnionFind& albums, StringUnionFind& tracks) {
  assert(keys.rows().size() == rows.size());
  TitleTracklistProfiles out;
  std::vector<Index> touched;
  Partition part = partitionOf(rows, keys, albums, tracks);
  // Sized only after partitionOf, which may have added albums.
  out.profiles.resize(albums.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const MusicAlbumPassKeys::Row& k = keys.rows()[i];
    if (k.album == kNone) continue;
    const Index root = part.rootOfAlbum[k.album];
    MusicTitleTracklistAlbumProfile& p = out.profiles[root];
    touched.push_back(root);
    if (k.track != kNone) p.tracks.push_back(part.componentOfTrack[k.track]);
    if (k.title != kNone) {
      // A row can give its root two contexts under one title, by artist name and by artist MBIDs,
      // so two albums may meet through either.
      if (k.nameContext != kNone) out.contexts.push_back({root, k.title, k.nameContext});
      if (k.mbidContext != kNone) out.contexts.push_back({root, k.title, k.mbidContext});
    }
    if (k.trackTitle != kNone) {
      p.trackTitles.push_back(k.trackTitle);
      // A duration of zero or less counts as unknown and is left out; otherwise two unknown ones
      // would look 0 ms apart and pass as close.
      if (rows[i].durationMs > 0) p.durations.emplace_back(k.trackTitle, rows[i].durationMs);
    }
    addReleaseGroups(p, keys, k);
  }
  release(part.rootOfAlbum);
  release(part.componentOfTrack);
  // Only roots that received a row need normalizing; the other profiles are still empty.
  sortUnique(touched);
  for (Index root : touched) {
    MusicTitleTracklistAlbumProfile& p = out.profiles[root];
    sortUnique(p.tracks);
    sortUnique(p.trackTitles);
    sortUnique(p.durations);
    sortUnique(p.releaseGroups);
  }
  sortUnique(out.contexts);
  return out;
}

// The text shares one numbering with the MBID credit keys. The prefix keeps an artist name from
// ever equalling a credit key that starts with "mbid:".
std::string contextNameText(std::string_view albumArtistKey) {
  std::string text = "name:";
  text.append(albumArtistKey);
  return text;
}

}  // namespace ap_detail
}  // namespace

// Builds one text from the ordered credits: an MBID where there is one, otherwise a name key, each
// followed by character 31 and its join phrase, with character 30 between credits. The MBID "AB"
// joined by " feat. " to a second artist without an MBID starts as "mbid:ab", character 31,
// "feat.", character 30, "name:". Swapping two different credits gives another key.
std::string musicMainArtistMBIDCreditKey(const std::vector<MusicMainArtist>& credits) {
  std::string key;
  bool anyMBID = false;
  for (std::size_t i = 0; i < credits.size(); ++i) {
    const MusicMainArtist& c = credits[i];
    if (i > 0) key.push_back('\x1e');
    const std::string mbid = base::AsciiLower(base::TrimSpace(c.mbid));
    if (!mbid.empty()) {
      anyMBID = true;
      key.append("mbid:").append(mbid);
    } else {
      std::string_view name = base::TrimSpace(c.creditedName);
      // The name as credited has precedence; the artist's own name steps in only when the credit
      // is blank.
      if (name.empty()) name = base::TrimSpace(c.name);
      key.append("name:").append(musicmeta::IdentityKey(name));
    }
    key.push_back('\x1f');
    key.append(base::ToLowerSimple(base::TrimSpace(c.joinPhrase)));
  }
  // Credits without a single MBID give no key, as does an empty list; such rows are left to the
  // name context.
  return anyMBID ? key : std::string();
}

// Turns the text keys of all rows into numbers that order like the texts. Album ids, track ids and
// track titles are ranked by sorting; the other keys first get provisional numbers while the rows
// are read and are remapped at the end, because a rank is known only once every text has been
// seen.
MusicAlbumPassKeys musicAlbumPassKeys(const std::vector<MusicReconcileTrack>& rows) {
  using namespace ap_detail;
  MusicAlbumPassKeys keys;
  keys.rows_.resize(rows.size());

  // Album and track ids: ranked by sorting row numbers, no copies.
  std::vector<std::string_view> texts(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) texts[i] = rows[i].albumId;
  // Also fills albumRows_ with one row per distinct album id, in byte order of the ids. The binary
  // search in readMusicAlbumArtworkTx depends on that order.
  std::vector<Rank> ranks = rankTexts(texts, &keys.albumRows_);
  for (std::size_t i = 0; i < rows.size(); ++i) keys.rows_[i].album = ranks[i];
  for (std::size_t i = 0; i < rows.size(); ++i) texts[i] = rows[i].trackId;
  ranks = rankTexts(texts, &keys.trackRows_);
  for (std::size_t i = 0; i < rows.size(); ++i) keys.rows_[i].track = ranks[i];

  // Album titles, context second parts and release groups have few
  // distinct values: memos keep their keys from being computed per row.
  // The memos live only for the loop that fills them.
  std::vector<Rank> titleRanks, secondRanks, groupRanks;
  std::vector<std::string> trackTitles(rows.size());
  {
    RankInterner titles, seconds, groups;
    std::unordered_map<std::string, Rank> titleOfAlbum, nameOfAlbumArtist;
    std::unordered_map<const void*, Rank> mbidOfCredits;
    std::unordered_map<std::string, std::string> artistKeys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const MusicReconcileTrack& row = rows[i];
      MusicAlbumPassKeys::Row& k = keys.rows_[i];
      // The memo starts at kNone, so a title whose text key is empty is remembered as missing and
      // not computed again.
      auto [album, newAlbum] = titleOfAlbum.try_emplace(std::string(row.album), kNone);
      if (newAlbum) {
        std::string key = musicReconcileTextKey(row.album);
        if (!key.empty()) album->second = titles.add(std::move(key));
      }
      k.title = album->second;
      auto [name, newName] = nameOfAlbumArtist.try_emplace(musicReconcileAlbumArtist(row), kNone);
      if (newName) {
        std::string key = musicReconcileTextKey(name->first);
        if (!key.empty()) name->second = seconds.add(ap_detail::contextNameText(key));
      }
      k.nameContext = name->second;
      if (row.mainArtists) {
        // Keyed by the address of the credits, so rows that refer to one credits object compute
        // the key once. The addresses hold because rows is not changed during the loop.
        auto [mbid, newMBID] = mbidOfCredits.try_emplace(&*row.mainArtists, kNone);
        if (newMBID) {
          std::string key = musicMainArtistMBIDCreditKey(*row.mainArtists);
          if (!key.empty()) mbid->second = seconds.add(std::move(key));
        }
        k.mbidContext = mbid->second;
      }
      auto [artist, newArtist] = artistKeys.try_emplace(std::string(row.artist));
      if (newArtist) artist->second = musicReconcileTextKey(row.artist);
      std::string title = musicReconcileTextKey(row.title);
      // A track title key needs both title and artist. The zero byte between them keeps "ab" by
      // "c" apart from "a" by "bc".
      if (!title.empty() && !artist->second.empty()) {
        title.push_back('\0');
        title.append(artist->second);
        trackTitles[i] = std::move(title);
      }
      // The release groups of all rows lie in one flat array, and each row keeps only its
      // half-open range in it; a row without claims has begin equal to end.
      k.releaseGroupsBegin = static_cast<uint32_t>(keys.releaseGroups_.size());
      for (std::string& claim : musicReconcileClaims(row.releaseGroupId, row.releaseGroupIds)) {
        keys.releaseGroups_.push_back(groups.add(std::move(claim)));
      }
      k.releaseGroupsEnd = static_cast<uint32_t>(keys.releaseGroups_.size());
    }
    // The ranks are taken before the block ends, because the numberings are destroyed with it.
    titleRanks = titles.ranks();
    secondRanks = seconds.ranks();
    groupRanks = groups.ranks();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) texts[i] = trackTitles[i];
  ranks = rankTexts(texts, nullptr);
  // These are views into trackTitles, so they go first, and both go only after the ranking has
  // read them.
  release(texts);
  release(trackTitles);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MusicAlbumPassKeys::Row& k = keys.rows_[i];
    remap(k.title, titleRanks);
    remap(k.nameContext, secondRanks);
    remap(k.mbidContext, secondRanks);
    k.trackTitle = ranks[i];
    auto begin = keys.releaseGroups_.begin();
    for (auto it = begin + k.releaseGroupsBegin; it != begin + k.releaseGroupsEnd; ++it) {
      remap(*it, groupRanks);
    }
    // Remapping can reverse an order: provisional numbers 0 and 1 may become ranks 1 and 0. Each
    // row's range is therefore sorted again.
    std::sort(begin + k.releaseGroupsBegin, begin + k.releaseGroupsEnd);
  }
  return keys;
}

// Two albums match when at least 90 percent of the larger one's track components are shared and
// their release groups agree. Albums of 10 and 9 tracks need all 9 shared.
bool musicProjectedAlbumsEquivalent(const MusicProjectedAlbumProfile& a,
                                    const MusicProjectedAlbumProfile& b) {
  using namespace ap_detail;
  if (a.tracks.empty() || b.tracks.empty()) return false;
  if (!releaseGroupsAgree(a.releaseGroups, b.releaseGroups)) return false;
  const std::size_t na = a.tracks.size(), nb = b.tracks.size();
  // The smaller size is the most that can be shared, so 10 tracks against 8 are refused here
  // without comparing the lists.
  if (!coversPercent(std::min(na, nb), 90, na, nb)) return false;
  const std::size_t shared = sharedCount(a.tracks, b.tracks);
  return shared > 0 && coversPercent(shared, 90, na, nb);
}

// Works in two tiers: from 50 percent shared titles on, the titles suffice; from 38 percent up to
// that, a second sign is needed. For 13 and 8 titles, 7 shared pass outright (700 ≥ 650), 5 need
// the second sign (500 ≥ 494), and 4 fail (400 < 494).
bool musicTitleTracklistAlbumsEquivalent(const MusicTitleTracklistAlbumProfile& a,
                                         const MusicTitleTracklistAlbumProfile& b) {
  using namespace ap_detail;
  if (a.trackTitles.empty() || b.trackTitles.empty()) return false;
  if (!releaseGroupsAgree(a.releaseGroups, b.releaseGroups)) return false;
  const std::size_t na = a.trackTitles.size(), nb = b.trackTitles.size();
  if (!coversPercent(std::min(na, nb), 38, na, nb)) return false;
  const std::size_t shared = sharedCount(a.trackTitles, b.trackTitles);
  if (shared == 0 || !coversPercent(shared, 38, na, nb)) return false;
  if (coversPercent(shared, 50, na, nb)) return true;
  // Agreement was checked above, so two non-empty sides already hold the same single release
  // group.
  const bool sharedGroup = !a.releaseGroups.empty() && !b.releaseGroups.empty();
  return sharedGroup || sharedCount(a.tracks, b.tracks) > 0 ||
         closeDuration(a.durations, b.durations);
}

// Joins a one-track album to a larger one that contains its track. Components are counted, not
// files, so several copies of one song are still one track. The titles must exist on both sides
// but are not compared.
bool musicArtworkAlbumsEquivalent(const MusicTitleTracklistAlbumProfile& a,
                                  const MusicTitleTracklistAlbumProfile& b) {
  using namespace ap_detail;
  if (a.trackTitles.empty() || b.trackTitles.empty()) return false;
  if (!releaseGroupsAgree(a.releaseGroups, b.releaseGroups)) return false;
  auto oneTrackOf = [](const MusicTitleTracklistAlbumProfile& single,
                       const MusicTitleTracklistAlbumProfile& larger) {
    // With a single album holding component 4, a larger one holding 1 to 7 passes, while one
    // holding 1 to 6 is too small.
    return single.tracks.size() == 1 && larger.tracks.size() >= 7 &&
           std::binary_search(larger.tracks.begin(), larger.tracks.end(), single.tracks[0]);
  };
  return oneTrackOf(a, b) || oneTrackOf(b, a);
}

// The strictest bucket rule of the three passes: a root takes part only if its rows agree on one
// title and artist name context. The MBID context is not used here.
void unionMusicAlbumsByProjectedTracks(const std::vector<MusicReconcileTrack>& rows,
                                       const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                       StringUnionFind& tracks) {
  using namespace ap_detail;
  assert(keys.rows().size() == rows.size());
  Partition part = partitionOf(rows, keys, albums, tracks);
  std::vector<MusicProjectedAlbumProfile> profiles(albums.size());
  std::vector<RootContext> contexts;
  std::vector<Index> touched;
  for (const MusicAlbumPassKeys::Row& k : keys.rows()) {
    // Unlike the title pass, this one skips rows without a track id entirely, so their release
    // groups and contexts do not count either.
    if (k.album == kNone || k.track == kNone) continue;
    const Index root = part.rootOfAlbum[k.album];
    touched.push_back(root);
    profiles[root].tracks.push_back(part.componentOfTrack[k.track]);
    addReleaseGroups(profiles[root], keys, k);
    // The album context key: album title and album artist text keys.
    if (k.title != kNone && k.nameContext != kNone) {
      contexts.push_back({root, k.title, k.nameContext});
    }
  }
  release(part.rootOfAlbum);
  release(part.componentOfTrack);
  sortUnique(touched);
  for (Index root : touched) {
    sortUnique(profiles[root].tracks);
    sortUnique(profiles[root].releaseGroups);
  }
  sortUnique(contexts);
  std::vector<BucketEntry> entries;
  for (std::size_t i = 0; i < contexts.size();) {
    std::size_t end = i + 1;
    while (end < contexts.size() && contexts[end].root == contexts[i].root) ++end;
    const MusicProjectedAlbumProfile& p = profiles[contexts[i].root];
    // A run of length one means a single context. A root with both (T, N) and (U, N) is left out
    // altogether and not entered under each. A root with two release groups could match nothing,
    // so it is dropped here as well.
    if (end == i + 1 && !p.tracks.empty() && p.releaseGroups.size() <= 1) {
      entries.push_back({contexts[i].title, contexts[i].second, kNone, contexts[i].root});
    }
    i = end;
  }
  release(contexts);
  release(touched);
  ProfileGuard<MusicProjectedAlbumProfile> guard(albums, std::move(profiles));
  walkBuckets(entries, albums,
              [&](Index a, Index b) { (void)guard.unite(a, b, musicProjectedAlbumsEquivalent); });
}

// A root enters the bucket of each of its contexts, so one pair may be asked more than once. Once
// joined it is accepted at once; a refused pair is tested again with whatever the profiles have
// grown to.
void unionMusicAlbumsByTitleTracklists(const std::vector<MusicReconcileTrack>& rows,
                                       const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                       StringUnionFind& tracks) {
  using namespace ap_detail;
  TitleTracklistProfiles built = titleTracklistProfiles(rows, keys, albums, tracks);
  std::vector<BucketEntry> entries;
  for (const RootContext& c : built.contexts) {
    const MusicTitleTracklistAlbumProfile& p = built.profiles[c.root];
    // Roots that the equivalence test would refuse against any partner are kept out of the
    // buckets, which are walked pair by pair. Joins cannot create a second release group, since
    // they require agreement.
    if (!p.trackTitles.empty() && p.releaseGroups.size() <= 1) {
      entries.push_back({c.title, c.second, kNone, c.root});
    }
  }
  release(built.contexts);
  ProfileGuard<MusicTitleTracklistAlbumProfile> guard(albums, std::move(built.profiles));
  walkBuckets(entries, albums, [&](Index a, Index b) {
    (void)guard.unite(a, b, musicTitleTracklistAlbumsEquivalent);
  });
}

// Gives the distinct (album rank, hash rank) pairs of the albums in the keys. The album ranks have
// meaning only together with the same rows and keys, so these must be passed on unchanged to
// unionMusicAlbumsByArtwork.
base::Result<MusicAlbumArtwork> readMusicAlbumArtworkTx(
    const base::Context& ctx, sql::Executor& tx, const std::vector<MusicReconcileTrack>& rows,
    const MusicAlbumPassKeys& keys) {
  using namespace ap_detail;
  static constexpr std::string_view kArtworkSQL = R"sql(
SELECT entity_id, identity_hash FROM artwork
WHERE identity_hash IS NOT NULL AND identity_hash <> ''
ORDER BY entity_id, identity_hash)sql";
  assert(keys.rows().size() == rows.size());
  const std::vector<uint32_t>& albumRows = keys.albumRows();
  MusicAlbumArtwork out;
  RankInterner hashes;
  Error err = tx.Query(ctx, kArtworkSQL, {}, [&](const sql::Row& r) {
    const std::string_view entity = r.TextView(0);
    // The distance from the start of albumRows is the album's rank, so the search both filters out
    // entities that are no album of these rows and yields the number to store.
    auto at = std::lower_bound(albumRows.begin(), albumRows.end(), entity,
                               [&](uint32_t row, std::string_view id) {
                                 return std::string_view(rows[row].albumId) < id;
                               });
    if (at == albumRows.end() || std::string_view(rows[*at].albumId) != entity) return Error();
    // Identity hashes are hex digests, so folding ASCII letters is the
    // whole of their case folding.
    std::string hash = base::AsciiLower(base::TrimSpace(r.TextView(1)));
    // The statement excludes empty hashes, but one made of blanks becomes empty only after
    // trimming.
    if (hash.empty()) return Error();
    out.pictures.emplace_back(static_cast<Rank>(at - albumRows.begin()),
                              hashes.add(std::move(hash)));
    return Error();
  });
  if (err) return err;
  const std::vector<Rank> hashRanks = hashes.ranks();
  for (auto& picture : out.pictures) remap(picture.second, hashRanks);
  // Hashes that differed only in case or in surrounding blanks are the same after folding, so one
  // album can hold a pair twice until here.
  sortUnique(out.pictures);
  return out;
}

void unionMusicAlbumsByArtwork(const std::vector<MusicReconcileTrack>& rows,
                               const MusicAlbumPassKeys& keys, const MusicAlbumArtwork& artwork,
                               StringUnionFind& albums, StringUnionFind& tracks) {
  using namespace ap_detail;
  TitleTracklistProfiles built = titleTracklistProfiles(rows, keys, albums, tracks);
  // Building the profiles made every album of the rows a member of albums.
  // Many entities of one root often carry one picture, so the distinct
  // (root, hash) pairs are gathered first and only then spread over the
  // root's context keys.
  const std::vector<uint32_t>& albumRows = keys.albumRows();
  std::vector<std::pair<Index, Rank>> pictures;
  pictures.reserve(artwork.pictures.size());
  for (const auto& [album, hash] : artwork.pictures) {
    const std::string_view id(rows[albumRows[static_cast<std::size_t>(album)]].albumId);
    // Several album ids may lead to one root, because earlier passes have already joined albums;
    // the pictures of all of them count for that root.
    const Index root = albums.findIndex(albums.indexOf(id));
    if (built.profiles[root].releaseGroups.size() >= 2) continue;
    pictures.emplace_back(root, hash);
  }
  sortUnique(pictures);
  std::vector<BucketEntry> entries;
  for (const auto& [root, hash] : pictures) {
    // The comparison looks at the root alone, so the kNone parts of the probe have no effect. It
    // finds the whole run only because contexts are sorted by root first.
    auto [begin, end] = std::equal_range(
        built.contexts.begin(), built.contexts.end(), RootContext{root, kNone, kNone},
        [](const RootContext& x, const RootContext& y) { return x.root < y.root; });
    // Albums meet only when title, artist part and picture hash are all equal. A root with 2
    // contexts and 3 pictures makes 6 entries, and one without a context makes none.
    for (auto c = begin; c != end; ++c) entries.push_back({c->title, c->second, hash, root});
  }
  release(pictures);
  release(built.contexts);
  // The profiles are moved away here, after their last direct use in the picture loop.
  ProfileGuard<MusicTitleTracklistAlbumProfile> guard(albums, std::move(built.profiles));
  walkBuckets(entries, albums,
              [&](Index a, Index b) { (void)guard.unite(a, b, musicArtworkAlbumsEquivalent); });
}

Error unionMusicAlbumsByArtworkTx(const base::Context& ctx, sql::Executor& tx,
                                  const std::vector<MusicReconcileTrack>& rows,
                                  const MusicAlbumPassKeys& keys, StringUnionFind& albums,
                                  StringUnionFind& tracks) {
  // Reading comes before any change, so on an error neither albums nor tracks has been touched.
  base::Result<MusicAlbumArtwork> artwork = readMusicAlbumArtworkTx(ctx, tx, rows, keys);
  if (!artwork) return artwork.error();
  unionMusicAlbumsByArtwork(rows, keys, *artwork, albums, tracks);
  return Error();
}

// Runs the artist projection over the current album components and keeps only its counts. A
// primary artist counts in both numbers. The result reflects the joins made so far, so the album
// passes have to run before it.
MusicArtistsAfter previewMusicArtistsAfter(const std::vector<MusicReconcileTrack>& rows,
                                           StringUnionFind& albums,
                                           const std::vector<std::string>& compilationAlbums) {
  MusicArtistsAfter out;
  for (const auto& [key, artist] : projectMusicArtists(rows, albums, compilationAlbums)) {
    if (artist.primary) ++out.primary;
    ++out.all;
  }
  return out;
}

}  // namespace orvane::graph
